// Window drags on the console: while a button holds a window's frame the
// viewers see only an outline where it goes; at the release the move goes
// out as one CopyRect of the part no other window covers, and the next
// screen poll sends only what the move uncovered.

#include "windows/windows.h"

#include <rfb/keysym.h>
#include <rfb/rfb.h>
// The region header carries no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "connections/connections.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/cursor.h"
#include "input/input.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/settings.h"

namespace {

struct Geometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Geometry &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
    bool operator!=(const Geometry &o) const { return !(*this == o); }
};

struct DragTimes {
    double t1, t2, t3, t4;
};

// The modifier keys that, held, let a press anywhere in a window start a
// drag, by the name the packed string gives.
struct ModifierKeys {
    const char *name;
    rfbKeySym left, right;
};
constexpr ModifierKeys modifier_keys[] = {
    {"Alt", XK_Alt_L, XK_Alt_R},       {"Shift", XK_Shift_L, XK_Shift_R},
    {"Control", XK_Control_L, XK_Control_R}, {"Meta", XK_Meta_L, XK_Meta_R},
    {"Super", XK_Super_L, XK_Super_R}, {"Hyper", XK_Hyper_L, XK_Hyper_R},
};

bool modifier_held() {
    if (!wireframe_mods) return false;
    if (!strcmp(wireframe_mods, "all")) return track_mod_state(0, FALSE, FALSE) > 0;
    for (const ModifierKeys &m : modifier_keys) {
        if (strcmp(wireframe_mods, m.name)) continue;
        return track_mod_state(m.left, FALSE, FALSE) == 1 || track_mod_state(m.right, FALSE, FALSE) == 1;
    }
    return false;
}

bool frame_in_clip(const Geometry &g) {
    if (!clipshift) return true;
    const int cx = off_x + coff_x, cy = off_y + coff_y;
    return g.x < cx + dpy_x && cx < g.x + g.w && g.y < cy + dpy_y && cy < g.y + g.h;
}

// On a slow link the outline waits longer: the built-in times stretched,
// a user's own times kept.
DragTimes drag_times() {
    DragTimes t{wireframe_t1, wireframe_t2, wireframe_t3, wireframe_t4};
    static bool told = false;
    if (wireframe_str && strcmp(wireframe_str, wireframe_builtin)) return t;
    int latency = 0, netrate = 0;
    const int link = link_rate(&latency, &netrate);
    if (link != LR_DIALUP && link != LR_BROADBAND) return t;
    t.t1 *= 2;
    t.t2 *= 2;
    t.t3 *= 2;
    t.t4 *= 1.5;
    if (link == LR_DIALUP) {
        t.t3 *= 1.2;
        t.t4 *= 1.7;
    }
    if (!told) {
        told = true;
        rfbLog("increased wireframe timeouts for slow network connection.\n");
        rfbLog("netrate: %d KB/sec, latency: %d ms\n", netrate, latency);
    }
    return t;
}

// The snapshot of the window stacking the move is clipped by: one younger
// than a second is kept while the same drag goes on.
void take_snapshot(Window frame) {
    if (wireframe_copyrect && !strcmp(wireframe_copyrect, "never")) return;
    if (button_mask_prev && stack_list_num > 0) {
        bool found = false;
        for (int k = stack_list_num - 1; k >= 0 && !found; k--)
            found = stack_list[k].id == static_cast<unsigned int>(frame);
        snapshot_stack_list(0, found ? 1.0 : 0.0);
    }
    if (stack_list_num <= 0) snapshot_stack_list(0, 0.0);
}

bool batch_allowed() {
    return cursor_noshape_updates_clients(screen) == 0 && !rotating &&
           !(use_threads && ncache && ncache_copyrect);
}

bool any_button() { return button_mask || (wireframe_local && display_button_mask); }

int pointer_events_now() { return got_pointer_input + (wireframe_local ? int(got_local_pointer_input) : 0); }

const char *const end_texts[] = {
    "", " SPIN-OUT-MAX: %.3f\n", " SPIN-OUT-NOT-FAST: %.3f\n", " SPIN-OUT-NOFRAME-SPIN: %.3f\n",
    " SPIN-OUT-NO2ND_PTR: %.3f\n",
};

