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

// ---- polling engine and tile grid --------------------------------------------------------
inline double fs_frac = 0.75;              // -fs: changed share that makes a whole-screen copy
inline int tile_fuzz = 2;                  // -fuzz: width of a tile's edge strips
inline int grow_fill = 3;                  // -grow
inline int gaps_fill = 4;                  // -gaps
inline int take_naps = 1;                  // -nap, -nonap
inline double slow_fb = 0.0;               // -slow_fb: least seconds between passes
inline int screen_blank = 60;              // -sb
inline int ping_interval = 0;              // -ping
inline int naptile = 4;                    // fewer changed tiles than this is a quiet pass
inline int napfac = 4;                     // a quiet-screen nap is napfac x waitms ...
inline int napmax = 1500;                  // ... but at most this many ms
inline int no_fbu_blank = 30;              // seconds without updates sent before naps
struct XImage;
struct TileChangeBox {                     // where in a tile the change lies
    short first_line, last_line;
    short first_x, last_x;                 // -1 when not determined
    short left_diff, right_diff, top_diff, bot_diff;
};
struct UpdateHint {
    int x, y, w, h;
};
inline int ntiles = 0;
inline int fs_factor = 0;                  // stripes of a whole-screen read, 0 = none
inline unsigned char *tile_has_diff = nullptr;
inline unsigned char *tile_has_xdamage_diff = nullptr;
inline unsigned char *tile_row_has_xdamage_diff = nullptr;
inline unsigned char *tile_tried = nullptr;
inline unsigned char *tile_copied = nullptr;
inline TileChangeBox *tile_region = nullptr;
inline UpdateHint *hint_list = nullptr;
inline XImage *scanline = nullptr;         // polling images
inline XImage *fullscreen = nullptr;
inline XImage *snaprect = nullptr;
inline XImage **tile_row = nullptr;        // [1..ntiles_x]
struct ShmSegmentRecord {                  // X11 shared memory only; unused here
    int shmid, shmaddr, readOnly;
};
inline ShmSegmentRecord scanline_shm = {-1, -1, 0};
inline ShmSegmentRecord fullscreen_shm = {-1, -1, 0};
inline ShmSegmentRecord snaprect_shm = {-1, -1, 0};
inline ShmSegmentRecord *tile_row_shm = nullptr;
inline int scan_count = 0;                 // index into the scan-line order
inline int scan_in_progress = 0;
inline int fb_copy_in_progress = 0;        // the pointer hook reads it
inline int nap_diff_count = 0;
inline int xdamage_tile_count = 0;         // LEAD: owned by the damage hints
