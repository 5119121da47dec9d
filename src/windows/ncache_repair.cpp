// Keeps the cache images right when windows move: the opaque drag step
// (the window and its two cache rectangles move together), the raise at
// the start of a move, the save-under repairs after a raise, an unmap or a
// resize, and the periodic statistics pass that drops vanished windows.
//
// Repairs use the mapping of the saves: the screen point (X, Y) of a window
// at (x, y) lies at (su_x + X - x + pad, su_y + Y - y + pad) of its
// save-under, and the same in its backing store.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

namespace {

struct DragStep {
    int nreg = 0;
    Window nwin = 0;
    NcRegion roffscreen;
    NcRegion r_bs_tmp;
};
DragStep NPP;
int nocrbatch = -1;
int block_calls = 0;

// Offset from a screen point to its place in a rectangle at (rx, ry) kept
// for a window at (x, y).
int map_dx(int rx, int x) { return rx - (x - ncache_pad - (clipshift ? coff_x : 0)); }
int map_dy(int ry, int y) { return ry - (y - ncache_pad - (clipshift ? coff_y : 0)); }

NcRegion window_on_screen(const WindowEntry &e) {
    NcRegion r = nc_rect_region(e.x, e.y, e.width, e.height);
    NcRegion scr = nc_screen_region();
    sraRgnAnd(r.get(), scr.get());
    return r;
}

// The screen points of region that rectangle (rx, ry, rw, rh) of a window
// at (x, y) holds.
void keep_held(sraRegionPtr region, int rx, int ry, int rw, int rh, int x, int y) {
    NcRegion held = nc_rect_region(rx - map_dx(rx, x), ry - map_dy(ry, y), rw, rh);
    sraRgnAnd(region, held.get());
}

// A drag step's own copy: batched in the shared slots, or made at once.
void drag_copy(sraRegionPtr r, int dx, int dy, bool batched) {
    if (!r || sraRgnEmpty(r)) return;
    if (batched) {
        if (NPP.nreg >= BATCH_SLOTS) {
            batch_push(NPP.nreg, -1.0);
            NPP.nreg = 0;
        }
        batch_reg[NPP.nreg] = sraRgnCreateRgn(r);
        batch_dxs[NPP.nreg] = dx;
        batch_dys[NPP.nreg] = dy;
        NPP.nreg++;
        return;
    }
    do_copyregion(r, dx, dy, DCR_Normal);
    if (!fb_push_wait(0.2, 1)) fb_push_wait(0.1, 1);
}

void push_drag_batch(double wait) {
    if (NPP.nreg > 0) batch_push(NPP.nreg, wait);
    NPP.nreg = 0;
}

}  // namespace

