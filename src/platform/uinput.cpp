// The uinput input target: its option list, its tuning that remote control
// reads and changes, the pointer re-anchoring pace and the motion model that
// compensates the system's pointer acceleration. No input device is opened
// in this build, so the device writes themselves do nothing.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "input/input.h"
#include "platform/platform.h"
#include "platform/platform.h"

namespace {

// Turns viewer pointer events into relative moves and button clicks, scaled by the reciprocals
// kept in cfg. Options reach cfg through parse_uinput_str or through the single setters, and its
// strings are heap copies that are freed when replaced. uinput_pointer_command first decides
// whether to re-anchor the pointer, then sends the motion through ptr_rel, then the button
// changes. The struct ptr carries position, button masks, timers and motion remainders from one
// event to the next, so events have to be handed over in order, and no lock is taken here around
// ptr or cfg.
UinputConfig cfg;

// Pointer state between events.
struct PointerState {
    int last_x = -1, last_y = -1;
    // Negative until a mask has been seen; the first one becomes the baseline for later
    // comparisons.
    int last_mask = -1;
    int curr_mask = 0;
    double last_reset = 0.0;
    double last_long_pause = 0.0;
    double last_button_click = 0.0;
    // Motion owed but not yet sent, in pixels. ptr_rel adds what truncation or a threshold held
    // back and pays it out in whole steps.
    double res_x = 0.0, res_y = 0.0;
    bool first_reset = true;
    bool first_event = true;
    int use_thresholds = -1;   // TAVELO_UINPUT_THRESHOLDS, read at the first motion
} ptr;

void free_str(char *&s) {
    free(s);
    s = nullptr;
}

// Returns the text behind the prefix, or null when the item does not start with it. An exact match
// gives an empty string, not null, so "reset=" is still recognised and atoi reads it as 0.
const char *after(const char *item, const char *prefix) {
    size_t n = strlen(prefix);
    return strncmp(item, prefix, n) ? nullptr : item + n;
}

void read_size(const char *rest, int *w, int *h) {
    // "=800x600" sets both values. Without the "=" neither is touched, so they stay at the 0 that
    // parse_uinput_str gave them.
    if (rest && *rest == '=') sscanf(rest + 1, "%dx%d", w, h);
}

struct DirectDevice {
    const char *prefix;
    // A pointer to member lets one loop in parse_item store the descriptor in whichever field
    // belongs to the prefix.
    int UinputConfig::*fd;
    const char *what;
};
const DirectDevice direct_devices[] = {
    {"direct_rel=", &UinputConfig::direct_rel_fd, "uinput: direct_rel open"},
    {"direct_abs=", &UinputConfig::direct_abs_fd, "uinput: direct_abs open"},
    {"direct_btn=", &UinputConfig::direct_btn_fd, "uinput: direct_btn open"},
    {"direct_key=", &UinputConfig::direct_key_fd, "uinput: direct_key open"},
};

// One item of the option list; false when it is not one.
bool parse_item(const char *item) {
    const char *v;
    // The tests match prefixes in order, so a longer name must stand above a shorter one that
    // begins it: were "touch" tested before "touch_always=", it would take that item as a
    // touchscreen request.
    if (item[0] == '/' || !strncmp(item, "nouinput", 8)) {
        free(cfg.uinput_dev);
        cfg.uinput_dev = strdup(item);
    } else if ((v = after(item, "accel="))) {
        if (!set_uinput_accel(v)) clean_up_exit(1);
    } else if ((v = after(item, "thresh="))) {
        set_uinput_thresh(v);
    } else if ((v = after(item, "reset="))) {
        set_uinput_reset(atoi(v));
    } else if ((v = after(item, "always="))) {
        set_uinput_always(atoi(v));
    } else if (strchr("KMB", item[0]) && item[0]) {
        // strchr also finds the terminating zero, hence the extra test of item[0] in the
        // condition.
        free(cfg.injectable);
        cfg.injectable = strdup(item);
    } else if ((v = after(item, "touch_always="))) {
        cfg.touch_always = atoi(v);
    } else if ((v = after(item, "btn_touch="))) {
        cfg.btn_touch = atoi(v);
    } else if ((v = after(item, "dragskip="))) {
        cfg.dragskip = atoi(v);
    } else if ((v = after(item, "touch"))) {
        cfg.uinput_touchscreen = 1;
        cfg.uinput_abs = 1;
        read_size(v, &cfg.abs_x, &cfg.abs_y);
    } else if ((v = after(item, "abs"))) {
        cfg.uinput_abs = 1;
        read_size(v, &cfg.abs_x, &cfg.abs_y);
    } else if ((v = after(item, "pressure="))) {
        cfg.touch_pressure = atoi(v);
    } else if ((v = after(item, "tslib_cal="))) {
        free(cfg.tslib_cal);
        cfg.tslib_cal = strdup(v);
    } else {
        for (const auto &d : direct_devices) {
            const char *path = after(item, d.prefix);
            if (!path) continue;
            int fd = open(path, O_WRONLY);
            if (fd >= 0) {
                cfg.*d.fd = fd;
                rfbLog("uinput: opened: %s fd=%d\n", item, fd);
            } else {
                // A failed open is logged, but the item still counts as recognised, so the caller
                // does not end the program over it.
                syslog(LOG_ERR, "%s: %m", d.what);
                rfbLogPerror(d.what);
            }
            return true;
        }
        return false;
    }
    return true;
}

bool modifier_down() { return track_mod_state(0, FALSE, FALSE) > 0; }

void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

}  // namespace

