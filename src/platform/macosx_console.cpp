// The console backend's entry points used by the core, and placeholders
// for the pieces of the backend that are not in this build yet.
#include "platform/macosx.h"
#include "platform/platform.h"

// The cursor store: the fetched console cursor has nowhere to go until the
// cursor machinery is built; its own definitions take precedence.
__attribute__((weak)) int get_cursor_serial(int) { return 0; }
__attribute__((weak)) int store_cursor(int, unsigned long *, int, int, int, int, int) { return 0; }
