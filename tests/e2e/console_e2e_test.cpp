// The console served through the stand-in display: a bare tavelo with a
// control directory, a viewer connected, pixels written into the display
// memory from outside; the capture roads and their failures.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"
#include "support/live_viewer.h"

namespace {

constexpr int W = 320, H = 240;

void append(const std::string &path, const std::string &line) {
    std::ofstream f(path, std::ios::app);
    f << line << "\n";
}

// The display memory, mapped from the control directory.
class Pixels {
public:
    explicit Pixels(const std::string &path) {
        int fd = open(path.c_str(), O_RDWR);
        struct stat sb {};
        if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_size > 0) {
            len_ = static_cast<size_t>(sb.st_size);
            void *a = mmap(nullptr, len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (a != MAP_FAILED) px_ = static_cast<uint32_t *>(a);
        }
        if (fd >= 0) close(fd);
    }
    ~Pixels() {
        if (px_) munmap(px_, len_);
    }
    bool ok() const { return px_ != nullptr; }
    void fill(int x0, int y0, int w, int h, uint32_t v) {
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++) px_[y * W + x] = v;
    }

private:
    uint32_t *px_ = nullptr;
    size_t len_ = 0;
};

// How many times the stand-in has compared the display memory so far, from
// its state file (-1 before it is written).
long compares(const std::string &state_file) {
    std::ifstream f(state_file);
    std::string word;
    while (f >> word)
        if (word == "compares") {
            long n = -1;
            f >> n;
            return n;
        }
    return -1;
}

struct ConsoleServer {
    TempDir dir;
    int port = free_loopback_port();
    std::string commands = dir.path() + "/commands";
    std::unique_ptr<TaveloProcess> proc;

