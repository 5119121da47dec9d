// The console's window table and the X-style events derived from it.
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

struct Ev {
    int type;
    unsigned long a, b;
    bool operator==(const Ev &o) const { return type == o.type && a == o.a && b == o.b; }
};

std::ostream &operator<<(std::ostream &os, const Ev &e) {
    return os << "{" << e.type << " " << e.a << " " << e.b << "}";
}

using Evs = std::vector<Ev>;

class MacWindows : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        standin::command("size 400 300\nnowindows\n");
        macosx_windows_reset();
        dpy_x = 400;
        dpy_y = 300;
        depth = 24;
        ncache = 10;
        rootwin = static_cast<unsigned long>(-1);
        normal = CGWindowLevelForKey(kCGNormalWindowLevelKey);
    }
    void TearDown() override {
        macosx_windows_reset();
        dpy_x = dpy_y = 0;
        depth = 0;
        ncache = 0;
        rootwin = 0;
        standin::reset();
    }
    // Places a window or, when the id is already listed, moves it. A negative level selects the
    // normal one, so a negative level cannot be asked for by number.
    void window(int id, int x, int y, int w, int h, int level = -1) {
        standin::command("window " + std::to_string(id) + " " +
                         std::to_string(level < 0 ? normal : level) + " " + std::to_string(x) +
                         " " + std::to_string(y) + " " + std::to_string(w) + " " +
                         std::to_string(h));
    }
    // Every queued event, in order; B is not written for map and unmap.
    Evs drain() {
        Evs out;
        WindowEvent ev{};
        while (true) {
            // The same record is reused for every event, so b is refilled each time. Otherwise a
            // map event, which leaves b alone, would show the b of the event before it.
            ev.b = 12345;
            int t = macosx_checkevent(&ev);
            if (!t) break;
            out.push_back({t, ev.a, ev.b});
        }
        return out;
    }
    Evs scan() {
        macosxCGS_get_all_windows();
        return drain();
    }
    int normal = 0;
};

constexpr unsigned long kUnwritten = 12345;
constexpr unsigned long kRoot = static_cast<unsigned long>(-1);

TEST_F(MacWindows, OpenMapHideShowAndClose) {
    window(5, 10, 10, 50, 50);
    EXPECT_TRUE(scan().empty()) << "the first scan only records";
    window(9, 100, 100, 50, 50);
    EXPECT_EQ(scan(), (Evs{{MAC_CreateNotify, kRoot, 9}, {MAC_MapNotify, 9, kUnwritten}}));
    standin::command("hide 9");
    EXPECT_EQ(scan(), (Evs{{MAC_UnmapNotify, 9, kUnwritten}}));
    standin::command("show 9");
    EXPECT_EQ(scan(), (Evs{{MAC_MapNotify, 9, kUnwritten}}));
    standin::command("close 5");
    // A closed window is unmapped before it is destroyed. The destroy event carries the id in both
    // fields, while a create event has the root in a and the id in b.
    EXPECT_EQ(scan(), (Evs{{MAC_UnmapNotify, 5, kUnwritten}, {MAC_DestroyNotify, 5, 5}}));
    EXPECT_TRUE(scan().empty());
}

// Closing 900 leaves 5 as the largest listed id, so looking for vanished windows only up to the
// largest current id would miss it. Closing 5 then repeats the check with an empty list.
TEST_F(MacWindows, WindowClosedAboveTheLargestRemainingIdIsStillReported) {
    window(5, 10, 10, 50, 50);
    window(900, 100, 100, 50, 50);
    scan();
    standin::command("close 900");
    EXPECT_EQ(scan(), (Evs{{MAC_UnmapNotify, 900, kUnwritten}, {MAC_DestroyNotify, 900, 900}}));
    standin::command("close 5");
    EXPECT_EQ(scan(), (Evs{{MAC_UnmapNotify, 5, kUnwritten}, {MAC_DestroyNotify, 5, 5}}));
}

