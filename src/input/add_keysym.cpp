// Keysyms added to the keyboard map at run time, and the keyboard entry
// points that serve an X display's keyboard: this program never has one,
// so they keep no key state.
#include "input/add_keysym.h"

#include <cstring>
#include <ctime>

#include "core/core.h"
#include "input/input.h"
#include "login/settings.h"

namespace {
KeySym added_keysyms[256];
bool first_call = true;
int added_count = 0;          // keysyms recorded in the table
time_t last_check = 0;
}  // namespace

int add_keysym(KeySym keysym) {
    if (first_call) {
        memset(added_keysyms, 0, sizeof added_keysyms);
        first_call = false;
    }
    (void)keysym;  // this build has no keyboard map to extend
    return 0;
}

void delete_added_keycodes(int) {
    memset(added_keysyms, 0, sizeof added_keysyms);
    added_count = 0;
}

void check_add_keysyms() {
    if (added_count == 0 || unixpw_in_progress) return;
    time_t now = time(nullptr);
    if (now < last_check + 300) return;
    if (added_count > 7 && now > last_keyboard_input + 5) {
        last_check = now;
        MutexLock lock(x11Mutex);
        delete_added_keycodes(1);
    }
}

void clear_modifiers(int) {}
void clear_keys() {}
void clear_locks() {}
void autorepeat(int, int) {}

// Without a display no key is ever down: the caller's array is left as is.
int get_keystate(int *) { return 0; }
void switch_to_xkb_if_better() {}
void initialize_modtweak() {}
int get_autorepeat_state() { return 0; }

int get_initial_autorepeat_state() {
    static int save_auto_repeat = -1;
    if (save_auto_repeat < 0) save_auto_repeat = get_autorepeat_state();
    return save_auto_repeat;
}

int sloppy_key_check(int, rfbBool, rfbKeySym, int *) { return 0; }
