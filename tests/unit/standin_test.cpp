// The stand-in console: what the backend relies on from the platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "platform/standin/standin.h"

namespace {

// Scripts a simulated console with text commands, then checks what the display, OpenGL, window,
// cursor, pasteboard, power and timer calls report back. The fixture gives its tests a fresh 64 by
// 48 black screen and resets the console afterwards, so expected numbers such as 256 bytes per row
// follow from that size. Screen changes and due timers reach callbacks through
// RunCurrentEventLoop, so tests change something, run the loop and then look. The last test works
// without the fixture: it drives the console through files in a directory named by an environment
// variable, which has to be set before the reset.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        standin::command("size 64 48\nfill 0 0 64 48 000000\n");
    }
    void TearDown() override { standin::reset(); }
};

// Returns null if no pixel format is found or if context creation leaves ctx untouched, so a
// caller can test both failures with one check. On success the context is current and full screen,
// and the caller has to destroy it.
CGLContextObj make_context() {
    // Keys and values share one zero-terminated list: the display mask key is followed by its
    // value, while the full-screen key stands alone.
    CGLPixelFormatAttribute attrs[] = {kCGLPFAFullScreen, kCGLPFADisplayMask,
                                       static_cast<int>(CGDisplayIDToOpenGLDisplayMask(CGMainDisplayID())), 0};
    CGLPixelFormatObj pix = nullptr;
    GLint n = 0;
    if (CGLChoosePixelFormat(attrs, &pix, &n) != kCGLNoError) return nullptr;
    CGLContextObj ctx = nullptr;
    CGLCreateContext(pix, nullptr, &ctx);
    CGLDestroyPixelFormat(pix);
    CGLSetCurrentContext(ctx);
    CGLSetFullScreen(ctx);
    return ctx;
}

// Shared by record, which only appends, and covered, which only reads. A test has to clear it
// before each step it wants to judge separately.
std::vector<CGRect> seen;
void record(uint32_t n, const CGRect *r, void *) { seen.insert(seen.end(), r, r + n); }

// Edges are half open: a rectangle at x 10 with width 20 covers columns 10 to 29, not 30.
bool covered(int x, int y) {
    for (const CGRect &r : seen)
        if (x >= r.origin.x && x < r.origin.x + r.size.width && y >= r.origin.y &&
            y < r.origin.y + r.size.height)
            return true;
    return false;
}

TEST_F(StandinTest, DisplayReportsItsGeometryAndLivePixels) {
    CGDirectDisplayID d = CGMainDisplayID();
    ASSERT_NE(d, 0u);
    EXPECT_EQ(CGDisplayPixelsWide(d), 64u);
    EXPECT_EQ(CGDisplayPixelsHigh(d), 48u);
    EXPECT_EQ(CGDisplayBitsPerPixel(d), 32u);
    EXPECT_EQ(CGDisplayBytesPerRow(d), 256u);
    // The fill arguments are x, y, width, height and colour. Column 3 of row 2 is element 2 * 64 +
    // 3 = 131, which holds because 256 bytes per row is 64 pixels of 4 bytes with no padding.
    standin::command("fill 3 2 1 1 123456");
    auto *mem = static_cast<uint32_t *>(CGDisplayBaseAddress(d));
    EXPECT_EQ(mem[2 * 64 + 3], 0x123456u);
    // A size of zero stands for a display that has gone away; "back" restores the earlier 64
    // without naming it again.
    standin::command("size 0 0");
    EXPECT_EQ(CGDisplayPixelsWide(d), 0u);
    standin::command("back");
    EXPECT_EQ(CGDisplayPixelsWide(d), 64u);
    standin::command("depth 16");
    EXPECT_EQ(CGDisplayBitsPerPixel(d), 16u);
    EXPECT_EQ(CGDisplayBitsPerSample(d), 5u);
    // Two bytes per pixel now: 64 * 2 = 128.
    EXPECT_EQ(CGDisplayBytesPerRow(d), 128u);
}

