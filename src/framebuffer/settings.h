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

// ---- scaling, rotation, change marking and blackouts --------------------------
inline char *scale_str = nullptr;          // -scale
inline char *scale_cursor_str = nullptr;   // -scale_cursor
inline char *rotating_str = nullptr;       // -rotate
inline char *blackout_str = nullptr;       // -blackout
inline int scaling = 0;                    // the served framebuffer is a scaled copy
inline double scale_fac_x = 1.0, scale_fac_y = 1.0;
inline int scaling_blend = 1;              // 0 "nb", 1 blend, 2 "fb"
inline int scaling_nomult4 = 0;            // ":n4"
inline int scaling_pad = 0;                // ":pad"
inline int scaling_interpolate = 0;        // ":in"
inline int scaling_copyrect = 1;           // ":cr" / ":nocr"
inline int scale_numer = 0, scale_denom = 0;
inline int scaling_cursor = 0;
inline double scale_cursor_fac_x = 1.0, scale_cursor_fac_y = 1.0;
inline int scaling_cursor_blend = 1;
inline int scaling_cursor_interpolate = 0;
inline int scale_cursor_numer = 0, scale_cursor_denom = 0;
inline int scaled_x = 0, scaled_y = 0;     // served size before rotation when scaling
inline int rotating = 0;                   // rotation mode 0..7
inline int rotating_same = 1;              // 1 when the rotation keeps width and height
inline int rotating_cursors = 0;           // cursor shapes are rotated too
inline char *rot_fb = nullptr;             // the rotated copy served with -rotate
inline char *cmap8to24_fb = nullptr;       // 32-bit rendering of an indexed display
inline int cmap8to24 = 0;                  // -8to24
inline int indexed_color = 0;              // the served format uses a colour map
inline int main_bytes_per_line = 0, rfb_bytes_per_line = 0, rot_bytes_per_line = 0;
inline unsigned long main_red_mask = 0, main_green_mask = 0, main_blue_mask = 0;
inline int single_copytile = 0;            // copy tiles one at a time
struct BlackoutRect {
    int x1, y1, x2, y2;                    // display pixels, right and bottom exclusive
};
struct TileBlackoutEntry {
    BlackoutRect bo[32];                   // parts of the blackouts inside the tile
    int cover;                             // 0 clear, 1 partly hidden, 2 wholly hidden
    int count;                             // valid entries of bo
};
inline BlackoutRect blackr[100] = {};
inline int blackouts = 0;
inline int blackout_ptr = 0;               // "noptr": the pointer is held out
inline TileBlackoutEntry *tile_blackout = nullptr;  // one per tile
