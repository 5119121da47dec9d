// Saves between window events: a window that has just appeared is saved
// into the cache once things are quiet, large visible windows are saved
// again from time to time, and once a minute the cache list is compared
// with the window system.

#include <algorithm>
#include <cstdio>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

namespace {

// Kept between calls of check_sched: the times of the last jobs, the number of visibility passes,
// and the cache_list indexes of the last candidate list, against which visibility_pass compares
// the next one.
struct SchedState {
    double last_reval = 0.0;
    double last_vis = 0.0;
    double last_vis_snap = 0.0;
    int vis_passes = 0;
    int saved[32] = {};
    int saved_n = 0;
};
SchedState S;

bool quiet_pass() { return n_MN == 0 && n_UN == 0 && n_ST == 0 && n_DC == 0; }

// Entries with input selected and a time under 60 seconds old are accepted unasked. The others are
// queried under x11Mutex and emptied if their window is gone. Rectangles are freed in a second
// loop, after the lock is released.
void revalidate(double now) {
    block_stats();
    std::vector<bool> found(static_cast<size_t>(cache_list_num), false);
    {
        MutexLock lock(x11Mutex);
        for (int i = 0; i < cache_list_num; i++) {
            WindowEntry &e = cache_list[i];
            if (e.id == 0) continue;
            if (e.selectinput != 0 && now < e.time + 60.0) {
                found[i] = true;
                continue;
            }
            WindowAttrs a{};
            if (!nc_valid_window(e.id, &a)) {
                empty_entry(i);
                continue;
            }
            found[i] = true;
            record_attrs(i, e.id, a);
            if (e.selectinput == 0) {
                xselectinput(e.id, 0, 1);
                cache_entry_forget_rects(e);
                e.time = now;
                e.selectinput = 1;
            }
        }
    }
    for (int i = 0; i < cache_list_num; i++) {
        const WindowEntry &e = cache_list[i];
        if (found[i] && e.id && e.create_cnt && e.map_state != 2 && e.map_cnt == 0 && e.bs_x >= 0)
            free_rect(i);
    }
    S.last_reval = now;
}

void save_and_record(int idx, int *nbatch, int clip, int verbose) {
    WindowAttrs a{};
    int valid = 0;
    // Read before bs_save, so that the attributes are recorded under the id the save began with.
    const Window win = cache_list[idx].id;
    bs_save(idx, nbatch, &a, clip, 0, &valid, verbose);
    if (!valid) empty_entry(idx);
    else record_attrs(idx, win, a);
}

void delayed_saves(double now, int *nbatch) {
    for (int k = 0; k < kSchedSlots; k++) {
        if (!sched_bs[k] || now < sched_tm[k] + 0.55) continue;
        if (!quiet_pass()) {
            // Activity restarts the wait: the window needs another 0.55 seconds before it is tried
            // again.
            sched_tm[k] = now;
            continue;
        }
        const Window w = sched_bs[k];
        // The slot is given up before the checks below, so a window that is unknown, hidden or too
        // small is dropped and not retried.
        sched_bs[k] = 0;
        int idx;
        {
            MutexLock lock(x11Mutex);
            idx = lookup_win_index(w);
        }
        if (idx < 0) continue;
        const WindowEntry &e = cache_list[idx];
        // A 64x64 window (4096 pixels) is just large enough; 63x65 (4095) is not.
        if (e.map_state != 2 || e.vis_state != 0 || static_cast<long>(e.width) * e.height <= 4095)
            continue;
        save_and_record(idx, nbatch, 1, 0);
    }
}

void visibility_pass(double now, int *nbatch) {
    S.vis_passes++;
    int cands[32];
    int nc = 0;
    for (int i = 0; i < cache_list_num && nc < 32; i++) {
        WindowEntry &e = cache_list[i];
        if (e.id == 0) continue;
        // State and size are taken before the refresh below, so a window first found mapped by
        // that refresh is left for a later pass.
        const int was_mapped = e.map_state;
        const long was_area = static_cast<long>(e.width) * e.height;
        if (saw_desktop_change || S.vis_passes % 5 == 0) {
            MutexLock lock(x11Mutex);
            WindowAttrs a{};
            if (!nc_valid_window(e.id, &a)) continue;
            record_attrs(i, e.id, a);
        }
        if (!e.valid || e.map_state != 2 || was_mapped != 2 || e.vis_state == 2 || was_area < 4096)
            continue;
        if (!(saw_desktop_change || e.vis_state == 0 || !clipped(i))) continue;
        cands[nc++] = i;
    }
    // Candidates are gathered in index order, so comparing position by position is enough. An
    // unchanged list is saved again only after 45 seconds: last saved at 100, next after 145.
    bool differs = nc != S.saved_n;
    for (int k = 0; k < nc && !differs; k++) differs = cands[k] != S.saved[k];
    if (nc > 0 && (differs || now > S.last_vis_snap + 45.0)) {
        for (int k = 0; k < nc; k++) {
            const WindowEntry &e = cache_list[cands[k]];
            // Skipped only when both visibility times lie within the last 0.75 seconds.
            if (now >= e.vis_unobs_time + 0.75 || now >= e.vis_obs_time + 0.75)
                save_and_record(cands[k], nbatch, saw_desktop_change ? 1 : 0, 1);
            S.saved[k] = cands[k];
        }
        S.saved_n = nc;
        S.last_vis_snap = now;
    } else if (nc == 0 && now > S.last_vis_snap + 45.0) {
        S.last_vis_snap = now;
    }
    S.last_vis = now;
    // Cleared only after the loops above have used it, and kept for the next pass while n_DC is
    // nonzero.
    if (n_DC == 0) saw_desktop_change = 0;
    try_to_synthesize_su(0, 0, nbatch);
}

}  // namespace

