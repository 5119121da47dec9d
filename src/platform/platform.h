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

// ---- input targets the key and pointer hooks deliver to ----------------------------------------
// Each one applies view-only and the client's allowed-input letters itself.
#include <rfb/rfb.h>

void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void v4l_pointer_command(int mask, int x, int y, rfbClientPtr client);
void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void console_pointer_command(int mask, int x, int y, rfbClientPtr client);
void uinput_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void uinput_pointer_command(int mask, int x, int y, rfbClientPtr client);
void parse_uinput_str(char *options);
int initialize_uinput();
void macosx_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void macosx_pointer_command(int mask, int x, int y, rfbClientPtr client);
// Forwarding to the server mirrored by the reflect backend.
void vnc_reflect_send_key(int keysym, int down);
void vnc_reflect_send_pointer(int x, int y, int mask);
