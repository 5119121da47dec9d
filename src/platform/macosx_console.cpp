// The console backend's entry points used by the core.
#include "platform/platform.h"

void macosxCG_fini() {}

// No console backend reports a pointer or a cursor shape in this build.
int macosx_get_cursor_pos(int *, int *) { return 0; }
int macosx_get_cursor() { return -1; }
