// Console capture, the console guess and the damage memory, in process on
// the stand-in display.
#include <gtest/gtest.h>
#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/tiles.h"
#include "input/settings.h"
#include "platform/macosx.h"
#include "windows/settings.h"
#include "platform/standin/standin.h"
#include "support/log_capture.h"

namespace {

// Damage hints are taken in display pixels and trusted less while the
// client-side cache works: each test starts with no -clip shift and no
// cache, and the values another test left are put back afterwards.
class PlainDisplay {
public:
    // The default member initializers below run before this body, so the old values are already
    // stored when the globals are set to zero.
    PlainDisplay() { clipshift = coff_x = coff_y = ncache = 0; }
    ~PlainDisplay() {
        clipshift = clipshift_, coff_x = coff_x_, coff_y = coff_y_, ncache = ncache_;
    }
    // A copy would run the destructor a second time and write the saved values back at an
    // unexpected moment, so copying is off.
    PlainDisplay(const PlainDisplay &) = delete;
    PlainDisplay &operator=(const PlainDisplay &) = delete;

private:
    int clipshift_ = clipshift, coff_x_ = coff_x, coff_y_ = coff_y, ncache_ = ncache;
};

class ConsoleCapture : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        unsetenv("TAVELO_MACOSX_NO_DEPRECATED");
        unsetenv("TAVELO_MACOSX_NO_DEPRECATED_FRAMEBUFFER");
        standin::reset();
        standin::command("size 64 48\nfill 0 0 64 48 000000");
        saved_pipeinput_ = pipeinput_str;
        // The string is a literal, so code under test must neither write to it nor free it.
        // TearDown puts the saved pointer back.
        pipeinput_str = const_cast<char *>("MACOSX");
        macosx_no_opengl = 0;
        macosx_no_rawfb = 0;
    }
    void TearDown() override {
        macosxCG_fini();
        pipeinput_str = saved_pipeinput_;
        macosx_no_opengl = 0;
        standin::reset();
    }
    char *saved_pipeinput_ = nullptr;
    PlainDisplay plain_;
};

// Runs console_guess on a writable copy, since it takes a plain char pointer. The descriptor
// starts at 7, so the check for -1 proves that a successful guess stored it. A null result turns
// into "(null)" and can be compared like the other strings; a non-null one belongs to the caller.
std::string guess(const char *source) {
    std::string s = source;
    int fd = 7;
    char *r = console_guess(&s[0], &fd);
    std::string out = r ? r : "(null)";
    free(r);
    if (r) EXPECT_EQ(fd, -1);
    return out;
}

TEST_F(ConsoleCapture, GuessBuildsTheMacConsoleString) {
    struct Case {
        const char *source, *want;
    };
    // Without a geometry, size and depth come from the display (64x48x32) and the path becomes
    // /dev/null; "console:" with nothing after the colon behaves the same. A full specification
    // keeps its own path, size and masks, and a name that is not a console gives null.
    const Case cases[] = {
        {"console", "map:macosx:/dev/null@64x48x32:ff0000/ff00/ff"},
        {"consolex", "map:macosx:/dev/null@64x48x32:ff0000/ff00/ff"},
        {"console:/tmp/fb@800x600x16:f800/7e0/1f", "map:macosx:/tmp/fb@800x600x16:f800/7e0/1f"},
        {"console:", "map:macosx:/dev/null@64x48x32:ff0000/ff00/ff"},
        {"fb", "(null)"},
    };
    for (const Case &c : cases) EXPECT_EQ(guess(c.source), c.want) << c.source;
    // A geometry without masks passes through with none added. The three checks that follow read
    // globals, so they must stay behind this call: the last console row of the table described a
    // 64x48x32 screen.
    EXPECT_EQ(guess("console:/tmp/fb@800x600x16"), "map:macosx:/tmp/fb@800x600x16");
    EXPECT_EQ(fb_x, 800);
    EXPECT_EQ(fb_y, 600);
    EXPECT_EQ(fb_b, 16);
    EXPECT_STREQ(pipeinput_str, "MACOSX") << "a given -pipeinput is left alone";
}

