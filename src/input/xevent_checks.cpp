// The X event watchers. Without a display connection there are no events,
// properties or autorepeat to watch; what remains is the pacing and the
// key-state table, which stays cleared.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "input/input.h"
#include "platform/platform.h"
#include "login/settings.h"
#include "platform/platform.h"

namespace {

// Times the watched root-window properties last changed.
struct WatchedProp {
    const char *name;
    unsigned long atom;   // never interned without a display: stays 0
    double changed;
};
WatchedProp watched_props[] = {
    {"_NET_ACTIVE_WINDOW", 0, 0.0},
    {"_NET_CURRENT_DESKTOP", 0, 0.0},
    {"_NET_CLIENT_LIST_STACKING", 0, 0.0},
    {"_XROOTPMAP_ID", 0, 0.0},
};

}  // namespace

void check_xevents(int reset) {}
void sync_tod_with_servertime() {}
// There is no display connection for a grab buster to watch.
void spawn_grab_buster() {}
void initialize_clipboard_atom() {}

void get_prop(char *str, int len) {
    if (str && len > 0) memset(str, 0, static_cast<size_t>(len));
}

void set_prop_atom(unsigned long atom) {
    if (!atom) return;
    for (auto &p : watched_props) {
        if (p.atom == atom) p.changed = dnow();
    }
}

int keycode_state_due(double now, double last_check, time_t last_key, time_t now_sec) {
    if (!client_count || unixpw_in_progress) return 0;
    if (raw_fb) return 0;   // a raw source, and there is never a display connection
    if (now <= last_check + 10.0) return 0;
    return now_sec > last_key + 3 ? 1 : 0;
}

void check_keycode_state() {
    static double last_check = 0.0;
    double now = dnow();
    if (!keycode_state_due(now, last_check, last_keyboard_input, time(nullptr))) return;
    pthread_mutex_lock(&x11Mutex);
    memset(keycode_state, 0, sizeof keycode_state);
    init_track_keycode_state();
    pthread_mutex_unlock(&x11Mutex);
    last_check = now;
}

void check_autorepeat() {
    static double last_check = 0.0;
    static int idle_timeout = -1;
    if (!no_autorepeat || !client_count || unixpw_in_progress) return;
    double now = dnow();
    if (now < last_check + 2.0) return;
    if (idle_timeout < 0) {
        idle_timeout = 300;
        if (const char *e = getenv("TAVELO_IDLE_TIMEOUT")) idle_timeout = abs(atoi(e));
    }
    last_check = now;
    // The display's autorepeat reads as off and cannot be switched: nothing
    // to restore or to turn off, and so nothing to log.
}

int guess_dm_gone(int t1, int t2) {
    const char *avoid = getenv("TAVELO_AVOID_WINDOWS");
    if (avoid && !strcmp(avoid, "never")) return 1;
    if (!screen || !screen->clientHead) return 0;
    int wait = t2;
    if (avoid) {
        wait = atoi(avoid);
        if (wait < 2) wait = 90;
    }
    if (getenv("DEBUG_WM_RUNNING")) rfbLog("guess_dm_gone: wait=%d\n", wait);
    double latest = last_client > last_open_xdisplay ? last_client : last_open_xdisplay;
    return latest + wait < dnow() ? 1 : 0;
}
