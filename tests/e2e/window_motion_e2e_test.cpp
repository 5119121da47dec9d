// Window drags on the simulated console as a viewer meets them: an outline
// while the button is held, then the move as CopyRects of the window's
// part that no window above covers, and afterwards the display's exact
// picture; and the pointer modes' pacing as the main loop's log shows it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/drag_viewer.h"
#include "support/files.h"
#include "support/process.h"

namespace {

constexpr int W = 640, H = 480;

// The display memory, mapped from the control directory.
class Display {
public:
    explicit Display(const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY);
        struct stat sb {};
        if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_size >= W * H * 4) {
            len_ = static_cast<size_t>(sb.st_size);
            void *a = mmap(nullptr, len_, PROT_READ, MAP_SHARED, fd, 0);
            if (a != MAP_FAILED) px_ = static_cast<const uint32_t *>(a);
        }
        if (fd >= 0) close(fd);
    }
    ~Display() {
        if (px_) munmap(const_cast<uint32_t *>(px_), len_);
    }
    bool ok() const { return px_ != nullptr; }
    const uint32_t *pixels() const { return px_; }

private:
    const uint32_t *px_ = nullptr;
    size_t len_ = 0;
};

struct Console {
    TempDir dir;
    int port = free_loopback_port();
    std::unique_ptr<TaveloProcess> proc;

    Console(const std::vector<std::string> &windows, const std::vector<std::string> &extra) {
        std::ofstream f(dir.path() + "/commands");
        f << "size " << W << " " << H << "\nnowindows\ndesktop\n";
        for (const std::string &w : windows) f << w << "\n";
        f.close();
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                                      "-nopw"};
        a.insert(a.end(), extra.begin(), extra.end());
        TaveloProcess::Options o;
        o.env["TAVELO_STANDIN_DIR"] = dir.path();
        proc = std::make_unique<TaveloProcess>(a, o);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    std::string pixels_path() const { return dir.path() + "/pixels"; }
    ~Console() {
        proc->signal(SIGINT);
        proc->wait(10);
    }
};

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

bool meets(const SeenCopy &c, const Rect &r) {
    return c.dest_x < r.x + r.w && r.x < c.dest_x + c.w && c.dest_y < r.y + r.h && r.y < c.dest_y + c.h;
}

// Window 7 (200x150 at 100,100) is dragged by its title bar by (150, 80).
const Rect kStart{100, 100, 200, 150};
constexpr int kDx = 150, kDy = 80;
const char *const kWindow = "window 7 0 100 100 200 150 1 4080c0";

// Presses on the title bar, moves in steps and lets go; reports whether
// the viewer was shown an outline (a white line just inside the top or
// left edge of where the window was at some step) while the button was down.
bool drag_window(DragViewer &v) {
    const int grab_x = kStart.x + 50, grab_y = kStart.y + 10;
    v.pointer(grab_x, grab_y, 0);
    v.pump_for(0.1);
    v.pointer(grab_x, grab_y, 1);
    std::vector<Rect> steps;
    bool outline = false;
    auto look = [&] {
        for (const Rect &r : steps)
            if (v.at(r.x + 20, r.y + 1) == 0xffffff || v.at(r.x + 1, r.y + 30) == 0xffffff) outline = true;
    };
    v.pump_for(0.03);
    for (int k = 1; k <= 10; k++) {
        const int dx = kDx * k / 10, dy = kDy * k / 10;
        steps.push_back({kStart.x + dx, kStart.y + dy, kStart.w, kStart.h});
        v.pointer(grab_x + dx, grab_y + dy, 1);
        v.pump_for(0.04);
        look();
    }
    v.pump_for(0.2);
    look();
    v.pointer(grab_x + kDx, grab_y + kDy, 0);
    return outline;
}

struct DragCase {
    const char *name;
    std::vector<std::string> args;
};

// The floating window 9 covers a corner of where 7 goes: that corner is
// left out of the move, and every CopyRect carries 7's exact displacement.
TEST(WindowMotion, ADragShowsAnOutlineThenTheMoveAsCopyRectsClippedByTheWindowAbove) {
    const DragCase cases[] = {
        {"one thread", {}},
        {"-threads", {"-threads"}},
    };
    const Rect floating{400, 250, 120, 100};
    for (const DragCase &c : cases) {
        SCOPED_TRACE(c.name);
        Console s({kWindow, "window 9 3 400 250 120 100 1 20c020"}, c.args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        Display d(s.pixels_path());
        ASSERT_TRUE(d.ok());
        DragViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return v.equals(d.pixels()); }, 10.0));

        EXPECT_TRUE(drag_window(v)) << "no outline while the button was down";
        ASSERT_TRUE(v.pump_until([&] { return !v.copies.empty(); }, 5.0)) << s.proc->err();
        ASSERT_TRUE(v.pump_until([&] { return v.equals(d.pixels()); }, 10.0)) << "picture not right after the move";

        long area = 0;
        for (const SeenCopy &cp : v.copies) {
            EXPECT_EQ(cp.dest_x - cp.src_x, kDx);
            EXPECT_EQ(cp.dest_y - cp.src_y, kDy);
            EXPECT_FALSE(meets(cp, floating)) << "copied under the window above";
            area += static_cast<long>(cp.w) * cp.h;
        }
        // The whole window but the 50x80 corner under window 9.
        EXPECT_EQ(area, 200L * 150 - 50L * 80);
    }
}

