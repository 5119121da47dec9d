// Damage hints: rectangles a source reports as changed, remembered for a
// number of polling passes in a ring of regions, so that a pass can skip
// scan lines nobody touched and mark small changed areas' tiles at once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include "connections/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "windows/settings.h"
#include "windows/windows.h"

namespace {

// With xdamage_memory at 1 this gives 33 slots: the pass now being filled and the 32 before it.
// Computed afresh on each call, so xdamage_memory must still hold the value initialize_xdamage
// allocated for.
int ring_size() { return static_cast<int>(32 * xdamage_memory + 1); }

int rects_since_report = 0;
// Zero means not started; the first rectangle stored sets it.
double report_clock = 0.0;

// Whether trusted rectangles are copied directly (XD_DFC in the
// environment), decided on first use.
int direct_mode = -1;

// The cache-activity pause of xdamage_hint_skip.
struct CachePause {
    bool running = false;
    double began = 0.0, last_long = 0.0;
    // Share of the ring size that sets how many lines a pause lasts.
    double factor = 0.25;
    int lines = 0;
};
CachePause pause_state;

// Full polling passes still owed after a failed read: one per scan-line
// offset, so that every line is compared once more.
constexpr int kFullPollPasses = 32;
// While above zero, xdamage_hint_skip lets no line be skipped.
int full_polls_owed = 0;

// Null for an index outside the ring, which covers the ticker's starting value of -1.
sraRegionPtr slot(int i) {
    if (!xdamage_regions || i < 0 || i >= ring_size()) return nullptr;
    return xdamage_regions[i];
}

}  // namespace

// Marks the tiles a small rectangle touches, or copies it at once in direct mode. Large rectangles
// return early and leave their lines to ordinary polling.
void record_desired_xdamage_rect(int x, int y, int w, int h) {
    if (direct_mode < 0) direct_mode = getenv("XD_DFC") != nullptr;
    const long long area = static_cast<long long>(w) * h;
    if (xdamage_max_area > 0) {
        if (area > xdamage_max_area) return;
        // Tall rectangles are dropped even below the area limit: with tile_y 32, one of 42x96
        // spans three tile heights and covers 4032 pixels, so it is left out.
        if (tile_y > 0 && h / tile_y >= 3 && area > 4000) return;
    }
    if (direct_mode) {
        direct_fb_copy(x, y, x + w, y + h, 1);
        xdamage_direct_count++;
        return;
    }
    if (!tile_has_xdamage_diff || !tile_row_has_xdamage_diff || ntiles_x <= 0 || ntiles_y <= 0)
        return;
    // The exclusive edge x + w is divided as it stands, so a rectangle ending on a tile border
    // reaches the next tile too: x 0, w 32 and tile_x 32 give indexes 0 and 1.
    const int tx1 = nfix(x / tile_x, ntiles_x), tx2 = nfix((x + w) / tile_x, ntiles_x);
    const int ty1 = nfix(y / tile_y, ntiles_y), ty2 = nfix((y + h) / tile_y, ntiles_y);
    for (int ty = ty1; ty <= ty2; ty++) {
        for (int tx = tx1; tx <= tx2; tx++) {
            const int t = tx + ty * ntiles_x;
            // XD_des counts a tile only when its mark is new, while xdamage_tile_count below also
            // counts repeats.
            if (!tile_has_xdamage_diff[t]) {
                XD_des++;
                tile_has_xdamage_diff[t] = 1;
            }
            tile_row_has_xdamage_diff[ty] = 1;
            xdamage_tile_count++;
        }
    }
    if (debug_xdamage > 1) {
        fprintf(stderr, "xdamage: desired: %dx%d+%d+%d\tA: %6lld  tiles=%02d-%02d/%02d-%02d  tilecnt: %d\n",
                w, h, x, y, area, tx1, tx2, ty1, ty2, xdamage_tile_count);
    }
}

