// The pointer hook: viewers' pointer events, mapped back to display pixels,
// go to the input target and the -pipeinput stream; the display road keeps
// the bookkeeping, "noptr" blackouts and the deferral queue.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "input/input_lock.h"
#include "login/settings.h"
#include "platform/platform.h"

namespace {

const int kFlushOnly = static_cast<int>(0x80000000u);   // flush the deferred events only

struct QueuedPointerEvent {
    int mask;   // -1: no button information
    int x, y;   // -1: no position
};

QueuedPointerEvent ev[32];
int nevents = 0;
double tmr = 0.0;
double dt = 0.0;
const double maxwait = 0.4;

int reflect_last_mask = 0;

int show_motion = -1;
int last_logged_x = 0, last_logged_y = 0;
double last_logged_t = 0.0;

void reflect_pointer_target(int mask, int x, int y, rfbClientPtr client) {
    if (reflect_pointer_fields(client, &mask, &x, &y)) vnc_reflect_send_pointer(x, y, mask);
}

struct PointerTarget {
    void (*deliver)(int, int, int, rfbClientPtr);
    // The target keeps cursor_x, cursor_y itself, from what it really did
    // with the event (the console and the mirror).
    bool keeps_position;
};
// By pipeinput_int: 0 none, 1 VID, 2 CONSOLE, 3 UINPUT, 4 MACOSX, 5 VNC.
const PointerTarget pointer_targets[] = {{nullptr, false},
                                         {v4l_pointer_command, false},
                                         {console_pointer_command, false},
                                         {uinput_pointer_command, false},
                                         {macosx_pointer_command, true},
                                         {reflect_pointer_target, true}};
const int kPointerTargets = static_cast<int>(sizeof pointer_targets / sizeof pointer_targets[0]);

void deliver_pointer(int mask, int x, int y, rfbClientPtr client) {
    if (pipeinput_int <= 0 || pipeinput_int >= kPointerTargets) return;
    if (auto t = pointer_targets[pipeinput_int].deliver) t(mask, x, y, client);
}

// Where the pointer is, in display pixels, whatever the source: a key
// remapped to a button clicks there.
void record_position(int x, int y, const AllowedInput &in) {
    if (pipeinput_int > 0 && pipeinput_int < kPointerTargets &&
        pointer_targets[pipeinput_int].keeps_position)
        return;
    if (view_only || !in.motion) return;
    cursor_x = x;
    cursor_y = y;
}

void debug_motion(int mask, int x, int y) {
    if (show_motion == -1) show_motion = getenv("TAVELO_DB_NOMOTION") ? 0 : 1;
    double t = dnow() - tavelo_start;
    if (show_motion) {
        rfbLog("# pointer(mask: 0x%x, x:%4d, y:%4d) dx: %3d dy: %3d dt: %.4f t: %.4f\n", mask, x,
               y, x - last_logged_x, y - last_logged_y, t - last_logged_t, t);
    }
    last_logged_x = x;
    last_logged_y = y;
    last_logged_t = t;
}

void pointer_delivered(rfbClientPtr client) {
    got_user_input++;
    got_pointer_input++;
    last_pointer_client = client;
    last_pointer_time = dnow();
    last_pointer_input = last_input = last_event = time(nullptr);
}

// Sends what the queue holds, in order, and empties it. Caller holds
// pointerMutex.
void send_queued(double now) {
    for (int k = 0; k < nevents; k++) {
        if (debug_pointer) rfbLog("pointer(): sending event %d %.4f\n", k + 1, now - tavelo_start);
        if (ev[k].mask >= 0) {
            pointer_queued_sent++;
            update_x11_pointer_mask(ev[k].mask);
        } else if (ev[k].x >= 0) {
            pointer_queued_sent++;
        }
    }
    nevents = 0;
    dt = 0.0;
    tmr = now;
}

// The display road. Nothing reaches a display in this program; what is
// kept is the bookkeeping, blackouts and the deferral queue.
void display_road(int mask, int x, int y, rfbClientPtr client, const AllowedInput &in) {
    const bool flush = (mask & kFlushOnly) != 0;
    if (view_only) return;
    if (!flush) {
        if (!in.motion && !in.button) return;
        got_user_input++;
        got_pointer_input++;
        last_pointer_time = dnow();
        last_pointer_client = client;
        if (blackout_ptr && blackouts) {
            if (int b = pointer_in_blackout(x, y)) {
                const BlackoutRect &r = blackr[b - 1];
                if (debug_pointer)
                    rfbLog("pointer(): blackout_ptr skipping x=%d y=%d in rectangle %d,%d %d,%d\n",
                           x, y, r.x1, r.y1, r.x2, r.y2);
                return;
            }
        }
    }
    if (use_threads && pointer_mode != 1) {
        const bool defer = !flush && fb_copy_in_progress;
        MutexLock plock(pointerMutex);
        double now = dnow();
        if (defer) {
            if (tmr == 0.0) tmr = now;
            dt += now - tmr;
            tmr = now;
            if (nevents < 32 && dt < maxwait) {
                ev[nevents++] = {in.button ? mask : -1, in.motion ? x : -1, in.motion ? y : -1};
                if (debug_pointer)
                    rfbLog("pointer(): deferring event %d %.4f\n", nevents, now - tavelo_start);
                return;
            }
        }
        send_queued(now);
    }
    if (flush) {
        if (debug_pointer) rfbLog("pointer(): flush only.  %.4f\n", dnow() - tavelo_start);
        return;
    }
    if (in.button) update_x11_pointer_mask(mask);
}

// Everything after the viewer's rotation and scaling have been undone.
// Caller holds InputLock.
void pointer_after_transform(int mask, int x, int y, rfbClientPtr client, const AllowedInput &in) {
    const bool flush = (mask & kFlushOnly) != 0;
    const bool target_road = !flush && (pipeinput_int || pipeinput_fh);
    if (target_road) deliver_pointer(mask, x, y, client);
    if (!flush) record_position(x, y, in);
    if (target_road) {
        if (pipeinput_fh) {
            int n = stream_client_number(client, view_only || (!in.motion && !in.button));
            write_pipeinput_line(pipeinput_pointer_line(n, x, y, mask, button_mask).c_str());
        }
        if (!pipeinput_tee) {
            if (!view_only || raw_fb) {
                pointer_delivered(client);
                if (in.motion) {
                    button_mask_prev = button_mask.load();
                    button_mask = mask;
                }
            }
            return;
        }
    }
    display_road(mask, x, y, client, in);
}

bool pointer_event_starts(int mask, int x, int y) {
    if (threads_drop_input) return false;
    const bool flush = (mask & kFlushOnly) != 0;
    if (!flush) {
        got_pointer_calls++;
        if (debug_pointer) debug_motion(mask, x, y);
    }
    return !unixpw_in_progress;
}

}  // namespace

