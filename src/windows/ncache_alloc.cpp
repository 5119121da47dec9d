// Places the backing-store and save-under rectangle pair of a cached window
// in the off-screen bands, gives pairs back, and makes room by evicting
// other windows or claiming a band corner when the bands are full.

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/ncache.h"

namespace {

// Holds -1 until size_class has looked for NOBIGS in the environment, then 0 or 1, so the lookup
// happens once per run.
int nobigs = -1;

// big2 implies big1, so code that tests big1 also catches the very large windows.
struct SizeClass {
    bool few, big1, big2;
};

// Large windows are kept out of the first bands, and with few bands the
// very large are not cached at all.
SizeClass size_class(int w, int h) {
    const int n = nc_bands();
    struct Row {
        int max_bands;
        bool few;
        double lo, hi, console_factor;
    };
    static const Row rows[] = {
        {2, true, 0.1, 0.45, 1.5},
        {4, false, 0.18, 0.35, 2.5},
        {kMaxCacheBands, false, 0.1, 0.25, 2.5},
    };
    // Preset to the last row, so a band count above kMaxCacheBands still gets limits.
    const Row *r = &rows[2];
    for (const Row &row : rows) {
        // The rows ascend in max_bands and the first that fits wins: 3 bands take the second row,
        // 5 the third.
        if (n <= row.max_bands) {
            r = &row;
            break;
        }
    }
    double lo = r->lo, hi = r->hi;
    if (macosx_console && !macosx_ncache_macmenu) lo *= r->console_factor, hi *= r->console_factor;
    if (nobigs < 0) nobigs = getenv("NOBIGS") ? 1 : 0;
    // Areas are taken as doubles so that large displays can't overflow an int. With 2 bands and no
    // console factor, a window covering 25% of the display is big1 (above 0.1) but not big2 (below
    // 0.45).
    const double A = static_cast<double>(w) * h, S = static_cast<double>(dpy_x) * dpy_y;
    SizeClass c{r->few, false, false};
    if (!nobigs) {
        c.big1 = A > lo * S;
        c.big2 = A > hi * S;
        if (c.big2) c.big1 = true;
    }
    return c;
}

bool skip_band(int k, const SizeClass &c) {
    const int n = nc_bands();
    // With 2 bands, band 1 is the one place for a backing store, so it stays open to big windows.
    // With 6 bands a big2 window is left band 5.
    if (k == 1 && c.big1 && n > 2) return true;
    if ((k == 1 || k == 3) && c.big2 && n > 4) return true;
    return false;
}

NcRegion band_region(int k) { return NcRegion(sraRgnCreateRect(0, k * dpy_y, dpy_x, (k + 1) * dpy_y)); }

bool index_ok(int idx, const char *who) {
    if (idx >= 0 && idx < cache_list_num) return true;
    rfbLog("%s: cache index %d outside the list of %d; ignored.\n", who, idx, cache_list_num);
    return false;
}

// Every band's free region from the entries that hold rectangles.
void rebuild_free_regions() {
    const int n = nc_bands();
    // Backing stores live in odd bands, and the save-under sits one display height lower in the
    // next band. The free region of band k therefore describes both halves of a pair.
    for (int k = 1; k < n; k += 2) {
        if (rect_reg[k]) sraRgnDestroy(rect_reg[k]);
        // release() hands the region to rect_reg, which owns it until the next rebuild or
        // free_rect_regions.
        rect_reg[k] = band_region(k).release();
    }
    for (int i = 0; i < cache_list_num; i++) {
        const WindowEntry &e = cache_list[i];
        if (e.bs_x < 0) continue;
        const int k = get_bs_n(e.bs_y);
        if (k < 0) continue;
        NcRegion r = nc_rect_region(e.bs_x, e.bs_y, e.bs_w, e.bs_h);
        sraRgnSubtract(rect_reg[k], r.get());
    }
}

void take_from_band(int k, int x, int y, int w, int h) {
    if (k < 0 || k >= kRectRegSlots || !rect_reg[k]) return;
    NcRegion r = nc_rect_region(x, y, w, h);
    sraRgnSubtract(rect_reg[k], r.get());
}

// First fit over the pieces of the free region. A free area that the region keeps as several
// pieces is not seen as one here; grid_place covers that case.
bool region_place(int w, int h, const SizeClass &c, int *px, int *py, int *pk) {
    const int n = nc_bands();
    for (int k = 1; k < n; k += 2) {
        if (skip_band(k, c) || !rect_reg[k]) continue;
        NcIterator it(sraRgnGetIterator(rect_reg[k]));
        sraRect r;
        while (sraRgnIteratorNext(it.get(), &r)) {
            // With few bands a big window goes to the right-hand side of a piece that starts
            // beyond the left quarter. A wholly free band is one piece starting at 0, so it is
            // passed over here and left to grid_place.
            if (c.few && c.big1 && r.x1 < dpy_x / 4) continue;
            if (r.x2 - r.x1 < w || r.y2 - r.y1 < h) continue;
            *px = c.few && c.big1 ? r.x2 - w : r.x1;
            *py = r.y1;
            *pk = k;
            return true;
        }
    }
    return false;
}

// Tries fixed grid points and tests the whole rectangle against the used area, so it doesn't
// matter how the free region is cut up. On a 1920x1200 display the steps are 40 and 50 pixels.
bool grid_place(int w, int h, const SizeClass &c, int *px, int *py, int *pk) {
    const int n = nc_bands();
    // The minimum of 1 keeps both loops advancing on a very small display.
    const int sx = std::max(dpy_x / 48, 1), sy = std::max(dpy_y / 24, 1);
    for (int k = 1; k < n; k += 2) {
        if (skip_band(k, c) || !rect_reg[k]) continue;
        NcRegion used = band_region(k);
        sraRgnSubtract(used.get(), rect_reg[k]);
        for (int gx = 0; gx + w <= dpy_x; gx += sx) {
            if (c.few && c.big1 && gx < dpy_x / 4) continue;
            // Stopping at gy + h <= dpy_y keeps the backing store inside its band; otherwise it
            // would run into the save-unders below.
            for (int gy = 0; gy + h <= dpy_y; gy += sy) {
                NcRegion cand = nc_rect_region(gx, k * dpy_y + gy, w, h);
                // cand becomes its overlap with the used area, so an empty result means the spot
                // is free.
                sraRgnAnd(cand.get(), used.get());
                if (!sraRgnEmpty(cand.get())) continue;
                *px = gx;
                *py = k * dpy_y + gy;
                *pk = k;
                return true;
            }
        }
    }
    return false;
}

// An entry with neither rectangle saved yet counts as old as the oldest, which makes it an early
// choice for eviction.
double age_time(const WindowEntry &e, double oldest) {
    const double t = std::max(e.bs_time, e.su_time);
    return t > 0.0 ? t : oldest;
}

void clear_entry_slot(WindowEntry &e) {
    cache_entry_fresh(e, 0, e.time);
    e.id = 0;
}

}  // namespace

