// LEAD: placeholders so this branch links on its own. Every name here is
// owned by another branch (raw sources, blackouts, option tables, input
// hooks, damage hints); delete this header's definitions and the weak
// functions in polling_placeholders.cpp when those branches are merged.
#pragma once

#include <ctime>

#include "framebuffer/framebuffer.h"

using Display = struct _XDisplay;
struct Visual;

// raw sources and the image record
inline int main_bytes_per_line = 0;
inline int flip_byte_order = 0;            // -flipbyteorder
XImage *XCreateImage_wr(Display *display, Visual *visual, unsigned int depth, int format,
                        int offset, char *data, unsigned int width, unsigned int height,
                        int bitmap_pad, int bytes_per_line);
void copy_image(XImage *dest, int x, int y, unsigned int w, unsigned int h);

// blackouts
struct BlackoutRect {
    int x1, y1, x2, y2;
};
struct TileBlackoutEntry {
    BlackoutRect bo[32];
    int cover;
    int count;
};
inline BlackoutRect blackr[100] = {};
inline int blackouts = 0;
inline TileBlackoutEntry *tile_blackout = nullptr;
inline int single_copytile = 0;            // -onetile
void zero_fb(int x1, int y1, int x2, int y2);

// cursor and input hooks
inline int show_cursor = 1;                // -cursor / -nocursor
inline time_t last_event = 0;              // set when a viewer connects or gives input
inline time_t last_input = 0;
inline time_t last_local_input = 0;
inline int saw_ultra_chat = 0;
inline int saw_ultra_file = 0;
void pointer_event(int mask, int x, int y, rfbClientPtr client);

// damage hints
inline int XD_tot = 0, XD_skip = 0;
int xdamage_hint_skip(int y);
void collect_non_X_xdamage(int x, int y, int w, int h, int call);