TEST_F(MacWindows, CoveringAndUncoveringGiveVisibilityEvents) {
    window(5, 10, 10, 100, 100);
    window(6, 200, 10, 50, 50);   // in front of 5, beside it
    scan();
    // Window 5 spans x 10 to 110 and window 6 now spans 80 to 130, so a strip 30 wide is covered
    // and the state is 1, partly obscured. At x 250 they no longer touch and the state returns to
    // 0.
    window(6, 80, 10, 50, 50);    // moved over a corner of 5
    EXPECT_EQ(scan(), (Evs{{MAC_VisibilityNotify, 5, 1}}));
    window(6, 250, 10, 50, 50);
    EXPECT_EQ(scan(), (Evs{{MAC_VisibilityNotify, 5, 0}}));
}

TEST_F(MacWindows, OnlyTrackedWindowsCoverOrAppear) {
    int dock = CGWindowLevelForKey(kCGDockWindowLevelKey);
    window(5, 10, 10, 100, 100);
    // Its size equals the whole 400x300 display, which keeps it out of the table.
    window(40, 0, 0, 400, 300);               // desktop-sized
    window(41, 20, 20, 30, 30, dock);         // untracked level, in front of 5
    scan();
    EXPECT_EQ(macosxCGS_find_index(40), -1);
    EXPECT_EQ(macosxCGS_find_index(41), -1);
    // Must stop the test on failure, since the index is used on macwins next and -1 would read
    // outside it.
    ASSERT_GE(macosxCGS_find_index(5), 0);
    EXPECT_EQ(macwins[macosxCGS_find_index(5)].clipped, 0);
}

TEST_F(MacWindows, FullRingDropsItsOldestEvents) {
    // The ids count upwards, so the survivors can be told by number: the newest MAC_EVENT_RING - 1
    // of them, ending at 1500.
    for (int id = 1; id <= 1500; id++) macosx_add_create(id, 0);
    EXPECT_EQ(macosx_checkevent(nullptr), MAC_CreateNotify) << "peeking does not consume";
    Evs got = drain();
    ASSERT_EQ(got.size(), static_cast<size_t>(MAC_EVENT_RING - 1));
    EXPECT_EQ(got.front().b, 1500u - (MAC_EVENT_RING - 1) + 1);
    EXPECT_EQ(got.back().b, 1500u);
    EXPECT_EQ(macosx_checkevent(nullptr), 0);
}

TEST_F(MacWindows, EventRecordsByType) {
    macosx_add_visnotify(3, 0, 7);   // an unknown state reads as partly obscured
    macosx_add_visnotify(3, 0, 2);
    macosx_add_destroy(4, 0);
    // A last argument of 0 queues an unmap instead of a map.
    macosx_add_mapnotify(5, 0, 0);
    EXPECT_EQ(drain(), (Evs{{MAC_VisibilityNotify, 3, 1},
                            {MAC_VisibilityNotify, 3, 2},
                            {MAC_DestroyNotify, 4, 4},
                            {MAC_UnmapNotify, 5, kUnwritten}}));
}

TEST_F(MacWindows, AttributesTreeAndPointerQueries) {
    int floating = CGWindowLevelForKey(kCGFloatingWindowLevelKey);
    window(5, 10, 10, 100, 100);
    window(6, 50, 50, 100, 100);
    window(7, 300, 200, 50, 50, floating);
    window(40000, 390, 290, 5, 5);            // above the fast lookup's range
    standin::command("hide 6\npointer 60 60\n");
    scan();

    WindowAttrs a{};
    // A marker to show that the query fills in only the fields it knows.
    a.c_class = 77;
    ASSERT_EQ(macosx_valid_window(5, &a), 1);
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.width, 100);
    EXPECT_EQ(a.depth, 24);
    EXPECT_EQ(a.map_state, 2);
    EXPECT_EQ(a.c_class, 77) << "fields the table does not hold are left alone";
    ASSERT_EQ(macosx_valid_window(6, &a), 1);
    EXPECT_EQ(a.map_state, 0);
    EXPECT_EQ(macosx_valid_window(8, &a), 0);
    EXPECT_GE(macosxCGS_find_index(40000), 0);
    EXPECT_EQ(macosxCGS_get_qlook(40000), -1);

    Window root = 9, parent = 9, *kids = nullptr;
    unsigned n = 0;
    ASSERT_EQ(macosx_xquerytree(0, &root, &parent, &kids, &n), 1);
    EXPECT_EQ(root, 0u);
    // Bottom to top: the normal level first (back to front), then floating.
    ASSERT_EQ(n, 4u);
    // Window 7 was added before 40000 yet comes last, because level outranks order of arrival. The
    // hidden window 6 is still listed.
    EXPECT_EQ(std::vector<Window>(kids, kids + n), (std::vector<Window>{5, 6, 40000, 7}));

    int px, py, x, y, w, h;
    Window frame = 0, win = 0;
    // The pointer at (60, 60) lies inside both 5 (10 to 110) and 6 (50 to 150).
    ASSERT_EQ(macosx_get_wm_frame_pos(&px, &py, &x, &y, &w, &h, &frame, &win), 1);
    EXPECT_EQ(frame, 5u) << "the hidden window in front does not count";
    EXPECT_EQ(win, 5u);
    EXPECT_EQ(px, 60);
    standin::command("pointer 5 5");
    EXPECT_EQ(macosx_get_wm_frame_pos(&px, &py, &x, &y, &w, &h, &frame, nullptr), 0);

    window(8, 500, 10, 20, 20);
    scan();
    EXPECT_EQ(macosx_check_offscreen(8), 1);
    EXPECT_EQ(macosx_check_offscreen(5), 0);
    // Window 6 is hidden but still counts here, since it overlaps 5 between 50 and 110. The id 123
    // is not in the table and adds nothing.
    int front[] = {6, 123};
    EXPECT_EQ(macosx_check_clipped(5, front, 2), 1);
    int away[] = {7, 123};
    EXPECT_EQ(macosx_check_clipped(5, away, 2), 0);
}

