// Global settings and state of window motion and the client-side cache.
#pragma once

#include "platform/keysyms.h"

// ---- client-side cache -----------------------------------------------------------------
inline int ncache = 0;                 // -ncache size
inline int ncache0 = 0;                // the size the framebuffer bands were made for
inline int ncache_default = 10;        // -ncache without a number
inline int ncache_copyrect = 0;        // -ncache_cr
inline int ncache_wf_raises = 1;       // -ncache_no_moveraise clears
inline int ncache_dt_change = 1;       // -ncache_no_dtchange clears
inline int ncache_xrootpmap = 1;       // -ncache_no_rootpixmap clears
inline int ncache_keep_anims = 0;      // -ncache_keep_anims
inline int ncache_old_wm = 0;          // -ncache_old_wm
inline int ncache_pad = 24;            // -ncache_pad
inline int ncdb = 0;                   // -debug_ncache level

// ---- wireframe ------------------------------------------------------------------------------
inline int wireframe = 1;              // -wireframe
inline char *wireframe_str = nullptr;  // -wireframe packed parameters
inline int wireframe_local = 1;        // -nowireframelocal clears
inline char *wireframe_copyrect = nullptr;  // "always", "top" or "never"
inline char *wireframe_copyrect_default = const_cast<char *>("always");
inline int got_wirecopyrect = 0;       // -wirecopyrect given

// Values parsed from the packed -wireframe string (built-in values here).
inline unsigned int wireframe_shade = 0xff;  // grey level, or a raw pixel above 255
inline int wireframe_lw = 2;                 // outline width, 1..8
inline double wireframe_frac = 0.0;          // smallest window share of the screen
inline int wireframe_top = 32, wireframe_bot = 8, wireframe_left = 8, wireframe_right = 8;
inline const char *wireframe_mods = "all";   // modifier that starts a drag, nullptr: none
inline double wireframe_t1 = 0.15, wireframe_t2 = 0.30, wireframe_t3 = 5.0, wireframe_t4 = 0.125;

// State of the drag tracker.
inline int wireframe_in_progress = 0;        // a drag is being followed
inline double last_wireframe = 0.0;          // the latest outline draw
inline unsigned long last_get_wm_frame = 0;  // the frame found at the latest press
inline double last_get_wm_frame_time = 0.0;

// ---- scroll detection settings ------------------------------------------------------------
inline int use_xrecord = 0;            // scroll detection through X RECORD
inline int noxrecord = 0;              // -noxrecord
inline char *scroll_copyrect = nullptr;  // "always", "keys", "mouse" or "never"
inline char *scroll_copyrect_default = const_cast<char *>("always");
inline int got_scrollcopyrect = 0;     // -scrollcopyrect given
inline int scrollcopyrect_min_area = 60000;  // -scr_area
inline char *scroll_skip_str = nullptr;      // -scr_skip
inline char *scroll_skip_str0 = const_cast<char *>("##Soffice.bin,##StarOffice,##OpenOffice");
inline char *scroll_good_str = nullptr;      // -scr_inc
inline char *scroll_good_str0 = const_cast<char *>("##Nomatch");
inline char *scroll_key_list_str = nullptr;  // -scr_keys
inline char *scroll_term_str = nullptr;      // -scr_term
inline char *scroll_term_str0 = const_cast<char *>("term");
inline char *max_keyrepeat_str = nullptr;    // -scr_keyrepeat
inline char *max_keyrepeat_str0 = const_cast<char *>("4-20");
inline char *scroll_copyrect_str = nullptr;  // -scr_parms

// Values parsed from the packed -scr_parms string (built-in values here).
inline int scrollcopyrect_top = 0, scrollcopyrect_bot = 64;
inline int scrollcopyrect_left = 32, scrollcopyrect_right = 32;
inline double scr_key_time = 0.02, scr_key_persist = 0.10, scr_key_bdpush_time = 0.9;
inline double scr_mouse_time = 0.03, scr_mouse_persist = 0.06, scr_mouse_bdpush_time = 0.5;
inline double scr_mouse_pointer_delay = 0.1, scr_mouse_maxtime = 5.0;

inline int max_keyrepeat_lo = 1, max_keyrepeat_hi = 40;  // -scr_keyrepeat band

// Application name lists (NULL-terminated, or nullptr when empty).
inline char **scroll_good_all = nullptr, **scroll_good_key = nullptr, **scroll_good_mouse = nullptr;
inline char **scroll_skip_all = nullptr, **scroll_skip_key = nullptr, **scroll_skip_mouse = nullptr;
inline char **scroll_term = nullptr;
// Element 0: 1 for an exclude list, 0 for an include list; then keysyms; then 0.
inline int *scroll_key_list = nullptr;

inline double max_keyrepeat_time = 0.0;  // one-shot key-repeat limit set by scroll detection
inline int xrecording = 0;             // a scroll-detection recording runs
inline int xserver_grabbed = 0;        // scroll detection holds a server grab
inline int xrecord_set_by_keys = 0;    // a key started scroll detection
inline KeySym xrecord_keysym = 0;      // ... and this was the key

// ---- input-driven pacing and drags -----------------------------------------------------------
inline int ui_skip = 10;
inline int drag_in_progress = 0;       // a pointer drag (button held) runs

// ---- CopyRect times ------------------------------------------------------------------------------
inline double last_copyrect = 0.0;
inline double last_copyrect_fix = 0.0;
inline double last_bs_restore = 0.0;
inline double last_su_restore = 0.0;

// ---- window stacking snapshot -----------------------------------------------------------------

// One window of the stacking snapshot or of the cache list; copied by value.
struct WindowEntry {
    unsigned int id = 0;           // 0 marks a free cache slot
    int fetched = 0;               // attributes refreshed since the last snapshot
    int valid = 0;                 // the window exists and x .. map_state are current
    int x = 0, y = 0;
    int width = 0, height = 0;
    int border_width = 0;
    int depth = 0;
    int win_class = 0;
    int backing_store = 0;
    int map_state = 0;             // 0 unmapped, 1 unviewable, 2 viewable
    double time = 0.0;             // last snapshot or refresh
    double bs_time = 0.0;          // backing-store copy saved
    double su_time = 0.0;          // save-under copy saved, 0 none
    double vis_obs_time = 0.0;
    double vis_unobs_time = 0.0;
    int bs_x = -1, bs_y = 0, bs_w = 0, bs_h = 0;   // cache rectangle of the backing store
    int su_x = -1, su_y = 0, su_w = 0, su_h = 0;   // cache rectangle of the save-under
    unsigned int above = 0;        // sibling last seen directly below this one
    short vis_state = -1;          // -1 unknown, 0 unobscured, 1 partly, 2 fully obscured
    short selectinput = 0;
    short map_cnt = 0, unmap_cnt = 0, vis_cnt = 0, create_cnt = 0;
};

inline WindowEntry *stack_list = nullptr;  // bottom-most first, then blackout pseudo-windows
inline int stack_list_len = 0;             // allocated entries
inline int stack_list_num = 0;             // entries in use

// ---- set while the settings are made consistent -------------------------------------------
inline int ncache_beta_tester = 0;         // the cache size was given as a negative number
