// TEMPORARY stand-in for the no-password banner until the help texts land;
// delete this file when src/core/help_text.cpp provides the real one.
#include "core/help_text.h"

#include <rfb/rfb.h>

void nopassword_warning_msg(int localhost) {
    rfbLog("WARNING: the VNC server is running without a password%s.\n",
           localhost ? " (localhost only)" : "");
}