TEST_F(StandinTest, ReadBackReturnsRowsBottomFirst) {
    CGLContextObj ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    EXPECT_EQ(vp[2], 64);
    EXPECT_EQ(vp[3], 48);
    // Screen rows 10, 11, 12 at column 5 are marked 1, 2, 3.
    standin::command("fill 5 10 1 1 000001\nfill 5 11 1 1 000002\nfill 5 12 1 1 000003");
    uint32_t out[3] = {0, 0, 0};
    // A rectangle with top row 10 and height 3 sits at GL row 48 - 10 - 3.
    glReadPixels(5, 48 - 10 - 3, 1, 3, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // OpenGL counts rows from the bottom, so GL row 35 is screen row 47 - 35 = 12, marked 3. GL
    // rows 36 and 37 are screen rows 11 and 10.
    EXPECT_EQ(out[0], 3u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 1u);
    CGLSetCurrentContext(nullptr);
    CGLDestroyContext(ctx);
}

TEST_F(StandinTest, FailedReadBackWritesNothingAndSetsTheError) {
    CGLContextObj ctx = make_context();
    ASSERT_NE(ctx, nullptr);
    standin::command("fail readback 1");
    // A recognisable filler, so that any write by the failed read would show.
    uint32_t out[2] = {0xdeadbeef, 0xdeadbeef};
    glReadPixels(0, 0, 2, 1, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, out);
    EXPECT_NE(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(out[0], 0xdeadbeefu);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));  // the error is read once
    CGLDestroyContext(ctx);
}

TEST_F(StandinTest, FailureSwitchesCloseTheirRoads) {
    standin::command("fail opengl 1");
    EXPECT_EQ(make_context(), nullptr);
    // The first switch is turned off as the second goes on, so this null comes from the context
    // failure alone.
    standin::command("fail opengl 0\nfail context 1");
    EXPECT_EQ(make_context(), nullptr);
    standin::command("fail display 1");
    EXPECT_EQ(CGMainDisplayID(), 0u);
    standin::command("fail cgs 1");
    CGSConnection c = 0;
    EXPECT_NE(CGSNewConnection(nullptr, &c), kCGErrorSuccess);
    // This call has no error code to return, so a zero connection is its only sign of failure.
    EXPECT_EQ(CGSDefaultConnection(), 0);
    standin::command("fail pasteboard 1");
    EXPECT_EQ(NSPasteboard_generalPasteboard(), nullptr);
}

