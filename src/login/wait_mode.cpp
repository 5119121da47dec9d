// The -display WAIT mode (wait for a viewer's login, then find or create
// that user's display) and the push of a new viewer's handshake.

#include "login/login.h"

#include <rfb/rfb.h>

#include <cstring>

#include "core/core.h"
#include "framebuffer/settings.h"

int wait_for_client(int *argc, char **argv, int http) {
    if (!use_dpy || strncmp(use_dpy, "WAIT", 4)) return 0;
    rfbLogEnable(1);
    rfbLog("-display WAIT: finding a user's display is not available in this build.\n");
    clean_up_exit(1);
}

void progress_client() {
    // Driving the newest viewer through the version exchange needs the
    // connection layer's record of that viewer; the event loop does it later.
}
