// The client-side cache driver: each pass decides whether the cache may
// work now, resets or first activates it, reads the window events and
// turns each into CopyRect moves between the screen and the cache bands:
// a mapped window's covered area is saved and its own pixels painted back,
// an unmapped window's pixels are saved and what it covered painted back.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/cursor.h"
#include "login/login.h"
#include "login/login_text.h"
#include "login/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

namespace {

// Survives from pass to pass. The two time stamps are dnow() values that pace the queue draining
// and the window list refresh.
struct DriverState {
    bool first = true;             // no pass has activated the cache yet
    // -1 until a pass has counted the viewers. A drop from a positive count to 0 triggers one
    // framebuffer rebuild in check_ncache.
    int last_client_count = -1;
    double last_drain = 0.0;
    double last_refresh = 0.0;
};
DriverState D;

// Throws the pending events away. It takes x11Mutex itself, and the loop bound keeps a source that
// never runs dry from holding the lock for good.
void drain_queue() {
    MutexLock lock(x11Mutex);
    WindowEvent ev{};
    for (int k = 0; k < 100000 && xcheckmaskevent(nullptr, 0, &ev); k++) {
    }
}

void add_rect_area(sraRegionPtr area, const WindowEntry &e) {
    NcRegion r = nc_rect_region(e.x, e.y, e.width, e.height);
    NcRegion scr = nc_screen_region();
    sraRgnAnd(r.get(), scr.get());
    sraRgnOr(area, r.get());
}

// sraRgnAnd writes its result into its first argument, so the intersection is made in the
// temporary r and area stays as it was.
bool overlaps_area(sraRegionPtr area, const WindowEntry &e) {
    if (sraRgnEmpty(area)) return false;
    NcRegion r = nc_rect_region(e.x, e.y, e.width, e.height);
    sraRgnAnd(r.get(), area);
    return !sraRgnEmpty(r.get());
}

bool rects_meet(const WindowEntry &a, const WindowEntry &b) {
    auto clip = [](const WindowEntry &e, int &x1, int &y1, int &x2, int &y2) {
        x1 = std::max(e.x, 0), y1 = std::max(e.y, 0);
        x2 = std::min(e.x + e.width, dpy_x), y2 = std::min(e.y + e.height, dpy_y);
        return x1 < x2 && y1 < y2;
    };
    int ax1, ay1, ax2, ay2, bx1, by1, bx2, by2;
    if (!clip(a, ax1, ay1, ax2, ay2) || !clip(b, bx1, by1, bx2, by2)) return false;
    return ax1 < bx2 && bx1 < ax2 && ay1 < by2 && by1 < ay2;
}

// The rectangles of a region do not overlap, so their sizes add up to its pixel count. One
// spanning x 10..30 and y 5..15 gives 20 * 10 = 200.
long region_area(sraRegionPtr r) {
    long n = 0;
    NcIterator it(sraRgnGetIterator(r));
    sraRect q;
    while (sraRgnIteratorNext(it.get(), &q)) n += static_cast<long>(q.x2 - q.x1) * (q.y2 - q.y1);
    return n;
}

// Rectangles beyond the kEvSlots limit are dropped, which costs them the push_borders call at the
// end of the pass.
void append_ev_rect(const WindowEntry &e) {
    if (Ev_rects_cnt < kEvSlots) Ev_rects[Ev_rects_cnt++] = {e.x, e.y, e.width, e.height};
}

// The lock covers the lookup alone. Callers go on to save and restore without it and use the index
// after it is released; a negative index means the window is not listed.
int lookup_locked(Window w) {
    MutexLock lock(x11Mutex);
    return lookup_win_index(w);
}

// Entries give back their rectangles before the band regions are destroyed. The new stacking
// snapshot comes last.
void reset_cache() {
    rfbLog("check_ncache: resetting cache: %d/%d %d %d\n", cache_list_num, cache_list_len, ncache,
           D.first ? 1 : 0);
    for (int i = 0; i < cache_list_num; i++) free_rect(i);
    free_rect_regions();
    const int n = nc_bands();
    if (n > 0) {
        // Starts at row dpy_y so the screen itself stays untouched: with 4 bands and a 1000-row
        // screen, rows 1000 up to 5000 are blanked and marked for sending.
        zero_fb(0, dpy_y, dpy_x, (n + 1) * dpy_y);
        mark_rect_as_modified(0, dpy_y, dpy_x, (n + 1) * dpy_y, 0);
    }
    if (zero_rects) {
        sraRgnDestroy(zero_rects);
        zero_rects = nullptr;
    }
    // Cleared here, or each following pass would reset again instead of working.
    ncache_reset_wanted = 0;
    snap_old();
}

void first_activation() {
    for (int k = 0; k < kRecentSlots; k++) recent[k] = 0, recidx[k] = 0;
    rlast = 0;
    for (int k = 0; k < kSchedSlots; k++) sched_bs[k] = 0, sched_tm[k] = 0.0;
    draw_ncache_banner();
    snapshot_cache_list(0, 100.0);
    // Forgetting the rectangles without giving space back is enough here, because the next call
    // discards the band regions as a whole.
    for (int i = 0; i < cache_list_num; i++) cache_entry_forget_rects(cache_list[i]);
    free_rect_regions();
    snap_old();
}

// What one pass collects while it handles its events.
struct Pass {
    // Held by reference, so the batch must outlive the Pass; both are locals of check_ncache.
    const NcBatch &b;
    int mode;
    // Null when copies are not being collected for this pass.
    int *nbatch;
    // Sums the full sizes of mapped and unmapped windows, off-screen parts included; check_ncache
    // returns it.
    long pixels = 0;
    NcRegion unmapped{sraRgnCreate()};        // windows unmapped in this pass
    NcRegion unmapped_no_su{sraRgnCreate()};  // ... without a save-under restore
    NcRegion mapped_no_bs{sraRgnCreate()};    // windows mapped without a backing-store restore
    Pass(const NcBatch &batch, int m, int *nb) : b(batch), mode(m), nbatch(nb) {}
};

void handle_create(Pass &P, int idx, Window win) {
    WindowEntry &e = cache_list[idx];
    if (!e.valid) return;
    // The window must also be mapped in this same batch and exceed 4096 pixels: 64x64 is passed
    // over, 65x64 = 4160 is saved.
    if (static_cast<long>(e.width) * e.height > 4096 && ev_lookup(win, kMapped)) {
        WindowAttrs a{};
        int valid = 1;
        su_save(idx, P.nbatch, &a, 0, &valid, 1);
        record_attrs(idx, win, a);
        if (!P.b.dt_change) schedule_bs_save(win);
    }
}

// Lets record_attrs write an entry's own geometry back to it, which refreshes its time and flags
// without changing its place.
WindowAttrs a_of(const WindowEntry &e) {
    WindowAttrs a{};
    a.x = e.x, a.y = e.y, a.width = e.width, a.height = e.height;
    a.border_width = e.border_width;
    a.map_state = e.map_state;
    return a;
}

// A window the console shows unobscured again, raised over the windows
// that covered it: the part they covered comes back from its backing
// store, where that holds it, and the save-unders follow the new order.
// The stacking snapshot still has the order from before the raise.
void restore_uncovered(Pass &P, int idx, Window win, sraRegionPtr mask, int *valid) {
    WindowEntry &e = cache_list[idx];
    WindowAttrs now{};
    {
        MutexLock lock(x11Mutex);
        *valid = nc_valid_window(win, &now);
    }
    // The caller sees valid as 0 and empties the entry.
    if (!*valid) return;
    long covered_px = 0, restored_px = 0;
    auto trace = [&](const char *what) {
        if (ncdb) fprintf(stderr, "check_ncache: raise 0x%lx idx=%d %s covered=%ld restored=%ld\n", win,
                          idx, what, covered_px, restored_px);
    };
    // Moved by the console without an event the cache sees: the save-under
    // is for another place; the backing store still holds the window's own
    // pixels, unless its size changed.
    if (now.x != e.x || now.y != e.y || now.width != e.width || now.height != e.height) {
        nc_renew_place(e, now);
        if (ncdb) fprintf(stderr, "check_ncache: 0x%lx moved unseen to %d,%d\n", win, now.x, now.y);
    }
    NcRegion covered = nc_rect_region(e.x, e.y, e.width, e.height);
    NcRegion scr = nc_screen_region();
    sraRgnAnd(covered.get(), scr.get());
    {
        // clip_region cuts the copy down to the part that shows under the old stacking order, and
        // the subtraction leaves the hidden part. For a 100x100 window with its right 40 columns
        // covered, 40 * 100 = 4000 pixels remain.
        NcRegion shown = nc_copy(covered.get());
        clip_region(shown.get(), win);
        sraRgnSubtract(covered.get(), shown.get());
    }
    // A null mask means the whole covered part may be restored.
    if (mask) sraRgnAnd(covered.get(), mask);
    covered_px = region_area(covered.get());
    if (sraRgnEmpty(covered.get())) {
        trace("uncovered");
        return;
    }
    // Restricts the repaint to points the backing store really received, so blank or stale band
    // pixels never reach the screen.
    NcRegion held = bs_held_at(idx, e.x, e.y);
    NcRegion back = nc_copy(covered.get());
    sraRgnAnd(back.get(), held.get());
    restored_px = region_area(back.get());
    // Save-unders first: they read what the screen shows before the
    // window's own pixels are painted over it.
    if (e.su_time > 0.0 && e.bs_x >= 0) try_to_fix_su(win, idx, 1, P.nbatch, nullptr, covered.get());
    if (!sraRgnEmpty(back.get())) {
        WindowAttrs a{};
        int known = 1;
        bs_restore(idx, P.nbatch, back.get(), &a, 0, 1, &known, 1);
    }
    // Counted even when nothing could be restored: a nonzero n_ST makes check_ncache take a new
    // stacking snapshot.
    n_ST++;
    trace(sraRgnEmpty(back.get()) ? "unsaved" : "restored");
}

void handle_visibility(Pass &P, int i, int idx, Window win) {
    WindowEntry &e = cache_list[idx];
    const int s = static_cast<int>(Ev[i].b);
    const double now = dnow();
    auto obscured_times = [&] {
        // Stamps the moment the window leaves the unobscured state 0; going from partly to fully
        // obscured keeps the earlier time.
        if (e.vis_state == 0) last_vis_obs_time = e.vis_obs_time = now;
    };
    // In these cases the event updates the times and the state but copies no pixels.
    if (P.b.dt_change || (macosx_console && n_VN_p == 0)) {
        if (s == 0) last_vis_unobs_time = e.vis_unobs_time = now;
        else obscured_times();
    } else if (s != 0) {
        obscured_times();
    } else {
        // Looks for a window in a later Ev_map slot that meets this one on the screen; finding one
        // rules out the restore.
        bool later_map = false;
        for (int j = i + 1; j < P.b.count && !later_map; j++) {
            if (!Ev_map[j]) continue;
            const int k = lookup_locked(Ev_map[j]);
            if (k >= 0 && rects_meet(cache_list[k], e)) later_map = true;
        }
        // The band count is even, so this asks for at least four. Windows mapped, unmapped or
        // destroyed in the same batch are left to the handlers of those events.
        if (nc_bands() >= 3 && !ev_lookup(win, kMapped) && !ev_lookup(win, kUnmapped) &&
            !ev_lookup(win, kDestroyed) && !later_map) {
            NcRegion mask;
            // vis_unobs_time still holds the previous stamp here. If that was 10.0 and now is
            // 12.5, the restore is limited to what this pass's unmapped windows uncovered; at 13.5
            // the mask stays null and there is no such limit.
            if (now < e.vis_unobs_time + 3.0 && !sraRgnEmpty(P.unmapped.get())) {
                mask = nc_rect_region(e.x, e.y, e.width, e.height);
                sraRgnAnd(mask.get(), P.unmapped.get());
            }
            int valid = 0;
            restore_uncovered(P, idx, win, mask.get(), &valid);
            // Built after restore_uncovered, which may have moved the entry to a new place.
            WindowAttrs a{a_of(e)};
            if (!valid) {
                empty_entry(idx);
            } else {
                record_attrs(idx, win, a);
                e.vis_cnt++;
                Ev_map[i] = win;
                append_ev_rect(e);
                schedule_bs_save(win);
            }
        }
        last_vis_unobs_time = e.vis_unobs_time = now;
    }
    e.vis_state = static_cast<short>(s);
}

// The save-under must be taken before bs_restore, which paints the window's pixels over the very
// area su_save reads.
void handle_map(Pass &P, int i, int idx, Window win) {
    WindowEntry &e = cache_list[idx];
    WindowAttrs a{};
    int valid = 0;
    if (!P.b.dt_change) {
        su_save(idx, P.nbatch, &a, 0, &valid, 1);
        // During a desktop change an existing save-under is kept. A new one is not taken where
        // this pass had windows without a restore, since the screen there was not repainted from
        // the cache.
        if (valid) record_attrs(idx, win, a);
    } else if (e.su_time == 0.0 && !overlaps_area(P.unmapped_no_su.get(), e) &&
               !overlaps_area(P.mapped_no_bs.get(), e)) {
        su_save(idx, P.nbatch, &a, 1, &valid, 1);
        if (valid) record_attrs(idx, win, a);
    }
    // A window shown again keeps its place in the stacking order: the
    // windows above it stay on top of what comes back.
    const int restored = bs_restore(idx, P.nbatch, nullptr, &a, 1, 0, &valid, 1);
    if (!restored) add_rect_area(P.mapped_no_bs.get(), e);
    if (valid) record_attrs(idx, win, a);
    if (ncdb) fprintf(stderr, "check_ncache: map 0x%lx idx=%d su=%d bs=%d\n", win, idx,
                      e.su_time > 0.0 ? 1 : 0, restored);
    if (macosx_console) {
        macosxCGS_follow_animation_win(static_cast<int>(win), -1, 1);
        WindowAttrs b{};
        // Overwrites the result of bs_restore, so a window that has vanished by now is emptied
        // below.
        valid = nc_valid_window(win, &b);
        if (valid) {
            record_attrs(idx, win, b);
            schedule_bs_save(win);
        }
        // Unknown becomes unobscured, so the first obscuring event stamps its time.
        if (e.vis_state == -1) e.vis_state = 0;
    }
    MutexLock lock(x11Mutex);
    P.pixels += static_cast<long>(e.width) * e.height;
    e.time = dnow();
    e.map_cnt++;
    Ev_map[i] = win;
    append_ev_rect(e);
    if (!valid) {
        empty_entry(idx);
        return;
    }
    e.map_state = 2;
}

// The reverse order of handle_map: the window's own pixels are saved before su_restore paints over
// them.
void handle_unmap(Pass &P, int i, int idx, Window win) {
    WindowEntry &e = cache_list[idx];
    if (macosx_console && P.mode == 2) e.map_state = 2;
    WindowAttrs a{};
    int valid = 0;
    if (!P.b.dt_change) {
        bs_save(idx, P.nbatch, &a, 1, 0, &valid, 1);
    } else if (e.bs_time == 0.0 && !overlaps_area(P.unmapped_no_su.get(), e) &&
               !overlaps_area(P.mapped_no_bs.get(), e)) {
        bs_save(idx, P.nbatch, &a, 1, 0, &valid, 1);
    }
    const int restored = su_restore(idx, P.nbatch, nullptr, &a, 1, 0, &valid, 1);
    if (ncdb) fprintf(stderr, "check_ncache: unmap 0x%lx idx=%d bs=%d su=%d\n", win, idx,
                      e.bs_time > 0.0 ? 1 : 0, restored);
    // Emptying the entry is put off until its size and area have been recorded under the lock.
    bool gone = false;
    if (!restored) {
        add_rect_area(P.unmapped_no_su.get(), e);
    } else {
        try_to_fix_su(win, idx, 0, P.nbatch, "unmapped");
        if (!valid) gone = true;
        else record_attrs(idx, win, a);
    }
    MutexLock lock(x11Mutex);
    P.pixels += static_cast<long>(e.width) * e.height;
    e.time = dnow();
    e.unmap_cnt++;
    Ev_unmap[i] = win;
    append_ev_rect(e);
    // Later visibility events of this pass use this area as their restore mask.
    add_rect_area(P.unmapped.get(), e);
    if (gone) {
        empty_entry(idx);
        return;
    }
    e.map_state = 0;
}

// Follows Ev_order rather than arrival slots. An event is marked done before the skip and lookup
// tests, so one that is passed over is not taken up again.
long handle_events(Pass &P) {
    for (int i = 0; i < P.b.count; i++) {
        const int ev = Ev_order[i];
        if (Ev_done[ev]) continue;
        Ev_done[ev] = 1;
        // A creation reported on the root window carries the new window in b; other events name
        // their window in Ev_win.
        const bool creation = Ev[ev].type == MAC_CreateNotify && Ev_win[ev] == rootwin;
        const Window win = creation ? Ev[ev].b : Ev_win[ev];
        if (P.b.skipped(win)) continue;
        const int idx = lookup_locked(win);
        if (idx < 0) continue;
        switch (Ev[ev].type) {
        case MAC_CreateNotify:
            if (creation) handle_create(P, idx, win);
            break;
        case MAC_VisibilityNotify: handle_visibility(P, ev, idx, win); break;
        case MAC_MapNotify: handle_map(P, ev, idx, win); break;
        case MAC_UnmapNotify: handle_unmap(P, ev, idx, win); break;
        case MAC_DestroyNotify: {
            MutexLock lock(x11Mutex);
            empty_entry(idx);
            break;
        }
        default: break;
        }
    }
    return P.pixels;
}

}  // namespace

