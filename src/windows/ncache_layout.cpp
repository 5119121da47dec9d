// The cache's own window list and the stacking snapshot that says which
// windows lie above a given one.

#include <algorithm>
#include <cstdio>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

namespace {

double last_snap = 0.0;

// A raw framebuffer other than the console has no window list to ask.
bool no_window_list() { return !macosx_console && (raw_fb != nullptr || raw_fb_str != nullptr); }

// The console's window ids, bottom first, under x11Mutex; false on failure.
// The backend's list lives in its own static storage; it is copied out
// while the lock is held.
bool query_tree(std::vector<Window> &out) {
    out.clear();
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    MutexLock lock(x11Mutex);
    if (!XQueryTree_wr(nullptr, rootwin, &root, &parent, &children, &n)) return false;
    if (children) {
        out.assign(children, children + n);
        XFree_wr(children);
    }
    return true;
}

bool screen_rect(const WindowEntry &e, int &x1, int &y1, int &x2, int &y2) {
    // The far edges are exclusive: a window at x -20 with width 100 spans 0 to 80. One wholly off
    // the screen gives false.
    x1 = std::max(e.x, 0);
    y1 = std::max(e.y, 0);
    x2 = std::min(e.x + e.width, dpy_x);
    y2 = std::min(e.y + e.height, dpy_y);
    return x1 < x2 && y1 < y2;
}

}  // namespace

NcRegion nc_screen_region() { return NcRegion(sraRgnCreateRect(0, 0, dpy_x, dpy_y)); }

int nc_bands() {
    int n = std::min(ncache, ncache0);
    if (n > kMaxCacheBands) n = kMaxCacheBands;
    // Bands are used in pairs, backing stores in one and their save-unders in the next, so an odd
    // count loses its last band: 5 becomes 4, and 1 becomes 0.
    if (n % 2) n--;
    return n > 0 && dpy_y > 0 ? n : 0;
}

// Leaves the rectangles, the geometry and map_state as they are; a caller that reuses an entry for
// another window also needs cache_entry_forget_rects. Id 0 makes the entry free.
void cache_entry_fresh(WindowEntry &e, Window id, double now) {
    e.id = static_cast<unsigned int>(id);
    e.fetched = 0;
    e.valid = 0;
    e.time = now;
    e.map_cnt = e.unmap_cnt = e.vis_cnt = e.create_cnt = 0;
    e.selectinput = 0;
    e.vis_state = -1;
    e.above = 0;
}

// The repairs read -1 as no rectangle and a save time of 0.0 as nothing saved. The entry's own
// time is zeroed too, so set it afterwards.
void cache_entry_forget_rects(WindowEntry &e) {
    e.bs_x = e.bs_y = e.bs_w = e.bs_h = -1;
    e.su_x = e.su_y = e.su_w = e.su_h = -1;
    e.time = e.bs_time = e.su_time = e.vis_obs_time = e.vis_unobs_time = 0.0;
}

void cache_list_clear() {
    cache_list.clear();
    cache_list.shrink_to_fit();
    cache_list_num = cache_list_len = 0;
    for (int k = 0; k < kRecentSlots; k++) recent[k] = 0, recidx[k] = 0;
    rlast = 0;
    rfree = -1;
    lookup_ring_hits = lookup_list_hits = lookup_misses = 0;
    old_stack_n = 0;
    last_snap = 0.0;
    bs_held_clear_all();
}

void snapshot_cache_list(int free_list, double max_age) {
    if (cache_list.empty()) {
        cache_list.assign(512, WindowEntry{});
        cache_list_len = 512;
        cache_list_num = 0;
    }
    // The array stays allocated and only the count drops to 0; lookup_free_index relies on this to
    // get a list it can fill.
    if (free_list) {
        cache_list_num = 0;
        return;
    }
    const double now = dnow();
    // The age counts only for a list that has entries.
    if (cache_list_num != 0 && now < last_snap + max_age) return;
    cache_list_num = 0;
    if (no_window_list()) return;
    std::vector<Window> ids;
    if (!query_tree(ids)) {
        last_snap = 0.0;
        return;
    }
    last_snap = now;
    const int n = static_cast<int>(ids.size());
    if (n > cache_list_len) {
        cache_list.assign(static_cast<size_t>(n) + 3, WindowEntry{});
        cache_list_len = n + 3;
    }
    for (int i = 0; i < n; i++) cache_entry_fresh(cache_list[i], ids[i], now);
    if (n == 0) {
        // One free entry keeps the count above 0, so the age test above also works when the
        // console has no windows.
        cache_entry_fresh(cache_list[0], 0, now);
        cache_list_num = 1;
    } else {
        cache_list_num = n;
    }
}

int lookup_win_index(Window win) {
    if (win == 0 || win == rootwin) return -1;
    auto stats = [] {
        if (lookup_ring_hits + lookup_list_hits + lookup_misses > 999) {
            if (ncdb) fprintf(stderr, "lookup_win_index recent hit stats: %d/%d/%d\n",
                              lookup_ring_hits, lookup_list_hits, lookup_misses);
            lookup_ring_hits = lookup_list_hits = lookup_misses = 0;
        }
    };
    for (int k = 0; k < kRecentSlots; k++) {
        const int i = recidx[k];
        // A ring slot can be stale after the list is refilled or an entry reused, so it counts
        // only while the entry still has this id; otherwise the scan below decides.
        if (recent[k] == win && i >= 0 && i < cache_list_num && cache_list[i].id == win) {
            lookup_ring_hits++;
            stats();
            return i;
        }
    }
    bool seen_free = false;
    for (int i = 0; i < cache_list_num; i++) {
        if (cache_list[i].id == 0 && !seen_free) {
            rfree = i;
            seen_free = true;
        }
        if (cache_list[i].id == win) {
            lookup_list_hits++;
            recent[rlast] = win;
            recidx[rlast] = i;
            rlast = (rlast + 1) % kRecentSlots;
            stats();
            return i;
        }
    }
    lookup_misses++;
    if (ncdb) fprintf(stderr, "recentC(fail): %d  0x%lx\n", -1, win);
    stats();
    return -1;
}