// With OpenGL refused, the guess falls to the raw framebuffer road and takes its masks from the
// depth. Depth 16 gives five bits per colour (7c00, 3e0, 1f), and a row is 64 pixels x 2 bytes =
// 128 bytes.
TEST_F(ConsoleCapture, TheMemoryRoadAnnouncesTheDisplayDepth) {
    macosx_no_opengl = 1;
    standin::command("depth 16");
    EXPECT_EQ(guess("console"), "map:macosx:/dev/null@64x48x16:7c00/3e0/1f");
    EXPECT_EQ(macosx_read_opengl, 0);
    EXPECT_EQ(macosx_read_rawfb, 1);
    EXPECT_EQ(macosxCG_CGDisplayBytesPerRow(), 128);
}

TEST_F(ConsoleCapture, FlipSwapsRowsAroundTheMiddle) {
    struct Case {
        int h;
        std::vector<unsigned> want;
    };
    // With an odd height the middle row stays where it is: for h=3, rows 0,1,2 become 2,1,0.
    // Height 1 has nothing to swap.
    const Case cases[] = {{1, {0}}, {2, {1, 0}}, {3, {2, 1, 0}}, {4, {3, 2, 1, 0}}};
    for (const Case &c : cases) {
        std::vector<unsigned> rows(static_cast<size_t>(c.h) * 2);
        // Both words of a row carry the row number, so a swap that moved only part of a row would
        // show up in the second check.
        for (int r = 0; r < c.h; r++) rows[r * 2] = rows[r * 2 + 1] = static_cast<unsigned>(r);
        macosx_flip_rows(reinterpret_cast<unsigned char *>(rows.data()), 2, c.h, 32);
        for (int r = 0; r < c.h; r++) {
            EXPECT_EQ(rows[r * 2], c.want[r]) << "h=" << c.h << " row " << r;
            EXPECT_EQ(rows[r * 2 + 1], c.want[r]);
        }
    }
}

TEST_F(ConsoleCapture, ReadBackGivesTheRectangleTopRowFirst) {
    macosxCG_init();
    ASSERT_EQ(macosx_read_opengl, 1);
    // Each of the three rows gets its own colour, which makes their order visible. The output is 3
    // pixels wide, so out[0] starts display row 10, out[3] starts row 11 and out[8] ends row 12; a
    // bottom-up result would put 0xc in out[0].
    standin::command("fill 4 10 3 1 00000a\nfill 4 11 3 1 00000b\nfill 4 12 3 1 00000c");
    uint32_t out[9] = {};
    ASSERT_EQ(macosx_copy_opengl(reinterpret_cast<char *>(out), 4, 10, 3, 3), 1);
    EXPECT_EQ(out[0], 0xau);
    EXPECT_EQ(out[3], 0xbu);
    EXPECT_EQ(out[8], 0xcu);
}

// The console's pointer as the cursor code reads it: the local user's
// moves and presses count as local input; a failed read says so and puts
// the pointer at the origin.
TEST_F(ConsoleCapture, PointerReadsCountLocalInputAndReportFailures) {
    const int saved = got_local_pointer_input;
    struct Case {
        const char *setup;
        int x, y, buttons;
        bool counts;      // a change the local user made
        bool error_line;  // "CGSGetCurrentCursorLocation error"
    };
    // The rows run in order and build on each other, since the pointer and buttons keep their
    // state between commands. 31.7,40.2 is cut to 31,40, not rounded. The first failure moves the
    // reported position from 31,40 to 0,0 and so counts as a change; the second failure also gives
    // 0,0, so it logs the error but counts nothing. When reads work again, the step back to 31,40
    // counts once more.
    const Case cases[] = {
        {"pointer 30 40\nbuttons 0", 30, 40, 0, true, false},
        {"", 30, 40, 0, false, false},
        {"buttons 1", 30, 40, 1, true, false},
        {"pointer 31.7 40.2", 31, 40, 1, true, false},
        {"fail cursorpos", 0, 0, 1, true, true},
        {"fail cursorpos 0\nfail cgs", 0, 0, 1, false, true},
        {"fail cgs 0", 31, 40, 1, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.setup);
        standin::command(c.setup);
        // A new capture for each row keeps the expected number of error lines at one per failed
        // read.
        LogCapture log;
        const int before = got_local_pointer_input;
        int x = -1, y = -1;
        // The call returns 1 even when the read fails; only the origin and the log line tell the
        // two apart. Starting from -1 shows that both outputs were written.
        EXPECT_EQ(macosxCG_get_cursor_pos(&x, &y), 1);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(display_button_mask, c.buttons);
        EXPECT_EQ(got_local_pointer_input - before, c.counts ? 1 : 0);
        EXPECT_EQ(count_lines("CGSGetCurrentCursorLocation error\n"), c.error_line ? 1u : 0u);
    }
    got_local_pointer_input = saved;
}

