// The window stacking snapshot and the window lookups. With a raw
// framebuffer there is no window system: the snapshot stays empty and every
// lookup answers that there is no such window.

#include "windows/windows.h"

#include <cstdio>
#include <cstdlib>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"

namespace {

double last_snapshot = 0.0;

// A raw framebuffer is served and no X display is open (there never is one).
bool raw_without_display() {
    return raw_fb != nullptr || raw_fb_str != nullptr;
}

}  // namespace

void snapshot_stack_list(int free_only, double allowed_age) {
    if (!stack_list) {
        stack_list_len = 256;
        stack_list = new WindowEntry[stack_list_len];
        stack_list_num = 0;
    }
    double now = dnow();
    if (free_only) {
        stack_list_num = 0;
        return;
    }
    if (stack_list_num > 0 && now < last_snapshot + allowed_age) return;
    stack_list_num = 0;
    if (!macosx_console) return;
    // The console's window list is not available yet: the query fails.
    last_snapshot = 0.0;
}

void update_stack_list() {
    // Refreshing copies attributes from valid_window; the snapshot holds no
    // windows until the console's window list answers it.
    if (stack_list_num <= 0) return;
}

int valid_window(Window win, WindowAttrs *attrs_return, int bequiet) {
    if (win == 0) return 0;
    if (macosx_console) return 0;  // the console's window list answers here
    if (raw_without_display()) return 0;
    nox11_exit(1);
}

int get_window_size(Window win, int *w, int *h) {
    // Sizes come from valid_window's attributes, which no window has yet.
    return 0;
}

int pick_windowid(unsigned long *num) {
    // Interactive picking needs an X display, which this build never opens.
    return 0;
}

int xtranslate(Window src, Window dst, int src_x, int src_y, int *dst_x, int *dst_y,
               Window *child, int bequiet) {
    if (raw_without_display()) return 0;
    nox11_exit(1);
}
