// The client-side cache driver: keeps window contents in the off-screen
// bands below the visible screen.

#include "windows/windows.h"

int check_ncache(int reset, int mode) {
    // The cache is set up by the window-event intake of the console; until
    // it has been, every call (the reset form included) returns at once.
    return 0;
}
