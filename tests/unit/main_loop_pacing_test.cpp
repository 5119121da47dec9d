// The wait between polls: bogging down, pointer motion and typing.
#include <gtest/gtest.h>

#include "connections/connections.h"
#include "core/core.h"
#include "core/main_loop.h"
#include "framebuffer/settings.h"
#include "input/settings.h"

namespace {

// A pacer whose link class is already known, so compute() does not ask.
WaitPacer pacer_on(int link, double now) {
    WaitPacer p;
    p.once = false;
    p.link = link;
    p.latency = link == LR_LAN ? 1 : 50;
    p.last_link = now;
    return p;
}

TEST(WaitPacer, SlowPollsStretchTheWait) {
    struct Case {
        const char *name;
        std::vector<double> polls;
        int wait;
    };
    const Case cases[] = {
        {"fast polls keep the base wait", {0.01, 0.01, 0.01}, 20},
        {"three slow polls", {0.01, 0.01, 0.01, 0.3, 0.3, 0.3}, 525},
        {"slow three turns back too", {0.3, 0.3, 0.3, 0.3, 0.3, 0.3}, 787},
        {"one-second polls are capped", {1.0, 1.0, 1.0}, 1500},
        {"two slow polls are not enough", {0.01, 0.3, 0.3}, 20},
    };
    for (const auto &c : cases) {
        double now = 1000.0;
        WaitPacer p = pacer_on(LR_UNKNOWN, now);
        int wait = 0;
        for (double d : c.polls) wait = p.compute(now += 1.0, d, 0.0, 0);
        EXPECT_EQ(wait, c.wait) << c.name;
    }
}

TEST(WaitPacer, NoBoggingWhenSwitchedOffOrWhileTyping) {
    double now = 1000.0;
    wait_bog = 0;
    WaitPacer p = pacer_on(LR_UNKNOWN, now);
    int wait = 0;
    for (int k = 0; k < 3; k++) wait = p.compute(now += 1.0, 0.5, 0.0, 0);
    EXPECT_EQ(wait, 20);
    wait_bog = 1;

    WaitPacer q = pacer_on(LR_UNKNOWN, now);
    for (int k = 0; k < 3; k++) {
        now += 1.0;
        wait = q.compute(now, 0.5, now - 0.1, 0);
    }
    // typing within 0.25 s shortens the wait instead
    EXPECT_EQ(wait, 10);
}

TEST(WaitPacer, FastPointerOnALanShortensTheWaitAndTheDefer) {
    rfbScreenInfo fake{};
    fake.deferUpdateTime = defer_update;
    screen = &fake;
    double now = 1000.0;
    WaitPacer p = pacer_on(LR_LAN, now);
    int wait = 0;
    for (int k = 0; k < 4; k++) {
        cursor_x = 50 * k;
        cursor_y = 0;
        wait = p.compute(now += 0.05, 0.001, 0.0, 0);
    }
    EXPECT_EQ(wait, 4);   // 20 / (2.0 * 1.5 * 1.5)
    EXPECT_TRUE(p.did_set_defer);
    EXPECT_EQ(fake.deferUpdateTime, 4);
    screen = nullptr;
    cursor_x = cursor_y = 0;
}

TEST(WaitPacer, PointerJustStartedMovingFarUsesWaitUi) {
    double now = 1000.0;
    WaitPacer p = pacer_on(LR_UNKNOWN, now);
    cursor_x = 0;
    p.compute(now += 1.0, 0.001, 0.0, 0);
    p.compute(now += 1.0, 0.001, 0.0, 0);
    cursor_x = 100;   // moved only now, by more than 40
    EXPECT_EQ(p.compute(now += 1.0, 0.001, 0.0, 0), 10);
    cursor_x = 110;   // moved in both intervals, slowly and far apart in time
    EXPECT_EQ(p.compute(now += 1.0, 0.001, 0.0, 0), 20);
    cursor_x = 0;
}

// A viewer's request waits for the poll only until -wait has passed since
// the last one, and never longer than the defer time it replaces.
TEST(RequestWait, WhatIsLeftOfTheWaitSinceThePoll) {
    struct Case {
        const char *name;
        double since_poll;
        int wait_ms, defer_ms;
        long us;   // -1: the whole defer time
    } cases[] = {
        {"just_polled_wait_equals_defer", 0.0, 10, 10, -1},
        {"part_of_the_wait_gone", 0.004, 10, 10, 6000},
        {"wait_over", 0.012, 10, 10, 0},
        {"wait_just_over", 0.010, 10, 10, 0},
        {"short_wait_long_defer", 0.002, 5, 20, 3000},
        {"long_wait_short_defer", 0.004, 20, 10, -1},
        {"no_defer", 0.004, 10, 0, -1},
        {"no_wait", 0.0, 0, 10, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        long got = request_wait_us(c.since_poll, c.wait_ms, c.defer_ms);
        if (c.us > 0) {
            EXPECT_NEAR(got, c.us, 2);   // the seconds are a double
        } else {
            EXPECT_EQ(got, c.us);
        }
    }
}

}  // namespace
