// The names of the cursor modes a viewer can be served.
#include <cstring>

#include "input/input.h"

int known_cursors_mode(const char *mode) {
    if (!mode) return 0;
    static const char *const modes[] = {"default", "arrow", "some", "most", "none"};
    for (const char *m : modes) {
        if (!strcmp(mode, m)) return 1;
    }
    return mode[0] == 'X' ? 1 : 0;
}
