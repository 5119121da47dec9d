// Blackout rectangles (parts of the display viewers never see) and the
// screen pushes that force a full update.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/cursor.h"
#include "windows/settings.h"

// The region header needs rfb.h first and declares no C linkage itself.
extern "C" {
#include <rfb/rfbregion.h>
}

namespace {

// Lets Region release the library's region on every way out of a scope, including the continue
// statements in compute_tile_blackouts.
struct RegionDeleter {
    void operator()(sraRegion *r) const { sraRgnDestroy(r); }
};
using Region = std::unique_ptr<sraRegion, RegionDeleter>;

struct IteratorDeleter {
    void operator()(sraRectangleIterator *i) const { sraRgnReleaseIterator(i); }
};
using RegionIterator = std::unique_ptr<sraRectangleIterator, IteratorDeleter>;

int debug_blackout() {
    static int debug = -1;
    // The environment is looked up on the first call only; -1 stands for "not asked yet".
    if (debug < 0) debug = getenv("DEBUG_BLACKOUT") ? 1 : 0;
    return debug;
}

// Rows of the framebuffer that exist: the display, plus the cache bands
// when the framebuffer was built with them.
int framebuffer_rows() {
    if (ncache0 <= 0) return dpy_y;
    // With 1000 display rows and ncache0 at 10 this gives 11000, or 12000 when ncache_xrootpmap
    // adds one more band.
    return dpy_y * (ncache0 + 1 + (ncache_xrootpmap ? 1 : 0));
}

// The right and bottom edges are exclusive. Nothing is clipped here, so callers must pass a
// rectangle that lies inside the buffer.
void blank_rows(char *fb, int bpl, int Bpp, int x1, int y1, int x2, int y2) {
    const size_t len = static_cast<size_t>(x2 - x1) * static_cast<size_t>(Bpp);
    for (int y = y1; y < y2; y++) {
        // The offset is computed as long because rows times bytes per line may not fit an int in a
        // tall framebuffer.
        memset(fb + static_cast<long>(y) * bpl + static_cast<long>(x1) * Bpp, 0, len);
    }
}

// One -blackout geometry, cut to the W x H display; false when it leaves
// nothing to hide.
bool blackout_from_geometry(const char *token, int W, int H, BlackoutRect *r) {
    int w = 0, h = 0, x = 0, y = 0;
    if (!parse_geom(token, &w, &h, &x, &y, W, H)) {
        rfbLog("skipping invalid geometry: %s\n", token);
        return false;
    }
    w = nabs(w);
    h = nabs(h);
    // A start must be an existing pixel, 0 to W - 1, while an end is exclusive and may equal W,
    // hence the W + 1. On a 1000 wide display "100x50+950+0" is cut to columns 950 to 1000.
    int x1 = nfix(x, W), y1 = nfix(y, H);
    int x2 = nfix(x1 + w, W + 1), y2 = nfix(y1 + h, H + 1);
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    if (x1 < 0 || x2 > W || y1 < 0 || y2 > H || x1 == x2 || y1 == y2) {
        rfbLog("skipping invalid blackout geometry: %s x=%d-%d,y=%d-%d,w=%d,h=%d\n", token, x1, x2,
               y1, y2, w, h);
        return false;
    }
    *r = BlackoutRect{x1, y1, x2, y2};
    rfbLog("blackout rect: %s: x=%d-%d y=%d-%d\n", token, x1, x2, y1, y2);
    return true;
}

}  // namespace

