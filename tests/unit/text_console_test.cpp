// Text consoles drawn as 8x16 cells: colours, the cursor cell, the font's
// pixels, and redrawing only what changed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "framebuffer/text_console.h"

namespace {

// 8-8-8 true colour, red high.
struct Fixture {
    ConsoleColours colours;
    std::vector<uint32_t> px = std::vector<uint32_t>(16 * 32, 0xdeadbeef);
    ConsoleTarget t{reinterpret_cast<char *>(px.data()), 16 * 4, 16, 32, 4};
    Fixture() { console_colour_table(colours, 255, 255, 255, 16, 8, 0, false, 0xffffff); }
    uint32_t at(int x, int y) const { return px[y * 16 + x]; }
};

bool little_endian() {
    uint16_t one = 1;
    return *reinterpret_cast<uint8_t *>(&one) == 1;
}
void set_cell(std::vector<uint8_t> &cells, int i, uint8_t ch, uint8_t attr) {
    cells[2 * i + (little_endian() ? 0 : 1)] = ch;
    cells[2 * i + (little_endian() ? 1 : 0)] = attr;
}

TEST(TextConsole, Palette) {
    Fixture f;
    EXPECT_EQ(f.colours.fg[0], 0x000000u);
    EXPECT_EQ(f.colours.fg[1], 0x0000aau);
    EXPECT_EQ(f.colours.fg[6], 0xaa5500u);
    EXPECT_EQ(f.colours.fg[14], 0xffff00u);
    EXPECT_EQ(f.colours.fg[15], 0xffffffu);
    for (int i = 0; i < 8; i++) EXPECT_EQ(f.colours.bg[i], f.colours.fg[i]) << i;
    ConsoleColours bw;
    console_colour_table(bw, 255, 255, 255, 16, 8, 0, true, 0xffffff);
    for (int i = 0; i < 16; i++) EXPECT_EQ(bw.fg[i], 0xffffffu) << i;
    for (int i = 0; i < 8; i++) EXPECT_EQ(bw.bg[i], 0u) << i;
}

// Black and white: every cell is white text on black, whatever its
// attribute (a coloured background must not swallow its white text); the
// cursor cell is black on white.
TEST(TextConsole, BlackAndWhiteIsWhiteTextOnBlack) {
    Fixture f;
    console_colour_table(f.colours, 255, 255, 255, 16, 8, 0, true, 0xffffff);
    std::vector<uint8_t> cells(2 * 4, 0);
    set_cell(cells, 0, 'A', 0x1E);   // yellow on blue
    set_cell(cells, 1, 'B', 0x70);   // black on white
    set_cell(cells, 2, 'C', 0x4F);   // white on red
    set_cell(cells, 3, 'D', 0x1E);   // the cursor cell
    ConsoleCells c{cells.data(), 2, 2, 1, 1};
    EXPECT_EQ(draw_console_cells(f.t, c, nullptr, 255, 255, true, f.colours), 4);
    const struct {
        int x0, y0;
        char ch;
        uint32_t fg, bg;
    } want[] = {{0, 0, 'A', 0xffffff, 0}, {8, 0, 'B', 0xffffff, 0}, {0, 16, 'C', 0xffffff, 0},
                {8, 16, 'D', 0, 0xffffff}};
    for (const auto &w : want)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 8; x++) {
                bool on = text_font_8x16[static_cast<uint8_t>(w.ch) * 16 + y] & (0x80 >> x);
                ASSERT_EQ(f.at(w.x0 + x, w.y0 + y), on ? w.fg : w.bg) << w.ch << " " << x << "," << y;
            }
}

TEST(TextConsole, CellsPixelByPixelWithTheCursorInverted) {
    Fixture f;
    std::vector<uint8_t> cells(2 * 4, 0);
    set_cell(cells, 0, 'A', 0x1E);   // yellow on blue
    set_cell(cells, 3, 'g', 0x1E);   // the cursor cell: blue on yellow
    ConsoleCells c{cells.data(), 2, 2, 1, 1};
    EXPECT_EQ(draw_console_cells(f.t, c, nullptr, 255, 255, true, f.colours), 4);
    int fg_pixels = 0;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++) {
            bool on = text_font_8x16['A' * 16 + y] & (0x80 >> x);
            fg_pixels += on;
            ASSERT_EQ(f.at(x, y), on ? 0xffff00u : 0x0000aau) << x << "," << y;
            bool g_on = text_font_8x16['g' * 16 + y] & (0x80 >> x);
            ASSERT_EQ(f.at(8 + x, 16 + y), g_on ? 0x0000aau : 0xffff00u) << x << "," << y;
            // An empty cell with attribute 0: black on black.
            ASSERT_EQ(f.at(8 + x, y), 0u);
        }
    EXPECT_GT(fg_pixels, 10);   // the glyph is really there
}

TEST(TextConsole, OnlyChangedAndCursorCellsAreRedrawn) {
    Fixture f;
    // 2 rows x 2 columns on a 16x32 picture; cursor moves from (0,0) to (1,0).
    std::vector<uint8_t> prev(8, 0), now(8, 0);
    set_cell(now, 2, 'x', 0x07);   // row 1, column 0 changed
    ConsoleCells c{now.data(), 2, 2, 1, 0};
    EXPECT_EQ(draw_console_cells(f.t, c, prev.data(), 0, 0, false, f.colours), 3);
    EXPECT_EQ(f.at(8, 31), 0xdeadbeefu);   // cell (1,1) untouched
    EXPECT_NE(f.at(0, 0), 0xdeadbeefu);
}

TEST(TextConsole, CellsOutsideThePictureAreSkipped) {
    Fixture f;
    std::vector<uint8_t> cells(2 * 3 * 3, 0);
    ConsoleCells c{cells.data(), 3, 3, 255, 255};
    EXPECT_EQ(draw_console_cells(f.t, c, nullptr, 255, 255, true, f.colours), 4);
}

}  // namespace
