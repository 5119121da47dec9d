// Input-driven pacing of the screen poll: decides whether the main loop
// polls now or first takes in more of the viewer input that is arriving,
// so that a quickly moved pointer is not answered with one stale picture
// per event.

#include "windows/windows.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "connections/connections.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "platform/settings.h"

namespace {

// The poll is skipped while the turn counter is not a multiple of the
// skip count; a negative count skips as if input were always waiting.
int skip_rule(int *cnt) {
    if (ui_skip != 0 && *cnt % ui_skip != 0) {
        (*cnt)++;
        return 1;
    }
    return 0;
}

void read_input(long usec) {
    if (show_multiple_cursors) rfbPE(usec);
    else rfbCFD(usec);
}

// After one new pointer event: reads on while more follow at once, up to
// 25 more reads; from the third read on, one without news ends it.
void read_burst(int &events, int &last_seen) {
    for (int k = 0; k < 25; k++) {
        rfbCFD(0);
        if (got_pointer_input > last_seen) {
            last_seen = got_pointer_input;
            events++;
        } else if (k >= 2) {
            break;
        }
    }
}

// Mode 2: eats pointer events for part of the last poll's time; after a
// slow poll also waits a little for more motion.
void mode2(double dt) {
    double spent = 0.0, tick = 0.0;
    int events = 0, idle = 0, last_seen = got_pointer_input;
    while (spent < 0.4 * dt) {
        dtime0(&tick);
        read_input(1000);
        rfbCFD(0);
        spent += dtime(&tick);
        if (got_pointer_input > last_seen) {
            last_seen = got_pointer_input;
            events++;
            read_burst(events, last_seen);
        } else if (++idle >= 2) {
            break;
        }
    }
    if (dt <= 0.175) return;
    int step_ms = static_cast<int>(dt * 0.75 / 30 * 1000);
    double budget = 30 * step_ms / 1000.0;
    if (step_ms > 10) {
        step_ms = 10;
        budget = 0.3;
    }
    double waited = 0.0;
    int quiet = 0;
    for (int k = 0; k < 30; k++) {
        dtime0(&tick);
        usleep(static_cast<useconds_t>(step_ms) * 1000);
        read_input(1000);
        rfbCFD(0);
        waited += dtime(&tick);
        if (got_pointer_input > last_seen) {
            last_seen = got_pointer_input;
            events++;
            read_burst(events, last_seen);
            quiet = 0;
        } else if (++quiet >= 3) {
            break;
        }
        if (waited > budget) break;
    }
}

// The passes of modes 3 and 4: short reads while events come, marking
// the drag while a button is held. The pass callback may end the loop.
struct PassLoop {
    int events = 0;
    int last_seen = 0;
    double spent = 0.0;
    int misses = 0;  // passes in a row without a new event
};

// Mode 3: reads pointer input in 2 ms steps for at most half a second.
void mode3() {
    PassLoop L;
    L.last_seen = got_pointer_input;
    int allowed = 10;
    double tick = 0.0;
    for (int pass = 0;; pass++) {
        dtime0(&tick);
        rfbCFD(2000);
        if (button_mask) drag_in_progress = 1;
        bool fresh = false;
        while (got_pointer_input > L.last_seen) {
            L.last_seen++;
            if (++L.events % 8 == 0) allowed++;
            fresh = true;
        }
        L.spent += dtime(&tick);
        if (L.spent > 0.5) break;
        if (!fresh) {
            if (--allowed <= 0 || ++L.misses >= 3) break;
            if (button_mask) usleep(pass == 0 ? 50000 : 10000);
            L.spent += dtime(&tick);
        } else {
            L.misses = 0;
        }
    }
    if (L.events > 1) {
        rfbCFD(2000);
        rfbCFD(2000);
    }
    drag_in_progress = 0;
}

// Mode 4: reads pointer input while it comes, and pushes a frame out when
// the time spent exceeds what sending the changed tiles would cost.
struct Mode4 {
    double dt_min = -1, dt_max = -1;
    int calls = 0;
    bool push_requested = false;
    int push_count = 0;
    double extra_delay = 0.001;
    bool tuned = false;
    double floor = 0.05, read_f = 1.0, raw_f = 1.0, net_f = 1.0;
    bool rate_told = false;
};
Mode4 m4;

void mode4(double dt) {
    if (!m4.tuned) {
        m4.tuned = true;
        if (const char *s = getenv("SPIN")) sscanf(s, "%lf,%lf,%lf,%lf", &m4.floor, &m4.read_f, &m4.raw_f, &m4.net_f);
    }
    m4.calls++;
    if (dt > 0 && (m4.dt_min < 0 || dt < m4.dt_min)) m4.dt_min = dt;
    if (dt > m4.dt_max) m4.dt_max = dt;
    const double dt_min = m4.dt_min > 0 ? m4.dt_min : 0.05;
    double read_rate = 6000000.0;  // bytes per second, until measured
    if (m4.calls > 30) {
        read_rate = main_bytes_per_line * static_cast<double>(ntiles_y) / dt_min;
        if (!m4.rate_told) {
            m4.rate_told = true;
            rfbLog("measured screen read rate: %.2f Bytes/sec\n", read_rate);
        }
    }
    if (m4.push_requested) {
        double tick = 0.0, spent = 0.0;
        const double limit = 0.5 * (dt > m4.floor ? dt : m4.floor);
        while (spent < limit) {
            dtime0(&tick);
            int sent = 0;
            fb_update_sent(&sent);
            if (sent != m4.push_count) break;
            rfbPE(2000);
            spent += dtime(&tick);
        }
        m4.push_requested = false;
    }
    if (!got_pointer_input) return;

    // Rates in bytes per second. The rate calls answer in KB/s (the read
    // rate in MB/s); one not measured yet counts as its usual value, so
    // that no factor divides by zero.
    const int raw_kb = get_raw_rate(), cmp_kb = get_cmp_rate(), net_kb = get_net_rate();
    const int read_mb = get_read_rate();
    const double raw = 1000.0 * (raw_kb > 0 ? raw_kb : 20);
    const double cmp = 1000.0 * (cmp_kb > 0 ? cmp_kb : 20);
    const double net = 1000.0 * (net_kb > 0 ? net_kb : 50000);
    const double read = read_mb > 0 ? read_mb * 1e6 : read_rate;
    if (int latency = get_net_latency()) m4.extra_delay = latency * 0.5 / 1000.0;
    const double tile_bytes = static_cast<double>(tile_x) * tile_y * bpp / 8;
    const double per_tile = tile_bytes * (m4.read_f / read + m4.raw_f / raw + m4.net_f / (net * raw / cmp));

    int events = 0, last_seen = got_pointer_input, misses = 0, tiles = 0;
    double spent = 0.0, last_scan = 0.0, tick = 0.0;
    for (int pass = 0;; pass++) {
        dtime0(&tick);
        rfbCFD(2000);
        if (button_mask) drag_in_progress = 1;
        const bool fresh = got_pointer_input > last_seen;
        if (fresh) {
            events += got_pointer_input - last_seen;
            last_seen = got_pointer_input;
        }
        spent += dtime(&tick);
        if ((pass == 0 && fresh) || spent - last_scan > 2 * dt_min) {
            tiles = scan_for_updates(1);
            last_scan = spent;
        }
        if (tiles > 10 && spent > per_tile * tiles + m4.extra_delay) {
            m4.push_requested = true;
            fb_update_sent(&m4.push_count);
            break;
        }
        if (fresh) {
            misses = 0;
            continue;
        }
        if (++misses >= 2) break;
        if (button_mask) usleep(pass == 0 ? 50000 : 10000);
        spent += dtime(&tick);
    }
    if (events > 1) {
        rfbCFD(2000);
        rfbCFD(2000);
    }
    drag_in_progress = 0;
}

}  // namespace

int check_user_input(double dt, double dtr, int tile_diffs, int *cnt) {
    (void)dtr;
    (void)tile_diffs;
    if (rawfb_vnc_reflect && got_user_input && skip_rule(cnt)) return 1;
    if (!macosx_console) return 0;
    if (wireframe && check_wireframe()) return 0;
    if (pointer_mode == 1) {
        if (got_user_input || ui_skip < 0) return skip_rule(cnt);
        return 0;
    }
    if (pointer_mode < 2 || pointer_mode > 4) return 0;
    if (got_keyboard_input && skip_rule(cnt)) return 1;
    if (pointer_mode == 2) {
        if (got_pointer_input) mode2(dt);
    } else if (pointer_mode == 3) {
        if (got_pointer_input) mode3();
    } else {
        mode4(dt);
    }
    return 0;
}
