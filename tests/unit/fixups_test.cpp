// -fixscreen: the option's grammar and the one-repair-per-turn rule.
#include <gtest/gtest.h>

#include "framebuffer/fixscreen.h"

namespace {

TEST(Fixscreen, Parse) {
    struct Case {
        const char *text;
        double V, C, X;
    } cases[] = {
        {nullptr, 0, 0, 0},          {"", 0, 0, 0},
        {"V=10,C=3", 10, 3, 0},      {"X=-5", 0, 0, 0},
        {"V=abc", 0, 0, 0},          {"8=4", 0, 0, 0},
        {"X=2.5,V=1,C=0.5", 1, 0.5, 2.5}, {"v=3,Q=1,,V=7", 7, 0, 0},
    };
    for (const auto &c : cases) {
        FixscreenValues v = parse_fixscreen_string(c.text);
        const char *n = c.text ? c.text : "NULL";
        EXPECT_DOUBLE_EQ(v.V, c.V) << n;
        EXPECT_DOUBLE_EQ(v.C, c.C) << n;
        EXPECT_DOUBLE_EQ(v.X, c.X) << n;
    }
}

TEST(Fixscreen, XAndVDueTogetherMakeOneRepair) {
    FixscreenValues v = parse_fixscreen_string("X=5,V=5");
    FixscreenTimers t;
    double fix = 0;
    FixscreenActions a = fixscreen_turn(100, v, t, 0, fix, false);
    EXPECT_TRUE(a.copy_screen);
    EXPECT_FALSE(a.refresh);
    EXPECT_DOUBLE_EQ(t.v, 100);   // the V timer restarts all the same
    a = fixscreen_turn(102, v, t, 0, fix, false);
    EXPECT_FALSE(a.copy_screen || a.refresh);
}

TEST(Fixscreen, CopyRectRepairOnceItIsOldEnough) {
    FixscreenValues v = parse_fixscreen_string("V=10,C=3");
    FixscreenTimers t;
    double fix = 0;
    // First turn: V fires at once (timers start at 0).
    EXPECT_TRUE(fixscreen_turn(1000, v, t, 0, fix, false).refresh);
    // A CopyRect at 1001: nothing until 3 s later.
    EXPECT_FALSE(fixscreen_turn(1002, v, t, 1001, fix, false).refresh);
    EXPECT_TRUE(fixscreen_turn(1004.5, v, t, 1001, fix, false).refresh);
    EXPECT_DOUBLE_EQ(fix, 1004.5);
    // Repaired: no second C repair for the same CopyRect.
    EXPECT_FALSE(fixscreen_turn(1006, v, t, 1001, fix, false).refresh);
    // V again after 10 s.
    EXPECT_TRUE(fixscreen_turn(1010.5, v, t, 1001, fix, false).refresh);
}

TEST(Fixscreen, ScaledCopyRectRebuildsTheScaledFramebuffer) {
    FixscreenValues v;
    FixscreenTimers t;
    double fix = 0;
    FixscreenActions a = fixscreen_turn(50, v, t, 10, fix, true);
    EXPECT_TRUE(a.rescale);
    EXPECT_DOUBLE_EQ(fix, 50);
    EXPECT_FALSE(fixscreen_turn(60, v, t, 10, fix, true).rescale);
}

}  // namespace
