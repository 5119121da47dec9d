// Test hooks that put the console backend back to the state of a fresh
// process, so that one test binary can run it many times over.
#include "platform/macosx_state.h"
#include "platform/settings.h"
#include "platform/standin/standin.h"

void macosx_input_reset() {
    macosx_input_state = MacInputState{};
    macosx_click_frame = 0;
    macosx_set_click_geometry({});
}

void macosx_windows_reset() {
    macwinmax = 0;
    macosx_windows_state = MacWindowsState{};
}

void macosx_pasteboard_reset() {
    if (macosx_pasteboard_lock) NSLock_lock(macosx_pasteboard_lock);
    if (macosx_pasteboard_state.pbstr) NSString_release(macosx_pasteboard_state.pbstr);
    macosx_pasteboard_state = MacPasteboardState{};
    if (macosx_pasteboard_lock) NSLock_unlock(macosx_pasteboard_lock);
}
