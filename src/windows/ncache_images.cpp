// Moves pixels between the screen and a cached window's two rectangles:
// its own pixels to and from the backing store, what it covers to and from
// the save-under. Every move is a CopyRect inside the enlarged framebuffer,
// which each viewer repeats in its own copy.
//
// One mapping serves saves, restores and repairs alike: the screen point
// (X, Y) of a window at (x, y) is kept at (bs_x + X - x + pad, bs_y + Y - y
// + pad) of its backing store, and likewise in its save-under.

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

namespace {

// Entries whose rectangles receive pixels from the batch being collected,
// with 1 for the backing store and 2 for the save-under.
std::vector<std::pair<int, int>> batch_writes;

void note_batch_writes(sraRegionPtr dest) {
    if (!dest || sraRgnEmpty(dest)) return;
    NcIterator it(sraRgnGetIterator(dest));
    sraRect r;
    while (sraRgnIteratorNext(it.get(), &r)) {
        if (r.y2 <= dpy_y) continue;
        for (int i = 0; i < cache_list_num; i++) {
            const WindowEntry &e = cache_list[i];
            auto hits = [&](int x, int y, int w, int h) {
                return x >= 0 && r.x1 < x + w && x < r.x2 && r.y1 < y + h && y < r.y2;
            };
            if (hits(e.bs_x, e.bs_y, e.bs_w, e.bs_h)) batch_writes.emplace_back(i, 1);
            if (hits(e.su_x, e.su_y, e.su_w, e.su_h)) batch_writes.emplace_back(i, 2);
        }
    }
}

// Per cache index: the points of the padded window rectangle its backing
// store holds, in coordinates of that rectangle (0, 0 is the padded
// corner), so that they follow the window when it moves.
std::vector<NcRegion> bs_held;

sraRegionPtr held_of(int idx) {
    if (idx < 0) return nullptr;
    if (static_cast<size_t>(idx) >= bs_held.size()) bs_held.resize(static_cast<size_t>(idx) + 1);
    if (!bs_held[static_cast<size_t>(idx)]) bs_held[static_cast<size_t>(idx)].reset(sraRgnCreate());
    return bs_held[static_cast<size_t>(idx)].get();
}

// Blacked-out screen areas must never receive cached pixels.
void cut_blackouts(sraRegionPtr r) {
    for (int i = 0; i < blackouts; i++) {
        NcRegion b(sraRgnCreateRect(blackr[i].x1, blackr[i].y1, blackr[i].x2, blackr[i].y2));
        sraRgnSubtract(r, b.get());
    }
}

// The padded window corner in framebuffer coordinates.
void padded_origin(int x, int y, int *ox, int *oy) {
    *ox = x - ncache_pad;
    *oy = y - ncache_pad;
    if (clipshift) {
        *ox -= coff_x;
        *oy -= coff_y;
    }
}

// The window geometry for an operation, as the valid flag says. Returns 1
// when the window exists, -1 when it exists but its last place on the
// screen is no longer known.
int geometry(int idx, WindowAttrs *attrs, int *valid) {
    WindowEntry &e = cache_list[idx];
    if (*valid) {
        attrs->x = e.x;
        attrs->y = e.y;
        attrs->width = e.width;
        attrs->height = e.height;
        return 1;
    }
    MutexLock lock(x11Mutex);
    const int ok = nc_valid_window(e.id, attrs);
    *valid = ok ? 1 : 0;
    if (!ok || !macosx_console || !e.fetched) return ok;
    if (attrs->map_state == 2) {
        // On the screen: where the console shows it now.
        nc_renew_place(e, *attrs);
        return ok;
    }
    // Off the screen it is saved and restored at its last place there,
    // unless the console moved it since without the cache seeing it: then
    // that place no longer shows it, nor what it covers.
    const bool moved = attrs->x != e.x || attrs->y != e.y || attrs->width != e.width ||
                       attrs->height != e.height;
    attrs->x = e.x;
    attrs->y = e.y;
    attrs->width = e.width;
    attrs->height = e.height;
    if (moved) {
        if (ncdb) fprintf(stderr, "ncache: 0x%lx moved unseen\n", static_cast<unsigned long>(e.id));
        e.su_time = 0.0;
        return -1;
    }
    return ok;
}

bool index_ok(int idx) { return idx >= 0 && idx < cache_list_num; }

// Copies the padded window area of the screen into the rectangle at
// (rx, ry): the shared part of both saves. saved, when given, receives the
// screen points copied.
int save_into(int idx, int rx, int ry, const WindowAttrs &a, int clip, int *nbatch,
              sraRegionPtr saved = nullptr) {
    int ox, oy;
    padded_origin(a.x, a.y, &ox, &oy);
    const int pw = a.width + 2 * ncache_pad, ph = a.height + 2 * ncache_pad;
    if (pw <= 0 || ph <= 0) return 0;
    NcRegion area = nc_rect_region(ox, oy, pw, ph);
    NcRegion scr = nc_screen_region();
    sraRgnAnd(area.get(), scr.get());
    if (clip) clip_region(area.get(), cache_list[idx].id);
    if (sraRgnEmpty(area.get())) return 0;
    if (saved) sraRgnOr(saved, area.get());
    const int dx = rx - ox, dy = ry - oy;
    sraRgnOffset(area.get(), dx, dy);
    cache_cr(area.get(), dx, dy, save_delay0, save_delay1, nbatch);
    return 1;
}

// Paints the rectangle at (rx, ry, rw, rh) back onto the window's place;
// held, when given, limits it to the screen points the rectangle holds.
void restore_from(int idx, int rx, int ry, int rw, int rh, const WindowAttrs &a, sraRegionPtr mask,
                  int clip, int nopad, int *nbatch, double t0, double t1,
                  sraRegionPtr held = nullptr) {
    int ox, oy;
    padded_origin(a.x, a.y, &ox, &oy);
    const int pad = ncache_pad;
    NcRegion area = nopad ? nc_rect_region(ox + pad, oy + pad, a.width, a.height)
                          : nc_rect_region(ox, oy, a.width + 2 * pad, a.height + 2 * pad);
    // Only what the stored rectangle holds can come back.
    const int dx = ox - rx, dy = oy - ry;
    NcRegion src = nc_rect_region(rx + dx, ry + dy, rw, rh);
    sraRgnAnd(area.get(), src.get());
    NcRegion scr = nc_screen_region();
    sraRgnAnd(area.get(), scr.get());
    if (clip) clip_region(area.get(), cache_list[idx].id);
    if (mask) sraRgnAnd(area.get(), mask);
    if (held) sraRgnAnd(area.get(), held);
    if (sraRgnEmpty(area.get())) return;
    cache_cr(area.get(), dx, dy, t0, t1, nbatch);
}

// Keeps the entry's pair when the padded window still fits in it, else
// places a new one. false when there is no place.
bool ensure_pair(int idx, const WindowAttrs &a) {
    WindowEntry &e = cache_list[idx];
    const int pw = a.width + 2 * ncache_pad, ph = a.height + 2 * ncache_pad;
    if (e.bs_x >= 0 && e.su_x >= 0 && pw <= e.bs_w && ph <= e.bs_h) return true;
    if (e.bs_x >= 0) free_rect(idx);
    return find_rect(idx, a.x, a.y, a.width, a.height) && e.bs_x >= 0;
}

}  // namespace

