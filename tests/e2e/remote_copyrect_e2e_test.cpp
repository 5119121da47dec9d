// tavelo -R "CR:WxH+X+Y,DX,DY" against a running server, seen by a viewer
// that takes CopyRect: the move arrives as one CopyRect, cut to the
// framebuffer, and a request far outside it moves nothing and harms nothing.
#include <gtest/gtest.h>

#include <rfb/rfbclient.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/server_messages.h"

namespace {

constexpr int W = 64, H = 48;

// Every pixel of the served picture says where it is.
uint32_t pattern(int x, int y) { return 0x400000u | static_cast<uint32_t>(y) << 8 | static_cast<uint32_t>(x); }

std::string pattern_file() {
    std::string s(W * H * 4, '\0');
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint32_t v = pattern(x, y);
            memcpy(&s[(y * W + x) * 4], &v, 4);
        }
    return s;
}

struct CopySeen {
    int src_x, src_y, w, h, dest_x, dest_y;
    std::vector<uint32_t> dest;   // the destination's pixels right after the copy
};

// A viewer on LibVNCClient that asks for CopyRect first and records every
// CopyRect it is sent, making the copy in its picture as the default would.
class CopyViewer {
public:
    // remote_cursor: the viewer draws the cursor itself, so the server's
    // cursor is never part of the picture.
    explicit CopyViewer(int port, bool remote_cursor = true) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl_ = rfbGetClient(8, 3, 4);
        cl_->format.redShift = 16;
        cl_->format.greenShift = 8;
        cl_->format.blueShift = 0;
        cl_->appData.encodingsString = "copyrect raw";
        cl_->appData.useRemoteCursor = remote_cursor ? TRUE : FALSE;
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        rfbClientSetClientData(cl_, &kTag, this);
        cl_->GotCopyRect = [](rfbClient *c, int sx, int sy, int w, int h, int dx, int dy) {
            static_cast<CopyViewer *>(rfbClientGetClientData(c, &kTag))->copy(sx, sy, w, h, dx, dy);
        };
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~CopyViewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    bool ok() const { return cl_ != nullptr; }
    uint32_t at(int x, int y) const {
        return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[y * cl_->width + x] & 0xffffff;
    }
    template <class Pred> bool pump_until(Pred p, double seconds) {
        return pump_server_until(cl_, p, seconds, 50000);
    }
    std::vector<CopySeen> copies;

private:
    static void quiet(const char *, ...) {}
    static int kTag;
    void copy(int sx, int sy, int w, int h, int dx, int dy) {
        auto *fb = reinterpret_cast<uint32_t *>(cl_->frameBuffer);
        std::vector<uint32_t> tmp(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; y++)
            memcpy(&tmp[y * w], &fb[(sy + y) * cl_->width + sx], static_cast<size_t>(w) * 4);
        for (int y = 0; y < h; y++)
            memcpy(&fb[(dy + y) * cl_->width + dx], &tmp[y * w], static_cast<size_t>(w) * 4);
        CopySeen seen{sx, sy, w, h, dx, dy, {}};
        for (uint32_t v : tmp) seen.dest.push_back(v & 0xffffff);
        copies.push_back(seen);
    }
    rfbClient *cl_ = nullptr;
};
int CopyViewer::kTag = 0xc0;

struct Served {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    std::string fb = dir.file("fb.raw", pattern_file());
    PortServer server;
    explicit Served(std::vector<std::string> extra = {})
        : server({"-listen", "127.0.0.1", "-forever"}, words(extra)) {}
    std::vector<std::string> words(std::vector<std::string> extra) const {
        std::vector<std::string> w = {"-rawfb", "map:" + fb + "@64x48x32", "-connect", cf};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }
    // The server measures a new viewer's link before it reads requests
    // again; the viewer is served until that is over.
    bool settle(CopyViewer &v) const {
        return v.pump_until([&] { return v.at(W - 1, H - 1) == pattern(W - 1, H - 1); }, 10.0) &&
               v.pump_until([&] { return server.proc.err().find("client_set_net:") != std::string::npos; },
                            15.0);
    }
    RunResult remote(const std::string &cmd) const {
        return run_tavelo({"-connect", cf, "-R", cmd, "-sync"}, 30.0);
    }
};

struct CrCase {
    const char *name;
    const char *request;
    CopySeen want;   // what the viewer must be sent (dest left empty: pattern)
};

