// LEAD: weak stand-ins so this branch links on its own; the raw-source,
// blackout, input and damage-hint branches define the real ones, which
// the linker then prefers. Delete this file when they are merged.
#include <cstdlib>
#include <cstring>

#include "framebuffer/polling_placeholders.h"

__attribute__((weak)) XImage *XCreateImage_wr(Display *, Visual *, unsigned int depth_, int format,
                                              int offset, char *data, unsigned int width,
                                              unsigned int height, int bitmap_pad,
                                              int bytes_per_line) {
    auto *xim = static_cast<XImage *>(calloc(1, sizeof(XImage)));
    if (!xim) return nullptr;
    int d = static_cast<int>(depth_);
    xim->depth = d;
    xim->bits_per_pixel = d >= 24 ? 32 : d >= 17 ? 24 : d >= 9 ? 16 : 8;
    xim->format = format;
    xim->xoffset = offset;
    xim->data = data;
    xim->width = static_cast<int>(width);
    xim->height = static_cast<int>(height);
    xim->bitmap_pad = bitmap_pad;
    xim->bytes_per_line = bytes_per_line ? bytes_per_line : xim->width * xim->bits_per_pixel / 8;
    xim->bitmap_unit = -1;
    return xim;
}

// Reads from the raw source when there is one, else from main_fb itself
// (the generated test picture never changes).
__attribute__((weak)) void copy_image(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    if (!dest) return;
    if (!w) w = static_cast<unsigned>(dest->width);
    if (!h) h = static_cast<unsigned>(dest->height);
    const char *src = raw_fb ? raw_fb : main_fb;
    if (!src) return;
    int P = bpp / 8;
    int S = main_bytes_per_line ? main_bytes_per_line : dpy_x * P;
    for (unsigned r = 0; r < h; r++)
        memmove(dest->data + r * dest->bytes_per_line, src + (y + r) * S + x * P, w * P);
}

__attribute__((weak)) void zero_fb(int, int, int, int) {}
__attribute__((weak)) void pointer_event(int, int, int, rfbClientPtr) {}
__attribute__((weak)) int xdamage_hint_skip(int) { return 0; }
__attribute__((weak)) void collect_non_X_xdamage(int, int, int, int, int) {}