void free_rect_regions() {
    for (sraRegionPtr &r : rect_reg) {
        if (r) sraRgnDestroy(r);
        // The null pointers matter: rebuild_free_regions, take_from_band and free_rect test them
        // before touching a band.
        r = nullptr;
    }
}

// Returns 1 with the pair recorded in the entry, or 0 with bs_x at -1 once the index has passed.
// An entry that still holds a pair should go through free_rect first, as ensure_pair does, because
// the rebuild below still counts the old pair as taken.
int find_rect(int idx, int x, int y, int w, int h) {
    const int n = nc_bands();
    if (n < 2) return 0;
    if (!index_ok(idx, "find_rect")) return 0;
    rebuild_free_regions();
    WindowEntry &e = cache_list[idx];
    e.bs_x = -1;
    e.su_x = -1;
    // A zero time marks a rectangle without valid pixels; the restores refuse to paint from it.
    e.bs_time = 0.0;
    e.su_time = 0.0;

    const int pad = ncache_pad;
    // The stored sizes include the padding: with a pad of 2, a 100x50 window takes 104x54. The
    // shifted x and y serve just the debug messages.
    w += 2 * pad;
    h += 2 * pad;
    x -= pad;
    y -= pad;
    const SizeClass c = size_class(w, h);

    // A window as wide as the display but less high still passes; one that fills it exactly does
    // not.
    if (w > dpy_x || h > dpy_y || (w == dpy_x && h == dpy_y)) {
        fr_BIG1++, fr_BIG1t++;
        if (ncdb) fprintf(stderr, ">>**--**>> BIG1 rect: %dx%d+%d+%d -- %d %d%s\n", w, h, x, y,
                          c.big1, c.big2, w == dpy_x && h == dpy_y ? " (FULL DISPLAY)" : "");
        return 0;
    }
    if (c.few && c.big2) {
        fr_BIG2++, fr_BIG2t++;
        if (ncdb) fprintf(stderr, ">>**--**>> BIG2 rect: %dx%d+%d+%d -- %d %d\n", w, h, x, y,
                          c.big1, c.big2);
        return 0;
    }

    int px = -1, py = -1, k = -1;
    if (region_place(w, h, c, &px, &py, &k)) {
        take_from_band(k, px, py, w, h);
        fr_REGION++, fr_REGIONt++;
    } else if (grid_place(w, h, c, &px, &py, &k)) {
        take_from_band(k, px, py, w, h);
        fr_GRID++, fr_GRIDt++;
    } else {
        // expire_rects takes the spot out of the band itself, so there is no take_from_band call
        // here.
        expire_rects(idx, w, h, &px, &py, c.big1, c.big2, c.few);
        if (px < 0) py = -1;
    }

    e.bs_x = px;
    e.bs_y = py;
    e.bs_w = w;
    e.bs_h = h;
    e.su_x = px;
    // With a display 1000 high, a backing store at row 1200 in band 1 has its save-under at row
    // 2200 in band 2.
    e.su_y = px < 0 ? -1 : py + dpy_y;
    e.su_w = w;
    e.su_h = h;
    if (px < 0) {
        // The widths and heights keep the refused size, so the -1 positions are what tell that
        // there is no pair.
        e.bs_x = e.bs_y = e.su_x = e.su_y = -1;
        fr_FAIL++, fr_FAILt++;
        if (ncdb) fprintf(stderr, ">>**--**>> *FAIL rect: %dx%d+%d+%d -- %d %d\n", w, h, x, y,
                          c.big1, c.big2);
        return 0;
    }
    // The new pair may cover areas still waiting to be blanked. Left in the list, they would be
    // zeroed by check_zero_rects after pixels had been saved there.
    if (zero_rects) {
        NcRegion bs = nc_rect_region(e.bs_x, e.bs_y, w, h);
        NcRegion su = nc_rect_region(e.su_x, e.su_y, w, h);
        sraRgnSubtract(zero_rects, bs.get());
        sraRgnSubtract(zero_rects, su.get());
    }
    return 1;
}

