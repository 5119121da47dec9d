// Cursor slots: conversion of desktop cursor images with alpha, the
// exact-shape cache, scaled and rotated shapes, the -cursor modes and the
// pointer position sent to viewers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/cursor.h"
#include "input/input.h"
#include "platform/settings.h"
#include "support/log_capture.h"
#include "windows/settings.h"

namespace {

// Stands in for the time the cursor code reads through cursor_now. Tests move it forward and
// nothing resets it between tests, so only differences count: a step of 1 keeps a stored serial
// usable, a step of 2 makes it stale.
time_t fake_now = 1000000;
time_t fake_clock() { return fake_now; }

// Mask rows are padded to whole bytes and the leftmost pixel is the high bit. In an 18 wide shape
// a row takes 3 bytes, so pixel (9, 1) is bit 0x40 of byte 4.
bool mask_bit(rfbCursorPtr c, int x, int y) {
    int row = (c->width + 7) / 8;
    return c->mask[y * row + x / 8] & (0x80 >> (x % 8));
}

int mask_count(rfbCursorPtr c) {
    int n = 0;
    for (int y = 0; y < c->height; y++)
        for (int x = 0; x < c->width; x++) n += mask_bit(c, x, y);
    return n;
}

// Frees a shape made by pixels2curs when the scope ends, also when an ASSERT returns early. Not
// for shapes held in cursors[], which stay with their slot, and not to be copied, since both
// copies would free the same shape.
struct CursorOwner {
    rfbCursorPtr c;
    explicit CursorOwner(rfbCursorPtr p) : c(p) {}
    ~CursorOwner() { free_cursor(c); }
    rfbCursorPtr operator->() const { return c; }
};

// Served as 32-bit 0x00RRGGBB unless a test says otherwise; every setting
// a test touches is put back.
class CursorState : public ::testing::Test {
protected:
    // The snapshot has to come first: the member initialisers of Saved read the globals at the
    // moment it is built, so an assignment placed above this line would be saved as if it were the
    // old value.
    void SetUp() override {
        saved_ = Saved{};
        main_red_max = main_green_max = main_blue_max = 255;
        main_red_shift = 16, main_green_shift = 8, main_blue_shift = 0;
        bpp = 32, depth = 24, indexed_color = 0, cmap8to24 = 0;
        alpha_threshold = 240, alpha_frac = 0.33, alpha_blend = 1, alpha_remove = 0;
        scaling = scaling_cursor = 0, scale_str = scale_cursor_str = nullptr;
        rotating = 0, rotating_cursors = 0, rotating_same = 1;
        show_cursor = 1, show_multiple_cursors = 0, multiple_cursors_mode = nullptr;
        button_mask = drag_in_progress = cursor_drag_changes = 0;
        subwin = 0, macosx_console = 0, rawfb_vnc_reflect = 0, alt_arrow = 1;
        // From here on cache ages depend on fake_now alone, so no test has to wait for real
        // seconds to pass.
        cursor_now = fake_clock;
        dpy_x = wdpy_x = 640, dpy_y = wdpy_y = 480;
    }
    void TearDown() override {
        if (screen) {
            // The shape on show may belong to a cursors[] slot. Detaching it keeps the screen
            // cleanup away from a shape that the slot still points to.
            screen->cursor = nullptr;
            rfbScreenCleanup(screen);
            screen = nullptr;
        }
        for (int fd : fds_) close(fd);
        // Tests set this with strdup, so it must hold heap memory or null here. It has to be freed
        // before restore(), which overwrites the pointer with null.
        free(multiple_cursors_mode);
        saved_.restore();
    }
    // Makes a 64x48 screen with 4 bytes per pixel and, if asked, viewers on socket pairs. The test
    // keeps the far ends in fds_ and never reads them. The screen is smaller than the 640x480
    // display set in SetUp, which is the size the position tests reckon with.
    void make_screen(int clients = 0) {
        int argc = 1;
        char name[] = "tavelo";
        char *argv[] = {name, nullptr};
        screen = rfbGetScreen(&argc, argv, 64, 48, 8, 3, 4);
        ASSERT_NE(screen, nullptr);
        fb_.assign(64 * 48 * 4, 0);
        screen->frameBuffer = fb_.data();
        for (int k = 0; k < clients; k++) {
            int sv[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
            fds_.push_back(sv[1]);
            rfbClientPtr cl = rfbNewClient(screen, sv[0]);
            ASSERT_NE(cl, nullptr);
            // Each record is allocated on its own, so the address given to the client stays good
            // when the vector grows for the next viewer.
            records_.push_back(std::make_unique<ClientData>());
            cl->clientData = records_.back().get();
            clients_.push_back(cl);
        }
    }
    // Building one copies the current globals, and restore() writes them back. A further setting
    // needs both a member here and a line in restore(). A few are not remembered but put to a
    // fixed null or 0, because tests point them at local strings or only use them briefly.
    struct Saved {
        int red_max = main_red_max, green_max = main_green_max, blue_max = main_blue_max;
        int red_shift = main_red_shift, green_shift = main_green_shift,
            blue_shift = main_blue_shift;
        int bpp_ = bpp, depth_ = depth, indexed = indexed_color, c8 = cmap8to24;
        int cut = alpha_threshold, blend = alpha_blend, remove = alpha_remove;
        double frac = alpha_frac;
        int sc = scaling, scc = scaling_cursor;
        double sfx = scale_cursor_fac_x, sfy = scale_cursor_fac_y;
        int rot = rotating, rotc = rotating_cursors, rots = rotating_same;
        int show = show_cursor, multi = show_multiple_cursors, arrow = alt_arrow;
        int dx = dpy_x, dy = dpy_y, wx = wdpy_x, wy = wdpy_y, sx = scaled_x, sy = scaled_y;
        int clip = clipshift, pos = cursor_pos_updates, cx = cursor_x, cy = cursor_y;
        void restore() const {
            main_red_max = red_max, main_green_max = green_max, main_blue_max = blue_max;
            main_red_shift = red_shift, main_green_shift = green_shift,
            main_blue_shift = blue_shift;
            bpp = bpp_, depth = depth_, indexed_color = indexed, cmap8to24 = c8;
            alpha_threshold = cut, alpha_blend = blend, alpha_remove = remove, alpha_frac = frac;
            // Tests point these at strings on their own stack, so they are cleared rather than
            // left dangling for the next test.
            scaling = sc, scaling_cursor = scc, scale_str = scale_cursor_str = nullptr;
            scale_cursor_fac_x = sfx, scale_cursor_fac_y = sfy;
            rotating = rot, rotating_cursors = rotc, rotating_same = rots;
            show_cursor = show, show_multiple_cursors = multi, alt_arrow = arrow;
            multiple_cursors_mode = nullptr;
            dpy_x = dx, dpy_y = dy, wdpy_x = wx, wdpy_y = wy, scaled_x = sx, scaled_y = sy;
            clipshift = clip, cursor_pos_updates = pos, cursor_x = cx, cursor_y = cy;
            button_mask = drag_in_progress = cursor_drag_changes = subwin = 0;
            last_pointer_client = nullptr;
            // A lambda without captures converts to a plain function pointer, which is what
            // cursor_now holds. This returns the cursor code to real time.
            cursor_now = [] { return time(nullptr); };
        }
    };
    Saved saved_;
    std::vector<char> fb_;
    std::vector<int> fds_;
    std::vector<rfbClientPtr> clients_;
    std::vector<std::unique_ptr<ClientData>> records_;  // outlive the clients: the library frees no client data
};

// ---- the alpha cut ------------------------------------------------------------

struct Group {
    // Each group is a run of pixels with one alpha value. The counts of a case may add up to at
    // most 500, the size of the 25x20 image they are written into.
    int count;
    int alpha;
};
struct AlphaCase {
    const char *name;
    std::vector<Group> groups;   // pixels laid out in order, the rest transparent
    int threshold;
    double frac;
    int drawn;                   // pixels in the shape
};
void PrintTo(const AlphaCase &c, std::ostream *os) { *os << c.name; }

class AlphaCut : public CursorState, public ::testing::WithParamInterface<AlphaCase> {};

// Expected counts follow from two settings: pixels at or above the threshold are drawn, unless
// they are too small a share of the visible ones. With 100 pixels at 255 and 300 at 50, 0.33 of
// 400 is 132, more than 100, so the cut drops to 50 and all 400 are drawn. With only 100 faint
// ones the share is 66, and the threshold of 240 stands.
TEST_P(AlphaCut, ShapeHoldsThePixelsAboveTheCut) {
    const AlphaCase &c = GetParam();
    alpha_threshold = c.threshold;
    alpha_frac = c.frac;
    const int W = 25, H = 20;
    // The filler is white with alpha 0. Its colour would show up in the mask count if the
    // conversion looked at colour instead of alpha.
    std::vector<uint32_t> px(W * H, 0x00ffffff);
    size_t k = 0;
    for (const Group &g : c.groups)
        for (int n = 0; n < g.count; n++) px[k++] = static_cast<uint32_t>(g.alpha) << 24 | 0x808080;
    CursorOwner cur(pixels2curs(px.data(), W, H, 0, 0, 4));
    ASSERT_NE(cur.c, nullptr);
    EXPECT_EQ(mask_count(cur.c), c.drawn);
    // The shape is always the strongest pixels, laid out first.
    std::vector<int> alpha;
    for (uint32_t p : px) alpha.push_back(p >> 24);
    for (int i = 0; i < W * H; i++) {
        bool in = mask_bit(cur.c, i % W, i / W);
        if (in) EXPECT_GT(alpha[i], 0) << i;
    }
}

// In the case where the cut falls step by step, 100 pixels are visible and 33 are needed. The 10
// at 255 are too few, adding the 40 at 200 gives 50, so the cut stops at 200 and the 50 pixels at
// alpha 20 stay out. The threshold case shows that the limit is inclusive: alpha 60 is drawn at
// threshold 60, alpha 59 is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AlphaCut,
    ::testing::Values(
        AlphaCase{"opaque_pixels_exactly", {{37, 255}}, 240, 0.33, 37},
        AlphaCase{"all_faint_still_shown", {{50, 100}}, 240, 0.33, 50},
        AlphaCase{"thin_shadow_lowers_the_cut", {{100, 255}, {300, 50}}, 240, 0.33, 400},
        AlphaCase{"strong_enough_keeps_threshold", {{100, 255}, {100, 50}}, 240, 0.33, 100},
        AlphaCase{"cut_falls_to_the_level_reaching_the_fraction",
                  {{10, 255}, {40, 200}, {50, 20}}, 240, 0.33, 50},
        AlphaCase{"threshold_setting", {{10, 255}, {20, 60}, {5, 59}}, 60, 0.33, 30},
        AlphaCase{"fraction_one_takes_all_visible", {{100, 255}, {300, 50}}, 240, 1.0, 400},
        AlphaCase{"nothing_visible", {}, 240, 0.33, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- colours -------------------------------------------------------------------------

struct ColourCase {
    const char *name;
    uint32_t pixel;
    int Bpp;
    int red_max, green_max, blue_max, red_shift, green_shift, blue_shift;
    int blend, remove, indexed;
    std::vector<uint8_t> bytes;   // the rich source of the one pixel
    bool has_alpha;
};
void PrintTo(const ColourCase &c, std::ostream *os) { *os << c.name; }

class CursorColours : public CursorState, public ::testing::WithParamInterface<ColourCase> {};

// Copying the value byte by byte gives the host's own order, so the expected bytes hold on little
// and big endian machines alike.
std::vector<uint8_t> host32(uint32_t v) {
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &v, 4);
    return b;
}
std::vector<uint8_t> host16(uint16_t v) {
    std::vector<uint8_t> b(2);
    memcpy(b.data(), &v, 2);
    return b;
}

// Converts one pixel under the colour layout and flags of the case and compares the raw bytes of
// the result. Separate alpha data is expected only when blending is on and the display is not
// indexed.
TEST_P(CursorColours, PixelInServedFormat) {
    const ColourCase &c = GetParam();
    main_red_max = c.red_max, main_green_max = c.green_max, main_blue_max = c.blue_max;
    main_red_shift = c.red_shift, main_green_shift = c.green_shift,
    main_blue_shift = c.blue_shift;
    alpha_blend = c.blend, alpha_remove = c.remove, indexed_color = c.indexed;
    uint32_t px = c.pixel;
    CursorOwner cur(pixels2curs(&px, 1, 1, 0, 0, c.Bpp));
    ASSERT_NE(cur.c, nullptr);
    std::vector<uint8_t> got(cur->richSource, cur->richSource + c.Bpp);
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(cur->source, nullptr);   // derived by the library when needed
    // All flags must be off because free_cursor releases these shapes. With one set, the library
    // could free the same memory as well.
    EXPECT_FALSE(cur->cleanup || cur->cleanupSource || cur->cleanupMask ||
                 cur->cleanupRichSource);
    if (c.has_alpha) {
        ASSERT_NE(cur->alphaSource, nullptr);
        // The alpha is kept as it came in, one byte per pixel, whatever was done to the colours.
        EXPECT_EQ(cur->alphaSource[0], px >> 24);
        EXPECT_TRUE(cur->alphaPreMultiplied);
    } else {
        EXPECT_EQ(cur->alphaSource, nullptr);
    }
}

// Removing alpha divides the colour by it: at alpha 0x80, red 0x40 becomes 64 * 255 / 128 = 127,
// or 0x7f. At alpha 0x10, red 0xff would give 4064 and is held at 255. For 565, red 0x40 becomes
// 64 * 31 / 255 = 7 and green 0x20 becomes 32 * 63 / 255 = 7, both rounded down. On an indexed
// display grey 0x80 gives index 1 and 0x7f gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CursorColours,
    ::testing::Values(
        ColourCase{"rgb32_alpha_in_top_byte", 0x80402010, 4, 255, 255, 255, 16, 8, 0, 1, 0, 0,
                   host32(0x80402010), true},
        ColourCase{"no_blend_no_alpha", 0x80402010, 4, 255, 255, 255, 16, 8, 0, 0, 0, 0,
                   host32(0x00402010), false},
        ColourCase{"alpha_removed", 0x80402010, 4, 255, 255, 255, 16, 8, 0, 1, 1, 0,
                   host32(0x807f3f1f), true},
        ColourCase{"alpha_removed_clips_at_255", 0x10ff2008, 4, 255, 255, 255, 16, 8, 0, 0, 1, 0,
                   host32(0x00ffff7f), false},
        ColourCase{"shift_24_moves_alpha_low", 0x80402010, 4, 255, 255, 255, 24, 16, 8, 1, 0, 0,
                   host32(0x40201080), true},
        ColourCase{"rgb565", 0xff402010, 2, 31, 63, 31, 11, 5, 0, 1, 0, 0,
                   host16(7 << 11 | 7 << 5 | 1), true},
        ColourCase{"three_bytes_low_first", 0xff402010, 3, 255, 255, 255, 16, 8, 0, 1, 0, 0,
                   {0x10, 0x20, 0x40}, true},
        ColourCase{"indexed_white", 0xff808080, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, {1}, false},
        ColourCase{"indexed_black", 0xff7f7f7f, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, {0}, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CursorState, HotSpotAndSizeKept) {
    std::vector<uint32_t> px(7 * 5, 0xff000000);
    CursorOwner cur(pixels2curs(px.data(), 7, 5, 3, 2, 4));
    EXPECT_EQ(cur->width, 7);
    EXPECT_EQ(cur->height, 5);
    EXPECT_EQ(cur->xhot, 3);
    EXPECT_EQ(cur->yhot, 2);
}

// A shape larger than one of the server library's updates can carry is
// made smaller in its own proportions; one that fits is left alone.
TEST_F(CursorState, ShapeIsKeptWithinOneUpdate) {
    struct Case {
        const char *name;
        int w, h;
        double scale;   // -scale_cursor factor, 1 for none
        bool kept;      // the size stays as given (after -scale_cursor)
    };
    // The two squares, 88 and 89, sit on either side of the limit. In the last row the 64x64
    // source would fit by itself, but a factor of 2 makes it 128x128, so the limit has to be
    // applied after -scale_cursor and not before.
    const Case cases[] = {
        {"small", 32, 32, 1, true},     {"largest square", 88, 88, 1, true},
        {"just over", 89, 89, 1, false}, {"96", 96, 96, 1, false},
        {"128", 128, 128, 1, false},     {"wide strip", 9000, 1, 1, false},
        {"tall", 40, 400, 1, false},     {"scaled up past", 64, 64, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        scaling_cursor = c.scale != 1;
        scale_cursor_fac_x = scale_cursor_fac_y = c.scale;
        std::vector<uint32_t> px(static_cast<size_t>(c.w) * c.h, 0xff00ff00);
        LogCapture log;
        CursorOwner cur(pixels2curs(px.data(), c.w, c.h, c.w / 2, c.h / 2, 4));
        ASSERT_NE(cur.c, nullptr);
        int want_w = scale_round(c.w, c.scale), want_h = scale_round(c.h, c.scale);
        EXPECT_TRUE(cursor_shape_fits(cur->width, cur->height)) << cur->width << "x" << cur->height;
        // Checks the table itself: if the limit ever moves, a wrong kept flag fails here and not
        // as a puzzling size mismatch below.
        EXPECT_EQ(cursor_shape_fits(want_w, want_h), c.kept);
        if (c.kept) {
            EXPECT_EQ(cur->width, want_w);
            EXPECT_EQ(cur->height, want_h);
            EXPECT_EQ(captured_log.find("too large"), std::string::npos);
            continue;
        }
        // Each side is rounded to whole pixels on its own, so the two ratios may differ by about
        // one pixel per side. For the 9000x1 strip the height can only be 1, which makes the
        // tolerance larger than 1 and leaves the width free to shrink.
        EXPECT_LT(cur->width * cur->height, want_w * want_h);
        // the proportions, within a pixel of rounding
        EXPECT_NEAR(static_cast<double>(cur->width) / want_w,
                    static_cast<double>(cur->height) / want_h, 1.0 / cur->height + 1.0 / cur->width);
        // The hot spot was given at the centre, so it has to be scaled with the image. Left at its
        // old value it could lie outside the smaller shape.
        EXPECT_NEAR(cur->xhot, cur->width / 2, 1);
        EXPECT_NEAR(cur->yhot, cur->height / 2, 1);
        // The source is fully opaque, so shrinking it must leave most of the shape drawn.
        EXPECT_GT(mask_count(cur.c), cur->width * cur->height / 2);
        EXPECT_NE(captured_log.find("cursor shape " + std::to_string(want_w) + "x" +
                                  std::to_string(want_h) + " is too large to send: scaled down"),
                  std::string::npos)
            << captured_log;
    }
}

// ---- the exact-shape cache -----------------------------------------------------------

class ExactShapes : public CursorState {
protected:
    // Rebuilding the slots leaves 8 and up empty, so each test starts with an empty cache and its
    // first store lands in slot 8.
    void SetUp() override {
        CursorState::SetUp();
        setup_cursors_and_push();
    }
    // The image is the same for all serials, so the slot returned depends only on the serial, the
    // clock and the shape on show.
    int store(int serial) {
        std::vector<uint32_t> px(4 * 4, 0xffffffff);
        return store_cursor(serial, px.data(), 4, 4, 32, 1, 1);
    }
};

// A hit is proved by the pointer: the slot still holds the very shape made by the first call. Slot
// 8 is the first one after the eight built-in shapes.
TEST_F(ExactShapes, SameSerialWithinASecondReusesTheSlot) {
    int a = store(77);
    ASSERT_EQ(a, 8);
    rfbCursorPtr c = cursors[a]->cursor;
    fake_now += 1;
    EXPECT_EQ(store(77), a);
    EXPECT_EQ(cursors[a]->cursor, c);   // not converted again
    EXPECT_EQ(get_cursor_serial(0), 77);
    EXPECT_EQ(get_cursor_serial(1), a);
}

// Two seconds on, the old entry no longer counts as a match even though the serial is the same.
// The shape goes into the empty slot 9, and slot 8 is not converted over.
TEST_F(ExactShapes, SameSerialLaterIsConvertedIntoTheOldestSlot) {
    int a = store(77);
    fake_now += 2;
    int b = store(77);
    EXPECT_NE(b, a);
    EXPECT_EQ(b, 9);
    EXPECT_NE(cursors[b]->cursor, nullptr);
}

TEST_F(ExactShapes, FullCacheEvictsTheOldestSlotNotShown) {
    make_screen();
    // Run again now that a screen exists, so that a built-in shape is put on it and the cache
    // starts out with nothing on show.
    setup_cursors_and_push();
    for (int k = 0; k < 16; k++) {
        EXPECT_EQ(store(100 + k), FIRST_EXACT_SLOT + k);
        // One second between stores gives each of slots 8 to 23 its own age. With equal times
        // there would be no single oldest slot to expect.
        fake_now += 1;
    }
    fake_now += 5;
    // Nothing shown from the cache: the oldest goes.
    EXPECT_EQ(store(200), 8);
    fake_now += 1;
    // Slot 9 is now the oldest; shown, it stays and the next oldest goes.
    screen->cursor = cursors[9]->cursor;
    EXPECT_EQ(store(201), 10);
    EXPECT_NE(cursors[9]->cursor, nullptr);
    EXPECT_EQ(screen->cursor, cursors[9]->cursor);
}

// Slot 8 is both the oldest and the one on show, so it may be neither reused nor overwritten.
// Serial 1 is stored a second time after 6 seconds and lands in slot 10, the next empty one.
TEST_F(ExactShapes, ShownFirstSlotMakesTheSecondTheFirstCandidate) {
    make_screen();
    setup_cursors_and_push();
    EXPECT_EQ(store(1), 8);
    screen->cursor = cursors[8]->cursor;
    fake_now += 3;
    EXPECT_EQ(store(2), 9);
    fake_now += 3;
    EXPECT_EQ(store(1), 10);   // serial 1 is stale, slot 8 is shown
}

// ---- built-in slots, scaled and rotated ------------------------------------------------

std::vector<std::string> rows(const char *s, int w, int h) {
    std::vector<std::string> out;
    // The pictures are one run of characters without row ends, so row y starts at y * w.
    for (int y = 0; y < h; y++) out.emplace_back(s + y * w, w);
    return out;
}

// Pins size, hot spot and colouring of slots 0 to 7 with the default arrow choice of 1. The hot
// spots matter as much as the pictures, since the viewer places the shape by them.
TEST_F(CursorState, BuiltinSlotsMatchTheirPictures) {
    setup_cursors_and_push();
    struct Want {
        int slot, w, h, xhot, yhot, reverse;
    } wants[] = {{0, 2, 2, 0, 0, 0},   {1, 2, 2, 0, 0, 0},   {2, 18, 18, 0, 0, 1},
                 {3, 18, 18, 0, 0, 0}, {4, 18, 18, 8, 8, 1}, {5, 16, 16, 8, 8, 1},
                 {6, 16, 16, 8, 8, 1}, {7, 12, 12, 5, 6, 1}};
    for (const Want &w : wants) {
        CursorSlot *s = cursors[w.slot];
        ASSERT_NE(s->cursor, nullptr) << w.slot;
        EXPECT_EQ(s->cursor->width, w.w) << w.slot;
        EXPECT_EQ(s->cursor->height, w.h) << w.slot;
        EXPECT_EQ(s->cursor->xhot, w.xhot) << w.slot;
        EXPECT_EQ(s->cursor->yhot, w.yhot) << w.slot;
        EXPECT_EQ(s->reverse, w.reverse) << w.slot;
        EXPECT_FALSE(s->cursor->cleanup) << w.slot;
        // Reverse shapes are black on white.
        EXPECT_EQ(s->cursor->foreRed, w.reverse ? 0 : 0xffff) << w.slot;
    }
    // Slot 0 is the blank shape that stands for no cursor: it has a size but draws nothing. Slot 1
    // is a single dot at (1, 1).
    EXPECT_EQ(mask_count(cursors[0]->cursor), 0);
    EXPECT_EQ(mask_count(cursors[1]->cursor), 1);
    EXPECT_TRUE(mask_bit(cursors[1]->cursor, 1, 1));
    for (int k = 8; k < CURSOR_SLOTS; k++) EXPECT_EQ(cursors[k]->cursor, nullptr) << k;
}

// Slot 2 takes the chosen arrow: odd choices from 1 to 5 are reverse, even ones plain. The values
// 7 and 0 are outside the choices and give the same arrow as 1, and the setting itself is never
// left below 1.
TEST_F(CursorState, ArrowChoice) {
    struct Case {
        int arrow, w, reverse;
    } cases[] = {{1, 18, 1}, {2, 18, 0}, {3, 16, 1}, {4, 16, 0},
                 {5, 15, 1}, {6, 15, 0}, {7, 18, 1}, {0, 18, 1}};
    for (const Case &c : cases) {
        alt_arrow = c.arrow;
        setup_cursors_and_push();
        EXPECT_EQ(cursors[2]->width, c.w) << c.arrow;
        EXPECT_EQ(cursors[2]->reverse, c.reverse) << c.arrow;
        EXPECT_GE(alt_arrow, 1);
    }
}

struct ScaleCase {
    const char *name;
    const char *scale, *scale_cursor;
    int slot, w, h, xhot, yhot;
};
void PrintTo(const ScaleCase &c, std::ostream *os) { *os << c.name; }

class ScaledCursors : public CursorState, public ::testing::WithParamInterface<ScaleCase> {};

// The settings are writable char pointers, so the strings of the case are copied to locals first.
// These live to the end of the test, and TearDown then clears the pointers.
TEST_P(ScaledCursors, SlotsAreResampled) {
    const ScaleCase &c = GetParam();
    std::string s1 = c.scale ? c.scale : "", s2 = c.scale_cursor ? c.scale_cursor : "";
    scale_str = c.scale ? &s1[0] : nullptr;
    scaling = c.scale ? 1 : 0;
    scale_cursor_str = c.scale_cursor ? &s2[0] : nullptr;
    setup_cursors_and_push();
    rfbCursorPtr cur = cursors[c.slot]->cursor;
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->width, c.w);
    EXPECT_EQ(cur->height, c.h);
    EXPECT_EQ(cur->xhot, c.xhot);
    EXPECT_EQ(cur->yhot, c.yhot);
    EXPECT_NE(cur->richSource, nullptr);
    EXPECT_GT(mask_count(cur), 0);
}

// With factor 0.5 the 18x18 cross becomes 9x9 and its hot spot (8, 8) becomes (4, 4). When both
// settings are given, the cursor's own factor of 2 wins: 36x36. For 3/2 the hot spot (5, 6)
// becomes (7, 9), with 7.5 rounded down. The form 320x240 is measured against the 640x480 display,
// so it means one half.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaledCursors,
    ::testing::Values(ScaleCase{"follows_scale", "0.5", nullptr, 4, 9, 9, 4, 4},
                      ScaleCase{"own_factor_wins", "0.5", "2", 4, 36, 36, 16, 16},
                      ScaleCase{"cursor_only", nullptr, "3/2", 7, 18, 18, 7, 9},
                      ScaleCase{"arrow_tip_stays_at_0", nullptr, "0.5", 2, 9, 9, 0, 0},
                      ScaleCase{"size_form_uses_whole_source", nullptr, "320x240", 5, 8, 8, 4, 4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(CursorState, ScaledImageDoublesItsPixels) {
    scaling_cursor = 1;
    scale_cursor_fac_x = scale_cursor_fac_y = 2.0;
    std::vector<uint32_t> px(4 * 4, 0);
    px[0] = px[1] = px[4] = px[5] = 0xffff0000;   // a red 2x2 block at the top left
    for (int blend : {0, 1}) {
        scaling_cursor_blend = blend;
        CursorOwner cur(pixels2curs(px.data(), 4, 4, 1, 1, 4));
        ASSERT_EQ(cur->width, 8);
        ASSERT_EQ(cur->height, 8);
        EXPECT_EQ(cur->xhot, 2);
        EXPECT_EQ(cur->yhot, 2);
        // Blending leaves the block's outer edge half transparent, below the cut.
        int edge = blend ? 3 : 4;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                EXPECT_EQ(mask_bit(cur.c, x, y), x < edge && y < edge) << blend << ":" << x << "," << y;
    }
    // Put back by hand, because Saved does not carry this setting.
    scaling_cursor_blend = 1;
}

// A quarter turn sends (x, y) to (height - 1 - y, x). The plus with hot spot (5, 6) in 12x12 gets
// (5, 5), and the arrow tip at (0, 0) moves to (17, 0).
TEST_F(CursorState, QuarterTurnRotatesBuiltinsAndHotSpots) {
    rotating = 4, rotating_cursors = 1, rotating_same = 0;
    setup_cursors_and_push();
    CursorSlot *plus = cursors[7];
    EXPECT_EQ(plus->hot_x, 12 - 1 - 6);
    EXPECT_EQ(plus->hot_y, 5);
    CursorSlot *arrow = cursors[2];
    EXPECT_EQ(arrow->hot_x, 17);
    EXPECT_EQ(arrow->hot_y, 0);
    // The picture is compared with the unrotated one: pixel (x, y) must turn up in row x, column
    // 17 - y. Only drawn or blank is compared, since any mark that is not a space counts as drawn.
    std::vector<std::string> want = rows(cur_arrow.mask, 18, 18), got = rows(arrow->mask, 18, 18);
    for (int y = 0; y < 18; y++)
        for (int x = 0; x < 18; x++)
            EXPECT_EQ(got[x][17 - y], want[y][x] == ' ' ? ' ' : 'x') << x << "," << y;
    EXPECT_EQ(arrow->cursor->xhot, 17);
}

// The screen is rotated but -cursor rotation is off, so picture and hot spot must both stay as
// built.
TEST_F(CursorState, NoCursorRotationKeepsShapes) {
    rotating = 4, rotating_cursors = 0, rotating_same = 0;
    setup_cursors_and_push();
    EXPECT_EQ(std::string(cursors[2]->mask), std::string(cur_arrow.mask));
    EXPECT_EQ(cursors[7]->hot_x, 5);
}

struct RotateCase {
    const char *name;
    int mode, same;
    int w, h, px_x, px_y, xhot, yhot;   // after rotation: size, the one set pixel, hot spot
};
void PrintTo(const RotateCase &c, std::ostream *os) { *os << c.name; }

class RotatedExactShapes : public CursorState, public ::testing::WithParamInterface<RotateCase> {};

// The only opaque pixel is also the hot spot, so after any turn both have to land on the same
// point. The built-in slots are made before rotation is switched on, which leaves only the stored
// image to be turned.
TEST_P(RotatedExactShapes, ImageAndHotSpotTurn) {
    const RotateCase &c = GetParam();
    setup_cursors_and_push();
    rotating = c.mode, rotating_cursors = 1, rotating_same = c.same;
    std::vector<uint32_t> px(4 * 2, 0);
    px[3] = 0xffffffff;   // (3, 0) of a 4x2 image, also the hot spot
    int slot = store_cursor(5, px.data(), 4, 2, 32, 3, 0);
    rfbCursorPtr cur = cursors[slot]->cursor;
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->width, c.w);
    EXPECT_EQ(cur->height, c.h);
    EXPECT_EQ(mask_count(cur), 1);
    EXPECT_TRUE(mask_bit(cur, c.px_x, c.px_y));
    EXPECT_EQ(cur->xhot, c.xhot);
    EXPECT_EQ(cur->yhot, c.yhot);
}

// The start is (3, 0) in a 4x2 image. Mirroring x gives 4 - 1 - 3 = 0, mirroring y gives 2 - 1 - 0
// = 1. A turn by 90 swaps the size to 2x4 and sends the point to (1, 3), the opposite turn sends
// it to (0, 0). The same flag is 1 where the size is kept and 0 where the sides swap.
INSTANTIATE_TEST_SUITE_P(Cases, RotatedExactShapes,
                         ::testing::Values(RotateCase{"none", 0, 1, 4, 2, 3, 0, 3, 0},
                                           RotateCase{"mirror_x", 1, 1, 4, 2, 0, 0, 0, 0},
                                           RotateCase{"mirror_y", 2, 1, 4, 2, 3, 1, 3, 1},
                                           RotateCase{"plus_90", 4, 0, 2, 4, 1, 3, 1, 3},
                                           RotateCase{"minus_90", 7, 0, 2, 4, 0, 0, 0, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- modes and the slot shown -----------------------------------------------------------

struct ModeCase {
    const char *mode;   // nullptr: unset
    const char *after;
    int show_cursor, multiple;
    bool reset_logged;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << (c.mode ? c.mode : "unset"); }

class CursorModes : public CursorState, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CursorModes, InitializeSetsTheFlags) {
    const ModeCase &c = GetParam();
    // Has to be heap memory: the setting can be replaced during the call, and TearDown frees
    // whatever it holds at the end.
    multiple_cursors_mode = c.mode ? strdup(c.mode) : nullptr;
    LogCapture log;
    initialize_cursors_mode();
    EXPECT_STREQ(multiple_cursors_mode, c.after);
    EXPECT_EQ(show_cursor, c.show_cursor);
    EXPECT_EQ(show_multiple_cursors, c.multiple);
    EXPECT_EQ(count_lines("resetting cursors mode to \"default\"\n"), c.reset_logged ? 1u : 0u);
    if (c.reset_logged)
        EXPECT_EQ(count_lines(std::string("unknown cursors mode: ") +
                              (c.mode ? c.mode : "(null)") + "\n"),
                  1u);
}

// The word default is turned into X silently. An unknown word and an unset mode end at X too, but
// with the two log lines, so a user can see that the choice was not taken.
INSTANTIATE_TEST_SUITE_P(Cases, CursorModes,
                         ::testing::Values(ModeCase{"default", "X", 1, 1, false},
                                           ModeCase{"X", "X", 1, 1, false},
                                           ModeCase{"X4", "X4", 1, 1, false},
                                           ModeCase{"some", "some", 1, 1, false},
                                           ModeCase{"most", "most", 1, 1, false},
                                           ModeCase{"arrow", "arrow", 1, 0, false},
                                           ModeCase{"none", "none", 0, 0, false},
                                           ModeCase{"bogus", "X", 1, 1, true},
                                           ModeCase{nullptr, "X", 1, 1, true}),
                         [](const auto &info) { return std::string(info.param.mode ? info.param.mode : "unset"); });

// The answer is a slot number, or -1 for keeping what is shown. A pressed button gives -1 unless
// changes during a drag are allowed. A single shared window gets the arrow in slot 2 where the
// bare desktop would get the cross in slot 4.
TEST_F(CursorState, WhichCursor) {
    struct Case {
        const char *name, *mode;
        int multiple, buttons, drag_changes, win, reflect, want;
    } cases[] = {
        {"fixed_arrow", "X", 0, 0, 0, 0, 0, 2},
        {"root_of_a_bare_desktop", "X", 1, 0, 0, 0, 0, 4},
        {"single_window", "X", 1, 0, 0, 0x40, 0, 2},
        {"arrow_mode", "arrow", 1, 0, 0, 0, 0, 2},
        {"drag_keeps_cursor", "X", 1, 1, 0, 0, 0, -1},
        {"drag_changes_allowed", "X", 1, 1, 1, 0, 0, 4},
        {"reflect_before_any_shape", "most", 1, 0, 0, 0, 1, 2},
    };
    for (const Case &c : cases) {
        multiple_cursors_mode = strdup(c.mode);
        show_multiple_cursors = c.multiple, button_mask = c.buttons;
        cursor_drag_changes = c.drag_changes, subwin = c.win, rawfb_vnc_reflect = c.reflect;
        get_exact_cursor(1);
        EXPECT_EQ(get_which_cursor(), c.want) << c.name;
        free(multiple_cursors_mode);
        // Cleared after the free, as TearDown frees this pointer again after the last row.
        multiple_cursors_mode = nullptr;
    }
    // Saved does not restore this flag, so it is put back here.
    rawfb_vnc_reflect = 0;
}

TEST_F(CursorState, ReflectShowsTheLastStoredShape) {
    setup_cursors_and_push();
    rawfb_vnc_reflect = 1, show_multiple_cursors = 1;
    std::vector<uint32_t> px(4, 0xffffffff);
    int slot = store_cursor(3, px.data(), 2, 2, 32, 0, 0);
    EXPECT_EQ(get_which_cursor(), slot);
    rawfb_vnc_reflect = 0;
}

TEST_F(CursorState, InstallingSlots) {
    make_screen();
    setup_cursors_and_push();
    EXPECT_EQ(screen->cursor, cursors[2]->cursor);   // first_cursor: the arrow
    set_warrow_cursor();
    EXPECT_EQ(screen->cursor, cursors[3]->cursor);
    set_no_cursor();
    EXPECT_EQ(screen->cursor, cursors[0]->cursor);
    {
        LogCapture log;
        set_rfb_cursor(30);
        EXPECT_EQ(count_lines("non-existent cursor: which=30\n"), 1u);
    }
    EXPECT_EQ(screen->cursor, cursors[0]->cursor);

    // Slot 5 goes in first so that 4 is a real change. set_cursor returns 1 when it puts up
    // another slot and 0 when the slot is already shown or the choice is -1.
    set_cursor(0, 0, 5);
    EXPECT_EQ(set_cursor(0, 0, 4), 1);
    EXPECT_EQ(screen->cursor, cursors[4]->cursor);
    EXPECT_EQ(set_cursor(0, 0, 4), 0);
    EXPECT_EQ(set_cursor(0, 0, -1), 0);
    EXPECT_EQ(set_cursor(0, 0, 6), 1);
    EXPECT_EQ(screen->cursor, cursors[6]->cursor);

    // Mode none takes the cursor off the screen at once, and a later request for a slot must not
    // bring it back.
    multiple_cursors_mode = strdup("none");
    initialize_cursors_mode();
    EXPECT_EQ(screen->cursor, nullptr);
    set_rfb_cursor(2);
    EXPECT_EQ(screen->cursor, nullptr);
}

// A new shape from the desktop is shown even when it lands in the slot
// that was shown before the slots were rebuilt or the login arrow was put up.
TEST_F(CursorState, ANewShapeIsShownWhateverWasInstalledMeanwhile) {
    make_screen();
    setup_cursors_and_push();
    // In this mode get_which_cursor answers with the slot of the last stored shape, which ties
    // store_cursor to the set_cursor calls below.
    rawfb_vnc_reflect = 1, show_multiple_cursors = 1;
    const struct {
        const char *name;
        void (*meanwhile)();
    } rows[] = {{"slots rebuilt", [] { setup_cursors_and_push(); }},
                {"login arrow", [] { set_warrow_cursor(); }}};
    // Serials keep rising through both rows. The fake clock stands still here, so a repeated
    // serial would count as a hit and no new shape would be made.
    uint32_t serial = 10;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        setup_cursors_and_push();
        std::vector<uint32_t> px(4, 0xff102030);
        int slot = store_cursor(serial++, px.data(), 2, 2, 32, 0, 0);
        EXPECT_EQ(set_cursor(0, 0, get_which_cursor()), 1);
        EXPECT_EQ(screen->cursor, cursors[slot]->cursor);
        r.meanwhile();
        std::vector<uint32_t> px2(9, 0xff405060);
        int again = store_cursor(serial++, px2.data(), 3, 3, 32, 1, 1);
        // After a rebuild the cache is empty and the new shape lands in slot 8 again, the number
        // shown before. Comparing slot numbers alone would return 0 and leave the new shape off
        // the screen.
        EXPECT_EQ(set_cursor(0, 0, get_which_cursor()), 1);
        ASSERT_NE(cursors[again], nullptr);
        EXPECT_EQ(screen->cursor, cursors[again]->cursor);
    }
    rawfb_vnc_reflect = 0, show_multiple_cursors = 0;
}

TEST_F(CursorState, NoCursorAtFirst) {
    make_screen();
    show_cursor = 0;
    setup_cursors_and_push();
    EXPECT_EQ(screen->cursor, nullptr);
}

// ---- positions sent to viewers ---------------------------------------------------------------

class CursorPositions : public CursorState {
protected:
    // Two viewers ask for pointer positions and the third does not, so the last entry of moved()
    // must stay 0 in all the tests that use it.
    void SetUp() override {
        CursorState::SetUp();
        make_screen(3);
        for (rfbClientPtr cl : clients_) cl->enableCursorPosUpdates = TRUE;
        clients_[2]->enableCursorPosUpdates = FALSE;
        dpy_x = 640, dpy_y = 480;
    }
    // Wipes flags left by setup or by an earlier move, so that moved() reports only what the next
    // call does.
    void clear() {
        for (rfbClientPtr cl : clients_) cl->cursorWasMoved = FALSE;
    }
    std::vector<int> moved() const {
        std::vector<int> m;
        for (rfbClientPtr cl : clients_) m.push_back(cl->cursorWasMoved ? 1 : 0);
        return m;
    }
};

// The position equals the one the first viewer just set, so that viewer already knows it and is
// skipped, while the second one is told.
TEST_F(CursorPositions, ViewersOwnMoveIsNotSentBack) {
    last_pointer_client = clients_[0];
    cursor_x = 30, cursor_y = 40;   // where that viewer put the pointer
    clear();
    cursor_position(30, 40);
    EXPECT_EQ(screen->cursorX, 30);
    EXPECT_EQ(screen->cursorY, 40);
    EXPECT_EQ(moved(), (std::vector<int>{0, 1, 0}));
}

// The new position differs from cursor_x and cursor_y, so the desktop itself moved the pointer and
// the first viewer must hear of it too. The logged offsets are old minus new: 30 - 100 = -70 and
// 40 - 90 = -50.
TEST_F(CursorPositions, DesktopWarpGoesToEveryViewer) {
    last_pointer_client = clients_[0];
    cursor_x = 30, cursor_y = 40;
    clear();
    LogCapture log;
    debug_pointer = 1;
    cursor_position(100, 90);
    debug_pointer = 0;
    EXPECT_EQ(moved(), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(count_lines("cursor_position: warp detected dx=-70 dy=-50\n"), 1u);
    EXPECT_EQ(count_lines("cursor_position: sent position x=100 y= 90 to 2 clients\n"), 1u);
}

TEST_F(CursorPositions, SamePositionSendsNothing) {
    cursor_position(10, 10);
    clear();
    cursor_position(10, 10);
    EXPECT_EQ(moved(), (std::vector<int>{0, 0, 0}));
}

// The screen's own position is still brought up to date, only the viewers' flags stay off.
TEST_F(CursorPositions, NoCursorPosKeepsViewersUntold) {
    cursor_pos_updates = 0;
    clear();
    cursor_position(200, 100);
    EXPECT_EQ(screen->cursorX, 200);
    EXPECT_EQ(moved(), (std::vector<int>{0, 0, 0}));
}

// Clipping comes before scaling. With both on, x = 900 is first held to 639 and then halved to
// 319. Scaling rounds down, so 301 becomes 150, and clipping also lifts -5 to 0.
TEST_F(CursorPositions, ScaledAndClipped) {
    struct Case {
        int scale, clip, x, y, want_x, want_y;
    } cases[] = {
        {1, 0, 301, 100, 150, 50}, {1, 0, 639, 479, 319, 239}, {0, 1, 700, -5, 639, 0},
        {1, 1, 900, 479, 319, 239}, {0, 0, 12, 34, 12, 34},
    };
    for (const Case &c : cases) {
        scaling = c.scale, clipshift = c.clip;
        scaled_x = 320, scaled_y = 240;
        // Set to a value that no row expects, so a call that changes nothing cannot pass on the
        // result of the row before.
        screen->cursorX = screen->cursorY = -1;
        cursor_position(c.x, c.y);
        EXPECT_EQ(screen->cursorX, c.want_x) << c.x << "," << c.y;
        EXPECT_EQ(screen->cursorY, c.want_y) << c.x << "," << c.y;
    }
}

// Taking away clears both flags for all viewers and remembers who had which. Giving back must
// follow that memory: the second viewer gets only positions, the third nothing.
TEST_F(CursorPositions, ShapeUpdatesTakenAwayAndGivenBack) {
    clients_[0]->enableCursorShapeUpdates = TRUE;
    clients_[1]->enableCursorShapeUpdates = FALSE;
    EXPECT_EQ(cursor_shape_updates_clients(screen), 1);
    EXPECT_EQ(cursor_pos_updates_clients(screen), 2);
    disable_cursor_shape_updates(screen);
    for (rfbClientPtr cl : clients_) {
        EXPECT_FALSE(cl->enableCursorShapeUpdates);
        EXPECT_FALSE(cl->enableCursorPosUpdates);
    }
    EXPECT_EQ(cursor_shape_updates_clients(screen), 0);
    {
        LogCapture log;
        restore_cursor_shape_updates(screen);
        EXPECT_EQ(log_lines.size(), 3u);   // one shape and two position restores
    }
    EXPECT_TRUE(clients_[0]->enableCursorShapeUpdates);
    EXPECT_TRUE(clients_[0]->enableCursorPosUpdates);
    EXPECT_FALSE(clients_[1]->enableCursorShapeUpdates);
    EXPECT_TRUE(clients_[1]->enableCursorPosUpdates);
    EXPECT_FALSE(clients_[2]->enableCursorPosUpdates);
    // Marked as changed so that the viewer is sent the current shape, which may have changed while
    // its updates were off.
    EXPECT_TRUE(clients_[0]->cursorWasChanged);
}

// What was taken away belongs to the viewer it was taken from: a viewer
// that joins later, even in the same memory, gets back nothing it did not
// ask for.
TEST_F(CursorPositions, ALaterViewerInheritsNothing) {
    clients_[0]->enableCursorShapeUpdates = TRUE;
    disable_cursor_shape_updates(screen);
    // The first viewer's record goes with it; the next one starts fresh.
    *static_cast<ClientData *>(clients_[0]->clientData) = ClientData{};
    // The state of a viewer that has just joined without asking for positions. With its record
    // fresh, restoring has nothing to give it, even though the client struct is the one used
    // before.
    clients_[0]->enableCursorPosUpdates = FALSE;
    restore_cursor_shape_updates(screen);
    EXPECT_FALSE(clients_[0]->enableCursorShapeUpdates);
    EXPECT_FALSE(clients_[0]->enableCursorPosUpdates);
    EXPECT_TRUE(clients_[1]->enableCursorPosUpdates) << "the others get theirs back";
}

// The mark goes on all viewers, including the one without position updates.
TEST_F(CursorPositions, CursorWasChangedForAll) {
    for (rfbClientPtr cl : clients_) cl->cursorWasChanged = FALSE;
    set_cursor_was_changed(screen);
    for (rfbClientPtr cl : clients_) EXPECT_TRUE(cl->cursorWasChanged);
}

// SetUp leaves macosx_console at 0, and the poll must then report 0.
TEST_F(CursorState, PointerPollNeedsTheConsole) {
    EXPECT_EQ(check_x11_pointer(), 0);
}

}  // namespace

namespace {

// The two viewers with shape updates off are counted whether or not they ask for positions. A null
// screen counts as having no viewers.
TEST_F(CursorPositions, CountsViewersWithoutShapeUpdates) {
    clients_[0]->enableCursorShapeUpdates = TRUE;
    clients_[1]->enableCursorShapeUpdates = FALSE;
    clients_[2]->enableCursorShapeUpdates = FALSE;
    EXPECT_EQ(cursor_noshape_updates_clients(screen), 2);
    EXPECT_EQ(cursor_noshape_updates_clients(nullptr), 0);
}

}  // namespace
