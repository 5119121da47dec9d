// Global settings and state of viewer input and the cursor.
#pragma once

#include <cstdio>

inline int got_user_input = 0;
inline int got_pointer_input = 0;
inline int got_local_pointer_input = 0;
inline int got_pointer_calls = 0;
inline int got_keyboard_input = 0;
inline int got_keyboard_calls = 0;
inline double last_keyboard_time = 0.0;
inline int cursor_changes = 0;
inline int cursor_x = 0, cursor_y = 0;
inline int button_mask = 0;
inline int cursor_shape_updates = 1;   // -nocursorshape clears
inline int show_dragging = 1;          // -nodragging clears
inline int pointer_mode = 2;           // -pointer_mode
inline int clear_mods = 0;             // -clear_mods (1), -clear_keys (2), -clear_all (3)
inline int no_autorepeat = 0;          // -norepeat
inline FILE *pipeinput_fh = nullptr;   // the -pipeinput command

// ---- pointer mode choice and input debugging -------------------------------------------
inline int pointer_mode_max = 4;       // highest -pointer_mode
inline int got_pointer_mode = -1;      // the -pointer_mode given, -1 none
inline int debug_pointer = 0;          // -debug_pointer level
inline int debug_keyboard = 0;         // -debug_keyboard level
inline int debug_sel = 0;              // -debug_sel level
