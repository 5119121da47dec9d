// Blackout rectangles, their per-tile cuts and blanking, the screen pushes,
// and change marking as LibVNCServer's clients see it.

#include "control/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "support/log_capture.h"
#include "windows/settings.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <rfb/rfbregion.h>
}

namespace {

// Runs the blackout and change-marking code against small made-up displays and compares
// rectangles, pixels and the region a client would be sent. Geometry strings become rectangles,
// these are cut per tile, and blanking writes zeros where they lie; marking then carries a changed
// rectangle through scaling and rotation to the client. The code under test works on global
// variables, so a fixture saves them, each test sets its own geometry and buffers, and the fixture
// puts the old values back. Marking tests also need make_screen before their first mark, and each
// call to marked empties the client's region for the next check.
struct ParseCase {
    const char *str;
    std::vector<BlackoutRect> rects;
    int noptr;
    const char *log_line;  // one line that must have been logged, or null
};

// Corners are compared as they stand; x2 and y2 lie one past the last hidden pixel, so 100x100+0+0
// is {0, 0, 100, 100}.
bool same(const BlackoutRect &a, const BlackoutRect &b) {
    return a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2;
}

TEST(BlackoutParse, Forms) {
    // The display is 1024x768. A negative offset counts from the far edge: 100x50-10+20 starts at
    // x = 1024 - 10 - 100 = 914. A rectangle that runs over the edge is clipped, so
    // 200x200+900+700 ends at 1024, 768. Commas, blanks and tabs all separate, empty items are
    // passed over, and noptr sets the flag without adding a rectangle.
    const ParseCase cases[] = {
        {"100x100+0+0,noptr", {{0, 0, 100, 100}}, 1, "pointer will be blocked from blackout regions\n"},
        {"100x100+0+0", {{0, 0, 100, 100}}, 0, "blackout rect: 100x100+0+0: x=0-100 y=0-100\n"},
        {"0x50+10+10", {}, 0,
         "skipping invalid blackout geometry: 0x50+10+10 x=10-10,y=10-60,w=0,h=50\n"},
        {"100x50-10+20", {{914, 20, 1014, 70}}, 0, nullptr},
        {"200x200+900+700", {{900, 700, 1024, 768}}, 0, nullptr},
        {"50x40+10-20", {{10, 708, 60, 748}}, 0, nullptr},
        {"junk,20x20+5+5", {{5, 5, 25, 25}}, 0, "skipping invalid geometry: junk\n"},
        {"10x10+0+0 20x20+30+30\t5x5+1000+700,,noptr", {{0, 0, 10, 10}, {30, 30, 50, 50}, {1000, 700, 1005, 705}}, 1, nullptr},
        {"", {}, 0, nullptr},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.str);
        LogCapture log;
        BlackoutRect out[100];
        // Neither expected value is -1, so a parse that failed to write the flag would show.
        int noptr = -1;
        int n = parse_blackouts(c.str, 1024, 768, out, 100, &noptr);
        // Must stop the test on a mismatch, because the loop below indexes the expected rectangles
        // by n.
        ASSERT_EQ(n, static_cast<int>(c.rects.size()));
        for (int k = 0; k < n; k++) EXPECT_TRUE(same(out[k], c.rects[static_cast<size_t>(k)])) << k;
        EXPECT_EQ(noptr, c.noptr);
        if (c.log_line) EXPECT_EQ(count_lines(c.log_line), 1u) << captured_log;
    }
}

TEST(BlackoutParse, AtMostOneHundred) {
    std::string s;
    // Item k is the single pixel at x = k, so the last one that fits is k = 99, and the five after
    // it are dropped with one log line between them.
    for (int k = 0; k < 105; k++) s += "1x1+" + std::to_string(k) + "+0,";
    LogCapture log;
    BlackoutRect out[100];
    int noptr = 0;
    EXPECT_EQ(parse_blackouts(s.c_str(), 1024, 768, out, 100, &noptr), 100);
    EXPECT_EQ(count_lines("too many blackouts: 100\n"), 1u);
    EXPECT_TRUE(same(out[99], BlackoutRect{99, 0, 100, 1}));
}

