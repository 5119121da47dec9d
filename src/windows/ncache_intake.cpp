// Reads the console's window events of one cache pass into a batch,
// records which kinds of change each window had, prepares entries for
// created windows and derives the windows to pass over and whether the
// batch looks like a change of virtual desktop.

#include <algorithm>
#include <cstdio>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/ncache.h"
#include "windows/windows.h"

namespace {

// Etype, VState and MState share this buffer for values without a name, so a returned text holds
// only until the next unknown value is named.
char unk[32];

const char *unknown(int v) {
    snprintf(unk, sizeof unk, "Unknown %d", v);
    return unk;
}

// The event type codes as X names them.
const char *const event_names[] = {
    "KeyPress",        "KeyRelease",      "ButtonPress",      "ButtonRelease",  "MotionNotify",
    "EnterNotify",     "LeaveNotify",     "FocusIn",          "FocusOut",       "KeymapNotify",
    "Expose",          "GraphicsExpose",  "NoExpose",         "VisibilityNotify", "CreateNotify",
    "DestroyNotify",   "UnmapNotify",     "MapNotify",        "MapRequest",     "ReparentNotify",
    "ConfigureNotify", "ConfigureRequest", "GravityNotify",   "ResizeRequest",  "CirculateNotify",
    "CirculateRequest", "PropertyNotify", "SelectionClear",   "SelectionRequest", "SelectionNotify",
    "ColormapNotify",  "ClientMessage",   "MappingNotify",    "LASTEvent",
};

void clear_slot(int i) {
    // A 0 in Ev_map or Ev_unmap says the slot's event is of another kind; read_event_batch relies
    // on that when it pairs them.
    Ev_order[i] = i;
    Ev_done[i] = 0;
    Ev_map[i] = 0;
    Ev_unmap[i] = 0;
}

// A created window gets an entry of its own, or loses the one it had when
// it is already gone again.
void prepare_created(Window w, double now) {
    int idx = lookup_win_index(w);
    if (idx < 0) {
        // This call may grow cache_list and move its entries, so references to them are taken only
        // afterwards.
        idx = lookup_free_index();
        cache_entry_forget_rects(cache_list[idx]);
    }
    WindowAttrs a{};
    if (!nc_valid_window(w, &a)) {
        WindowEntry &e = cache_list[idx];
        free_rect(idx);
        // Id 0 makes the entry free for lookup_free_index again; handing in its own time leaves
        // that field as it was.
        cache_entry_fresh(e, 0, e.time);
        return;
    }
    WindowEntry &e = cache_list[idx];
    e.id = static_cast<unsigned int>(w);
    e.fetched = e.valid = 1;
    e.x = a.x, e.y = a.y, e.width = a.width, e.height = a.height;
    e.border_width = a.border_width;
    e.map_state = a.map_state;
    e.time = now;
    cache_entry_forget_rects(e);
    // cache_entry_forget_rects zeroes time along with the save times, so it has to be set after
    // that call.
    e.time = now;
    e.selectinput = 1;
    e.create_cnt = 1;
    xselectinput(w, 0, 1);
}

void add_skip(NcBatch &b, Window w) {
    // A full list drops the window silently. Duplicates are kept out because read_event_batch
    // weighs the number of skipped windows against the map and unmap events.
    if (b.skip.size() >= static_cast<size_t>(kEvListSlots)) return;
    if (std::find(b.skip.begin(), b.skip.end(), w) == b.skip.end()) b.skip.push_back(w);
}

}  // namespace

bool NcBatch::skipped(Window w) const { return std::find(skip.begin(), skip.end(), w) != skip.end(); }

const char *Etype(int type) {
    if (type >= 2 && type <= 35) return event_names[type - 2];
    return unknown(type);
}

const char *VState(int state) {
    static const char *const names[] = {"VisibilityUnobscured", "VisibilityPartiallyObscured",
                                        "VisibilityFullyObscured"};
    if (state >= 0 && state <= 2) return names[state];
    return unknown(state);
}

const char *MState(int state) {
    if (state == 0) return "IsUnmapped";
    if (state == 2) return "IsViewable";
    return unknown(state);
}

int ev_store(Window win, int kind) {
    // Kind 0 stores nothing: it empties the list and zeroes the counters for a new batch.
    if (kind == 0) {
        _ev_list_cnt = 0;
        n_MN = n_UN = n_DN = n_VN = n_VN_u = n_VN_p = n_CN = n_ST = n_DC = 0;
        return 1;
    }
    if (_ev_list_cnt >= kEvListSlots) return 0;
    _ev_list[_ev_list_cnt] = win;
    _ev_case[_ev_list_cnt] = kind;
    _ev_list_cnt++;
    return 1;
}

int ev_lookup(Window win, int kind) {
    for (int i = 0; i < _ev_list_cnt; i++)
        if (_ev_list[i] == win && _ev_case[i] == kind) return 1;
    return 0;
}

