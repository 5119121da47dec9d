// Drawing a Linux text console (the /dev/vcsa layout) as a picture.
#pragma once

#include <cstdint>

// 256 glyphs of 8x16 pixels, 16 bytes each, top row first, high bit left.
extern const unsigned char text_font_8x16[256 * 16];

// The console colours as pixel values: the 16 a character can have and the
// 8 a cell's background can have.
struct ConsoleColours {
    uint32_t fg[16];
    uint32_t bg[8];
};
// The palette in a format with these maxima and shifts; bw: white text
// (all masks) on black, whatever the attributes say.
void console_colour_table(ConsoleColours &out, int rmax, int gmax, int bmax, int rshift,
                          int gshift, int bshift, bool bw, unsigned long all_masks);

// The picture that receives the cells.
struct ConsoleTarget {
    char *data;
    int bytes_per_line, width, height;
    int Bpp;   // 1, 2 or 4 bytes per pixel
};
// The console's cells (2 bytes each, in host byte order as the device
// gives them) and where the cursor is.
struct ConsoleCells {
    const uint8_t *cells;
    int rows, cols;
    int cursor_x, cursor_y;
};
// Draws every cell when full, else those whose bytes differ from prev and
// the cursor cells now and before. Returns the number of cells drawn.
int draw_console_cells(const ConsoleTarget &t, const ConsoleCells &now, const uint8_t *prev,
                       int prev_cursor_x, int prev_cursor_y, bool full,
                       const ConsoleColours &colours);
