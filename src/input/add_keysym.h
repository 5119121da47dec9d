// Keysyms added to the keyboard map at run time.
#pragma once

#include "platform/keysyms.h"

// Adds keysym to the map when it is missing; 0 when no keycode was added.
// The first call clears the table of added keysyms.
int add_keysym(KeySym keysym);