// The display geometry, buffers and blackout state of one test, put back
// afterwards.  Each test starts with no buffers and the standard tiles:
// buffers another test left behind may be freed, and blanking would write
// into them.
class FramebufferState : public ::testing::Test {
protected:
    // Runs after the member initialisers below have saved the globals, so clearing them here loses
    // nothing.
    void SetUp() override {
        main_fb = rfb_fb = rot_fb = nullptr;
        tile_blackout = nullptr;
        blackout_str = nullptr;
        tile_x = tile_y = 32;
    }
    void TearDown() override {
        tile_x = tx_, tile_y = ty_;
        dpy_x = dx_, dpy_y = dy_, ntiles_x = ntx_, ntiles_y = nty_, bpp = bpp_;
        main_bytes_per_line = mbpl_;
        main_fb = main_, rfb_fb = rfb_, rot_fb = rot_;
        tile_blackout = tiles_;
        blackout_str = str_;
        // The remaining globals are not saved but set to zero, so a test that needs another value
        // has to set it itself.
        blackouts = 0;
        blackout_ptr = 0;
        single_copytile = 0;
        do_copy_screen = 0;
        ncache0 = 0;
    }
    void display(int w, int h) {
        dpy_x = w;
        dpy_y = h;
        // Rounds up, so a partial tile at the edge counts: a height of 48 with 32-pixel tiles
        // gives 47 / 32 + 1 = 2 rows. tile_x and tile_y must be set before this call.
        ntiles_x = (w - 1) / tile_x + 1;
        ntiles_y = (h - 1) / tile_y + 1;
        bpp = 32;
        main_bytes_per_line = w * 4;
    }

private:
    // These initialisers run when the fixture object is built, which gtest does anew for each test
    // before SetUp.
    int dx_ = dpy_x, dy_ = dpy_y, ntx_ = ntiles_x, nty_ = ntiles_y, bpp_ = bpp;
    int mbpl_ = main_bytes_per_line, tx_ = tile_x, ty_ = tile_y;
    char *main_ = main_fb, *rfb_ = rfb_fb, *rot_ = rot_fb, *str_ = blackout_str;
    TileBlackoutEntry *tiles_ = tile_blackout;
};

class Blackouts : public FramebufferState {};

TEST_F(Blackouts, TilesKnowHowMuchIsHidden) {
    display(1024, 768);
    // The global points into this local vector only for the length of the test body; TearDown then
    // replaces the pointer without reading through it.
    std::vector<TileBlackoutEntry> tiles(static_cast<size_t>(ntiles_x * ntiles_y));
    tile_blackout = tiles.data();
    std::string s = "100x100+0+0,noptr";
    blackout_str = &s[0];
    LogCapture log;
    initialize_blackouts_and_xinerama();
    ASSERT_EQ(blackouts, 1);
    EXPECT_TRUE(same(blackr[0], BlackoutRect{0, 0, 100, 100}));
    EXPECT_EQ(blackout_ptr, 1);
    EXPECT_EQ(single_copytile, 1);
    EXPECT_EQ(do_copy_screen, 1);
    int full = 0, part = 0;
    for (int ty = 0; ty < ntiles_y; ty++)
        for (int tx = 0; tx < ntiles_x; tx++) {
            const TileBlackoutEntry &e = tiles[static_cast<size_t>(tx + ty * ntiles_x)];
            // Cover is 2 for a wholly hidden tile, 1 for a partly hidden one and 0 for the rest. A
            // 100-pixel square over 32-pixel tiles fills three per axis, up to 96, and takes 4
            // pixels of the fourth. That makes 3 * 3 = 9 full tiles and 4 * 4 - 9 = 7 partial
            // ones.
            int want = tx < 3 && ty < 3 ? 2 : tx <= 3 && ty <= 3 ? 1 : 0;
            ASSERT_EQ(e.cover, want) << tx << "," << ty;
            full += e.cover == 2;
            part += e.cover == 1;
            if (want) ASSERT_EQ(e.count, 1);
            else ASSERT_EQ(e.count, 0);
        }
    EXPECT_EQ(full, 9);
    EXPECT_EQ(part, 7);
    // Cuts are kept in display coordinates, not relative to their tile: tile 3 starts at x = 96
    // and is hidden up to 100.
    EXPECT_TRUE(same(tiles[3].bo[0], BlackoutRect{96, 0, 100, 32}));
    EXPECT_TRUE(same(tiles[3 + 3 * ntiles_x].bo[0], BlackoutRect{96, 96, 100, 100}));

    // A new set without rectangles leaves no tile hidden.
    blackout_str = nullptr;
    initialize_blackouts_and_xinerama();
    EXPECT_EQ(blackouts, 0);
    for (const TileBlackoutEntry &e : tiles) ASSERT_EQ(e.cover, 0);
}

