// Window motion's parts: the outline box in the framebuffer, the edge test
// of a press, the stacking snapshot of the console's windows, the move
// CopyRect clipped by the windows above, and the poll-skipping rule of the
// pointer modes.
#include <gtest/gtest.h>
#include <rfb/rfb.h>

extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "platform/standin/standin.h"
#include "windows/settings.h"
#include "windows/windows.h"

namespace {

// Puts a global back when the test ends.
template <class T> class Keep {
public:
    // The value is copied when the object is made, so a Keep has to be created before the test
    // changes the global. For a pointer only the pointer is kept, not what it points to.
    explicit Keep(T &v) : ref_(v), old_(v) {}
    ~Keep() { ref_ = old_; }
    // A copy would write the old value back a second time, at whatever moment it was destroyed.
    Keep(const Keep &) = delete;
    Keep &operator=(const Keep &) = delete;

private:
    T &ref_;
    T old_;
};

// Deliberately small: a 40x30 frame keeps every coordinate below countable by hand.
constexpr int FW = 40, FH = 30;

// Lends a small frame of its own to the drawing code as the main framebuffer. The Keep members
// save the globals at construction, before SetUp points them at that frame.
class OutlineBox : public ::testing::Test {
protected:
    void SetUp() override {
        // Each of the 1200 pixels gets a value of its own, so a pixel put back in the wrong place
        // shows up in the comparison with the original.
        for (size_t i = 0; i < fb.size(); i++) fb[i] = 0x00100000u + static_cast<uint32_t>(i);
        original = fb;
        main_fb = reinterpret_cast<char *>(fb.data());
        dpy_x = FW;
        dpy_y = FH;
        bpp = 32;
        depth = 24;
        // Rows are packed without padding, 40 * 4 = 160 bytes, which is what lets at() index the
        // vector directly.
        main_bytes_per_line = FW * 4;
        wireframe_lw = 2;
        wireframe_shade = 0xff;
    }
    // The drawing code remembers its last box between calls. Erasing it while the frame still
    // exists keeps the next test's first box from restoring pixels of this one.
    void TearDown() override { draw_box(0, 0, 0, 0, 1); }
    uint32_t at(int x, int y) const { return fb[y * FW + x]; }