// Appends from *count on and leaves the new total there. An event that is not kept does not
// advance the count, so the next one overwrites its slot.
void read_events(int *count) {
    while (*count < kEvSlots) {
        const int i = *count;
        WindowEvent &ev = Ev[i];
        ev = WindowEvent{};
        if (!xcheckmaskevent(nullptr, 0, &ev)) return;
        clear_slot(i);
        Ev_win[i] = ev.a;
        bool keep = true;
        // For a create event a is the root and b the new window, so Ev_win keeps the root. This
        // test must come before the next one, which drops whatever else is reported on the root.
        if (ev.type == MAC_CreateNotify && ev.a == rootwin) {
            ev_store(ev.b, kCreated);
            n_CN++;
        } else if (ev.a == rootwin) {
            keep = false;
        } else if (ev.type == MAC_DestroyNotify) {
            ev_store(ev.a, kDestroyed);
            n_DN++;
        } else if (ev.type == MAC_UnmapNotify) {
            ev_store(ev.a, kUnmapped);
            n_UN++;
            Ev_unmap[i] = ev.a;
        } else if (ev.type == MAC_MapNotify) {
            ev_store(ev.a, kMapped);
            n_MN++;
            Ev_map[i] = ev.a;
        } else if (ev.type == MAC_VisibilityNotify) {
            if (ev.b == 0) {
                ev_store(ev.a, kUnobscured);
                n_VN_u++;
            } else {
                ev_store(ev.a, kObscured);
                n_VN_p++;
            }
            n_VN++;
        } else {
            keep = false;
        }
        if (keep) (*count)++;
    }
}

void read_event_batch(NcBatch &b) {
    b = NcBatch{};
    ev_store(0, 0);
    const double now = dnow();
    // Another pass follows only if this one met a created window. Each starts at its own first
    // event, so windows prepared earlier are not prepared again.
    for (int pass = 0; pass < 3; pass++) {
        const int start = b.count;
        read_events(&b.count);
        if (b.count > start) {
            // Once something has arrived, up to four short waits collect what follows; the first
            // that brings nothing ends them.
            for (int retry = 0; retry < 4 && b.count < kEvSlots; retry++) {
                usleep_select(retry < 2 ? 30 * 1000 : 10 * 1000);
                const int before = b.count;
                read_events(&b.count);
                if (b.count == before) break;
            }
        }
        int created = 0;
        for (int i = start; i < b.count; i++) {
            if (Ev[i].type != MAC_CreateNotify || Ev_win[i] != rootwin) continue;
            const Window w = Ev[i].b;
            created++;
            if (ev_lookup(w, kDestroyed)) {
                add_skip(b, w);
                continue;
            }
            prepare_created(w, now);
        }
        if (!created) break;
    }
    // A quick hide and show within one batch leaves nothing to do.
    for (int i = 0; i < b.count; i++) {
        if (!Ev_map[i]) continue;
        for (int j = 0; j < b.count; j++)
            if (Ev_unmap[j] == Ev_map[i]) add_skip(b, Ev_map[i]);
    }
    if (b.count > 0) {
        const int s = static_cast<int>(b.skip.size());
        const int moves = n_MN + n_UN;
        // A window hidden and shown again adds one unmap and one map, so 2 * s takes these out and
        // two more events must remain. With one skipped window, 3 events are not enough and 4 are.
        if ((s == 0 && moves >= 3) || (s > 0 && moves >= 2 * s + 2)) {
            b.dt_guess = true;
            n_DC++;
        }
    }
    b.dt_change = b.dt_guess && ncache_dt_change;
    if (b.dt_change) saw_desktop_change = 1;
}

void visibility_prepass(const NcBatch &b, int *nbatch) {
    if (b.dt_guess) return;
    const double now = dnow();
    // Needs an obscured window, one or two maps and no unmap, with both last visibility times at
    // least 0.75 old. The times are tested once, before the loop, so saving one window does not
    // hold back the next.
    if (!(n_VN_p > 0 && n_UN == 0 && n_MN > 0 && n_MN < 3 && now >= last_vis_unobs_time + 0.75 &&
          now >= last_vis_obs_time + 0.75))
        return;
    for (int i = 0; i < b.count; i++) {
        if (Ev[i].type != MAC_VisibilityNotify || Ev[i].b == 0 || Ev_done[i]) continue;
        const Window w = Ev_win[i];
        if (ev_lookup(w, kMapped) || ev_lookup(w, kUnmapped) || ev_lookup(w, kDestroyed)) continue;
        int idx;
        {
            MutexLock lock(x11Mutex);
            idx = lookup_win_index(w);
        }
        if (idx < 0) continue;
        WindowEntry &e = cache_list[idx];
        // A window last recorded as fully obscured (2) has nothing left on the screen to save.
        if (e.vis_state == 2 || now < e.vis_unobs_time + 3.0 || now < e.vis_obs_time + 3.0) continue;
        // The save takes x11Mutex itself for its window lookup.
        if (ncdb) fprintf(stderr, "check_ncache: saving 0x%lx before it is covered\n", w);
        WindowAttrs a{};
        int valid = 0;
        bs_save(idx, nbatch, &a, 1, 0, &valid, 1);
        if (!valid) empty_entry(idx);
        else record_attrs(idx, w, a);
        cache_list[idx].vis_state = static_cast<short>(Ev[i].b);
        last_vis_obs_time = cache_list[idx].vis_obs_time = now;
        Ev_done[i] = 1;
    }
}
