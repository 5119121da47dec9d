// Settings that the help text reports and whose homes are being written in
// other parts of the tree; each is defined once here until it moves.
#pragma once

inline int view_only = 0;                   // -viewonly
inline int vnc_connect = 1;                 // -vncconnect, -novncconnect
inline int xinerama = 1;                    // -xinerama, -noxinerama
inline int use_modifier_tweak = 1;          // -modtweak, -nomodtweak
inline int skip_duplicate_key_events = 0;   // -skip_dups, -noskip_dups
inline int add_keysyms = 1;                 // -add_keysyms, -noadd_keysyms
inline int alt_arrow_max = 6;               // highest -arrow number
inline int alt_arrow = 1;                   // -arrow
inline int alpha_threshold = 240;           // -alphacut
inline double alpha_frac = 0.33;            // -alphafrac
inline int cursor_pos_updates = 1;          // -cursorpos, -nocursorpos
inline int pointer_mode_max = 4;            // highest -pointer_mode
inline int take_naps = 1;                   // -nap, -nonap
inline int screen_blank = 60;               // -sb
inline int watch_fbpm = 0;                  // -nofbpm, -fbpm
inline int watch_dpms = 0;                  // -nodpms, -dpms
inline int xdamage_max_area = 50000;        // -xd_area
inline double xdamage_memory = 1.0;         // -xd_mem
inline double fs_frac = 0.75;               // -fs
inline int gaps_fill = 4;                   // -gaps
inline int grow_fill = 3;                   // -grow
inline int tile_fuzz = 2;                   // -fuzz
inline int scaling_copyrect = 1;            // -scale ...:cr / :nocr
