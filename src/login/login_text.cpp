// Text drawn into the served framebuffer, one glyph cell at a time.

#include "login/login_text.h"

#include <cstring>

#include "framebuffer/text_console.h"

namespace {

struct Font {
    const unsigned char *glyphs;
    int width, height;
};

Font font_of(LoginFont f) {
    if (f == LoginFont::small6x13) return {login_font_6x13, 6, 13};
    return {text_font_8x16, 8, 16};
}

void put_pixel(const TextTarget &t, int x, int y, uint32_t pixel) {
    // Widening to long before multiplying keeps a large row offset from being computed in int;
    // bytes_per_line also covers any padding after a row.
    char *p = t.data + static_cast<long>(y) * t.bytes_per_line + static_cast<long>(x) * t.Bpp;
    if (t.Bpp == 4) {
        // memcpy puts no alignment demand on p.
        memcpy(p, &pixel, 4);
    } else if (t.Bpp == 2) {
        uint16_t v = static_cast<uint16_t>(pixel);
        memcpy(p, &v, 2);
    } else {
        *p = static_cast<char>(pixel);
    }
}

}  // namespace

int draw_text(const TextTarget &t, LoginFont font, int x, int y, const char *s, uint32_t pixel) {
    if (!t.data || !s || (t.Bpp != 1 && t.Bpp != 2 && t.Bpp != 4)) return 0;
    const Font f = font_of(font);
    const int top = y - f.height;
    int drawn = 0;
    for (const char *c = s; *c; c++, x += f.width) {
        // Skipping still advances x: at x = -8 in the large font the first glyph is dropped and
        // the second lands at column 0.
        if (x < 0 || top < 0 || x + f.width > t.width || top + f.height > t.height) continue;
        // The unsigned cast keeps bytes above 127 from indexing before the table.
        const unsigned char *g = f.glyphs + static_cast<unsigned char>(*c) * f.height;
        for (int r = 0; r < f.height; r++) {
            for (int b = 0; b < f.width; b++) {
                // Clear bits write nothing, so the picture shows through; width 6 tests masks 0x80
                // to 0x04.
                if (g[r] & (0x80 >> b)) put_pixel(t, x + b, top + r, pixel);
            }
        }
        drawn++;
    }
    return drawn;
}