    Keep<char *> k1{main_fb};
    Keep<int> k2{dpy_x}, k3{dpy_y}, k4{bpp}, k5{depth}, k6{main_bytes_per_line}, k7{wireframe_lw};
    Keep<unsigned int> k8{wireframe_shade};
    Keep<char *> k9{rfb_fb};
    std::vector<uint32_t> fb = std::vector<uint32_t>(FW * FH);
    std::vector<uint32_t> original;
};

TEST_F(OutlineBox, DrawsAGreyLineWithABlackOuterEdgeAndErasesIt) {
    // The box covers columns 5 to 24 and rows 4 to 15. With a line width of 2, its outermost pixel
    // is black and the one inside it has the shade, so column 24 is black and column 23 is shaded.
    draw_box(5, 4, 20, 12, 0);
    EXPECT_EQ(at(10, 4), 0u) << "outer row of the top strip";
    EXPECT_EQ(at(10, 5), 0xffffffffu) << "inner row of the top strip";
    EXPECT_EQ(at(5, 10), 0u) << "outer column of the left strip";
    EXPECT_EQ(at(6, 10), 0xffffffffu);
    EXPECT_EQ(at(24, 10), 0u) << "outer column of the right strip";
    EXPECT_EQ(at(23, 10), 0xffffffffu);
    EXPECT_EQ(at(10, 15), 0u) << "outer row of the bottom strip";
    EXPECT_EQ(at(10, 10), original[10 * FW + 10]) << "the inside is left alone";
    EXPECT_EQ(at(25, 10), original[10 * FW + 25]) << "nothing right of the box";
    // The last argument asks for the erase alone, so the zero position and size are not a new box.
    draw_box(0, 0, 0, 0, 1);
    EXPECT_EQ(fb, original);
}

// A line one pixel wide has no room for an outer edge, so the shade itself lies on the box's
// border, and 0x00ff00 is stored as given.
TEST_F(OutlineBox, ARawShadeAndAOnePixelLineHaveNoBlackEdge) {
    wireframe_shade = 0x00ff00;
    wireframe_lw = 1;
    draw_box(5, 4, 20, 12, 0);
    EXPECT_EQ(at(10, 4), 0x00ff00u);
    EXPECT_EQ(at(5, 10), 0x00ff00u);
    EXPECT_EQ(at(10, 5), original[5 * FW + 10]);
}

TEST_F(OutlineBox, ABoxPartlyOffTheScreenTouchesOnlyItsRowsOnTheScreen) {
    draw_box(-10, -6, 30, 20, 0);  // rows -6..13, columns -10..19
    EXPECT_EQ(at(0, 13), 0u);
    EXPECT_EQ(at(18, 5), 0xffffffffu);  // the right strip, below the top that is off the screen
    draw_box(0, 0, 0, 0, 1);
    // The erase must skip the same off-screen rows and columns as the drawing, or the pixels would
    // not match the original again.
    EXPECT_EQ(fb, original);
}

TEST_F(OutlineBox, ANewBoxFirstPutsBackTheOldOne) {
    draw_box(2, 2, 20, 12, 0);
    // The two boxes overlap. If the first were still on the screen when the pixels under the
    // second are saved, the final erase would bring parts of its outline back.
    draw_box(10, 8, 25, 18, 0);
    EXPECT_EQ(at(10, 2), original[2 * FW + 10]) << "the first box's top is gone";
    draw_box(0, 0, 0, 0, 1);
    EXPECT_EQ(fb, original);
}

TEST(NearEdge, ThePressMustBeNearAnEdgeOfTheWindow) {
    Keep<int> t(wireframe_top), b(wireframe_bot), l(wireframe_left), r(wireframe_right);
    // The top margin is larger than the others, so a press 20 pixels inside counts at the top but
    // not at the left.
    wireframe_top = 32, wireframe_bot = 8, wireframe_left = 8, wireframe_right = 8;
    struct Case {
        const char *name;
        int px, py;
        int near;
    } cases[] = {
        {"20 below the top", 300, 120, 1},
        {"20 inside the left edge", 120, 300, 0},
        {"5 inside the left edge", 105, 300, 1},
        {"5 inside the bottom", 300, 495, 1},
        {"5 outside the right edge", 605, 300, 1},
        {"in the middle", 350, 300, 0},
    };
    // The window spans 100 to 600 across and 100 to 500 down. A press at x 605 is 5 pixels outside
    // the right edge and still within its margin of 8; one at y 495 is 5 above the bottom.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(near_wm_edge(100, 100, 500, 400, c.px, c.py), c.near);
    }
    wireframe_top = wireframe_bot = wireframe_left = wireframe_right = 0;
    EXPECT_EQ(near_wm_edge(100, 100, 500, 400, 350, 300), 1) << "all margins 0: anywhere";
}

// The console with scripted windows behind the snapshot and the move.
class ConsoleWindows : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        // The scripted screen has the same size as dpy_x and dpy_y below, and starts without
        // windows.
        standin::command("size 400 300\nnowindows\n");
        macosx_windows_reset();
        macosx_console = 1;
        dpy_x = 400;
        dpy_y = 300;
        blackouts = 0;
        // A call with 1 frees the snapshot, so the first one a test takes is built from its own
        // windows.
        snapshot_stack_list(1, 0.0);
    }
    void TearDown() override {
        // The snapshot goes back to the state of a fresh process: a test
        // here may have grown it.
        delete[] stack_list;
        // The pointer and both counts are cleared together; a length left over would describe
        // storage that is gone.
        stack_list = nullptr;
        stack_list_len = stack_list_num = 0;
        macosx_windows_reset();
        standin::reset();
    }
    // Adds a scripted window. A higher level lies above a lower one, and within a level a later
    // window lies in front of an earlier one.
    void window(int id, int level, int x, int y, int w, int h) {
        standin::command("window " + std::to_string(id) + " " + std::to_string(level) + " " +
                         std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                         std::to_string(h));
    }
    std::vector<unsigned int> ids() const {
        std::vector<unsigned int> out;
        for (int k = 0; k < stack_list_num; k++) out.push_back(stack_list[k].id);
        return out;
    }
    Keep<int> k1{macosx_console}, k2{dpy_x}, k3{dpy_y}, k4{blackouts};
    // Only the first two blackouts are saved, which are the ones the tests below write to.
    BlackoutRect saved_black[2] = {blackr[0], blackr[1]};
    // The mode is a string of its own that setting it frees: its text is
    // kept and put back as a fresh copy.
    bool had_mode = wireframe_copyrect != nullptr;
    std::string saved_mode = had_mode ? wireframe_copyrect : "";
    // The string freed here is the one the mode was last set to, not the one saved at the start,
    // which was already freed when it was replaced.
    ~ConsoleWindows() override {
        blackr[0] = saved_black[0];
        blackr[1] = saved_black[1];
        free(wireframe_copyrect);
        wireframe_copyrect = had_mode ? strdup(saved_mode.c_str()) : nullptr;
    }
};

