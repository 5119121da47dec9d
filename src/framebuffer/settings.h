// Global settings and state of the framebuffer and screen polling subsystem.
#pragma once

#include <rfb/rfb.h>

#include <atomic>

inline rfbScreenInfoPtr screen = nullptr;  // the LibVNCServer screen
inline char *main_fb = nullptr;            // the server's copy of the display
inline char *rfb_fb = nullptr;             // what LibVNCServer serves
inline char *raw_fb = nullptr;             // the raw source's copy buffer
inline char *fake_fb = nullptr;            // the -padgeom blank framebuffer
inline char *raw_fb_str = nullptr;         // -rawfb source
inline int raw_fb_back_to_X = 0;           // a rebuild that leaves the raw source is running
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
// Counts framebuffer rebuilds. A rebuilt framebuffer may land at the very
// address of the one it replaces, so only this count tells a caller that
// everything it held of the old one (sizes, tiles, images) is gone.
inline std::atomic<unsigned long> fb_rebuilds{0};
inline int nap_ok = 0;                     // polling may nap on an idle screen
inline long last_fb_bytes_sent = 0;        // last whole second data went out
inline int use_solid_bg = 0;               // -solid
inline char *solid_str = nullptr;
inline int subwin = 0;                     // -id window
inline int freeze_when_obscured = 0;
inline int subwin_obscured = 0;
// ---- capture source and picture shaping options ----
inline int rootshift = 0;                  // -sid: the window's origin follows the root
inline int subwin_wait_mapped = 0;         // -waitmapped
inline char *clip_str = nullptr;           // -clip WxH+X+Y
inline int flash_cmap = 0;                 // -flashcmap
inline int shift_cmap = 0;                 // -shiftcmap
inline int force_indexed_color = 0;        // -notruecolor
inline int advertise_truecolor = 0;        // -advertise_truecolor
inline int advertise_truecolor_reset = 0;  // -advertise_truecolor reset
inline char *visual_str = nullptr;         // -visual
inline int overlay = 0;                    // -overlay
inline int overlay_cursor = 1;             // 0 -overlay_nocursor, 2 -overlay_yescursor
inline int cmap8to24 = 0;                  // -8to24
inline char *cmap8to24_str = nullptr;      // -8to24 options
inline int xform24to32 = 0;                // -24to32
inline char *scale_str = nullptr;          // -scale, -geometry
inline char *scale_cursor_str = nullptr;   // -scale_cursor
inline int using_shm = 1;                  // -noshm clears
inline int flip_byte_order = 0;            // -flipbyteorder
inline int single_copytile = 0;            // -onetile
inline char *blackout_str = nullptr;       // -blackout
inline int xinerama = 1;                   // -noxinerama clears
inline int xrandr = 0;                     // -xrandr
inline char *xrandr_mode = nullptr;        // -xrandr mode
inline int xrandr_maybe = 1;               // -noxrandr clears
inline char *rotating_str = nullptr;       // -rotate
inline char *pad_geometry = nullptr;       // -padgeom WxH
inline char *freqtab = nullptr;            // -freqtab
inline int screen_blank = 60;              // -sb seconds
inline int watch_fbpm = 0;                 // -nofbpm
inline int watch_dpms = 0;                 // -nodpms
inline int force_dpms = 0;                 // -forcedpms
inline int client_dpms = 0;                // -clientdpms
inline int no_ultra_dpms = 0;              // -noserverdpms
inline int no_ultra_ext = 0;               // -noultraext

// ---- polling and damage-hint tuning ----------------------------------------------------------
inline double slow_fb = 0.0;               // -slow_fb: extra seconds between polls
inline double xrefresh = 0.0;              // -xrefresh: seconds between full refreshes
inline int take_naps = 1;                  // -nap, -nonap
inline double fs_frac = 0.75;              // -fs: changed share that makes a full copy
inline int gaps_fill = 4;                  // -gaps
inline int grow_fill = 3;                  // -grow
inline int tile_fuzz = 2;                  // -fuzz
inline int xdamage_max_area = 50000;       // -xd_area
inline double xdamage_memory = 1.0;        // -xd_mem
inline int debug_xdamage = 0;              // -debug_xdamage level
inline char *screen_fixup_str = nullptr;   // -fixscreen
inline int grab_buster = 0;                // -grab_buster

// ---- bell options ------------------------------------------------------------------------
inline int watch_bell = 1;                 // -nobell clears
inline int sound_bell = 1;                 // -nobell clears

// ---- set while the settings are made consistent -------------------------------------------
inline int scaling = 0;                    // -scale in effect
inline double scale_fac_x = 1.0;
inline double scale_fac_y = 1.0;
inline int defer_update_nofb = 4;          // the defer time under -nofb

