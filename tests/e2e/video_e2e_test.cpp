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
constexpr unsigned kF3 = 0xffc0;

// Presses and releases key until the server has built its framebuffer
// `builds` times in all (bounded): under -threads the keys that come while
// a rebuild is still settling are dropped, so one press may not be enough.
size_t press_until_builds(ViewerSession &v, const TaveloProcess &t, unsigned key, size_t builds) {
    for (int i = 0; i < 20 && count_of(t.err(), "initialize_screen:") < builds; i++) {
        v.key(key, true);
        v.key(key, false);
        for (int j = 0; j < 5 && count_of(t.err(), "initialize_screen:") < builds; j++) v.pump(0.1);
    }
    return count_of(t.err(), "initialize_screen:");
}

TEST(VideoSource, CapitalVideoTakesTheViewersKeys) {
    struct Row {
        const char *name;
        const char *source;
        bool threads;
        bool keys_reach_the_device;
    } const rows[] = {
        {"Video0", "Video0", false, true},
        {"video0", "video0", false, false},
        // Under -threads the key arrives on the viewer's own thread, which
        // holds the input lock that the rebuild needs as well.
        {"Video0 -threads", "Video0", true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TempDir d;
        // A plain file stands in for the device: its picture is read as a snapshot.
        std::string dev = d.file("dev", std::string(64 * 48 * 4, '\0'));
        int port = free_loopback_port();
        std::vector<std::string> args{"-rawfb", std::string(r.source) + ":fn=" + dev + "@64x48x32",
                                      "-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-nopw", "-forever", "-shared"};
        if (r.threads) args.push_back("-threads");
        TaveloProcess::Options o;
        o.env["TAVELO_THREADS_NEW_FB_SLEEP"] = "100";
        TaveloProcess t(args, o);
        ASSERT_TRUE(t.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << t.err();
        ASSERT_NE(t.err().find("v4l_guess returned: snap:" + dev + "@64x48x32"), std::string::npos)
            << t.err();
        ViewerSession v(port);
        ASSERT_TRUE(v.ok()) << v.error() << "\n" << t.err();
        // A format switch rebuilds the framebuffer from the source.
        if (!r.keys_reach_the_device) {
            v.key(kF2, true);
            v.key(kF2, false);
            v.pump(1.0);
            EXPECT_EQ(count_of(t.err(), "initialize_screen:"), 1u) << t.err();
            continue;
        }
        EXPECT_EQ(press_until_builds(v, t, kF2, 2u), 2u) << t.err();
        // The input lock is free again: a second switch works too, and the
        // server still takes viewers in.
        EXPECT_EQ(press_until_builds(v, t, kF3, 3u), 3u) << t.err();
        ViewerFrame f = fetch_frame(port, 10.0);
        EXPECT_TRUE(f.ok) << f.error << "\n" << t.err();
    }
}

}  // namespace