void record_attrs(int idx, Window win, const WindowAttrs &a) {
    if (idx < 0 || idx >= cache_list_num) return;
    WindowEntry &e = cache_list[idx];
    // Must run before the fields below are overwritten, because it compares the old place with the
    // new one. A window moved from 10,10 to 50,10 at the same size loses its save-under but keeps
    // its backing store.
    if (e.id == static_cast<unsigned int>(win) && a.map_state == 2) nc_renew_place(e, a);
    e.id = static_cast<unsigned int>(win);
    e.fetched = e.valid = 1;
    e.x = a.x;
    e.y = a.y;
    e.width = a.width;
    e.height = a.height;
    e.border_width = a.border_width;
    e.map_state = a.map_state;
    e.time = dnow();
}

// The slot stays in the list with id 0 and its rectangles go back to the allocator. vis_state -1
// stands for unknown.
void empty_entry(int idx) {
    if (idx < 0 || idx >= cache_list_num) return;
    WindowEntry &e = cache_list[idx];
    e.id = 0;
    e.fetched = e.valid = 0;
    e.selectinput = 0;
    e.map_cnt = e.unmap_cnt = e.vis_cnt = e.create_cnt = 0;
    e.above = 0;
    e.vis_state = -1;
    free_rect(idx);
}

void draw_ncache_banner() {
    if (!main_fb || dpy_x <= 0 || dpy_y <= 0) return;
    // The first row below the screen as it is sent out; a rotation that swaps the axes takes the
    // height from the x size.
    int H = scaling ? scaled_y : dpy_y;
    if (rotating && !rotating_same) H = scaling ? scaled_x : dpy_x;
    // With ncache0 at 10, a 1000-row screen and no root pixmap band this is 11000 rows, the limit
    // for the glyphs.
    const int rows = dpy_y * (ncache0 + 1 + (ncache_xrootpmap ? 1 : 0));
    // The text goes into the framebuffer's own rows; glyphs that would not
    // fit wholly inside it are left out.
    TextTarget t;
    t.data = main_fb;
    t.Bpp = bpp / 8;
    t.bytes_per_line = main_bytes_per_line ? main_bytes_per_line : dpy_x * t.Bpp;
    t.width = dpy_x;
    t.height = rows;
    // Six strings, as the loop below expects: the two adjacent literals about painting errors join
    // into one.
    static const char *const lines[] = {
        "This is the Pixel buffer cache region. Your VNC Viewer is not hiding it from you.",
        "Try resizing your VNC Viewer so you don't see it!!",
        "Pay no attention to the man behind the curtain...",
        "To disable caching run the server with:  tavelo -noncache ...",
        "If there are painting errors press 3 Alt_L's (Left \"Alt\" key) in a row to repaint the "
        "screen.",
        "More info:  tavelo -help",
    };
    const uint32_t white = static_cast<uint32_t>(white_pixel());
    int lowest = -1;
    for (int copy = 0; copy < 3; copy++) {
        const int y0 = H + 24 + copy * 264;
        for (int l = 0; l < 6; l++) {
            const int y = y0 + 24 * l;
            if (draw_text(t, LoginFont::large8x16, 10, y, lines[l], white) > 0) lowest = y;
        }
    }
    if (lowest > 0) mark_rect_as_modified(0, H, dpy_x, std::min(lowest, rows), 0);
}

