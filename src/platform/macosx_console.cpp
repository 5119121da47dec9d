// The console backend's entry points used by the core, and placeholders
// for the pieces of the backend that are not in this build yet.
#include "platform/macosx.h"
#include "platform/platform.h"

int macosx_xquerytree(Window, Window *, Window *, Window **, unsigned int *) { return 0; }

// The desktop's pasteboard is not in place yet: viewer clipboard text is
// kept for other viewers only.
void macosx_set_sel(char *, int) {}

// Console input posting is not in place yet: events are taken and dropped.
void macosx_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void macosx_pointer_command(int, int, int, rfbClientPtr) {}

// Pasteboard and power services: until they are built the clipboard is not
// exchanged and the power settings are left alone.
void macosxGCS_initpb() {}
void macosxGCS_poll_pb() {}
int macosxCGP_init_dimming() { return 0; }
int macosxCGP_undim() { return 0; }
int macosxCGP_dim_shutdown() { return 0; }
void macosxCGP_screensaver_timer_on() {}
void macosxCGP_screensaver_timer_off() {}