    explicit ConsoleServer(const std::vector<std::string> &extra = {},
                           const std::vector<std::string> &setup = {},
                           const std::map<std::string, std::string> &env = {}) {
        append(commands, "size " + std::to_string(W) + " " + std::to_string(H));
        append(commands, "fill 0 0 " + std::to_string(W) + " " + std::to_string(H) + " 000000");
        for (const std::string &l : setup) append(commands, l);
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-nopw"};
        a.insert(a.end(), extra.begin(), extra.end());
        TaveloProcess::Options o;
        o.env = env;
        o.env["TAVELO_STANDIN_DIR"] = dir.path();
        proc = std::make_unique<TaveloProcess>(a, o);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    std::string file(const char *name) const { return dir.path() + "/" + name; }
    ~ConsoleServer() {
        proc->signal(SIGINT);
        proc->wait(10);
    }
};

struct Road {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> setup;
    std::vector<const char *> messages;
};

// Every capture road and the damage-hint setting bring a written pixel to
// the viewer.
TEST(ConsoleServe, APixelWrittenIntoTheDisplayReachesTheViewer) {
    const Road roads[] = {
        {"opengl with hints", {}, {}, {"macosx_opengl_init: Using OpenGL for screen capture.\n",
                                       "console_guess returned: map:macosx:/dev/null@320x240x32:ff0000/ff00/ff\n"}},
        {"opengl without hints", {"-noxdamage"}, {}, {"macosx_opengl_init: Using OpenGL for screen capture.\n"}},
        {"memory, -macnoopengl", {"-macnoopengl"}, {},
         {"macosxCG_init: using raw framebuffer address for screen capture.\n"}},
        {"memory, no pixel format", {}, {"fail opengl"},
         {"macosx_opengl_init: CGLChoosePixelFormat failed. Not using OpenGL.\n",
          "macosxCG_init: using raw framebuffer address for screen capture.\n"}},
        {"memory, no context, no hints", {"-noxdamage"}, {"fail context"},
         {"macosx_opengl_init: CGLCreateContext failed. Not using OpenGL.\n",
          "macosxCG_init: using raw framebuffer address for screen capture.\n"}},
    };
    for (const Road &r : roads) {
        SCOPED_TRACE(r.name);
        ConsoleServer s(r.args, r.setup);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        for (const char *m : r.messages) EXPECT_NE(s.proc->err().find(m), std::string::npos) << m;
        LiveViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(v.width(), W);
        ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
        Pixels px(s.file("pixels"));
        ASSERT_TRUE(px.ok());
        px.fill(100, 70, 6, 4, 0x00c0ffee);
        ASSERT_TRUE(v.pump_until([&] { return v.at(103, 72) == 0xc0ffeeu; }, 10.0)) << s.proc->err();
        EXPECT_EQ(v.at(100, 70), 0xc0ffeeu);
        EXPECT_EQ(v.at(105, 73), 0xc0ffeeu);
        EXPECT_EQ(v.at(99, 70), 0u);
        EXPECT_EQ(v.at(106, 73), 0u);
        // A change far from the first, at the bottom row.
        px.fill(W - 3, H - 1, 3, 1, 0x00123456);
        ASSERT_TRUE(v.pump_until([&] { return v.at(W - 1, H - 1) == 0x123456u; }, 10.0));
    }
}

// The cache bands sit below the console's rows in one framebuffer; a cache
// size that would make it taller than a viewer can be told, or that has
// more bands than the cache keeps, is cut to fit.
TEST(ConsoleServe, CacheBandsStayWithinAViewersHeight) {
    const struct {
        const char *ncache;
        int height;        // what the viewer is told
        const char *cut;   // the line that says so, if any
    } rows[] = {
        {"10", H * 12, nullptr},
        // The cache keeps at most 62 bands, fewer than this height allows.
        {"2147483647", H * 64,
         "-ncache 32766 is more bands than the cache can keep; using -ncache 62.\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ncache);
        ConsoleServer s({"-ncache", r.ncache});
        ASSERT_TRUE(s.ready()) << s.proc->err();
        LiveViewer v(s.port);
        ASSERT_TRUE(v.ok()) << s.proc->err();
        EXPECT_EQ(v.width(), W);
        EXPECT_EQ(v.height(), r.height);
        if (r.cut) EXPECT_NE(s.proc->err().find(r.cut), std::string::npos) << s.proc->err();
    }
}

// A display that changes size rebuilds the framebuffer: a viewer that
// connects afterwards sees the new size and picture.
TEST(ConsoleServe, ASizeChangeRebuildsTheFramebuffer) {
    ConsoleServer s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    {
        LiveViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
        append(s.commands, "size 200 150");
        append(s.commands, "fill 0 0 200 150 00ff00");
        // The turn of the event loop notices it while the viewer is there.
        for (int i = 0; i < 100 && s.proc->err().find("initialize_screen") ==
                                       s.proc->err().rfind("initialize_screen"); i++)
            v.pump_until([] { return false; }, 0.1);
    }
    ViewerFrame f;
    for (int i = 0; i < 50; i++) {
        f = fetch_frame(s.port, 5.0);
        if (f.ok && f.width == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.width, 200) << s.proc->err();
    EXPECT_EQ(f.height, 150);
    EXPECT_EQ(f.at(100, 75), 0x00ff00u);
}

// A read-back that fails serves nothing of it; the picture comes right
// when reads work again, also for a change made while reads failed for
// longer than the damage hints are remembered.
TEST(ConsoleServe, AFailedReadBackServesNoStalePixels) {
    ConsoleServer s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    LiveViewer v(s.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
    Pixels px(s.file("pixels"));
    ASSERT_TRUE(px.ok());
    px.fill(10, 10, 8, 8, 0x00ffffff);
    ASSERT_TRUE(v.pump_until([&] { return v.at(12, 12) == 0xffffffu; }, 10.0));

    append(s.commands, "fail readback 1");
    px.fill(200, 100, 8, 8, 0x00ff0000);
    ASSERT_TRUE(s.proc->wait_for_err("macosx_copy_opengl: 00001 ERR:", 10.0));
    v.pump_until([] { return false; }, 0.5);
    EXPECT_EQ(v.at(202, 102), 0u) << "nothing read, nothing served";
    EXPECT_EQ(v.at(12, 12), 0xffffffu) << "what was served stays";
    for (int y = 0; y < H; y += 7)
        for (int x = 0; x < W; x += 7)
            if (!(x >= 10 && x < 18 && y >= 10 && y < 18)) ASSERT_EQ(v.at(x, y), 0u) << x << "," << y;

    // The display is compared at most twice per polling pass: a hundred
    // comparisons outlast the hints' 33 passes.
    const long failing_from = compares(s.file("state"));
    ASSERT_TRUE(v.pump_until([&] { return compares(s.file("state")) > failing_from + 100; }, 60.0));
    append(s.commands, "fail readback 0");
    EXPECT_TRUE(v.pump_until([&] { return v.at(202, 102) == 0xff0000u && v.at(207, 107) == 0xff0000u; }, 10.0))
        << "the change made while reads failed";
    px.fill(200, 100, 8, 8, 0x00ff0001);
    EXPECT_TRUE(v.pump_until([&] { return v.at(202, 102) == 0xff0001u; }, 10.0));
}

struct FailureRoad {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> setup;
    std::map<std::string, std::string> env;
    const char *message;
};

TEST(ConsoleServe, FailureRoadsEndWithTheirMessageAndStatus1) {
    const FailureRoad roads[] = {
        {"no display", {}, {"fail display"}, {},
         "macosxCG_init: could not get kCGDirectMainDisplay / CGMainDisplayID() display.\n"},
        {"no OpenGL, memory forbidden", {"-macnorawfb"}, {"fail opengl"}, {},
         "macosxCG_init: could not get raw framebuffer address / CGDisplayBaseAddress().\n"},
        {"no OpenGL, memory forbidden by the environment", {"-macnoopengl"}, {},
         {{"TAVELO_MACOSX_NO_DEPRECATED_FRAMEBUFFER", "1"}},
         "macosxCG_init: could not get raw framebuffer address / CGDisplayBaseAddress().\n"},
    };
    for (const FailureRoad &r : roads) {
        SCOPED_TRACE(r.name);
        ConsoleServer s(r.args, r.setup, r.env);
        ExitInfo e = s.proc->wait(20);
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(s.proc->err().find(r.message), std::string::npos) << s.proc->err();
    }
}

TEST(ConsoleServe, ABareServerShowsTheBuiltInDesktop) {
    TempDir home;
    int port = free_loopback_port();
    TaveloProcess::Options o;
    o.unset_env = {"TAVELO_STANDIN_DIR"};
    TaveloProcess p({"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-nopw", "-forever"}, o);
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << p.err();
    ViewerFrame f = fetch_frame(port, 10.0);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.width, 1024);
    EXPECT_EQ(f.height, 768);
    EXPECT_EQ(f.at(500, 10), 0xeeeeeeu) << "the menu bar";
    EXPECT_EQ(f.at(300, 200), 0xffffffu) << "inside a window";
    p.signal(SIGINT);
    p.wait(10);
}

}  // namespace

namespace {

// Another user takes the console and gives it back at the same size: the
// server waits and goes on without a rebuild.
TEST(ConsoleServe, ATakenConsoleIsWaitedForAndNotRebuiltWhenItComesBack) {
    ConsoleServer s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    LiveViewer v(s.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
    Pixels px(s.file("pixels"));  // the memory from before: it stays the display's
    ASSERT_TRUE(px.ok());
    append(s.commands, "size 0 0");
    ASSERT_TRUE(s.proc->wait_for_err("waiting for user to switch back..\n", 10.0)) << s.proc->err();
    append(s.commands, "back");
    ASSERT_TRUE(s.proc->wait_for_err("we're back...\n", 10.0)) << s.proc->err();
    EXPECT_EQ(count_of(s.proc->err(), "initialize_screen:"), 1u) << "no rebuild";
    px.fill(50, 50, 4, 4, 0x00abcdef);
    EXPECT_TRUE(v.pump_until([&] { return v.at(51, 51) == 0xabcdefu; }, 10.0)) << s.proc->err();
}

}  // namespace

namespace {

// The first viewer switches the console's change reports on as it joins,
// so that its very first pass is steered by them; the last one to leave
// switches them off.
TEST(ConsoleServe, ChangeReportsFollowTheFirstAndLastViewer) {
    ConsoleServer s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    EXPECT_EQ(s.proc->err().find("macosxCG_refresh_callback: register"), std::string::npos)
        << "no viewer yet";
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        {
            LiveViewer v(s.port);
            ASSERT_TRUE(v.ok());
            ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
            const std::string log = s.proc->err();
            const size_t reg = log.rfind("macosxCG_refresh_callback: register\n");
            const size_t joined = log.rfind("incr accepted_client=");
            ASSERT_NE(reg, std::string::npos) << log;
            ASSERT_NE(joined, std::string::npos) << log;
            EXPECT_LT(reg, joined) << "switched on while the viewer joined\n" << log;
            EXPECT_EQ(count_of(log, "macosxCG_refresh_callback: register\n"), static_cast<size_t>(round))
                << log;
        }
        // Gone and switched off, each once per round.
        const size_t n = static_cast<size_t>(round);
        for (int i = 0; i < 100 && count_of(s.proc->err(), "macosxCG_refresh_callback: unregister\n") < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string log = s.proc->err();
        EXPECT_EQ(count_of(log, "client_count: 0\n"), n) << log;
        EXPECT_EQ(count_of(log, "macosxCG_refresh_callback: unregister\n"), n) << log;
    }
}

}  // namespace

namespace {

// The display changes back and forth between sizes and depths it already
// had: each rebuild can put the new framebuffer where the old one was, and
// the server must still notice every one and serve the new picture.
TEST(ConsoleServe, RebuildsToASizeOrDepthSeenBeforeKeepServing) {
    struct Step {
        const char *change;
        int w, h;
        const char *colour;
        uint32_t seen;
    };
    const Step steps[] = {
        {"size 200 150", 200, 150, "00ff00", 0x00ff00u},
        {"size 320 240", 320, 240, "0000ff", 0x0000ffu},
        {"size 200 150", 200, 150, "ff0000", 0xff0000u},
        {"size 320 240", 320, 240, "ffff00", 0xffff00u},
        {"depth 16", 320, 240, "00ffff", 0x00ffffu},
        {"depth 32", 320, 240, "ff00ff", 0xff00ffu},
        {"depth 16", 320, 240, "ffffff", 0xffffffu},
        {"depth 32", 320, 240, "00ff00", 0x00ff00u},
    };
    for (const char *pump : {"-nothreads", "-threads"}) {
        SCOPED_TRACE(pump);
        // A short pause before each threaded rebuild keeps the test quick.
        ConsoleServer s({pump}, {}, {{"TAVELO_THREADS_NEW_FB_SLEEP", "50"}});
        ASSERT_TRUE(s.ready()) << s.proc->err();
        LiveViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
        size_t rebuilds = count_of(s.proc->err(), "initialize_screen:");
        for (const Step &st : steps) {
            SCOPED_TRACE(st.change);
            append(s.commands, st.change);
            rebuilds++;
            ASSERT_TRUE(v.pump_until([&] { return count_of(s.proc->err(), "initialize_screen:") >= rebuilds; },
                                     20.0))
                << s.proc->err();
            append(s.commands, "fill 0 0 " + std::to_string(st.w) + " " + std::to_string(st.h) + " " +
                                   st.colour);
            ASSERT_TRUE(v.pump_until([&] {
                return v.width() == st.w && v.height() == st.h && v.at(st.w / 2, st.h / 2) == st.seen &&
                       v.at(st.w - 1, st.h - 1) == st.seen;
            }, 20.0)) << s.proc->err();
        }
        EXPECT_EQ(count_of(s.proc->err(), "initialize_screen:"), rebuilds) << "one rebuild per change";
    }
}

}  // namespace

namespace {

// A console given its own geometry serves that geometry, however large the
// display is, and rebuilds only when the display itself changes.
TEST(ConsoleServe, AConsoleWithItsOwnGeometryServesItStably) {
    ConsoleServer s({"-rawfb", "console@160x120x32"});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    LiveViewer v(s.port);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.width(), 160);
    EXPECT_EQ(v.height(), 120);
    ASSERT_TRUE(v.pump_until([&] { return !v.rects.empty(); }, 10.0));
    append(s.commands, "fill 100 70 4 4 c0ffee");
    ASSERT_TRUE(v.pump_until([&] { return v.at(101, 71) == 0xc0ffeeu; }, 10.0)) << s.proc->err();
    append(s.commands, "fill 150 110 4 4 123456");
    ASSERT_TRUE(v.pump_until([&] { return v.at(151, 111) == 0x123456u; }, 10.0)) << s.proc->err();
    EXPECT_EQ(count_of(s.proc->err(), "initialize_screen:"), 1u) << "no rebuild\n" << s.proc->err();

    // The display itself changes: one rebuild, the same geometry served.
    append(s.commands, "size 200 150");
    ASSERT_TRUE(v.pump_until([&] { return count_of(s.proc->err(), "initialize_screen:") >= 2; }, 20.0))
        << s.proc->err();
    append(s.commands, "fill 0 0 200 150 00ff00");
    ASSERT_TRUE(v.pump_until([&] { return v.at(159, 119) == 0x00ff00u; }, 10.0)) << s.proc->err();
    append(s.commands, "fill 10 10 2 2 ff0000");
    ASSERT_TRUE(v.pump_until([&] { return v.at(11, 11) == 0xff0000u; }, 10.0)) << s.proc->err();
    EXPECT_EQ(v.width(), 160);
    EXPECT_EQ(v.height(), 120);
    EXPECT_EQ(count_of(s.proc->err(), "initialize_screen:"), 2u) << s.proc->err();
}

}  // namespace
