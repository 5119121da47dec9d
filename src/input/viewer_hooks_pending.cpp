// The release-all-keys hook until the viewer-message hooks are in this tree.
#include "input/input.h"
#include "login/settings.h"

void kbd_release_all_keys(rfbClientPtr) {
    if (unixpw_in_progress) rfbLog("kbd_release_all_keys: unixpw_in_progress, skipping.\n");
}
