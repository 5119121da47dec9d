// A viewer that stops reading must not hold the others in the default
// (unthreaded) server: they keep getting the screen's changes, a new viewer
// is taken in at once, and the stalled one is closed after -rfbwait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/live_viewer.h"
#include "support/process.h"
#include "support/solid_picture.h"
#include "support/stalled_viewer.h"
#include "support/viewer.h"

namespace {

constexpr int kW = 320, kH = 240;

// One colour over the whole screen, changed under the server.
struct Picture : SolidPicture {
    Picture() : SolidPicture(kW, kH) {}
};

// The link speeds are given: measuring them would wait for the stalled
// viewer's round trip, a wait of its own with its own bound.
struct Served : PortServer {
    Served(const Picture &pic, std::vector<std::string> extra)
        : PortServer({"-listen", "127.0.0.1", "-forever", "-shared", "-nopw", "-speeds", "lan"},
                     with_source(pic, std::move(extra))) {}
    static std::vector<std::string> with_source(const Picture &pic, std::vector<std::string> extra) {
        extra.insert(extra.begin(), {"-rawfb", pic.rawfb()});
        return extra;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(StalledViewer, OthersKeepGettingChangesAndNewViewersGetIn) {
    Picture pic;
    Served s(pic, {});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LiveViewer live(s.port);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live.pump_until([&] { return !live.rects.empty(); }, 10.0)) << s.proc.err();
    StalledViewer stalled;
    ASSERT_TRUE(stalled.connect(s.port)) << stalled.error() << "\n" << s.proc.err();
    // It is sent the whole screen each time it asks, far more than its
    // socket holds; the library's write would wait 20 s for it to read.
    // Its socket is full within a second: the changes go on for a few.
    uint32_t c = 0;
    for (int i = 1; i <= 10; i++) {
        c = 0x102030u * static_cast<uint32_t>(i) & 0xffffff;
        pic.fill(c);
        ASSERT_TRUE(live.pump_until([&] { return live.at(kW / 2, kH / 2) == c; }, 5.0))
            << "change " << i << "\n" << s.proc.err();
        live.pump_until([] { return false; }, 0.3);
    }
    auto t0 = std::chrono::steady_clock::now();
    ViewerFrame f = fetch_frame(s.port, 5.0);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    EXPECT_LT(seconds_since(t0), 5.0) << "the new viewer's handshake waited\n" << s.proc.err();
    EXPECT_EQ(f.at(kW / 2, kH / 2), c);
}

TEST(StalledViewer, IsClosedAfterTheRfbwaitTime) {
    Picture pic;
    Served s(pic, {"-rfbwait", "2000"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LiveViewer live(s.port);
    ASSERT_TRUE(live.ok());
    ASSERT_TRUE(live.pump_until([&] { return !live.rects.empty(); }, 10.0)) << s.proc.err();
    StalledViewer stalled;
    ASSERT_TRUE(stalled.connect(s.port)) << stalled.error() << "\n" << s.proc.err();
    pic.fill(0x336699);
    ASSERT_TRUE(live.pump_until([&] { return live.at(kW / 2, kH / 2) == 0x336699u; }, 5.0)) << s.proc.err();
    // Closed by the server after its 2 s: long before a 20 s write wait.
    auto t0 = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 100 && !closed; i++) {
        live.pump_until([] { return false; }, 0.1);
        closed = s.proc.err().find("took no data for 2000 ms, closing it.") != std::string::npos;
    }
    EXPECT_TRUE(closed) << s.proc.err();
    EXPECT_LT(seconds_since(t0), 10.0);
    EXPECT_TRUE(stalled.closed_by_server(10.0));
    // The other viewer is still served.
    pic.fill(0x996633);
    EXPECT_TRUE(live.pump_until([&] { return live.at(kW / 2, kH / 2) == 0x996633u; }, 5.0)) << s.proc.err();
}

}  // namespace
