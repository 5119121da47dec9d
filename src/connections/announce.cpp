// Start-up announcements for wrapper scripts.
#include <cstdio>

#include "connections/connections.h"
#include "framebuffer/settings.h"

void set_vnc_desktop_name() {
    if (!screen || screen->port <= 0) return;
    fprintf(stdout, "PORT=%d\n", screen->port);
    fflush(stdout);
}
