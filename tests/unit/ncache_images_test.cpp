// Saves and restores between the screen and a window's cache rectangles,
// as the CopyRect moves they collect in a batch; the batch's limits; the
// banner; the event intake's classification.
#include <string>
#include <vector>

#include "ncache_fixture.h"
#include "platform/standin/standin.h"
#include "support/log_capture.h"

namespace {

using NcacheImages = NcacheFixture;
using NcacheIntake = NcacheFixture;

struct Move {
    int x1, y1, x2, y2, dx, dy;
    bool operator==(const Move &o) const {
        return x1 == o.x1 && y1 == o.y1 && x2 == o.x2 && y2 == o.y2 && dx == o.dx && dy == o.dy;
    }
};
std::ostream &operator<<(std::ostream &os, const Move &m) {
    return os << "(" << m.x1 << "," << m.y1 << ")-(" << m.x2 << "," << m.y2 << ") by " << m.dx << ","
              << m.dy;
}

// The rectangles of the collected batch slots, in order.
std::vector<Move> moves(int n) {
    std::vector<Move> out;
    for (int k = 0; k < n; k++) {
        NcIterator it(sraRgnGetIterator(batch_reg[k]));
        sraRect r;
        while (sraRgnIteratorNext(it.get(), &r)) out.push_back({r.x1, r.y1, r.x2, r.y2, batch_dxs[k], batch_dys[k]});
    }
    return out;
}

// A 400x300 window at (100, 100) on 1024x768 with its pair at (0, 768).
class WindowPair : public NcacheFixture {
protected:
    void SetUp() override {
        NcacheFixture::SetUp();
        display(1024, 768, 10, 4);
        WindowEntry &e = window(0, 0x40, 100, 100, 400, 300);
        e.bs_x = 0, e.bs_y = 768, e.bs_w = 448, e.bs_h = 348;
        e.su_x = 0, e.su_y = 1536, e.su_w = 448, e.su_h = 348;
    }
    WindowEntry &e() { return cache_list[0]; }
    int nb = 0;
    void TearDown() override {
        drop_batch(nb);
        NcacheFixture::TearDown();
    }
};

TEST_F(WindowPair, SaveAndRestoreUseOnePaddedMapping) {
    WindowAttrs a{};
    int valid = 1;
    ASSERT_EQ(bs_save(0, &nb, &a, 0, 0, &valid, 0), 1);
    EXPECT_GT(e().bs_time, 0.0);
    ASSERT_EQ(bs_restore(0, &nb, nullptr, &a, 0, 0, &valid, 0), 1);
    ASSERT_EQ(bs_restore(0, &nb, nullptr, &a, 0, 1, &valid, 0), 1);
    const std::vector<Move> want = {
        {0, 768, 448, 1116, -76, 692},   // the padded window into its backing store
        {76, 76, 524, 424, 76, -692},    // and back
        {100, 100, 500, 400, 76, -692},  // without the padding: only the window, from (24, 792)
    };
    EXPECT_EQ(moves(nb), want);
}

TEST_F(WindowPair, APartlyOffScreenWindowSavesItsVisiblePartInPlace) {
    e().x = -50;
    WindowAttrs a{};
    int valid = 1;
    ASSERT_EQ(su_save(0, &nb, &a, 0, &valid, 0), 1);
    // Padded corner (-74, 76): the screen from x 0 lands 74 pixels in.
    const std::vector<Move> want = {{74, 1536, 448, 1884, 74, 1460}};
    EXPECT_EQ(moves(nb), want);
}

TEST_F(WindowPair, RestoresNeedSavedPixels) {
    WindowAttrs a{};
    int valid = 1;
    EXPECT_EQ(bs_restore(0, &nb, nullptr, &a, 0, 0, &valid, 0), 0) << "bs_time is 0";
    EXPECT_EQ(su_restore(0, &nb, nullptr, &a, 0, 0, &valid, 0), 0) << "su_time is 0";
    EXPECT_EQ(nb, 0);
}

TEST_F(WindowPair, SaveUnderOfAGoneWindowComesBackAtItsLastPlace) {
    e().su_time = 10.0;
    WindowAttrs a{};
    int valid = 0;  // ask the window system: the console knows no window 0x40
    ASSERT_EQ(su_restore(0, &nb, nullptr, &a, 0, 0, &valid, 0), 1);
    EXPECT_EQ(valid, 0);
    const std::vector<Move> want = {{76, 76, 524, 424, 76, -1460}};
    EXPECT_EQ(moves(nb), want);
}

TEST_F(WindowPair, APairIsKeptOnlyWhileThePaddedWindowFitsIt) {
    WindowAttrs a{};
    int valid = 1;
    e().width = 390;  // smaller: the pair stays
    ASSERT_EQ(bs_save(0, &nb, &a, 0, 0, &valid, 0), 1);
    EXPECT_EQ(e().bs_x, 0);
    EXPECT_EQ(e().bs_y, 768);
    e().width = 410;  // 458 padded no longer fits 448
    ASSERT_EQ(bs_save(0, &nb, &a, 0, 0, &valid, 0), 1);
    EXPECT_EQ(e().bs_w, 458);
    const std::vector<Move> got = moves(nb);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_LE(got[1].x2 - got[1].x1, e().bs_w);
    EXPECT_GE(got[1].x1, e().bs_x);
    EXPECT_LE(got[1].x2, e().bs_x + e().bs_w) << "the copy stays inside the new rectangle";
}

TEST_F(WindowPair, BatchSlotsAreCountedAndEmptyRegionsAddNone) {
    nb = 5;
    for (int k = 0; k < 5; k++) batch_reg[k] = sraRgnCreate();
    NcRegion r = nc_rect_region(0, 0, 10, 10);
    cache_cr(r.get(), 0, 768, 0, 0, &nb);
    EXPECT_EQ(nb, 6);
    NcRegion empty(sraRgnCreate());
    cache_cr(empty.get(), 0, 768, 0, 0, &nb);
    EXPECT_EQ(nb, 6);
}

// A full batch goes out before the next move is added; when it could not
// be sent (here: no viewers' screen at all) the saves it held lose their
// time stamps, so those rectangles are never restored.
TEST_F(WindowPair, AFullBatchIsPushedAndADroppedOneForgetsItsSaves) {
    WindowAttrs a{};
    int valid = 1;
    nb = BATCH_SLOTS - 1;
    for (int k = 0; k < nb; k++) batch_reg[k] = sraRgnCreate();
    ASSERT_EQ(bs_save(0, &nb, &a, 0, 0, &valid, 0), 1);
    EXPECT_EQ(nb, BATCH_SLOTS);
    EXPECT_GT(e().bs_time, 0.0);
    e().su_time = 1.0;
    NcRegion r = nc_rect_region(0, 0, 10, 10);
    cache_cr(r.get(), 5, 5, 0, 0, &nb);
    EXPECT_EQ(nb, 1) << "the full batch was sent first";
    EXPECT_EQ(e().bs_time, 0.0) << "the dropped batch held this save";
    EXPECT_EQ(e().su_time, 1.0) << "nothing was written into the save-under";
}

TEST_F(WindowPair, CachedPixelsNeverLandOnBlackouts) {
    blackouts = 1;
    blackr[0] = {150, 150, 250, 250};
    e().bs_time = 1.0;
    NcRegion whole = nc_rect_region(76, 76, 448, 348);  // saved whole
    bs_held_add(0, whole.get(), 100, 100);
    WindowAttrs a{};
    int valid = 1;
    ASSERT_EQ(bs_restore(0, &nb, nullptr, &a, 0, 1, &valid, 0), 1);
    ASSERT_EQ(nb, 1);
    NcRegion hole(sraRgnCreateRect(150, 150, 250, 250));
    sraRgnAnd(hole.get(), batch_reg[0]);
    EXPECT_TRUE(sraRgnEmpty(hole.get()));
    NcRegion rest(sraRgnCreateRect(100, 100, 500, 400));
    sraRgnSubtract(rest.get(), batch_reg[0]);
    NcRegion bo(sraRgnCreateRect(150, 150, 250, 250));
    sraRgnSubtract(rest.get(), bo.get());
    EXPECT_TRUE(sraRgnEmpty(rest.get())) << "the rest of the window is restored";
}

TEST_F(WindowPair, WindowsAboveClipTheSave) {
    WindowEntry &top = window(1, 0x41, 300, 200, 400, 400);
    (void)top;
    old_stack_n = 2;
    old_stack[0] = 0x40, old_stack[1] = 0x41;
    old_stack_index[0] = 0, old_stack_index[1] = 1;
    old_stack_mapped[0] = old_stack_mapped[1] = -1;
    WindowAttrs a{};
    int valid = 1;
    ASSERT_EQ(bs_save(0, &nb, &a, 1, 0, &valid, 0), 1);
    NcRegion covered(sraRgnCreateRect(300 - 76, 200 + 692, 524 - 76, 424 + 692));
    sraRgnAnd(covered.get(), batch_reg[0]);
    EXPECT_TRUE(sraRgnEmpty(covered.get())) << "the part under window 0x41 is not saved";
}

// A backing store saved while another window lay on part of the window
// holds only the rest: a restore paints nothing it never received, a later
// save of the uncovered window completes it, and a new placement starts
// it empty again.
TEST_F(WindowPair, ARestorePaintsOnlyWhatTheBackingStoreHolds) {
    WindowEntry &top = window(1, 0x41, 300, 200, 400, 400);
    old_stack_n = 2;
    old_stack[0] = 0x40, old_stack[1] = 0x41;
    old_stack_index[0] = 0, old_stack_index[1] = 1;
    old_stack_mapped[0] = old_stack_mapped[1] = -1;
    const NcRegion under_top(sraRgnCreateRect(300, 200, 500, 400));
    auto restore = [&]() -> NcRegion {
        WindowAttrs a{};
        int valid = 1;
        const int before = nb;
        EXPECT_EQ(bs_restore(0, &nb, nullptr, &a, 0, 1, &valid, 0), 1);
        NcRegion r(sraRgnCreate());
        for (int k = before; k < nb; k++) sraRgnOr(r.get(), batch_reg[k]);
        return r;
    };
    auto meets = [](sraRegionPtr a, sraRegionPtr b) {
        NcRegion m = nc_copy(a);
        sraRgnAnd(m.get(), b);
        return !sraRgnEmpty(m.get());
    };
    auto covers_window = [](sraRegionPtr r, sraRegionPtr except) {
        NcRegion rest(sraRgnCreateRect(100, 100, 500, 400));
        sraRgnSubtract(rest.get(), r);
        if (except) sraRgnSubtract(rest.get(), except);
        return sraRgnEmpty(rest.get());
    };
    WindowAttrs a{};
    int valid = 1;
    ASSERT_EQ(bs_save(0, &nb, &a, 1, 0, &valid, 0), 1);
    NcRegion first = restore();
    EXPECT_FALSE(meets(first.get(), under_top.get())) << "painted the part that was never saved";
    EXPECT_TRUE(covers_window(first.get(), under_top.get()));

    top.map_state = 0;  // the other window went away: a save now takes all
    ASSERT_EQ(bs_save(0, &nb, &a, 1, 0, &valid, 0), 1);
    NcRegion whole = restore();
    EXPECT_TRUE(covers_window(whole.get(), nullptr));

    // Placed anew, the store holds nothing of its old pixels.
    free_rect(0);
    ASSERT_EQ(find_rect(0, 100, 100, 400, 300), 1);
    top.map_state = 2;  // back, as a fresh stacking snapshot sees it
    old_stack_mapped[1] = -1;
    ASSERT_EQ(bs_save(0, &nb, &a, 1, 0, &valid, 0), 1);
    NcRegion again = restore();
    EXPECT_FALSE(meets(again.get(), under_top.get())) << "the old placement's pixels were trusted";
}

// The cache-area banner: its text stays inside the framebuffer however
// small the cache, and the screen above it is untouched.
TEST_F(NcacheImages, BannerIsClippedToTheFramebuffer) {
    const struct {
        int W, H, n;
    } rows[] = {{200, 100, 2}, {1024, 768, 2}, {64, 16, 2}};
    for (const auto &r : rows) {
        display(r.W, r.H, r.n);
        ncache_xrootpmap = 0;
        fb_.assign(static_cast<size_t>(r.W) * r.H * (r.n + 1), 0);
        main_fb = reinterpret_cast<char *>(fb_.data());
        draw_ncache_banner();  // under ASan a write past the end is fatal
        size_t lit = 0;
        for (size_t k = 0; k < fb_.size(); k++) {
            if (!fb_[k]) continue;
            lit++;
            EXPECT_GE(static_cast<int>(k / r.W), r.H) << r.W << "x" << r.H << ": on the screen";
        }
        if (r.H >= 100) EXPECT_GT(lit, 0u) << r.W << "x" << r.H;
    }
}

TEST_F(NcacheIntake, KindListHoldsAtMost256Pairs) {
    ev_store(0, 0);
    for (int k = 0; k < 256; k++) ASSERT_EQ(ev_store(100 + k, kMapped), 1);
    EXPECT_EQ(ev_store(9999, kMapped), 0);
    EXPECT_EQ(ev_lookup(355, kMapped), 1);
    EXPECT_EQ(ev_lookup(355, kUnmapped), 0);
    EXPECT_EQ(ev_lookup(9999, kMapped), 0) << "a dropped pair is not found";
    ev_store(0, 0);
    EXPECT_EQ(ev_lookup(355, kMapped), 0);
}

// Events queued by the console backend, read as one batch.
class EventBatch : public NcacheFixture {
protected:
    void SetUp() override {
        NcacheFixture::SetUp();
        display(400, 300, 4);
        macosx_windows_reset();
    }
    void TearDown() override {
        macosx_windows_reset();
        NcacheFixture::TearDown();
    }
};

TEST_F(EventBatch, QuickHideAndShowIsSkippedAndThreeMovesLookLikeADesktopChange) {
    const struct {
        const char *name;
        std::vector<std::pair<int, int>> events;  // window, 1 map / 0 unmap
        std::vector<Window> skip;
        bool dt;
    } rows[] = {
        {"one map, one unmap", {{5, 1}, {6, 0}}, {}, false},
        {"two maps and an unmap", {{5, 1}, {6, 1}, {7, 0}}, {}, true},
        {"a window hidden and shown", {{5, 0}, {5, 1}}, {5}, false},
        {"one skipped, four moves", {{5, 0}, {5, 1}, {6, 1}, {7, 1}}, {5}, true},
    };
    for (const auto &r : rows) {
        macosx_windows_reset();
        for (const auto &ev : r.events) macosx_add_mapnotify(ev.first, 0, ev.second);
        NcBatch b;
        read_event_batch(b);
        EXPECT_EQ(b.count, static_cast<int>(r.events.size())) << r.name;
        EXPECT_EQ(b.skip, r.skip) << r.name;
        EXPECT_EQ(b.dt_guess, r.dt) << r.name;
        EXPECT_EQ(n_MN + n_UN, static_cast<int>(r.events.size())) << r.name;
    }
}

TEST_F(EventBatch, CreatedAndDestroyedInOneBatchIsPassedOver) {
    macosx_add_create(9, 0);
    macosx_add_mapnotify(9, 0, 1);
    macosx_add_destroy(9, 0);
    macosx_add_visnotify(3, 0, 1);
    NcBatch b;
    read_event_batch(b);
    EXPECT_EQ(b.count, 4);
    EXPECT_TRUE(b.skipped(9));
    EXPECT_EQ(lookup_win_index(9), -1) << "no entry for a window that is already gone";
    EXPECT_EQ(n_CN, 1);
    EXPECT_EQ(n_DN, 1);
    EXPECT_EQ(n_VN_p, 1);
    EXPECT_EQ(ev_lookup(3, kObscured), 1);
}

}  // namespace