TEST_F(MacWindows, WithoutTheCacheNoHistoryIsKept) {
    // Set before the first scan, so no baseline is kept. The table itself is still filled, as the
    // lookup of 9 shows.
    ncache = 0;
    window(5, 10, 10, 50, 50);
    scan();
    window(9, 100, 100, 50, 50);
    EXPECT_TRUE(scan().empty());
    EXPECT_GE(macosxCGS_find_index(9), 0);
}

TEST_F(MacWindows, FailedListsShortenTheScan) {
    window(5, 10, 10, 50, 50);
    scan();
    standin::command("fail onscreen");
    macosxCGS_get_all_windows();
    ASSERT_GE(macosxCGS_find_index(5), 0);
    // The window stays in the table but reads as unmapped, and no unmap event is queued for it.
    EXPECT_EQ(macwins[macosxCGS_find_index(5)].mapped, 0);
    EXPECT_TRUE(drain().empty());
    standin::command("fail onscreen 0\nfail windowlist\n");
    macosxCGS_get_all_windows();
    EXPECT_EQ(macwinmax, 0);
}

// A scan that cannot read its lists loses nothing: what changed meanwhile
// is reported by the next good scan, and windows that stayed are not
// reported again.
TEST_F(MacWindows, AFailedScanLosesNoEvents) {
    for (const char *list : {"windowlist", "onscreen"}) {
        SCOPED_TRACE(list);
        // Each list gets a fresh table and a fresh baseline, so events of the first round cannot
        // leak into the second.
        macosx_windows_reset();
        standin::command("nowindows");
        window(5, 10, 10, 50, 50);
        window(6, 100, 100, 50, 50);
        scan();
        standin::command(std::string("fail ") + list);
        scan();
        // A second failure in a row, so the remembered state has to outlive more than one bad
        // scan.
        scan();
        standin::command(std::string("fail ") + list + " 0\nclose 6");
        window(7, 200, 100, 50, 50);
        EXPECT_EQ(scan(), (Evs{{MAC_CreateNotify, kRoot, 7}, {MAC_MapNotify, 7, kUnwritten},
                               {MAC_UnmapNotify, 6, kUnwritten}, {MAC_DestroyNotify, 6, 6}}));
    }
}

TEST_F(MacWindows, FollowingAStillWindowReportsNoChange) {
    macosx_icon_anim_time = 400;
    window(5, 10, 10, 50, 50);
    scan();
    EXPECT_EQ(macosxCGS_follow_animation_win(5, -1, 1), 0);
    // An id that is not in the table gives 0 as well, just like a window that stays still.
    EXPECT_EQ(macosxCGS_follow_animation_win(77, -1, 1), 0);
    macosx_icon_anim_time = 450;
}

}  // namespace
