// Viewer keys and pointer events as posted console events on the stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "platform/standin/standin.h"
#include "windows/settings.h"

namespace {

class MacInput : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        unsetenv("TAVELO_MACOSX_NO_DEPRECATED_POSTEVENTS");
        unsetenv("TAVELO_MACOSX_NO_DEPRECATED");
        standin::reset();
        standin::command("size 200 100\nnowindows\n");
        macosx_input_reset();
        macosx_windows_reset();
        macosx_us_kbd = 0;
        macosx_swap23 = 1;
        macosx_mouse_wheel_speed = 5;
        view_only = 0;
        off_x = off_y = coff_x = coff_y = 0;
        dpy_x = 200;
        dpy_y = 100;
        ncache = 0;
    }
    void TearDown() override {
        unsetenv("TAVELO_MACOSX_NO_DEPRECATED_POSTEVENTS");
        macosx_input_reset();
        macosx_windows_reset();
        macosx_us_kbd = 0;
        macosx_swap23 = 1;
        macosx_mouse_wheel_speed = 5;
        dpy_x = dpy_y = 0;
        standin::reset();
    }
    // Events posted since the last call.
    std::vector<std::string> fresh() {
        std::vector<std::string> all = standin::events();
        std::vector<std::string> out(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        return out;
    }
    // Switches to the path whose log lines begin with "event". The variable is set before the
    // reset so that the input code starts over with it in place.
    void event_objects() {
        setenv("TAVELO_MACOSX_NO_DEPRECATED_POSTEVENTS", "1", 1);
        macosx_input_reset();
    }
    size_t seen_ = 0;
};

// A viewer with its own allowed-input letters.
struct FakeViewer {
    // The client record points at the cd member beside it, so a viewer must stay where it was
    // built: a copy's clientData would still point into the original.
    rfbClientRec cl;
    ClientData cd{};
    explicit FakeViewer(const char *letters) {
        memset(&cl, 0, sizeof cl);
        // The copy stops one byte short of the array, which leaves the final zero in place as
        // terminator.
        strncpy(cd.input, letters, sizeof cd.input - 1);
        cl.clientData = &cd;
    }
};

using Lines = std::vector<std::string>;

// Upper and lower case share a key (0x41 and 0x61 both give 0), as do 0x30 and 0x29 with 29, and
// no modifier is added: shift arrives as its own keysym, 0xffe1. Of the keysyms above 0xffff,
// 0x1000041 folds to 0x41, while 0x100ff0d must not be cut to its low 16 bits, 0xff0d, which would
// type code 36.
TEST_F(MacInput, KeysymsTypeTheirUsKeycodes) {
    struct Row {
        unsigned keysym;
        int code;   // -1: nothing is typed
    } rows[] = {
        {0x41, 0},        {0x61, 0},       {0x7a, 6},        {0x30, 29},      {0x29, 29},
        {0x40, 19},       {0x7c, 42},      {0x20, 49},       {0x19, 48},      {0xff0d, 36},
        {0xffff, 117},    {0xff09, 48},    {0xff52, 126},    {0xff55, 116},   {0xffb0, 82},
        {0xffb9, 92},     {0xffaf, 75},    {0xffbe, 122},    {0xffc9, 111},   {0xffe9, 55},
        {0xffea, 55},     {0xffe1, 56},    {0xffe7, 58},     {0xffec, 58},    {0xffe4, 59},
        // Unicode keysyms of Latin-1 fold onto the Latin-1 keysym.
        {0x1000041, 0},   {0x1000020, 49}, {0x10000e9, -1},
        // Others above 0xffff would alias unrelated keys: dropped.
        {0x100ff0d, -1},  {0x1000148, -1}, {0x1008ff11, -1}, {0x2000041, -1},
        // Keysyms the table has no key for.
        {0xe9, -1},       {0xfe50, -1},
    };
    for (const Row &r : rows) {
        macosx_key_command(1, r.keysym, nullptr);
        macosx_key_command(0, r.keysym, nullptr);
        // Stays empty for a code of -1, so such a row also proves that neither the press nor the
        // release was posted.
        Lines want;
        if (r.code >= 0)
            want = {"key char=0 code=" + std::to_string(r.code) + " down=1",
                    "key char=0 code=" + std::to_string(r.code) + " down=0"};
        EXPECT_EQ(fresh(), want) << std::hex << "keysym 0x" << r.keysym;
    }
}

