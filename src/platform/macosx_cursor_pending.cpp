// The console pointer position until the console guess and cursor reader
// are in this tree: the window server's cursor location, truncated.
#include "platform/standin/standin.h"

int macosxCG_get_cursor_pos(int *x, int *y) {
    CGSConnection c = 0;
    CGPoint p{0, 0};
    if (CGSNewConnection(nullptr, &c) != kCGErrorSuccess ||
        CGSGetCurrentCursorLocation(c, &p) != kCGErrorSuccess)
        p = CGPoint{0, 0};
    *x = static_cast<int>(p.x);
    *y = static_cast<int>(p.y);
    return 1;
}
