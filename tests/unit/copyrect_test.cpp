// Moving pixels inside the framebuffer and telling the viewers with
// CopyRect: the pixels that move, the part of a move that lies outside the
// framebuffer, the batch of moves in one update message, and the dropped
// batches that the callers must hear about.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include "core/settings.h"
#include "framebuffer/settings.h"
#include "windows/windows.h"

namespace {

struct Rect {
    int x1, y1, x2, y2;
};

// A w x h 32-bit display served as it is (rfb_fb == main_fb) by a
// LibVNCServer screen with one viewer on a socket pair.
class CopyRectFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = {screen, main_fb, rfb_fb, cmap8to24_fb, scanline};
        saved_ints_.clear();
        for (int *p : ints_) saved_ints_.push_back(*p);
        saved_scale_ = {scaled_x, scaled_y};
    }
    void TearDown() override {
        if (screen && screen != saved_.screen) rfbScreenCleanup(screen);
        if (peer_ >= 0) close(peer_);
        screen = saved_.screen;
        main_fb = saved_.main_fb;
        rfb_fb = saved_.rfb_fb;
        cmap8to24_fb = saved_.cmap;
        scanline = saved_.scanline;
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        scaled_x = saved_scale_.first;
        scaled_y = saved_scale_.second;
    }

    // served: the size of the screen the viewers see (the display's own
    // size unless scaled).
    void make(int w, int h, int served_w = 0, int served_h = 0) {
        served_w = served_w ? served_w : w;
        served_h = served_h ? served_h : h;
        dpy_x = w, dpy_y = h, bpp = 32, depth = 24;
        main_bytes_per_line = w * 4;
        ncache = ncache0 = 0;
        rotating = 0, scaling = 0, cmap8to24 = 0, use_threads = 0;
        cmap8to24_fb = nullptr;
        main_.assign(static_cast<size_t>(w) * h, 0);
        for (size_t k = 0; k < main_.size(); k++) main_[k] = static_cast<uint32_t>(k + 1);
        int argc = 1;
        char name[] = "tavelo";
        char *argv[] = {name, nullptr};
        screen = rfbGetScreen(&argc, argv, served_w, served_h, 8, 3, 4);
        ASSERT_NE(screen, nullptr);
        main_fb = reinterpret_cast<char *>(main_.data());
        if (served_w == w && served_h == h) {
            screen->frameBuffer = main_fb;
            rfb_fb = main_fb;
        } else {
            served_.assign(static_cast<size_t>(served_w) * served_h, 0);
            screen->frameBuffer = reinterpret_cast<char *>(served_.data());
            rfb_fb = screen->frameBuffer;
        }
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer_ = fds[1];
        client_ = rfbNewClient(screen, fds[0]);
        ASSERT_NE(client_, nullptr);
        client_->useCopyRect = TRUE;
        client_->state = rfbClientRec::RFB_NORMAL;
        sraRgnMakeEmpty(client_->modifiedRegion);
        sraRgnMakeEmpty(client_->requestedRegion);
        fcntl(peer_, F_SETFL, O_NONBLOCK);
        sent();   // the protocol version the library greets with
    }

    // What the viewer was sent since the last look.
    std::string sent() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = read(peer_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    // The picture after moving rect by (dx, dy), worked out pixel by pixel
    // from the picture before: a destination pixel changes only when it and
    // its source both lie on the display.
    std::vector<uint32_t> expected_move(const std::vector<uint32_t> &before, Rect r, int dx, int dy) {
        std::vector<uint32_t> after = before;
        for (long long y = 0; y < dpy_y; y++) {
            for (long long x = 0; x < dpy_x; x++) {
                long long sx = x - dx, sy = y - dy;
                if (x < r.x1 || y < r.y1 || x >= r.x2 || y >= r.y2) continue;
                if (sx < 0 || sy < 0 || sx >= dpy_x || sy >= dpy_y) continue;
                after[static_cast<size_t>(y * dpy_x + x)] = before[static_cast<size_t>(sy * dpy_x + sx)];
            }
        }
        return after;
    }

    std::vector<uint32_t> main_;
    std::vector<uint32_t> served_;
    rfbClientPtr client_ = nullptr;
    int peer_ = -1;

private:
    struct Saved {
        rfbScreenInfoPtr screen;
        char *main_fb, *rfb_fb, *cmap;
        XImage *scanline;
    } saved_{};
    std::vector<int *> ints_ = {&dpy_x,   &dpy_y,     &bpp,     &depth,   &main_bytes_per_line,
                                &ncache,  &ncache0,   &rotating, &scaling, &cmap8to24,
                                &use_threads};
    std::vector<int> saved_ints_;
    std::pair<int, int> saved_scale_;
};

