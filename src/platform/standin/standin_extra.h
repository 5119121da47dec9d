// What the console backend needs of the stand-in beyond the platform calls.
#pragma once

#include <string>

// The directory that stands for the console's file-system root when the
// backend runs a system program by its absolute path: TAVELO_STANDIN_DIR's
// "root" folder when the control directory is set, else "" (the real root).
std::string standin_system_root();
