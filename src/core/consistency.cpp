// The rules that tie settings together, applied once after every option has
// been read. Each forced change is logged where it is made.
#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/startup.h"

void startup_consolidate_late(StartupState &st) {
    if (waitms < 0) waitms = 0;
    // The server library's defer time follows -defer unless it was given
    // to the library directly.
    if (!st.got_deferupdate) {
        add_vnc_arg(st, "-deferupdate");
        add_vnc_arg(st, std::to_string(defer_update).c_str());
    }
}