void ncache_pre_portions(Window orig_frame, Window frame, int *nidx_in, int try_batch,
                         int *use_batch, int orig_x, int orig_y, int orig_w, int orig_h, int x,
                         int y, int w, int h, double) {
    *use_batch = 0;
    *nidx_in = -1;
    NPP.nwin = 0;
    NPP.nreg = 0;
    NPP.roffscreen.reset();
    NPP.r_bs_tmp.reset();
    if (nc_bands() < 2) return;
    if (rotating) try_batch = 0;
    int i = lookup_win_index(orig_frame);
    NPP.nwin = orig_frame;
    if (i < 0) {
        i = lookup_win_index(frame);
        NPP.nwin = frame;
    }
    if (i < 0) return;
    *nidx_in = i;
    WindowEntry &e = cache_list[i];
    if (e.bs_x < 0 && (!find_rect(i, x, y, w, h) || e.bs_x < 0)) return;
    if (try_batch) *use_batch = 1;
    const bool batched = *use_batch != 0;
    const int H = dpy_y;

    // Window pixels off the screen live only in the backing store; they go
    // to the save-under's place for the new position to pick up.
    NcRegion off = nc_rect_region(orig_x - ncache_pad, orig_y - ncache_pad, orig_w + 2 * ncache_pad,
                                  orig_h + 2 * ncache_pad);
    if (clipshift) sraRgnOffset(off.get(), -coff_x, -coff_y);
    NcRegion scr = nc_screen_region();
    sraRgnSubtract(off.get(), scr.get());
    if (!sraRgnEmpty(off.get()) && e.bs_time > 0.0) {
        sraRgnOffset(off.get(), map_dx(e.bs_x, orig_x), map_dy(e.bs_y, orig_y) + H);
        NcRegion sur = nc_rect_region(e.su_x, e.su_y, e.su_w, e.su_h);
        sraRgnAnd(off.get(), sur.get());
        drag_copy(off.get(), 0, H, batched);
        NPP.roffscreen = nc_copy(off.get());
    }
    // What the window is about to cover, kept in its backing store until
    // the save-under takes it.
    NcRegion dest = nc_rect_region(x - ncache_pad, y - ncache_pad, w + 2 * ncache_pad, h + 2 * ncache_pad);
    if (clipshift) sraRgnOffset(dest.get(), -coff_x, -coff_y);
    sraRgnAnd(dest.get(), scr.get());
    const int dx = map_dx(e.bs_x, x), dy = map_dy(e.bs_y, y);
    sraRgnOffset(dest.get(), dx, dy);
    NcRegion bsr = nc_rect_region(e.bs_x, e.bs_y, e.bs_w, e.bs_h);
    sraRgnAnd(dest.get(), bsr.get());
    drag_copy(dest.get(), dx, dy, batched);
    NPP.r_bs_tmp = nc_copy(dest.get());
}

