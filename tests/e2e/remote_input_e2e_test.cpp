// Remote control of input and the cache as an admin meets it: a console
// server with a connect file, a second tavelo -R / -Q, and what the console
// and a viewer then see.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/live_viewer.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

constexpr int W = 64, H = 48;

using Lines = std::vector<std::string>;

Lines file_lines(const std::string &path) {
    std::ifstream f(path);
    Lines out;
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
}

// The simulated console served with a connect file; the stand-in's control
// directory shows the input events posted to the console.
struct ConsoleControlled {
    TempDir dir;
    int port = free_loopback_port();
    std::string cf = dir.path() + "/connect";
    std::unique_ptr<TaveloProcess> proc;

    explicit ConsoleControlled(std::vector<std::string> extra = {}, const char *fill = "000000") {
        std::ofstream(dir.path() + "/commands")
            << "size " << W << " " << H << "\nfill 0 0 " << W << " " << H << " " << fill << "\n";
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-nopw", "-connect", cf};
        a.insert(a.end(), extra.begin(), extra.end());
        TaveloProcess::Options o;
        o.env["TAVELO_STANDIN_DIR"] = dir.path();
        proc = std::make_unique<TaveloProcess>(a, o);
    }
    ~ConsoleControlled() {
        proc->signal(SIGINT);
        proc->wait(10);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 15.0); }
    // tavelo -connect FILE followed by the words; what it printed.
    std::string client(std::vector<std::string> w) const {
        w.insert(w.begin(), {"-connect", cf});
        RunResult r = run_tavelo(w, 30.0);
        EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
        return r.out;
    }
    // The same while the viewer is kept served: a newly connected viewer is
    // timed by the server, which waits for its answers before it reads the
    // connect file again.
    std::string client_pumping(LiveViewer &v, std::vector<std::string> w) const {
        auto reply = std::async(std::launch::async, [this, w] { return client(w); });
        while (reply.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            v.pump_until([] { return false; }, 0.05, 10000);
        }
        return reply.get();
    }
    Lines events() const { return file_lines(dir.path() + "/events"); }
    // The posted events once (bounded) at least n have arrived.
    Lines events_at_least(size_t n, ViewerSession *v = nullptr) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        Lines got = events();
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            if (v) v->pump(0.05);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
            got = events();
        }
        return got;
    }
};

