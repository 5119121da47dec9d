// A whole-screen change of a mapped source big enough for its copy to be
// shared out among threads reaches the viewer exactly, pixel for pixel, as
// the server runs by default and as it runs for a fast local link.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/live_viewer.h"
#include "support/process.h"

namespace {

// 3 MB a frame, and a height that no band count divides evenly.
constexpr int W = 1024, H = 771;

uint32_t picture(int x, int y, uint32_t seed) {
    return (static_cast<uint32_t>(x) * 7u + static_cast<uint32_t>(y) * 2654435761u + seed) & 0xffffffu;
}

class Source {
public:
    explicit Source(const std::string &path) {
        std::vector<uint32_t> first(static_cast<size_t>(W) * H);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) first[static_cast<size_t>(y) * W + x] = picture(x, y, 1);
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        if (write(fd, first.data(), bytes()) != static_cast<ssize_t>(bytes())) perror("write");
        px_ = static_cast<uint32_t *>(mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        close(fd);
    }
    ~Source() {
        if (px_ != MAP_FAILED) munmap(px_, bytes());
    }
    static size_t bytes() { return static_cast<size_t>(W) * H * 4; }
    void paint(uint32_t seed) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) px_[static_cast<size_t>(y) * W + x] = picture(x, y, seed);
    }

private:
    uint32_t *px_ = static_cast<uint32_t *>(MAP_FAILED);
};

struct Setup {
    const char *name;
    std::vector<std::string> options;
};

void PrintTo(const Setup &s, std::ostream *os) { *os << s.name; }

class WholeScreenCopy : public testing::TestWithParam<Setup> {};

// Every pixel of the viewer's copy, first wrong one reported.
testing::AssertionResult shows(const LiveViewer &v, uint32_t seed) {
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            if (v.at(x, y) != picture(x, y, seed))
                return testing::AssertionFailure() << "first wrong pixel at " << x << "," << y;
    return testing::AssertionSuccess();
}

TEST_P(WholeScreenCopy, EveryPixelOfEachNewFrameArrives) {
    TempDir dir;
    const std::string path = dir.path() + "/fb.raw";
    Source src(path);
    const int port = free_loopback_port();
    std::vector<std::string> args = {"-rawfb", "map:" + path + "@" + std::to_string(W) + "x" +
                                     std::to_string(H) + "x32",
                                     "-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                     "-forever", "-nopw"};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    TaveloProcess proc(args);
    ASSERT_TRUE(proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << proc.err();
    {
        LiveViewer v(port, true);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return bool(shows(v, 1)); }, 10.0)) << shows(v, 1);
        for (uint32_t seed : {2u, 3u, 4u}) {
            src.paint(seed);
            // The far corner is the last row of the last band.
            v.pump_until([&] { return v.at(W - 1, H - 1) == picture(W - 1, H - 1, seed) &&
                                      v.at(0, 0) == picture(0, 0, seed); },
                         10.0);
            // Let anything still on its way arrive, then look at it all.
            v.pump_until([&] { return bool(shows(v, seed)); }, 5.0);
            EXPECT_TRUE(shows(v, seed)) << "frame " << seed;
        }
    }
    proc.signal(SIGINT);
    proc.wait(10);
}

const Setup kSetups[] = {
    {"defaults", {}},
    {"fast_link", {"-threads", "-defer", "0", "-wait", "5"}},
};
INSTANTIATE_TEST_SUITE_P(Setups, WholeScreenCopy, testing::ValuesIn(kSetups),
                         [](const testing::TestParamInfo<Setup> &i) { return std::string(i.param.name); });

}  // namespace