// A call of 0 opens a new polling pass; any other value adds a rectangle to the pass already open.
void collect_non_X_xdamage(int x, int y, int w, int h, int call) {
    const double start = dnow();
    if (call && debug_xdamage > 1)
        fprintf(stderr, "collect_non_X_xdamage: %d %d %d %d - %d / %d\n", x, y, w, h, call, use_xdamage);
    if (!use_xdamage || !xdamage_regions) return;
    const int R = ring_size();
    sraRegionPtr target;
    if (call) {
        // Right after initialize_xdamage the ticker is -1, so a rectangle reported before the
        // first pass goes into slot 0.
        if (xdamage_ticker < 0) xdamage_ticker = 0;
        target = slot(xdamage_ticker);
    } else {
        xdamage_direct_count = 0;
        // Moving on reuses the oldest slot, which must be emptied or its old rectangles would keep
        // lines from being skipped for another full round.
        xdamage_ticker = (xdamage_ticker + 1) % R;
        target = slot(xdamage_ticker);
        if (target) sraRgnMakeEmpty(target);
    }
    // A negative x with call 0 advances the ring without adding a rectangle.
    if (!target || x < 0) return;
    if (clipshift) {
        // Right and bottom edges are exclusive and may equal the display size, hence the bound one
        // larger than for the left and top.
        const int x1 = nfix(x - coff_x, dpy_x), x2 = nfix(x + w - coff_x, dpy_x + 1);
        const int y1 = nfix(y - coff_y, dpy_y), y2 = nfix(y + h - coff_y, dpy_y + 1);
        x = x1, y = y1, w = x2 - x1, h = y2 - y1;
        if (w <= 0 || h <= 0) return;
    }
    if (debug_xdamage > 2) {
        const long long area = static_cast<long long>(w) * h;
        fprintf(stderr, "xdamage: -> event %dx%d+%d+%d area: %lld  dups: %d  %s reg: %p\n", w, h, x,
                y, area, 0, area > xdamage_max_area ? "TOO_BIG" : "", static_cast<void *>(target));
    }
    // The size limits in there only stop the tile marking; the rectangle still enters the ring
    // below, so its scan lines get read.
    record_desired_xdamage_rect(x, y, w, h);
    sraRegionPtr r = sraRgnCreateRect(x, y, x + w, y + h);
    sraRgnOr(target, r);
    sraRgnDestroy(r);
    rects_since_report++;
    if (debug_xdamage > 1) {
        fprintf(stderr, "collect_non_X_xdamage(%d): %.4f t: %.4f ev/dup/accept/direct %d/%d/%d/%d\n",
                call, dnow() - start, dnowx(), 0, 0, 1, xdamage_direct_count);
    }
    const double now = dnow();
    if (report_clock == 0.0) report_clock = now;
    // The counters restart after each 15 seconds even when nothing is printed.
    if (now > report_clock + 15.0) {
        if (debug_tiles || debug_xdamage) {
            const double ratio = XD_tot ? static_cast<double>(XD_skip) / XD_tot : -1.0;
            fprintf(stderr, "xdamage: == scanline skip/tot: %04d/%04d =%.3f  rects: %d  desired: %d\n",
                    XD_skip, XD_tot, ratio, rects_since_report, XD_des);
        }
        report_clock = now;
        rects_since_report = 0;
        XD_skip = XD_tot = XD_des = 0;
    }
}

// Returns 1 only if no remembered region touches line y; 0 means the line has to be compared.
int xdamage_hint_skip(int y) {
    if (!xdamage_present || !use_xdamage || !xdamage_regions) return 0;
    if (full_polls_owed > 0) return 0;
    const int R = ring_size();
    if (ncache > 0) {
        CachePause &p = pause_state;
        const double now = dnow();
        if (!p.running) {
            // A restore or CopyRect just now means the cache is at work.
            const double last_cache_work = std::max({last_bs_restore, last_su_restore, last_copyrect});
            if (now > p.began + 8.0 || now < last_cache_work + 0.5) {
                p.running = true;
                p.began = now;
                p.lines = 0;
                // A long pause comes at most once in 60 seconds. With 33 slots the limit is 33 * 2
                // + 4 = 70 lines, against 12.25 for a short one, where the 13th counted line ends
                // the pause.
                if (now > p.last_long + 60.0) {
                    p.factor = 2.0;
                    p.last_long = now;
                } else {
                    p.factor = 0.25;
                }
                return 0;
            }
        } else if (++p.lines < R * p.factor + 4) {
            return 0;
        } else {
            // The line that ends the pause falls through to the ring test.
            p.running = false;
        }
    }
    sraRegionPtr line = sraRgnCreateRect(0, y, dpy_x, y + 1);
    int skip = 1;
    for (int i = 0; i < R && skip; i++) {
        // Newest pass first. Adding R keeps the index from going negative: ticker 0 and i 1 give
        // slot 32 of 33.
        sraRegionPtr r = slot((R + xdamage_ticker - i) % R);
        if (!r || sraRgnEmpty(r)) continue;
        // sraRgnAnd overwrites its first argument, so it works on a copy; otherwise the stored
        // region would shrink to this one line.
        sraRegionPtr t = sraRgnCreateRgn(r);
        if (sraRgnAnd(t, line)) skip = 0;
        sraRgnDestroy(t);
    }
    sraRgnDestroy(line);
    return skip;
}

