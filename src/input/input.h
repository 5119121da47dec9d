// Public surface of viewer input and the cursor.
#pragma once

#include <rfb/rfb.h>

#include "input/settings.h"

struct _rfbScreenInfo;
int check_x11_pointer();
void disable_cursor_shape_updates(struct _rfbScreenInfo *s);
void check_add_keysyms();
void delete_added_keycodes(int bequiet);
void clear_modifiers(int init);
void clear_keys();
void clear_locks();
void autorepeat(int restore, int bequiet);
void initialize_allowed_input();
void initialize_pipeinput();
void initialize_keyboard_and_pointer();
int get_keystate(int *keys);

// 1 when mode names a cursor mode ("default", "arrow", "some", "most",
// "none" or any text beginning with "X"), else 0.
int known_cursors_mode(const char *mode);
void initialize_cursors_mode();
// Pointer events: from a viewer, or (mask -1) the queue drained under -threads.
void pointer_event(int mask, int x, int y, rfbClientPtr client);