// The drag as it goes on.
struct Drag {
    int source = 0;
    Window frame = 0, win = 0;
    Geometry start, cur, prev;
    int events = 0;
    int frame_state = 0;  // 0 unchanged, 1 moved, 2 resized
    double elapsed = 0, last_event = 0, last_draw = 0;
    bool drawn = false;
    bool mac_first_seen = false;
    int reason = 0;
    bool gone = false;
    bool batch = false;    // the move's copies may go out as one update
    // The cache moving the window by CopyRect while it is dragged: -1 not
    // decided, 0 off, 1 on; where the copies have put the window so far.
    int cache_drag = -1;
    int cache_idx = -1;
    int cache_steps = 0;
    int cache_x = 0, cache_y = 0;
    bool outlined = false;  // an outline is in the framebuffer
};

int cache_index_locked(Window w) {
    if (!w) return -1;
    MutexLock lock(x11Mutex);
    return lookup_win_index(w);
}

// The frame's cache entry, or else that of the window under the pointer.
int cache_index(const Drag &d) {
    const int i = cache_index_locked(d.frame);
    return i >= 0 ? i : cache_index_locked(d.win);
}

bool cache_cr_on() { return ncache > 0 && ncache_copyrect; }

// One opaque step of a cache drag: the window's image, and its cache
// rectangles with it, move from where the last step left it.
void cache_drag_step(Drag &d, double wait) {
    const int batch = use_threads ? 0 : (d.batch ? 1 : 0);
    do_copyrect_drag_move(d.frame, d.win, &d.cache_idx, batch, d.cache_x, d.cache_y, d.start.w, d.start.h,
                          d.cur.x, d.cur.y, d.cur.w, d.cur.h, wait);
    d.cache_x = d.cur.x;
    d.cache_y = d.cur.y;
    d.cache_steps++;
}

// Looks at the frame again after a pointer event: false when it is gone
// or unmapped.
bool follow_frame(Drag &d) {
    int px, py, x, y, w, h;
    Window frame = 0, win = 0;
    bool found;
    {
        MutexLock lock(x11Mutex);
        found = get_wm_frame_pos(&px, &py, &x, &y, &w, &h, &frame, &win) != 0;
    }
    if (!found) frame = 0;
    if (frame == d.frame) {
        d.cur = {x, y, w, h};
        return true;
    }
    WindowAttrs a{};
    int ok;
    {
        MutexLock lock(x11Mutex);
        ok = valid_window(d.frame, &a, 1);
    }
    if (!ok || a.map_state == 0) {
        if (debug_wireframe)
            fprintf(stderr, ok ? "FRAME-UNMAPPED: 0x%lx\n" : "FRAME-GONE: 0x%lx\n", static_cast<unsigned long>(d.frame));
        d.reason = 5;
        d.gone = true;
        return false;
    }
    d.cur = {a.x, a.y, a.width, a.height};  // the pointer left the frame; follow the frame
    return true;
}

void maybe_draw(Drag &d, DragTimes &t) {
    if (d.cur == d.prev) return;
    bool draw = !d.drawn || d.elapsed - d.last_draw > t.t4;
    if (draw && macosx_console && !d.mac_first_seen) {
        // The console's first report after the press may still be a
        // half-done step of the window server: a change of every value
        // at once is not trusted.
        d.mac_first_seen = true;
        const bool all_changed = d.cur.x != d.prev.x && d.cur.y != d.prev.y && d.cur.w != d.prev.w &&
                                 d.cur.h != d.prev.h;
        if (all_changed || !button_mask) draw = false;
    }
    const bool same_size = d.cur.w == d.prev.w && d.cur.h == d.prev.h;
    d.prev = d.cur;
    if (!draw) return;
    if (cache_cr_on() && d.cache_drag < 0 && same_size) {
        d.cache_drag = 0;
        const int idx = cache_index(d);
        if (set_copyrect_drag(idx, d.frame, d.batch ? 1 : 0)) {
            d.cache_drag = 1;
            d.cache_idx = idx;
            t.t4 *= 0.66;
        }
    }
    if (d.cache_drag > 0 && d.cur.w == d.start.w && d.cur.h == d.start.h) {
        cache_drag_step(d, d.cache_steps == 0 ? -1.0 : 0.04);
    } else {
        if (ncache > 0 && !d.drawn && ncache_wf_raises) {
            // A covered window about to move is shown on top first, from
            // the viewers' copy of it.
            check_copyrect_raise(cache_index(d), d.frame, d.batch ? 1 : 0);
        }
        draw_box(d.cur.x, d.cur.y, d.cur.w, d.cur.h, 0);
        fb_push();
        if (!use_threads) rfbPE(1000);
        d.outlined = true;
    }
    last_wireframe = dnow();
    d.last_draw = d.elapsed;
    d.drawn = true;
}

