// The console backend's entry points used by the core.
#include "platform/platform.h"

void macosxCG_fini() {}

int macosx_xquerytree(Window, Window *, Window *, Window **, unsigned int *) { return 0; }