TEST_F(MacInput, UsKeyboardOptionSendsTheCharacterCode) {
    // With the option on, 0x61 travels as character 97 with code 0, while 0xff0d still goes by its
    // keycode, 36, with character 0.
    macosx_us_kbd = 1;
    macosx_key_command(1, 0x61, nullptr);
    macosx_key_command(1, 0xff0d, nullptr);
    macosx_key_command(1, 0xfe, nullptr);   // typed nowhere: no key for it
    EXPECT_EQ(fresh(), (Lines{"key char=97 code=0 down=1", "key char=0 code=36 down=1"}));
}

TEST_F(MacInput, EventObjectsCarryKeycodeAndDirection) {
    event_objects();
    macosx_key_command(1, 0x1000041, nullptr);
    macosx_key_command(0, 0xffe3, nullptr);
    // Only the low 16 bits survive as the keycode: 0x10033 is 65536 + 51, and 51 is posted.
    macosxCG_keycode_inject(1, 0x10033);
    EXPECT_EQ(fresh(), (Lines{"event key code=0 down=1", "event key code=59 down=0",
                              "event key code=51 down=1"}));
}

TEST_F(MacInput, AllowedInputLettersAndViewOnlyGateEachKind) {
    // A key needs K. A press from a viewer holding M without B is dropped whole, with not even the
    // movement posted.
    FakeViewer keys_only("K"), pointer_only("MB"), motion_only("M");
    macosx_pointer_command(1, 5, 5, &keys_only.cl);
    macosx_pointer_command(1, 5, 5, &motion_only.cl);
    macosx_key_command(1, 0x61, &pointer_only.cl);
    EXPECT_TRUE(fresh().empty());
    macosx_key_command(1, 0x61, &keys_only.cl);
    macosx_pointer_command(0, 5, 6, &pointer_only.cl);
    EXPECT_EQ(fresh().size(), 2u);
    // view_only also stops calls with a null client, which post freely in the other tests.
    view_only = 1;
    macosx_key_command(1, 0x61, nullptr);
    macosx_pointer_command(1, 7, 7, nullptr);
    // TearDown does not restore this global, so the test does.
    view_only = 0;
    EXPECT_TRUE(fresh().empty());
}

// Mask 8 scrolls up by the speed and 16 down by it; 24 holds both and gives the upward line first.
// The repeated row with speed 3 has no release in between, which shows that a held wheel button
// scrolls again on each event.
TEST_F(MacInput, WheelButtonsScrollOnEveryEventThatHoldsThem) {
    struct Row {
        int speed, mask;
        Lines want;
    } rows[] = {
        {5, 8, {"wheel count=1 delta=5"}},
        {5, 0, {}},
        {5, 16, {"wheel count=1 delta=-5"}},
        {3, 8, {"wheel count=1 delta=3"}},
        {3, 8, {"wheel count=1 delta=3"}},
        {1, 24, {"wheel count=1 delta=1", "wheel count=1 delta=-1"}},
    };
    // A new x for each row makes every call a real movement as well, so mouse lines may be mixed
    // in and are filtered out below.
    int x = 0;
    for (const Row &r : rows) {
        macosx_mouse_wheel_speed = r.speed;
        macosx_pointer_command(r.mask, x++, 0, nullptr);
        Lines got;
        for (const std::string &l : fresh())
            if (l.rfind("wheel", 0) == 0) got.push_back(l);
        EXPECT_EQ(got, r.want) << "mask " << r.mask << " speed " << r.speed;
    }
}

// Mask 4 is button three and mask 2 is button two; the swap decides which of them sets right and
// which sets other. Each call reports the full button state in one line, so rows need no release
// between them.
TEST_F(MacInput, ButtonThreeIsTheRightButtonUnlessSwapIsOff) {
    struct Row {
        int swap, mask;
        const char *want;
    } rows[] = {
        {1, 4, "mouse x=10 y=20 move=1 left=0 right=1 other=0"},
        {1, 2, "mouse x=10 y=20 move=1 left=0 right=0 other=1"},
        {0, 4, "mouse x=10 y=20 move=1 left=0 right=0 other=1"},
        {0, 2, "mouse x=10 y=20 move=1 left=0 right=1 other=0"},
        {0, 1, "mouse x=10 y=20 move=1 left=1 right=0 other=0"},
    };
    for (const Row &r : rows) {
        macosx_swap23 = r.swap;
        macosx_pointer_command(r.mask, 10, 20, nullptr);
        EXPECT_EQ(fresh(), Lines{r.want}) << "swap " << r.swap << " mask " << r.mask;
    }
}

