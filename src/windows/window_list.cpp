// The window stacking snapshot and the window lookups. On the console they
// come from the backend's window list; with a raw framebuffer there is no
// window system: the snapshot stays empty and every lookup answers that
// there is no such window.

#include "windows/windows.h"

#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"

namespace {

// Keeps a bottom-to-top list of windows in stack_list and answers questions about single windows.
// A snapshot stores ids and times only; attributes arrive later, when update_stack_list or
// refresh_window_entry asks valid_window about an id. Blackout rectangles follow the windows under
// ids from a reserved range and are complete from the start. last_snapshot is the time of the last
// successful tree read and decides whether the list may be reused.
double last_snapshot = 0.0;

// A raw framebuffer is served and no X display is open (there never is one).
bool raw_without_display() {
    return raw_fb != nullptr || raw_fb_str != nullptr;
}

// Takes the larger of twice the window count and need: 300 windows and 4 blackouts give 600
// entries. Pointers into the old array are dead afterwards.
void grow_stack_list(int need, int windows) {
    if (need <= stack_list_len) return;
    // The old contents are not kept: the snapshot is being taken anew.
    int len = 2 * windows;
    if (len < need) len = need;
    delete[] stack_list;
    stack_list = new WindowEntry[len];
    stack_list_len = len;
}

}  // namespace

// On the console the reserved ids are 0x1000000 to 0x1000009; elsewhere the base is 0, so the
// range also contains id 0.
int get_boff() { return macosx_console ? 0x1000000 : 0; }
int get_bwin() { return 10; }

bool pseudo_window(unsigned int id) {
    unsigned int b = static_cast<unsigned int>(get_boff());
    return id >= b && id < b + static_cast<unsigned int>(get_bwin());
}

void snapshot_stack_list(int free_only, double allowed_age) {
    if (!stack_list) {
        stack_list_len = 256;
        stack_list = new WindowEntry[stack_list_len];
        stack_list_num = 0;
    }
    double now = dnow();
    // Only the count is cleared; the array stays allocated for the next snapshot.
    if (free_only) {
        stack_list_num = 0;
        return;
    }
    // An empty list is read again whatever its age. With a snapshot at 100.0 and allowed_age 0.25,
    // a call at 100.2 keeps the list and one at 100.25 rebuilds it.
    if (stack_list_num > 0 && now < last_snapshot + allowed_age) return;
    stack_list_num = 0;
    if (!macosx_console) return;

    MutexLock lock(x11Mutex);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree_wr(nullptr, rootwin, &root, &parent, &children, &n)) {
        last_snapshot = 0.0;
        return;
    }
    last_snapshot = now;
    const int windows = static_cast<int>(n);
    // Must come before the loops below, which write windows + blackouts entries without a bound
    // check.
    grow_stack_list(windows + blackouts, windows);
    for (int i = 0; i < windows; i++) {
        WindowEntry &e = stack_list[i];
        e.id = static_cast<unsigned int>(children[i]);
        e.fetched = 0;
        // The slot may still hold another window's geometry, so readers must check valid first.
        e.valid = 0;
        e.time = now;
    }
    for (int k = 0; k < blackouts; k++) {
        WindowEntry &e = stack_list[windows + k];
        // All blackouts share this one id, so it marks the kind of entry and cannot tell two areas
        // apart.
        e.id = static_cast<unsigned int>(get_boff() + 1);
        e.fetched = 1;
        e.valid = 1;
        e.x = blackr[k].x1;
        e.y = blackr[k].y1;
        e.width = blackr[k].x2 - blackr[k].x1;
        e.height = blackr[k].y2 - blackr[k].y1;
        e.map_state = 2;
        e.time = now;
    }
    stack_list_num = windows + blackouts;
    if (debug_wireframe > 1)
        fprintf(stderr, "snapshot_stack_list: num=%d len=%d\n", stack_list_num, stack_list_len);
}

// For a window that is gone only valid is cleared and the old geometry stays; fetched is set
// either way, meaning asked, not found.
bool refresh_window_entry(WindowEntry &e, double now) {
    WindowAttrs a{};
    if (valid_window(static_cast<Window>(e.id), &a, 1)) {
        e.valid = 1;
        e.x = a.x;
        e.y = a.y;
        e.width = a.width;
        e.height = a.height;
        e.border_width = a.border_width;
        e.depth = a.depth;
        e.win_class = a.c_class;
        e.backing_store = a.backing_store;
        e.map_state = a.map_state;
    } else {
        e.valid = 0;
    }
    e.fetched = 1;
    e.time = now;
    return e.valid != 0;
}

void update_stack_list() {
    if (stack_list_num <= 0) return;
    MutexLock lock(x11Mutex);
    double now = dnow();
    for (int i = 0; i < stack_list_num; i++) {
        WindowEntry &e = stack_list[i];
        // Id 0 is tested first because off the console it lies in the pseudo range; refreshing it
        // yields valid 0.
        if (e.id == 0 || !pseudo_window(e.id)) {
            refresh_window_entry(e, now);
        } else {
            e.fetched = 1;
            e.time = now;
        }
    }
}

int valid_window(Window win, WindowAttrs *attrs_return, int bequiet) {
    (void)bequiet;
    // Answered before the setup is looked at, so a zero id never reaches nox11_exit.
    if (win == 0) return 0;
    if (macosx_console) {
        WindowAttrs scratch{};
        return macosx_valid_window(win, attrs_return ? attrs_return : &scratch);
    }
    if (raw_without_display()) return 0;
    nox11_exit(1);
}

// On failure w and h keep their old values; either pointer may be null.
int get_window_size(Window win, int *w, int *h) {
    WindowAttrs a{};
    if (!valid_window(win, &a, 1)) return 0;
    if (w) *w = a.width;
    if (h) *h = a.height;
    return 1;
}

int query_pointer() {
    if (macosx_console) {
        int x, y;
        macosx_get_cursor_pos(&x, &y);
    }
    return 0;
}

int pick_windowid(unsigned long *num) {
    // Interactive picking needs an X display, which this build never opens.
    (void)num;
    return 0;
}

int xtranslate(Window src, Window dst, int src_x, int src_y, int *dst_x, int *dst_y,
               Window *child, int bequiet) {
    if (raw_without_display()) return 0;
    nox11_exit(1);
}