// The destination holds four different values so that each kind of damage would be seen: pixels
// read would be white, and a flip of the unread buffer would give 3,4,1,2.
TEST_F(ConsoleCapture, AFailedReadBackLeavesTheDestinationAsItWas) {
    macosxCG_init();
    ASSERT_EQ(macosx_read_opengl, 1);
    standin::command("fill 0 0 64 48 ffffff\nfail readback 1");
    std::vector<uint32_t> out = {1, 2, 3, 4};
    EXPECT_EQ(macosx_copy_opengl(reinterpret_cast<char *>(out.data()), 0, 0, 2, 2), 0);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 3, 4})) << "neither read nor flipped";
}

TEST_F(ConsoleCapture, TheRefreshCallbackFollowsTheViewersAndFeedsTheHints) {
    macosxCG_init();
    const int saved_clients = client_count, saved_resize = macosx_resize;
    const int saved_w = wdpy_x, saved_h = wdpy_y;
    macosx_resize = 0;  // no framebuffer to rebuild here
    wdpy_x = 64, wdpy_y = 48;
    client_count = 0;
    macosx_event_loop();
    EXPECT_FALSE(standin::refresh_callback_registered());
    client_count = 2;
    macosx_event_loop();
    // A second turn with viewers still present must leave the callback registered.
    macosx_event_loop();
    EXPECT_TRUE(standin::refresh_callback_registered());
    // A change on the display becomes a damage hint at the next turn.
    const int saved_present = xdamage_present, saved_use = use_xdamage;
    const int saved_dx = dpy_x, saved_dy = dpy_y;
    dpy_x = 64, dpy_y = 48;
    xdamage_present = use_xdamage = 1;
    // Comes after the size and the flags, because it sets up the damage memory from them.
    initialize_xdamage();
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    EXPECT_EQ(xdamage_hint_skip(30), 1);
    standin::command("fill 10 30 2 2 ff0000");
    macosx_event_loop();
    EXPECT_EQ(xdamage_hint_skip(30), 0);
    EXPECT_EQ(xdamage_hint_skip(31), 0);
    EXPECT_EQ(xdamage_hint_skip(5), 1);
    xdamage_present = 0;
    // Initializing with xdamage_present at 0 drops the ring made for this test. It also turns
    // use_xdamage off, so the saved flags go back only afterwards.
    initialize_xdamage();
    xdamage_present = saved_present, use_xdamage = saved_use;
    dpy_x = saved_dx, dpy_y = saved_dy;
    // The callback is removed by a turn of the event loop that sees no viewers, so this turn must
    // run before the real client count returns.
    client_count = 0;
    macosx_event_loop();
    EXPECT_FALSE(standin::refresh_callback_registered());
    client_count = saved_clients;
    macosx_resize = saved_resize;
    wdpy_x = saved_w, wdpy_y = saved_h;
}

