// The change finder: which tiles of the display differ from main_fb, copying
// them in, and the few rectangles that tell the viewers about them.
#include "framebuffer/polling_engine.h"

#include <rfb/rfb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/held_mutex.h"

// Finds what changed by comparing sampled lines of the display with main_fb, then reads the
// suspect tiles, copies their changed lines in and reports rectangles. A pass runs
// poll_clear_marks, scan_display, poll_add_damage_tiles and poll_copy_changes in that order, each
// building on the marks in tile_has_diff. copy_tiles settles whether a marked tile really differs
// and records its changed box; the sweeps and the island and gap steps feed it neighbours, and
// build_hints joins the boxes. A negative return is a failed read and ends the pass. The table
// holds each offset from 0 to 31 once, so successive passes sample different lines.
const int scanlines[32] = {0, 16, 8,  24, 4,  20, 12, 28, 10, 26, 18, 2, 22, 6,  30, 14,
                           1, 17, 9,  25, 7,  23, 15, 31, 19, 3,  27, 11, 29, 13, 5, 21};

namespace {

// The source's and the framebuffer's locks, when they have them.
using ReadLock = HeldMutex;

// Sets a progress flag for the lifetime of a scope.
class Flag {
public:
    Flag(int *f, int v) : f_(f) {
        if (f_) *f_ = v;
    }
    // The flag goes to 0, not back to its earlier value, so a nested Flag on the same int would
    // clear it too early.
    ~Flag() {
        if (f_) *f_ = 0;
    }
    Flag(const Flag &) = delete;
    Flag &operator=(const Flag &) = delete;

private:
    int *f_;
};

void set_flag(int *f, int v) {
    if (f) *f = v;
}

// An unset hook counts as not suspended. The answer can change during a pass, which is why it is
// asked again between steps.
bool suspended(const PollContext &c) { return c.suspended && c.suspended(); }

char *fb_at(const PollContext &c, int x, int y) {
    // The casts make the offset a long before it is multiplied, and main_bpl rather than the width
    // steps the rows, since a row may end in padding.
    return c.main_fb + static_cast<long>(y) * c.main_bpl + static_cast<long>(x) * c.Bpp;
}

// The display's own memory at (x, y), when it can be used as it is. Only
// reads that compare without copying (the line scan) or that copy and mark
// everything they take (the whole-screen copy) use it: a tile run compares
// first and copies later, and from live memory it could copy pixels that
// changed after the comparison and were never marked.
bool read_in_place(const PollContext &c, int x, int y, const char **data, int *bpl) {
    // Blackouts rule this out because they are blanked by the read hook, which a direct look at
    // the source would bypass.
    return c.in_place && c.blackouts == 0 && c.in_place(x, y, data, bpl);
}

int count_marked(const PollContext &c) {
    int n = 0;
    // A mark can be 1 or 2 (2 is set for a tile pulled in by a neighbour), so marks are tested
    // here, not summed.
    for (int t = 0; t < c.ntiles; t++) n += c.tile_has_diff[t] != 0;
    return n;
}

// First and last differing byte of two runs of len bytes; false when equal.
bool diff_span(const char *a, const char *b, int len, int *first, int *last) {
    int i = 0;
    while (i < len && a[i] == b[i]) i++;
    if (i == len) return false;
    // The backward search needs no further bound: byte i is known to differ, so j stops there at
    // the latest. Bytes 2 and 5 differing out of 8 give first 2 and last 5.
    int j = len - 1;
    while (j > i && a[j] == b[j]) j--;
    *first = i;
    *last = j;
    return true;
}

// A scan-line segment of tile t at line y, w pixels wide, differs only
// inside one blackout rectangle: not a change anyone may see.
bool diff_hidden(const PollContext &c, int t, int x, int y, int w, const char *src,
                 const char *dst) {
    int fb, lb;
    if (!diff_span(src, dst, w * c.Bpp, &fb, &lb)) return false;
    // From bytes to pixels within the segment: with Bpp 4, bytes 40 to 83 are pixels 10 to 20. A
    // rectangle spanning columns 8 to 24 of the tile hides them; two rectangles that only cover
    // them together do not, and the tile is then marked.
    int first = fb / c.Bpp, last = lb / c.Bpp;
    const TileBlackoutEntry &e = c.tile_blackout[t];
    for (int k = 0; k < e.count; k++) {
        const BlackoutRect &r = e.bo[k];
        if (r.y1 <= y && y < r.y2 && r.x1 - x <= first && last < r.x2 - x) return true;
    }
    return false;
}

bool segment_hidden(const PollContext &c, int t, int y, int w) {
    const TileBlackoutEntry &e = c.tile_blackout[t];
    for (int k = 0; k < e.count; k++) {
        const BlackoutRect &r = e.bo[k];
        if (r.x2 - r.x1 >= w && r.y1 <= y && y < r.y2) return true;
    }
    return false;
}

void ensure_run_arrays(PollContext &c) {
    // The arrays are rebuilt only when the number of columns changes. They have one entry more
    // than that because copy_tiles numbers the tiles of a run from 1, and a run may fill the row.
    if (c.run_arrays_for == c.ntiles_x) return;
    size_t n = static_cast<size_t>(c.ntiles_x) + 1;
    rfbLog("copy_tiles: allocating first_line at size %d\n", c.ntiles_x + 1);
    c.first_line.assign(n, -1);
    c.last_line.assign(n, -1);
    c.left_diff.assign(n, 0);
    c.right_diff.assign(n, 0);
    c.run_arrays_for = c.ntiles_x;
}

// Turns a tile's changed box into screen coordinates. With tile_x 32, tile column 2 and changed
// columns 5 to 9, x is 69 and w is 5. A first_x of -1 means the columns were not tracked, so the
// full tile width is taken and then cut at the screen's edge.
UpdateHint tile_rect(const PollContext &c, int tx, int ty, const TileChangeBox &b) {
    UpdateHint h;
    h.x = tx * c.tile_x + std::max<int>(b.first_x, 0);
    h.y = ty * c.tile_y + b.first_line;
    h.w = b.first_x < 0 ? c.tile_x : b.last_x - b.first_x + 1;
    h.h = b.last_line - b.first_line + 1;
    h.w = std::min(h.w, c.dpy_x - h.x);
    h.h = std::min(h.h, c.dpy_y - h.y);
    return h;
}

void widen(UpdateHint &a, const UpdateHint &b) {
    // The far corners must be taken before a.x and a.y move, or the width and height would be
    // measured from the wrong origin.
    int x2 = std::max(a.x + a.w, b.x + b.w), y2 = std::max(a.y + a.h, b.y + b.h);
    a.x = std::min(a.x, b.x);
    a.y = std::min(a.y, b.y);
    a.w = x2 - a.x;
    a.h = y2 - a.y;
}

// Copies with one tile per read; an edge change marks the neighbour below
// or to the right, which the same sweep then reaches.
int forward_single(PollContext &c) {
    for (int y = 0; y < c.ntiles_y; y++) {
        for (int x = 0; x < c.ntiles_x; x++) {
            int t = x + y * c.ntiles_x;
            if (!c.tile_has_diff[t]) continue;
            if (copy_tiles(c, x, y, 1) < 0) return -1;
            // copy_tiles clears the mark when nothing differs. Its tile_region entry is then left
            // over from an earlier copy and must not be used.
            if (!c.tile_has_diff[t]) continue;
            const TileChangeBox &b = c.tile_region[t];
            if (b.bot_diff && y + 1 < c.ntiles_y && !c.tile_has_diff[t + c.ntiles_x])
                c.tile_has_diff[t + c.ntiles_x] = 2;
            if (b.right_diff && x + 1 < c.ntiles_x && !c.tile_has_diff[t + 1])
                c.tile_has_diff[t + 1] = 2;
        }
    }
    return 0;
}

// Copies each row's runs of marked tiles with one read per run.
int forward_runs(PollContext &c) {
    for (int y = 0; y < c.ntiles_y; y++) {
        int start = 0, len = 0;
        // The extra step at x == ntiles_x closes a run that reaches the right edge. There t
        // already points into the next row, hence the bounds test before each use of it.
        for (int x = 0; x <= c.ntiles_x; x++) {
            int t = x + y * c.ntiles_x;
            if (x < c.ntiles_x && c.tile_has_diff[t]) {
                if (len == 0) start = x;
                len++;
                continue;
            }
            if (len == 0) continue;
            if (copy_tiles(c, start, y, len) < 0) return -1;
            // The row below is marked before the outer loop gets to it, so these tiles join its
            // runs.
            for (int k = start; k < start + len; k++) {
                int tk = k + y * c.ntiles_x;
                if (c.tile_has_diff[tk] && c.tile_region[tk].bot_diff && y + 1 < c.ntiles_y &&
                    !c.tile_has_diff[tk + c.ntiles_x])
                    c.tile_has_diff[tk + c.ntiles_x] = 2;
            }
            int tl = start + len - 1 + y * c.ntiles_x;
            if (x < c.ntiles_x && c.tile_has_diff[tl] && c.tile_region[tl].right_diff) {
                // The change runs past the run's right edge: the next tile
                // is read even though the line scan did not see it.
                if (!c.tile_has_diff[t]) c.tile_has_diff[t] = 2;
                // The pulled-in tile opens a new run that can still grow. If tiles 3 to 5 were
                // copied, 5 changed at its right edge and 7 is marked, the next run is 6 to 7.
                start = x;
                len = 1;
            } else {
                len = 0;
            }
        }
    }
    return 0;
}

// Rows bottom to top, tiles right to left: changes at a top or left edge
// pull in the neighbour there, which a forward sweep cannot reach.
int backward_sweep(PollContext &c) {
    for (int y = c.ntiles_y - 1; y >= 0; y--) {
        for (int x = c.ntiles_x - 1; x >= 0; x--) {
            int t = x + y * c.ntiles_x;
            if (!c.tile_has_diff[t]) continue;
            if (y > 0) {
                int u = t - c.ntiles_x;
                // tile_tried keeps a neighbour already read and found equal from being read again.
                // One that does differ keeps its mark and is visited later in this sweep, so a
                // change can spread up and left over many tiles.
                if (!c.tile_has_diff[u] && !c.tile_tried[u] && c.tile_region[t].top_diff) {
                    c.tile_has_diff[u] = 2;
                    if (copy_tiles(c, x, y - 1, 1) < 0) return -1;
                }
            }
            if (x > 0) {
                int u = t - 1;
                if (!c.tile_has_diff[u] && !c.tile_tried[u] && c.tile_region[t].left_diff) {
                    c.tile_has_diff[u] = 2;
                    if (copy_tiles(c, x - 1, y, 1) < 0) return -1;
                }
            }
        }
    }
    return 0;
}

}  // namespace

