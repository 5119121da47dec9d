// Input-driven pacing of the screen poll: decides whether the main loop
// polls now or first takes in more of the viewer input that is arriving.

#include "windows/windows.h"

int check_user_input(double dt, double dtr, int tile_diffs, int *cnt) {
    // The pointer modes and the drag tracker build on the console's window
    // list; until they run, the main loop always polls now.
    return 0;
}