void ncache_post_portions(int nidx, int use_batch, int orig_x, int orig_y, int orig_w, int orig_h,
                          int x, int y, int w, int h, double batch_delay, double) {
    const bool batched = use_batch != 0;
    auto borders = [&] {
        if (!scaling) return;
        const NcRect r[2] = {{orig_x, orig_y, orig_w, orig_h}, {x, y, w, h}};
        push_borders(r, 2);
    };
    if (nc_bands() < 2 || nidx < 0 || nidx >= cache_list_num) {
        if (batched) push_drag_batch(batch_delay);
        borders();
        return;
    }
    WindowEntry &e = cache_list[nidx];
    if (e.bs_x < 0 && (!find_rect(nidx, x, y, w, h) || e.bs_x < 0)) {
        // The copies queued for this step, the window's move among them,
        // still go out; only the cache's own bookkeeping is skipped.
        if (batched) push_drag_batch(batch_delay);
        NPP.roffscreen.reset();
        NPP.r_bs_tmp.reset();
        return;
    }
    const int sx = e.su_x, sy = e.su_y, bx = e.bs_x, by = e.bs_y;
    NcRegion scr = nc_screen_region();

    // Window pixels that were off the screen come back at the new place.
    if (NPP.roffscreen) {
        const int dx = -map_dx(sx, x), dy = -map_dy(sy, y);
        sraRgnOffset(NPP.roffscreen.get(), dx, dy);
        sraRgnAnd(NPP.roffscreen.get(), scr.get());
        drag_copy(NPP.roffscreen.get(), dx, dy, batched);
        NPP.roffscreen.reset();
    }
    NcRegion oldp = nc_rect_region(orig_x - ncache_pad, orig_y - ncache_pad, orig_w + 2 * ncache_pad,
                                   orig_h + 2 * ncache_pad);
    NcRegion newp = nc_rect_region(x - ncache_pad, y - ncache_pad, w + 2 * ncache_pad, h + 2 * ncache_pad);
    if (clipshift) {
        sraRgnOffset(oldp.get(), -coff_x, -coff_y);
        sraRgnOffset(newp.get(), -coff_x, -coff_y);
    }
    sraRgnAnd(oldp.get(), scr.get());
    sraRgnAnd(newp.get(), scr.get());

    // The old save-under repaints what the window leaves.
    if (e.su_time != 0.0) {
        NcRegion vacated = nc_copy(oldp.get());
        NcRegion neww = nc_rect_region(x, y, w, h);
        if (clipshift) sraRgnOffset(neww.get(), -coff_x, -coff_y);
        sraRgnSubtract(vacated.get(), neww.get());
        keep_held(vacated.get(), sx, sy, e.su_w, e.su_h, orig_x, orig_y);
        drag_copy(vacated.get(), -map_dx(sx, orig_x), -map_dy(sy, orig_y), batched);
    }
    // Where old and new positions overlap, the old save-under moves inside
    // the save-under rectangle.
    NcRegion kept;
    NcRegion overlap = nc_copy(oldp.get());
    sraRgnAnd(overlap.get(), newp.get());
    if (!sraRgnEmpty(overlap.get()) && e.su_time > 0.0) {
        const int dx = map_dx(sx, x), dy = map_dy(sy, y);
        sraRgnOffset(overlap.get(), dx, dy);
        NcRegion sur = nc_rect_region(sx, sy, e.su_w, e.su_h);
        sraRgnAnd(overlap.get(), sur.get());
        drag_copy(overlap.get(), dx - map_dx(sx, orig_x), dy - map_dy(sy, orig_y), batched);
        kept = nc_copy(overlap.get());
    }
    // The rest of the new save-under is what the backing store held for it.
    NcRegion fresh = NPP.r_bs_tmp ? nc_copy(NPP.r_bs_tmp.get()) : nc_rect_region(bx, by, e.bs_w, e.bs_h);
    sraRgnOffset(fresh.get(), sx - bx, sy - by);
    if (kept) sraRgnSubtract(fresh.get(), kept.get());
    const bool fresh_empty = sraRgnEmpty(fresh.get());
    drag_copy(fresh.get(), sx - bx, sy - by, batched);
    NPP.r_bs_tmp.reset();

    // The backing store takes the window at its new place. It holds the
    // window's own pixels only where no window above lies on it.
    NcRegion bs = nc_copy(newp.get());
    {
        NcRegion own = nc_copy(newp.get());
        clip_region(own.get(), e.id);
        NcRegion others = nc_copy(newp.get());
        sraRgnSubtract(others.get(), own.get());
        if (e.bs_time > 0.0) bs_held_forget(nidx, others.get(), x, y);
        bs_held_add(nidx, own.get(), x, y);
    }
    const int dx = map_dx(bx, x), dy = map_dy(by, y);
    sraRgnOffset(bs.get(), dx, dy);
    NcRegion bsr = nc_rect_region(bx, by, e.bs_w, e.bs_h);
    sraRgnAnd(bs.get(), bsr.get());
    drag_copy(bs.get(), dx, dy, batched);

    if (batched) {
        if (ncdb) fprintf(stderr, "FB_COPY: %.4f XX did batch 0x%x %3d su: %dx%d+%d+%d  bs: %dx%d+%d+%d\n",
                          dnowx(), static_cast<unsigned>(NPP.nwin), NPP.nreg, e.su_w, e.su_h, sx, sy,
                          e.bs_w, e.bs_h, bx, by);
        push_drag_batch(batch_delay);
    }
    e.x = x;
    e.y = y;
    e.width = w;
    e.height = h;
    e.bs_time = dnow();
    if (!fresh_empty) e.su_time = dnow();
    borders();
}

int *ncache_step_batch() { return &NPP.nreg; }

