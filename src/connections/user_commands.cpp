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
