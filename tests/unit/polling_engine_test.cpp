// The change finder on two plain buffers: a source picture and the server's
// copy of it, with no LibVNCServer screen behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framebuffer/polling_engine.h"
#include "framebuffer/tiles.h"

namespace {

struct Rect {
    int x1, y1, x2, y2;
    bool operator==(const Rect &o) const {
        return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2;
    }
};

std::ostream &operator<<(std::ostream &os, const Rect &r) {
    return os << "(" << r.x1 << "," << r.y1 << ")-(" << r.x2 << "," << r.y2 << ")";
}

// An image record with its own pixels.
struct OwnedImage {
    XImage img{};
    std::vector<char> pixels;
    OwnedImage(int w, int h, int Bpp) : pixels(static_cast<size_t>(w) * h * Bpp) {
        img.width = w;
        img.height = h;
        img.bits_per_pixel = Bpp * 8;
        img.bytes_per_line = w * Bpp;
        img.data = pixels.data();
        img.bitmap_unit = -1;
    }
};

// A source picture, the main_fb copy, the tile arrays and the images, wired
// into a PollContext the way the server wires its globals.
struct Frame {
    int W, H;
    std::vector<uint32_t> src, fb;
    int ntx, nty, nt;
    std::vector<unsigned char> has_diff, xd, xd_row, tried, copied;
    std::vector<TileChangeBox> region;
    std::vector<UpdateHint> hints;
    std::vector<TileBlackoutEntry> bo;
    std::unique_ptr<OwnedImage> line, full;
    std::vector<std::unique_ptr<OwnedImage>> rows;
    std::vector<XImage *> row_ptrs;
    std::vector<Rect> marks;
    int line_reads = 0, tile_reads = 0;
    PollContext c;
    int scan_in = 0, copy_in = 0;

    Frame(int w, int h, int fs_factor = 1, bool runs = true) : W(w), H(h) {
        src.assign(static_cast<size_t>(w) * h, 0x00102030u);
        fb = src;
        ntx = (w - 1) / 32 + 1;
        nty = (h - 1) / 32 + 1;
        nt = ntx * nty;
        has_diff.assign(nt, 0);
        xd.assign(nt, 0);
        xd_row.assign(nty, 0);
        tried.assign(nt, 0);
        copied.assign(nt, 0);
        region.assign(nt, TileChangeBox{});
        hints.assign(nt, UpdateHint{});
        bo.assign(nt, TileBlackoutEntry{});
        line = std::make_unique<OwnedImage>(w, 1, 4);
        if (fs_factor) full = std::make_unique<OwnedImage>(w, h / fs_factor, 4);
        row_ptrs.assign(ntx + 1, nullptr);
        int made = runs ? ntx : 1;
        for (int n = 1; n <= made; n++) {
            rows.push_back(std::make_unique<OwnedImage>(32 * n, 32, 4));
            row_ptrs[n] = &rows.back()->img;
        }

        c.dpy_x = w;
        c.dpy_y = h;
        c.Bpp = 4;
        c.main_fb = reinterpret_cast<char *>(fb.data());
        c.main_bpl = w * 4;
        c.ntiles_x = ntx;
        c.ntiles_y = nty;
        c.ntiles = nt;
        c.fs_factor = fs_factor;
        c.tile_has_diff = has_diff.data();
        c.tile_has_xdamage_diff = xd.data();
        c.tile_row_has_xdamage_diff = xd_row.data();
        c.tile_tried = tried.data();
        c.tile_copied = copied.data();
        c.tile_region = region.data();
        c.hint_list = hints.data();
        c.tile_blackout = bo.data();
        c.scanline = &line->img;
        c.fullscreen = full ? &full->img : nullptr;
        c.tile_row = row_ptrs.data();
        c.tile_shm_count = made;
        c.scan_in_progress = &scan_in;
        c.fb_copy_in_progress = &copy_in;
        c.read = [this](XImage *img, int x, int y, int rw, int rh) {
            (rh == 1 && img == c.scanline ? line_reads : tile_reads)++;
            for (int r = 0; r < rh; r++)
                memcpy(img->data + r * img->bytes_per_line, &src[(y + r) * W + x],
                       static_cast<size_t>(rw) * 4);
            return 0;
        };
        c.mark = [this](int x1, int y1, int x2, int y2) { marks.push_back({x1, y1, x2, y2}); };
    }