// One pass of the loop; false when the drag ends.
bool drag_pass(Drag &d, DragTimes &t, double &tick, int &seen) {
    if (!use_threads) {
        if (!d.drawn || d.cache_drag == 1) rfbCFD(1000);
        else rfbPE(1000);
    } else {
        usleep(1000);
    }
    if (d.source == 2) check_x11_pointer();
    d.elapsed += dtime(&tick);

    if (d.frame_state) {
        const double quiet = d.elapsed > 3 * t.t2 ? 3 * t.t2 : 2 * t.t2;
        if (d.elapsed > t.t3) d.reason = 1;
        else if (d.elapsed - d.last_event > quiet) d.reason = 2;
    } else if (d.events > 0) {
        if (d.elapsed > t.t2) d.reason = 3;
    } else if (d.elapsed > t.t1) {
        d.reason = 4;
    }
    if (d.reason) {
        if (debug_wireframe) fprintf(stderr, end_texts[d.reason], d.elapsed);
        return false;
    }

    const int now_events = pointer_events_now();
    if (now_events == seen) return true;
    seen = now_events;

    if (!d.frame_state && d.events % 4 == 0) usleep(d.events == 0 ? 50000 : 25000);
    d.events++;
    if (!follow_frame(d)) return false;
    if (!d.frame_state) {
        if (d.cur.w != d.start.w || d.cur.h != d.start.h) d.frame_state = 2;
        else if (d.cur.x != d.start.x || d.cur.y != d.start.y) d.frame_state = 1;
    }
    d.last_event = d.elapsed;
    maybe_draw(d, t);
    seen = pointer_events_now();
    return true;
}

void send_move(const Drag &d) {
    const int dx = d.cur.x - d.start.x, dy = d.cur.y - d.start.y;
    if (wireframe_copyrect && !strcmp(wireframe_copyrect, "never")) return;
    if (d.gone || skip_cr_when_scaling("wireframe")) return;
    if (d.cur.w != d.start.w || d.cur.h != d.start.h) {
        // The window's save-under follows its new size.
        if (ncache > 0)
            try_to_fix_resize_su(d.frame, d.start.x, d.start.y, d.start.w, d.start.h, d.cur.x, d.cur.y, d.cur.w,
                                 d.cur.h, d.batch ? 1 : 0);
        return;
    }
    if (dx == 0 && dy == 0) return;
    if (d.cache_drag > 0) return;  // the drag steps have moved it already

    if (!fb_push_wait(0.15, 3)) fb_push_wait(0.15, 3);
    int obscured = 0;
    auto send = [&](int *slots) {
        const bool sent =
            try_copyrect(d.frame, d.win, d.cur.x, d.cur.y, d.cur.w, d.cur.h, dx, dy, &obscured, 0.15, slots) != 0;
        if (sent && !slots) fb_push_wait(0.1, 1);
        return sent;
    };
    if (!ncache_move_around(d.frame, d.win, d.batch ? 1 : 0, d.start.x, d.start.y, d.start.w, d.start.h, d.cur.x,
                            d.cur.y, send))
        return;
    if (!d.batch) {
        static double last_fix = 0.0;
        if (scaling && dnow() > last_fix + 0.35) {
            int x = d.cur.x, y = d.cur.y;
            if (clipshift) x -= coff_x, y -= coff_y;
            scale_mark(x, y, x + d.cur.w, y + d.cur.h, 1);
            last_fix = last_copyrect_fix = dnow();
        }
    }
}

}  // namespace

