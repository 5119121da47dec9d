// The stand-in's file-system root for the system programs the backend runs.
#include "platform/standin/standin_extra.h"

#include <cstdlib>

std::string standin_system_root() {
    const char *dir = getenv("TAVELO_STANDIN_DIR");
    if (!dir || !*dir) return "";
    return std::string(dir) + "/root";
}