void do_copyrect_drag_move(Window orig_frame, Window frame, int *nidx, int try_batch, int now_x,
                           int now_y, int orig_w, int orig_h, int x, int y, int w, int h,
                           double batch_delay) {
    const double t = dnow();
    if (nocrbatch < 0) nocrbatch = getenv("NOCRBATCH") ? 1 : 0;
    if (nocrbatch) try_batch = 0;
    const int dx = x - now_x, dy = y - now_y;
    if (dx == 0 && dy == 0) return;
    if (ncdb) fprintf(stderr, "do_COPY: now_xy: %d %d, orig_wh: %d %d, xy: %d %d, wh: %d %d\n", now_x,
                      now_y, orig_w, orig_h, x, y, w, h);
    int use_batch = 0;
    ncache_pre_portions(orig_frame, frame, nidx, try_batch, &use_batch, now_x, now_y, orig_w, orig_h,
                        x, y, w, h, t);
    // The window itself: the part of its new place whose source is on the screen.
    NcRegion r = nc_rect_region(x, y, w, h);
    NcRegion scr = nc_screen_region();
    sraRgnAnd(r.get(), scr.get());
    sraRgnOffset(r.get(), -dx, -dy);
    sraRgnAnd(r.get(), scr.get());
    sraRgnOffset(r.get(), dx, dy);
    sraRgnAnd(r.get(), scr.get());
    drag_copy(r.get(), dx, dy, use_batch != 0);
    if (!use_batch) fb_push_wait(0.1, 1);
    ncache_post_portions(*nidx, use_batch, now_x, now_y, orig_w, orig_h, x, y, w, h, batch_delay, t);
    if (ncdb) fprintf(stderr, "do_COPY: %.4f -- post_portion done.\n", dnow() - t);
}

bool ncache_move_around(Window frame, Window win, int batch, int ox, int oy, int w, int h, int nx, int ny,
                        const std::function<bool(int *slots)> &send) {
    int idx = -1, cache_batched = 0;
    const double t0 = dnow();
    ncache_pre_portions(frame, win, &idx, batch, &cache_batched, ox, oy, w, h, nx, ny, w, h, t0);
    const bool sent = send(batch ? ncache_step_batch() : nullptr);
    if (!sent) {
        // The backing store took part of what the window was to cover and
        // the save-under is for where it was.
        if (batch) ncache_post_portions(-1, 1, ox, oy, w, h, nx, ny, w, h, -1.0, t0);
        if (idx >= 0 && idx < cache_list_num) cache_list[idx].su_time = cache_list[idx].bs_time = 0.0;
        return false;
    }
    ncache_post_portions(idx, batch, ox, oy, w, h, nx, ny, w, h, -1.0, t0);
    return true;
}

int set_copyrect_drag(int idx, Window orig_frame, int try_batch) {
    if (idx < 0 || idx >= cache_list_num || !(cache_list[idx].su_time > 0.0)) return 0;
    check_copyrect_raise(idx, orig_frame, try_batch);
    return 1;
}

int check_copyrect_raise(int idx, Window orig_frame, int try_batch) {
    if (!ncache_wf_raises) {
        if (ncdb) fprintf(stderr, "--NO,  wf_raise: %s\n", "ncache_wf_raises");
        return 1;
    }
    if (idx >= 0 && idx < cache_list_num) {
        const WindowEntry &e = cache_list[idx];
        if (e.bs_time == 0.0 || !clipped(idx)) {
            if (ncdb) fprintf(stderr, "--NO,  wf_raise: %s\n", e.bs_time == 0.0 ? "bs_time" : "!clipped()");
        } else {
            if (ncdb) fprintf(stderr, "--YES, wf_raise\n");
            int nb = 0;
            int *nbatch = try_batch ? &nb : nullptr;
            WindowAttrs a{};
            int valid = 1;
            bs_restore(idx, nbatch, nullptr, &a, 0, 1, &valid, 1);
            try_to_fix_su(orig_frame, idx, 1, nbatch, nullptr);
            if (nb > 0) cache_batch_push(&nb, -1.0);
            fb_push();
        }
    }
    snapshot_stack_list(0, 0.0);
    snap_old();
    return 1;
}

