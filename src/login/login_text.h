// Text drawn straight into the served framebuffer for the login screen, and
// the few pieces of login-screen state that the login outcome shares.
#pragma once

#include <cstdint>

// 256 glyphs of 6x13 pixels, 13 bytes each, top row first, high bit left.
extern const unsigned char login_font_6x13[256 * 13];

// The picture that receives the text.
struct TextTarget {
    char *data = nullptr;
    int bytes_per_line = 0, width = 0, height = 0;
    int Bpp = 0;   // 1, 2 or 4 bytes per pixel
};

enum class LoginFont { large8x16, small6x13 };

// Draws s with its cells' bottom edge on row y - 1 (a cell covers rows
// y - height .. y - 1 and columns x .. x + width - 1). A glyph whose cell
// does not lie wholly inside the target is left out, so no text ever
// reaches past the picture. Returns the number of glyphs drawn.
int draw_text(const TextTarget &t, LoginFont font, int x, int y, const char *s, uint32_t pixel);

// The served screen as a drawing target (empty without a screen).
TextTarget login_target();

// The login screen's cursor and drawing, as the outcome uses them: a line
// of text at the cursor in the large font.
void login_draw_at_cursor(const char *s);
// Moves the cursor down rows text rows and back to column 0.
void login_cursor_down(int rows);
// Keys are ignored while set (the progress pump runs).
void set_login_skip_keys(bool skip);
// One pass of event processing on behalf of the login: the login may pump
// from wherever it runs (the main loop's pump, or its own time-out check).
int login_rfbPE(long usec);
// Whether the login viewer is still there to be shown anything.
bool login_viewer_connected();