namespace {

using NcacheDragStep = NcacheFixture;

// A dragged window the cache cannot place: the copies queued for the step,
// the window's own move among them, still go out rather than being left
// in the slots, and the window's entry keeps no pair.
TEST_F(NcacheDragStep, AWindowWithoutRoomStillSendsTheQueuedMove) {
    display(1024, 768, 2, 4);
    window(0, 0x40, 0, 0, 900, 600);  // too large for two bands
    int *n = ncache_step_batch();
    *n = 0;
    batch_reg[0] = sraRgnCreateRect(50, 50, 950, 650);
    batch_dxs[0] = 50, batch_dys[0] = 50;
    *n = 1;
    ncache_post_portions(0, 1, 0, 0, 900, 600, 50, 50, 900, 600, -1.0, 0.0);
    EXPECT_EQ(*n, 0) << "the queued copies were not sent";
    EXPECT_EQ(batch_reg[0], nullptr);
    EXPECT_LT(cache_list[0].bs_x, 0);
}

}  // namespace

namespace {

using NcacheMove = NcacheFixture;

// The move at the end of an outline drag: when it sends nothing (the
// window's place is covered, say), the cache's images of the window were
// already overwritten in part and must not be trusted; the copies queued
// before it still go out. When it is sent, the cache keeps up.
TEST_F(NcacheMove, AMoveThatSendsNothingForgetsTheWindowsImages) {
    const struct {
        const char *name;
        int batch;
        bool sent;
    } rows[] = {
        {"not sent, batched", 1, false},
        {"not sent, at once", 0, false},
        {"sent, batched", 1, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        display(1024, 768, 10, 4);
        WindowEntry &e = window(0, 0x40, 100, 100, 200, 150);
        ASSERT_EQ(find_rect(0, 100, 100, 200, 150), 1);
        e.bs_time = e.su_time = 1.0;
        int *slots_seen = nullptr;
        int queued = -1;
        const bool sent = ncache_move_around(0x40, 0x40, r.batch, 100, 100, 200, 150, 160, 130, [&](int *slots) {
            slots_seen = slots;
            queued = slots ? *slots : 0;
            return r.sent;
        });
        EXPECT_EQ(sent, r.sent);
        EXPECT_EQ(slots_seen != nullptr, r.batch != 0) << "the move joins the cache's batch";
        if (r.batch) EXPECT_GT(queued, 0) << "the cache queued its save of what the window covers";
        EXPECT_EQ(*ncache_step_batch(), 0) << "queued copies left unsent";
        EXPECT_EQ(batch_reg[0], nullptr);
        if (r.sent) {
            EXPECT_GT(e.bs_time, 1.0);
            EXPECT_GT(e.su_time, 1.0);
            EXPECT_EQ(e.x, 160);
        } else {
            EXPECT_EQ(e.bs_time, 0.0) << "the backing store holds part of what the window covers";
            EXPECT_EQ(e.su_time, 0.0) << "the save-under is for where the window was";
        }
        clear_cache_state();
    }
}

}  // namespace

namespace {

// A window the console moved or hid without an event the cache sees: the
// cache's record of where it is must not put the window's pixels, or what
// lay under it, at a place the window has left.
class UnseenMoves : public WindowPair {
protected:
    void SetUp() override {
        WindowPair::SetUp();
        saved_max_ = macwinmax;
        saved_win_ = macwins[0];
        e().bs_time = e().su_time = 1.0;
    }
    void TearDown() override {
        macwinmax = saved_max_;
        macwins[0] = saved_win_;
        WindowPair::TearDown();
    }
    // The console's list holds the window at (x, y), w x h.
    void console_has(int x, int y, int w, int h, bool shown) {
        macwins[0] = {0x40, x, y, w, h, 0, shown ? 1 : 0, 0, 0};
        macwinmax = 1;
    }
    int saved_max_ = 0;
    MacWinEntry saved_win_{};
};

TEST_F(UnseenMoves, TheRecordFollowsAShownWindowAndAHiddenOneIsNotSavedWhereItWas) {
    const struct {
        const char *name;
        int x, y, w, h;
        bool shown;
        int saved;           // bs_save's result
        int save_x;          // where the saved area starts on the screen (padded), -1 none
        bool su_kept;        // the save-under is still trusted
    } rows[] = {
        {"shown where recorded", 100, 100, 400, 300, true, 1, 76, true},
        {"shown, moved", 150, 120, 400, 300, true, 1, 126, false},
        {"shown, resized", 100, 100, 300, 300, true, 1, 76, false},
        {"hidden where recorded", 100, 100, 400, 300, false, 1, 76, true},
        {"hidden after a move", 150, 120, 400, 300, false, 0, -1, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        drop_batch(nb);
        nb = 0;
        window(0, 0x40, 100, 100, 400, 300);
        e().bs_time = e().su_time = 1.0;
        console_has(r.x, r.y, r.w, r.h, r.shown);
        WindowAttrs a{};
        int valid = 0;
        EXPECT_EQ(bs_save(0, &nb, &a, 0, 0, &valid, 0), r.saved);
        EXPECT_EQ(e().su_time > 0.0, r.su_kept);
        if (r.save_x >= 0) {
            ASSERT_EQ(nb, 1);
            NcIterator it(sraRgnGetIterator(batch_reg[0]));
            sraRect q;
            ASSERT_TRUE(sraRgnIteratorNext(it.get(), &q));
            EXPECT_EQ(q.x1 - batch_dxs[0], r.save_x) << "saved from another place";
        } else {
            EXPECT_EQ(nb, 0) << "saved the place the window has left";
            WindowAttrs b{};
            int known = 1;
            EXPECT_EQ(su_restore(0, &nb, nullptr, &b, 0, 0, &known, 0), 0) << "painted what lay under it there";
        }
        if (r.shown) EXPECT_TRUE(e().x == r.x && e().y == r.y && e().width == r.w) << "the record kept the old place";
    }
}

}  // namespace