int try_to_fix_su(Window win, int idx, Window above, int *nbatch, const char *mode,
                  sraRegionPtr from_screen) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    const bool unmapped = mode && !strcmp(mode, "unmapped");
    const WindowEntry &me = cache_list[idx];
    if (ncdb) fprintf(stderr, "TRY_TO_FIX_SU(%d)  0x%lx  0x%lx was_unmapped=%d map_state=%s\n", idx, win,
                      above, unmapped ? 1 : 0, MState(me.map_state));
    if (!(me.map_state == 2 || unmapped) || me.su_time == 0.0 || me.bs_x < 0) return 0;
    NcRegion R = window_on_screen(me);
    if (sraRgnEmpty(R.get())) return 0;

    struct Hit {
        int idx;
        NcRegion inter;
    };
    std::vector<Hit> hits;
    bool collecting = unmapped || above == 1;
    int result = 0;
    bool met = false;
    for (int p = old_stack_n - 1; p >= 0; p--) {
        const Window id = old_stack[p];
        if (id == win) {
            met = true;
            break;
        }
        if (!collecting && id == above) {
            collecting = true;
            result = 1;
        }
        if (!collecting || hits.size() >= static_cast<size_t>(kOldStackSlots)) continue;
        const int k = lookup_old_stack_index(p);
        if (k < 0 || k == idx) continue;
        const WindowEntry &o = cache_list[k];
        if (o.map_state != 2 || o.bs_x < 0) continue;
        NcRegion inter = window_on_screen(o);
        sraRgnAnd(inter.get(), R.get());
        if (sraRgnEmpty(inter.get())) continue;
        hits.push_back({k, std::move(inter)});
    }
    if (!met) return 0;

    // Where win lay right beneath a window above it, what now lies beneath
    // that window is what lay beneath win.
    for (size_t n = hits.size(); n-- > 0;) {
        const WindowEntry &k = cache_list[hits[n].idx];
        NcRegion part = nc_copy(hits[n].inter.get());
        for (size_t j = n + 1; j < hits.size(); j++) sraRgnSubtract(part.get(), hits[j].inter.get());
        keep_held(part.get(), me.su_x, me.su_y, me.su_w, me.su_h, me.x, me.y);
        keep_held(part.get(), k.su_x, k.su_y, k.su_w, k.su_h, k.x, k.y);
        if (sraRgnEmpty(part.get())) continue;
        const int tdx = map_dx(k.su_x, k.x), tdy = map_dy(k.su_y, k.y);
        const int sdx = map_dx(me.su_x, me.x), sdy = map_dy(me.su_y, me.y);
        sraRgnOffset(part.get(), tdx, tdy);
        cache_cr(part.get(), tdx - sdx, tdy - sdy, save_delay0, save_delay1, nbatch);
    }
    // After a raise the windows that covered win lie under it; higher
    // windows are copied last so that they win where they overlap. Where
    // they kept no pixels, the screen still shows them.
    if (!unmapped && from_screen) {
        NcRegion part = nc_copy(from_screen);
        keep_held(part.get(), me.su_x, me.su_y, me.su_w, me.su_h, me.x, me.y);
        const int tdx = map_dx(me.su_x, me.x), tdy = map_dy(me.su_y, me.y);
        sraRgnOffset(part.get(), tdx, tdy);
        cache_cr(part.get(), tdx, tdy, save_delay0, save_delay1, nbatch);
    }
    if (!unmapped) {
        for (size_t n = hits.size(); n-- > 0;) {
            const WindowEntry &k = cache_list[hits[n].idx];
            NcRegion part = nc_copy(hits[n].inter.get());
            keep_held(part.get(), k.bs_x, k.bs_y, k.bs_w, k.bs_h, k.x, k.y);
            NcRegion k_held = bs_held_at(hits[n].idx, k.x, k.y);
            sraRgnAnd(part.get(), k_held.get());
            keep_held(part.get(), me.su_x, me.su_y, me.su_w, me.su_h, me.x, me.y);
            if (sraRgnEmpty(part.get())) continue;
            const int tdx = map_dx(me.su_x, me.x), tdy = map_dy(me.su_y, me.y);
            const int sdx = map_dx(k.bs_x, k.x), sdy = map_dy(k.bs_y, k.y);
            sraRgnOffset(part.get(), tdx, tdy);
            cache_cr(part.get(), tdx - sdx, tdy - sdy, save_delay0, save_delay1, nbatch);
        }
    }
    return result;
}

