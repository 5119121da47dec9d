// Framebuffer modes: the indexed colour maps, -padgeom's geometry, the
// -nofb blank buffer's size, releasing shared framebuffers, the setting
// groups and their restore, and the settle thresholds.
#include <gtest/gtest.h>

#include <cstdlib>

#include "connections/settings.h"
#include "framebuffer/fb_modes.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/framebuffer.h"
#include "core/settings.h"
#include "input/settings.h"
#include "windows/settings.h"

namespace {

struct Rgb {
    int r, g, b;
};
Rgb entry(const std::vector<uint16_t> &t, int i) { return {t[3 * i], t[3 * i + 1], t[3 * i + 2]}; }

TEST(ColourMaps, Hi240Corners) {
    auto t = hi240_table();
    ASSERT_EQ(t.size(), 3u * 256);
    struct Case {
        int index;
        Rgb want;
    } cases[] = {
        {0, {0, 0, 0}},         {15, {0, 0, 0}},          {16, {0, 0, 0}},
        {16 + 4, {0, 0, 0xff00}}, {16 + 5, {64 << 8, 0, 0}},   // r = 1: 63.75 rounds to 64
        {240, {0xff00, 0xff00, 0xff00}}, {241, {0, 0, 0}},   {255, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        Rgb got = entry(t, c.index);
        EXPECT_EQ(got.r, c.want.r) << c.index;
        EXPECT_EQ(got.g, c.want.g) << c.index;
        EXPECT_EQ(got.b, c.want.b) << c.index;
    }
    // g = 1: 255/8 = 31.875 rounds to 32.
    EXPECT_EQ(entry(t, 16 + 25).g, 32 << 8);
}

TEST(ColourMaps, GreyRamp) {
    auto t = greyscale_table();
    for (int i : {0, 1, 128, 255}) {
        Rgb e = entry(t, i);
        EXPECT_EQ(e.r, i * 256);
        EXPECT_EQ(e.g, i * 256);
        EXPECT_EQ(e.b, i * 256);
    }
}

TEST(PadGeometry, Parse) {
    struct Case {
        const char *text;
        bool ok;
        int w, h;
    } cases[] = {
        {"800x600", true, 800, 600}, {"0x0", true, 5, 5},      {"-800x-600", true, 800, 600},
        {"3x1000", true, 5, 1000},   {"800", false, 0, 0},     {"800y600", false, 0, 0},
        {"", false, 0, 0},           {nullptr, false, 0, 0},   {"x600", false, 0, 0},
        // beyond what a viewer's 16-bit size can say, where buffer sizes overflow
        {"32767x32767", true, 32767, 32767}, {"32768x600", false, 0, 0},
        {"800x70000", false, 0, 0},  {"1073741824x1073741824", false, 0, 0},
        {"-2147483648x600", false, 0, 0}, {"-9223372036854775808x600", false, 0, 0},
    };
    for (const auto &c : cases) {
        int w = 0, h = 0;
        EXPECT_EQ(parse_pad_geometry(c.text, &w, &h), c.ok) << (c.text ? c.text : "NULL");
        if (c.ok) {
            EXPECT_EQ(w, c.w) << c.text;
            EXPECT_EQ(h, c.h) << c.text;
        }
    }
}

TEST(PadGeometry, InvalidLeavesTheTimeAlone) {
    pad_geometry_time = 12345;
    char bad[] = "nonsense";
    install_padded_fb(bad);
    EXPECT_EQ(pad_geometry_time, 12345);
    EXPECT_EQ(fake_fb, nullptr);
}

TEST(NofbBuffer, CoversTheServedFramebuffer) {
    // Unscaled: the display itself.
    EXPECT_EQ(nofb_buffer_size(64, 48, 32, 48, 256), 64u * 48 * 4);
    // Scaled up: the served rows and padded width are larger.
    EXPECT_EQ(nofb_buffer_size(64, 48, 32, 96, 512), 96u * 512);
    // Scaled down: never below the display's own size.
    EXPECT_EQ(nofb_buffer_size(64, 48, 32, 24, 128), 64u * 48 * 4);
}

TEST(FreeOldFb, SharedBuffersAreReleasedOnce) {
    char *a = static_cast<char *>(malloc(64));
    char *b = static_cast<char *>(malloc(64));
    main_fb = a;
    rfb_fb = a;
    raw_fb = a;
    rot_fb = b;
    snap_fb = nullptr;
    cmap8to24_fb = reinterpret_cast<char *>(1);   // a marker, not a buffer
    free_old_fb();   // a double free would abort here
    EXPECT_EQ(main_fb, nullptr);
    EXPECT_EQ(rfb_fb, nullptr);
    EXPECT_EQ(raw_fb, nullptr);
    EXPECT_EQ(rot_fb, nullptr);
    EXPECT_EQ(cmap8to24_fb, nullptr);
}

TEST(ClientSends, NotThreadedLocksNothing) {
    int save = use_threads;
    use_threads = 0;
    EXPECT_EQ(lock_client_sends(1), 0);
    EXPECT_EQ(lock_client_sends(-1), 0);
    EXPECT_EQ(lock_client_sends(0), 0);
    settle_clients(1);   // returns at once
    settle_clients(0);
    use_threads = save;
}

TEST(ClientSends, StuckThresholds) {
    EXPECT_EQ(stuck_threshold_bytes(0, 32, 100, 10), 4000);
    EXPECT_EQ(stuck_threshold_bytes(1, 32, 100, 10), 2000);
    EXPECT_EQ(stuck_threshold_bytes(2, 32, 100, 10), 0);
    EXPECT_EQ(stuck_threshold_bytes(4, 16, 100, 10), 0);
}

TEST(RawFbParams, RestoreBringsBackTheFirstValues) {
    view_only = 0;
    watch_selection = 1;
    watch_bell = 1;
    using_shm = 1;
    noxrecord = 0;
    got_noviewonly = 0;
    raw_fb_str = nullptr;
    set_raw_fb_params(0);
    EXPECT_EQ(watch_selection, 0);
    EXPECT_EQ(watch_bell, 0);
    EXPECT_EQ(using_shm, 0);
    EXPECT_EQ(noxrecord, 1);
    view_only = 1;   // as remote control might in between
    set_raw_fb_params(1);
    EXPECT_EQ(view_only, 0);
    EXPECT_EQ(watch_selection, 1);
    EXPECT_EQ(watch_bell, 1);
    EXPECT_EQ(using_shm, 1);
    EXPECT_EQ(noxrecord, 0);
}

}  // namespace
