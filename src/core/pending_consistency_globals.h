// Settings that the consistency rules, the settings dump and the ssh tunnel
// read, which have no home in a subsystem's settings yet. Each keeps the
// built-in value of its option word.
#pragma once

// ---- display and capture source -------------------------------------------------------
inline char *auth_file = nullptr;          // -auth
inline int rootshift = 0;                  // -sid
inline char *clip_str = nullptr;           // -clip
inline int flash_cmap = 0;                 // -flashcmap
inline int shift_cmap = 0;                 // -shiftcmap
inline int force_indexed_color = 0;        // -forceindexed
inline int cmap8to24 = 0;                  // -8to24
inline char *cmap8to24_str = nullptr;      // -8to24 options
inline int xform24to32 = 0;                // -24to32
inline char *visual_str = nullptr;         // -visual
inline int overlay = 0;                    // -overlay
inline int overlay_cursor = 1;             // -overlay_nocursor clears
inline int scaling = 0;                    // -scale in effect
inline double scale_fac_x = 1.0;
inline double scale_fac_y = 1.0;
inline int flip_byte_order = 0;            // -flipbyteorder
inline int using_shm = 1;                  // -noshm clears
inline int single_copytile = 0;            // -onetile
inline char *blackout_str = nullptr;       // -blackout
inline int xinerama = 1;                   // -noxinerama clears
inline int xrandr = 0;                     // -xrandr
inline char *xrandr_mode = nullptr;        // -xrandr mode
inline char *pad_geometry = nullptr;       // -padgeom
inline int watch_fbpm = 0;                 // -fbpm
inline int watch_dpms = 0;                 // -dpms
inline char *screen_fixup_str = nullptr;   // -fixscreen

// ---- connections and access -------------------------------------------------------------
inline int view_only = 0;                  // -viewonly
inline int ping_interval = 0;              // -ping
inline int vnc_connect = 1;                // -vncconnect
inline char *allow_list = nullptr;         // -allow, -localhost
inline char *listen_str = nullptr;         // -listen
inline char *accept_cmd = nullptr;         // -accept
inline char *afteraccept_cmd = nullptr;    // -afteraccept
inline char *gone_cmd = nullptr;           // -gone
inline int deny_all = 0;                   // -deny_all
inline int http_try_it = 0;                // the HTTP server is tried at start-up
inline char *ssh_str = nullptr;            // -ssh
inline int remote_direct = 0;              // acting as a remote-control client

// ---- passwords --------------------------------------------------------------------------
inline int usepw = 0;                      // -usepw

// ---- input, keyboard, pointer, cursor ------------------------------------------------------
inline char *allowed_input_str = nullptr;  // -input
inline int xtrap_input = 0;                // -xtrap
inline int use_modifier_tweak = 1;         // -nomodtweak clears
inline int use_iso_level3 = 0;             // -isolevel3
inline int use_xkb_modtweak = 0;           // -xkb
inline char *skip_keycodes = nullptr;      // -skip_keycodes
inline int sloppy_keys = 0;                // -sloppy_keys
inline int skip_duplicate_key_events = 0;  // -skip_dups
inline int add_keysyms = 1;                // -add_keysyms
inline int xkbcompat = 0;                  // -xkbcompat
inline char *remap_file = nullptr;         // -remap
inline int no_repeat_countdown = 2;        // -norepeat N
inline int watch_bell = 1;                 // -nobell clears
inline int watch_selection = 1;            // -nosel clears
inline int watch_primary = 1;              // -noprimary clears
inline char *sel_direction = nullptr;      // -seldir
inline int show_cursor = 1;                // -nocursor clears
inline int show_multiple_cursors = 0;      // the cursor follows the desktop's windows
inline char *multiple_cursors_mode = nullptr;  // -cursor MODE
inline int alt_arrow = 1;                  // -arrow
inline int use_xfixes = 1;                 // -noxfixes clears
inline int alpha_threshold = 240;          // -alphacut
inline double alpha_frac = 0.33;           // -alphafrac
inline int alpha_remove = 0;               // -alpharemove
inline int alpha_blend = 1;                // -noalphablend clears
inline int cursor_pos_updates = 1;         // -nocursorpos clears
inline int use_xwarppointer = 0;           // -xwarppointer
inline int always_inject = 0;              // -always_inject
inline char *pointer_remap = nullptr;      // -buttonmap
inline int got_pointer_mode = -1;          // -pointer_mode value, -1 when not given
inline int debug_pointer = 0;              // -debug_pointer
inline int debug_keyboard = 0;             // -debug_keyboard

// ---- polling and performance ------------------------------------------------------------------
inline int tile_fuzz = 2;                  // -fuzz
inline int ncache_beta_tester = 0;         // the cache size was given as a negative number
inline int defer_update_nofb = 4;          // the defer time under -nofb
inline int grab_buster = 0;                // -grab_buster
inline char *speeds_str = nullptr;         // -speeds
inline char *wmdt_str = nullptr;           // -wmdt
inline double slow_fb = 0.0;               // -slow_fb
inline double xrefresh = 0.0;              // -xrefresh
inline int take_naps = 1;                  // -nonap clears
inline int screen_blank = 60;              // -sb
inline int xdamage_max_area = 50000;       // -xd_area
inline double xdamage_memory = 1.0;        // -xd_mem
inline double fs_frac = 0.75;              // -fs
inline int gaps_fill = 4;                  // -gaps
inline int grow_fill = 3;                  // -grow
inline char *pipeinput_str = nullptr;      // -pipeinput