// Returns 1 also for an entry without a pair; 0 means a bad index or a backing store row in no
// band.
int free_rect(int idx) {
    if (!index_ok(idx, "free_rect")) return 0;
    WindowEntry &e = cache_list[idx];
    int result = 1;
    if (e.bs_x >= 0) {
        const int k = get_bs_n(e.bs_y);
        if (k >= 0 && rect_reg[k]) {
            NcRegion r = nc_rect_region(e.bs_x, e.bs_y, e.bs_w, e.bs_h);
            sraRgnOr(rect_reg[k], r.get());
        } else if (k < 0) {
            result = 0;
        }
        if (zero_rects) {
            NcRegion bs = nc_rect_region(e.bs_x, e.bs_y, e.bs_w, e.bs_h);
            sraRgnOr(zero_rects, bs.get());
            if (e.su_x >= 0) {
                NcRegion su = nc_rect_region(e.su_x, e.su_y, e.su_w, e.su_h);
                sraRgnOr(zero_rects, su.get());
            }
        }
    }
    // Comes last, because the steps above read the rectangles from the entry.
    cache_entry_forget_rects(e);
    if (!result && ncdb) fprintf(stderr, "**** free_rect: not-found %d\n", idx);
    return result;
}

// Gathers candidates of two kinds, single entries large enough to take over and band corners to be
// cleared of their occupants, then draws one at random by weight. The hit stays at -1 when nothing
// could be freed.
void expire_rects(int idx, int w, int h, int *x_hit, int *y_hit, int big1, int big2, int few) {
    *x_hit = -1;
    *y_hit = -1;
    const int n = nc_bands();
    const double now = dnow();
    double oldest = -1.0, newest = -1.0;
    for (int i = 0; i < cache_list_num; i++) {
        const WindowEntry &e = cache_list[i];
        const double t = std::max(e.bs_time, e.su_time);
        if (t <= 0.0) continue;
        if (oldest < 0.0 || t < oldest) oldest = t;
        if (newest < 0.0 || t > newest) newest = t;
    }
    if (newest < 0.0) newest = now;
    if (oldest < 0.0) oldest = newest - 1800.0;
    // T lies a tenth of the span beyond the newest time, so the newest entry keeps some weight.
    // With times from 1000 to 2000, T is 2100 and the ages are 1100 and 100, which is 11 to 1 at
    // equal area.
    const double T = newest + 0.1 * (newest - oldest);
    const double need = static_cast<double>(w) * h;

    struct Cand {
        int idx;          // entry, or -1 for a corner
        int x, y, band;   // corner
        double weight;
    };
    std::vector<Cand> cands;
    constexpr size_t kMaxCands = 128;

    // At most one entry per area ratio, the oldest of each.
    int best[5] = {-1, -1, -1, -1, -1};
    for (int i = 0; i < cache_list_num && need > 0; i++) {
        const WindowEntry &e = cache_list[i];
        if (i == idx || e.bs_x < 0 || e.bs_w < w || e.bs_h < h || e.bs_w == 0 || e.bs_h == 0) continue;
        // Truncated, so an entry 2.5 times the needed area falls in class 2. From 5 times up it is
        // spared, as too much space for the purpose.
        int ratio = static_cast<int>(static_cast<double>(e.bs_w) * e.bs_h / need);
        if (ratio < 1) ratio = 1;
        if (ratio > 4) continue;
        if (best[ratio] < 0 || age_time(e, oldest) < age_time(cache_list[best[ratio]], oldest))
            best[ratio] = i;
    }
    for (int ratio = 1; ratio <= 4; ratio++) {
        if (best[ratio] < 0) continue;
        const WindowEntry &e = cache_list[best[ratio]];
        // Age per pixel: old and small entries are the likeliest to go, and a window now on the
        // screen counts a quarter.
        double wgt = (T - age_time(e, oldest)) / (static_cast<double>(e.bs_w) * e.bs_h);
        if (e.map_state == 2) wgt *= 0.25;
        cands.push_back({best[ratio], 0, 0, -1, wgt});
    }

    const SizeClass c{few != 0, big1 != 0, big2 != 0};
    std::vector<std::vector<int>> occupants;
    // occupants runs parallel to cands. Entry candidates get empty lists here and corners push to
    // both, so occupants[pick] belongs to cands[pick].
    occupants.resize(cands.size());
    if (n > 1) {
        for (int k = 1; k < n && cands.size() < kMaxCands; k += 2) {
            if (skip_band(k, c)) continue;
            const int xs[2] = {0, dpy_x - w};
            const int ys[2] = {k * dpy_y, k * dpy_y + dpy_y - h};
            for (int xi = (few && big1) ? 1 : 0; xi < 2; xi++) {
                for (int yi = 0; yi < 2 && cands.size() < kMaxCands; yi++) {
                    const int cx = xs[xi], cy = ys[yi];
                    std::vector<int> occ;
                    double A = 0, M = 0, S = 0;
                    for (int i = 0; i < cache_list_num; i++) {
                        const WindowEntry &e = cache_list[i];
                        // The entry being placed needs no test of its own, since find_rect has set
                        // its bs_x to -1.
                        if (e.bs_x < 0 || std::abs(e.bs_y - cy) > dpy_y) continue;
                        if (!(e.bs_x < cx + w && cx < e.bs_x + e.bs_w && e.bs_y < cy + h &&
                              cy < e.bs_y + e.bs_h))
                            continue;
                        occ.push_back(i);
                        const double a = static_cast<double>(e.bs_w) * e.bs_h;
                        A += a;
                        if (e.map_state == 2) M += a;
                        S += a * (T - age_time(e, oldest));
                    }
                    // An empty corner costs no eviction, hence the huge weight. It can occur
                    // because grid_place may step past a spot flush with the right or bottom edge.
                    double wgt = 999999.9;
                    // The area-weighted mean age, divided by the area again, then lowered for the
                    // mapped share: with half the area mapped the factor is 0.5 + 0.125 = 0.625.
                    if (!occ.empty() && A > 0) wgt = (S / A) / A * ((1 - M / A) + 0.25 * M / A);
                    cands.push_back({-1, cx, cy, k, wgt});
                    occupants.push_back(occ);
                }
            }
        }
    }
    if (cands.empty()) {
        if (ncdb) fprintf(stderr, "nwgt=0\n");
        return;
    }
    double sum = 0;
    for (const Cand &cd : cands) sum += cd.weight;
    const double r = rfac();
    // The last candidate stands in when the weights sum to zero or rounding leaves the running
    // total short of r.
    size_t pick = cands.size() - 1;
    double run = 0;
    for (size_t i = 0; i < cands.size() && sum > 0; i++) {
        run += cands[i].weight / sum;
        if (run > r) {
            pick = i;
            break;
        }
    }
    const Cand &cd = cands[pick];
    if (cd.idx >= 0) {
        // The position is read before free_rect, which makes the entry forget it.
        const int bx = cache_list[cd.idx].bs_x, by = cache_list[cd.idx].bs_y;
        const int k = get_bs_n(by);
        free_rect(cd.idx);
        if (k < 0) {
            // The books named a row outside every band: that entry is
            // dropped, and the cache starts afresh at the next pass rather
            // than trusting the rest of them.
            rfbLog("expire_rects: cache rectangle at row %d lies in no band; resetting the cache.\n",
                   by);
            clear_entry_slot(cache_list[cd.idx]);
            ncache_reset_wanted = 1;
            return;
        }
        fr_EXPIRE++, fr_EXPIREt++;
        // The whole old rectangle has just gone back to the band; taking w by h at its corner
        // leaves the remainder free for others.
        take_from_band(k, bx, by, w, h);
        *x_hit = bx;
        *y_hit = by;
        return;
    }
    // The occupants must go before the corner is claimed, or freeing them would mark the claimed
    // area as free again.
    for (int i : occupants[pick]) free_rect(i);
    take_from_band(cd.band, cd.x, cd.y, w, h);
    fr_FORCE++, fr_FORCEt++;
    *x_hit = cd.x;
    *y_hit = cd.y;
}
