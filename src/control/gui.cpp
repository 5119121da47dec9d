// The launcher of the embedded Tk GUI.

#include "control/control.h"

namespace {

// Stand-in for the Tk GUI script: wish shows why there is nothing to see.
const char *const gui_code =
    "#!/bin/sh\n"
    "# the next line restarts using wish \\\n"
    "exec wish \"$0\" \"$@\"\n"
    "puts stderr \"tavelo: the GUI is not included in this build.\"\n"
    "exit 1\n";

}  // namespace

const char *get_gui_code() {
    return gui_code;
}

void do_gui(char *opts, int delay) {
    // Without the GUI there is no port prompt to answer (got_rfbport_val
    // stays unset, which start-up takes as a cancel) and nothing to start.
}
