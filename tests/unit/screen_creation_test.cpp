// The served screen made from a raw source, and its rebuild when the
// source changes size and format.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "connections/settings.h"
#include "framebuffer/framebuffer.h"
#include "support/process.h"

namespace {

// Two files of random bytes act as raw framebuffers: the first is served through
// initialize_xdisplay_fb and initialize_screen, then raw_fb_str is pointed at the second and
// do_new_fb rebuilds the screen. Size, pixel format and bytes are checked after each step. The
// steps share globals, so their order is fixed.
std::string noise(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(g());
    return s;
}

TEST(ScreenCreation, ServesTheSourceAndIsRebuiltForANewOne) {
    TempDir dir;
    std::string first = noise(64 * 48 * 4, 1);
    std::string second = noise(32 * 16 * 2, 2);
    std::string p1 = dir.file("a", first), p2 = dir.file("b", second);
    got_rfbport = 1;
    got_rfbport_val = 0;
    raw_fb_str = strdup(("map:" + p1 + "@64x48x32").c_str());
    XImage *fb = initialize_xdisplay_fb();
    char *argv[] = {strdup("tavelo"), strdup("-rfbport"), strdup("0"), nullptr};
    int argc = 3;
    initialize_screen(&argc, argv, fb);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->width, 64);
    EXPECT_EQ(screen->height, 48);
    EXPECT_EQ(screen->paddedWidthInBytes, 256);
    EXPECT_EQ(screen->serverFormat.bitsPerPixel, 32);
    EXPECT_EQ(screen->serverFormat.redShift, 16);
    EXPECT_EQ(screen->serverFormat.blueShift, 0);
    EXPECT_EQ(screen->serverFormat.redMax, 255);
    EXPECT_EQ(screen->frameBuffer, main_fb);
    // The mapped source is served in place: all three pointers name the same memory.
    EXPECT_EQ(main_fb, raw_fb);
    EXPECT_EQ(memcmp(screen->frameBuffer, first.data(), first.size()), 0);
    EXPECT_EQ(screen->listenSock, RFB_INVALID_SOCKET) << "-rfbport 0 listens nowhere";
    EXPECT_EQ(screen->httpListenSock, RFB_INVALID_SOCKET);

    raw_fb_str = strdup(("map:" + p2 + "@32x16x16").c_str());
    // Cleared first, so that finding 1 afterwards proves do_new_fb asked for a full copy.
    do_copy_screen = 0;
    do_new_fb(0);
    EXPECT_EQ(screen->width, 32);
    EXPECT_EQ(screen->height, 16);
    // 32 pixels of 2 bytes; red has 5 bits, hence a maximum of 31, and green 6, hence 63.
    EXPECT_EQ(screen->paddedWidthInBytes, 64);
    EXPECT_EQ(screen->serverFormat.bitsPerPixel, 16);
    EXPECT_EQ(screen->serverFormat.redMax, 31);
    EXPECT_EQ(screen->serverFormat.greenMax, 63);
    EXPECT_EQ(screen->serverFormat.redShift, 11);
    EXPECT_EQ(memcmp(screen->frameBuffer, second.data(), second.size()), 0);
    EXPECT_EQ(do_copy_screen, 1);

    rfbShutdownServer(screen, TRUE);
    rfbScreenCleanup(screen);
    // The global must not keep pointing at the screen just freed.
    screen = nullptr;
    got_rfbport = 0;
    got_rfbport_val = -1;
}

}  // namespace
