// Per-turn checks of the framebuffer subsystem called from the main loop.
#include "framebuffer/framebuffer.h"

void solid_bg(int) {}