TEST_F(Blackouts, OverlappingRectanglesAreCutIntoPieces) {
    display(64, 32);
    std::vector<TileBlackoutEntry> tiles(static_cast<size_t>(ntiles_x * ntiles_y));
    const BlackoutRect r[] = {{0, 0, 10, 10}, {5, 5, 20, 20}};
    compute_tile_blackouts(r, 2, 64, 32, 32, 32, ntiles_x, ntiles_y, tiles.data());
    const TileBlackoutEntry &e = tiles[0];
    EXPECT_EQ(e.cover, 1);
    // The union is not a rectangle, so it takes at least two pieces. How it is divided is left
    // open; the area sum below catches both a gap and an overlap.
    ASSERT_GE(e.count, 2);
    long area = 0;
    for (int k = 0; k < e.count; k++)
        area += static_cast<long>(e.bo[k].x2 - e.bo[k].x1) * (e.bo[k].y2 - e.bo[k].y1);
    EXPECT_EQ(area, 100 + 225 - 25);  // the union, each pixel once
    EXPECT_EQ(tiles[1].cover, 0);
}

TEST_F(Blackouts, RegionBlankingClearsOnlyHiddenPixels) {
    display(200, 100);
    blackr[0] = {10, 10, 40, 20};
    blackr[1] = {100, 0, 200, 100};
    blackouts = 2;
    // a tile image of display pixels 32..64 x 0..32, rows 32 pixels wide
    std::vector<uint32_t> img(32 * 32, 0xffffffffu);
    // The last four numbers are the display area that the buffer holds, so its first pixel is
    // display (32, 0). The rectangle from x = 10 to 40 therefore blanks buffer columns 0 to 7
    // only, and the one that starts at x = 100 does not reach it.
    blackout_region_in(reinterpret_cast<char *>(img.data()), 32 * 4, 32, 0, 64, 32);
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 32; x++) {
            bool hidden = x + 32 < 40 && y >= 10 && y < 20;
            ASSERT_EQ(img[static_cast<size_t>(y * 32 + x)], hidden ? 0u : 0xffffffffu) << x << "," << y;
        }
    // the whole display in a padded buffer
    const int bpl = 200 * 4 + 12;
    // Rows are 812 bytes long, 800 of pixels and 12 of padding, so blanking that worked out the
    // stride from the width would drift from row to row.
    std::vector<char> fb(static_cast<size_t>(bpl * 100), '\x7f');
    blackout_region_in(fb.data(), bpl, 0, 0, 200, 100);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 200; x++) {
            bool hidden = (x >= 10 && x < 40 && y >= 10 && y < 20) || x >= 100;
            ASSERT_EQ(fb[static_cast<size_t>(y * bpl + x * 4)], hidden ? 0 : 0x7f) << x << "," << y;
        }
    EXPECT_EQ(fb[static_cast<size_t>(bpl - 1)], 0x7f);  // padding untouched
}

TEST_F(Blackouts, PointerTestIncludesTheEdges) {
    blackr[0] = {10, 10, 20, 20};
    blackouts = 1;
    const struct {
        // The far corner (20, 20) counts as a hit here, although blanking treats x2 and y2 as the
        // first pixel outside.
        int x, y, hit;
    } rows[] = {{10, 10, 1}, {20, 20, 1}, {15, 9, 0}, {21, 15, 0}, {0, 0, 0}};
    for (const auto &r : rows) EXPECT_EQ(pointer_in_blackout(r.x, r.y), r.hit) << r.x << "," << r.y;
}

