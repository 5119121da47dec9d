// The polling engine's entry points; the scan itself fills in here.
#include <sys/select.h>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/settings.h"

int scan_for_updates(int) { return 0; }
void copy_screen() {}
void copy_snap() {}

void nap_sleep(int ms, int split) {
    if (split < 1) split = 1;
    // Sleep in pieces, letting viewer input through between them and
    // waking early when some arrives.
    for (int k = 0; k < split; k++) {
        usleep_select(static_cast<long>(ms) * 1000 / split);
        rfbCFD(0);
        if (got_user_input || got_keyboard_input || got_pointer_input) break;
    }
}

int shm_clean_all(int) { return 0; }
void initialize_tiles() {}
void initialize_polling_images() {}