int try_copyrect(Window frame, Window win, int x, int y, int w, int h, int dx, int dy, int *obscured,
                 double max_wait, int *batch) {
    if (!batch) {
        int req = 0, mod = 0, cpy = 0, num = 0;
        get_client_regions(&req, &mod, &cpy, &num);
        if (cpy) {
            if (!fb_push_wait(max_wait, 1)) fb_push_wait(max_wait * 0.5, 1);
            get_client_regions(&req, &mod, &cpy, &num);
            if (cpy) return 0;
        }
    }
    if (obscured) *obscured = 0;
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
    if (stack_list_num <= 0) return 0;

    sraRegionPtr screen_area = sraRgnCreateRect(0, 0, dpy_x, dpy_y);
    sraRegionPtr source = sraRgnCreateRect(x - dx, y - dy, x - dx + w, y - dy + h);
    sraRgnAnd(source, screen_area);
    bool covered = false;
    {
        MutexLock lock(x11Mutex);
        const double now = dnow();
        for (int k = stack_list_num - 1; k >= 0; k--) {
            WindowEntry &e = stack_list[k];
            if (e.id == static_cast<unsigned int>(frame) || e.id == static_cast<unsigned int>(win)) break;
            // An entry not looked at since the snapshot, or looked at more
            // than two seconds ago, may have moved since.
            if (!pseudo_window(e.id) && (!e.fetched || now - e.time > 2.0)) refresh_window_entry(e, now);
            if (!e.valid || e.map_state != 2) continue;
            int ex = e.x, ey = e.y;
            if (clipshift) ex -= coff_x, ey -= coff_y;
            sraRegionPtr above = sraRgnCreateRect(ex, ey, ex + e.width, ey + e.height);
            sraRgnAnd(above, screen_area);
            if (!sraRgnEmpty(above)) {
                sraRegionPtr hit = sraRgnCreateRgn(above);
                sraRgnAnd(hit, source);
                if (!sraRgnEmpty(hit)) covered = true;
                sraRgnDestroy(hit);
                sraRgnSubtract(source, above);
                // ... and whatever would land under it.
                sraRgnOffset(above, -dx, -dy);
                sraRgnSubtract(source, above);
            }
            sraRgnDestroy(above);
        }
    }
    if (obscured) *obscured = covered ? 1 : 0;
    if (covered && wireframe_copyrect && !strcmp(wireframe_copyrect, "top")) {
        sraRgnDestroy(source);
        sraRgnDestroy(screen_area);
        return 0;
    }
    sraRgnOffset(source, dx, dy);
    sraRgnAnd(source, screen_area);
    sraRgnDestroy(screen_area);
    if (sraRgnEmpty(source)) {
        sraRgnDestroy(source);
        return 0;
    }
    if (batch) {
        // A full batch goes out first rather than overrunning its slots.
        if (*batch >= BATCH_SLOTS) {
            batch_push(*batch, -1.0);
            *batch = 0;
        }
        batch_reg[*batch] = source;
        batch_dxs[*batch] = dx;
        batch_dys[*batch] = dy;
        (*batch)++;
    } else {
        do_copyregion(source, dx, dy, DCR_Normal);
        sraRgnDestroy(source);
    }
    return 1;
}

void check_macosx_iconify(Window frame, Window win, int push) {
    (void)win;
    static double last = 0.0;
    if (!macosx_console) return;
    const double now = dnow();
    if (now < last + 0.3) return;
    last = now;
    int polls = 5;
    if (frame) {
        // A cached window that is already unmapped has been iconified: its
        // unmap event is all that is waited for, and the cache shows it.
        const int idx = ncache > 0 ? cache_index_locked(frame) : -1;
        if (idx >= 0 && cache_list[idx].map_state == 0) polls = 3;
        else macosxCGS_follow_animation_win(static_cast<int>(frame), -1, 0);
    }
    for (int k = 0; k < polls; k++) {
        {
            MutexLock lock(x11Mutex);
            macosxCGS_get_all_windows();
        }
        if (macosx_checkevent(nullptr)) {
            if (push) fb_push_wait(0.1, 3);
            check_ncache(0, 2);
            return;
        }
        usleep(10 * 1000);
    }
}

