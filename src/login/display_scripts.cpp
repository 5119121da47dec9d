// The embedded shell scripts that find a user's display and create one.
// -display WAIT:cmd=FINDDISPLAY-print and ...FINDCREATEDISPLAY-print print
// them. These stand-ins find nothing and create nothing.

#include "login/login.h"

const char *const find_display =
    "#!/bin/sh\n"
    "echo \"find_display: finding a user's display is not available in this build.\" 1>&2\n"
    "exit 1\n";

const char *const create_display =
    "#!/bin/sh\n"
    "echo \"create_display: creating a display is not available in this build.\" 1>&2\n"
    "exit 1\n";
