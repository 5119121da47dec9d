// Public surface of the platform backends: the console backend, the X11
// compatibility layer with its keysym names, and the other input targets.
#pragma once

#include "platform/settings.h"
#include "platform/keysyms.h"
#include "platform/x11_layer.h"

void macosxCG_fini();
// The console's pointer position (1 when known) and its cursor shape, stored
// into a cursor slot (the slot number, or -1 to keep the current cursor).
int macosx_get_cursor_pos(int *x, int *y);
int macosx_get_cursor();
void shutdown_uinput();
void check_xevents(int reset);
void check_autorepeat();
void check_keycode_state();
void vnc_reflect_process_client();
int rawfb_vnc_reflect_init_client();