int try_to_fix_resize_su(Window orig_frame, int orig_x, int orig_y, int orig_w, int orig_h, int x,
                         int y, int w, int h, int try_batch) {
    const int i = lookup_win_index(orig_frame);
    if (i < 0) return 0;
    WindowEntry &e = cache_list[i];
    if (e.bs_x < 0 || e.su_time == 0.0) return 0;
    int nb = 0;
    int *nbatch = try_batch ? &nb : nullptr;
    NcRegion scr = nc_screen_region();
    NcRegion oldr = nc_rect_region(orig_x, orig_y, orig_w, orig_h);
    NcRegion newr = nc_rect_region(x, y, w, h);
    sraRgnAnd(oldr.get(), scr.get());
    sraRgnAnd(newr.get(), scr.get());
    const double t0 = 0.075, t1 = 0.05;

    if (orig_w >= w && orig_h >= h) {
        NcRegion gave_up = nc_copy(oldr.get());
        sraRgnSubtract(gave_up.get(), newr.get());
        keep_held(gave_up.get(), e.su_x, e.su_y, e.su_w, e.su_h, orig_x, orig_y);
        cache_cr(gave_up.get(), -map_dx(e.su_x, orig_x), -map_dy(e.su_y, orig_y), t0, t1, nbatch);
        NcRegion remain = nc_copy(oldr.get());
        sraRgnAnd(remain.get(), newr.get());
        keep_held(remain.get(), e.su_x, e.su_y, e.su_w, e.su_h, orig_x, orig_y);
        const int ndx = map_dx(e.su_x, x), ndy = map_dy(e.su_y, y);
        sraRgnOffset(remain.get(), ndx, ndy);
        NcRegion sur = nc_rect_region(e.su_x, e.su_y, e.su_w, e.su_h);
        sraRgnAnd(remain.get(), sur.get());
        cache_cr(remain.get(), ndx - map_dx(e.su_x, orig_x), ndy - map_dy(e.su_y, orig_y), t0, t1, nbatch);
        if (nb > 0) cache_batch_push(&nb, -1.0);
        e.x = x, e.y = y, e.width = w, e.height = h;
        // The rectangles keep their place; their recorded size is the
        // padded size of the window that now uses them.
        e.bs_w = e.su_w = w + 2 * ncache_pad;
        e.bs_h = e.su_h = h + 2 * ncache_pad;
        e.bs_time = 0.0;
        return 1;
    }
    const int osx = e.su_x, osy = e.su_y, osw = e.su_w, osh = e.su_h;
    const double su_time = e.su_time;
    // The old pair stays in place until its pixels have been moved; the new
    // one is placed beside it.
    if (!find_rect(i, x, y, w, h)) return 1;
    NcRegion common = nc_copy(oldr.get());
    sraRgnAnd(common.get(), newr.get());
    keep_held(common.get(), osx, osy, osw, osh, orig_x, orig_y);
    const int ndx = map_dx(e.su_x, x), ndy = map_dy(e.su_y, y);
    sraRgnOffset(common.get(), ndx, ndy);
    cache_cr(common.get(), ndx - map_dx(osx, orig_x), ndy - map_dy(osy, orig_y), t0, t1, nbatch);
    NcRegion covered = nc_copy(newr.get());
    sraRgnSubtract(covered.get(), oldr.get());
    sraRgnOffset(covered.get(), ndx, ndy);
    cache_cr(covered.get(), ndx, ndy, t0, t1, nbatch);
    if (nb > 0) cache_batch_push(&nb, -1.0);
    e.x = x, e.y = y, e.width = w, e.height = h;
    e.su_time = su_time > 0.0 ? dnow() : 0.0;
    e.bs_time = 0.0;
    return 1;
}