// Returns the number of rectangles stored. out must have room for max entries, and max must be at
// least 1, because the limit is checked only after an entry is written.
int parse_blackouts(const char *str, int W, int H, BlackoutRect *out, int max, int *noptr) {
    int n = 0;
    if (noptr) *noptr = 0;
    if (!str) return 0;
    // strtok_r writes into the text it splits, so it works on a copy and leaves the setting
    // intact.
    std::string copy(str);
    char *save = nullptr;
    for (char *t = strtok_r(&copy[0], ", \t", &save); t; t = strtok_r(nullptr, ", \t", &save)) {
        if (!strcmp(t, "noptr")) {
            if (noptr) *noptr = 1;
            rfbLog("pointer will be blocked from blackout regions\n");
            continue;
        }
        // A rejected geometry does not advance n, so the next one reuses the slot.
        if (!blackout_from_geometry(t, W, H, &out[n])) continue;
        if (++n >= max) {
            rfbLog("too many blackouts: %d\n", max);
            break;
        }
    }
    return n;
}

// Records for each tile what the blackouts hide of it: cover is 0 for nothing, 1 for a part and 2
// for the whole tile, and bo lists the hidden pieces.
void compute_tile_blackouts(const BlackoutRect *rects, int n, int W, int H, int tw, int th,
                            int ntx, int nty, TileBlackoutEntry *tiles) {
    if (!tiles) return;
    // The rectangles are merged first, so areas where they overlap are not listed twice for a
    // tile.
    Region all(sraRgnCreate());
    for (int k = 0; k < n; k++) {
        Region r(sraRgnCreateRect(rects[k].x1, rects[k].y1, rects[k].x2, rects[k].y2));
        sraRgnOr(all.get(), r.get());
    }
    for (int ty = 0; ty < nty; ty++) {
        for (int tx = 0; tx < ntx; tx++) {
            const int idx = tx + ty * ntx;
            TileBlackoutEntry &e = tiles[idx];
            // Cleared before the test for n below, so a call without rectangles still wipes the
            // entries of an earlier set.
            e.cover = 0;
            e.count = 0;
            // Tiles at the right and bottom may be narrower: with W at 1000 and 32-pixel tiles,
            // tile 31 spans 992 to 1000. The test for a full tile compares against this cut size.
            const BlackoutRect T{tx * tw, ty * th, nmin(tx * tw + tw, W), nmin(ty * th + th, H)};
            if (!n) continue;
            Region cut(sraRgnCreateRect(T.x1, T.y1, T.x2, T.y2));
            sraRgnAnd(cut.get(), all.get());
            if (sraRgnEmpty(cut.get())) continue;
            e.cover = 1;
            // Declared after cut and therefore released before it, so the iterator never outlives
            // the region it walks.
            RegionIterator it(sraRgnGetIterator(cut.get()));
            sraRect r;
            while (sraRgnIteratorNext(it.get(), &r)) {
                // Guards the fixed array e.bo; pieces beyond the 32nd are logged and not listed,
                // while cover keeps its value.
                if (e.count >= 32) {
                    rfbLog("too many blackout rectangles for tile %d=%d,%d.\n", idx, tx, ty);
                    break;
                }
                BlackoutRect b{nmin(r.x1, r.x2), nmin(r.y1, r.y2), nmax(r.x1, r.x2),
                               nmax(r.y1, r.y2)};
                bool full = b.x1 == T.x1 && b.y1 == T.y1 && b.x2 == T.x2 && b.y2 == T.y2;
                if (full) e.cover = 2;
                e.bo[e.count++] = b;
                if (debug_blackout()) {
                    fprintf(stderr, full ? "full: %d=%d,%d  (%d-%d)  (%d-%d)\n"
                                         : "part: %d=%d,%d  (%d-%d)  (%d-%d)\n",
                            idx, tx, ty, T.x1, T.x2, T.y1, T.y2);
                }
            }
            if (debug_blackout() && e.count > 1) {
                fprintf(stderr, "warning: multiple region overlaps[%d] for tile %d=%d,%d.\n",
                        e.count, idx, tx, ty);
            }
        }
    }
}

