// -8to24 refused without an X display; the xrandr modes; the bell switch.
#include <gtest/gtest.h>

#include "framebuffer/framebuffer.h"
#include "framebuffer/overlay_power.h"

namespace {

// The return value and cmap8to24 must agree. Depth and bpp are rewritten to 24 and 32 only when
// the option stays on: 16/16 becomes 24/32, while a refused 8/8 is left alone.
TEST(Overlay8to24, Gate) {
    struct Case {
        bool raw;
        int depth, bpp;
        int stays, fb_bpp, fb_depth;
    } cases[] = {
        {true, 8, 8, 0, 8, 8},        // a raw source always refuses
        {false, 24, 24, 0, 24, 24},   // depth 24 needs 32 bpp
        {false, 24, 32, 0, 32, 24},   // above 16 refused
        {false, 16, 16, 1, 32, 24},
        {false, 8, 8, 1, 32, 24},
    };
    for (const auto &c : cases) {
        // Switched on again for each row, since a refusal clears it.
        cmap8to24 = 1;
        int b = c.bpp, d = c.depth;
        EXPECT_EQ(gate_8to24(c.raw, c.depth, c.bpp, &b, &d), c.stays);
        EXPECT_EQ(cmap8to24, c.stays);
        EXPECT_EQ(b, c.fb_bpp);
        EXPECT_EQ(d, c.fb_depth);
    }
    cmap8to24 = 0;
    int b = 8, d = 8;
    EXPECT_EQ(gate_8to24(false, 8, 8, &b, &d), 0);   // off stays off
}

TEST(Xrandr, KnownModes) {
    for (const char *m : {"default", "resize", "exit", "newfbsize"}) EXPECT_EQ(known_xrandr_mode(m), 1) << m;
    // Names must match exactly, including case, and null counts as unknown.
    for (const char *m : {"", "Exit", "resize2", static_cast<const char *>(nullptr)})
        EXPECT_EQ(known_xrandr_mode(m), 0);
    EXPECT_EQ(check_xrandr_event("fb"), 0);
    // Starts at 1 so that the 0 below proves initialize_xrandr cleared it.
    xrandr = 1;
    initialize_xrandr();
    EXPECT_EQ(xrandr, 0);
}

// Both switches start on, so each zero is the work of initialize_watch_bell.
TEST(Bell, WatchSwitchedOff) {
    watch_bell = sound_bell = 1;
    initialize_watch_bell();
    EXPECT_EQ(watch_bell, 0);
    EXPECT_EQ(sound_bell, 0);
}

}  // namespace
