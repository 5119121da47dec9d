// The stand-in platform layer: the calls of platform/macosx_platform.h
// answered by a simulated console on this machine, and the surface tests
// drive and watch it through. The behaviour is what the backend relies on.
//
// With nothing configured the layer shows a built-in desktop (background,
// a few windows, an arrow cursor). Tests drive it from outside the process
// through the directory named by TAVELO_STANDIN_DIR (see the README section
// "Simulated console"):
//   pixels     the display memory, mapped shared: rows of 0x00RRGGBB words
//              (or 16-bit 1-5-5-5 words at depth 16), stride = width * bpp/8
//   commands   lines appended by the test, read as they arrive
//   events     one line appended per posted input event
//   pasteboard the pasteboard text, rewritten on every write (code page 1252)
//   power      the dim and sleep minutes and the activity count, rewritten
//              on every change
//   root       stands for the file-system root of the system programs the
//              backend runs by path
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/macosx_platform.h"

// ---- for tests inside the process --------------------------------------------------------
namespace standin {

// Forget everything and start again from the configuration (the control
// directory when TAVELO_STANDIN_DIR is set, else the built-in desktop).
void reset();
// Apply control lines as if appended to the commands file.
void command(const std::string &lines);
// The display memory, for writing pixels from a test.
uint32_t *pixels();
int width();
int height();
// Posted events as they would be appended to the events file.
std::vector<std::string> events();
std::string pasteboard_text();
// A power setting (kPMMinutesToDim, kPMMinutesToSleep) and the number of
// idle-activity reports.
unsigned long power_setting(unsigned long type);
int activity_reports();
bool refresh_callback_registered();

}  // namespace standin

// The console backend back to the state of a fresh process, for tests that
// run it many times in one: previous buttons, last position, posting modes
// and their log counts;
void macosx_input_reset();
// the window table, its history and its event ring;
void macosx_windows_reset();
// the pasteboard state, the viewer text and any pending change.
void macosx_pasteboard_reset();