// The damage memory on a small tile grid.
class DamageHints : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown reads these back by index, so the order here and there must match. The ncache
        // saved here is already the 0 set by plain_, which restores the earlier value itself when
        // it is destroyed.
        saved_ = {dpy_x, dpy_y, xdamage_present, use_xdamage, xdamage_max_area, ncache};
        saved_mem_ = xdamage_memory;
        dpy_x = 320;
        dpy_y = 240;
        ncache = 0;
        // The tile grid is sized from dpy_x and dpy_y, so they are set first. 320 pixels give ten
        // tiles of 32 per row.
        initialize_tiles();
        xdamage_present = 1;
        use_xdamage = 1;
        xdamage_memory = 1.0;
        initialize_xdamage();
        // A mark another test scheduled would be due at once.
        xdamage_scheduled_mark = 0.0;
        xdamage_scheduled_mark_region = nullptr;
    }
    // Frees a region that a test left scheduled, then drops the ring while the test's screen size
    // still stands. use_xdamage is restored after initialize_xdamage, which clears it when no hint
    // source is present.
    void TearDown() override {
        if (xdamage_scheduled_mark_region) sraRgnDestroy(xdamage_scheduled_mark_region);
        xdamage_scheduled_mark_region = nullptr;
        xdamage_scheduled_mark = 0.0;
        xdamage_present = 0;
        initialize_xdamage();
        free_tiles();
        dpy_x = saved_[0];
        dpy_y = saved_[1];
        xdamage_present = saved_[2];
        use_xdamage = saved_[3];
        xdamage_max_area = saved_[4];
        ncache = saved_[5];
        xdamage_memory = saved_mem_;
    }
    std::vector<int> saved_;
    double saved_mem_ = 1.0;
    PlainDisplay plain_;
};

// The ring is a null-terminated array of regions; no array at all counts as 0.
int ring_entries() {
    int n = 0;
    while (xdamage_regions && xdamage_regions[n]) n++;
    return n;
}

// With the client-side cache, hints are not trusted for a while: a long
// pause at first, then a short one after each sign of the cache at work.
TEST_F(DamageHints, CacheWorkPausesTheSkipping) {
    ncache = 10;
    reset_xdamage_cache_pause();
    last_bs_restore = last_su_restore = last_copyrect = 0.0;
    auto trusted_after = [] {
        int untrusted = 0;
        while (untrusted < 500 && xdamage_hint_skip(5) == 0) untrusted++;
        return untrusted;
    };
    EXPECT_EQ(trusted_after(), 70) << "33 x 2 + 4 at start";
    EXPECT_EQ(trusted_after(), 0) << "no sign of the cache at work";
    struct Work {
        const char *name;
        double *when;
    } const works[] = {{"backing-store restore", &last_bs_restore},
                       {"save-under restore", &last_su_restore},
                       {"CopyRect", &last_copyrect}};
    for (const Work &w : works) {
        SCOPED_TRACE(w.name);
        *w.when = dnow();
        // 33 x 0.25 + 4 = 12.25, so 13 calls pass before hints are trusted again.
        EXPECT_EQ(trusted_after(), 13) << "33 x 0.25 + 4, rounded up";
        *w.when = 0.0;
        EXPECT_EQ(trusted_after(), 0);
    }
    // Leaves no half-spent pause behind for the next test.
    reset_xdamage_cache_pause();
}

// The ring length is 32 x xdamage_memory + 1: 33 entries for 1.0 and 17 for 0.5. A new memory
// value takes effect only through initialize_xdamage.
TEST_F(DamageHints, TheRingHoldsThirtyTwoPassesPerMemoryUnitPlusOne) {
    EXPECT_EQ(ring_entries(), 33);
    xdamage_memory = 0.5;
    initialize_xdamage();
    EXPECT_EQ(ring_entries(), 17);
    xdamage_present = 0;
    initialize_xdamage();
    EXPECT_EQ(use_xdamage, 0) << "without a hint source hints go off";
    EXPECT_EQ(xdamage_regions, nullptr);
}

TEST_F(DamageHints, LinesNoRectangleTouchedAreSkippedForTheWholeMemory) {
    for (int y = 0; y < 240; y += 17) EXPECT_EQ(xdamage_hint_skip(y), 1) << y;
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    // The call with -1s and a final 0 moves to the next pass; this one, with a final 1, adds a
    // rectangle to the current pass. It reaches past the 320x240 screen, and the last line, 239,
    // must still count as touched.
    collect_non_X_xdamage(0, 100, 500, 200, 1);
    EXPECT_EQ(xdamage_hint_skip(99), 1);
    EXPECT_EQ(xdamage_hint_skip(100), 0);
    EXPECT_EQ(xdamage_hint_skip(239), 0);
    // Remembered for 33 passes, forgotten at the 33rd advance.
    for (int pass = 1; pass < 33; pass++) {
        collect_non_X_xdamage(-1, -1, -1, -1, 0);
        ASSERT_EQ(xdamage_hint_skip(150), 0) << pass;
    }
    collect_non_X_xdamage(-1, -1, -1, -1, 0);
    EXPECT_EQ(xdamage_hint_skip(150), 1);
    use_xdamage = 0;
    EXPECT_EQ(xdamage_hint_skip(150), 0) << "hints off never skip";
}

