// Per-turn checks of the framebuffer subsystem called from the main loop.
#include "framebuffer/framebuffer.h"

void check_padded_fb() {}
void check_fixscreen() {}
void eat_viewonly_input(int, int) {}
void fb_update_sent(int *count) {
    if (count) *count = 0;
}
void check_pm() {}
