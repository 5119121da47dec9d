// The console's window list as the window-motion logic needs it: a table of
// the windows of the tracked levels, a four-generation history of each
// window's state, and a ring of X-style events derived from the difference
// between two generations.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/macosx.h"
#include "platform/macosx_services.h"
#include "platform/macosx_state.h"
#include "platform/settings.h"
#include "platform/macosx_platform.h"
#include "windows/settings.h"

// Each scan rebuilds this table from the window server, notes every listed window's flags in the
// newest history generation and, while ncache is above 0, queues what changed since the previous
// scan as events. macosx_checkevent then hands those events out one at a time. The lookup and
// overlap queries read the table as the last scan left it, whereas macosx_xquerytree and
// macosx_get_wm_frame_pos scan afresh first. Public functions here call one another with the lock
// already held, which is why it has to be recursive.
MacWinEntry macwins[MAC_MAXWINDOWS];
int macwinmax = 0;

namespace {

// The pointer hook scans the windows to note the one a press lands on, and
// under -threads it runs on a viewer's thread while the main loop's window
// motion and cache scan them too: every use of the tables below (and of
// macwins) holds this lock. Nothing taken inside it waits for another of
// the server's locks.
std::recursive_mutex tables_mutex;
using TablesLock = std::lock_guard<std::recursive_mutex>;

// Flags of one window in one generation. A byte of 0 means the id was not seen in that scan, and
// an unmapped window is also marked is_offscreen.
enum : unsigned char { is_exist = 0x01, is_mapped = 0x02, is_clipped = 0x04, is_offscreen = 0x08 };

// Maps a window id to its index in macwins, -1 for none. Ids outside the array are still found, by
// find_in's linear search.
int qlook[MAC_QLOOK];
// The state that outlives a call is kept in platform/macosx_state.h; these
// are its names here.
bool &qlook_ready = macosx_windows_state.qlook_ready;
// One byte of flags per window id and generation. whist_idx names the newest generation and is
// negative until a scan has succeeded.
unsigned char (&whist)[4][MAC_QLOOK] = macosx_windows_state.whist;
int &whist_idx = macosx_windows_state.whist_idx;

// Refilled at the start of every scan. The order matters: macosx_xquerytree walks it from the end,
// so windows of the normal level are listed first.
int CGS_levels[16];
int CGS_levelmax = 0;

int all_windows[MAC_MAXWINDOWS];
int all_windows_count = 0;
int onscreen[MAC_MAXWINDOWS];
int onscreen_count = 0;
int above_list[MAC_MAXWINDOWS];

CGSConnection &cid = macosx_windows_state.cid;
bool &have_cid = macosx_windows_state.have_cid;

// events_ptr is the next event to read and events_last the next free slot. Equal indices mean
// empty, so one slot always stays unused.
MacEvent mac_events[MAC_EVENT_RING];
int &mac_events_last = macosx_windows_state.events_last;
int &mac_events_ptr = macosx_windows_state.events_ptr;
int &ring_drops = macosx_windows_state.ring_drops;

// Index 0 is a valid table entry, so the zeroes of static storage would point every id at the
// first window.
void qlook_init() {
    if (qlook_ready) return;
    for (int &q : qlook) q = -1;
    qlook_ready = true;
}

// A zero connection counts as failure and is not remembered, so the next call tries again.
bool get_cid() {
    if (!have_cid) {
        cid = CGSDefaultConnection();
        have_cid = cid != 0;
    }
    return have_cid;
}

bool tracked_level(int level) {
    for (int i = 0; i < CGS_levelmax; i++)
        if (CGS_levels[i] == level) return true;
    return false;
}

// A full ring gives up its oldest unread event rather than wrapping over
// every unread one.
void add_event(const MacEvent &ev) {
    int next = (mac_events_last + 1) % MAC_EVENT_RING;
    // In a ring of 4 with last 3 and ptr 0, next is 0: ptr moves to 1, the event goes into slot 3
    // and three events remain unread.
    if (next == mac_events_ptr) {
        // Logs drops 1, 101, 201 and so on, to keep a stalled reader from flooding the log.
        if (ring_drops++ % 100 == 0)
            rfbLog("macosx window events: ring full, dropping the oldest event (%d dropped)\n",
                   ring_drops);
        mac_events_ptr = (mac_events_ptr + 1) % MAC_EVENT_RING;
    }
    mac_events[mac_events_last] = ev;
    mac_events_last = next;
}

// Tries the caller's remembered index, then qlook, then the whole table. Both shortcuts are
// checked against the id, because a rescan may have moved or removed the entry. A miss leaves the
// remembered index as it was.
int find_in(int win, int &remembered) {
    qlook_init();
    if (remembered >= 0 && remembered < macwinmax && macwins[remembered].win == win)
        return remembered;
    if (win >= 0 && win < MAC_QLOOK) {
        int q = qlook[win];
        if (q >= 0 && q < macwinmax && macwins[q].win == win) return remembered = q;
    }
    for (int i = 0; i < macwinmax; i++)
        if (macwins[i].win == win) return remembered = i;
    return -1;
}

// The comparisons are strict, so rectangles that only touch do not overlap: one spanning 0 to 100
// and one starting at 100 give false.
bool overlaps(int ax, int ay, int aw, int ah, int bx, int by, int bw, int bh) {
    return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// Holds a clipping change until the scan ends, so that it is queued behind the create, map, unmap
// and destroy events.
struct VisChange {
    int win, level, state;
};

}  // namespace

void macosx_add_mapnotify(int win, int level, int map) {
    TablesLock lock(tables_mutex);
    // A -1 marks a field that this type of event does not use.
    add_event({win, map, level, -1, map ? MAC_MapNotify : MAC_UnmapNotify});
}

void macosx_add_create(int win, int level) {
    TablesLock lock(tables_mutex);
    add_event({win, -1, level, -1, MAC_CreateNotify});
}

void macosx_add_destroy(int win, int level) {
    TablesLock lock(tables_mutex);
    add_event({win, -1, level, -1, MAC_DestroyNotify});
}

void macosx_add_visnotify(int win, int level, int state) {
    TablesLock lock(tables_mutex);
    // The scan itself passes 1 for newly clipped and 0 for no longer clipped; anything outside 0
    // to 2 is stored as 1.
    if (state < 0 || state > 2) state = 1;
    add_event({win, -1, level, state, MAC_VisibilityNotify});
}

// Returns the oldest event's type, or 0 when the ring is empty. With a null ev it only peeks: the
// event stays queued for the next call.
int macosx_checkevent(WindowEvent *ev) {
    TablesLock lock(tables_mutex);
    if (mac_events_ptr == mac_events_last) return 0;
    const MacEvent &e = mac_events[mac_events_ptr];
    if (!ev) return e.type;
    switch (e.type) {
    case MAC_VisibilityNotify:
        ev->type = e.type;
        ev->a = static_cast<unsigned long>(e.win);
        ev->b = static_cast<unsigned long>(e.vis);
        break;
    case MAC_CreateNotify:
        ev->type = e.type;
        // As in X, a create event names the parent first, here the root window, and the new window
        // second.
        ev->a = static_cast<unsigned long>(rootwin);
        ev->b = static_cast<unsigned long>(e.win);
        break;
    case MAC_DestroyNotify:
        ev->type = e.type;
        ev->a = static_cast<unsigned long>(e.win);
        ev->b = static_cast<unsigned long>(e.win);
        break;
    case MAC_UnmapNotify:
    case MAC_MapNotify:
        ev->type = e.type;
        // Map and unmap events leave ev->b untouched.
        ev->a = static_cast<unsigned long>(e.win);
        break;
    default:
        fprintf(stderr, "unknown macosx_checkevent: %d\n", e.type);
        ev->a = static_cast<unsigned long>(e.win);
        break;
    }
    int type = e.type;
    mac_events_ptr = (mac_events_ptr + 1) % MAC_EVENT_RING;
    return type;
}

int macosxCGS_find_index(int win) {
    TablesLock lock(tables_mutex);
    static int remembered = -1;
    return find_in(win, remembered);
}

// Gives the raw slot, without find_in's check against the table or its search for ids beyond the
// array.
int macosxCGS_get_qlook(int win) {
    TablesLock lock(tables_mutex);
    qlook_init();
    if (win < 0 || win >= MAC_QLOOK) return -1;
    return qlook[win];
}

int macosx_check_offscreen(int win) {
    TablesLock lock(tables_mutex);
    int i = macosxCGS_find_index(win);
    // A window missing from the table is reported as not offscreen. One that shows even partly
    // also gives 0.
    if (i < 0) return 0;
    const MacWinEntry &w = macwins[i];
    return overlaps(w.x, w.y, w.width, w.height, 0, 0, dpy_x, dpy_y) ? 0 : 1;
}

// Tells whether any window of the list covers part of what this window shows on the screen. Ids
// that are not in the table are skipped.
int macosx_check_clipped(int win, int *list, int n) {
    TablesLock lock(tables_mutex);
    int i = macosxCGS_find_index(win);
    if (i < 0) return 0;
    const MacWinEntry &w = macwins[i];
    // The window's part on the screen.
    int x1 = w.x < 0 ? 0 : w.x, y1 = w.y < 0 ? 0 : w.y;
    // Cutting to the screen first keeps overlaps beyond its edge from counting. On a screen 1000
    // wide, a window from 900 to 1200 is tested as 900 to 1000, so another starting at 1050 does
    // not clip it.
    int x2 = w.x + w.width > dpy_x ? dpy_x : w.x + w.width;
    int y2 = w.y + w.height > dpy_y ? dpy_y : w.y + w.height;
    if (x2 <= x1 || y2 <= y1) return 0;
    for (int k = 0; k < n; k++) {
        int j = macosxCGS_find_index(list[k]);
        if (j < 0) continue;
        const MacWinEntry &o = macwins[j];
        if (overlaps(x1, y1, x2 - x1, y2 - y1, o.x, o.y, o.width, o.height)) return 1;
    }
    return 0;
}

void macosxCGS_get_all_windows() {
    TablesLock lock(tables_mutex);
    CGS_levelmax = 0;
    CGS_levels[CGS_levelmax++] = CGWindowLevelForKey(kCGDraggingWindowLevelKey);
    if (macosx_ncache_macmenu) CGS_levels[CGS_levelmax++] = CGWindowLevelForKey(kCGPopUpMenuWindowLevelKey);
    CGS_levels[CGS_levelmax++] = 8;
    CGS_levels[CGS_levelmax++] = CGWindowLevelForKey(kCGModalPanelWindowLevelKey);
    CGS_levels[CGS_levelmax++] = CGWindowLevelForKey(kCGFloatingWindowLevelKey);
    CGS_levels[CGS_levelmax++] = CGWindowLevelForKey(kCGNormalWindowLevelKey);
    int popup_level = CGWindowLevelForKey(kCGPopUpMenuWindowLevelKey);

    if (!get_cid()) return;
    // From here the old table is gone: if the first list cannot be read it stays empty, and if
    // only the on-screen list fails its entries stay unmapped.
    macwinmax = 0;
    qlook_init();

    bool first = false;
    int prev = 0;
    // A scan whose lists cannot be read leaves no generation behind: the
    // next good scan compares with the last good one, so windows opened or
    // closed in between still get their events.
    const int idx_before = whist_idx;
    auto give_up = [&] {
        if (ncache > 0) whist_idx = idx_before;
    };
    if (ncache > 0) {
        if (whist_idx < 0) {
            // There is nothing to compare with yet, so this scan only sets the baseline and queues
            // no events.
            first = true;
            prev = 0;
            whist_idx = 0;
        } else {
            prev = whist_idx;
            // The four generations are reused in turn, 3 being followed by 0, so the slot must be
            // cleared before new flags are or-ed in.
            whist_idx = (whist_idx + 1) % 4;
        }
        memset(whist[whist_idx], 0, MAC_QLOOK);
        for (int &q : qlook) q = -1;
    }

    all_windows_count = 0;
    if (CGSGetWindowList(cid, 0, MAC_MAXWINDOWS, all_windows, &all_windows_count) != kCGErrorSuccess) {
        give_up();
        return;
    }
    if (all_windows_count > MAC_MAXWINDOWS) all_windows_count = MAC_MAXWINDOWS;
    for (int k = 0; k < all_windows_count; k++) {
        int id = all_windows[k];
        CGRect r;
        // A window can close between the listing and this query; it is then left out of the scan.
        if (CGSGetScreenRectForWindow(cid, id, &r) != kCGErrorSuccess) continue;
        int x = static_cast<int>(r.origin.x), y = static_cast<int>(r.origin.y);
        int w = static_cast<int>(r.size.width), h = static_cast<int>(r.size.height);
        // A window that covers exactly the whole screen is not entered, so it never counts as
        // clipping the others either.
        if (x == 0 && y == 0 && w == dpy_x && h == dpy_y) continue;
        CGWindowLevel level;
        if (CGSGetWindowLevel(cid, id, &level) != kCGErrorSuccess) continue;
        if (!tracked_level(level)) continue;
        MacWinEntry &e = macwins[macwinmax];
        // The mapped and clipped marks start at 0 and are set further down, once the on-screen
        // list is known.
        e = {id, x, y, w, h, level, 0, 0, level == popup_level ? 1 : 0};
        if (id >= 0 && id < MAC_QLOOK) qlook[id] = macwinmax;
        macwinmax++;
    }

    onscreen_count = 0;
    if (CGSGetOnScreenWindowList(cid, 0, MAC_MAXWINDOWS, onscreen, &onscreen_count) !=
        kCGErrorSuccess) {
        give_up();
        return;
    }
    if (onscreen_count > MAC_MAXWINDOWS) onscreen_count = MAC_MAXWINDOWS;
    for (int k = 0; k < onscreen_count; k++) {
        // The on-screen list also names windows of untracked levels; those are not found and are
        // passed over.
        int i = macosxCGS_find_index(onscreen[k]);
        if (i >= 0) macwins[i].mapped = 1;
    }

    // Without the cache the table and its mapped marks are all that is needed: no history is kept
    // and no events are queued.
    if (ncache <= 0) return;
    unsigned char *cur = whist[whist_idx];
    unsigned char *old = whist[prev];
    VisChange vis[64];
    int nvis = 0;
    for (int i = 0; i < macwinmax; i++) {
        MacWinEntry &e = macwins[i];
        int id = e.win;
        if (id < 0 || id >= MAC_QLOOK) continue;
        cur[id] |= is_exist;
        if (!e.mapped) {
            cur[id] |= is_offscreen;
        } else {
            cur[id] |= is_mapped;
            int nabove = 0;
            // The on-screen list runs from front to back, so the ids before this one are the
            // windows above it.
            for (int k = 0; k < onscreen_count && onscreen[k] != id; k++)
                above_list[nabove++] = onscreen[k];
            if (macosx_check_clipped(id, above_list, nabove)) {
                cur[id] |= is_clipped;
                e.clipped = 1;
            }
            if (macosx_check_offscreen(id)) cur[id] |= is_offscreen;
        }
        if (first) continue;
        unsigned char o = old[id], n = cur[id];
        // Create is queued before map: flags going from 0 to exist and mapped give both events in
        // that order, while a known window that reappears gives only the map.
        if (!(o & is_exist) && (n & is_exist)) macosx_add_create(id, e.level);
        if (!(o & is_mapped) && (n & is_mapped)) macosx_add_mapnotify(id, e.level, 1);
        else if ((o & is_mapped) && !(n & is_mapped)) macosx_add_mapnotify(id, e.level, 0);
        // Only a window mapped in both generations gets a visibility event. One that appears
        // already clipped is announced by its map event alone. Changes past the 64th in one scan
        // are not queued.
        if (nvis < 64 && (o & is_mapped) && (n & is_mapped)) {
            if (!(o & is_clipped) && (n & is_clipped)) vis[nvis++] = {id, e.level, 1};
            else if ((o & is_clipped) && !(n & is_clipped)) vis[nvis++] = {id, e.level, 0};
        }
    }
    if (!first) {
        // Every id of the history, not only those below this scan's largest:
        // a window that closed above it must still be reported gone.
        for (int id = 0; id < MAC_QLOOK; id++) {
            if ((old[id] & is_exist) && !(cur[id] & is_exist)) {
                // A vanished window is unmapped before it is destroyed. Its table entry is gone,
                // so level 0 is passed.
                if (old[id] & is_mapped) macosx_add_mapnotify(id, 0, 0);
                macosx_add_destroy(id, 0);
            }
        }
    }
    for (int k = 0; k < nvis; k++) macosx_add_visnotify(vis[k].win, vis[k].level, vis[k].state);
}

int macosx_valid_window(Window win, WindowAttrs *attrs) {
    TablesLock lock(tables_mutex);
    // Kept apart from macosxCGS_find_index's remembered index, so the two callers do not displace
    // each other's last hit.
    static int remembered = -1;
    int i = find_in(static_cast<int>(win), remembered);
    if (i < 0) return 0;
    const MacWinEntry &e = macwins[i];
    attrs->x = e.x;
    attrs->y = e.y;
    attrs->width = e.width;
    attrs->height = e.height;
    attrs->border_width = 0;
    attrs->depth = depth;
    attrs->backing_store = 0;
    // These are X's IsViewable and IsUnmapped.
    attrs->map_state = e.mapped ? 2 : 0;
    return 1;
}

int macosx_xquerytree(Window, Window *root, Window *parent, Window **children,
                      unsigned int *nchildren) {
    // The caller receives a pointer into this array: it must not free it, and the next call
    // overwrites it.
    static Window list[2048];
    TablesLock lock(tables_mutex);
    *root = 0;
    *parent = 0;
    macosxCGS_get_all_windows();
    int n = 0;
    // Levels and the windows within each are both walked backwards, giving the bottom-to-top order
    // that XQueryTree uses.
    for (int l = CGS_levelmax - 1; l >= 0 && n < 2048; l--)
        for (int i = macwinmax - 1; i >= 0 && n < 2048; i--)
            if (macwins[i].level == CGS_levels[l]) list[n++] = static_cast<Window>(macwins[i].win);
    *children = list;
    *nchildren = static_cast<unsigned int>(macwinmax < 2048 ? macwinmax : 2048);
    return 1;
}

int macosx_get_wm_frame_pos(int *px, int *py, int *x, int *y, int *w, int *h, Window *frame,
                            Window *win) {
    TablesLock lock(tables_mutex);
    // Being a full scan, this can also queue events.
    macosxCGS_get_all_windows();
    macosxCG_get_cursor_pos(px, py);
    for (int i = 0; i < macwinmax; i++) {
        const MacWinEntry &e = macwins[i];
        if (!e.mapped) continue;
        if (debug_wireframe)
            fprintf(stderr, "%d/%d:\t%d %d %d  - %d %d %d\n", i, e.win, e.x, *px, e.x + e.width,
                    e.y, *py, e.y + e.height);
        // The first mapped entry under the pointer wins. Right and bottom edges are exclusive: x
        // 100 with width 50 covers 100 to 149.
        if (e.x <= *px && *px < e.x + e.width && e.y <= *py && *py < e.y + e.height) {
            *x = e.x;
            *y = e.y;
            *w = e.width;
            *h = e.height;
            *frame = static_cast<Window>(e.win);
            // There is no separate frame window here, so both results carry the same id.
            if (win) *win = static_cast<Window>(e.win);
            return 1;
        }
    }
    return 0;
}

// Samples the window's rectangle until it holds still, the time limit passes or the window can no
// longer be read. Returns 1 if it was seen to change. A negative idx is looked up first, and only
// with grow set are the samples written back to the table.
int macosxCGS_follow_animation_win(int win, int idx, int grow) {
    double start = dnow();
    CGSConnection conn;
    {
        TablesLock lock(tables_mutex);
        if (!get_cid()) return 0;
        // Copied so that the loop can query the window server without holding the lock.
        conn = cid;
        if (idx < 0) idx = macosxCGS_find_index(win);
        if (idx < 0) return 0;
    }
    int changes = 0, stable = 0;
    bool have_prev = false;
    int px = 0, py = 0, pw = 0, ph = 0;
    CGRect r;
    while ((dnow() - start) * 1000.0 < macosx_icon_anim_time &&
           CGSGetScreenRectForWindow(conn, win, &r) == kCGErrorSuccess) {
        int x = static_cast<int>(r.origin.x), y = static_cast<int>(r.origin.y);
        int w = static_cast<int>(r.size.width), h = static_cast<int>(r.size.height);
        if (grow) {
            // Not held across the pause: a scan on another thread may have
            // rebuilt the table meanwhile, and the entry must still be ours.
            TablesLock lock(tables_mutex);
            if (idx < macwinmax && macwins[idx].win == win) {
                macwins[idx].x = x;
                macwins[idx].y = y;
                macwins[idx].width = w;
                macwins[idx].height = h;
            }
        }
        if (have_prev && x == px && y == py && w == pw && h == ph) {
            // Two repeats in a row end the wait, so a single pause in the animation does not.
            if (++stable >= 2) break;
        } else {
            changes++;
            stable = 0;
        }
        have_prev = true;
        px = x;
        py = y;
        pw = w;
        ph = h;
        usleep_select(50 * 1000);
    }
    // The first sample always counts as a change, so movement needs a second one: samples A, B, B,
    // B give 2 and return 1, while A, A, A give 1 and return 0.
    return changes > 1 ? 1 : 0;
}