// ---- raw framebuffer sources, the image record and the served screen -----------
struct XImage;
inline char *raw_fb_full_str = nullptr;    // the -rawfb string after aliases and guessers
inline char *raw_fb_addr = nullptr;        // mapped, attached or borrowed source memory
inline int raw_fb_fd = -1;                 // descriptor of the source file or device
inline long long raw_fb_mmap = 0;          // length mapped or attached
inline long long raw_fb_seek = 0;          // length of a source read with pread
inline int raw_fb_shm = 0;                 // attached as System V shared memory
inline int raw_fb_offset = 0;              // byte offset of the first pixel
inline int raw_fb_bytes_per_line = 0;      // row stride of the source
inline int raw_fb_native_bpp = 0;          // source bits per pixel as given (may be below 8)
inline unsigned long raw_fb_native_red_mask = 0;
inline unsigned long raw_fb_native_green_mask = 0;
inline unsigned long raw_fb_native_blue_mask = 0;
inline short raw_fb_native_red_shift = 100, raw_fb_native_green_shift = 100,
             raw_fb_native_blue_shift = 100;
inline short raw_fb_native_red_max = 0, raw_fb_native_green_max = 0, raw_fb_native_blue_max = 0;
inline int raw_fb_expand_bytes = 1;        // bytes per served pixel below 8 bits per pixel
inline int raw_fb_swap16 = 0;              // 16-bit pixels are byte-swapped as they are read
inline XImage *raw_fb_image = nullptr;     // the source's image record
inline char *snap_fb = nullptr;            // -snapfb snapshot buffer
inline XImage *snap = nullptr;             // and its image record
inline int rawfb_dev_video = 0;            // the source is a video device
inline int off_x = 0, off_y = 0;
inline int cdpy_x = 0, cdpy_y = 0;         // the -clip rectangle
inline int coff_x = 0, coff_y = 0;
inline int clipshift = 0;                  // a -clip rectangle is in force
inline char *raw_fb_pixfmt = nullptr;      // colour map hint of a raw source
inline char *rot_fb = nullptr;             // rotated copy served with -rotate
inline char *cmap8to24_fb = nullptr;       // 32-bit rendering of an indexed display
inline int main_bytes_per_line = 0;
inline int rfb_bytes_per_line = 0;
inline int rot_bytes_per_line = 0;
inline int indexed_color = 0;
inline unsigned long main_red_mask = 0, main_green_mask = 0, main_blue_mask = 0;
inline unsigned short main_red_max = 0, main_green_max = 0, main_blue_max = 0;
inline unsigned short main_red_shift = 0, main_green_shift = 0, main_blue_shift = 0;
inline int scaling_copyrect = 1;            // -scale ...:cr / :nocr

// ---- polling engine and tile grid --------------------------------------------------------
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
inline int xdamage_tile_count = 0;         // tiles the damage hints marked this pass

// ---- scaling, rotation, change marking and blackouts --------------------------
inline int scaling_blend = 1;              // 0 "nb", 1 blend, 2 "fb"
inline int scaling_nomult4 = 0;            // ":n4"
inline int scaling_pad = 0;                // ":pad"
inline int scaling_interpolate = 0;        // ":in"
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

// ---- damage hints ---------------------------------------------------------------------------
inline int XD_tot = 0, XD_skip = 0;        // scan lines considered / skipped by hints
// ---- damage memory ----
inline sraRegionPtr *xdamage_regions = nullptr;   // the ring, ended by a null entry
inline int xdamage_ticker = -1;                   // the current ring slot
inline double xdamage_scheduled_mark = 0.0;       // when scheduled re-hints apply, 0 none
inline sraRegionPtr xdamage_scheduled_mark_region = nullptr;
inline int XD_des = 0;                            // tiles newly damage-marked since the report
inline int xdamage_direct_count = 0;              // rectangles copied directly this tick
// ---- solid background ---------------------------------------------------------------------
inline int solid_macosx_pid = 0;           // the console's solid-background helper, 0 none

// ---- framebuffer modes, fix-ups, snapshots and text consoles ----
inline time_t pad_geometry_time = 0;       // when the -padgeom blank framebuffer went in
inline double screen_fixup_V = 0.0;        // -fixscreen V=: seconds between full refreshes
inline double screen_fixup_C = 0.0;        // -fixscreen C=: refresh this long after a CopyRect
inline double screen_fixup_X = 0.0;        // -fixscreen X=: seconds between full re-reads
inline double screen_fixup_8 = 0.0;        // -fixscreen 8=: not acted on
