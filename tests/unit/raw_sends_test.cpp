// Raw rectangles as a viewer reads them off the wire: a real LibVNCServer
// client record on a loopback TCP connection, its framebuffer filled with a
// known pattern, and the bytes read at the viewer's end compared with the
// header and rows that must arrive.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/library_client.h"

namespace {

std::string rect_header(int x, int y, int w, int h, uint32_t encoding) {
    unsigned char b[12] = {static_cast<unsigned char>(x >> 8), static_cast<unsigned char>(x),
                           static_cast<unsigned char>(y >> 8), static_cast<unsigned char>(y),
                           static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w),
                           static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h),
                           static_cast<unsigned char>(encoding >> 24), static_cast<unsigned char>(encoding >> 16),
                           static_cast<unsigned char>(encoding >> 8), static_cast<unsigned char>(encoding)};
    return std::string(reinterpret_cast<char *>(b), sizeof b);
}

TEST(RawSend, RectanglesArriveAsTheFramebufferHoldsThem) {
    struct Case {
        const char *name;
        int pad, x, y, w, h;
        std::string buffered;   // already in the update buffer
    } cases[] = {
        {"whole_screen", 0, 0, 0, 64, 48, ""},
        {"whole_rows_padded", 3, 0, 5, 64, 10, ""},
        {"inner_rect", 0, 3, 2, 5, 4, ""},
        {"one_pixel", 2, 63, 47, 1, 1, ""},
        {"after_buffered_bytes", 0, 10, 10, 20, 20, std::string("\0\0\0\x02 queued", 11)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LibraryClient r(64, 48, c.pad);
        ASSERT_TRUE(r.ok());
        memcpy(r.cl_->updateBuf, c.buffered.data(), c.buffered.size());
        r.cl_->ublen = static_cast<int>(c.buffered.size());
        uint32_t before = rfbStatLookupEncoding(r.cl_, rfbEncodingRaw)->bytesSent;

        ASSERT_TRUE(rfbSendRectEncodingRaw(r.cl_, c.x, c.y, c.w, c.h));
        rfbSendUpdateBuf(r.cl_);   // what the library does at the end of an update
        std::string want = c.buffered + rect_header(c.x, c.y, c.w, c.h, rfbEncodingRaw) + r.rows(c.x, c.y, c.w, c.h);
        EXPECT_EQ(read_exactly(r.viewer_, want.size()), want);
        EXPECT_EQ(r.cl_->ublen, 0);
        EXPECT_EQ(rfbStatLookupEncoding(r.cl_, rfbEncodingRaw)->bytesSent - before,
                  12u + static_cast<uint32_t>(c.w * c.h * 4));
    }
}

TEST(RawSend, ATranslatedFormatIsStillTranslated) {
    LibraryClient r(16, 8, 0);
    ASSERT_TRUE(r.ok());
    rfbClientPtr cl_ = r.cl_;
    int viewer_ = r.viewer_;
    r.fb_[0] = 0xffu << r.screen_->serverFormat.redShift;   // full red
    cl_->format.bitsPerPixel = 16;
    cl_->format.depth = 16;
    cl_->format.redMax = 31;
    cl_->format.greenMax = 63;
    cl_->format.blueMax = 31;
    cl_->format.redShift = 11;
    cl_->format.greenShift = 5;
    cl_->format.blueShift = 0;
    ASSERT_TRUE(rfbSetTranslateFunction(cl_));
    ASSERT_TRUE(rfbSendRectEncodingRaw(cl_, 0, 0, 2, 1));
    rfbSendUpdateBuf(cl_);
    std::string got = read_exactly(viewer_, 12 + 4);
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got.substr(0, 12), rect_header(0, 0, 2, 1, rfbEncodingRaw));
    uint16_t first;
    memcpy(&first, got.data() + 12, 2);
    EXPECT_EQ(first, 0xf800);
}

// A 1080p frame to a viewer that reads slowly: the socket fills again and
// again, and every byte still arrives in order.
TEST(RawSend, ASlowViewerGetsTheWholeFrame) {
    LibraryClient r(1920, 1080, 0);
    ASSERT_TRUE(r.ok());
    rfbClientPtr cl_ = r.cl_;
    int viewer_ = r.viewer_;
    int small = 16384;
    setsockopt(viewer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string want = rect_header(0, 0, 1920, 1080, rfbEncodingRaw) + r.rows(0, 0, 1920, 1080);
    std::string got;
    std::thread reader([&] { got = read_exactly(viewer_, want.size(), 50, 65536); });
    bool sent = rfbSendRectEncodingRaw(cl_, 0, 0, 1920, 1080);
    rfbSendUpdateBuf(cl_);
    reader.join();
    EXPECT_TRUE(sent);
    EXPECT_TRUE(got == want) << "got " << got.size() << " of " << want.size() << " bytes";
}

// A viewer that never reads is given up on after the screen's wait, as the
// library does, instead of holding the server.
TEST(RawSend, AViewerThatNeverReadsIsClosedAfterTheWait) {
    LibraryClient r(1920, 1080, 0);
    ASSERT_TRUE(r.ok());
    rfbClientPtr cl_ = r.cl_;
    int viewer_ = r.viewer_;
    r.screen_->maxClientWait = 300;
    int small = 4096;
    setsockopt(viewer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(rfbSendRectEncodingRaw(cl_, 0, 0, 1920, 1080));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(cl_->sock, -1);
}

}  // namespace
