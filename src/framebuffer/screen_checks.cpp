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
void solid_bg(int) {}
