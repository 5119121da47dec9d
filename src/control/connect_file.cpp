// The remote-control connect file: requests left by -remote and -connect
// are picked up from it once per main-loop turn.

#include "control/control.h"

#include "login/settings.h"

void check_connect_inputs() {
    if (unixpw_in_progress) return;
    // Requests in the file are left for the interpreter to read; nothing is
    // taken out of it until they can be carried out.
}
