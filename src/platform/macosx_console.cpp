// The console backend's entry points used by the core, and placeholders
// for the pieces of the backend that are not in this build yet.
#include "platform/macosx.h"
#include "platform/platform.h"

int macosx_xquerytree(Window, Window *, Window *, Window **, unsigned int *) { return 0; }

// Pasteboard and power services: until they are built the clipboard is not
// exchanged and the power settings are left alone.
void macosxGCS_initpb() {}
void macosxGCS_poll_pb() {}
int macosxCGP_init_dimming() { return 0; }
int macosxCGP_undim() { return 0; }
int macosxCGP_dim_shutdown() { return 0; }
void macosxCGP_screensaver_timer_on() {}
void macosxCGP_screensaver_timer_off() {}

// The cursor store: the fetched console cursor has nowhere to go until the
// cursor machinery is built; its own definitions take precedence.
__attribute__((weak)) int get_cursor_serial(int) { return 0; }
__attribute__((weak)) int store_cursor(int, unsigned long *, int, int, int, int, int) { return 0; }