TEST_F(Blackouts, ZeroFbBlanksOnlyValidRectangles) {
    display(40, 30);
    // The fill is not zero, so the number of zero bytes is exactly what zero_fb wrote.
    std::vector<char> fb(static_cast<size_t>(40 * 4 * 30), 'x');
    main_fb = fb.data();
    zero_fb(10, 10, 10, 20);  // empty width
    zero_fb(0, 0, 41, 5);     // wider than the display
    zero_fb(0, 25, 10, 31);   // below the display, no cache bands
    EXPECT_EQ(std::count(fb.begin(), fb.end(), 0), 0);
    // Three pixels by one row is 12 bytes, starting at 3 * 160 + 2 * 4 = 488.
    zero_fb(2, 3, 5, 4);
    EXPECT_EQ(std::count(fb.begin(), fb.end(), 0), 3 * 4);
    EXPECT_EQ(fb[static_cast<size_t>(3 * 160 + 2 * 4)], 0);
    zero_fb(0, 0, 40, 30);
    EXPECT_EQ(std::count(fb.begin(), fb.end(), 0), static_cast<long>(fb.size()));
}

// A LibVNCServer screen with one client on a socket pair, so that marking
// can be read back from the client's modified region.
class Marking : public FramebufferState {
protected:
    void make_screen(int w, int h) {
        int argc = 1;
        char name[] = "tavelo";
        char *argv[] = {name, nullptr};
        // 8 bits per sample, 3 samples and 4 bytes per pixel, which matches the bpp of 32 set by
        // display. The size is that of the served picture, which differs from the display once
        // scaling or rotation is on.
        screen = rfbGetScreen(&argc, argv, w, h, 8, 3, 4);
        ASSERT_NE(screen, nullptr);
        served_.assign(static_cast<size_t>(w * h * 4), 0);
        screen->frameBuffer = served_.data();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        client_ = rfbNewClient(screen, fds_[0]);
        ASSERT_NE(client_, nullptr);
        // LibVNCServer starts a new client with the whole screen marked as modified; without this
        // the first marked() would report the full screen.
        sraRgnMakeEmpty(client_->modifiedRegion);
    }
    void TearDown() override {
        if (screen) {
            // The screen goes first, while served_, its frame buffer, still exists. The client's
            // end of the socket pair belongs to LibVNCServer after rfbNewClient, so only the other
            // end is closed here.
            rfbScreenCleanup(screen);
            screen = nullptr;
        }
        if (fds_[1] >= 0) close(fds_[1]);
        scaling = scaling_, rotating = rotating_, scaled_x = sx_, scaled_y = sy_;
        scaling_blend = blend_, scale_fac_x = fx_, scale_fac_y = fy_;
        rfb_bytes_per_line = rfbpl_, rot_bytes_per_line = rotbpl_;
        damage_time = 0;
        damage_delay = 0;
        FramebufferState::TearDown();
    }
    // The bounding box of what the client was told, then forgotten.
    BlackoutRect marked() {
        // The box is a newly allocated region and has to be destroyed below. Separate marks made
        // since the last call merge into one rectangle, and no marks at all come back as all
        // zeros.
        sraRegion *box = sraRgnBBox(client_->modifiedRegion);
        sraRect r{0, 0, 0, 0};
        BlackoutRect out{0, 0, 0, 0};
        if (!sraRgnEmpty(box)) {
            sraRectangleIterator *it = sraRgnGetIterator(box);
            if (sraRgnIteratorNext(it, &r)) out = {r.x1, r.y1, r.x2, r.y2};
            sraRgnReleaseIterator(it);
        }
        sraRgnDestroy(box);
        sraRgnMakeEmpty(client_->modifiedRegion);
        return out;
    }
    LogCapture quiet_;  // LibVNCServer's client chatter
    std::vector<char> served_;
    rfbClientPtr client_ = nullptr;
    int fds_[2] = {-1, -1};

private:
    int scaling_ = scaling, rotating_ = rotating, sx_ = scaled_x, sy_ = scaled_y;
    int blend_ = scaling_blend, rfbpl_ = rfb_bytes_per_line, rotbpl_ = rot_bytes_per_line;
    double fx_ = scale_fac_x, fy_ = scale_fac_y;
};