void cache_cr(sraRegionPtr r, int dx, int dy, double t0, double t1, int *nbatch) {
    if (!r || sraRgnEmpty(r)) return;
    NcRegion dest = nc_copy(r);
    if (blackouts > 0) cut_blackouts(dest.get());
    if (sraRgnEmpty(dest.get())) return;
    if (nbatch) {
        if (*nbatch >= BATCH_SLOTS) cache_batch_push(nbatch, -1.0);
        note_batch_writes(dest.get());
        batch_reg[*nbatch] = dest.release();
        batch_dxs[*nbatch] = dx;
        batch_dys[*nbatch] = dy;
        (*nbatch)++;
        return;
    }
    if (!fb_push_wait(t0, 1)) fb_push_wait(t0 / 2, 1);
    do_copyregion(dest.get(), dx, dy, DCR_Normal);
    if (!fb_push_wait(t1, 1)) fb_push_wait(t1 / 2, 1);
}

int cache_batch_push(int *nbatch, double wait) {
    int sent = 1;
    if (nbatch && *nbatch > 0) {
        sent = batch_push(*nbatch, wait);
        *nbatch = 0;
    }
    if (!sent) {
        if (ncdb) fprintf(stderr, "cache_batch_push: batch dropped, %zu saves forgotten\n",
                          batch_writes.size());
        for (const auto &w : batch_writes) {
            if (w.first >= cache_list_num) continue;
            if (w.second == 1) cache_list[w.first].bs_time = 0.0;
            else cache_list[w.first].su_time = 0.0;
        }
    }
    batch_writes.clear();
    return sent;
}