TEST_F(StandinTest, RefreshRectanglesCoverEveryChangeAndComeOnlyFromTheEventLoop) {
    seen.clear();
    CGRegisterScreenRefreshCallback(record, nullptr);
    RunCurrentEventLoop(0);  // the first delivery covers the whole screen
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].size.width, 64);
    seen.clear();
    RunCurrentEventLoop(0.01);
    EXPECT_TRUE(seen.empty()) << "nothing changed, nothing reported";

    struct Change { int x, y, w, h; };
    // Two opposite corner pixels, a tall block and a small one. The nearness check below looks at
    // the row above each change, except for the one at row 0, where it uses the row beneath: rows
    // 1, 46, 4 and 19.
    const Change changes[] = {{0, 0, 1, 1}, {63, 47, 1, 1}, {10, 5, 20, 40}, {30, 20, 2, 2}};
    for (const Change &c : changes) {
        seen.clear();
        char line[64];
        snprintf(line, sizeof line, "fill %d %d %d %d ffffff", c.x, c.y, c.w, c.h);
        standin::command(line);
        EXPECT_TRUE(seen.empty()) << "reports wait for the event loop";
        RunCurrentEventLoop(0);
        for (int y = c.y; y < c.y + c.h; y++)
            for (int x = c.x; x < c.x + c.w; x++) ASSERT_TRUE(covered(x, y)) << x << "," << y;
        // Rectangles stay near the change: nothing far above or below it.
        EXPECT_FALSE(covered(c.x, c.y > 0 ? c.y - 1 : c.y + c.h));
        // Blackens the screen again and delivers that report now, so the clear at the start of the
        // next round discards it. Left pending, it would cover the whole screen and spoil the
        // nearness check.
        standin::command("fill 0 0 64 48 000000");
        RunCurrentEventLoop(0);
    }
    // Takes the same function and data pointer as the registration, since the pair identifies the
    // callback.
    CGUnregisterScreenRefreshCallback(record, nullptr);
    seen.clear();
    standin::command("fill 0 0 5 5 ff0000");
    RunCurrentEventLoop(0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(StandinTest, PostedEventsAreRecordedInOrderAndMoveThePointer) {
    CGPostKeyboardEvent(97, 0, 1);
    CGPostMouseEvent(CGPointMake(10, 20), 1, 3, 1, 0, 0);
    CGPostScrollWheelEvent(1, 5);
    CGEventRef e = CGEventCreateMouseEvent(nullptr, kCGEventOtherMouseDown, CGPointMake(30, 40), 2);
    CGEventPost(kCGHIDEventTap, e);
    // The creator still owns the event after posting it, so each one is released here.
    CFRelease(e);
    e = CGEventCreateKeyboardEvent(nullptr, 36, false);
    CGEventPost(kCGHIDEventTap, e);
    CFRelease(e);
    std::vector<std::string> want = {
        "key char=97 code=0 down=1",
        "mouse x=10 y=20 move=1 left=1 right=0 other=0",
        "wheel count=1 delta=5",
        "event otherdown x=30 y=40 button=2",
        "event key code=36 down=0",
    };
    EXPECT_EQ(standin::events(), want);
    CGPoint p;
    ASSERT_EQ(CGSGetCurrentCursorLocation(CGSDefaultConnection(), &p), kCGErrorSuccess);
    EXPECT_EQ(p.x, 30);
    EXPECT_EQ(p.y, 40);
    // Neither button was released: left is bit 0 from the first mouse call, and button 2 is bit 2
    // from the posted event, giving 1 + 4.
    EXPECT_EQ(GetCurrentButtonState(), 1u | 4u);
}

TEST_F(StandinTest, WindowListIsFrontMostFirstWithAnOnScreenSubset) {
    // The fields are id, level, x, y, width and height, then an optional flag where 0 keeps the
    // window off screen. Window 9 leads by its higher level; 8 comes before 7 because it was added
    // later at the same level.
    standin::command("nowindows\nwindow 7 0 10 10 50 50\nwindow 8 0 20 20 30 30 0\nwindow 9 3 0 0 5 5");
    CGSConnection c = CGSDefaultConnection();
    int ids[8], n = 0;
    ASSERT_EQ(CGSGetWindowList(c, 0, 8, ids, &n), kCGErrorSuccess);
    EXPECT_EQ(std::vector<int>(ids, ids + n), (std::vector<int>{9, 8, 7}));
    ASSERT_EQ(CGSGetOnScreenWindowList(c, 0, 8, ids, &n), kCGErrorSuccess);
    EXPECT_EQ(std::vector<int>(ids, ids + n), (std::vector<int>{9, 7}));
    CGRect r;
    ASSERT_EQ(CGSGetScreenRectForWindow(c, 8, &r), kCGErrorSuccess);
    EXPECT_EQ(r.size.width, 30);
    CGWindowLevel lv;
    ASSERT_EQ(CGSGetWindowLevel(c, 9, &lv), kCGErrorSuccess);
    EXPECT_EQ(lv, CGWindowLevelForKey(kCGFloatingWindowLevelKey));
    standin::command("close 9");
    ASSERT_EQ(CGSGetWindowList(c, 0, 8, ids, &n), kCGErrorSuccess);
    EXPECT_EQ(n, 2);
}

TEST_F(StandinTest, CursorImageAndSeed) {
    // Only a change in the seed matters, not its value, so it is read before the new cursor is
    // set.
    int seed = CGSCurrentCursorSeed();
    standin::command("cursor 2 3 1 1 ff00ff00");
    EXPECT_NE(CGSCurrentCursorSeed(), seed);
    CGSConnection c = CGSDefaultConnection();
    int size = 0;
    ASSERT_EQ(CGSGetGlobalCursorDataSize(c, &size), kCGErrorSuccess);
    // 2 by 3 pixels of 4 bytes make 24, and one row takes 8.
    EXPECT_EQ(size, 24);
    std::vector<unsigned char> data(static_cast<size_t>(size));
    int row = 0, depth = 0, comps = 0, bpc = 0;
    CGRect r;
    CGPoint hot;
    ASSERT_EQ(CGSGetGlobalCursorData(c, data.data(), &size, &row, &r, &hot, &depth, &comps, &bpc),
              kCGErrorSuccess);
    EXPECT_EQ(row, 8);
    EXPECT_EQ(depth, 32);
    EXPECT_EQ(r.size.height, 3);
    EXPECT_EQ(hot.x, 1);
    EXPECT_EQ(*reinterpret_cast<uint32_t *>(data.data()), 0xff00ff00u);
}

TEST_F(StandinTest, PasteboardCountsWritesAndSpeaksCodePage1252) {
    NSAutoreleasePool pool;
    NSPasteboard *pb = NSPasteboard_generalPasteboard();
    ASSERT_NE(pb, nullptr);
    long c0 = NSPasteboard_changeCount(pb);
    // "café €" in UTF-8 from outside
    standin::command("paste 636166c3a920e282ac");
    EXPECT_EQ(NSPasteboard_changeCount(pb), c0 + 1);
    NSArray *types = NSArray_arrayWithObject(NSStringPboardType);
    ASSERT_NE(NSPasteboard_availableTypeFromArray(pb, types), nullptr);
    NSData *d = NSString_dataUsingEncoding_allowLossyConversion(
        NSPasteboard_stringForType(pb, NSStringPboardType), NSWindowsCP1252StringEncoding, true);
    // In code page 1252 é is the single byte e9 and the euro sign is 80, so nine UTF-8 bytes
    // become six. The length is passed because the data is not taken to be null-terminated.
    EXPECT_EQ(std::string(static_cast<const char *>(NSData_bytes(d)), NSData_length(d)),
              "caf\xe9 \x80");
    // A character outside the code page is replaced when lossy.
    standin::command("paste e6bca2");
    d = NSString_dataUsingEncoding_allowLossyConversion(
        NSPasteboard_stringForType(pb, NSStringPboardType), NSWindowsCP1252StringEncoding, true);
    // Three UTF-8 bytes form one character, so exactly one replacement byte is expected.
    EXPECT_EQ(NSData_length(d), 1u);
    // Writing from the program.
    NSString *s = NSString_alloc_initWithData_encoding(NSData_dataWithBytes_length("x\xe9", 2),
                                                       NSWindowsCP1252StringEncoding);
    long before = NSPasteboard_changeCount(pb);
    ASSERT_NE(NSPasteboard_declareTypes_owner(pb, types, nullptr), 0);
    ASSERT_TRUE(NSPasteboard_setString_forType(pb, s, NSStringPboardType));
    // Made with alloc, so the pool does not own it and it needs its own release.
    NSString_release(s);
    // Declaring the types and setting the string count together as one change.
    EXPECT_EQ(NSPasteboard_changeCount(pb), before + 1);
    EXPECT_EQ(standin::pasteboard_text(), "x\xc3\xa9");
}

TEST_F(StandinTest, PowerSettingsAndTimersFireInsideTheLoop) {
    mach_port_t m = 0;
    ASSERT_EQ(IOMasterPort(MACH_PORT_NULL, &m), KERN_SUCCESS);
    io_connect_t pm = IOPMFindPowerManagement(m);
    ASSERT_NE(pm, 0u);
    unsigned long v = 0;
    ASSERT_EQ(IOPMGetAggressiveness(pm, kPMMinutesToDim, &v), KERN_SUCCESS);
    EXPECT_EQ(v, 10u);
    ASSERT_EQ(IOPMSetAggressiveness(pm, kPMMinutesToSleep, 0), KERN_SUCCESS);
    EXPECT_EQ(standin::power_setting(kPMMinutesToSleep), 0u);

    // The timer callback becomes a plain function pointer and cannot capture, so the counter is
    // static. It is zeroed separately because a static keeps its value if the test is repeated in
    // one process.
    static int fired = 0;
    fired = 0;
    EventLoopTimerRef t = nullptr;
    InstallEventLoopTimer(GetMainEventLoop(), 30, 30,
                          NewEventLoopTimerUPP([](EventLoopTimerRef, void *) { fired++; }),
                          nullptr, &t);
    RunCurrentEventLoop(0);
    EXPECT_EQ(fired, 0);
    // Makes the 30 second timer due without waiting, yet it still fires only when the loop next
    // runs.
    standin::command("timers");
    RunCurrentEventLoop(0);
    EXPECT_EQ(fired, 1);
    RemoveEventLoopTimer(t);
    UpdateSystemActivity(IdleActivity);
    EXPECT_EQ(standin::activity_reports(), 1);
}

}  // namespace