// Has to come before the first scan of a pass. A stale tile_tried would stop the sweeps from
// reading a neighbour, and a stale tile_copied would let build_hints use an old box. tile_region
// is not cleared, so it counts only for tiles copied in this pass.
void poll_clear_marks(PollContext &c) {
    size_t n = static_cast<size_t>(c.ntiles);
    memset(c.tile_has_diff, 0, n);
    memset(c.tile_has_xdamage_diff, 0, n);
    memset(c.tile_tried, 0, n);
    memset(c.tile_copied, 0, n);
    memset(c.tile_row_has_xdamage_diff, 0, static_cast<size_t>(c.ntiles_y));
}

// Compares one line per tile row, starting at ystart, and returns the number of marked tiles, or
// -1 when a read fails. A rescan keeps earlier marks and includes them in the count, except in
// rows that hint_skip passes over. A short last row is sampled only by offsets inside it: with
// 1080 lines and tile_y 32 it starts at 1056, so offsets 24 to 31 miss it.
int scan_display(PollContext &c, int ystart, int rescan) {
    if (!c.main_fb) {
        rfbLog("scan_display: no main_fb!\n");
        return 0;
    }
    const int row_bytes = c.dpy_x * c.Bpp;
    const bool cut = c.blackouts > 0 && c.tile_blackout;
    int count = 0;
    ReadLock lock(c.lock);
    for (int y = ystart; y < c.dpy_y; y += c.tile_y) {
        if (c.hint_skip) {
            c.XD_tot++;
            if (c.hint_skip(y)) {
                c.XD_skip++;
                continue;
            }
        }
        const char *dst = fb_at(c, 0, y);
        const char *src = nullptr;
        int src_bpl = 0;
        if (!read_in_place(c, 0, y, &src, &src_bpl)) {
            if (c.read(c.scanline, 0, y, c.dpy_x, 1) < 0) return -1;
            src = c.scanline->data;
        }
        // Taken after the source lock, as in copy_screen_frame; keep that order wherever both are
        // held. It is released after each line, so other users of main_fb need not wait for the
        // whole scan.
        ReadLock fb_lock(c.fb_lock);
        const bool same = memcmp(src, dst, static_cast<size_t>(row_bytes)) == 0;
        // Damage marks on an equal line are not lost, as poll_add_damage_tiles picks them up
        // later. A rescan goes on even so, because it has to count the marks already set.
        if (same && !rescan) continue;
        const int trow = (y / c.tile_y) * c.ntiles_x;
        for (int x = 0; x < c.dpy_x; x += c.tile_x) {
            const int t = x / c.tile_x + trow;
            const int w = std::min(c.tile_x, c.dpy_x - x);
            if (cut) {
                int cover = c.tile_blackout[t].cover;
                // Cover 2 drops the tile without comparing it; with cover 1 the tile's rectangles
                // decide.
                if (cover == 2) {
                    c.tile_has_diff[t] = 0;
                    continue;
                }
                if (cover == 1 && segment_hidden(c, t, y, w)) {
                    if (rescan)
                        count += c.tile_has_diff[t];
                    else
                        c.tile_has_diff[t] = 0;
                    continue;
                }
            }
            bool forced = false;
            if (rescan) {
                if (same || c.tile_has_diff[t]) {
                    count += c.tile_has_diff[t];
                    continue;
                }
            } else if (c.xdamage_tile_count > 0 && c.tile_has_xdamage_diff[t]) {
                // The value 2 says this damage has been dealt with by the scan, so
                // poll_add_damage_tiles will not add it to the count again.
                c.tile_has_xdamage_diff[t] = 2;
                forced = true;
            }
            const char *s = src + x * c.Bpp, *d = dst + x * c.Bpp;
            // A tile with reported damage is marked even when this line is equal, since the change
            // may lie on another of its lines. copy_tiles then compares the whole tile.
            if (!forced && memcmp(s, d, static_cast<size_t>(w) * c.Bpp) == 0) continue;
            if (cut && c.tile_blackout[t].cover == 1 && diff_hidden(c, t, x, y, w, s, d)) {
                c.tile_has_diff[t] = 0;
                continue;
            }
            c.tile_has_diff[t] = 1;
            count++;
        }
    }
    return count;
}