    void set(int x, int y, uint32_t v = 0xffffffffu) { src[y * W + x] = v; }
    void fill(int x1, int y1, int x2, int y2, uint32_t v = 0xffffffffu) {
        for (int y = y1; y < y2; y++)
            for (int x = x1; x < x2; x++) set(x, y, v);
    }
    uint32_t fb_at(int x, int y) const { return fb[y * W + x]; }
    bool in_sync() const { return src == fb; }

    // One full pass at index sc of the scan-line order, as the server runs it.
    PollOutcome pass(int sc) {
        marks.clear();
        line_reads = tile_reads = 0;
        poll_clear_marks(c);
        int n = scan_display(c, scanlines[sc], 0);
        if (n < 0) {
            PollOutcome failed;
            failed.aborted = true;
            return failed;
        }
        n = poll_add_damage_tiles(c, n);
        return poll_copy_changes(c, sc, n);
    }
};

int order_index(int offset) {
    for (int i = 0; i < 32; i++)
        if (scanlines[i] == offset) return i;
    return -1;
}

TEST(ScanLineOrder, VisitsEveryLineOfABandOnce) {
    std::set<int> seen(scanlines, scanlines + 32);
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), 31);
    EXPECT_EQ(scanlines[1], 16);  // the first pass after start
}

// A one-pixel change on any line of a band is found by the pass whose offset
// is that line, not before, and then only its pixel is reported.
TEST(PollingEngine, OnePixelOnAnyBandLineIsFoundWhenItsOffsetComesRound) {
    for (int line = 0; line < 32; line++) {
        SCOPED_TRACE("line " + std::to_string(line));
        Frame f(320, 240);
        const int y = 64 + line;
        f.set(45, y);
        int sc = 0, found_after = -1;
        for (int k = 1; k <= 32; k++) {
            sc = (sc + 1) % 32;
            PollOutcome out = f.pass(sc);
            if (out.count) {
                found_after = k;
                EXPECT_EQ(out.count, 1);
                ASSERT_EQ(f.marks.size(), 1u);
                EXPECT_EQ(f.marks[0], (Rect{45, y, 46, y + 1}));
                break;
            }
            EXPECT_TRUE(f.marks.empty());
        }
        int expect = (order_index(line) - 1 + 32) % 32 + 1;
        EXPECT_EQ(found_after, expect);
        EXPECT_TRUE(f.in_sync());
    }
}

TEST(PollingEngine, UnchangedFrameReadsOneLinePerBandAndReportsNothing) {
    for (int sc : {0, 1, 23}) {
        Frame f(300, 250);
        PollOutcome out = f.pass(sc);
        EXPECT_EQ(out.count, 0);
        EXPECT_TRUE(f.marks.empty());
        EXPECT_EQ(f.tile_reads, 0);
        int off = scanlines[sc];
        EXPECT_EQ(f.line_reads, (250 - off + 31) / 32) << "offset " << off;
    }
}

TEST(PollingEngine, OnlyTheChangedTilesAreReported) {
    Frame f(640, 480);
    // Interior changes on line 16 of three bands: none touches a tile edge.
    f.fill(40, 16, 50, 17);    // tile (1,0)
    f.fill(300, 112, 305, 120);  // tile (9,3), lines 16..23
    f.fill(590, 464, 600, 466);  // tile (18,14)
    PollOutcome out = f.pass(1);
    EXPECT_EQ(out.count, 3);
    std::vector<Rect> want = {{40, 16, 50, 17}, {300, 112, 305, 120}, {590, 464, 600, 466}};
    EXPECT_EQ(f.marks, want);
    EXPECT_TRUE(f.in_sync());
    EXPECT_EQ(f.has_diff[1], 1);
    EXPECT_EQ(std::count(f.has_diff.begin(), f.has_diff.end(), 1), 3);
}

// A change reaching into a tile's edge strip pulls in the neighbour there,
// which the line scan did not see; how wide the strip is, is the fuzz.
struct EdgeCase {
    const char *name;
    int fuzz;
    bool runs;
    Rect seen;    // on the scanned line 16 of its band
    Rect hidden;  // in the neighbour, off every line scanned
    bool pulled;
};

