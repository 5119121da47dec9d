// A viewer's picture of a raw framebuffer file under -scale, -rotate and
// -blackout.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

constexpr int W = 64, H = 48;
constexpr uint32_t RED = 0xff0000, GREEN = 0x00ff00, BLUE = 0x0000ff, WHITE = 0xffffff;

// Quadrants: red top left, green top right, blue bottom left, white bottom
// right; 32-bit pixels 0x00RRGGBB, little-endian.
std::string quadrant_picture() {
    std::string s;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint32_t v = y < H / 2 ? (x < W / 2 ? RED : GREEN) : (x < W / 2 ? BLUE : WHITE);
            for (int b = 0; b < 4; b++) s += static_cast<char>(v >> (8 * b) & 0xff);
        }
    return s;
}

struct RawServer {
    TempDir dir;
    std::string source = "map:" + dir.file("quad.raw", quadrant_picture()) + "@64x48x32";
    int port = free_loopback_port();
    TaveloProcess proc;
    explicit RawServer(const std::vector<std::string> &extra) : proc(args(extra)) {}
    std::vector<std::string> args(const std::vector<std::string> &extra) {
        // -nocursor: this viewer draws no cursor itself, so the server
        // would paint one over the top left corner the probes look at.
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-nopw", "-nocursor", "-rawfb", source};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    ~RawServer() {
        proc.signal(SIGINT);
        proc.wait(10);
    }
};

struct Probe {
    int x, y;
    uint32_t want;
};

void expect_picture(const std::vector<std::string> &extra, int w, int h,
                    const std::vector<Probe> &probes) {
    RawServer s(extra);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // the first frame may predate the first full copy; ask a few times
    ViewerFrame f;
    for (int attempt = 0; attempt < 5; attempt++) {
        f = fetch_frame(s.port);
        ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
        ASSERT_EQ(f.width, w);
        ASSERT_EQ(f.height, h);
        bool all = true;
        for (const Probe &p : probes) all &= f.at(p.x, p.y) == p.want;
        if (all) break;
    }
    for (const Probe &p : probes)
        EXPECT_EQ(f.at(p.x, p.y), p.want) << "at " << p.x << "," << p.y;
}

TEST(RawfbTransforms, ScaledByHalf) {
    expect_picture({"-scale", "1/2"}, 32, 24,
                   {{4, 4, RED}, {28, 4, GREEN}, {4, 20, BLUE}, {28, 20, WHITE}});
}

TEST(RawfbTransforms, EqualWeightShrinkingIsAnnouncedOnce) {
    RawServer s({"-scale", "1/2"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(fetch_frame(s.port).ok);
    ASSERT_TRUE(fetch_frame(s.port).ok);
    EXPECT_EQ(count_of(s.proc.err(),
                       "scale_and_mark_rect: using constant pixel weight speedup for 1/2\n"),
              1u)
        << s.proc.err();
}

TEST(RawfbTransforms, ScaledByTwoWithoutBlending) {
    expect_picture({"-scale", "2:nb"}, 128, 96,
                   {{63, 47, RED}, {64, 47, GREEN}, {63, 48, BLUE}, {64, 48, WHITE}});
}

TEST(RawfbTransforms, QuarterTurnClockwise) {
    // the served frame is 48 x 64; the top left quadrant ends up top right
    expect_picture({"-rotate", "+90"}, 48, 64,
                   {{40, 5, RED}, {5, 5, BLUE}, {40, 60, GREEN}, {5, 60, WHITE}});
}

TEST(RawfbTransforms, MirroredAndScaledAndTurned) {
    expect_picture({"-scale", "1/2", "-rotate", "x"}, 32, 24,
                   {{4, 4, GREEN}, {28, 4, RED}, {4, 20, WHITE}, {28, 20, BLUE}});
    expect_picture({"-scale", "1/2", "-rotate", "-90"}, 24, 32,
                   {{4, 4, GREEN}, {20, 4, WHITE}, {4, 28, RED}, {20, 28, BLUE}});
}

TEST(RawfbTransforms, BlackoutsStayBlack) {
    expect_picture({"-blackout", "16x16+0+0,10x10-0-0"}, W, H,
                   {{4, 4, 0}, {15, 15, 0}, {16, 4, RED}, {4, 16, RED}, {60, 44, 0},
                    {53, 44, WHITE}});
}

TEST(RawfbTransforms, BadScaleEndsTheServer) {
    for (const char *bad : {"0", "abc", "-0.5", "0.5x0"}) {
        TempDir dir;
        std::string src = "map:" + dir.file("quad.raw", quadrant_picture()) + "@64x48x32";
        RunResult r = run_tavelo({"-rfbport", std::to_string(free_loopback_port()), "-listen",
                                  "127.0.0.1", "-rawfb", src, "-scale", bad});
        EXPECT_TRUE(r.exit.exited) << bad;
        EXPECT_EQ(r.exit.status, 1) << bad;
        EXPECT_NE(r.err.find(std::string("invalid -scale arg: ") + bad), std::string::npos)
            << bad << "\n" << r.err;
    }
}

// Served sizes a viewer cannot be told (its size fields are 16 bits, and
// many viewers read them signed) end the server before anything is
// allocated; the largest that can be told is served.
TEST(RawfbTransforms, ScaledSizeMustFitAViewer) {
    const struct {
        const char *scale;
        const char *refused_as;   // nullptr: served
        int served_w, served_h;
    } rows[] = {
        {"600", "600", 0, 0},
        {"100000", "100000", 0, 0},
        {"1.0e300", "1.0e300", 0, 0},
        {"32768x100", "32768x100", 0, 0},
        {"100x32768", "100x32768", 0, 0},
        {"32766x100", "32766x100", 0, 0},   // rounded up to 32768 for the multiple of 4
        {"2147483647/2147483646:pad", "2147483647/2147483646", 0, 0},
        {"32764x100", nullptr, 32764, 100},
        {"32767x100:n4", nullptr, 32767, 100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.scale);
        TempDir dir;
        std::string src = "map:" + dir.file("quad.raw", quadrant_picture()) + "@64x48x32";
        if (r.refused_as) {
            RunResult res = run_tavelo({"-rfbport", std::to_string(free_loopback_port()), "-listen",
                                        "127.0.0.1", "-rawfb", src, "-scale", r.scale});
            EXPECT_TRUE(res.exit.exited);
            EXPECT_EQ(res.exit.status, 1);
            EXPECT_NE(res.err.find(std::string("invalid -scale arg: ") + r.refused_as + "\n"),
                      std::string::npos)
                << res.err;
            EXPECT_EQ(res.out.find("PORT="), std::string::npos);
            continue;
        }
        RawServer s({"-scale", r.scale});
        ASSERT_TRUE(s.ready()) << s.proc.err();
        ViewerFrame f = fetch_frame(s.port, 30.0);
        ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
        EXPECT_EQ(f.width, r.served_w);
        EXPECT_EQ(f.height, r.served_h);
    }
}

}  // namespace
