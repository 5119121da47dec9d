// Global settings and state of viewer input and the cursor.
#pragma once

#include <atomic>

#include <cstdio>
#include <ctime>

inline std::atomic<int> got_user_input{0};
inline std::atomic<int> got_pointer_input{0};
inline std::atomic<int> got_local_pointer_input{0};
inline std::atomic<int> got_pointer_calls{0};
inline std::atomic<int> got_keyboard_input{0};
inline std::atomic<int> got_keyboard_calls{0};
inline std::atomic<double> last_keyboard_time{0.0};
// Written by the viewers' pointer hooks (their own threads under -threads)
// and read by the main loop.
inline std::atomic<int> cursor_changes{0};
inline std::atomic<int> cursor_x{0}, cursor_y{0};
inline std::atomic<int> button_mask{0};
inline int cursor_shape_updates = 1;   // -nocursorshape clears
inline int show_dragging = 1;          // -nodragging clears
inline int pointer_mode = 2;           // -pointer_mode
inline int clear_mods = 0;             // -clear_mods (1), -clear_keys (2), -clear_all (3)
inline int no_autorepeat = 1;          // -norepeat (on), -repeat clears
inline FILE *pipeinput_fh = nullptr;   // the -pipeinput command

// ---- pointer mode choice and input debugging -------------------------------------------
inline int pointer_mode_max = 4;       // highest -pointer_mode
inline int got_pointer_mode = -1;      // the -pointer_mode given, -1 none
inline int debug_pointer = 0;          // -debug_pointer level
inline int debug_keyboard = 0;         // -debug_keyboard level
inline int debug_sel = 0;              // -debug_sel level
// ---- keyboard, pointer, cursor and clipboard options -----------------------------------
inline char *allowed_input_str = nullptr;   // -input
inline int grab_kbd = 0;                    // -grabkbd
inline int grab_ptr = 0;                    // -grabptr
inline int ungrab_both = 0;                 // -ungrabboth
inline int grab_always = 0;                 // -grabalways
inline int grab_local = 0;                  // -grablocal (read and set by remote control)
inline int use_modifier_tweak = 1;          // -modtweak, -nomodtweak clears
inline int got_nomodtweak = 0;
inline int use_iso_level3 = 0;              // -isolevel3
inline int use_xkb_modtweak = 0;            // -xkb
inline int got_noxkb = 0;
inline int xkbcompat = 0;                   // -xkbcompat
inline int watch_capslock = 0;              // -capslock
inline int skip_lockkeys = 0;               // -skip_lockkeys
inline char *skip_keycodes = nullptr;       // -skip_keycodes
inline int sloppy_keys = 0;                 // -sloppy_keys, each use adds 1
inline int skip_duplicate_key_events = 0;   // -skip_dups
inline int add_keysyms = 1;                 // -add_keysyms adds 1, -noadd_keysyms clears
inline char *remap_file = nullptr;          // -remap
inline int no_repeat_countdown = 2;         // -norepeat N
inline int xtrap_input = 0;                 // -xtrap
inline char *pipeinput_str = nullptr;       // -pipeinput
inline char *pointer_remap = nullptr;       // -buttonmap
inline int always_inject = 0;               // -always_inject
inline int use_xwarppointer = 0;            // -xwarppointer
inline int got_noxwarppointer = 0;
inline int show_cursor = 1;                 // -cursor, -nocursor clears
inline char *multiple_cursors_mode = nullptr;  // -cursor MODE
inline int cursor_drag_changes = 0;         // -cursor_drag
inline int alt_arrow = 1;                   // -arrow
inline int use_xfixes = 1;                  // -xfixes, -noxfixes clears
inline int alpha_threshold = 240;           // -alphacut
inline double alpha_frac = 0.33;            // -alphafrac
inline int alpha_remove = 0;                // -alpharemove
inline int alpha_blend = 1;                 // -noalphablend clears
inline int cursor_pos_updates = 1;          // -cursorpos, -nocursorpos clears
inline int got_cursorpos = 0;
inline int watch_selection = 1;             // -nosel clears
inline int watch_primary = 1;               // -noprimary clears
inline int watch_clipboard = 1;             // -noclipboard clears
inline int set_primary = 1;                 // -nosetprimary clears
inline int set_clipboard = 1;               // -nosetclipboard clears
inline char *sel_direction = nullptr;       // -seldir

// ---- set while the settings are made consistent -------------------------------------------
inline int show_multiple_cursors = 0;      // the cursor follows the desktop's windows
inline int alt_arrow_max = 6;               // highest -arrow number

// ---- when viewers last gave input ----------------------------------------------------------
// The viewers' input hooks write these times from their own threads under
// -threads; the main loop reads them to pace itself.
inline std::atomic<time_t> last_event{0};        // a viewer connected or gave input
inline std::atomic<time_t> last_input{0};        // a viewer gave input
inline std::atomic<time_t> last_local_input{0};  // the desktop's own user gave input
inline int saw_ultra_chat = 0;             // an UltraVNC chat message arrived
inline int saw_ultra_file = 0;             // an UltraVNC file transfer arrived

// ---- viewer acceptance times and the -input defaults ---------------------------------------
inline std::atomic<time_t> last_keyboard_input{0};  // a viewer typed, or connected
inline std::atomic<time_t> last_pointer_input{0};   // a viewer moved the pointer, or connected
inline char *allowed_input_normal = nullptr;     // -input letters for normal viewers
inline char *allowed_input_view_only = nullptr;  // -input letters for view-only viewers
// ---- cursor position updates ------------------------------------------------------------
// The client of the last pointer event: set by the viewers' pointer hooks
// and cleared as that viewer leaves, each on its own thread under -threads.
inline std::atomic<struct _rfbClientRec *> last_pointer_client{nullptr};

// ---- key and pointer hooks, allowed input, remapping and the -pipeinput stream -------------
inline std::atomic<int> threads_drop_input{0};  // drop all input while the framebuffer is rebuilt
inline int last_rfb_down = 0;              // the last key that reached the hook's road
inline unsigned int last_rfb_keysym = 0;
inline double last_rfb_keytime = 0.0;
inline int last_rfb_key_accepted = 0;      // the repeat limit let it through
inline double last_key_to_button_remap_time = 0.0;
inline std::atomic<int> button_mask_prev{0};   // button_mask before the last change (as button_mask)
inline double last_pointer_time = 0.0;
inline int pointer_queued_sent = 0;        // deferred pointer events sent
inline int num_buttons = -1;               // -1 until the pointer map is set up
inline char *pipeinput_opts = nullptr;     // the -pipeinput text when it carried options
inline int pipeinput_tee = 0;              // "tee": the display road runs as well
inline int pipeinput_cons_fd = -1;         // the Linux console the input goes to
inline char *pipeinput_cons_dev = nullptr;
// ---- clipboard, chat and file-transfer hooks ---------------------------------------------
inline struct _rfbClientRec *chat_window_client = nullptr;  // the running chat-window helper
inline int wsock_timeout_sock = -1;         // listener the chat-helper alarm closes
inline char chat_helper_passwd[9] = "";     // fresh for each helper launch, wiped after its login
inline int chat_helper_pid = 0;             // the helper viewer's process
// ---- pointer activity times ---------------------------------------------------------------
inline std::atomic<double> last_pointer_motion_time{0.0};  // dnow() when a viewer last moved the pointer
inline std::atomic<double> last_pointer_click_time{0.0};   // dnow() when a viewer's buttons last changed