void nc_renew_place(WindowEntry &e, const WindowAttrs &a) {
    if (!e.fetched) return;
    const bool moved = a.x != e.x || a.y != e.y;
    const bool resized = a.width != e.width || a.height != e.height;
    if (!moved && !resized) return;
    // What the save-under holds lay under the window at its old place; the
    // backing store still holds the window itself unless its size changed.
    if (ncdb) fprintf(stderr, "ncache: 0x%lx now %dx%d+%d+%d\n", static_cast<unsigned long>(e.id), a.width,
                      a.height, a.x, a.y);
    e.su_time = 0.0;
    if (resized) e.bs_time = 0.0;
    e.x = a.x;
    e.y = a.y;
    e.width = a.width;
    e.height = a.height;
}

int nc_valid_window(Window win, WindowAttrs *attrs) {
    if (win == 0) return 0;
    if (macosx_console) return macosx_valid_window(win, attrs);
    return valid_window(win, attrs, 1);
}

int valid_wr(int idx, Window win, WindowAttrs *attrs) {
    const int ok = nc_valid_window(win, attrs);
    // The geometry the driver recorded is the window's last place on the
    // screen; before it recorded any, the console's answer stands.
    if (macosx_console && idx >= 0 && idx < cache_list_num && cache_list[idx].fetched) {
        const WindowEntry &e = cache_list[idx];
        attrs->x = e.x;
        attrs->y = e.y;
        attrs->width = e.width;
        attrs->height = e.height;
    }
    return ok;
}

void clip_region(sraRegionPtr r, Window win) {
    if (old_stack_n <= 0 || old_stack[old_stack_n - 1] == win) return;
    for (int p = old_stack_n - 1; p >= 0; p--) {
        if (old_stack_mapped[p] != 0) {
            const int i = lookup_old_stack_index(p);
            if (i >= 0) {
                const WindowEntry &o = cache_list[i];
                if (o.id == win) return;
                if (o.map_state == 2) {
                    int x = o.x, y = o.y;
                    if (clipshift) x -= coff_x, y -= coff_y;
                    NcRegion above = nc_rect_region(x, y, o.width, o.height);
                    sraRgnSubtract(r, above.get());
                }
            }
        }
        if (p > 0 && old_stack[p - 1] == win) return;
    }
}

int bs_save(int idx, int *nbatch, WindowAttrs *attrs, int clip, int only_if_allocated, int *valid,
            int verbose) {
    if (!index_ok(idx) || nc_bands() < 2) return 0;
    WindowEntry &e = cache_list[idx];
    const int where = geometry(idx, attrs, valid);
    if (!where) {
        e.valid = 0;
        if (ncdb && verbose) fprintf(stderr, "bs_save:    not a valid X window: 0x%lx\n",
                                     static_cast<unsigned long>(e.id));
        return 0;
    }
    if (where < 0) return 0;
    if (only_if_allocated && e.bs_x < 0) return 0;
    if (!ensure_pair(idx, *attrs)) {
        if (ncdb && verbose) fprintf(stderr, "BS_save: FAIL FOR: %d\n", idx);
        return 0;
    }
    NcRegion saved(sraRgnCreate());
    if (!save_into(idx, e.bs_x, e.bs_y, *attrs, clip, nbatch, saved.get())) {
        if (ncdb && verbose) fprintf(stderr, "BS_save: Region Empty: %d\n", idx);
        return 0;
    }
    // The points are those of the window where the save found it.
    bs_held_add(idx, saved.get(), attrs->x, attrs->y);
    e.bs_time = last_bs_save = dnow();
    return 1;
}