TEST(PollingEngine, EdgeChangesGrowIntoNeighbours) {
    const EdgeCase cases[] = {
        {"bottom, fuzz 2", 2, true, {5, 16, 9, 31}, {5, 35, 9, 36}, true},
        {"bottom one line short, fuzz 2", 2, true, {5, 16, 9, 30}, {5, 35, 9, 36}, false},
        {"bottom one line short, fuzz 3", 3, true, {5, 16, 9, 30}, {5, 35, 9, 36}, true},
        {"right, runs", 2, true, {62, 16, 64, 17}, {70, 3, 71, 4}, true},
        {"right, one tile at a time", 2, false, {62, 16, 64, 17}, {70, 3, 71, 4}, true},
        {"right strip missed, fuzz 1", 1, true, {61, 16, 63, 17}, {70, 3, 71, 4}, false},
        {"left", 2, true, {64, 48, 65, 49}, {40, 35, 41, 36}, true},
        {"top", 2, true, {70, 33, 71, 49}, {70, 5, 71, 6}, true},
        {"top strip missed, fuzz 1", 1, true, {70, 33, 71, 49}, {70, 5, 71, 6}, false},
    };
    for (const EdgeCase &e : cases) {
        SCOPED_TRACE(e.name);
        Frame f(320, 256, 1, e.runs);
        f.c.tile_fuzz = e.fuzz;
        f.fill(e.seen.x1, e.seen.y1, e.seen.x2, e.seen.y2);
        f.fill(e.hidden.x1, e.hidden.y1, e.hidden.x2, e.hidden.y2, 0xff00ff00u);
        f.pass(1);
        EXPECT_EQ(f.fb_at(e.seen.x1, e.seen.y1), 0xffffffffu);
        EXPECT_EQ(f.fb_at(e.hidden.x1, e.hidden.y1) == 0xff00ff00u, e.pulled);
        bool marked = false;
        for (const Rect &r : f.marks)
            marked |= r.x1 <= e.hidden.x1 && e.hidden.x1 < r.x2 && r.y1 <= e.hidden.y1 &&
                      e.hidden.y1 < r.y2;
        EXPECT_EQ(marked, e.pulled);
    }
}

// Five changed tiles in a row, each with a small change off the tile edges,
// and hidden changes beside them that no scanned line crosses.
void five_in_a_row(Frame &f, const int *cols) {
    for (int k = 0; k < 5; k++) f.fill(cols[k] * 32 + 10, 16, cols[k] * 32 + 12, 17);
}

struct FillCase {
    const char *name;
    int grow, gaps;
    int cols[5];
    int hidden_col;
    bool copied;
};

TEST(PollingEngine, IslandsAndGapsAreFilled) {
    const FillCase cases[] = {
        {"island after a run of 5, grow 3", 3, 0, {0, 1, 2, 3, 4}, 5, true},
        {"island before a run, backward sweep", 3, 0, {3, 4, 5, 6, 7}, 2, true},
        {"no islands with grow 0", 0, 0, {0, 1, 2, 3, 4}, 5, false},
        {"run shorter than grow", 6, 0, {0, 1, 2, 3, 4}, 5, false},
        {"gap of 2 with gaps 4", 0, 4, {0, 3, 4, 5, 6}, 1, true},
        {"gap of 2 with gaps 1", 0, 1, {0, 3, 4, 5, 6}, 1, false},
        {"no gap filling with gaps 0", 0, 0, {0, 3, 4, 5, 6}, 2, false},
        {"not beyond the last marked tile", 0, 4, {0, 3, 4, 5, 6}, 8, false},
    };
    for (const FillCase &e : cases) {
        SCOPED_TRACE(e.name);
        Frame f(640, 480);  // 300 tiles: five stay below every rescan threshold
        f.c.grow_fill = e.grow;
        f.c.gaps_fill = e.gaps;
        five_in_a_row(f, e.cols);
        const int hx = e.hidden_col * 32 + 20;
        f.set(hx, 5, 0xff0000ffu);
        PollOutcome out = f.pass(1);
        EXPECT_EQ(f.fb_at(hx, 5) == 0xff0000ffu, e.copied);
        EXPECT_EQ(out.count, e.copied ? 6 : 5);
    }
}

