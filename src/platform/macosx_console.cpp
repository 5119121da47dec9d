// The console backend's entry points used by the core, and placeholders
// for the pieces of the backend that are not in this build yet.
#include "platform/macosx.h"
#include "platform/platform.h"
