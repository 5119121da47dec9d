// Minimal form: no periodic repair is scheduled yet.
#include "framebuffer/fixscreen.h"

void parse_fixscreen() {}
