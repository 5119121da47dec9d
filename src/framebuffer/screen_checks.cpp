// Per-turn checks of the framebuffer subsystem called from the main loop.
#include "framebuffer/framebuffer.h"

void check_padded_fb() {}
void check_fixscreen() {}
void check_xdamage_state() {}
void clear_xdamage_mark_region(sraRegionPtr, int) {}
void set_xdamage_mark(int, int, int, int) {}
void eat_viewonly_input(int, int) {}
void fb_update_sent(int *count) {
    if (count) *count = 0;
}
void check_pm() {}

// No source in this build reports its own changes: polling reads every line.
void initialize_xdamage() {}

// Without a hint producer no scan line is skipped and nothing is collected.
int xdamage_hint_skip(int) { return 0; }
void collect_non_X_xdamage(int, int, int, int, int) {}
