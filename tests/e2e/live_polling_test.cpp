// A viewer stays connected to a server polling a mapped file; the test
// writes into the file and checks what reaches the viewer, and in which
// rectangles.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/live_viewer.h"
#include "support/viewer.h"

namespace {

constexpr int W = 256, H = 192;

// The mapped source file, written through its own mapping.
class SourceFile {
public:
    explicit SourceFile(const std::string &path) {
        std::string zero(static_cast<size_t>(W) * H * 4, '\0');
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (write(fd, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) perror("write");
        px_ = static_cast<uint32_t *>(mmap(nullptr, zero.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
    }
    ~SourceFile() { munmap(px_, static_cast<size_t>(W) * H * 4); }
    void fill(int x0, int y0, int w, int h, uint32_t v) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) px_[y * W + x] = v;
    }
    uint32_t at(int x, int y) const { return px_[y * W + x]; }

private:
    uint32_t *px_;
};

struct LiveServer {
    TempDir dir;
    std::string path = dir.path() + "/fb.raw";
    SourceFile src{path};
    int port = free_loopback_port();
    TaveloProcess proc;
    explicit LiveServer(const std::vector<std::string> &extra = {}) : proc(args(extra)) {}
    std::vector<std::string> args(const std::vector<std::string> &extra) {
        std::vector<std::string> a = {"-rawfb", "map:" + path + "@256x192x32", "-rfbport",
                                      std::to_string(port), "-listen", "127.0.0.1", "-forever",
                                      "-nopw"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    ~LiveServer() {
        proc.signal(SIGINT);
        proc.wait(10);
    }
};

TEST(LivePolling, AChangeReachesTheViewerInTheTilesItTouched) {
    // Given link speeds: the per-viewer rate probe, which sends small
    // updates at the origin, would otherwise show up among the rectangles.
    LiveServer s({"-speeds", ",5000,1"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LiveViewer v(s.port, true);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
    v.rects.clear();

    // 10x10 pixels inside the tile at column 3, row 1.
    s.src.fill(100, 40, 10, 10, 0x00a0b0c0);
    ASSERT_TRUE(v.pump_until([&] { return v.at(105, 45) == 0xa0b0c0u; }, 10.0)) << s.proc.err();
    for (int y = 32; y < 64; y++)
        for (int x = 96; x < 128; x++) EXPECT_EQ(v.at(x, y), s.src.at(x, y)) << x << "," << y;
    long area = 0;
    for (const UpdateRect &r : v.rects) {
        area += static_cast<long>(r.w) * r.h;
        EXPECT_GE(r.x, 96) << "rectangle outside the changed tile";
        EXPECT_GE(r.y, 32);
        EXPECT_LE(r.x + r.w, 128);
        EXPECT_LE(r.y + r.h, 64);
    }
    EXPECT_GT(area, 0);
    EXPECT_LE(area, 32 * 32);
}

// Whatever line of a tile row changes, polling finds it.
TEST(LivePolling, AChangeOnAnyLineIsFound) {
    LiveServer s;
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LiveViewer v(s.port, true);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
    for (int line = 0; line < 32; line += 5) {
        uint32_t colour = 0x00102030u + static_cast<uint32_t>(line);
        int y = 64 + line;
        s.src.fill(10 + 4 * line, y, 3, 1, colour);
        EXPECT_TRUE(v.pump_until([&] { return v.at(11 + 4 * line, y) == colour; }, 10.0))
            << "line " << line;
    }
}

TEST(LivePolling, AChangeUnderScalingArrivesScaled) {
    LiveServer s({"-scale", "1/2"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LiveViewer v(s.port, true);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
    // 64..96 in the source is 32..48 in the half-size picture.
    s.src.fill(64, 64, 32, 32, 0x00ffffff);
    ASSERT_TRUE(v.pump_until([&] { return v.at(40, 40) == 0xffffffu; }, 10.0)) << s.proc.err();
    EXPECT_EQ(v.at(31, 40), 0u);
    EXPECT_EQ(v.at(48, 40), 0u);
}

// A mapped file that shrinks under the server would fault on the next read
// past its end: the server keeps the last picture, says so, and goes on
// polling once the file has grown back.
TEST(LivePolling, AShrunkSourceKeepsTheLastPictureUntilItGrowsBack) {
    // -shared: a second viewer looks in while the first stays; -speeds: no
    // rate probe to wait for.
    const std::vector<std::string> common = {"-shared", "-speeds", ",5000,1"};
    for (const char *mode : {"polled", "-snapfb", "-threads"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> extra = common;
        if (mode[0] == '-') extra.push_back(mode);
        LiveServer s(extra);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        LiveViewer v(s.port, true);
        ASSERT_TRUE(v.ok());
        s.src.fill(100, 40, 4, 4, 0x00112233);
        ASSERT_TRUE(v.pump_until([&] { return v.at(101, 41) == 0x112233u; }, 10.0)) << s.proc.err();

        const off_t whole = static_cast<off_t>(W) * H * 4;
        ASSERT_EQ(truncate(s.path.c_str(), whole / 2), 0);
        ASSERT_TRUE(s.proc.wait_for_err("keeping the last picture until it is whole again.\n", 10.0))
            << s.proc.err();
        // Still serving, and still the last picture: a new viewer gets it.
        ViewerFrame f = fetch_frame(s.port);
        ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
        EXPECT_EQ(f.at(101, 41), 0x112233u);

        ASSERT_EQ(truncate(s.path.c_str(), whole), 0);
        s.src.fill(200, 150, 4, 4, 0x00445566);   // in the half that was gone
        ASSERT_TRUE(v.pump_until([&] { return v.at(201, 151) == 0x445566u; }, 10.0)) << s.proc.err();
        EXPECT_NE(s.proc.err().find("holds its geometry again.\n"), std::string::npos);
    }
}

// A huge -extra_fbur is bounded where it is read// A huge -extra_fbur is bounded where it is read: the loop keeps polling
// and an interrupt still ends the server.
TEST(LivePolling, AHugeExtraFburKeepsTheLoopGoing) {
    LiveServer s({"-extra_fbur", "2147483647"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        LiveViewer v(s.port, true);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
        s.src.fill(40, 40, 8, 8, 0x00405060);
        EXPECT_TRUE(v.pump_until([&] { return v.at(44, 44) == 0x405060u; }, 10.0)) << s.proc.err();
    }
    s.proc.signal(SIGINT);
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited) << "the server did not end on SIGINT";
}

}  // namespace