// Injected keys go through the same key hook as a viewer's, so the console
// gets the key codes a viewer's Return would give; an injected pointer
// event lands where it says.
TEST(RemoteInput, InjectedKeysAndPointerReachTheConsole) {
    ConsoleControlled s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    EXPECT_EQ(s.client({"-R", "keysym:Return", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-R", "keysym:0xff0d,1", "-sync"}), "ack=1\n");   // a press only
    EXPECT_EQ(s.client({"-R", "keysym:0xff0d,0", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-R", "ptr:10,20", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-R", "ptr:11,21,1", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-R", "keysym:bogus", "-sync"}), "ack=1\n");
    Lines want = {"key char=0 code=36 down=1",
                  "key char=0 code=36 down=0",
                  "key char=0 code=36 down=1",
                  "key char=0 code=36 down=0",
                  "mouse x=10 y=20 move=1 left=0 right=0 other=0",
                  "mouse x=11 y=21 move=1 left=1 right=0 other=0"};
    EXPECT_EQ(s.events_at_least(want.size()), want) << s.proc->err();
    EXPECT_NE(s.proc->err().find("remote_cmd: insert keysym Return 0xff0d 'Return' down=-1\n"),
              std::string::npos)
        << s.proc->err();
    EXPECT_NE(s.proc->err().find("remote_cmd: bad keysym: bogus\n"), std::string::npos);
}

// Under -threads the injected keys share the key hook with a viewer's
// thread: a viewer typing while keys are injected loses none of either.
TEST(RemoteInput, InjectedKeysAndAViewersKeysUnderThreads) {
    ConsoleControlled s({"-threads"});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    ViewerSession v(s.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << s.proc->err();
    auto injected = std::async(std::launch::async, [&] {
        std::string out;
        for (int k = 0; k < 3; k++) out += s.client({"-R", "keysym:Return", "-sync"});
        return out;
    });
    for (int k = 0; k < 20; k++) {
        v.key(0x61, true);
        v.key(0x61, false);
        v.pump(0.05);
    }
    EXPECT_EQ(injected.get(), "ack=1\nack=1\nack=1\n");
    Lines got = s.events_at_least(46, &v);
    EXPECT_EQ(got.size(), 46u) << s.proc->err();
    size_t returns = 0, letters = 0;
    for (const std::string &l : got) {
        if (l.find("code=36 ") != std::string::npos) returns++;
        if (l.find("code=0 ") != std::string::npos) letters++;
    }
    EXPECT_EQ(returns, 6u);
    EXPECT_EQ(letters, 40u);
}

// A raw key code goes to the console as it is: a full stroke without DOWN.
TEST(RemoteInput, InjectedKeyCodesReachTheConsole) {
    ConsoleControlled s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    EXPECT_EQ(s.client({"-R", "keycode:36", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-R", "keycode:292,1", "-sync"}), "ack=1\n");   // taken modulo 256
    Lines got = s.events_at_least(3);
    ASSERT_EQ(got.size(), 3u) << s.proc->err();
    EXPECT_NE(got[0].find("code=36 down=1"), std::string::npos) << got[0];
    EXPECT_NE(got[1].find("code=36 down=0"), std::string::npos) << got[1];
    EXPECT_NE(got[2].find("code=36 down=1"), std::string::npos) << got[2];
}

// The input letters decide at once what a connected viewer may send: with
// "MB" its pointer still moves the console's but its keys are dropped; with
// the letters gone, keys count again.
TEST(RemoteInput, InputLettersRuleAConnectedViewer) {
    ConsoleControlled s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    ViewerSession v(s.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << s.proc->err();
    EXPECT_EQ(s.client({"-R", "input:MB", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-Q", "input"}), "ans=input:MB\n");
    v.key(0x61, true);
    v.key(0x61, false);
    v.pointer(5, 6, 0);
    Lines got = s.events_at_least(1, &v);
    v.pump(0.3);   // time for a key that should not come
    got = s.events();
    ASSERT_EQ(got.size(), 1u) << s.proc->err();
    EXPECT_EQ(got[0], "mouse x=5 y=6 move=1 left=0 right=0 other=0");
    EXPECT_EQ(s.client({"-R", "input:", "-sync"}), "ack=1\n");
    v.key(0x61, true);
    got = s.events_at_least(2, &v);
    ASSERT_EQ(got.size(), 2u) << s.proc->err();
    EXPECT_EQ(got[1], "key char=0 code=0 down=1");
}

// A remapping set at run time changes what a viewer's keys type; one that
// cannot be read is refused and the server carries on with the old one.
TEST(RemoteInput, RemapChangesAViewersKeysAndABadOneIsRefused) {
    ConsoleControlled s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    ViewerSession v(s.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << s.proc->err();
    EXPECT_EQ(s.client({"-R", "remap:a-b", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-R", "remap:junk", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client({"-Q", "remap"}), "ans=remap:a-b\n") << s.proc->err();
    v.key(0x61, true);   // "a" arrives as "b", key code 11
    Lines got = s.events_at_least(1, &v);
    ASSERT_EQ(got.size(), 1u) << s.proc->err();
    EXPECT_EQ(got[0], "key char=0 code=11 down=1");
    EXPECT_NE(s.proc->err().find("remote_cmd: cannot read -remap junk, keeping the previous "
                                 "remapping.\n"),
              std::string::npos)
        << s.proc->err();
}

// A cache size change rebuilds the framebuffer with its bands below the
// screen; an odd size is raised to the next pair and one that could not be
// served is cut to the largest size that fits.
TEST(RemoteInput, CacheSizeChangeReachesAViewer) {
    ConsoleControlled s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    LiveViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc->err();
    ASSERT_EQ(v.height(), H);
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0)) << s.proc->err();
    EXPECT_EQ(s.client_pumping(v, {"-R", "ncache_size:3", "-sync"}), "ack=1\n") << s.proc->err();
    // Four bands, the background band and the screen itself.
    EXPECT_TRUE(v.pump_until([&] { return v.height() == H * 6; }, 10.0))
        << v.height() << "\n" << s.proc->err();
    EXPECT_EQ(s.client_pumping(v, {"-Q", "ncache_size"}), "ans=ncache_size:4\n");
    // 64 bands are more than the cache keeps: the largest size that fits.
    EXPECT_EQ(s.client_pumping(v, {"-R", "ncache_size:64", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client_pumping(v, {"-Q", "ncache"}), "ans=ncache:62\n");
    EXPECT_NE(s.proc->err().find("remote_cmd: ncache 64 does not fit; using 62.\n"),
              std::string::npos)
        << s.proc->err();
    EXPECT_TRUE(v.pump_until([&] { return v.height() == H * 64; }, 10.0)) << v.height();
}

// Without a framebuffer the viewer is shown black; with it back the
// console's picture returns. Changing the scroll mode in between, while the
// no-framebuffer mode holds its own, must not hurt the server.
TEST(RemoteInput, NoFramebufferModeBlanksAViewerAndComesBack) {
    ConsoleControlled s({}, "ff0000");
    ASSERT_TRUE(s.ready()) << s.proc->err();
    LiveViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc->err();
    ASSERT_TRUE(v.pump_until([&] { return v.at(5, 5) == 0xff0000u; }, 10.0)) << s.proc->err();
    EXPECT_EQ(s.client_pumping(v, {"-R", "nofb", "-sync"}), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.at(5, 5) == 0u; }, 10.0)) << s.proc->err();
    EXPECT_EQ(s.client_pumping(v, {"-Q", "nofb,fb,scr"}), "ans=nofb:1,ans=fb:0,ans=scr:never\n");
    EXPECT_EQ(s.client_pumping(v, {"-R", "scr:keys", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.client_pumping(v, {"-Q", "scr"}), "ans=scr:keys\n") << s.proc->err();
    EXPECT_EQ(s.client_pumping(v, {"-R", "fb", "-sync"}), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.at(5, 5) == 0xff0000u; }, 10.0)) << s.proc->err();
    EXPECT_EQ(s.client_pumping(v, {"-Q", "nofb,scr"}), "ans=nofb:0,ans=scr:always\n");
    EXPECT_NE(s.proc->err().find("remote_cmd: disabling nofb mode.\n"), std::string::npos);
}

// A new arrow choice is pushed to a viewer that draws the cursor itself:
// it gets a second shape, the 16x16 arrow.
TEST(RemoteInput, ArrowChoiceReachesAViewerDrawingItsCursor) {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    PortServer server({"-listen", "127.0.0.1", "-forever"},
                      {"-rawfb", "map:" + dir.file("fb.raw", std::string(64 * 48 * 4, 'A')) +
                                     "@64x48x32",
                       "-connect", cf});
    ASSERT_TRUE(server.ready()) << server.proc.err();
    auto reply = std::async(std::launch::async, [&] {
        if (!server.proc.wait_for_err("Got connection from client", 10.0)) return std::string();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return run_tavelo({"-connect", cf, "-R", "arrow:3", "-sync"}, 30.0).out;
    });
    CursorView v = watch_cursor(server.port, 10.0, 4.0);
    EXPECT_EQ(reply.get(), "ack=1\n") << server.proc.err();
    ASSERT_TRUE(v.ok) << v.error << "\n" << server.proc.err();
    EXPECT_GE(v.shapes, 2) << server.proc.err();
    EXPECT_EQ(v.width, 16);
    EXPECT_EQ(v.height, 16);
    EXPECT_NE(server.proc.err().find("remote_cmd: setting alt_arrow: 3.\n"), std::string::npos);
    EXPECT_TRUE(server.stop().exited);
}

}  // namespace