// A window already queued keeps its first time, and a request that finds no free slot is dropped.
// Zero marks a free slot and so is never queued itself.
void schedule_bs_save(Window w) {
    int free_slot = -1;
    for (int k = 0; k < kSchedSlots; k++) {
        if (sched_bs[k] == w) return;
        if (sched_bs[k] == 0) free_slot = k;
    }
    if (free_slot < 0) return;
    sched_bs[free_slot] = w;
    sched_tm[free_slot] = dnow();
}

int try_to_synthesize_su(int, int, int *) {
    // Save-unders could be built from an X window tree; the console's
    // stacking snapshot offers none, so there is nothing to build from.
    return 0;
}

void check_sched(int batching, int *did_work) {
    const double now = dnow();
    if (did_work) *did_work = 0;
    if (now > S.last_reval + 60.0) revalidate(now);
    if (now < last_sched_bs + 0.3) return;
    int nb = 0;
    // A null nbatch means no batching; nb then stays 0 and nothing is pushed at the end.
    int *nbatch = batching ? &nb : nullptr;

    // A wireframe within the last 2 seconds discards all pending saves.
    if (nc_last_wireframe + 2.0 > now) {
        for (int k = 0; k < kSchedSlots; k++) sched_bs[k] = 0;
    }
    if (nc_last_get_wm_frame && nc_last_get_wm_frame_time + 1.0 > now) {
        const int idx = lookup_win_index(nc_last_get_wm_frame);
        // A negative bs_x means the entry has no rectangle yet; the save is queued only if
        // find_rect gets one.
        if (idx >= 0 && cache_list[idx].bs_x < 0) {
            const WindowEntry &e = cache_list[idx];
            if (find_rect(idx, e.x, e.y, e.width, e.height)) schedule_bs_save(nc_last_get_wm_frame);
        }
    }
    delayed_saves(now, nbatch);
    if (did_work) *did_work = 1;

    if (quiet_pass()) {
        if (now > S.last_vis + 3.0 && now > nc_last_wireframe + 2.0) visibility_pass(now, nbatch);
    } else if (S.last_vis < now) {
        // Each busy call moves the next visibility pass a second later: with last_vis 10 it was
        // due after 13, now after 14.
        S.last_vis += 1.0;
    }
    if (nb > 0) cache_batch_push(&nb, -1.0);
    last_sched_bs = now;
}
