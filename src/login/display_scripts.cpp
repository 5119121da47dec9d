// The embedded shell scripts that find a user's display and create one;
// their text lives in src/login/scripts and is built in by CMake.

#include "login/login.h"

#include "embedded_scripts.h"

const char *const find_display = embedded_find_display;
const char *const create_display = embedded_create_display;
