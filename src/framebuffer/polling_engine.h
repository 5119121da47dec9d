// The change finder behind each polling pass: line scans, tile copies, edge
// growth, islands, gaps and the hint rectangles. Everything it touches is
// reached through a PollContext, so a test can drive it with two plain
// buffers (a source and a main_fb copy) and no LibVNCServer at all.
#pragma once

#include <pthread.h>

#include <functional>
#include <vector>

#include "framebuffer/framebuffer.h"


// Line offsets within a 32-line band, in the order successive passes use them:
// each pass samples a line far from those sampled recently, so every line is
// compared once in 32 passes.
extern const int scanlines[32];

struct PollContext {
    // The display and the server's copy of it.
    int dpy_x = 0, dpy_y = 0;
    int Bpp = 4;                       // bytes per pixel
    char *main_fb = nullptr;
    int main_bpl = 0;

    // Tile grid.
    int tile_x = 32, tile_y = 32;
    int ntiles_x = 0, ntiles_y = 0, ntiles = 0;

    // Tuning.
    int tile_fuzz = 2;
    int grow_fill = 3;
    int gaps_fill = 4;
    double fs_frac = 0.75;
    int fs_factor = 0;                 // 0: no whole-screen copies
    int single_copytile = 0;

    // Per-tile arrays of one pass (ntiles entries; the row array ntiles_y).
    unsigned char *tile_has_diff = nullptr;
    unsigned char *tile_has_xdamage_diff = nullptr;
    unsigned char *tile_row_has_xdamage_diff = nullptr;
    unsigned char *tile_tried = nullptr;
    unsigned char *tile_copied = nullptr;
    TileChangeBox *tile_region = nullptr;
    UpdateHint *hint_list = nullptr;   // room for ntiles hints
    int hint_count = 0;                // hints stored by the last pass

    // Blackouts cut per tile; nullptr or blackouts == 0 when there are none.
    const TileBlackoutEntry *tile_blackout = nullptr;
    int blackouts = 0;

    // Damage hints: damage-marked tiles of this pass, and the line filter.
    int xdamage_tile_count = 0;
    std::function<bool(int y)> hint_skip;   // empty: hints off, nothing skipped
    int XD_tot = 0, XD_skip = 0;            // lines considered / skipped

    // Polling images.
    XImage *scanline = nullptr;
    XImage *fullscreen = nullptr;
    XImage **tile_row = nullptr;            // [1..ntiles_x]
    int tile_shm_count = 0;

    // Reads the display rectangle (x, y, w, h) into img from its first byte;
    // a negative result is a failed read.
    std::function<int(XImage *img, int x, int y, int w, int h)> read;
    // Where the display's own memory can be compared and copied as it is
    // (mapped or borrowed memory in the served format, nothing to blank):
    // the address of pixel (x, y) and the bytes between its rows. Empty, or
    // false, when the pixels must be read into an image first.
    std::function<bool(int x, int y, const char **data, int *bytes_per_line)> in_place;
    // A login screen hides the display: nothing is read or copied.
    std::function<bool()> suspended;
    // Tells the viewers a rectangle (x1, y1, x2, y2, exclusive) changed.
    std::function<void(int x1, int y1, int x2, int y2)> mark;
    // Blanks the blackout rectangles in main_fb after a whole-screen copy.
    std::function<void()> blank_blackouts;
    // Lets queued pointer input through after the framebuffer was rewritten.
    std::function<void()> flush_pointer;

    int debug_tiles = 0;
    pthread_mutex_t *lock = nullptr;        // held around every display read
    pthread_mutex_t *fb_lock = nullptr;     // held around compares with and writes into main_fb
    int *scan_in_progress = nullptr;        // flags other threads read
    int *fb_copy_in_progress = nullptr;

    // Per-run scratch of copy_tiles, indexed from 1; follows ntiles_x.
    std::vector<int> first_line, last_line;
    std::vector<short> left_diff, right_diff;
    int run_arrays_for = -1;
};

// Outcome of the copying half of a pass.
struct PollOutcome {
    int count = 0;          // changed tiles at the end of the pass
    bool aborted = false;   // a read failed or a login screen appeared
    bool full_copy = false; // the whole screen was copied and marked
};

// Clears the per-tile arrays of a pass.
void poll_clear_marks(PollContext &c);

// Compares lines ystart, ystart+32, ... with main_fb and marks tiles whose
// segment differs; the count, or -1 when a read failed.
int scan_display(PollContext &c, int ystart, int rescan);

// Tiles the damage hints marked join the changed tiles; returns the new count.
int poll_add_damage_tiles(PollContext &c, int n);

// Everything after the first line scan: rescans, the whole-screen copy or the
// tile copies with their growth heuristics, and the hints, each marked.
PollOutcome poll_copy_changes(PollContext &c, int scan_count, int n);

// One horizontal run of n tiles: 1 changed, 0 not, -1 read failure.
int copy_tiles(PollContext &c, int tx, int ty, int n);
// The whole display into main_fb in fs_factor stripes, then marked: 0 or -1.
int copy_screen_frame(PollContext &c);
int island_try(PollContext &c, int x, int y, int u, int v, int *run);
int gap_try(PollContext &c, int x, int y, int *gap, int *seen, int along_x);
// Builds the hint rectangles from the copied tiles; returns how many.
int build_hints(PollContext &c);

// Copies rows rows of row_bytes each between two images with their own
// strides; a large copy is shared out among a few threads.
void copy_rows(char *dst, long dst_bpl, const char *src, long src_bpl, size_t row_bytes, int rows);
// How many bands (threads, the caller's included) copy_rows would use.
unsigned copy_rows_bands(size_t row_bytes, int rows);