#define EXPECT_RECT(r, X1, Y1, X2, Y2) EXPECT_TRUE(same(r, BlackoutRect{X1, Y1, X2, Y2})) \
    << (r).x1 << "," << (r).y1 << " " << (r).x2 << "," << (r).y2

TEST_F(Marking, PlainMarkReachesTheClient) {
    display(64, 48);
    make_screen(64, 48);
    // With both pointers equal there is no scaled copy, so the rectangle reaches the client
    // unchanged.
    main_fb = rfb_fb = served_.data();
    mark_rect_as_modified(3, 4, 10, 12, 0);
    EXPECT_RECT(marked(), 3, 4, 10, 12);
    mark_rect_as_modified(5, 5, 5, 9, 0);  // empty: nothing changed
    EXPECT_RECT(marked(), 0, 0, 0, 0);
}

TEST_F(Marking, DamageDelayDropsMarksUntilItEnds) {
    display(64, 48);
    make_screen(64, 48);
    main_fb = rfb_fb = served_.data();
    LogCapture log;
    damage_time = dnow();
    damage_delay = 5;
    mark_rect_as_modified(0, 0, 8, 8, 0);
    EXPECT_RECT(marked(), 0, 0, 0, 0);
    // Moves the start back by more than the delay of 5. The delay ends only when a mark arrives:
    // the next call logs once, clears both variables and lets its own rectangle through.
    damage_time = dnow() - 10;
    mark_rect_as_modified(0, 0, 8, 8, 0);
    EXPECT_RECT(marked(), 0, 0, 8, 8);
    EXPECT_EQ(count_lines("damaging turned off.\n"), 1u);
    EXPECT_EQ(damage_time, 0);
    EXPECT_EQ(damage_delay, 0);
}

TEST_F(Marking, RotationCopiesAndMarksTheTurnedRectangleWithAMargin) {
    display(64, 48);
    std::vector<char> mainbuf(64 * 48 * 4);
    // Neighbouring bytes differ by 7, so no pixel is all zeros. Every pixel not copied therefore
    // differs from the zeroed served buffer, which the copied test below relies on.
    for (size_t k = 0; k < mainbuf.size(); k++) mainbuf[k] = static_cast<char>(k * 7 + 1);
    main_fb = rfb_fb = mainbuf.data();
    rfb_bytes_per_line = 64 * 4;
    rot_bytes_per_line = 48 * 4;
    // Width and height swap, because the served picture is the display turned by a quarter.
    make_screen(48, 64);
    rot_fb = served_.data();
    rotating = 4;
    mark_rect_as_modified(10, 5, 20, 8, 0);
    // corners (10,5) -> (42,10) and (20,8) -> (39,20), widened by one
    EXPECT_RECT(marked(), 38, 9, 43, 21);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++) {
            bool copied = x >= 10 && x < 20 && y >= 5 && y < 8;
            const char *s = &mainbuf[static_cast<size_t>((y * 64 + x) * 4)];
            // Display pixel (x, y) lands in row x, column 47 - y of a buffer 48 pixels wide.
            const char *d = &served_[static_cast<size_t>((x * 48 + (47 - y)) * 4)];
            ASSERT_EQ(memcmp(s, d, 4) == 0, copied) << x << "," << y;
        }
}

TEST_F(Marking, ScalingFillsTheScaledCopyAndMarksItsRectangle) {
    display(64, 48);
    // One flat colour stays the same whether the scaler blends or picks single pixels, so the
    // result does not depend on scaling_blend.
    std::vector<uint32_t> mainbuf(64 * 48, 0x00808080u);
    main_fb = reinterpret_cast<char *>(mainbuf.data());
    make_screen(32, 24);
    rfb_fb = served_.data();
    rfb_bytes_per_line = 32 * 4;
    scaling = 1;
    scale_fac_x = scale_fac_y = 0.5;
    scaled_x = 32;
    scaled_y = 24;
    mark_rect_as_modified(0, 0, 32, 32, 0);
    // 32 * 0.5 = 16, widened by one to 17; the left and top edges stay at 0.
    EXPECT_RECT(marked(), 0, 0, 17, 17);
    uint32_t p;
    memcpy(&p, &served_[0], 4);
    EXPECT_EQ(p, 0x00808080u);
    // served coordinates are marked as they are
    mark_rect_as_modified(1, 2, 3, 4, 1);
    EXPECT_RECT(marked(), 1, 2, 3, 4);
}

