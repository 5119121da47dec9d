// Where the simulated console's system programs are found.
#include <cstdlib>

#include "platform/standin/standin.h"

// The control directory's "root" folder when TAVELO_STANDIN_DIR is set, so
// that a test can put its own program where the backend looks; without a
// control directory, the real root.
std::string macosx_system_root() {
    const char *dir = getenv("TAVELO_STANDIN_DIR");
    if (!dir || !*dir) return "";
    return std::string(dir) + "/root";
}