// A viewer that goes away with the button held ends the drag: the next
// viewer is served the display's picture.
TEST(WindowMotion, AViewerLeavingMidDragLeavesTheServerServing) {
    Console s({kWindow}, {"-shared"});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    Display d(s.pixels_path());
    ASSERT_TRUE(d.ok());
    {
        DragViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return v.equals(d.pixels()); }, 10.0));
        v.pointer(kStart.x + 50, kStart.y + 10, 0);
        v.pump_for(0.1);
        v.pointer(kStart.x + 50, kStart.y + 10, 1);
        for (int k = 1; k <= 5; k++) {
            v.pointer(kStart.x + 50 + 10 * k, kStart.y + 10 + 5 * k, 1);
            v.pump_for(0.04);
        }
    }
    // The desktop's button is let go: the last left-button event posted is
    // a release.
    EXPECT_TRUE(s.proc->wait_for_err("releasing the buttons held by a viewer that left.", 10.0))
        << s.proc->err();
    std::string last;
    std::istringstream events(slurp(s.dir.path() + "/events"));
    for (std::string line; std::getline(events, line);)
        if (line.find("leftdown") != std::string::npos || line.find("leftup") != std::string::npos ||
            line.find(" left=") != std::string::npos)
            last = line;
    EXPECT_TRUE(last.find("leftup") != std::string::npos || last.find(" left=0") != std::string::npos)
        << last;
    DragViewer next(s.port);
    ASSERT_TRUE(next.ok()) << s.proc->err();
    EXPECT_TRUE(next.pump_until([&] { return next.equals(d.pixels()); }, 15.0)) << s.proc->err();
}

struct NoCopyCase {
    const char *name;
    std::vector<std::string> windows;
    std::vector<std::string> args;
};

// Roads on which the move goes out as pixels only; the picture still
// comes right.
TEST(WindowMotion, MovesSentAsPixelsOnly) {
    const NoCopyCase cases[] = {
        {"-nowireframe", {kWindow}, {"-nowireframe"}},
        {"-wirecopyrect never", {kWindow}, {"-wirecopyrect", "never"}},
        // A floating window lies over the lower part of 7's old place.
        {"-wirecopyrect top, obscured", {kWindow, "window 9 3 120 200 60 80 1 20c020"}, {"-wirecopyrect", "top"}},
    };
    for (const NoCopyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Console s(c.windows, c.args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        Display d(s.pixels_path());
        ASSERT_TRUE(d.ok());
        DragViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return v.equals(d.pixels()); }, 10.0));
        drag_window(v);
        ASSERT_TRUE(v.pump_until([&] { return v.equals(d.pixels()); }, 10.0)) << "picture not right after the move";
        v.pump_for(0.3);
        EXPECT_TRUE(v.copies.empty());
    }
}

struct PaceCase {
    const char *name;
    std::vector<std::string> args;
    bool skips;  // polls are skipped while the pointer moves
};

// Pointer motion makes mode 1 skip polls (every turn but each third, here)
// and mode 2 eat the input instead; a skip count of 1 never skips.
TEST(WindowMotion, PointerModesPaceThePoll) {
    const PaceCase cases[] = {
        {"mode 1, skip 3", {"-pointer_mode", "1", "-input_skip", "3"}, true},
        {"mode 1:1", {"-pointer_mode", "1:1"}, false},
        {"mode 2", {"-pointer_mode", "2", "-input_skip", "3"}, false},
    };
    for (const PaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back("-debug_scroll");
        Console s({}, args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        DragViewer v(s.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return v.rects > 0; }, 10.0));
        for (int k = 0; k < 40; k++) {
            v.pointer(200 + 5 * k, 300, 0);
            v.pump_for(0.02);
        }
        v.pump_for(0.3);
        const bool skipped = s.proc->err().find("watch_loop: LOOP-BACK: 1") != std::string::npos;
        EXPECT_EQ(skipped, c.skips) << s.proc->err().substr(0, 3000);
    }
}

}  // namespace