TEST_F(MacInput, PositionAddsTheOffsetAndTheClip) {
    off_x = 3;
    coff_x = 100;
    off_y = 1;
    coff_y = 50;
    // The posted x is 10 + 3 + 100 = 113 and y is 20 + 1 + 50 = 71, whereas cursor_x and cursor_y
    // keep the viewer's own coordinates.
    macosx_pointer_command(0, 10, 20, nullptr);
    EXPECT_EQ(fresh(), Lines{"mouse x=113 y=71 move=1 left=0 right=0 other=0"});
    EXPECT_EQ(cursor_x, 10);
    EXPECT_EQ(cursor_y, 20);
}

TEST_F(MacInput, EventObjectDragsPressesAndReleases) {
    event_objects();
    // The steps form one sequence, since each result depends on the position and buttons left by
    // the step before. Pressing at 25,10 after a move to 25,10 gives a press alone, with no move
    // or drag.
    struct Step {
        int mask, x, y;
        Lines want;
    } steps[] = {
        // The very first post only records where the pointer is; a button
        // already down there only seeds the previous state.
        {1, 10, 10, {}},
        {1, 20, 10, {"event leftdragged x=20 y=10 button=0"}},
        {0, 20, 10, {"event leftup x=20 y=10 button=0"}},
        {0, 25, 10, {"event moved x=25 y=10 button=0"}},
        {1, 25, 10, {"event leftdown x=25 y=10 button=0"}},
        // A second button pressed while dragging goes down after the drag.
        {1 | 4, 30, 10, {"event leftdragged x=30 y=10 button=0", "event rightdown x=30 y=10 button=0"}},
        {1 | 4, 31, 10, {"event leftdragged x=31 y=10 button=0", "event rightdragged x=31 y=10 button=0"}},
        {0, 31, 10, {"event leftup x=31 y=10 button=0", "event rightup x=31 y=10 button=0"}},
        // The other button's drag names button 2, like its press and release.
        {2, 31, 10, {"event otherdown x=31 y=10 button=2"}},
        {2, 40, 12, {"event otherdragged x=40 y=12 button=2"}},
        {0, 40, 12, {"event otherup x=40 y=12 button=2"}},
    };
    for (const Step &s : steps) {
        macosx_pointer_command(s.mask, s.x, s.y, nullptr);
        EXPECT_EQ(fresh(), s.want) << "mask " << s.mask << " at " << s.x << "," << s.y;
    }
}

TEST_F(MacInput, FailedEventCreationSkipsTheEventAndLeavesTheRest) {
    event_objects();
    // Uses up the first post, which only records the position, so that the press below is lost to
    // the failure and not to that rule.
    macosx_pointer_command(0, 1, 1, nullptr);
    standin::command("fail events");
    macosx_pointer_command(1, 1, 1, nullptr);
    macosx_key_command(1, 0x61, nullptr);
    standin::command("fail events 0");
    // The lost press still counted as button state, so this release is seen as a change and posts
    // leftup. Neither the press nor the key is posted later.
    macosx_pointer_command(0, 1, 1, nullptr);
    EXPECT_EQ(fresh(), Lines{"event leftup x=1 y=1 button=0"});
}

TEST_F(MacInput, PressNotesTheWindowUnderTheConsolePointer) {
    // The level is asked of the system because the window has to sit at the normal level, whatever
    // its number.
    int normal = CGWindowLevelForKey(kCGNormalWindowLevelKey);
    standin::command("window 7 " + std::to_string(normal) + " 10 10 50 40\npointer 20 20\n");
    macosx_pointer_command(1, 20, 20, nullptr);
    EXPECT_EQ(macosx_click_frame, 7);
    macosx_pointer_command(0, 20, 20, nullptr);   // a release leaves it as it was
    EXPECT_EQ(macosx_click_frame, 7);
    // The console pointer is moved separately from the viewer's event. No window lies at 150,80,
    // so the new press overwrites 7 with 0.
    standin::command("pointer 150 80");
    macosx_pointer_command(1, 150, 80, nullptr);
    EXPECT_EQ(macosx_click_frame, 0);
}

}  // namespace
