// A cache-sized display for the client-side cache tests: the globals the
// cache reads are set for the test and put back afterwards, and the cache's
// own state starts and ends empty.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/settings.h"
#include "framebuffer/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

class NcacheFixture : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ints_.clear();
        for (int *p : ints_) saved_ints_.push_back(*p);
        saved_main_fb_ = main_fb;
        saved_raw_fb_ = raw_fb;
        saved_raw_fb_str_ = raw_fb_str;
        saved_rootwin_ = rootwin;
        memcpy(saved_blackr_, blackr, sizeof blackr);
        clear_cache_state();
        raw_fb = nullptr;
        raw_fb_str = nullptr;
        blackouts = 0;
        clipshift = coff_x = coff_y = 0;
        scaling = rotating = 0;
        ncdb = 0;
        macosx_ncache_macmenu = 0;
        use_threads = 0;
        rootwin = static_cast<Window>(-1);
    }
    void TearDown() override {
        clear_cache_state();
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        main_fb = saved_main_fb_;
        raw_fb = saved_raw_fb_;
        raw_fb_str = saved_raw_fb_str_;
        rootwin = saved_rootwin_;
        memcpy(blackr, saved_blackr_, sizeof blackr);
    }

    // A W x H display with n cache bands (and the background band), the
    // console's window list as the source, and a cache list of len slots.
    void display(int W, int H, int n, int len = 16, bool console = true) {
        dpy_x = W, dpy_y = H;
        ncache = ncache0 = n;
        ncache_pad = 24;
        ncache_xrootpmap = 1;
        bpp = 32, depth = 24;
        main_bytes_per_line = W * 4;
        macosx_console = console ? 1 : 0;
        fb_.assign(static_cast<size_t>(W) * H * (n + 2), 0);
        main_fb = reinterpret_cast<char *>(fb_.data());
        cache_list.assign(static_cast<size_t>(len), WindowEntry{});
        cache_list_len = cache_list_num = len;
        for (WindowEntry &e : cache_list) cache_entry_forget_rects(e);
    }
    // Entry i holds window id at (x, y, w, h), viewable.
    WindowEntry &window(int i, Window id, int x, int y, int w, int h) {
        WindowEntry &e = cache_list[i];
        e.id = static_cast<unsigned int>(id);
        e.x = x, e.y = y, e.width = w, e.height = h;
        e.map_state = 2;
        e.valid = e.fetched = 1;
        return e;
    }
    // Forgets the batch slots that a test filled.
    static void drop_batch(int n) {
        for (int k = 0; k < n && k < BATCH_SLOTS; k++) {
            if (batch_reg[k]) sraRgnDestroy(batch_reg[k]);
            batch_reg[k] = nullptr;
        }
    }
    static void clear_cache_state() {
        cache_list_clear();
        free_rect_regions();
        if (zero_rects) sraRgnDestroy(zero_rects);
        zero_rects = nullptr;
        drop_batch(BATCH_SLOTS);
        old_stack_n = 0;
        ncache_reset_wanted = 0;
        fr_REGION = fr_GRID = fr_EXPIRE = fr_FORCE = fr_BIG1 = fr_BIG2 = fr_FAIL = 0;
        ev_store(0, 0);
        for (int k = 0; k < kSchedSlots; k++) sched_bs[k] = 0;
        cache_batch_push(nullptr, -1.0);
    }

    std::vector<uint32_t> fb_;

private:
    std::vector<int *> ints_ = {&dpy_x, &dpy_y, &ncache, &ncache0, &ncache_pad, &ncache_xrootpmap,
                                &bpp, &depth, &main_bytes_per_line, &macosx_console,
                                &macosx_ncache_macmenu, &blackouts, &clipshift, &coff_x, &coff_y,
                                &scaling, &rotating, &ncdb, &use_threads};
    std::vector<int> saved_ints_;
    char *saved_main_fb_ = nullptr;
    char *saved_raw_fb_ = nullptr;
    char *saved_raw_fb_str_ = nullptr;
    Window saved_rootwin_ = 0;
    BlackoutRect saved_blackr_[100];
};