void initialize_blackouts_and_xinerama() {
    // The limit of 100 passed here must not exceed the size of blackr.
    blackouts = parse_blackouts(blackout_str, dpy_x, dpy_y, blackr, 100, &blackout_ptr);
    if (blackouts) single_copytile = 1;
    // Entries of an earlier set must not outlive it, or tiles freed from a
    // blackout would stay unread.
    compute_tile_blackouts(blackr, blackouts, dpy_x, dpy_y, tile_x, tile_y, ntiles_x, ntiles_y,
                           tile_blackout);
    if (blackouts) {
        // The first copy of the source was made before the rectangles were
        // known: blank them now, before any viewer is served.
        blackout_region_in(main_fb, main_bytes_per_line, 0, 0, dpy_x, dpy_y);
        mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
        do_copy_screen = 1;
    }
    // Xinerama screens would add blackouts here; there is no Xinerama data.
}

void check_xinerama_clip() {}

// Blanks the blackout parts of a buffer that holds the area x1,y1 to x2,y2, with its first byte at
// x1,y1. bpl is that buffer's own line length, but the pixel size comes from the global bpp.
void blackout_region_in(char *fb, int bpl, int x1, int y1, int x2, int y2) {
    const int Bpp = bpp / 8;
    if (!fb || Bpp <= 0) return;
    for (int k = 0; k < blackouts; k++) {
        const BlackoutRect &b = blackr[k];
        int bx1 = nmax(b.x1, x1), by1 = nmax(b.y1, y1);
        int bx2 = nmin(b.x2, x2), by2 = nmin(b.y2, y2);
        if (bx1 >= bx2 || by1 >= by2) continue;
        // Display coordinates are shifted to the buffer's origin: for an area of columns 100 to
        // 200 and a blackout from 150 to 300, buffer columns 50 to 100 are cleared.
        blank_rows(fb, bpl, Bpp, bx1 - x1, by1 - y1, bx2 - x1, by2 - y1);
    }
}

// Returns the number of the first matching rectangle counted from 1, so that 0 can mean none.
// Points on all four edges count as inside.
int pointer_in_blackout(int x, int y) {
    for (int k = 0; k < blackouts; k++) {
        const BlackoutRect &b = blackr[k];
        if (x >= b.x1 && x <= b.x2 && y >= b.y1 && y <= b.y2) return k + 1;
    }
    return 0;
}

void zero_fb(int x1, int y1, int x2, int y2) {
    if (!main_fb) return;
    // A rectangle that reaches outside is ignored as a whole, not clipped. Rows may extend into
    // the cache bands, columns only to the display width.
    if (x1 < 0 || x2 <= x1 || x2 > dpy_x) return;
    if (y1 < 0 || y2 <= y1 || y2 > framebuffer_rows()) return;
    // Held until the function returns, so the clearing happens under the framebuffer write lock.
    FramebufferWriteLock lock;
    blank_rows(main_fb, main_bytes_per_line, bpp / 8, x1, y1, x2, y2);
}

void refresh_screen(int n) {
    if (!screen) return;
    // Marks the display area only, not the cache bands, and leaves the pixels as they are.
    mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
    for (int k = 0; k < n; k++) rfbPE(-1);
}

void push_sleep(int n) {
    for (int k = 0; k < n; k++) {
        rfbPE(-1);
        // Pauses between rounds but not after the last. defer_update is in milliseconds, so 20
        // becomes 20000 microseconds.
        if (k + 1 < n && defer_update > 0) usleep_select(static_cast<long>(defer_update) * 1000);
    }
}

void push_black_screen(int n) {
    if (!screen) return;
    // Covers the display and its ncache0 bands but not the extra ncache_xrootpmap band: 1000 rows
    // with ncache0 at 10 give 11000.
    const int H = ncache0 > 0 ? dpy_y * (ncache0 + 1) : dpy_y;
    zero_fb(0, 0, dpy_x, H);
    // Marked after the clearing, so that the update pushed next carries the black pixels.
    mark_rect_as_modified(0, 0, dpy_x, H, 0);
    push_sleep(n);
}
