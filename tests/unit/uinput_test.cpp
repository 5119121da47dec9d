// The uinput target's option list, its tuning getters and setters, and the
// motion model that compensates pointer acceleration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "support/log_capture.h"

namespace {

// Puts back, through the setters, the tuning values that one table row would otherwise hand on to
// the next. The settings live as long as the process, so a check that passes only because of an
// earlier row would go unnoticed without this.
void defaults() {
    set_uinput_accel("2");
    set_uinput_thresh("5");
    set_uinput_reset(150);
    set_uinput_always(0);
    parse_uinput_str("");
}

// One option list and the test its result must pass. The check is a plain function pointer, so its
// lambda cannot capture anything and sees only the configuration passed to it.
struct ItemCase {
    const char *opts;
    bool (*check)(const UinputConfig &);
    const char *what;
};

TEST(UinputOptions, EachItemReachesItsSetting) {
    // Accelerations are kept as reciprocals, so "accel=4.0" must give 1/4 = 0.25 on both axes and
    // "2+3" gives 0.5 and 1/3. Thirds have no exact binary form, hence the tolerance there. The
    // reset delay goes in as milliseconds and is held in seconds: 20 becomes 0.02. "touch" turns
    // on the absolute mode as well, while "abs" leaves the touchscreen off.
    const ItemCase cases[] = {
        {"/dev/input/uinput", [](const UinputConfig &c) { return std::string(c.uinput_dev) == "/dev/input/uinput"; }, "device"},
        {"nouinput_x", [](const UinputConfig &c) { return std::string(c.uinput_dev) == "nouinput_x"; }, "nouinput"},
        {"accel=4.0", [](const UinputConfig &c) { return c.fudge_x == 0.25 && c.fudge_y == 0.25; }, "accel both"},
        {"accel=2+3", [](const UinputConfig &c) { return c.fudge_x == 0.5 && std::fabs(c.fudge_y - 1.0 / 3) < 1e-9; }, "accel per axis"},
        {"reset=0", [](const UinputConfig &c) { return c.zero_delay == 0.0; }, "reset"},
        {"always=1", [](const UinputConfig &c) { return c.uinput_always == 1; }, "always"},
        {"KM", [](const UinputConfig &c) { return std::string(c.injectable) == "KM"; }, "injectable"},
        {"touch_always=1", [](const UinputConfig &c) { return c.touch_always == 1 && !c.uinput_touchscreen; }, "touch_always"},
        {"btn_touch=1", [](const UinputConfig &c) { return c.btn_touch == 1; }, "btn_touch"},
        {"dragskip=3", [](const UinputConfig &c) { return c.dragskip == 3; }, "dragskip"},
        {"touch=800x600", [](const UinputConfig &c) { return c.uinput_touchscreen && c.uinput_abs && c.abs_x == 800 && c.abs_y == 600; }, "touch"},
        {"touch", [](const UinputConfig &c) { return c.uinput_touchscreen && c.uinput_abs && c.abs_x == 0; }, "touch bare"},
        {"abs=640x480", [](const UinputConfig &c) { return !c.uinput_touchscreen && c.uinput_abs && c.abs_x == 640 && c.abs_y == 480; }, "abs"},
        {"pressure=7", [](const UinputConfig &c) { return c.touch_pressure == 7; }, "pressure"},
        {"tslib_cal=/etc/cal", [](const UinputConfig &c) { return std::string(c.tslib_cal) == "/etc/cal"; }, "tslib_cal"},
        {"accel=3,reset=20,MB", [](const UinputConfig &c) { return std::fabs(c.fudge_x - 1.0 / 3) < 1e-9 && c.zero_delay == 0.02 && std::string(c.injectable) == "MB"; }, "list"},
    };
    for (const auto &c : cases) {
        defaults();
        LogCapture log;
        parse_uinput_str(c.opts);
        EXPECT_TRUE(c.check(uinput_config())) << c.what << ": " << c.opts;
    }
}

// The second list names neither touch nor calibration, so whatever the first one set must be gone:
// lists do not add up. The calibration path has to be a null pointer again.
TEST(UinputOptions, EachParseClearsTheAbsoluteModeAndCalibration) {
    LogCapture log;
    parse_uinput_str("touch=10x20,tslib_cal=/x");
    parse_uinput_str("reset=5");
    const UinputConfig &c = uinput_config();
    EXPECT_EQ(c.uinput_touchscreen, 0);
    EXPECT_EQ(c.uinput_abs, 0);
    EXPECT_EQ(c.abs_x, 0);
    EXPECT_EQ(c.tslib_cal, nullptr);
}

// /dev/null takes writes without special rights, so no input device is needed here. The
// descriptor's number varies from run to run, which is why the expected text stops at "fd=".
TEST(UinputOptions, DirectDeviceIsOpenedForWriting) {
    LogCapture log;
    parse_uinput_str("direct_rel=/dev/null");
    EXPECT_GE(uinput_config().direct_rel_fd, 0);
    EXPECT_NE(captured_log.find("uinput: opened: direct_rel=/dev/null fd="), std::string::npos);
}

// Each statement runs in a child, whose exit status and error output are checked. The first list
// begins with a good item, which must not save the bad one after it.
TEST(UinputOptionsDeath, UnknownItemEndsTheProgram) {
    EXPECT_EXIT(parse_uinput_str("accel=2,bogus"), ::testing::ExitedWithCode(1),
                "invalid UINPUT option: bogus");
    EXPECT_EXIT(parse_uinput_str("accel=x"), ::testing::ExitedWithCode(1),
                "invalid UINPUT accel= option: x");
}

TEST(UinputTuning, GettersAnswerWhatWasSet) {
    LogCapture log;
    // The setter answers 0 for a value it refuses and 1 for one it takes. The same kind of bad
    // value inside an option list ends the program instead.
    EXPECT_EQ(set_uinput_accel("none"), 0);
    EXPECT_EQ(count_lines("invalid UINPUT accel= option: none\n"), 1u);
    EXPECT_EQ(set_uinput_accel("0"), 0) << "a zero acceleration has no reciprocal";
    ASSERT_EQ(set_uinput_accel("2+3"), 1);
    EXPECT_STREQ(get_uinput_accel(), "2+3");
    EXPECT_EQ(count_lines("set_uinput_accel:  fx=2.00000 fy=3.00000\n"), 1u) << captured_log;
    EXPECT_EQ(count_lines("set_uinput_accel:  ix=0.50000 iy=0.33333\n"), 1u) << captured_log;
    // Zero is a real delay, not a sign for "unset", so the getter must give it back as it is.
    set_uinput_reset(0);
    EXPECT_EQ(get_uinput_reset(), 0);
    set_uinput_reset(150);
    EXPECT_EQ(get_uinput_reset(), 150);
    set_uinput_always(1);
    EXPECT_EQ(get_uinput_always(), 1);
    // The switches are put back to 0 after use because they outlast this test.
    set_uinput_always(0);
    set_uinput_touchscreen(1);
    EXPECT_EQ(get_uinput_touchscreen(), 1);
    set_uinput_touchscreen(0);
    set_uinput_abs(1);
    EXPECT_EQ(get_uinput_abs(), 1);
    set_uinput_abs(0);
}

// One pointer motion and the full list of steps it must turn into, in order. The list can be
// longer than one, since leftover motion is sent as further steps.
struct MoveCase {
    const char *name;
    int dx, dy;
    std::vector<std::pair<int, int>> moves;
};

// Runs in a child so that TAVELO_UINPUT_THRESHOLDS is read fresh and the
// one-way switch to the sum test cannot leak into other tests.
void expect_moves(const char *accel, const char *thresh, bool thresholds,
                  const std::vector<MoveCase> &cases) {
    // A child for every case also keeps one case's leftover motion out of the next. The child
    // answers 0 for equal steps and 3 for different ones, and the parent sees no more than that: a
    // failure names the case but not the steps that came out.
    for (const auto &c : cases) {
        EXPECT_EXIT(
            {
                if (thresholds) setenv("TAVELO_UINPUT_THRESHOLDS", "1", 1);
                else unsetenv("TAVELO_UINPUT_THRESHOLDS");
                rfbLogEnable(0);
                set_uinput_accel(accel);
                set_uinput_thresh(thresh);
                uinput_reset_motion_state();
                bool same = ptr_rel(c.dx, c.dy) == c.moves;
                _exit(same ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

// Without the environment variable the threshold of 5 plays no part: a motion of 3 lies inside it
// and is still halved, to 1.5, of which 1 is sent and 0.5 kept. In the last block (3, 3) leaves
// 0.5 on each axis, and (1, 1) adds another 0.5, so a step of (1, 1) follows the (0, 0).
TEST(UinputMotion, AccelerationIsDividedOut) {
    expect_moves("2", "5", false,
                 {{"even", 10, -6, {{5, -3}}},
                  {"odd_residual", 3, 0, {{1, 0}}},
                  {"zero", 0, 0, {{0, 0}}}});
    // Residuals of 0.5 on each axis: a later odd motion drains one step.
    EXPECT_EXIT(
        {
            unsetenv("TAVELO_UINPUT_THRESHOLDS");
            rfbLogEnable(0);
            set_uinput_accel("2");
            uinput_reset_motion_state();
            ptr_rel(3, 3);
            auto m = ptr_rel(1, 1);
            _exit(m == std::vector<std::pair<int, int>>{{0, 0}, {1, 1}} ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

// In the drained cases the steps add up to the motion asked for: (4,2) + (1,1) + (1,0) is (6,3),
// and -4 - 1 - 1 is -6. The leftover goes out one unit at a time per axis. The large motion has no
// such tail.
TEST(UinputMotion, ThresholdModel) {
    // thresh 4, accel 2: bound2 = 8, mid = 6, so bound2 stays 8.
    expect_moves("2", "4", true,
                 {{"inside_passes", 3, -2, {{3, -2}}},
                  // per-axis: larger axis to 4, smaller 4*3/6 = 2; residual (2, 1) drains
                  {"scaled_per_axis", 6, 3, {{4, 2}, {1, 1}, {1, 0}}},
                  {"scaled_negative", -6, 0, {{-4, 0}, {-1, 0}, {-1, 0}}},
                  // beyond bound2: plain acceleration
                  {"large", 20, 0, {{10, 0}}}});
    // "+4": the sum test with t = 3.
    expect_moves("2", "+4", true,
                 {{"sum_inside", 2, 1, {{2, 1}}},
                  {"sum_scaled", 4, 2, {{2, 1}, {1, 1}, {1, 0}}}});
}

// Both settings store the number 4, so only thresh_or tells the two tests apart, and it must stay
// off after the plain "4". The getter gives the text of the last call, without the plus.
TEST(UinputMotion, PlusThresholdSwitchesToTheSumTestForGood) {
    EXPECT_EXIT(
        {
            rfbLogEnable(0);
            set_uinput_thresh("+4");
            bool sum1 = !uinput_config().thresh_or && uinput_config().thresh == 4;
            set_uinput_thresh("4");
            bool sum2 = !uinput_config().thresh_or && uinput_config().thresh == 4;
            _exit(sum1 && sum2 && std::string(get_uinput_thresh()) == "4" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