// The move and its cut-down forms each arrive as one CopyRect whose pixels
// are the source's.
TEST(RemoteCopyRect, ViewerSeesTheMoveCutToTheFramebuffer) {
    const CrCase cases[] = {
        {"inside", "CR:16x8+30+20,10,5", {20, 15, 16, 8, 30, 20, {}}},
        {"off_the_bottom_right", "CR:30x30+50+40,4,4", {46, 36, 14, 8, 50, 40, {}}},
        {"negative_corner", "CR:10x10+-4+-2,3,3", {0, 0, 3, 5, 3, 3, {}}},
    };
    Served s;
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    CopyViewer v(s.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(s.settle(v)) << s.server.proc.err();
    for (const CrCase &k : cases) {
        size_t before = v.copies.size();
        RunResult r = s.remote(k.request);
        EXPECT_EQ(r.out, "ack=1\n") << k.name << r.err;
        ASSERT_TRUE(v.pump_until([&] { return v.copies.size() > before; }, 10.0))
            << k.name << "\n" << s.server.proc.err();
        const CopySeen &got = v.copies[before];
        EXPECT_EQ(got.src_x, k.want.src_x) << k.name;
        EXPECT_EQ(got.src_y, k.want.src_y) << k.name;
        EXPECT_EQ(got.w, k.want.w) << k.name;
        EXPECT_EQ(got.h, k.want.h) << k.name;
        EXPECT_EQ(got.dest_x, k.want.dest_x) << k.name;
        EXPECT_EQ(got.dest_y, k.want.dest_y) << k.name;
        for (int y = 0; y < got.h && y < k.want.h; y++)
            for (int x = 0; x < got.w && x < k.want.w; x++)
                ASSERT_EQ(got.dest[y * got.w + x], pattern(k.want.src_x + x, k.want.src_y + y))
                    << k.name << " at " << x << "," << y;
        // Polling puts the picture back from the source afterwards.
        ASSERT_TRUE(v.pump_until([&] { return v.at(k.want.dest_x, k.want.dest_y) ==
                                              pattern(k.want.dest_x, k.want.dest_y); },
                                 10.0))
            << k.name;
    }
    EXPECT_NE(s.server.proc.err().find("rfbDoCopyRect(screen, 30, 20, 46, 28, 10, 5)"),
              std::string::npos);
    EXPECT_TRUE(s.server.stop().exited);
}

// Requests whose move lies wholly outside the framebuffer, or whose
// rectangle is empty or garbled: the server moves nothing, stays up and
// answers the next request.
TEST(RemoteCopyRect, MovesOutsideTheFramebufferChangeNothing) {
    const char *requests[] = {
        "CR:100000x100000+-50000+-50000,70000,-70000",
        "CR:2000000000x2000000000+0+0,2147483647,-2147483647",
        "CR:16x16+0+0,64,0",
        "CR:-5x-5+10+10,1,1",
        "CR:garbage",
    };
    Served s;
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    CopyViewer v(s.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(s.settle(v)) << s.server.proc.err();
    for (const char *req : requests) {
        RunResult r = s.remote(req);
        EXPECT_EQ(r.out, "ack=1\n") << req << r.err << s.server.proc.err();
    }
    RunResult ping = run_tavelo({"-connect", s.cf, "-Q", "ping"}, 30.0);
    EXPECT_NE(ping.out.find("ans=ping:"), std::string::npos) << ping.err << s.server.proc.err();
    v.pump_until([] { return false; }, 0.5);
    EXPECT_TRUE(v.copies.empty());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) ASSERT_EQ(v.at(x, y), pattern(x, y)) << x << "," << y;
    EXPECT_NE(s.server.proc.err().find("remote_cmd: bad CR string: CR:garbage"), std::string::npos);
    ExitInfo e = s.server.stop();
    EXPECT_TRUE(e.exited) << s.server.proc.err();
}

// With -threads the library's own threads send the move; it still arrives
// as one CopyRect cut to the framebuffer, while the viewer keeps asking.
TEST(RemoteCopyRect, UnderThreadsTheMoveArrivesCut) {
    Served s({"-threads"});
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    CopyViewer v(s.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(s.settle(v)) << s.server.proc.err();
    for (int k = 0; k < 3; k++) {
        size_t before = v.copies.size();
        RunResult r = s.remote("CR:30x30+50+40,4,4");
        EXPECT_EQ(r.out, "ack=1\n") << r.err << s.server.proc.err();
        ASSERT_TRUE(v.pump_until([&] { return v.copies.size() > before; }, 10.0)) << s.server.proc.err();
        const CopySeen &got = v.copies[before];
        EXPECT_EQ(got.w, 14);
        EXPECT_EQ(got.h, 8);
        EXPECT_EQ(got.src_x, 46);
        EXPECT_EQ(got.src_y, 36);
        ASSERT_TRUE(v.pump_until([&] { return v.at(50, 40) == pattern(50, 40); }, 10.0));
    }
    EXPECT_TRUE(s.server.stop().exited) << s.server.proc.err();
}

// Under -nocursor the server has no cursor for a viewer that does not draw
// its own: the move still reaches that viewer, as changed pixels.
TEST(RemoteCopyRect, WithoutACursorTheMoveArrivesAsPixels) {
    Served s({"-nocursor"});
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    CopyViewer v(s.server.port, false);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(s.settle(v)) << s.server.proc.err();
    RunResult r = s.remote("CR:16x8+30+20,10,5");
    EXPECT_EQ(r.out, "ack=1\n") << r.err << s.server.proc.err();
    // The moved pixels show (until polling puts the source's back).
    EXPECT_TRUE(v.pump_until([&] { return v.at(30, 20) == pattern(20, 15); }, 10.0))
        << s.server.proc.err();
    EXPECT_TRUE(v.copies.empty());
    RunResult ping = run_tavelo({"-connect", s.cf, "-Q", "ping"}, 30.0);
    EXPECT_NE(ping.out.find("ans=ping:"), std::string::npos) << ping.err << s.server.proc.err();
    ExitInfo e = s.server.stop();
    EXPECT_TRUE(e.exited) << s.server.proc.err();
}

}  // namespace