TEST(PollingEngine, GapsFillDownColumnsToo) {
    Frame f(640, 480);
    f.c.grow_fill = 0;
    f.c.gaps_fill = 4;
    for (int ty : {0, 3, 4, 5, 6}) f.fill(100, ty * 32 + 16, 102, ty * 32 + 17);
    f.set(110, 2 * 32 + 5, 0xff0000ffu);  // tile (3,2), in the gap
    f.pass(1);
    EXPECT_EQ(f.fb_at(110, 69), 0xff0000ffu);
}

// Tiles changed only on lines the pass's own offset misses are found by the
// rescans: at other offsets when many tiles changed (0.1 of them), and once
// more after copying when over 0.02 of them did.
struct RescanCase {
    const char *name;
    int seen;        // tiles changed on line 16 of their band
    int other_line;  // line of the band where the other tiles changed
    int others;
    bool found;
};

TEST(PollingEngine, RescansFindTilesTheFirstLineMissed) {
    const RescanCase cases[] = {
        {"many changed: rescan at line 21", 40, 21, 20, true},
        {"few changed: no rescan at line 21", 25, 21, 20, false},
        {"after copying, over 0.02: line 22", 7, 22, 1, true},
        {"after copying, at most 0.02: no rescan", 6, 22, 1, false},
    };
    for (const RescanCase &e : cases) {
        SCOPED_TRACE(e.name);
        Frame f(640, 480);  // 300 tiles
        f.c.grow_fill = 0;
        f.c.gaps_fill = 0;
        // Every third tile, so no two touch; changes stay off tile edges.
        int k = 0;
        for (int t = 0; t < 300 && k < e.seen + e.others; t += 3, k++) {
            int x = (t % 20) * 32 + 10, y = (t / 20) * 32;
            f.fill(x, y + (k < e.seen ? 16 : e.other_line), x + 2,
                   y + (k < e.seen ? 16 : e.other_line) + 1);
        }
        PollOutcome out = f.pass(1);  // offset 16; rescans at 21, 12, then 22
        EXPECT_EQ(out.count, e.found ? e.seen + e.others : e.seen);
        EXPECT_EQ(f.in_sync(), e.found);
    }
}

struct FullCase {
    const char *name;
    int changed_rows;  // of 15 tile rows, wholly changed
    double fs_frac;
    int fs_factor;
    bool full;
};

TEST(PollingEngine, WholeScreenCopyAboveFsFrac) {
    const FullCase cases[] = {
        {"every tile", 15, 0.75, 1, true},
        {"every tile, 3 stripes", 15, 0.75, 3, true},
        {"12 of 15 rows is above 0.75", 12, 0.75, 1, true},
        {"9 of 15 rows is below 0.75", 9, 0.75, 1, false},
        {"every tile, whole copies off", 15, 1.1, 0, false},
    };
    for (const FullCase &e : cases) {
        SCOPED_TRACE(e.name);
        Frame f(640, 480, e.fs_factor);
        f.c.fs_frac = e.fs_frac;
        f.fill(0, 0, 640, e.changed_rows * 32);
        PollOutcome out = f.pass(5);
        EXPECT_EQ(out.full_copy, e.full);
        EXPECT_TRUE(f.in_sync());
        if (e.full) {
            ASSERT_EQ(f.marks.size(), 1u);
            EXPECT_EQ(f.marks[0], (Rect{0, 0, 640, 480}));
            EXPECT_EQ(out.count, e.changed_rows * 20);
        } else {
            // One hint per changed tile row, the whole width.
            ASSERT_EQ(f.marks.size(), static_cast<size_t>(e.changed_rows));
            for (int r = 0; r < e.changed_rows; r++)
                EXPECT_EQ(f.marks[r], (Rect{0, r * 32, 640, r * 32 + 32}));
        }
    }
}

TEST(PollingEngine, NarrowLastColumn) {
    Frame f(1025, 64);
    EXPECT_EQ(f.ntx, 33);
    f.set(1024, 16);
    PollOutcome out = f.pass(1);
    EXPECT_EQ(out.count, 1);
    ASSERT_EQ(f.marks.size(), 1u);
    EXPECT_EQ(f.marks[0], (Rect{1024, 16, 1025, 17}));
    const TileChangeBox &b = f.region[32];
    EXPECT_EQ(b.left_diff, 0);  // a tile no wider than the fuzz has no edge strips
    EXPECT_EQ(b.right_diff, 0);
    EXPECT_TRUE(f.in_sync());
}

