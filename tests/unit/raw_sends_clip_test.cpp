// A raw rectangle that reaches past the framebuffer, as a viewer's thread
// may ask for one when its update region was taken before a rebuild made
// the framebuffer smaller: only what lies inside is read and sent.
#include <gtest/gtest.h>

#include <rfb/rfb.h>

#include <cstring>
#include <string>

#include "support/library_client.h"

namespace {

std::string header(int x, int y, int w, int h) {
    unsigned char b[12] = {static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x),
                           static_cast<unsigned char>(y >> 8), static_cast<unsigned char>(y),
                           static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w),
                           static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h),
                           0, 0, 0, 0};
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

struct ClipCase {
    const char *name;
    int x, y, w, h;            // asked for, on a 32x24 framebuffer
    int cx, cy, cw, ch;        // what is sent
};

TEST(RawSendClip, OnlyTheFramebufferIsRead) {
    const ClipCase cases[] = {
        {"inside", 2, 3, 10, 5, 2, 3, 10, 5},
        {"past the right edge", 20, 0, 64, 4, 20, 0, 12, 4},
        {"past the bottom", 0, 10, 32, 48, 0, 10, 32, 14},
        {"the old, larger screen", 0, 0, 64, 48, 0, 0, 32, 24},
        {"wholly outside", 40, 30, 8, 8, 32, 24, 0, 0},
    };
    for (const ClipCase &c : cases) {
        SCOPED_TRACE(c.name);
        LibraryClient r(32, 24);
        ASSERT_TRUE(r.ok());
        ASSERT_TRUE(rfbSendRectEncodingRaw(r.cl_, c.x, c.y, c.w, c.h));
        rfbSendUpdateBuf(r.cl_);
        std::string want = header(c.cx, c.cy, c.cw, c.ch) + r.rows(c.cx, c.cy, c.cw, c.ch);
        EXPECT_EQ(read_exactly(r.viewer_, want.size()), want);
    }
}

// A translated format goes through the library's own sender, which would
// read past the framebuffer too, and divides by the row length.
TEST(RawSendClip, TranslatedFormatsAreClippedToo) {
    LibraryClient r(16, 8);
    ASSERT_TRUE(r.ok());
    r.cl_->format.bitsPerPixel = 16;
    r.cl_->format.depth = 16;
    r.cl_->format.redMax = 31;
    r.cl_->format.greenMax = 63;
    r.cl_->format.blueMax = 31;
    r.cl_->format.redShift = 11;
    r.cl_->format.greenShift = 5;
    r.cl_->format.blueShift = 0;
    ASSERT_TRUE(rfbSetTranslateFunction(r.cl_));
    ASSERT_TRUE(rfbSendRectEncodingRaw(r.cl_, 8, 4, 64, 64));
    ASSERT_TRUE(rfbSendRectEncodingRaw(r.cl_, 20, 20, 4, 4));
    rfbSendUpdateBuf(r.cl_);
    std::string got = read_exactly(r.viewer_, 12 + 8 * 4 * 2 + 12);
    EXPECT_EQ(got.substr(0, 12), header(8, 4, 8, 4));
    EXPECT_EQ(got.size(), 12u + 64u + 12u);
    EXPECT_EQ(got.substr(12 + 64), header(16, 8, 0, 0));
}

}  // namespace
