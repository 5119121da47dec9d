// Pointer hand-off between displays: the server walks its pointer over a
// screen edge in the pattern that makes a pointer-sharing program (xattach,
// x2x) jump to the next display or back, and checks the grabs that such a
// program takes, retrying a walk whose check failed.
#pragma once

#include <string>
#include <vector>

struct KeywordCall;

// The words of a "vev_xattach:" request.
struct XattachArgs {
    enum Edge { NoEdge, Up, Down, Left, Right } edge = NoEdge;
    enum Mode { NoMode, MasterToSlave, SlaveToMaster } mode = NoMode;
    bool grab_check = true;   // "nograbcheck" clears
    bool if_needed = false;   // "ifneeded"
    int shift = 20;
    int final_x = 30, final_y = 30;
    int extra_x = -1, extra_y = -1;   // "extra_move=": none unless both >= 0
    int dt_ms = 40;
};
XattachArgs parse_xattach_args(const char *args);

// One pointer position of the walk and the pause after it.
struct XattachStep {
    int x, y;
    long pause_us;
};
// The positions of a walk over a W x H screen, with their pauses, through
// the final (and extra) position.
std::vector<XattachStep> xattach_walk(const XattachArgs &a, int W, int H);

// Moves the pointer (no buttons) as if nobody's viewer had; negative
// coordinates are skipped.
void pmove(int x, int y);
// Whether the display's pointer and keyboard are grabbed: 1, 0, or -1 when
// that cannot be read (always, without an X display).
void grab_state(int *pointer, int *keyboard);
// One walk with its grab checks; init is the state before the first walk
// (-1, -1 until read). A newly allocated result text.
char *vev_xattach(const char *args, int init[2]);
// The whole request: an item that begins "vev_xattach", answered as
// "ans=vev_xattach:ARGS:RESULT" after the tries it asks for.
std::string vev_xattach_answer(const char *item);
// The keyword row's handler (queries and commands alike).
void kw_vev_xattach(KeywordCall &c);