TEST(PollingEngine, DamageHintsSkipLinesAndMarkTiles) {
    Frame f(320, 256);
    int asked = 0;
    f.c.hint_skip = [&](int) {
        asked++;
        return true;
    };
    f.set(100, 100);  // line 100 is on offset 4, not 16
    PollOutcome out = f.pass(1);
    EXPECT_EQ(f.line_reads, 0);
    EXPECT_EQ(asked, 8);
    EXPECT_EQ(f.c.XD_skip, 8);
    EXPECT_EQ(f.c.XD_tot, 8);
    EXPECT_EQ(out.count, 0);

    // A damage mark on tile (3,3) finds the change in the same pass.
    poll_clear_marks(f.c);
    f.marks.clear();
    f.xd[3 + 3 * f.ntx] = 1;
    f.c.xdamage_tile_count = 1;
    int n = scan_display(f.c, scanlines[1], 0);
    n = poll_add_damage_tiles(f.c, n);
    EXPECT_EQ(n, 1);
    out = poll_copy_changes(f.c, 1, n);
    EXPECT_EQ(out.count, 1);
    ASSERT_EQ(f.marks.size(), 1u);
    EXPECT_EQ(f.marks[0], (Rect{100, 100, 101, 101}));
}

TEST(PollingEngine, BlackedOutTilesAreNeverReported) {
    Frame f(320, 256, 1, false);
    f.c.blackouts = 1;
    TileBlackoutEntry &whole = f.bo[1];
    whole.cover = 2;
    whole.count = 1;
    whole.bo[0] = {32, 0, 64, 32};
    TileBlackoutEntry &part = f.bo[2];
    part.cover = 1;
    part.count = 1;
    part.bo[0] = {64, 0, 80, 32};
    // The server's first whole-screen copy leaves the blackouts blank.
    for (int y = 0; y < 32; y++)
        for (int x = 64; x < 80; x++) f.fb[y * f.W + x] = 0;
    f.fill(40, 16, 44, 17);  // inside the hidden tile
    f.fill(66, 16, 70, 17);  // inside the hidden part of tile 2
    PollOutcome out = f.pass(1);
    EXPECT_EQ(out.count, 0);
    EXPECT_TRUE(f.marks.empty());
    EXPECT_NE(f.fb_at(40, 16), 0xffffffffu);

    f.fill(90, 16, 92, 17);  // the visible part of tile 2
    out = f.pass(1);
    EXPECT_EQ(out.count, 1);
    ASSERT_EQ(f.marks.size(), 1u);
    EXPECT_EQ(f.marks[0], (Rect{90, 16, 92, 17}));
    EXPECT_EQ(f.fb_at(66, 16), 0u);  // the hidden part is blanked in main_fb
}

TEST(PollingEngine, FailedReadAbortsThePass) {
    // Line reads succeed, tile and stripe reads fail.
    for (int rows : {15, 2}) {
        SCOPED_TRACE(rows == 15 ? "whole-screen copy" : "tile copy");
        Frame f(640, 480);
        f.fill(0, 0, 640, rows * 32);
        auto inner = f.c.read;
        f.c.read = [&](XImage *img, int x, int y, int w, int h) {
            return h > 1 ? -1 : inner(img, x, y, w, h);
        };
        PollOutcome out = f.pass(1);
        EXPECT_TRUE(out.aborted);
        EXPECT_EQ(out.count, 0);
        EXPECT_TRUE(f.marks.empty());
        EXPECT_EQ(f.scan_in, 0);
        EXPECT_EQ(f.copy_in, 0);
    }
    Frame f(320, 256);
    int reads = 0;
    auto inner = f.c.read;
    f.c.read = [&](XImage *img, int x, int y, int w, int h) {
        return ++reads > 3 ? -1 : inner(img, x, y, w, h);
    };
    EXPECT_EQ(scan_display(f.c, 16, 0), -1);
}

struct FsFactorCase {
    int w, h, bpp;
    long limit;
    int want;
};

