// Input targets and event checks of the other backends.
#include "platform/platform.h"

