// A video source served to a real viewer: "Video" (capital V) also makes
// the device the input target, so the viewer's function keys reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

constexpr unsigned kF2 = 0xffbf;   // switches the capture format

TEST(VideoSource, CapitalVideoTakesTheViewersKeys) {
    struct Row {
        const char *name;
        bool keys_reach_the_device;
    } const rows[] = {{"Video0", true}, {"video0", false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        // A plain file stands in for the device: its picture is read as a snapshot.
        std::string dev = d.file("dev", std::string(64 * 48 * 4, '\0'));
        int port = free_loopback_port();
        TaveloProcess t({"-rawfb", std::string(r.name) + ":fn=" + dev + "@64x48x32", "-rfbport",
                         std::to_string(port), "-listen", "127.0.0.1", "-nopw", "-forever"});
        ASSERT_TRUE(t.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << t.err();
        ASSERT_NE(t.err().find("v4l_guess returned: snap:" + dev + "@64x48x32"), std::string::npos)
            << t.err();
        ViewerSession v(port);
        ASSERT_TRUE(v.ok()) << v.error() << "\n" << t.err();
        v.key(kF2, true);
        v.key(kF2, false);
        // A format switch rebuilds the framebuffer from the source.
        for (int i = 0; i < 30 && count_of(t.err(), "initialize_screen:") < 2; i++) v.pump(0.1);
        EXPECT_EQ(count_of(t.err(), "initialize_screen:"), r.keys_reach_the_device ? 2u : 1u)
            << t.err();
    }
}

}  // namespace
