// The -unixpw login screen: the prompt drawn into the framebuffer, the
// keystrokes of the login viewer, and the end of a refused login.

#include "login/login.h"

#include <rfb/rfb.h>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"

void unixpw_screen(int init) {
    // The prompt is drawn with the library's bitmap fonts once the login
    // conversation exists; until then the screen is left as it is.
}

int unixpw_keystroke(int down, rfbKeySym keysym, int init) {
    if (init) {
        // A new login (or a new attempt) starts undenied.
        unixpw_denied = 0;
        return 0;
    }
    // No user name or password is taken yet: no login can succeed, and the
    // main loop's time-out ends it through unixpw_deny.
    return 0;
}

void unixpw_verify_screen(char *user, char *pass) {
    // Until the login outcome is in place a login is never accepted.
    unixpw_deny();
}

void unixpw_deny() {
    rfbLog("unixpw_deny: %d, %d\n", unixpw_denied, unixpw_in_progress);
    if (!unixpw_denied) unixpw_denied = 1;

    if (unixpw_client) {
        rfbClientPtr cl = unixpw_client;
        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
        rfbPE(-1);
    }

    unixpw_in_progress = 0;
    if (screen) screen->permitFileTransfer = unixpw_file_xfer_save;
    tightfilexfer = unixpw_tightvnc_xfer_save;
    if (tightfilexfer) {
        rfbLog("rfbRegisterTightVNCFileTransferExtension: 2\n");
        rfbRegisterTightVNCFileTransferExtension();
    }
    unixpw_client = nullptr;

    if (screen) copy_screen();
}