struct MoveCase {
    const char *name;
    Rect r;
    int dx, dy;
};

// Both ways a move is made: by the library (the display served as it is)
// and by our own row mover (the framebuffer only).
const MoveCase kMoves[] = {
    {"inside", {4, 3, 8, 6}, 3, 2},
    {"source_partly_left_and_above", {2, 1, 6, 5}, 3, 2},
    {"down_over_itself", {0, 0, 16, 8}, 0, 3},
    {"up_over_itself", {0, 3, 16, 12}, 0, -3},
    {"right_over_itself", {0, 0, 10, 12}, 4, 0},
    {"left_over_itself", {4, 0, 16, 12}, -4, 0},
    {"diagonal_over_itself", {1, 1, 12, 10}, 2, 1},
    {"negative_destination", {-5, -3, 4, 4}, 1, 1},
    {"off_the_right_and_bottom", {10, 8, 40, 40}, 2, 2},
    {"source_above_the_top", {0, 0, 8, 6}, 0, 4},
    {"source_left_of_the_edge", {0, 0, 6, 6}, 5, 0},
    {"source_past_the_right", {8, 0, 16, 6}, -6, 0},
    {"wholly_outside", {30, 30, 40, 40}, 1, 1},
    {"move_longer_than_the_screen", {0, 0, 16, 12}, 20, 0},
    {"huge_values", {INT_MIN / 2, INT_MIN / 2, INT_MAX / 2, INT_MAX / 2}, INT_MAX, INT_MIN},
};

class Moves : public CopyRectFixture, public ::testing::WithParamInterface<std::tuple<MoveCase, int>> {};

TEST_P(Moves, PixelsMoveOnlyWhereSourceAndDestinationLieOnTheDisplay) {
    const MoveCase &m = std::get<0>(GetParam());
    int mode = std::get<1>(GetParam());
    make(16, 12);
    std::vector<uint32_t> want = expected_move(main_, m.r, m.dx, m.dy);
    sraRegionPtr reg = sraRgnCreateRect(m.r.x1, m.r.y1, m.r.x2, m.r.y2);
    do_copyregion(reg, m.dx, m.dy, mode);
    sraRgnDestroy(reg);
    for (int y = 0; y < dpy_y; y++) {
        for (int x = 0; x < dpy_x; x++) {
            ASSERT_EQ(main_[y * dpy_x + x], want[y * dpy_x + x]) << "at " << x << "," << y;
        }
    }
    // What the viewer is told to copy lies on the screen at both ends.
    if (mode == DCR_Normal && !sraRgnEmpty(client_->copyRegion)) {
        sraRegion *box = sraRgnBBox(client_->copyRegion);
        sraRect b;
        sraRectangleIterator *it = sraRgnGetIterator(box);
        ASSERT_TRUE(sraRgnIteratorNext(it, &b));
        sraRgnReleaseIterator(it);
        sraRgnDestroy(box);
        EXPECT_GE(b.x1, 0);
        EXPECT_GE(b.y1, 0);
        EXPECT_LE(b.x2, dpy_x);
        EXPECT_LE(b.y2, dpy_y);
        EXPECT_GE(b.x1 - client_->copyDX, 0);
        EXPECT_GE(b.y1 - client_->copyDY, 0);
        EXPECT_LE(b.x2 - client_->copyDX, dpy_x);
        EXPECT_LE(b.y2 - client_->copyDY, dpy_y);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Moves,
    ::testing::Combine(::testing::ValuesIn(kMoves), ::testing::Values(int(DCR_Normal), int(DCR_FBOnly))),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == DCR_Normal ? "_library" : "_fb_only");
    });

// A 1000x800 display served at 500x400: the viewers hear of the move in
// their own coordinates.
TEST_F(CopyRectFixture, ScaledMoveReachesViewersInServedCoordinates) {
    make(1000, 800, 500, 400);
    scaling = 1;
    scaled_x = 500, scaled_y = 400;
    sraRegionPtr reg = sraRgnCreateRect(100, 50, 200, 150);
    do_copyregion(reg, 10, 6, DCR_Normal);
    sraRgnDestroy(reg);
    EXPECT_EQ(client_->copyDX, 5);
    EXPECT_EQ(client_->copyDY, 3);
    sraRegion *box = sraRgnBBox(client_->copyRegion);
    sraRect b;
    sraRectangleIterator *it = sraRgnGetIterator(box);
    ASSERT_TRUE(sraRgnIteratorNext(it, &b));
    sraRgnReleaseIterator(it);
    sraRgnDestroy(box);
    EXPECT_EQ(b.x1, 50);
    EXPECT_EQ(b.y1, 25);
    EXPECT_EQ(b.x2, 100);
    EXPECT_EQ(b.y2, 75);
    // The display's own copy moved exactly.
    EXPECT_EQ(main_[50 * 1000 + 100], static_cast<uint32_t>((50 - 6) * 1000 + (100 - 10) + 1));
}