#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/files.h"
#include "support/process.h"

namespace {

// The control directory: commands written before start-up and later,
// the pixels file, and the files the layer writes.
TEST(StandinDirectory, CommandsPixelsAndTheFilesItWrites) {
    TempDir dir;
    dir.file("commands", "size 40 30\nfill 0 0 40 30 000000\n");
    // Must come before the reset, which is when the console takes up the directory and the
    // commands already in it.
    setenv("TAVELO_STANDIN_DIR", dir.path().c_str(), 1);
    standin::reset();
    CGDirectDisplayID d = CGMainDisplayID();
    EXPECT_EQ(CGDisplayPixelsWide(d), 40u) << "commands before start-up set the geometry";

    int fd = open((dir.path() + "/pixels").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct stat sb {};
    fstat(fd, &sb);
    EXPECT_EQ(sb.st_size, 40 * 30 * 4);
    // Shared mapping, so a write here shows up in the display memory itself. The mapping outlives
    // the descriptor closed next.
    auto *px = static_cast<uint32_t *>(mmap(nullptr, 40 * 30 * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    px[5 * 40 + 7] = 0x00abcdef;
    EXPECT_EQ(static_cast<uint32_t *>(CGDisplayBaseAddress(d))[5 * 40 + 7], 0x00abcdefu);
    munmap(px, 40 * 30 * 4);

    // A line is taken only once it is complete.
    { std::ofstream(dir.path() + "/commands", std::ios::app) << "size 20 1"; }
    // The stream's block has closed it, so the partial text is in the file. Acting on it early
    // would give a 20 by 1 screen; the rest of the line makes it 20 by 10.
    RunCurrentEventLoop(0);
    EXPECT_EQ(CGDisplayPixelsWide(d), 40u);
    { std::ofstream(dir.path() + "/commands", std::ios::app) << "0\n"; }
    RunCurrentEventLoop(0);
    EXPECT_EQ(CGDisplayPixelsWide(d), 20u);
    EXPECT_EQ(CGDisplayPixelsHigh(d), 10u);

    CGPostKeyboardEvent(0, 36, 1);
    CGPostScrollWheelEvent(1, -5);
    EXPECT_EQ(slurp(dir.path() + "/events"), "key char=0 code=36 down=1\nwheel count=1 delta=-5\n");

    {
        NSAutoreleasePool pool;
        NSPasteboard *pb = NSPasteboard_generalPasteboard();
        NSArray *types = NSArray_arrayWithObject(NSStringPboardType);
        NSString *s = NSString_alloc_initWithData_encoding(NSData_dataWithBytes_length("hi", 2),
                                                           NSWindowsCP1252StringEncoding);
        NSPasteboard_declareTypes_owner(pb, types, nullptr);
        NSPasteboard_setString_forType(pb, s, NSStringPboardType);
        NSString_release(s);
    }
    EXPECT_EQ(slurp(dir.path() + "/pasteboard"), "hi");

    mach_port_t m = 0;
    IOMasterPort(MACH_PORT_NULL, &m);
    IOPMSetAggressiveness(IOPMFindPowerManagement(m), kPMMinutesToDim, 0);
    // Setting one value writes out all three: the sleep time was not touched and shows 30, and no
    // activity has been reported.
    EXPECT_EQ(slurp(dir.path() + "/power"), "dim 0\nsleep 30\nactivity 0\n");

    // No fixture cleans up here, so the variable is cleared first and the reset then leaves later
    // tests a console without a directory.
    unsetenv("TAVELO_STANDIN_DIR");
    standin::reset();
}

}  // namespace