// Marks the damaged tiles that the sampled line did not show and returns n plus those not yet
// counted. Without them a change that misses the sampled line would wait for a later pass.
int poll_add_damage_tiles(PollContext &c, int n) {
    if (c.xdamage_tile_count <= 0) return n;
    for (int t = 0; t < c.ntiles; t++) {
        if (!c.tile_has_xdamage_diff[t] || c.tile_has_diff[t]) continue;
        c.tile_has_diff[t] = 1;
        if (c.tile_has_xdamage_diff[t] == 1) {
            c.tile_has_xdamage_diff[t] = 2;
            n++;
        }
    }
    return n;
}

// Reads n tiles side by side, compares them with main_fb and copies the changed lines. Returns 1
// when something was copied, 0 when nothing was, -1 on a failed read. The marks of the run are
// rewritten to what the comparison found, so a mark going in is only a suspicion.
int copy_tiles(PollContext &c, int tx, int ty, int n) {
    if (suspended(c)) return 0;
    ensure_run_arrays(c);
    const int Bpp = c.Bpp;
    const int x0 = tx * c.tile_x, y0 = ty * c.tile_y;
    const int W = std::min(n * c.tile_x, c.dpy_x - x0);
    // The last tile may be cut by the screen's edge. With dpy_x 1000, tile_x 32, tx 30 and n 2, x0
    // is 960, W is 40 and last_w is 8.
    const int last_w = x0 + n * c.tile_x > c.dpy_x ? W - c.tile_x * (n - 1) : c.tile_x;
    const int H = std::min(c.tile_y, c.dpy_y - y0);
    const int t0 = tx + ty * c.ntiles_x;
    const bool cut = c.blackouts > 0 && c.tile_blackout;
    // Indexed by run length: entry n is the image used for a read of n tiles.
    XImage *img = c.tile_row ? c.tile_row[n] : nullptr;
    if (!img || W <= 0 || H <= 0) return 0;

    if (cut && c.tile_blackout[t0].cover == 2) {
        c.tile_has_diff[t0] = 0;
        return 0;
    }
    {
        ReadLock lock(c.lock);
        // The source lock is dropped once the pixels are in img. Comparison and copy both use this
        // image, so what gets copied is exactly what was compared.
        if (c.read(img, x0, y0, W, H) < 0) return -1;
    }
    const int bpl = img->bytes_per_line;
    char *data = img->data;
    if (cut && c.tile_blackout[t0].cover == 1) {
        const TileBlackoutEntry &e = c.tile_blackout[t0];
        for (int k = 0; k < e.count; k++) {
            const BlackoutRect &r = e.bo[k];
            // Rectangles are shifted from screen to tile coordinates and clipped. One that misses
            // the tile gives an empty range, and the c1 < c2 test keeps a negative width from
            // becoming a huge size.
            int c1 = std::max(r.x1 - x0, 0), c2 = std::min(r.x2 - x0, c.tile_x);
            int l1 = std::max(r.y1 - y0, 0), l2 = std::min(r.y2 - y0, H);
            for (int l = l1; l < l2 && c1 < c2; l++)
                memset(data + l * bpl + c1 * Bpp, 0, static_cast<size_t>(c2 - c1) * Bpp);
        }
    }

    ReadLock fb_lock(c.fb_lock);
    auto width_of = [&](int k) { return k == n ? last_w : c.tile_x; };
    auto seg_differs = [&](int k, int line, int off_px, int w_px) {
        // k counts from 1, so the first tile of the run starts at byte 0.
        long o = static_cast<long>((k - 1) * c.tile_x + off_px) * Bpp;
        return memcmp(data + line * bpl + o, fb_at(c, x0, y0 + line) + o,
                      static_cast<size_t>(w_px) * Bpp) != 0;
    };
    int *first_line = c.first_line.data(), *last_line = c.last_line.data();
    short *left = c.left_diff.data(), *right = c.right_diff.data();

    // First changed line of each tile.
    for (int k = 1; k <= n; k++) first_line[k] = -1;
    // Tiles still without a changed line; the search ends as soon as there are none. For longer
    // runs one comparison of the full width passes over equal lines cheaply.
    int pending = n;
    for (int line = 0; line < H && pending; line++) {
        if (n > 1 && memcmp(data + line * bpl, fb_at(c, x0, y0 + line),
                            static_cast<size_t>(W) * Bpp) == 0)
            continue;
        for (int k = 1; k <= n; k++) {
            if (first_line[k] < 0 && seg_differs(k, line, 0, width_of(k))) {
                first_line[k] = line;
                pending--;
            }
        }
    }
    // Set for equal tiles too, so that later steps do not read them again.
    for (int k = 1; k <= n; k++) c.tile_tried[t0 + k - 1] = 1;
    if (pending == n) {
        for (int k = 1; k <= n; k++) c.tile_has_diff[t0 + k - 1] = 0;
        return 0;
    }
    int first_min = H;
    for (int k = 1; k <= n; k++) {
        // Also turns a 2 from a neighbour back into a plain 1, or into 0 when the tile proved
        // equal.
        c.tile_has_diff[t0 + k - 1] = first_line[k] >= 0;
        if (first_line[k] >= 0) first_min = std::min(first_min, first_line[k]);
    }

    // Last changed line, searched from the bottom.
    int open = 0;
    for (int k = 1; k <= n; k++) {
        last_line[k] = first_line[k];
        open += first_line[k] >= 0;
    }
    for (int line = H - 1; line > first_min && open; line--) {
        for (int k = 1; k <= n; k++) {
            if (first_line[k] < 0 || last_line[k] != first_line[k] || line <= first_line[k])
                continue;
            if (seg_differs(k, line, 0, width_of(k))) {
                last_line[k] = line;
                open--;
            }
        }
    }
    int last_max = first_min;
    for (int k = 1; k <= n; k++) last_max = std::max(last_max, last_line[k]);

    // Edge strips: a change at a tile's side hints that it goes on beyond.
    // Outside first..last_line the tile is unchanged, so only those lines
    // need looking at.
    for (int k = 1; k <= n; k++) {
        left[k] = right[k] = 0;
        if (first_line[k] < 0) continue;
        const int tw = width_of(k);
        // A last tile no wider than the strip gets no side flags.
        if (k == n && tw <= c.tile_fuzz) continue;
        const int fuzz = std::min(c.tile_fuzz, tw);
        for (int line = first_line[k]; line <= last_line[k] && !(left[k] && right[k]); line++) {
            if (!left[k] && seg_differs(k, line, 0, fuzz)) left[k] = 1;
            if (!right[k] && seg_differs(k, line, tw - fuzz, fuzz)) right[k] = 1;
        }
    }

    // Copy the changed lines of the run into main_fb; for a single tile note
    // the columns that changed, so its hint can be narrower than the tile.
    int first_x = -1, last_x = -1;
    const size_t row_bytes = static_cast<size_t>(W) * Bpp;
    for (int line = first_min; line <= last_max; line++) {
        char *s = data + line * bpl, *d = fb_at(c, x0, y0 + line);
        if (n == 1) {
            int fb, lb;
            // This must run before the memcpy below, after which the line would compare equal. The
            // columns are widened over all lines, giving one box for the tile.
            if (diff_span(s, d, static_cast<int>(row_bytes), &fb, &lb)) {
                int fx = fb / Bpp, lx = lb / Bpp;
                if (first_x < 0 || fx < first_x) first_x = fx;
                if (last_x < 0 || lx > last_x) last_x = lx;
            }
        }
        // The full run width is copied, even across tiles that did not change on this line; their
        // bytes are equal already.
        memcpy(d, s, row_bytes);
    }

    for (int k = 1; k <= n; k++) {
        if (first_line[k] < 0) continue;
        TileChangeBox &b = c.tile_region[t0 + k - 1];
        b.first_line = static_cast<short>(first_line[k]);
        b.last_line = static_cast<short>(last_line[k]);
        // Stays -1 for a run of several tiles, which tile_rect takes as the full width.
        b.first_x = static_cast<short>(first_x);
        b.last_x = static_cast<short>(last_x);
        b.top_diff = first_line[k] < c.tile_fuzz;
        // Measured from H, so it also holds in a short last row. With H 32 and tile_fuzz 2, a last
        // changed line of 30 or 31 counts as the bottom edge.
        b.bot_diff = last_line[k] > H - c.tile_fuzz - 1;
        b.left_diff = left[k];
        b.right_diff = right[k];
        c.tile_copied[t0 + k - 1] = 1;
    }
    return 1;
}