uint16_t be16(const std::string &s, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) |
                                 static_cast<unsigned char>(s[at + 1]));
}

// Two moves go to the viewer as one update message: the header counts both
// rectangles, each a CopyRect from its source.
TEST_F(CopyRectFixture, BatchIsOneUpdateMessage) {
    make(16, 12);
    sraRegionPtr regs[2] = {sraRgnCreateRect(4, 0, 8, 2), sraRgnCreateRect(0, 8, 3, 12)};
    int dxs[2] = {4, 0}, dys[2] = {0, 5};
    std::vector<uint32_t> want = expected_move(main_, {4, 0, 8, 2}, 4, 0);
    want = expected_move(want, {0, 8, 3, 12}, 0, 5);
    EXPECT_EQ(batch_copyregion(regs, dxs, dys, 2, 0.1), 1);
    EXPECT_EQ(main_, want);
    std::string s = sent();
    ASSERT_EQ(s.size(), 4u + 2 * 16u);
    EXPECT_EQ(s[0], 0);          // FramebufferUpdate
    EXPECT_EQ(be16(s, 2), 2);    // two rectangles
    struct {
        int x, y, w, h, sx, sy;
    } rects[2] = {{4, 0, 4, 2, 0, 0}, {0, 8, 3, 4, 0, 3}};
    for (int k = 0; k < 2; k++) {
        size_t at = 4 + 16 * k;
        EXPECT_EQ(be16(s, at), rects[k].x) << k;
        EXPECT_EQ(be16(s, at + 2), rects[k].y) << k;
        EXPECT_EQ(be16(s, at + 4), rects[k].w) << k;
        EXPECT_EQ(be16(s, at + 6), rects[k].h) << k;
        EXPECT_EQ(s.substr(at + 8, 4), std::string("\0\0\0\1", 4)) << k;   // CopyRect
        EXPECT_EQ(be16(s, at + 12), rects[k].sx) << k;
        EXPECT_EQ(be16(s, at + 14), rects[k].sy) << k;
    }
    for (sraRegionPtr r : regs) sraRgnDestroy(r);
}

struct DropCase {
    const char *name;
    Rect good, bad;
    int dx, dy;
    int busy;   // bytes the viewer still holds
};

// A batch that cannot go out moves nothing, sends nothing and says so.
TEST_F(CopyRectFixture, DroppedBatchMovesNothingAndSaysSo) {
    const DropCase cases[] = {
        {"destination_past_the_right", {0, 0, 2, 2}, {14, 0, 20, 2}, 0, 0, 0},
        {"destination_negative", {0, 0, 2, 2}, {-1, 0, 2, 2}, 0, 0, 0},
        {"source_above_the_top", {0, 0, 2, 2}, {0, 0, 4, 4}, 0, 3, 0},
        {"source_past_the_bottom", {0, 0, 2, 2}, {0, 6, 4, 10}, 0, -4, 0},
        {"viewer_holds_unsent_bytes", {0, 0, 2, 2}, {4, 4, 6, 6}, 1, 1, 7},
        {"no_rectangles", {0, 0, 0, 0}, {0, 0, 0, 0}, 0, 0, 0},
    };
    for (const DropCase &k : cases) {
        make(16, 12);
        std::vector<uint32_t> before = main_;
        client_->ublen = k.busy;
        sraRegionPtr regs[2] = {sraRgnCreateRect(k.good.x1, k.good.y1, k.good.x2, k.good.y2),
                                sraRgnCreateRect(k.bad.x1, k.bad.y1, k.bad.x2, k.bad.y2)};
        int dxs[2] = {1, k.dx}, dys[2] = {1, k.dy};
        EXPECT_EQ(batch_copyregion(regs, dxs, dys, 2, 0.1), 0) << k.name;
        EXPECT_EQ(main_, before) << k.name;
        client_->ublen = 0;
        EXPECT_EQ(sent(), "") << k.name;
        for (sraRegionPtr r : regs) sraRgnDestroy(r);
        rfbScreenCleanup(screen);
        screen = nullptr;
        close(peer_);
        peer_ = -1;
    }
}

