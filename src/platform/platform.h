// Public surface of the platform backends: the console backend, the X11
// compatibility layer with its keysym names, and the other input targets.
#pragma once

#include <ctime>

#include "platform/settings.h"
#include "platform/keysyms.h"
#include "platform/x11_layer.h"

void macosxCG_fini();
// The console's pointer position (1 when known) and its cursor shape, stored
// into a cursor slot (the slot number, or -1 to keep the current cursor).
int macosx_get_cursor_pos(int *x, int *y);
int macosx_get_cursor();
void shutdown_uinput();
void check_xevents(int reset);
void check_autorepeat();
void check_keycode_state();
void vnc_reflect_process_client();
int rawfb_vnc_reflect_init_client();

// ---- input targets the key and pointer hooks deliver to ----------------------------------------
// Each one applies view-only and the client's allowed-input letters itself.
#include <rfb/rfb.h>

void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void v4l_pointer_command(int mask, int x, int y, rfbClientPtr client);
void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void console_pointer_command(int mask, int x, int y, rfbClientPtr client);
void uinput_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void uinput_pointer_command(int mask, int x, int y, rfbClientPtr client);
int initialize_uinput();
void macosx_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void macosx_pointer_command(int mask, int x, int y, rfbClientPtr client);
// Forwarding to the server mirrored by the reflect backend.
void vnc_reflect_send_key(int keysym, int down);
void vnc_reflect_send_pointer(int x, int y, int mask);
// ---- X event checks ----------------------------------------------------------------------
void sync_tod_with_servertime();
void spawn_grab_buster();
void initialize_clipboard_atom();
void get_prop(char *str, int len);
void set_prop_atom(unsigned long atom);
// 1 when the key-state refresh is due: viewers, no login, not a raw source,
// more than 10 s since the last refresh and more than 3 s since the last key.
int keycode_state_due(double now, double last_check, time_t last_key, time_t now_sec);
int guess_dm_gone(int t1, int t2);

// ---- Linux console input -------------------------------------------------------------------
#include <rfb/rfb.h>
// The character typed for a key press with Control or Alt held, -1 for none.
int console_char_for(KeySym keysym, int ctrl, int alt);
void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void console_pointer_command(int mask, int x, int y, rfbClientPtr client);
// Forgets held Control and Alt keys; called when a viewer leaves.
void console_client_gone();

// ---- uinput backend ------------------------------------------------------------------------
#include <utility>
#include <vector>

// The uinput target's settings (option list, remote control).
struct UinputConfig {
    double fudge_x = 0.5, fudge_y = 0.5;   // reciprocal of the acceleration per axis
    int thresh = 5;                        // motion threshold, pixels
    int thresh_or = 1;                     // 1 per-axis threshold test, 0 the sum of both axes
    double zero_delay = 0.15;              // least time between pointer resets, seconds
    int uinput_always = 0;                 // reset before every motion without buttons
    int uinput_touchscreen = 0, uinput_abs = 0;
    int abs_x = 0, abs_y = 0;              // absolute device size
    int touch_pressure = 1, touch_always = 0, btn_touch = 0, dragskip = 0;
    char *uinput_dev = nullptr;            // device path or the "nouinput..." item
    char *injectable = nullptr;            // K, M, B letters to inject
    char *tslib_cal = nullptr;             // touchscreen calibration file
    int direct_rel_fd = -1, direct_abs_fd = -1, direct_btn_fd = -1, direct_key_fd = -1;
    char *uinput_accel_str = nullptr, *uinput_thresh_str = nullptr;
};
const UinputConfig &uinput_config();

void parse_uinput_str(const char *opts);
int initialize_uinput();
int check_uinput();
void ptr_move(int dx, int dy);
void ptr_abs(int x, int y, int p);
void button_click(int down, int btn);
void uinput_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void uinput_pointer_command(int mask, int x, int y, rfbClientPtr client);
int set_uinput_accel(const char *str);
int set_uinput_thresh(const char *str);
void set_uinput_reset(int ms);
void set_uinput_always(int a);
void set_uinput_touchscreen(int b);
void set_uinput_abs(int b);
char *get_uinput_accel();
char *get_uinput_thresh();
int get_uinput_reset();
int get_uinput_always();
int get_uinput_touchscreen();
int get_uinput_abs();
int inside_thresh(int dx, int dy, int bound);
// The device moves for one viewer motion: the main move, then up to four
// unit steps that drain the residual.
std::vector<std::pair<int, int>> ptr_rel(int dx, int dy);
// Back to the state before the first pointer event.
void uinput_reset_motion_state();

// ---- Video4Linux backend -------------------------------------------------------------------
#include <cstdio>
#include <string>

// A newly allocated "snap:DEVICE@WxHxB" source string for a "video..." source, or NULL.
char *v4l_guess(char *spec, int *fd);
void init_freqs();
int v4l_cable_freq(int channel);     // the cable plan, kHz; 0 outside it
int v4l_custom_freq(int station);    // from -freqtab, kHz; 0 for none
int v4l_last_freq();
// The integer after the last ":" of the line, 0 when there is none.
int colon_n(const char *line);
// What a v4l-info report tells of the device.
struct V4lProbe {
    int width = 0, height = 0, bpp = 0;
    std::string fmt;
};
V4lProbe v4l_probe_from(FILE *f);
// The capture format a function key selects, NULL for other keys.
const char *v4l_key_format(rfbKeySym keysym);
void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void v4l_pointer_command(int mask, int x, int y, rfbClientPtr client);
void v4l_fmt(const char *fmt);
// Carries out a format switch that a viewer's key asked for under -threads.
void check_v4l_fmt();
void v4l_br(int b);
void v4l_hu(int b);
void v4l_co(int b);
void v4l_cn(int b);
void v4l_sz(int b);
void v4l_sta(int sta);
void v4l_inp(int inp);

// Clipboard text for the desktop and for a mirrored server.
void macosx_set_sel(char *str, int len);
void vnc_reflect_send_cuttext(char *str, int len);
