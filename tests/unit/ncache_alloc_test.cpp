// The cache's band layout, window list lookups, stacking walk and the
// off-screen rectangle allocator.
#include <algorithm>
#include <random>
#include <string>

#include "ncache_fixture.h"
#include "support/log_capture.h"

namespace {

using NcacheLayout = NcacheFixture;
using NcacheAlloc = NcacheFixture;

// Checks how the cache divides the area below the screen into bands, finds and adds list entries,
// decides whether a window is covered, and hands out rectangle pairs. Band 0 is the screen; the
// odd bands hold backing stores, and the band below each holds the matching save-unders. display()
// sets the global sizes and replaces cache_list, so it has to run before window() fills a slot.
// find_rect() then writes a pair into the entry and free_rect() takes it back. All of this state
// is global, and the fixture clears it around each test.
TEST_F(NcacheLayout, BackingStoreBandOfARow) {
    display(1024, 768, 4);
    const struct {
        // A row belongs to band row / 768, and only odd bands within the four give an answer: 1535
        // is in band 1, 1536 opens band 2, which holds save-unders, and 4000 would be band 5, past
        // the last.
        int y, band;
    } rows[] = {{0, -1}, {767, -1}, {768, 1}, {1535, 1}, {1536, -1}, {2304, 3}, {3071, 3},
                {3072, -1}, {4000, -1}, {-5, -1}};
    for (const auto &r : rows) EXPECT_EQ(get_bs_n(r.y), r.band) << "row " << r.y;
    ncache = 0;
    EXPECT_EQ(get_bs_n(768), -1);
}

TEST_F(NcacheLayout, BandsNeverExceedTheFramebufferOrTheRegionTable) {
    display(100, 50, 10);
    const struct {
        // The expected count is the smaller of the two settings, rounded down to even because
        // bands come in pairs, and at most 62: 12 with 10 gives 10, and 7 with 10 gives 6.
        int ncache, ncache0, bands;
    } rows[] = {{10, 10, 10}, {12, 10, 10}, {10, 0, 0}, {0, 10, 0}, {7, 10, 6}, {100, 100, 62}};
    for (const auto &r : rows) {
        ncache = r.ncache, ncache0 = r.ncache0;
        EXPECT_EQ(nc_bands(), r.bands) << r.ncache << "/" << r.ncache0;
    }
}

TEST_F(NcacheLayout, LookupsUseTheRingAndNoticeEmptiedSlots) {
    display(1024, 768, 10, 8);
    window(5, 0x55, 0, 0, 10, 10);
    EXPECT_EQ(lookup_win_index(0x55), 5);
    // The hit counter keeps running, so the test compares against its value here rather than
    // against a fixed number.
    const int ring = lookup_ring_hits;
    EXPECT_EQ(lookup_win_index(0x55), 5);
    EXPECT_EQ(lookup_ring_hits, ring + 1) << "the second lookup comes from the ring";
    // Emptying the slot directly leaves the ring still pointing at index 5, so a lookup has to
    // compare the id again before it answers.
    cache_list[5].id = 0;
    EXPECT_EQ(lookup_win_index(0x55), -1) << "a stale ring slot must not answer";
    // An id of 0 marks a free slot, so a plain search for it would match an empty entry.
    EXPECT_EQ(lookup_win_index(0), -1);
    EXPECT_EQ(lookup_win_index(rootwin), -1);
}

TEST_F(NcacheLayout, FreeIndexReusesAFreeSlotThenGrowsByDoubling) {
    display(1024, 768, 10, 603);
    for (int i = 0; i < 603; i++) cache_list[i].id = 1000 + i;
    cache_list[7].id = 0;
    EXPECT_EQ(lookup_free_index(), 7);
    // With slot 7 taken again the list is full, so the next request has to grow it: the length
    // doubles from 603 to 1206, but just one more entry comes into use.
    cache_list[7].id = 77;
    EXPECT_EQ(lookup_free_index(), 603);
    EXPECT_EQ(cache_list_num, 604);
    EXPECT_EQ(cache_list_len, 1206);
    EXPECT_EQ(cache_list[603].vis_state, -1);
    EXPECT_EQ(cache_list[602].id, 1602u) << "the entries in use survive the growth";
}

TEST_F(NcacheLayout, ClippedByViewableWindowsAboveOnly) {
    display(1024, 768, 10, 8);
    window(0, 0x10, 100, 100, 200, 200);  // bottom
    window(1, 0x11, 150, 150, 50, 50);    // above it, overlapping
    window(2, 0x12, 600, 600, 50, 50);    // top, elsewhere
    const Window stack[] = {0x10, 0x11, 0x12};
    old_stack_n = 3;
    // No list index or mapped state is supplied (-1), so clipped() has to work both out from the
    // window ids and the cache list.
    for (int p = 0; p < 3; p++) old_stack[p] = stack[p], old_stack_index[p] = -1, old_stack_mapped[p] = -1;
    EXPECT_EQ(clipped(2), 0) << "the top-most window";
    EXPECT_EQ(clipped(0), 1);
    cache_list[1].map_state = 0;
    EXPECT_EQ(clipped(0), 0) << "a window above that is not viewable does not count";
    EXPECT_EQ(clipped(1), 0);
    EXPECT_EQ(clipped(-1), 0);
}

// The Mac console's thresholds for 1024x768 with ten bands: large windows
// skip band 1, very large ones bands 1 and 3, and windows the size of the
// screen or wider are refused.
TEST_F(NcacheAlloc, SizeClassesChooseTheBand) {
    // Sizes are judged with 24 pixels of padding on each side. 500x300 becomes 548x348, about 0.24
    // of the screen, 600x400 about 0.37 and 900x600 about 0.78. 1000 grows to 1048, wider than the
    // screen, and 976x720 becomes exactly 1024x768.
    const struct {
        const char *name;
        int w, h;
        int placed, band;
    } rows[] = {
        {"500x300 small", 500, 300, 1, 1},
        {"600x400 large", 600, 400, 1, 3},
        {"900x600 very large", 900, 600, 1, 5},
        {"1000x400 too wide", 1000, 400, 0, -1},
        {"976x720 full display", 976, 720, 0, -1},
    };
    for (const auto &r : rows) {
        // Every row starts with empty bands; otherwise the first free place would not be the
        // top-left corner.
        clear_cache_state();
        display(1024, 768, 10, 4);
        window(0, 0x20, 10, 10, r.w, r.h);
        EXPECT_EQ(find_rect(0, 10, 10, r.w, r.h), r.placed) << r.name;
        const WindowEntry &e = cache_list[0];
        if (!r.placed) {
            EXPECT_EQ(e.bs_x, -1) << r.name;
            continue;
        }
        EXPECT_EQ(get_bs_n(e.bs_y), r.band) << r.name;
        EXPECT_EQ(e.bs_x, 0) << r.name << ": the first place is the band's top-left corner";
        EXPECT_EQ(e.bs_y, r.band * 768) << r.name;
        EXPECT_EQ(e.bs_w, r.w + 48) << r.name << ": padded sizes are stored";
        EXPECT_EQ(e.bs_h, r.h + 48) << r.name;
        EXPECT_EQ(e.su_x, e.bs_x) << r.name;
        EXPECT_EQ(e.su_y, e.bs_y + 768) << r.name << ": the save-under lies one band below";
        // Placing reserves room only. The time stays 0 until pixels are saved, and a restore
        // refuses an entry with no saved time.
        EXPECT_EQ(e.bs_time, 0.0) << r.name;
    }
}

TEST_F(NcacheAlloc, FewBandsRefuseVeryLargeAndPlaceLargeOnTheRight) {
    display(1024, 768, 2, 4);
    // 0.675 of the screen is the very-large limit with two bands on the console.
    EXPECT_EQ(find_rect(0, 0, 0, 900, 600), 0);
    // Padded to 948x648 the window takes about 0.78 of the screen, over that limit, and this
    // counter records the refusal.
    EXPECT_EQ(fr_BIG2, 1);
    // 256x460, small: it takes the top-left corner and leaves a free
    // rectangle that starts at a quarter of the width.
    ASSERT_EQ(find_rect(2, 0, 0, 208, 412), 1);
    EXPECT_EQ(cache_list[2].bs_x, 0);
    // Below the first rectangle only 768 - 460 = 308 rows remain, too few for 348, so the window
    // has to go in the space to the right of x 256.
    ASSERT_EQ(find_rect(1, 0, 0, 400, 300), 1);  // 448x348: large (above 0.15)
    EXPECT_EQ(cache_list[1].bs_x, 1024 - 448) << "the right end of the free rectangle";
    EXPECT_EQ(cache_list[1].bs_y, 768);
}

TEST_F(NcacheAlloc, FreeRectGivesThePairBackForBlanking) {
    display(1024, 768, 10, 4);
    EXPECT_EQ(free_rect(0), 1) << "an entry without rectangles";
    EXPECT_EQ(cache_list[0].bs_x, -1);
    check_zero_rects();  // creates the blanking region
    ASSERT_EQ(find_rect(0, 0, 0, 100, 100), 1);
    // A copy, not a reference, because free_rect() wipes the entry's coordinates and the test
    // still needs them.
    const WindowEntry placed = cache_list[0];
    EXPECT_EQ(free_rect(0), 1);
    EXPECT_EQ(cache_list[0].bs_x, -1);
    EXPECT_EQ(cache_list[0].su_x, -1);
    ASSERT_NE(zero_rects, nullptr);
    NcRegion expect = nc_rect_region(placed.bs_x, placed.bs_y, placed.bs_w, placed.bs_h);
    NcRegion su = nc_rect_region(placed.su_x, placed.su_y, placed.su_w, placed.su_h);
    sraRgnOr(expect.get(), su.get());
    // Subtracting changes its first argument, so zero_rects is copied. The two regions are equal
    // when subtracting either one from the other leaves nothing.
    NcRegion diff = nc_copy(zero_rects);
    sraRgnSubtract(diff.get(), expect.get());
    EXPECT_TRUE(sraRgnEmpty(diff.get()));
    sraRgnSubtract(expect.get(), zero_rects);
    EXPECT_TRUE(sraRgnEmpty(expect.get())) << "both rectangles wait to be blanked";
    // Blanking clears the pixels of both.
    fb_[static_cast<size_t>(placed.su_y + 5) * 1024 + placed.su_x + 5] = 0xabcdef;
    check_zero_rects();
    EXPECT_EQ(fb_[static_cast<size_t>(placed.su_y + 5) * 1024 + placed.su_x + 5], 0u);
    EXPECT_TRUE(sraRgnEmpty(zero_rects));
}

// Whatever order windows come and go in, the pairs stay inside their bands,
// never overlap and keep the save-under one band below.
TEST_F(NcacheAlloc, RandomPlacementsKeepPairsApartAndInsideTheBands) {
    const int W = 640, H = 480, N = 6, slots = 40;
    display(W, H, N, slots);
    // A fixed seed gives the same sequence of placements on every run, so a failing step can be
    // repeated.
    std::mt19937 rng(12345);
    int evictions = 0;
    for (int step = 0; step < 1500; step++) {
        const int i = static_cast<int>(rng() % slots);
        if (cache_list[i].bs_x >= 0 && rng() % 3 == 0) {
            free_rect(i);
            continue;
        }
        const int w = 20 + static_cast<int>(rng() % 400), h = 20 + static_cast<int>(rng() % 300);
        const int before = fr_EXPIRE + fr_FORCE;
        if (cache_list[i].bs_x >= 0) free_rect(i);
        find_rect(i, 0, 0, w, h);
        // The stamps grow with the step, so earlier placements look older when an entry has to be
        // evicted. A slot that got no room is stamped 0.
        cache_list[i].bs_time = cache_list[i].bs_x >= 0 ? 1000.0 + step : 0.0;
        evictions += fr_EXPIRE + fr_FORCE - before;
        // The whole list is checked after each placement, since an eviction changes slots other
        // than i.
        for (int a = 0; a < slots; a++) {
            const WindowEntry &p = cache_list[a];
            if (p.bs_x < 0) continue;
            const int band = get_bs_n(p.bs_y);
            ASSERT_GE(band, 1) << "step " << step;
            ASSERT_LE(p.bs_x + p.bs_w, W);
            // The bottom edge may touch the next band but not enter it: a pair in band 1 must end
            // by row 960.
            ASSERT_LE(p.bs_y + p.bs_h, (band + 1) * H) << "step " << step;
            ASSERT_EQ(p.su_y, p.bs_y + H);
            ASSERT_EQ(p.su_x, p.bs_x);
            for (int b = a + 1; b < slots; b++) {
                const WindowEntry &q = cache_list[b];
                if (q.bs_x < 0) continue;
                // Rectangles that merely share an edge do not meet. Comparing backing stores is
                // enough, as each save-under is the same rectangle shifted down by H.
                const bool meet = p.bs_x < q.bs_x + q.bs_w && q.bs_x < p.bs_x + p.bs_w &&
                                  p.bs_y < q.bs_y + q.bs_h && q.bs_y < p.bs_y + p.bs_h;
                ASSERT_FALSE(meet) << "step " << step << ": pairs " << a << " and " << b;
            }
        }
    }
    // Without evictions the checks above would never have seen a full band.
    EXPECT_GT(evictions, 0) << "the script must fill the bands";
}

TEST_F(NcacheAlloc, AnIndexOutsideTheListIsRefusedNotFatal) {
    display(1024, 768, 10, 4);
    LogCapture log;
    EXPECT_EQ(find_rect(4, 0, 0, 10, 10), 0);
    EXPECT_EQ(find_rect(-1, 0, 0, 10, 10), 0);
    // Refusal is 0 here, unlike an entry in the list that has no rectangles, for which free_rect()
    // returns 1.
    EXPECT_EQ(free_rect(99), 0);
    EXPECT_NE(captured_log.find("outside the list"), std::string::npos) << captured_log;
}

// An evicted entry whose rectangle lies in no band is a bookkeeping error:
// the entry is dropped and the cache asks for a reset.
TEST_F(NcacheAlloc, EvictingABrokenEntryDropsItAndAsksForAReset) {
    bool seen = false;
    // The broken entry is not certain to be picked, so the scene is rebuilt and tried again until
    // it is, up to 200 times.
    for (int attempt = 0; attempt < 200 && !seen; attempt++) {
        clear_cache_state();
        display(1024, 768, 2, 14);
        // Band 1 filled with 256x256 viewable tiles saved just now.
        for (int t = 0; t < 12; t++) {
            WindowEntry &e = window(t, 0x100 + t, 0, 0, 208, 208);
            // Four columns and three rows of 256 fill the 1024x768 band completely, so the request
            // for slot 13 cannot be met without evicting something.
            e.bs_x = (t % 4) * 256, e.bs_y = 768 + (t / 4) * 256, e.bs_w = e.bs_h = 256;
            e.su_x = e.bs_x, e.su_y = e.bs_y + 768, e.su_w = e.su_h = 256;
            e.bs_time = 5000.0;
        }
        // An old entry whose rectangle claims a row of the screen itself.
        WindowEntry &bad = window(12, 0x200, 0, 0, 208, 208);
        bad.map_state = 0;
        // Row 100 lies on the screen, so get_bs_n() finds no band for it. The save-under at 868 is
        // still one screen height below, which leaves the backing store's row as the broken part.
        bad.bs_x = 0, bad.bs_y = 100, bad.bs_w = bad.bs_h = 256;
        bad.su_x = 0, bad.su_y = 868, bad.su_w = bad.su_h = 256;
        bad.bs_time = 4000.0;
        LogCapture log;
        find_rect(13, 0, 0, 100, 100);
        if (ncache_reset_wanted) {
            seen = true;
            EXPECT_EQ(cache_list[12].id, 0u) << "the broken entry is dropped";
            EXPECT_EQ(cache_list[12].bs_x, -1);
            EXPECT_NE(captured_log.find("resetting the cache"), std::string::npos) << captured_log;
        }
    }
    EXPECT_TRUE(seen) << "the old broken entry should be chosen often";
}

}  // namespace
