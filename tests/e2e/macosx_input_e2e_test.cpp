// A real viewer's keys, clicks and wheel reach the simulated console as
// posted events with the US key codes, at display positions.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// A file that is not there yet gives an empty list, which events() takes as nothing posted so far.
std::vector<std::string> file_lines(const std::string &path) {
    std::ifstream f(path);
    std::vector<std::string> out;
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
}

// A raw framebuffer served with viewer input going to the console's posted
// events; the stand-in's control directory shows what was posted.
struct Served {
    // The directory and the port are declared before the process because its initializer calls
    // args() and options(), which read both.
    TempDir dir;
    int port = free_loopback_port();
    TaveloProcess proc;
    Served(std::vector<std::string> extra, std::map<std::string, std::string> env = {})
        : proc(args(std::move(extra)), options(std::move(env))) {}
    std::vector<std::string> args(std::vector<std::string> extra) {
        // A black picture of 64 x 48 pixels at 4 bytes each, 12288 bytes, matching the geometry
        // given to -rawfb.
        std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\0'));
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-rawfb", "map:" + fb + "@64x48x32",
                                      "-pipeinput", "MACOSX"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    TaveloProcess::Options options(std::map<std::string, std::string> env) {
        TaveloProcess::Options o;
        o.env = std::move(env);
        // Set after the caller's variables are moved in, so the control directory is this object's
        // own whatever they contain.
        o.env["TAVELO_STANDIN_DIR"] = dir.path();
        return o;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 15.0); }
    // The posted events, once (bounded) at least n have arrived.
    std::vector<std::string> events(size_t n, ViewerSession &v, double seconds = 10.0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::vector<std::string> got;
        // On a timeout the lines found so far are returned, so the caller's comparison shows what
        // is missing. Lines beyond n are returned too and make that comparison fail.
        while (std::chrono::steady_clock::now() < end) {
            got = file_lines(dir.path() + "/events");
            if (got.size() >= n) break;
            // Keeps the viewer's connection served between two looks at the file and paces the
            // loop.
            v.pump(0.05);
        }
        return got;
    }
};

using Lines = std::vector<std::string>;

TEST(MacConsoleInput, KeysAndClicksArePostedWithKeycodesAndPositions) {
    Served s({});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ViewerSession v(s.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << s.proc.err();
    v.key(0x61, true);
    v.key(0x61, false);
    v.key(0xff0d, true);
    v.pointer(10, 20, 0);
    v.pointer(10, 20, 1);
    v.pointer(10, 20, 0);
    // Mask 8 is RFB button 4, the wheel turned up. This one call accounts for two expected lines,
    // the wheel step and a mouse line with no button down, so seven calls give eight lines.
    v.pointer(11, 21, 8);
    Lines want = {"key char=0 code=0 down=1",
                  "key char=0 code=0 down=0",
                  "key char=0 code=36 down=1",
                  "mouse x=10 y=20 move=1 left=0 right=0 other=0",
                  "mouse x=10 y=20 move=1 left=1 right=0 other=0",
                  "mouse x=10 y=20 move=1 left=0 right=0 other=0",
                  "wheel count=1 delta=5",
                  "mouse x=11 y=21 move=1 left=0 right=0 other=0"};
    EXPECT_EQ(s.events(want.size(), v), want) << s.proc.err();
    // The first ten posts of each kind are logged.
    EXPECT_NE(s.proc.err().find("CGPostKeyboardEvent(keyChar=0, keyCode=36, down=1)\n"),
              std::string::npos);
    EXPECT_NE(s.proc.err().find("CGPostScrollWheelEvent()\n"), std::string::npos);
}

TEST(MacConsoleInput, ScaledViewerPositionsArePostedInDisplayPixels) {
    // With the variable set, the expected lines are of the "event" kind instead of the "key" and
    // "mouse" lines of the test above.
    Served s({"-scale", "1/2", "-macuskbd", "-macnoswap", "-macwheel", "2"},
             {{"TAVELO_MACOSX_NO_DEPRECATED_POSTEVENTS", "1"}});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ViewerSession v(s.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << s.proc.err();
    // Half of 64: the positions below are in this smaller picture, so (5, 10) must be posted as
    // (10, 20) and x=6 as 12.
    ASSERT_EQ(v.width(), 32);
    v.key(0x62, true);
    // This move with no button down has no line of its own in the expected list.
    v.pointer(5, 10, 0);
    v.pointer(5, 10, 4);    // RFB button 3: the middle button under -macnoswap
    v.pointer(6, 10, 4);
    // Mask 16 is RFB button 5, the wheel turned down, and it no longer contains the middle
    // button's 4. So a wheel step of -2, the size given to -macwheel, is followed by the button's
    // release.
    v.pointer(6, 10, 16);
    Lines want = {"event key code=11 down=1",
                  "event otherdown x=10 y=20 button=2",
                  "event otherdragged x=12 y=20 button=2",
                  "event wheel units=1 count=1 delta=-2",
                  "event otherup x=12 y=20 button=2"};
    EXPECT_EQ(s.events(want.size(), v), want) << s.proc.err();
    EXPECT_NE(s.proc.err().find("CGEventCreateKeyboardEvent(NULL, keyCode=11, down=1)\n"),
              std::string::npos);
}

}  // namespace