const UinputConfig &uinput_config() { return cfg; }

void parse_uinput_str(const char *opts) {
    // These fields start afresh with each list, even a null one. Acceleration, threshold and reset
    // time are not cleared and keep their values unless the list names them.
    if (cfg.injectable) {
        free(cfg.injectable);
        cfg.injectable = strdup("KMB");
    }
    cfg.abs_x = cfg.abs_y = 0;
    cfg.uinput_touchscreen = 0;
    cfg.uinput_abs = 0;
    free_str(cfg.tslib_cal);
    if (!opts) return;
    std::string list = opts;
    size_t start = 0;
    // The bound includes size() so that a trailing comma ends in an empty item, for which substr
    // is still valid. Empty items are skipped: "abs,,reset=150" gives two options.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                         : comma - start);
        if (!item.empty() && !parse_item(item.c_str())) {
            rfbLog("invalid UINPUT option: %s\n", item.c_str());
            clean_up_exit(1);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

int initialize_uinput() { return 0; }
void shutdown_uinput() {}
int check_uinput() { return 0; }
void ptr_move(int dx, int dy) {}
void ptr_abs(int x, int y, int p) {}
void button_click(int down, int btn) {}
void uinput_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {}

int set_uinput_accel(const char *str) {
    double fx, fy;
    rfbLog("set_uinput_accel: str=%s\n", str);
    if (sscanf(str, "%lf+%lf", &fx, &fy) == 2) {
        // both given
    } else if (sscanf(str, "%lf", &fx) == 1) {
        fy = fx;
    } else {
        rfbLog("invalid UINPUT accel= option: %s\n", str);
        return 0;
    }
    if (fx == 0.0 || fy == 0.0) {
        // A zero acceleration has no reciprocal: the motion model would
        // multiply by infinity.
        rfbLog("invalid UINPUT accel= option: %s\n", str);
        return 0;
    }
    // Stored as reciprocals, since ptr_rel multiplies by them: "2.0" gives 0.5 on both axes, "2+4"
    // gives 0.5 and 0.25. Rejected text returns before this point and leaves the earlier values in
    // force.
    cfg.fudge_x = 1.0 / fx;
    cfg.fudge_y = 1.0 / fy;
    rfbLog("set_uinput_accel:  fx=%.5f fy=%.5f\n", fx, fy);
    rfbLog("set_uinput_accel:  ix=%.5f iy=%.5f\n", cfg.fudge_x, cfg.fudge_y);
    free(cfg.uinput_accel_str);
    cfg.uinput_accel_str = strdup(str);
    return 1;
}

int set_uinput_thresh(const char *str) {
    rfbLog("set_uinput_thresh: str=%s\n", str);
    if (str[0] == '+') cfg.thresh_or = 0;
    // atoi accepts the sign, so "+5" stores 5 while the plus has already selected the sum test of
    // inside_thresh.
    cfg.thresh = atoi(str);
    free(cfg.uinput_thresh_str);
    cfg.uinput_thresh_str = strdup(str);
    return 1;
}

void set_uinput_reset(int ms) {
    cfg.zero_delay = ms / 1000.0;
    rfbLog("set_uinput_reset: %d\n", ms);
}

void set_uinput_always(int a) { cfg.uinput_always = a; }
void set_uinput_touchscreen(int b) { cfg.uinput_touchscreen = b; }
void set_uinput_abs(int b) { cfg.uinput_abs = b; }
// The string still belongs to cfg: callers must not free it, and the next successful
// set_uinput_accel makes the pointer stale.
char *get_uinput_accel() { return cfg.uinput_accel_str; }
char *get_uinput_thresh() { return cfg.uinput_thresh_str; }
// Adding 0.5 rounds to the nearest millisecond; plain truncation could give back one less than was
// set when the product falls just short.
int get_uinput_reset() { return static_cast<int>(cfg.zero_delay * 1000.0 + 0.5); }
int get_uinput_always() { return cfg.uinput_always; }
int get_uinput_touchscreen() { return cfg.uinput_touchscreen; }
int get_uinput_abs() { return cfg.uinput_abs; }

// Both axes are held to the same bound: testing x against the threshold
// alone would leave every larger horizontal motion unscaled.
int inside_thresh(int dx, int dy, int bound) {
    // The sum test is strict and the per-axis test is not: with bound 5, a motion of (3,2) is
    // outside by the first and inside by the second.
    if (!cfg.thresh_or) return abs(dx) + abs(dy) < bound;
    return abs(dx) <= bound && abs(dy) <= bound;
}

std::vector<std::pair<int, int>> ptr_rel(int dx, int dy) {
    std::vector<std::pair<int, int>> moves;
    if (ptr.use_thresholds < 0) ptr.use_thresholds = getenv("TAVELO_UINPUT_THRESHOLDS") ? 1 : 0;
    auto accelerated = [&]() {
        double fx = dx * cfg.fudge_x, fy = dy * cfg.fudge_y;
        int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        // The cast drops the fraction, which is kept for later. With a factor of 0.5, dx=5 sends 2
        // and keeps 0.5; a second dx=5 brings the remainder to 1.0 and so one extra step.
        ptr.res_x += fx - ix;
        ptr.res_y += fy - iy;
        moves.emplace_back(ix, iy);
    };
    if (!ptr.use_thresholds) {
        accelerated();
    } else {
        const int thresh = cfg.thresh;
        // The upper bound is the threshold divided by the x factor: 5 and 0.5 give 10. mid serves
        // to keep it at least two above the threshold: with a factor of 1, bound2 starts at 5, mid
        // becomes 6 and bound2 7.
        int bound2 = static_cast<int>(thresh / cfg.fudge_x);
        int mid = (thresh + bound2) / 2;
        if (mid <= thresh) mid = thresh + 1;
        if (bound2 <= mid) bound2 = mid + 1;
        // The zero test is needed on its own: with a sum threshold of 0, no motion would count as
        // outside and the branch below would divide by zero.
        if ((dx == 0 && dy == 0) || inside_thresh(dx, dy, thresh)) {
            moves.emplace_back(dx, dy);
        } else if (inside_thresh(dx, dy, bound2)) {
            int ix, iy;
            if (!cfg.thresh_or) {
                // Shrinks the motion to a sum just under the threshold. With threshold 5, (6,2)
                // has f = 4/8 and sends (3,1); the (3,1) left over goes to the remainders.
                double t = thresh > 1 ? thresh - 1 : thresh;
                double f = t / (abs(dx) + abs(dy));
                ix = static_cast<int>(dx * f);
                iy = static_cast<int>(dy * f);
            } else {
                int ax = abs(dx), ay = abs(dy);
                // The larger axis is cut to the threshold and the other keeps the proportion: with
                // threshold 5, (-8,4) sends (-5,2) and owes (-3,2).
                int big = thresh, small;
                if (ax >= ay) {
                    small = static_cast<int>(static_cast<double>(thresh) * ay / ax);
                    ix = dx < 0 ? -big : big;
                    iy = dy < 0 ? -small : small;
                } else {
                    small = static_cast<int>(static_cast<double>(thresh) * ax / ay);
                    iy = dy < 0 ? -big : big;
                    ix = dx < 0 ? -small : small;
                }
            }
            ptr.res_x += dx - ix;
            ptr.res_y += dy - iy;
            moves.emplace_back(ix, iy);
        } else {
            accelerated();
        }
    }
    // Pays out whole pixels in single steps, at most four for each call; what is left waits for
    // the next call.
    for (int k = 0; k < 4 && (fabs(ptr.res_x) >= 1.0 || fabs(ptr.res_y) >= 1.0); k++) {
        int sx = ptr.res_x >= 1.0 ? 1 : ptr.res_x <= -1.0 ? -1 : 0;
        int sy = ptr.res_y >= 1.0 ? 1 : ptr.res_y <= -1.0 ? -1 : 0;
        moves.emplace_back(sx, sy);
        ptr.res_x -= sx;
        ptr.res_y -= sy;
    }
    for (const auto &m : moves) ptr_move(m.first, m.second);
    return moves;
}

void uinput_reset_motion_state() {
    // Also restores the "not yet read" marks, so both environment variables are looked up again
    // and the next re-anchoring counts as the first.
    ptr = PointerState{};
}

void uinput_pointer_command(int mask, int x, int y, rfbClientPtr client) {
    if (ptr.first_event) {
        cfg.uinput_always = getenv("RESET_ALWAYS") ? 1 : 0;
        ptr.first_event = false;
    }
    if (view_only) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    double now = dnow();

    bool reset = false;
    // Both masks must be clear: a zero mask with curr_mask still set is a release not yet sent,
    // and a jump now would drag whatever is held. The 0.25 seconds keep the jump away from a
    // recent click.
    if (mask == 0 && ptr.curr_mask == 0 && in.motion && now >= ptr.last_reset + cfg.zero_delay &&
        !modifier_down() && now >= ptr.last_button_click + 0.25) {
        reset = true;
    }
    if (cfg.uinput_always && mask == 0 && ptr.curr_mask == 0 && in.motion) reset = true;

    if (reset) {
        // With a zero delay and no uinput_always the anchoring still happens once, through
        // first_reset. Absolute modes have no drift to correct and skip it.
        if (!cfg.uinput_abs && (cfg.zero_delay > 0.0 || ptr.first_reset)) {
            pause_ms(2);
            if (cfg.uinput_always) {
                double lim = cfg.zero_delay > 0.0 ? cfg.zero_delay : 0.1;
                // In this mode the longer wait is taken at most once per lim, since a reset can
                // come with every motion event.
                if (now > ptr.last_long_pause + lim) {
                    pause_ms(10);
                    ptr.last_long_pause = now;
                } else {
                    pause_ms(1);
                }
            } else {
                pause_ms(30);
            }
            ptr_move(dpy_x, dpy_y);   // into the far corner
            // A move by the full display size ends in the corner wherever the pointer was, so the
            // offset back from there is known.
            ptr_rel(x - dpy_x, y - dpy_y);
            pause_ms(10);
            ptr.first_reset = false;
            // Clearing the remainders and recording the target keeps the motion step below from
            // sending this move again.
            ptr.res_x = ptr.res_y = 0.0;
            ptr.last_x = x;
            ptr.last_y = y;
        }
        ptr.last_reset = now;
    }

    if (in.motion) {
        if ((x != ptr.last_x || y != ptr.last_y) && !cfg.uinput_touchscreen && !cfg.uinput_abs) {
            ptr_rel(x - ptr.last_x, y - ptr.last_y);
        }
        // Recorded in the absolute modes too, so that a later switch to relative motion starts
        // from the right place.
        ptr.last_x = x;
        ptr.last_y = y;
    }

    if (in.button) {
        if (ptr.last_mask < 0) ptr.last_mask = mask;
        ptr.curr_mask = mask;
        if (mask != ptr.last_mask) {
            // Motion has gone out already, so clicks land at the new position. Going from mask 1
            // to mask 4 releases button 1 and presses button 3.
            for (int b = 0; b < 5; b++) {
                int was = ptr.last_mask & (1 << b), is = mask & (1 << b);
                if (was != is) button_click(is ? 1 : 0, b + 1);
            }
            ptr.last_button_click = now;
        }
        ptr.last_mask = mask;
    }
}
