// The simulated console behind the stand-in calls: one process-wide state,
// guarded by one lock, fed by the control directory.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/standin/standin.h"

namespace standin {

struct Window {
    int id = 0;
    int level = 0;
    CGRect rect{};
    bool shown = true;
    // The inside's colour; a patterned inside shows where each of its
    // pixels came from, so that a wrongly placed copy is seen.
    uint32_t colour = 0xffffff;
    bool patterned = false;
};

struct Timer {
    EventLoopTimerUPP proc = nullptr;
    void *user = nullptr;
    double next = 0, interval = 0;
    bool live = false;
};

struct State {
    std::recursive_mutex mu;
    bool configured = false;

    // control directory ("" when none)
    std::string dir;
    long long commands_offset = 0;
    long long commands_size_seen = -1;
    int commands_watch = -2;  // inotify descriptor on the control directory; -1 none, -2 not yet tried

    // the display
    int w = 0, h = 0, bpp = 32;
    int saved_w = 0, saved_h = 0;     // the size given back after "size 0 0"
    unsigned char *mem = nullptr;     // live display memory
    size_t mem_len = 0;
    bool mem_mapped = false;
    int mem_fd = -1;
    std::vector<unsigned char> local_mem;  // the memory without a control directory
    std::vector<std::pair<void *, size_t>> retired_maps;      // memory of earlier sizes
    std::vector<std::vector<unsigned char>> retired_local;
    std::vector<unsigned char> shadow;     // what the refresh callbacks last covered
    bool whole_screen_changed = true;
    double last_compare = 0;              // when the memory was last compared
    // What finding the changes has cost so far. A real window server does
    // this work outside the VNC server's process; the figure lets a
    // measurement tell the two apart.
    double compare_cpu_seconds = 0;
    long compares = 0;
    double last_state_write = 0;

    // failure switches by name
    std::map<std::string, bool> fail;

    // refresh callbacks
    std::vector<std::pair<CGScreenRefreshCallback, void *>> callbacks;

    // local events suppression
    double suppression_interval = -1;
    unsigned filter[2] = {0, 0};

    // pointer and buttons
    double px = 0, py = 0;
    unsigned buttons = 0;       // local button state (bit 0 left, 1 right, 2 other)

    // cursor image
    int cw = 0, ch = 0, chx = 0, chy = 0, seed = 1;
    std::vector<uint32_t> cursor;

    // windows, front-most first
    std::vector<Window> windows;
    // A title-bar drag in progress: the window and where in it the pointer
    // took hold; whether the left button was down at the last pointer event.
    int drag_id = 0;
    double grab_x = 0, grab_y = 0;
    bool left_was_down = false;

    // posted events
    std::vector<std::string> events;

    // CGL
    bool context_current = false;
    int gl_error = 0;
    int pack_alignment = 4;

    // timers
    std::vector<Timer *> timers;
    bool fire_timers_now = false;

    // pasteboard: text as Unicode code points
    bool pb_has_string = false;
    std::u32string pb_text;
    long pb_count = 1;

    // power
    std::map<unsigned long, unsigned long> power{{kPMMinutesToDim, 10}, {kPMMinutesToSleep, 30}};
    int activity = 0;
};

State &state();
// Reads the control directory's commands that arrived since the last look.
void sync_commands(State &s);
bool failing(State &s, const char *name);
void log_event(State &s, const std::string &line);
void write_file(State &s, const char *name, const std::string &content);
double now_seconds();
void ensure_configured(State &s);

// The window server's drawing (standin_windows.cpp): the desktop with its
// windows, repainted where the window list changes.
void put_pixel(State &s, int x, int y, uint32_t rgb);
void fill(State &s, int x, int y, int w, int h, uint32_t rgb);
void paint_desktop(State &s);
// Applies a window command line (its first word already read); false when
// the word is not one of them.
bool window_command(State &s, const std::string &word, std::istream &in);
// After a posted pointer event changed the position or buttons: a left
// press on a title bar takes hold of the window, motion drags it, the
// release lets go.
void pointer_changed(State &s);

// code page 1252 <-> Unicode
bool cp1252_encode(const std::u32string &in, bool lossy, std::string &out);
std::u32string cp1252_decode(const std::string &in);
std::u32string utf8_decode(const std::string &in);
std::string utf8_encode(const std::u32string &in);

}  // namespace standin
