// Viewer input helpers that have nothing to do without a display.
#include "input/input.h"

int check_x11_pointer() { return 0; }
void disable_cursor_shape_updates(struct _rfbScreenInfo *) {}