// Resets the pass state alone; the window list and the band regions stay.
void ncache_driver_reset_for_tests() { D = DriverState{}; }

// Returns -1 when the pass did no cache work, 0 when there were no events, else the pixel total of
// the mapped and unmapped windows.
int check_ncache(int reset, int mode) {
    if (unixpw_in_progress) return -1;
    if (raw_fb_str && !macosx_console) return -1;
    if (!screen) return -1;
    if (reset && (D.first || cache_list_len == 0)) return -1;
    const double now = dnow();
    if (!reset && !D.first) {
        if (client_count == 0) {
            // Events still arrive while the cache is idle, so they are discarded every two seconds
            // instead of piling up.
            if (now > D.last_drain + 2.0) {
                drain_queue();
                D.last_drain = now;
            }
            if (D.last_client_count > 0) {
                // The rebuilt framebuffer has blank bands; the next viewer
                // starts with an empty cache.
                D.last_client_count = 0;
                do_new_fb(1);
            }
            D.last_client_count = 0;
            return -1;
        }
        if (ncache == 0 || nofb) {
            if (now > D.last_drain + 0.5) {
                drain_queue();
                D.last_drain = now;
            }
            return -1;
        }
    }
    // The cache starts with its first viewer.
    if (D.first && client_count == 0) return -1;
    D.last_client_count = client_count;
    if (ncache == 0) return -1;
    // Without cache bands in the framebuffer there is nowhere to copy to.
    if (nc_bands() < 2) return -1;
    if (subwin || nofb) return -1;
    // Holds off for four seconds after last_client: with 100.0 there, work may begin at 104.0.
    if (now < last_client + 4.0 || !all_clients_initialized()) return -1;

    // A reset uses up the whole pass; events are read again from the next one. A request raised
    // before the first activation waits.
    if (reset || (ncache_reset_wanted && !D.first)) {
        reset_cache();
        return -1;
    }
    if (D.first) {
        first_activation();
        D.first = false;
    }
    check_zero_rects();

    if (macosx_console) {
        MutexLock lock(x11Mutex);
        // Refreshes the window list before the batch is read, at most every 0.05 seconds and not
        // while events are already waiting.
        if (!macosx_checkevent(nullptr) && now >= D.last_refresh + 0.05) {
            macosxCGS_get_all_windows();
            D.last_refresh = now;
        }
        // handle_events compares the window of a creation event with this value.
        rootwin = static_cast<Window>(-1);
    }

    NcBatch b;
    {
        // Released before the events are handled, since the handlers take x11Mutex themselves.
        MutexLock lock(x11Mutex);
        read_event_batch(b);
    }
    const int batching = use_threads ? 0 : 1;
    // Scheduled saves still get their turn in a pass without events.
    if (b.count == 0) {
        int did = 0;
        check_sched(batching, &did);
        return 0;
    }
    int nb = 0;
    const bool batch = !cursor_noshape_updates_clients(screen) && !rotating && !use_threads;
    int *nbatch = batch ? &nb : nullptr;

    // Runs ahead of the handlers, so windows about to be covered are saved before the handlers'
    // copies change the screen.
    visibility_prepass(b, nbatch);
    Ev_rects_cnt = 0;
    Pass P(b, mode, nbatch);
    const long pixels = handle_events(P);

    // Sends the collected copies before the borders are pushed and the scheduler starts further
    // saves.
    if (nb > 0) cache_batch_push(&nb, -1.0);
    if (Ev_rects_cnt > 0 && scaling) push_borders(Ev_rects, Ev_rects_cnt);
    int did = 0;
    check_sched(batching, &did);
    // Visibility events alone do not call for a new snapshot unless one of them counted in n_ST.
    if (n_CN || n_DN || n_MN || n_UN || n_ST || n_DC || did) snap_old();
    // The total is a long and can exceed an int, so it is capped at the largest int value.
    return static_cast<int>(std::min<long>(pixels, 0x7fffffff));
}