// Reading the source in place must not change what a pass finds, copies or
// marks: the same changes polled both ways give the same result, while the
// line scan and the whole-screen copy read nothing into an image.
TEST(PollingEngine, InPlaceReadsFindAndCopyWhatImageReadsDo) {
    struct Case {
        const char *name;
        int x1, y1, x2, y2;   // the change, empty for none
        int fs_factor;
    } cases[] = {
        {"unchanged", 0, 0, 0, 0, 1},
        {"one_pixel", 40, 70, 41, 71, 1},
        {"tile_edges", 30, 30, 66, 98, 1},
        {"most_of_the_screen", 0, 0, 200, 150, 1},
        {"whole_screen_in_stripes", 0, 0, 200, 160, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Frame copied(200, 160, k.fs_factor), in_place(200, 160, k.fs_factor);
        in_place.c.in_place = [&in_place](int x, int y, const char **data, int *bpl) {
            *data = reinterpret_cast<const char *>(&in_place.src[static_cast<size_t>(y) * in_place.W + x]);
            *bpl = in_place.W * 4;
            return true;
        };
        for (Frame *f : {&copied, &in_place}) f->fill(k.x1, k.y1, k.x2, k.y2, 0x00abcdefu);
        for (int sc = 0; sc < 32; sc++) {
            PollOutcome a = copied.pass(sc), b = in_place.pass(sc);
            EXPECT_EQ(a.count, b.count) << "pass " << sc;
            EXPECT_EQ(a.full_copy, b.full_copy) << "pass " << sc;
            EXPECT_EQ(copied.marks, in_place.marks) << "pass " << sc;
            EXPECT_EQ(in_place.line_reads, 0) << "pass " << sc;
            if (b.full_copy) EXPECT_EQ(in_place.tile_reads, 0) << "pass " << sc;
        }
        EXPECT_TRUE(copied.in_sync());
        EXPECT_TRUE(in_place.in_sync());
        EXPECT_EQ(copied.fb, in_place.fb);
    }
}

// A whole-screen change of a source read in place, big enough for its copy
// to be shared out among threads, is in main_fb whole after one pass: no
// row is left for a later pass to find.
TEST(PollingEngine, AWholeScreenChangeReadInPlaceIsCopiedInOnePass) {
    const int kW = 1024, kH = 771;   // 3 MB; the height no band count divides
    for (int fs : {1, 3}) {
        SCOPED_TRACE("stripes " + std::to_string(fs));
        Frame f(kW, kH, fs);
        f.c.in_place = [&f](int x, int y, const char **data, int *bpl) {
            *data = reinterpret_cast<const char *>(&f.src[static_cast<size_t>(y) * f.W + x]);
            *bpl = f.W * 4;
            return true;
        };
        for (size_t i = 0; i < f.src.size(); i++) f.src[i] = static_cast<uint32_t>(i * 2654435761u) | 1u;
        PollOutcome out = f.pass(0);
        ASSERT_TRUE(out.full_copy);
        EXPECT_TRUE(f.in_sync());
        EXPECT_EQ(f.tile_reads, 0);
    }
}

TEST(Tiles, FsFactorIsTheSmallestFittingStripeCount) {
    const FsFactorCase cases[] = {
        {1024, 768, 32, 1048576, 4},
        {1024, 768, 32, 10485760, 1},
        {1024, 769, 32, 1048576, 0},     // a prime height cannot be split
        {1920, 1080, 32, 10485760, 1},
        {1920, 1080, 32, 1048576, 8},    // 135 lines of 7680 bytes
        {640, 480, 8, 100, 0},
    };
    for (const FsFactorCase &e : cases) {
        int got = choose_fs_factor(e.w, e.h, e.bpp, e.limit);
        EXPECT_EQ(got, e.want) << e.w << "x" << e.h << "x" << e.bpp << " in " << e.limit;
        if (got) {
            EXPECT_EQ(e.h % got, 0);
            EXPECT_LE(static_cast<long>(e.h / got) * e.w * e.bpp / 8, e.limit);
        }
    }
    EXPECT_EQ(polling_image_limit("Linux"), 10485760L);
    EXPECT_EQ(polling_image_limit("Darwin"), 1048576L);
}

}  // namespace
