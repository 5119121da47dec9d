// The stand-in console's window server: scripted window changes and title
// bar drags repaint the display memory as a window server would, and the
// console backend's window scan turns them into its events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "framebuffer/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "platform/standin/standin.h"
#include "windows/settings.h"

namespace {

constexpr int W = 120, H = 90;

using Picture = std::vector<uint32_t>;

Picture grab() {
    const uint32_t *p = standin::pixels();
    return Picture(p, p + W * H);
}

// The pixels of the rectangle (x, y, w, h) of a picture, row by row.
Picture cut(const Picture &pic, int x, int y, int w, int h) {
    Picture out;
    for (int r = y; r < y + h; r++)
        for (int c = x; c < x + w; c++) out.push_back(pic[r * W + c]);
    return out;
}

void post(CGEventType type, double x, double y) {
    CGEventRef e = CGEventCreateMouseEvent(nullptr, type, CGPointMake(x, y), kCGMouseButtonLeft);
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
}

void drag(double x0, double y0, double x1, double y1) {
    post(kCGEventLeftMouseDown, x0, y0);
    post(kCGEventLeftMouseDragged, (x0 + x1) / 2, (y0 + y1) / 2);
    post(kCGEventLeftMouseDragged, x1, y1);
    post(kCGEventLeftMouseUp, x1, y1);
}

CGRect rect_of(int id) {
    CGRect r{};
    EXPECT_EQ(CGSGetScreenRectForWindow(CGSDefaultConnection(), id, &r), kCGErrorSuccess);
    return r;
}

std::vector<int> on_screen() {
    int ids[16], n = 0;
    EXPECT_EQ(CGSGetOnScreenWindowList(CGSDefaultConnection(), 0, 16, ids, &n), kCGErrorSuccess);
    return std::vector<int>(ids, ids + n);
}

class StandinWindows : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        standin::command("size " + std::to_string(W) + " " + std::to_string(H) + "\nnowindows\ndesktop\n");
        desktop = grab();
    }
    void TearDown() override { standin::reset(); }
    Picture desktop;  // the display with no windows
};

TEST_F(StandinWindows, TitleBarDragMovesThePixelsAndRedrawsWhatItUncovered) {
    standin::command("window 7 0 10 30 40 35 1 4080c0");
    const Picture before = grab();
    drag(20, 35, 50, 45);  // takes hold 10,5 into the window
    const CGRect r = rect_of(7);
    EXPECT_EQ(r.origin.x, 40);
    EXPECT_EQ(r.origin.y, 40);
    const Picture after = grab();
    EXPECT_EQ(cut(after, 40, 40, 40, 35), cut(before, 10, 30, 40, 35));
    // The left part of the old place is uncovered: the desktop again.
    EXPECT_EQ(cut(after, 10, 30, 30, 35), cut(desktop, 10, 30, 30, 35));
    // Motion after the release does not move it.
    post(kCGEventMouseMoved, 5, 5);
    EXPECT_EQ(rect_of(7).origin.x, 40);
    // A release that comes with a new position leaves the window there.
    post(kCGEventLeftMouseDown, 50, 45);
    post(kCGEventLeftMouseUp, 60, 47);
    EXPECT_EQ(rect_of(7).origin.x, 50);
    EXPECT_EQ(rect_of(7).origin.y, 42);
}