int su_save(int idx, int *nbatch, WindowAttrs *attrs, int clip, int *valid, int verbose) {
    if (!index_ok(idx) || nc_bands() < 2) return 0;
    WindowEntry &e = cache_list[idx];
    const int where = geometry(idx, attrs, valid);
    if (!where) {
        e.valid = 0;
        if (ncdb && verbose) fprintf(stderr, "su_save:    not a valid X window: 0x%lx\n",
                                     static_cast<unsigned long>(e.id));
        return 0;
    }
    if (where < 0) return 0;
    if (!ensure_pair(idx, *attrs)) {
        if (ncdb && verbose) fprintf(stderr, "SU_save: FAIL FOR: %d\n", idx);
        return 0;
    }
    if (!save_into(idx, e.su_x, e.su_y, *attrs, clip, nbatch)) {
        if (ncdb && verbose) fprintf(stderr, "SU_save: Region Empty: %d\n", idx);
        return 0;
    }
    e.su_time = last_su_save = dnow();
    return 1;
}

int bs_restore(int idx, int *nbatch, sraRegionPtr mask, WindowAttrs *attrs, int clip, int nopad,
               int *valid, int verbose) {
    if (!index_ok(idx) || nc_bands() < 2) return 0;
    WindowEntry &e = cache_list[idx];
    const int where = geometry(idx, attrs, valid);
    if (!where) {
        if (ncdb && verbose) fprintf(stderr, "BS_restore: not a valid X window: 0x%lx\n",
                                     static_cast<unsigned long>(e.id));
        return 0;
    }
    if (where < 0) return 0;
    if (e.bs_x < 0 || e.bs_time == 0.0) return 0;
    NcRegion held = bs_held_at(idx, attrs->x, attrs->y);
    restore_from(idx, e.bs_x, e.bs_y, e.bs_w, e.bs_h, *attrs, mask, clip, nopad, nbatch,
                 restore_delay0, restore_delay1, held.get());
    last_bs_restore = dnow();
    return 1;
}

int su_restore(int idx, int *nbatch, sraRegionPtr mask, WindowAttrs *attrs, int clip, int nopad,
               int *valid, int verbose) {
    if (!index_ok(idx) || nc_bands() < 2) return 0;
    WindowEntry &e = cache_list[idx];
    if (!geometry(idx, attrs, valid)) {
        // The usual case: the window went away and what it covered comes back.
        if (ncdb && verbose) fprintf(stderr, "SU_restore: not a valid X window: 0x%lx\n",
                                     static_cast<unsigned long>(e.id));
        attrs->x = e.x;
        attrs->y = e.y;
        attrs->width = e.width;
        attrs->height = e.height;
    }
    if (e.su_x < 0 || e.bs_x < 0 || e.su_time == 0.0) {
        if (ncdb && verbose) fprintf(stderr, "SU_rest: su_x/bs_x/su_time: %d %d %.3f\n", e.su_x,
                                     e.bs_x, e.su_time);
        return 0;
    }
    restore_from(idx, e.su_x, e.su_y, e.su_w, e.su_h, *attrs, mask, clip, nopad, nbatch,
                 restore_delay0, restore_delay1);
    last_su_restore = dnow();
    return 1;
}

NcRegion bs_held_at(int idx, int x, int y) {
    if (idx < 0 || idx >= cache_list_num) return NcRegion(sraRgnCreate());
    const WindowEntry &e = cache_list[idx];
    if (e.bs_x < 0 || e.bs_time == 0.0) return NcRegion(sraRgnCreate());
    NcRegion r = nc_copy(held_of(idx));
    int ox, oy;
    padded_origin(x, y, &ox, &oy);
    sraRgnOffset(r.get(), ox, oy);
    return r;
}