bool reflect_pointer_fields(rfbClientPtr client, int *mask, int *x, int *y) {
    if (view_only) return false;
    AllowedInput in;
    get_allowed_input(client, &in);
    if (!in.motion && !in.button) return false;
    if (!in.motion) {
        *x = cursor_x;
        *y = cursor_y;
    }
    if (!in.button) *mask = reflect_last_mask;
    reflect_last_mask = *mask;
    return true;
}

namespace {

// A viewer may send any 16-bit position; only the served screen's pixels
// map back into the display. Scaling clamps to the display on its own, and
// there a position at the served width still reaches the display's last
// pixel; without scaling the served screen's bounds are the only clamp.
void clamp_to_served_screen(int *x, int *y) {
    if (scaling) return;
    int w = dpy_x, h = dpy_y;
    if (rotating >= 4) std::swap(w, h);   // a quarter turn serves the frame on its side
    if (w > 0) *x = nfix(*x, w);
    if (h > 0) *y = nfix(*y, h);
}

}  // namespace

void pointer_event(int mask, int x, int y, rfbClientPtr client) {
    if (!pointer_event_starts(mask, x, y)) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    clamp_to_served_screen(&x, &y);
    viewer_to_display(x, y, &x, &y);
    InputLock lock;
    pointer_after_transform(mask, x, y, client, in);
}

void pointer_event_at_display(int mask, int x, int y, rfbClientPtr client) {
    if (!pointer_event_starts(mask, x, y)) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    pointer_after_transform(mask, x, y, client, in);
}

namespace {
std::atomic<int> gone_viewer_held_buttons{0};
}  // namespace

void viewer_gone_from_pointer(rfbClientPtr client) {
    if (!client || client != last_pointer_client) return;
    if (button_mask) gone_viewer_held_buttons = 1;
    // Only if no other viewer's event came in meanwhile.
    rfbClientPtr mine = client;
    last_pointer_client.compare_exchange_strong(mine, nullptr);
}

void release_gone_viewers_buttons() {
    if (!gone_viewer_held_buttons.exchange(0) || !button_mask) return;
    rfbLog("releasing the buttons held by a viewer that left.\n");
    InputLock lock;
    pointer_after_transform(0, cursor_x, cursor_y, nullptr, AllowedInput{1, 1, 1, 1, 1});
}

void update_x11_pointer_mask(int mask) {
    (void)mask;
    last_pointer_input = last_input = last_event = time(nullptr);
}

// Button and motion injection into an X display: there is none here.
void do_button_mask_change(int, int) {}
void update_x11_pointer_position(int, int) {}

void reset_pointer_state() {
    nevents = 0;
    tmr = dt = 0.0;
    reflect_last_mask = 0;
}