void block_stats() {
    block_calls++;
    const int n = nc_bands();
    const int H = dpy_y;
    int tot_valid = 0, tot_invalid = 0, tot_tracked = 0;
    const bool list_entries = ncdb && (block_calls <= 2 || block_calls % 4 == 0 || hack_val || macosx_console);
    for (int k = 1; k < n; k += 2) {
        int valid = 0, invalid = 0, tracked = 0;
        long area = 0;
        for (int i = 0; i < cache_list_num; i++) {
            WindowEntry &e = cache_list[i];
            if (e.id == 0) continue;
            WindowAttrs a{};
            if (k == 1) {
                int ok;
                {
                    MutexLock lock(x11Mutex);
                    ok = nc_valid_window(e.id, &a);
                }
                if (ok) tot_valid++;
                else tot_invalid++;
                if (e.bs_x >= 0) tot_tracked++;
                if (!ok && e.bs_x >= 0 && !macosx_console) {
                    if (ncdb) fprintf(stderr, "\n   *** UNRECLAIMED WINDOW: 0x%lx  %dx%d+%d+%d\n\n",
                                      static_cast<unsigned long>(e.id), e.width, e.height, e.x, e.y);
                    empty_entry(i);
                    continue;
                }
            }
            if (e.bs_x < 0 || e.bs_y < k * H || e.bs_y > (k + 1) * H) continue;
            int ok;
            {
                MutexLock lock(x11Mutex);
                ok = nc_valid_window(e.id, &a);
            }
            if (ok) valid++;
            else invalid++;
            tracked++;
            area += static_cast<long>(e.width) * e.height;
            if (list_entries) {
                const double now = dnow();
                fprintf(stderr,
                        "     [%02d] %04d 0x%08lx bs: %04dx%04d+%04d+%05d vw: %04dx%04d+%04d+%04d cl: "
                        "%04dx%04d+%04d+%04d map=%d su=%9.3f bs=%9.3f cnt=%d/%d\n",
                        k, i, static_cast<unsigned long>(e.id), e.bs_w, e.bs_h, e.bs_x, e.bs_y,
                        e.width, e.height, e.x, e.y, a.width, a.height, a.x, a.y, e.map_state,
                        e.su_time > 0 ? now - e.su_time : -1.0, e.bs_time > 0 ? now - e.bs_time : -1.0,
                        e.map_cnt, e.unmap_cnt);
            }
        }
        if (ncdb) fprintf(stderr, "block[%02d]  %.3f  %8ld  trak/val/inval: %d/%d/%d of %d\n", k,
                          dpy_x > 0 && H > 0 ? static_cast<double>(area) / (static_cast<double>(dpy_x) * H) : 0.0,
                          area, tracked, valid, invalid, cache_list_num);
    }
    if (ncdb) {
        fprintf(stderr, "block: trak/val/inval %d/%d/%d of %d\n", tot_tracked, tot_valid, tot_invalid,
                cache_list_num);
        fprintf(stderr, "find_rect:  REGION/GRID/EXPIRE/FORCE - BIG1/BIG2/FAIL  %d/%d/%d/%d - %d/%d/%d  of %d\n",
                fr_REGION, fr_GRID, fr_EXPIRE, fr_FORCE, fr_BIG1, fr_BIG2, fr_FAIL, cache_list_num);
        fprintf(stderr, "                                       totals:         %d/%d/%d/%d - %d/%d/%d  of %d\n",
                fr_REGIONt, fr_GRIDt, fr_EXPIREt, fr_FORCEt, fr_BIG1t, fr_BIG2t, fr_FAILt, cache_list_num);
    }
    fr_REGION = fr_GRID = fr_EXPIRE = fr_FORCE = fr_BIG1 = fr_BIG2 = fr_FAIL = 0;
}