TEST_F(ConsoleWindows, TheSnapshotListsWindowsBottomFirstThenTheBlackouts) {
    window(5, 0, 10, 10, 50, 50);
    window(6, 0, 20, 20, 50, 50);  // in front of 5
    window(9, 3, 30, 30, 50, 50);  // floating: above both
    blackouts = 2;
    blackr[0] = {100, 100, 150, 120};
    blackr[1] = {0, 0, 10, 10};
    snapshot_stack_list(0, 0.0);
    ASSERT_EQ(stack_list_num, 5);
    // The two blackouts come after the windows, as if they lay on top, and share one id of their
    // own.
    EXPECT_EQ(ids(), (std::vector<unsigned int>{5, 6, 9, 0x1000001, 0x1000001}));
    // Blackouts are stored by their corners and listed by size: 100,100 to 150,120 gives a width
    // of 50 and a height of 20. They are valid from the start, unlike the windows.
    const WindowEntry &b = stack_list[3];
    EXPECT_EQ(std::make_tuple(b.x, b.y, b.width, b.height, b.map_state, b.valid), std::make_tuple(100, 100, 50, 20, 2, 1));
    EXPECT_EQ(stack_list[0].valid, 0) << "windows are looked at only when needed";

    // A young snapshot is kept; a free empties it and the next is new.
    window(7, 0, 200, 200, 20, 20);
    snapshot_stack_list(0, 10.0);
    // Window 7 already exists, but the snapshot is younger than the 10 seconds allowed, so it
    // still holds 3 windows and 2 blackouts.
    EXPECT_EQ(stack_list_num, 5);
    snapshot_stack_list(1, 0.0);
    snapshot_stack_list(0, 10.0);
    EXPECT_EQ(stack_list_num, 6);
}

TEST_F(ConsoleWindows, TheSnapshotGrowsForManyWindows) {
    // Enough windows to force the list to grow; the blackout then takes the last place, index 300.
    for (int id = 1; id <= 300; id++) window(id, 0, id, id % 200, 10, 10);
    blackouts = 1;
    blackr[0] = {0, 0, 5, 5};
    snapshot_stack_list(0, 0.0);
    EXPECT_EQ(stack_list_num, 301);
    EXPECT_GE(stack_list_len, 301);
    EXPECT_EQ(stack_list[300].id, 0x1000001u);
}

TEST_F(ConsoleWindows, ValidWindowAnswersFromTheConsolesList) {
    window(5, 0, 10, 20, 50, 60);
    WindowAttrs a{};
    // Window 0 is refused before the console's list is even read.
    EXPECT_EQ(valid_window(0, &a, 1), 0);
    // Reads the scripted windows into the list that valid_window answers from.
    macosxCGS_get_all_windows();
    ASSERT_EQ(valid_window(5, &a, 1), 1);
    EXPECT_EQ(std::make_tuple(a.x, a.y, a.width, a.height, a.map_state), std::make_tuple(10, 20, 50, 60, 2));
    // An id that is not in the list is reported as invalid rather than with the attributes of the
    // last window asked for.
    EXPECT_EQ(valid_window(77, &a, 1), 0);
    int w = 0, h = 0;
    EXPECT_EQ(get_window_size(5, &w, &h), 1);
    EXPECT_EQ(w, 50);
}

// The rectangles of a region, as x1 y1 x2 y2.
std::vector<std::vector<int>> rects_of(sraRegionPtr r) {
    std::vector<std::vector<int>> out;
    sraRectangleIterator *it = sraRgnGetIterator(r);
    sraRect rect;
    while (sraRgnIteratorNext(it, &rect)) out.push_back({rect.x1, rect.y1, rect.x2, rect.y2});
    // The iterator is allocated by the library and must be released by its user.
    sraRgnReleaseIterator(it);
    return out;
}