// Copies the display into main_fb without comparing and marks the whole screen. Returns 0 both
// after a copy and when there was nothing it could do, and -1 only for a failed read. The
// fs_factor test also guards the division below.
int copy_screen_frame(PollContext &c) {
    if (!c.fs_factor || suspended(c) || !c.main_fb || !c.fullscreen) return 0;
    if (c.debug_tiles) fprintf(stderr, "copy_screen\n");
    const int h = c.dpy_y / c.fs_factor;
    const size_t row_bytes = static_cast<size_t>(c.dpy_x) * c.Bpp;
    {
        ReadLock lock(c.lock);
        const char *src = nullptr;
        int bpl = 0;
        if (read_in_place(c, 0, 0, &src, &bpl)) {
            // Memory read where it lies holds every stripe, one after the
            // other: one copy, shared out among threads, since the source
            // comes from memory rather than from a cache a read just warmed.
            // With equal strides the rows' padding comes along, as one block.
            ReadLock fb_lock(c.fb_lock);
            copy_rows(c.main_fb, c.main_bpl, src, bpl,
                      bpl == c.main_bpl ? static_cast<size_t>(bpl) : row_bytes, h * c.fs_factor);
        } else {
            for (int i = 0; i < c.fs_factor; i++) {
                if (c.read(c.fullscreen, 0, i * h, c.dpy_x, h) < 0) return -1;
                src = c.fullscreen->data;
                bpl = c.fullscreen->bytes_per_line;
                char *dst = fb_at(c, 0, i * h);
                ReadLock fb_lock(c.fb_lock);
                // With equal strides the stripe goes over in one block, padding included;
                // otherwise each row is placed separately.
                if (bpl == c.main_bpl) {
                    memcpy(dst, src, static_cast<size_t>(h) * bpl);
                } else {
                    for (int l = 0; l < h; l++)
                        memcpy(dst + static_cast<long>(l) * c.main_bpl, src + static_cast<long>(l) * bpl,
                               row_bytes);
                }
            }
        }
    }
    // Blanking comes before the mark, so viewers are not told of the new frame while hidden areas
    // still show in it.
    if (c.blackouts && c.blank_blackouts) c.blank_blackouts();
    if (c.mark) c.mark(0, 0, c.dpy_x, c.dpy_y);
    return 0;
}