// The entry returned is still free: until the caller sets its id, a second call gives the same
// index. Growing may move cache_list, so hold no reference to an entry across this call.
int lookup_free_index() {
    if (cache_list.empty()) snapshot_cache_list(1, 0.0);
    if (rfree >= 0 && rfree < cache_list_num && cache_list[rfree].id == 0) {
        if (ncdb > 1) fprintf(stderr, "lookup_freeA: %d\n", rfree);
        return rfree;
    }
    for (int i = 0; i < cache_list_num; i++) {
        if (cache_list[i].id == 0) {
            rfree = i;
            return i;
        }
    }
    const int idx = cache_list_num;
    if (ncdb) fprintf(stderr, "*** LOOKUP_FREE_INDEX: incrementing cache_list_num %d/%d\n",
                      cache_list_num, cache_list_len);
    if (cache_list_num == cache_list_len) {
        const int len = std::max(2 * cache_list_len, 1);
        if (ncdb) fprintf(stderr, "lookup_free_index: growing cache_list_len: %d -> %d\n",
                          cache_list_len, len);
        cache_list.resize(static_cast<size_t>(len));
        cache_list_len = len;
    }
    cache_list_num++;
    cache_entry_fresh(cache_list[idx], 0, 0.0);
    if (ncdb > 1) fprintf(stderr, "lookup_freeB: %d\n", idx);
    return idx;
}

// Band 0 is the screen and the odd bands hold backing stores. With dpy_y 1000 and four bands, y
// 1500 gives 1 and 3200 gives 3, while 2500 lies among the save-unders and gives -1.
int get_bs_n(int y) {
    const int n = nc_bands();
    if (n <= 1) return -1;
    for (int k = 1; k < n; k += 2) {
        if (k * dpy_y <= y && y < (k + 1) * dpy_y) return k;
    }
    return -1;
}

// On entry *count is the room in ids, on return the number filled in, which is 0 when no list
// could be had.
void quick_snap(Window *ids, int *count) {
    const int cap = *count;
    *count = 0;
    if (no_window_list()) return;
    std::vector<Window> got;
    if (!query_tree(got) || got.empty()) return;
    const int n = std::min(cap, static_cast<int>(got.size()));
    std::copy(got.begin(), got.begin() + n, ids);
    *count = n;
}

void snap_old() {
    old_stack_n = kOldStackSlots;
    quick_snap(old_stack, &old_stack_n);
    // -1 stands for not yet known: clipped looks such a window up, whereas it passes over one
    // marked 0.
    for (int p = 0; p < old_stack_n; p++) old_stack_mapped[p] = -1;
}

void snap_old_index() {
    for (int p = 0; p < old_stack_n; p++) {
        const int i = lookup_win_index(old_stack[p]);
        old_stack_index[p] = i;
        if (i >= 0) old_stack_mapped[p] = cache_list[i].map_state == 2 ? 1 : 0;
    }
}

int lookup_old_stack_index(int pos) {
    if (pos < 0 || pos >= old_stack_n) return -1;
    int i = old_stack_index[pos];
    // A stored index holds only while its entry still carries the id from the snapshot. If it does
    // not, the whole index is rebuilt once before giving up with -1.
    if (i < 0 || i >= cache_list_num || cache_list[i].id != old_stack[pos]) {
        snap_old_index();
        i = old_stack_index[pos];
        if (i < 0 || i >= cache_list_num || cache_list[i].id != old_stack[pos]) return -1;
    }
    old_stack_mapped[pos] = cache_list[i].map_state == 2 ? 1 : 0;
    return i;
}

// Walks the stack of the last snap_old from the top down and answers 1 at the first viewable
// window that overlaps this one on the screen. A bad index or a window wholly off the screen gives
// 0.
int clipped(int idx) {
    if (idx < 0 || idx >= cache_list_num) return 0;
    const WindowEntry &me = cache_list[idx];
    int ax1, ay1, ax2, ay2;
    if (!screen_rect(me, ax1, ay1, ax2, ay2)) return 0;
    const Window win = me.id;
    if (old_stack_n <= 0 || old_stack[old_stack_n - 1] == win) return 0;
    for (int p = old_stack_n - 1; p >= 0; p--) {
        if (old_stack_mapped[p] != 0) {
            const int i = lookup_old_stack_index(p);
            if (i >= 0) {
                if (i == idx) return 0;
                const WindowEntry &o = cache_list[i];
                int bx1, by1, bx2, by2;
                // Edges that only touch do not overlap: spans 0 to 100 and 100 to 200 fail bx1 <
                // ax2.
                if (o.map_state == 2 && screen_rect(o, bx1, by1, bx2, by2) && ax1 < bx2 &&
                    bx1 < ax2 && ay1 < by2 && by1 < ay2)
                    return 1;
            }
        }
        // Looking one place ahead ends the walk right above win, without looking up win's own
        // index.
        if (p > 0 && old_stack[p - 1] == win) break;
    }
    return 0;
}
