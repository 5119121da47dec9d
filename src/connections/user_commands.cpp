// The gate every external command passes.
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "core/core.h"

int cmd_ok(const char *cmd) {
    if (no_external_cmds) return 0;
    if (!allowed_external_cmds) return 1;
    char **list = create_str_list(allowed_external_cmds);
    int ok = 0;
    for (char **p = list; p && *p && !ok; p++) ok = cmd && !strcmp(*p, cmd);
    for (char **p = list; p && *p; p++) free(*p);
    free(list);
    return ok;
}

// A popup that asks the desktop's user needs a display to show it on, and
// this build has none: the viewer is refused rather than let in unasked.
int accept_client(rfbClientPtr) { return 0; }