// Grows a run of marked tiles by one: run counts the marked tiles in a row up to (x, y), and once
// it reaches grow_fill the neighbour (u, v) is read. With grow_fill 3 and tiles 4 to 6 marked,
// tile 7 is read; if it differs it is marked, and the next call goes on to 8.
int island_try(PollContext &c, int x, int y, int u, int v, int *run) {
    const int n = x + y * c.ntiles_x, m = u + v * c.ntiles_x;
    if (c.tile_has_diff[n])
        (*run)++;
    else
        *run = 0;
    if (c.tile_has_diff[n] && !c.tile_has_diff[m] && !c.tile_tried[m] && *run >= c.grow_fill) {
        int r = copy_tiles(c, u, v, 1);
        if (r < 0) return r;
    }
    return 0;
}

// Reads the unmarked tiles between two marked ones when there are at most gaps_fill of them. With
// gaps_fill 4 and tiles 2 and 5 marked, the call for 5 finds a gap of 2 and reads 4, then 3. Tiles
// before the first marked one are no gap, which is what seen records.
int gap_try(PollContext &c, int x, int y, int *gap, int *seen, int along_x) {
    const int t = x + y * c.ntiles_x;
    if (!c.tile_has_diff[t]) {
        if (*seen) (*gap)++;
        return 0;
    }
    int filled = 0;
    if (*seen && *gap >= 1 && *gap <= c.gaps_fill) {
        for (int i = 1; i <= *gap; i++) {
            int gx = along_x ? x - i : x, gy = along_x ? y : y - i;
            if (c.tile_tried[gx + gy * c.ntiles_x]) continue;
            int r = copy_tiles(c, gx, gy, 1);
            if (r < 0) return r;
        }
        filled = 1;
    }
    *gap = 0;
    *seen = 1;
    return filled;
}

