// Per-turn checks of the framebuffer subsystem called from the main loop.
#include "framebuffer/framebuffer.h"

void check_pm() {}
void solid_bg(int) {}