TEST_F(StandinWindows, PressesThatDoNotTakeHoldOfATitleBar) {
    struct Case {
        const char *name;
        double x, y;
    } cases[] = {
        {"inside the window below the title bar", 20, 60},
        {"on the desktop", 100, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::command("window 7 0 10 30 40 35 1 4080c0");
        const Picture before = grab();
        drag(c.x, c.y, c.x + 20, c.y + 10);
        EXPECT_EQ(rect_of(7).origin.x, 10);
        EXPECT_EQ(grab(), before);
    }
}

TEST_F(StandinWindows, StackingIsRespectedWhileDragging) {
    const int floating = CGWindowLevelForKey(kCGFloatingWindowLevelKey);
    standin::command("window 7 0 10 30 40 35 1 4080c0");
    standin::command("window 8 0 70 30 40 35 1 c04080");  // in front of 7 at the same level
    standin::command("window 9 " + std::to_string(floating) + " 60 60 30 25 1 20c020");
    const Picture floater = cut(grab(), 60, 60, 30, 25);
    const Picture start = grab();
    // Taking hold of 7 brings it in front of 8 but not of the floating 9.
    drag(20, 35, 80, 45);
    EXPECT_EQ(on_screen(), (std::vector<int>{9, 7, 8}));
    const Picture after = grab();
    EXPECT_EQ(cut(after, 60, 60, 30, 25), floater);
    EXPECT_EQ(cut(after, 70, 40, 40, 20), cut(start, 10, 30, 40, 20));
    // A press where the floating window covers 7's title bar takes the floating one.
    standin::command("move 9 65 35");
    drag(70, 40, 70, 50);
    EXPECT_EQ(rect_of(9).origin.y, 45);
    EXPECT_EQ(rect_of(7).origin.y, 40);
}

TEST_F(StandinWindows, ScriptedChangesRepaintAndReorder) {
    const Picture empty = desktop;
    standin::command("create 5 0 10 30 40 35 80c040");
    EXPECT_EQ(grab(), empty) << "a created window is not drawn until mapped";
    EXPECT_TRUE(on_screen().empty());
    standin::command("map 5");
    const Picture mapped = grab();
    EXPECT_NE(cut(mapped, 10, 30, 40, 35), cut(empty, 10, 30, 40, 35));
    standin::command("window 6 0 30 40 40 35 1 4040c0");
    EXPECT_EQ(on_screen(), (std::vector<int>{6, 5}));
    standin::command("raise 5");
    EXPECT_EQ(on_screen(), (std::vector<int>{5, 6}));
    EXPECT_EQ(cut(grab(), 10, 30, 40, 35), cut(mapped, 10, 30, 40, 35));
    standin::command("lower 5");
    EXPECT_EQ(on_screen(), (std::vector<int>{6, 5}));
    standin::command("resize 6 20 25");
    EXPECT_EQ(rect_of(6).size.width, 20);
    standin::command("move 6 90 60\nunmap 5");
    EXPECT_EQ(cut(grab(), 10, 30, 60, 30), cut(empty, 10, 30, 60, 30));
    standin::command("destroy 6");
    EXPECT_EQ(grab(), empty);
    int ids[4], n = 0;
    ASSERT_EQ(CGSGetWindowList(CGSDefaultConnection(), 0, 4, ids, &n), kCGErrorSuccess);
    EXPECT_EQ(std::vector<int>(ids, ids + n), std::vector<int>{5});
}

// The backend's window scan sees the scripted changes as a window
// server's: created, mapped, covered, uncovered, unmapped, destroyed.
class StandinWindowEvents : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        standin::command("size 400 300\nnowindows\n");
        macosx_windows_reset();
        dpy_x = 400;
        dpy_y = 300;
        ncache = 10;
        rootwin = static_cast<unsigned long>(-1);
    }
    void TearDown() override {
        macosx_windows_reset();
        dpy_x = dpy_y = 0;
        ncache = 0;
        rootwin = 0;
        standin::reset();
    }
    std::vector<int> scan() {
        macosxCGS_get_all_windows();
        std::vector<int> types;
        WindowEvent ev{};
        while (int t = macosx_checkevent(&ev)) types.push_back(t);
        return types;
    }
};

TEST_F(StandinWindowEvents, ScriptedWindowChangesReachTheEventRing) {
    using T = std::vector<int>;
    standin::command("window 5 0 10 10 100 100");
    scan();
    struct Step {
        const char *line;
        T events;
    } steps[] = {
        {"create 6 0 200 10 50 50", {MAC_CreateNotify}},
        {"map 6", {MAC_MapNotify}},
        {"move 6 80 10", {MAC_VisibilityNotify}},   // now over a corner of 5
        {"lower 6", {MAC_VisibilityNotify, MAC_VisibilityNotify}},  // 5 uncovered, 6 covered
        {"raise 6", {MAC_VisibilityNotify, MAC_VisibilityNotify}},
        {"unmap 6", {MAC_UnmapNotify, MAC_VisibilityNotify}},
        {"destroy 6", {MAC_DestroyNotify}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.line);
        standin::command(s.line);
        EXPECT_EQ(scan(), s.events);
    }
}

}  // namespace