TEST_F(Marking, IndexedColourTurnsDefaultBlendingOff) {
    display(64, 48);
    std::vector<char> mainbuf(64 * 48 * 4);
    main_fb = mainbuf.data();
    make_screen(32, 24);
    rfb_fb = served_.data();
    rfb_bytes_per_line = 32 * 4;
    scaling = 1;
    scale_fac_x = scale_fac_y = 0.5;
    scaled_x = 32;
    scaled_y = 24;
    // Pixel values are now indices into a colour map, and averaging two indices does not give a
    // mix of their colours. A blend value of 1 is switched to 0 for this reason, while 2 is kept.
    screen->serverFormat.trueColour = FALSE;
    scaling_blend = 2;
    scale_and_mark_rect(0, 0, 8, 8, 1);
    EXPECT_EQ(scaling_blend, 2);
    scaling_blend = 1;
    scale_and_mark_rect(0, 0, 8, 8, 1);
    EXPECT_EQ(scaling_blend, 0);
}

TEST_F(Marking, ScreenPushes) {
    display(16, 8);
    std::vector<char> mainbuf(16 * 8 * 4, 'x');
    main_fb = rfb_fb = mainbuf.data();
    make_screen(16, 8);
    refresh_screen(0);
    EXPECT_RECT(marked(), 0, 0, 16, 8);
    // The region was emptied by the check above, so the full rectangle that follows comes from
    // this call alone.
    push_black_screen(0);
    EXPECT_RECT(marked(), 0, 0, 16, 8);
    EXPECT_EQ(std::count(mainbuf.begin(), mainbuf.end(), 0), static_cast<long>(mainbuf.size()));
}

}  // namespace

namespace {

// The whole chain on a quadrant picture: scale by 1/2 into the scaled copy,
// then turn that by -90 into the served copy.
TEST_F(Marking, ScaledThenRotatedPicture) {
    constexpr uint32_t RED = 0xff0000, GREEN = 0x00ff00, BLUE = 0x0000ff, WHITE = 0xffffff;
    display(64, 48);
    std::vector<uint32_t> mainbuf(64 * 48);
    for (int y = 0; y < 48; y++)
        for (int x = 0; x < 64; x++)
            mainbuf[static_cast<size_t>(y * 64 + x)] =
                y < 24 ? (x < 32 ? RED : GREEN) : (x < 32 ? BLUE : WHITE);
    main_fb = reinterpret_cast<char *>(mainbuf.data());
    std::vector<uint32_t> scaled(32 * 24);
    // Three buffers in a row: the 64x48 display, this 32x24 scaled copy, and the 24x32 served
    // picture made by the turn. Each has its own bytes per line, and a wrong one would shear the
    // picture.
    rfb_fb = reinterpret_cast<char *>(scaled.data());
    rfb_bytes_per_line = 32 * 4;
    rot_bytes_per_line = 24 * 4;
    scaling = 1;
    scale_fac_x = scale_fac_y = 0.5;
    scaled_x = 32;
    scaled_y = 24;
    rotating = 7;
    make_screen(24, 32);
    rot_fb = served_.data();
    mark_rect_as_modified(0, 0, 64, 48, 0);
    auto at = [&](int x, int y) {
        uint32_t v;
        memcpy(&v, &served_[static_cast<size_t>((y * 24 + x) * 4)], 4);
        return v;
    };
    // Scaled pixel (x, y) goes to (y, 31 - x), so served (4, 4) comes from scaled (27, 4) in the
    // green top right quarter. The four sample points keep well away from the quarter borders at x
    // = 12 and y = 16, where blending could mix colours.
    EXPECT_EQ(at(4, 4), GREEN);
    EXPECT_EQ(at(20, 4), WHITE);
    EXPECT_EQ(at(4, 28), RED);
    EXPECT_EQ(at(20, 28), BLUE);
    // The margin is clipped at the edges of the served picture, so a full mark is exactly 24x32.
    EXPECT_RECT(marked(), 0, 0, 24, 32);
}

}  // namespace