// Viewers that cannot take the message now: the moves are made through the
// library's queue, which sends each when the viewer can take it.
TEST_F(CopyRectFixture, BatchForAViewerThatCannotTakeItGoesThroughTheLibrary) {
    const struct {
        const char *name;
        bool copyrect;
        decltype(rfbClientRec::state) state;
    } rows[] = {
        {"no_copyrect_encoding", false, rfbClientRec::RFB_NORMAL},
        {"still_in_its_handshake", true, rfbClientRec::RFB_PROTOCOL_VERSION},
    };
    for (const auto &k : rows) {
        make(16, 12);
        client_->useCopyRect = k.copyrect ? TRUE : FALSE;
        client_->state = k.state;
        std::vector<uint32_t> want = expected_move(main_, {4, 0, 8, 2}, 4, 0);
        sraRegionPtr regs[1] = {sraRgnCreateRect(4, 0, 8, 2)};
        int dxs[1] = {4}, dys[1] = {0};
        EXPECT_EQ(batch_copyregion(regs, dxs, dys, 1, 0.1), 1) << k.name;
        EXPECT_EQ(main_, want) << k.name;
        EXPECT_EQ(sent(), "") << k.name;
        sraRgnDestroy(regs[0]);
        rfbScreenCleanup(screen);
        screen = nullptr;
        close(peer_);
        peer_ = -1;
    }
}

// More rectangles than one update buffer holds: the moves are made one by
// one through the library instead, never written past the buffer.
TEST_F(CopyRectFixture, BatchTooLargeForTheBufferMovesOneByOne) {
    make(64, 48);
    std::vector<sraRegionPtr> regs;
    std::vector<int> dxs, dys;
    // Checkerboard cells do not merge: 32 x 24 / 2 = 768 rectangles per
    // region, three regions.
    for (int k = 0; k < 3; k++) {
        sraRegionPtr r = sraRgnCreate();
        for (int y = 0; y < 48; y += 2)
            for (int x = 1 + (y / 2) % 2; x < 64; x += 2) {
                sraRegionPtr cell = sraRgnCreateRect(x, y, x + 1, y + 1);
                sraRgnOr(r, cell);
                sraRgnDestroy(cell);
            }
        regs.push_back(r);
        dxs.push_back(1);
        dys.push_back(0);
    }
    EXPECT_EQ(batch_copyregion(regs.data(), dxs.data(), dys.data(), 3, 0.1), 1);
    EXPECT_FALSE(sraRgnEmpty(client_->copyRegion));
    EXPECT_EQ(sent(), "");
    for (sraRegionPtr r : regs) sraRgnDestroy(r);
}

// With no cursor at all the library cannot queue a copy for a viewer that
// does not draw its own cursor: the pixels still move, and the viewer is
// sent the area as changed.
TEST_F(CopyRectFixture, MoveWithoutAnyCursorReachesTheViewerAsChangedPixels) {
    make(16, 12);
    rfbCursorPtr cursor = screen->cursor;
    screen->cursor = nullptr;
    client_->enableCursorShapeUpdates = FALSE;
    std::vector<uint32_t> want = expected_move(main_, {4, 3, 8, 6}, 3, 2);
    sraRegionPtr reg = sraRgnCreateRect(4, 3, 8, 6);
    do_copyregion(reg, 3, 2, DCR_Normal);
    sraRgnDestroy(reg);
    screen->cursor = cursor;
    EXPECT_EQ(main_, want);
    EXPECT_TRUE(sraRgnEmpty(client_->copyRegion));
    sraRegionPtr dest = sraRgnCreateRect(4, 3, 8, 6);
    sraRgnSubtract(dest, client_->modifiedRegion);
    EXPECT_TRUE(sraRgnEmpty(dest));
    sraRgnDestroy(dest);
}

TEST(CopyRectHelpers, Crfix) {
    const struct {
        int x, d, n, want;
    } rows[] = {{5, 10, 100, 10}, {95, -10, 100, 89}, {50, 10, 100, 50}, {0, 0, 100, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(crfix(r.x, r.d, r.n), r.want) << r.x << "," << r.d << "," << r.n;
    }
}

TEST_F(CopyRectFixture, PushWaitWithNoTimeReturnsAtOnce) {
    make(16, 12);
    EXPECT_EQ(fb_push_wait(0.0, 7), 0);
    EXPECT_EQ(fb_push_wait(0.1, 4), 1);   // nothing requested
}

}  // namespace
