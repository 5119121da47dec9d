#include "input/add_keysym.h"

#include <cstring>

namespace {
KeySym added_keysyms[256];
bool first_call = true;
}  // namespace

int add_keysym(KeySym keysym) {
    if (first_call) {
        memset(added_keysyms, 0, sizeof added_keysyms);
        first_call = false;
    }
    (void)keysym;  // this build has no keyboard map to extend
    return 0;
}
