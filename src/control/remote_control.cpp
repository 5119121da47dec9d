// Remote-control requests and replies: the interpreter of "cmd=" and "qry="
// requests, the -remote / -query client, and the helpers keywords share.

#include "control/control.h"

#include <cstring>

char *process_remote_cmd(char *request, int stringonly) {
    // No keyword is interpreted yet: every request has the empty answer.
    return stringonly ? strdup("") : nullptr;
}

int do_remote_query(char *remote, char *query, int sync, int query_default) {
    // Nothing is sent to a running server yet: report failure.
    return 1;
}

void check_black_fb() {
    // Only the -xrandr code calls this, and it needs an X display.
}
