// Global settings and state of the framebuffer and screen polling subsystem.
#pragma once

#include <rfb/rfb.h>

inline rfbScreenInfoPtr screen = nullptr;  // the LibVNCServer screen
inline char *main_fb = nullptr;            // the server's copy of the display
inline char *rfb_fb = nullptr;             // what LibVNCServer serves
inline char *raw_fb = nullptr;             // the raw source's copy buffer
inline char *fake_fb = nullptr;            // the -padgeom blank framebuffer
inline char *raw_fb_str = nullptr;         // -rawfb source
inline char *use_dpy = nullptr;            // -display
inline int wdpy_x = 0, wdpy_y = 0;         // whole source
inline int dpy_x = 0, dpy_y = 0;           // served source area
inline int bpp = 0, depth = 0;
inline int tile_x = 32, tile_y = 32;       // tile size
inline int ntiles_x = 0, ntiles_y = 0;
inline int tile_shm_count = 0;
inline int single_copytile_count = 0;
inline int nofb = 0;                       // -nofb
inline int use_snapfb = 0;                 // -snapfb
inline int use_xdamage = 1;                // damage hints on by default
inline int xdamage_present = 0;
inline int do_copy_screen = 0;             // copy the whole screen next turn
inline int nap_ok = 0;                     // polling may nap on an idle screen
inline long last_fb_bytes_sent = 0;        // last whole second data went out
inline int use_solid_bg = 0;               // -solid
inline char *solid_str = nullptr;
inline int subwin = 0;                     // -id window
inline int freeze_when_obscured = 0;
inline int subwin_obscured = 0;

// ---- bell options ------------------------------------------------------------------------
inline int watch_bell = 1;                 // -nobell clears
inline int sound_bell = 1;                 // -nobell clears