int build_hints(PollContext &c) {
    int nh = 0;
    for (int ty = 0; ty < c.ntiles_y; ty++) {
        bool open = false;
        UpdateHint cur{};
        for (int tx = 0; tx < c.ntiles_x; tx++) {
            int t = tx + ty * c.ntiles_x;
            // Both tests are needed: a tile can keep its mark without having been copied when the
            // pass is suspended midway, and its box would then be old.
            if (c.tile_has_diff[t] && c.tile_copied[t]) {
                UpdateHint r = tile_rect(c, tx, ty, c.tile_region[t]);
                if (open) {
                    widen(cur, r);
                } else {
                    cur = r;
                    open = true;
                }
            } else if (open) {
                // An unmarked tile or the end of the row closes the rectangle, so hints never span
                // tile rows.
                c.hint_list[nh++] = cur;
                open = false;
            }
        }
        if (open) c.hint_list[nh++] = cur;
    }
    c.hint_count = nh;
    return nh;
}

PollOutcome poll_copy_changes(PollContext &c, int scan_count, int n) {
    PollOutcome out;
    // Leaves both progress flags clear and no hints behind, since callers return at once on an
    // abort.
    auto abort_pass = [&]() {
        set_flag(c.scan_in_progress, 0);
        set_flag(c.fb_copy_in_progress, 0);
        out.aborted = true;
        out.count = 0;
        c.hint_count = 0;
        return out;
    };
    c.hint_count = 0;

    // Many changed tiles: sample more lines, and past fs_frac read it all.
    const double frac1 = (c.fs_factor && c.fs_frac <= 0.1) ? c.fs_frac / 2 : 0.1;
    // With fs_frac 0.75 and 2040 tiles, more than 204 marked tiles bring a second sample, and more
    // than 1530 go straight to the full copy.
    if (n > frac1 * c.ntiles) {
        if (!c.fs_factor || n <= c.fs_frac * c.ntiles) {
            // The index runs against scan_count: at 3 the first scan used offset 24, this one uses
            // 13, and the two later rescans use 4 and 18.
            int n2 = scan_display(c, scanlines[(32 - scan_count) % 32], 1);
            if (n2 < 0) return abort_pass();
            // At least 35 percent more tiles than before suggests the change is still being
            // uncovered, so another line is sampled: from 300 that means 405 or more.
            if (n2 >= 1.35 * n) {
                n2 = scan_display(c, scanlines[(39 - scan_count) % 32], 1);
                if (n2 < 0) return abort_pass();
            }
            n = n2;
        }
        set_flag(c.scan_in_progress, 0);
        if (c.fs_factor && n > c.fs_frac * c.ntiles) {
            int r;
            {
                // The scope ends before flush_pointer, because queued pointer events wait until
                // the copy is over.
                Flag copying(c.fb_copy_in_progress, 1);
                r = copy_screen_frame(c);
            }
            if (r < 0) return abort_pass();
            if (c.flush_pointer) c.flush_pointer();
            out.count = n;
            // No hints are built on this path, as copy_screen_frame has already marked the whole
            // screen.
            out.full_copy = true;
            return out;
        }
    }

    set_flag(c.scan_in_progress, 0);
    if (suspended(c)) return abort_pass();
    if (n == 0) {
        // Nothing was seen: no sweep, rescan or heuristic can start, and
        // an idle screen is the common case.
        if (c.flush_pointer) c.flush_pointer();
        return out;
    }
    set_flag(c.fb_copy_in_progress, 1);
    // A run can be as long as a row, so runs are used only when tile_shm_count reaches ntiles_x.
    const bool single = c.single_copytile || c.tile_shm_count < c.ntiles_x;
    if ((single ? forward_single(c) : forward_runs(c)) < 0) return abort_pass();

    if (suspended(c)) {
        // Zero skips the remaining heuristics, yet tiles copied before the suspension still get
        // their hints below.
        n = 0;
    } else {
        if (backward_sweep(c) < 0) return abort_pass();
        n = count_marked(c);
    }

    // Above 2 percent of the tiles, 41 or more of 2040, one more line is sampled to catch changed
    // tiles the sweeps did not reach.
    if (n > 0.02 * c.ntiles) {
        int r;
        {
            Flag scanning(c.scan_in_progress, 1);
            r = scan_display(c, scanlines[(45 - scan_count) % 32], 1);
        }
        if (r < 0) return abort_pass();
        if (suspended(c)) {
            n = 0;
        } else {
            for (int y = 0; y < c.ntiles_y; y++) {
                for (int x = 0; x < c.ntiles_x; x++) {
                    int t = x + y * c.ntiles_x;
                    // Tiles copied earlier in the pass are left alone; only those the rescan has
                    // just marked are read.
                    if (c.tile_has_diff[t] && !c.tile_copied[t] && copy_tiles(c, x, y, 1) < 0)
                        return abort_pass();
                }
            }
            n = count_marked(c);
        }
    }

    if (c.grow_fill > 0 && n > 4) {
        for (int y = 0; y < c.ntiles_y; y++) {
            int run = 0;
            for (int x = 0; x <= c.ntiles_x - 2; x++)
                if (island_try(c, x, y, x + 1, y, &run) < 0) return abort_pass();
        }
        for (int y = 0; y < c.ntiles_y; y++) {
            int run = 0;
            // The same growth from right to left, with the run counted afresh in each row.
            for (int x = c.ntiles_x - 1; x >= 1; x--)
                if (island_try(c, x, y, x - 1, y, &run) < 0) return abort_pass();
        }
        n = count_marked(c);
    }

    if (c.gaps_fill > 0 && n > 4) {
        for (int y = 0; y < c.ntiles_y; y++) {
            int gap = 0, seen = 0;
            for (int x = 0; x < c.ntiles_x; x++)
                if (gap_try(c, x, y, &gap, &seen, 1) < 0) return abort_pass();
        }
        // The columns come after the rows and see the tiles that the row pass has just marked.
        for (int x = 0; x < c.ntiles_x; x++) {
            int gap = 0, seen = 0;
            for (int y = 0; y < c.ntiles_y; y++)
                if (gap_try(c, x, y, &gap, &seen, 0) < 0) return abort_pass();
        }
        n = count_marked(c);
    }

    set_flag(c.fb_copy_in_progress, 0);
    if (c.flush_pointer) c.flush_pointer();
    if (c.blackouts > 0 && c.tile_blackout) {
        for (int t = 0; t < c.ntiles; t++)
            if (c.tile_blackout[t].cover == 2) c.tile_has_diff[t] = 0;
    }

    build_hints(c);
    if (c.mark) {
        for (int i = 0; i < c.hint_count; i++) {
            const UpdateHint &h = c.hint_list[i];
            // The mark hook takes a far corner just past the rectangle, hence x + w and y + h. By
            // now main_fb holds all the copied lines.
            c.mark(h.x, h.y, h.x + h.w, h.y + h.h);
        }
    }
    out.count = n;
    return out;
}
