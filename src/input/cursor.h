// Cursor slots: the built-in shapes and the exact desktop shapes that viewers
// are shown, their conversion to LibVNCServer cursors, and the pointer
// position sent to viewers that draw the cursor themselves.
#pragma once

#include <rfb/rfb.h>

#include <cstdint>
#include <ctime>

#include "core/held_mutex.h"

// One cursor picture. shape and mask are width x height characters, row by
// row: 'x' marks a set pixel, a blank an unset one (LibVNCServer counts any
// non-blank character as set). With reverse 0 shape pixels are white and
// outline (mask-only) pixels black; reverse 1 swaps them.
struct CursorSlot {
    char *shape;
    char *mask;
    int width, height;
    int hot_x, hot_y;
    int reverse;
    rfbCursorPtr cursor;   // built from this slot; NULL until built
};

constexpr int CURSOR_SLOTS = 32;
constexpr int FIRST_EXACT_SLOT = 8;    // slots 8..23 cache desktop shapes
constexpr int EXACT_SLOT_END = 24;

// The table the screen's cursor is chosen from (all NULL before the first
// setup_cursors_and_push).
extern CursorSlot *cursors[CURSOR_SLOTS];

// Built-in pictures; their strings are constant data.
extern CursorSlot cur_empty, cur_dot, cur_arrow, cur_arrow2, cur_arrow3, cur_arrow4, cur_arrow5,
    cur_arrow6, cur_root, cur_fleur, cur_xterm, cur_plus;
// The picture -arrow N selects (1..alt_arrow_max; anything else is 1).
CursorSlot *arrow_for(int n);

// The clock of the exact-shape cache (time(NULL); tests replace it).
extern time_t (*cursor_now)();

void setup_cursors_and_push();
void first_cursor();
int get_which_cursor();
int get_exact_cursor(int init);
int get_cursor_serial(int mode);
// pixels are 0xAARRGGBB values of bits (32) bits each; they are rotated in
// place when cursors rotate with the framebuffer.
int store_cursor(int serial, uint32_t *pixels, int w, int h, int bits, int xhot, int yhot);
// Whether a w x h shape fits in one of the server library's updates at any
// viewer's pixel size; otherwise the factor (same on both axes) that makes it.
bool cursor_shape_fits(int w, int h);
double cursor_fit_factor(int w, int h);
rfbCursorPtr pixels2curs(const uint32_t *pixels, int w, int h, int xhot, int yhot, int Bpp);
// Frees a cursor built here with all its pixel data (the cleanup flags are
// off, so LibVNCServer never does).
void free_cursor(rfbCursorPtr c);
void set_rfb_cursor(int which);
int set_cursor(int x, int y, int which);
void set_no_cursor();
void set_warrow_cursor();
void cursor_position(int x, int y);
void set_cursor_was_changed(rfbScreenInfoPtr s);
void restore_cursor_shape_updates(rfbScreenInfoPtr s);
int cursor_noshape_updates_clients(rfbScreenInfoPtr s);
int cursor_shape_updates_clients(rfbScreenInfoPtr s);
int cursor_pos_updates_clients(rfbScreenInfoPtr s);
void curs_copy(CursorSlot *dst, const CursorSlot *src);
void initialize_xfixes();

// Under -threads the library's viewer threads draw the cursor into the
// served framebuffer, and take it out again, while they send an update to a
// viewer that does not draw its own cursor; they hold the screen's cursor
// mutex while they do. Our own writes into that memory (and the compares
// that decide them) hold the same mutex, so neither side sees the other's
// half-written rows. Null without -threads or without a screen: then the
// cursor is drawn on the main thread, between our writes.
pthread_mutex_t *framebuffer_write_mutex();

// Holds framebuffer_write_mutex() for a scope (nothing when it is null, or
// when the memory written is not the one served).
class FramebufferWriteLock : public HeldMutex {
public:
    explicit FramebufferWriteLock(bool served = true)
        : HeldMutex(served ? framebuffer_write_mutex() : nullptr) {}
};