// The rectangles of a region do not overlap, so their areas can simply be added; x2 and y2 lie
// just outside, which makes the differences the sizes.
long area_of(sraRegionPtr r) {
    long a = 0;
    for (auto &v : rects_of(r)) a += static_cast<long>(v[2] - v[0]) * (v[3] - v[1]);
    return a;
}

struct MoveCase {
    const char *name;
    std::vector<std::string> above;  // windows in front of window 5
    const char *mode;                // -wirecopyrect
    int x, y, dx, dy;                // window 5 (100x80) now at x, y, moved by dx, dy
    int sent;
    int obscured;
    long area;                       // of the queued move
};

TEST_F(ConsoleWindows, TheMoveIsClippedByTheWindowsAboveAndTheScreen) {
    // The window is given where it now stands, 150,120 to 250,200, so before a move by 50,40 it
    // stood at 100,80 to 200,160. A window at 200,150 covers 50x50 of the new place. One at 100,80
    // hides 20x20 of the old place, pixels that cannot be copied, and sets obscured; in mode "top"
    // that alone stops the move. At x 350 only 50 of the 100 columns fit on the 400 wide screen.
    const MoveCase cases[] = {
        {"nothing above", {}, "always", 150, 120, 50, 40, 1, 0, 100L * 80},
        {"a window over the new place", {"window 9 3 200 150 100 100"}, "always", 150, 120, 50, 40, 1, 0,
         100L * 80 - 50L * 50},
        {"a window over the old place", {"window 9 3 100 80 20 20"}, "always", 150, 120, 50, 40, 1, 1,
         100L * 80 - 20L * 20},
        {"-wirecopyrect top, obscured", {"window 9 3 100 80 20 20"}, "top", 150, 120, 50, 40, 0, 1, 0},
        {"a blackout over the new place", {}, "always", 150, 120, 50, 40, 1, 0, 100L * 80 - 10L * 10},
        {"moved partly off the screen", {}, "always", 350, 120, 250, 40, 1, 0, 50L * 80},
        {"a window below does not count", {"window 3 0 150 120 100 80"}, "always", 150, 120, 50, 40, 1, 0,
         100L * 80},
    };
    for (const MoveCase &c : cases) {
        SCOPED_TRACE(c.name);
        standin::command("nowindows");
        // These are created before window 5, so one on the same level ends up below it; the others
        // stay above through their level of 3.
        for (const std::string &w : c.above) standin::command(w);
        window(5, 0, c.x, c.y, 100, 80);
        // The blackout is tied to the row's name, so renaming that row means changing this line
        // too.
        blackouts = std::string(c.name) == "a blackout over the new place" ? 1 : 0;
        blackr[0] = {220, 170, 230, 180};
        set_wirecopyrect_mode(c.mode);
        snapshot_stack_list(0, 0.0);
        // obscured starts at -1 so that a call which never writes it cannot pass, even when
        // nothing is sent.
        int n = 0, obscured = -1;
        EXPECT_EQ(try_copyrect(5, 5, c.x, c.y, 100, 80, c.dx, c.dy, &obscured, 0.1, &n), c.sent);
        EXPECT_EQ(obscured, c.obscured);
        EXPECT_EQ(n, c.sent);
        if (n) {
            EXPECT_EQ(area_of(batch_reg[0]), c.area);
            EXPECT_EQ(batch_dxs[0], c.dx);
            // The queued region belongs to the caller, and the slot is cleared so that no pointer
            // to the destroyed region stays behind.
            sraRgnDestroy(batch_reg[0]);
            batch_reg[0] = nullptr;
        }
        // Drops the snapshot so that the next row does not reuse this row's windows.
        snapshot_stack_list(1, 0.0);
    }
}