void bs_held_add(int idx, sraRegionPtr screen_area, int x, int y) {
    if (idx < 0 || idx >= cache_list_num || !screen_area) return;
    const WindowEntry &e = cache_list[idx];
    sraRegionPtr held = held_of(idx);
    // Whatever the store held before it was emptied or placed anew is gone.
    if (e.bs_x < 0 || e.bs_time == 0.0) sraRgnMakeEmpty(held);
    NcRegion add = nc_copy(screen_area);
    int ox, oy;
    padded_origin(x, y, &ox, &oy);
    sraRgnOffset(add.get(), -ox, -oy);
    // Only what the rectangle has room for is kept.
    NcRegion box = nc_rect_region(0, 0, e.bs_w, e.bs_h);
    sraRgnAnd(add.get(), box.get());
    sraRgnOr(held, add.get());
}

void bs_held_forget(int idx, sraRegionPtr screen_area, int x, int y) {
    if (idx < 0 || idx >= cache_list_num || !screen_area) return;
    NcRegion cut = nc_copy(screen_area);
    int ox, oy;
    padded_origin(x, y, &ox, &oy);
    sraRgnOffset(cut.get(), -ox, -oy);
    sraRgnSubtract(held_of(idx), cut.get());
}

void bs_held_clear_all() { bs_held.clear(); }

void check_zero_rects() {
    if (!zero_rects) zero_rects = sraRgnCreate();
    if (sraRgnEmpty(zero_rects)) return;
    {
        NcIterator it(sraRgnGetIterator(zero_rects));
        sraRect r;
        while (sraRgnIteratorNext(it.get(), &r)) {
            zero_fb(r.x1, r.y1, r.x2, r.y2);
            mark_rect_as_modified(r.x1, r.y1, r.x2, r.y2, 0);
        }
    }
    sraRgnDestroy(zero_rects);
    zero_rects = sraRgnCreate();
}

void push_borders(const NcRect *rects, int n) {
    NcRegion strips(sraRgnCreate());
    for (int k = 0; k < n; k++) {
        const NcRect &r = rects[k];
        if (r.w <= 0 || r.h <= 0 || static_cast<long>(r.w) * r.h <= 4096) continue;
        const int x = r.x, y = r.y, w = r.w, h = r.h;
        const sraRect s[4] = {{x - 2, y, x, y + h},
                              {x + w, y, x + w + 2, y + h},
                              {x - 2, y - 2, x + w + 2, y + 2},
                              {x - 2, y + h - 2, x + w + 2, y + h + 2}};
        for (const sraRect &q : s) {
            NcRegion one(sraRgnCreateRect(q.x1, q.y1, q.x2, q.y2));
            sraRgnOr(strips.get(), one.get());
        }
    }
    NcRegion scr = nc_screen_region();
    sraRgnAnd(strips.get(), scr.get());
    if (sraRgnEmpty(strips.get())) return;
    fb_push_wait(0.05, 3);
    NcIterator it(sraRgnGetIterator(strips.get()));
    sraRect r;
    while (sraRgnIteratorNext(it.get(), &r)) scale_and_mark_rect(r.x1, r.y1, r.x2, r.y2, 1);
    fb_push_wait(0.1, 3);
}

sraRegionPtr idx_create_rgn(sraRegionPtr clip, int idx) {
    if (!index_ok(idx)) return nullptr;
    const WindowEntry &e = cache_list[idx];
    sraRegionPtr r = sraRgnCreateRect(e.x, e.y, e.x + e.width, e.y + e.height);
    if (clip) sraRgnAnd(r, clip);
    return r;
}

void idx_add_rgn(sraRegionPtr r, sraRegionPtr clip, int idx) {
    if (!r || !index_ok(idx)) return;
    NcRegion add(idx_create_rgn(clip, idx));
    sraRgnOr(r, add.get());
}

void xselectinput(Window win, unsigned long mask, int sync) {
    // There is no X server to ask for events; the console backend reports
    // every window's changes by itself.
    if (sync && ncdb) fprintf(stderr, "XSELECTINPUT: 0x%lx  sync=%d err=%d/%d\n", win, sync, 0, 0);
}

int xcheckmaskevent(Display *, long, WindowEvent *ev) {
    if (!macosx_console) return 0;
    return macosx_checkevent(ev) ? 1 : 0;
}

void set_ncache_xrootpmap() {}