// A failed read may have lost changes whose hints are forgotten before
// reads work again: nothing is skipped until a whole cycle of 32 scan-line
// offsets has been polled without a failure; a new failure starts it over.
TEST_F(DamageHints, AFailedReadSkipsNothingForAWholeCycleOfPasses) {
    ASSERT_EQ(xdamage_hint_skip(150), 1);
    xdamage_read_failed();
    // Asking about a line does not work off the debt; only passes read whole do.
    for (int pass = 0; pass < 20; pass++) ASSERT_EQ(xdamage_hint_skip(150), 0) << pass;
    for (int pass = 0; pass < 31; pass++) xdamage_pass_read_whole();
    EXPECT_EQ(xdamage_hint_skip(150), 0) << "one pass still owed";
    xdamage_read_failed();
    // Had the second failure not restarted the count, these 31 passes on top of the earlier 31
    // would be well over the 32 needed.
    for (int pass = 0; pass < 31; pass++) xdamage_pass_read_whole();
    EXPECT_EQ(xdamage_hint_skip(150), 0) << "started over by the second failure";
    xdamage_pass_read_whole();
    EXPECT_EQ(xdamage_hint_skip(150), 1);
    // A further whole pass with nothing owed must not push the count below zero and stop the
    // skipping again.
    xdamage_pass_read_whole();
    EXPECT_EQ(xdamage_hint_skip(150), 1);
}

TEST_F(DamageHints, SmallTrustedRectanglesMarkTheirTiles) {
    struct Case {
        int area_limit, x, y, w, h;
        bool marked;
        int tile;  // expected marked tile when marked
    };
    // The tile index is column + row x 10: a rectangle at 100,100 lies in column 3, row 3, tile
    // 33. For the tall ones, 40x120 is 4800 pixels and is refused, while 10x120 is 1200 and is
    // taken. With limit 0 even 300x100, 30000 pixels, marks its tiles.
    const Case cases[] = {
        {50000, 100, 100, 10, 10, true, 3 + 3 * 10},
        {50000, 0, 100, 500, 200, false, 0},   // area above the limit
        {50000, 0, 0, 40, 120, false, 0},      // three tiles tall and over 4000 pixels
        {50000, 0, 0, 10, 120, true, 0},       // three tiles tall but small
        {0, 0, 100, 300, 100, true, 0 + 3 * 10},  // -xd_area 0 trusts all
    };
    for (const Case &c : cases) {
        // Marks add up between calls, so flags and count are cleared for each case.
        memset(tile_has_xdamage_diff, 0, static_cast<size_t>(ntiles));
        xdamage_tile_count = 0;
        xdamage_max_area = c.area_limit;
        collect_non_X_xdamage(c.x, c.y, c.w, c.h, 1);
        const bool want = c.marked;
        EXPECT_EQ(xdamage_tile_count > 0, want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
        if (want) EXPECT_EQ(tile_has_xdamage_diff[c.tile], 1);
    }
}

TEST_F(DamageHints, ScheduledMarksHintTheUnionTwoSecondsLater) {
    set_xdamage_mark(0, 0, 100, 50);
    // The second mark joins the first in one scheduled region instead of replacing it.
    set_xdamage_mark(200, 200, 10, 10);
    EXPECT_GT(xdamage_scheduled_mark, 0.0);
    const double when = xdamage_scheduled_mark;
    ASSERT_NE(xdamage_scheduled_mark_region, nullptr);
    const int saved = client_count;
    client_count = 1;
    check_xdamage_state();
    EXPECT_EQ(xdamage_scheduled_mark, when) << "not yet due";
    // Moves the deadline far into the past instead of waiting. It cannot be 0.0, which means that
    // nothing is scheduled.
    xdamage_scheduled_mark = 1.0;  // due now
    check_xdamage_state();
    EXPECT_EQ(xdamage_scheduled_mark, 0.0);
    EXPECT_EQ(xdamage_scheduled_mark_region, nullptr);
    client_count = saved;
}

}  // namespace