void reset_xdamage_cache_pause() { pause_state = CachePause{}; }

// Sets the count instead of adding to it, so a repeated failure starts again at 32.
void xdamage_read_failed() { full_polls_owed = kFullPollPasses; }

void xdamage_pass_read_whole() {
    if (full_polls_owed > 0) full_polls_owed--;
}

// Also usable to rebuild: the old ring is freed first, and with use_xdamage off the pointer stays
// null, which the other functions test for.
void initialize_xdamage() {
    if (!xdamage_present) use_xdamage = 0;
    if (xdamage_regions) {
        for (sraRegionPtr *r = xdamage_regions; *r; r++) sraRgnDestroy(*r);
        free(xdamage_regions);
        xdamage_regions = nullptr;
    }
    if (!use_xdamage) return;
    // One more than ring_size(), for the null that ends the freeing loop above.
    const int n = static_cast<int>(32 * xdamage_memory + 2);
    xdamage_regions = static_cast<sraRegionPtr *>(calloc(static_cast<size_t>(n), sizeof(sraRegionPtr)));
    for (int i = 0; i < n - 1; i++) xdamage_regions[i] = sraRgnCreate();
    xdamage_regions[n - 1] = nullptr;
    xdamage_ticker = -1;
}

// Merges into the slot before the current one, wrapping to the last when the ticker is 0 or -1.
// The caller keeps ownership of its region.
void add_region_xdamage(sraRegionPtr region) {
    if (!xdamage_regions || !region) return;
    const int R = ring_size();
    const int prev = xdamage_ticker > 0 ? xdamage_ticker - 1 : R - 1;
    sraRegionPtr r = slot(prev);
    if (!r) return;
    if (debug_xdamage > 1)
        fprintf(stderr, "add_region_xdamage: prev_tick: %d reg %p  new_region %p\n", prev,
                static_cast<void *>(r), static_cast<void *>(region));
    sraRgnOr(r, region);
}

void mark_for_xdamage(int x, int y, int w, int h) {
    if (!use_xdamage) return;
    const int x1 = nfix(x, dpy_x), y1 = nfix(y, dpy_y);
    const int x2 = nfix(x + w, dpy_x + 1), y2 = nfix(y + h, dpy_y + 1);
    sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
    add_region_xdamage(r);
    sraRgnDestroy(r);
}

void mark_region_for_xdamage(sraRegionPtr region) {
    if (!region) return;
    sraRectangleIterator *it = sraRgnGetIterator(region);
    sraRect rect;
    while (sraRgnIteratorNext(it, &rect))
        mark_for_xdamage(rect.x1, rect.y1, rect.x2 - rect.x1, rect.y2 - rect.y1);
    sraRgnReleaseIterator(it);
}

// Marks the area now and again about two seconds later, through check_xdamage_state.
void set_xdamage_mark(int x, int y, int w, int h) {
    if (!use_xdamage) return;
    mark_for_xdamage(x, y, w, h);
    // The first mark fixes the deadline; later ones join the same region without postponing it.
    if (xdamage_scheduled_mark == 0.0) xdamage_scheduled_mark = dnow() + 2.0;
    if (!xdamage_scheduled_mark_region) xdamage_scheduled_mark_region = sraRgnCreate();
    sraRegionPtr r = sraRgnCreateRect(x, y, x + w, y + h);
    sraRgnOr(xdamage_scheduled_mark_region, r);
    sraRgnDestroy(r);
}

void check_xdamage_state() {
    if (!xdamage_present) return;
    // Without a client the scheduled mark stays pending.
    if (client_count > 0 && use_xdamage && xdamage_scheduled_mark > 0.0 &&
        dnow() > xdamage_scheduled_mark) {
        if (xdamage_scheduled_mark_region) {
            mark_region_for_xdamage(xdamage_scheduled_mark_region);
            sraRgnDestroy(xdamage_scheduled_mark_region);
            xdamage_scheduled_mark_region = nullptr;
        } else {
            // A deadline with no region stands for the whole display.
            mark_for_xdamage(0, 0, dpy_x, dpy_y);
        }
        // Zero lets the next set_xdamage_mark set a new deadline.
        xdamage_scheduled_mark = 0.0;
    }
}

// The X11 collector and its helpers: no DAMAGE extension here.
void collect_xdamage(int, int) {}
void create_xdamage_if_needed() {}
void destroy_xdamage_if_needed() {}
void clear_xdamage_mark_region(sraRegionPtr, int) {}