// What the walk learnt of a window above is trusted for two seconds; an
// older entry is looked at again.
TEST_F(ConsoleWindows, EntriesOlderThanTwoSecondsAreLookedAtAgain) {
    // The window starts in the corner, clear of both the old and the new place, so the first move
    // is unclipped.
    standin::command("window 9 3 0 0 20 20");
    window(5, 0, 150, 120, 100, 80);
    snapshot_stack_list(0, 0.0);
    // Queues the same move each time, measures it and releases it again. A move that is not sent
    // counts as area 0; the L keeps both returns of one type, as the deduced return type requires.
    auto queued_area = [] {
        int n = 0, obscured = 0;
        if (!try_copyrect(5, 5, 150, 120, 100, 80, 50, 40, &obscured, 0.1, &n)) return 0L;
        long a = area_of(batch_reg[0]);
        sraRgnDestroy(batch_reg[0]);
        batch_reg[0] = nullptr;
        return a;
    };
    EXPECT_EQ(queued_area(), 100L * 80);
    standin::command("move 9 200 150");  // now inside the new place
    macosxCGS_get_all_windows();
    // The list has been read again, yet the entry in the snapshot is still young, so its old
    // position is used.
    EXPECT_EQ(queued_area(), 100L * 80) << "a fresh entry is not looked at again";
    // The entries are aged by hand instead of waiting: 3 seconds is past the limit of 2.
    for (int k = 0; k < stack_list_num; k++) stack_list[k].time -= 3.0;
    EXPECT_EQ(queued_area(), 100L * 80 - 20L * 20);
}

TEST_F(ConsoleWindows, AFullBatchIsPushedBeforeTheNextMove) {
    window(5, 0, 150, 120, 100, 80);
    snapshot_stack_list(0, 0.0);
    // Fills every slot with a one-pixel region, so that the next move finds no room.
    for (int k = 0; k < BATCH_SLOTS; k++) batch_reg[k] = sraRgnCreateRect(0, 0, 1, 1);
    int n = BATCH_SLOTS, obscured = 0;
    ASSERT_EQ(try_copyrect(5, 5, 150, 120, 100, 80, 10, 10, &obscured, 0.1, &n), 1);
    // The count starts over after the push: the new move sits alone in slot 0, and the empty slot
    // 1 shows that the old regions are gone.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(area_of(batch_reg[0]), 100L * 80);
    EXPECT_EQ(batch_reg[1], nullptr);
    sraRgnDestroy(batch_reg[0]);
    batch_reg[0] = nullptr;
}

// The skip rule of the pointer modes, without any input to read.
TEST(PointerModes, InputSkipsPollsUntilTheCounterIsAMultiple) {
    Keep<int> a(pointer_mode), b(ui_skip), c(macosx_console), d(wireframe);
    macosx_console = 1;
    wireframe = 0;
    struct Case {
        const char *name;
        // counter is the poll count before the call; counter_after shows whether the call advanced
        // it.
        int mode, skip, keyboard, pointer, counter;
        int result, counter_after;
    } cases[] = {
        {"mode 2, keys, 13 of 10", 2, 10, 1, 0, 13, 1, 14},
        {"mode 2, keys, 20 of 10", 2, 10, 1, 0, 20, 0, 20},
        {"mode 2, no input", 2, 10, 0, 0, 13, 0, 13},
        {"mode 1, no input, skip -5", 1, -5, 0, 0, 3, 1, 4},
        {"mode 1, no input, skip -1", 1, -1, 0, 0, 3, 0, 3},
        {"mode 1, pointer, 7 of 3", 1, 3, 0, 1, 7, 1, 8},
        {"mode 1, no input", 1, 3, 0, 0, 7, 0, 7},
        {"mode 3, no input", 3, 10, 0, 0, 7, 0, 7},
        {"mode 0 does nothing", 0, 10, 1, 1, 7, 0, 7},
    };
    // A result of 1 means the poll is skipped, and the counter then goes up by one. With a skip of
    // 10, 13 is no multiple and becomes 14, while 20 is one and stays. In mode 1 a negative skip
    // applies without any input as well: with -5 a count of 3 is skipped, but every number is a
    // multiple of 1, so -1 skips nothing.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        pointer_mode = k.mode;
        ui_skip = k.skip;
        got_keyboard_input = k.keyboard;
        got_pointer_input = k.pointer;
        // The combined flag has to agree with the two single ones, since the call is given no
        // events that would set it.
        got_user_input = k.keyboard + k.pointer;
        drag_in_progress = 0;
        int cnt = k.counter;
        EXPECT_EQ(check_user_input(0.01, 0, 0, &cnt), k.result);
        EXPECT_EQ(cnt, k.counter_after);
        EXPECT_EQ(drag_in_progress, 0);
    }
    // No Keep covers these three, so they are put back to 0 by hand.
    got_keyboard_input = got_pointer_input = got_user_input = 0;
}

}  // namespace