void check_macosx_click_frame() {
    if (!macosx_console) return;
    check_macosx_iconify(static_cast<Window>(macosx_click_frame), 0, 0);
    macosx_click_frame = 0;
}

int check_wireframe() {
    if (unixpw_in_progress || !macosx_console || nofb || subwin) return 0;
    Drag d;
    if (button_mask) d.source = 1;
    else if (wireframe_local && display_button_mask) d.source = 2;
    else return 0;
    if (!use_threads && !got_pointer_input && !(wireframe_local && display_button_mask)) return 0;

    int px = 0, py = 0;
    bool found;
    {
        MutexLock lock(x11Mutex);
        found = get_wm_frame_pos(&px, &py, &d.start.x, &d.start.y, &d.start.w, &d.start.h, &d.frame, &d.win) != 0;
    }
    if (!found) {
        check_macosx_click_frame();
        return 0;
    }
    // The drag may be noticed a turn after its press, when the console has
    // already moved the window; the screen copy still shows it where the
    // press found it, and the move is measured from there.
    const MacClickGeometry c = macosx_click_geometry();
    if (macosx_click_frame && static_cast<Window>(macosx_click_frame) == d.frame && c.w == d.start.w &&
        c.h == d.start.h) {
        d.start = {c.x, c.y, c.w, c.h};
        px = c.px;
        py = c.py;
    }
    last_get_wm_frame = d.frame;
    last_get_wm_frame_time = dnow();
    if (static_cast<double>(d.start.w) * d.start.h < wireframe_frac * dpy_x * dpy_y) return 0;
    if ((!near_wm_edge(d.start.x, d.start.y, d.start.w, d.start.h, px, py) && !modifier_held()) ||
        !frame_in_clip(d.start)) {
        check_macosx_click_frame();
        return 0;
    }

    wireframe_in_progress = 1;
    DragTimes t = drag_times();
    take_snapshot(d.frame);
    d.cur = d.prev = d.start;
    d.cache_x = d.start.x;
    d.cache_y = d.start.y;
    d.batch = batch_allowed();
    double tick = 0.0;
    dtime0(&tick);
    if (use_threads) pointer_event(-1, 0, 0, nullptr);
    int seen = pointer_events_now();

    while (any_button() && drag_pass(d, t, tick, seen)) {
    }
    if (!d.reason && !any_button()) {
        d.reason = 6;
        if (debug_wireframe) fprintf(stderr, "NO button_mask\n");
    }
    // The release may come in the same read as the last motion: where the
    // window is now, not where the last pass saw it, gives the move.
    if (d.frame_state && !d.gone && (d.reason == 6 || d.reason == 1 || d.reason == 2)) follow_frame(d);

    if (!d.drawn) {
        snapshot_stack_list(1, 0.0);
        wireframe_in_progress = 0;
        if (d.reason == 5 || d.reason == 6) check_macosx_iconify(d.frame, d.win, 0);
        return 0;
    }
    if (d.cache_drag > 0) {
        if (d.cur.w == d.start.w && d.cur.h == d.start.h) cache_drag_step(d, -1.0);
        fb_push_wait(0.15, 3);
    }
    if (d.outlined) {
        draw_box(0, 0, 0, 0, 1);
        fb_push();
    }
    send_move(d);
    // The press is used up: a drag that goes on starts from where this one
    // left the window in the screen copy.
    macosx_click_frame = 0;

    if (d.reason != 1 && d.reason != 2) snapshot_stack_list(1, 0.0);
    if (!use_threads) rfbPE(1000);
    wireframe_in_progress = 0;
    urgent_update = 1;
    // A window that went with the pointer was moved, not iconified or
    // zoomed: following an animation would only hold back the picture of
    // what the move uncovered.
    if ((d.reason == 5 || d.reason == 6) && d.frame_state != 1) check_macosx_iconify(d.frame, d.win, 1);
    return 1;
}
