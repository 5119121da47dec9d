// Viewer input helpers that have nothing to do without a display.
#include "input/input.h"
