// Viewer input set-up and the keyboard state helpers.
#include "input/input.h"

void check_add_keysyms() {}
void delete_added_keycodes(int) {}
void clear_modifiers(int) {}
void clear_keys() {}
void clear_locks() {}
void autorepeat(int, int) {}
void initialize_allowed_input() {}
void initialize_pipeinput() {}
void initialize_keyboard_and_pointer() {}

// Without a display no key is ever down.
int get_keystate(int *keys) {
    for (int k = 0; k < 256; k++) keys[k] = 0;
    return 0;
}

// Viewer pointer events are not delivered anywhere yet; the queue that
// -threads drains stays empty.
void pointer_event(int, int, int, rfbClientPtr) {}
