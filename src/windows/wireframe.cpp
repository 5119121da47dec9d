// Wireframe settings (the packed -wireframe parameters and the
// -wirecopyrect mode), the outline box drawn into the framebuffer, and the
// window frame under the pointer. The drag tracker that uses them is in
// drag_tracking.cpp.

#include "windows/windows.h"

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"

// Turns the packed -wireframe string into the wireframe_* globals and paints the drag outline
// straight into the framebuffer. A field's position between the commas picks its parser, so the
// string, the parser table and the split must agree on order. draw_box keeps the pixels under the
// four edges in the static outline and puts them back at the start of the next call, so the last
// box stays on screen until a call with restore set. The press tests at the end only read the
// parsed margins or ask the console.
const char *const wireframe_builtin = "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125";

namespace {

// Maps an accepted word to the mode that is stored, so that synonyms collapse: "all" becomes
// "always" and "none" becomes "never".
struct ModeWord {
    const char *word;
    const char *mode;
};

constexpr ModeWord wire_mode_words[] = {
    {"always", "always"}, {"all", "always"}, {"top", "top"}, {"never", "never"}, {"none", "never"},
};

// Modifier names that may start a drag on their own.
const char *const wire_modifier_names[] = {"Alt", "Shift", "Control", "Meta", "Super", "Hyper"};

// Splits at every comma; empty fields stay in place so that they keep their
// position (and leave their value alone).
std::vector<std::string> split_keep_empty(const char *s, size_t max_fields) {
    std::vector<std::string> fields;
    const char *p = s;
    // "0xff,,30" gives "0xff", "" and "30". Text after the last allowed field is dropped.
    while (fields.size() < max_fields) {
        const char *comma = strchr(p, ',');
        if (!comma) {
            fields.emplace_back(p);
            break;
        }
        fields.emplace_back(p, static_cast<size_t>(comma - p));
        p = comma + 1;
    }
    return fields;
}

// Tries 0x hex, then decimal, then bare hex, and the order matters: "80" is decimal 80, while "ff"
// fails as decimal and becomes 255. When nothing matches, the shade stays as it was.
void parse_shade(const char *f) {
    unsigned int v;
    int d;
    if (sscanf(f, "0x%x", &v) == 1) {
        wireframe_shade = v;
    } else if (sscanf(f, "%d", &d) == 1) {
        wireframe_shade = static_cast<unsigned int>(d);
    } else if (sscanf(f, "%x", &v) == 1) {
        wireframe_shade = v;
    }
}

void parse_line_width(const char *f) {
    int lw;
    if (sscanf(f, "%d", &lw) != 1) return;
    if (lw <= 0) lw = 1;
    // The strip buffers in draw_box have room for nine full rows, so this limit must stay below
    // that.
    if (lw > 8) lw = 8;
    wireframe_lw = lw;
}

// With a point the number is a share, without one a percentage: "0.25" and "25" both give 0.25,
// but "1" gives 0.01 and "1.0" the whole screen.
void parse_fraction(const char *f) {
    if (strchr(f, '.')) {
        wireframe_frac = atof(f);
    } else {
        wireframe_frac = atoi(f) / 100.0;
    }
}

// The order is top, bottom, left, right. Fewer than four numbers change nothing, so the margins
// are never half updated.
void parse_margins(const char *f) {
    int t, b, l, r;
    if (sscanf(f, "%d+%d+%d+%d", &t, &b, &l, &r) != 4) return;
    wireframe_top = t;
    wireframe_bot = b;
    wireframe_left = l;
    wireframe_right = r;
}

// An unknown name ends as nullptr, the same as "none". Only literals and table entries are stored,
// never f, which points into a string that dies when parsing ends.
void parse_modifier(const char *f) {
    if (f[0] == '0' || !strcmp(f, "none")) {
        wireframe_mods = nullptr;
        return;
    }
    if (f[0] == '1' || !strcmp(f, "all")) {
        wireframe_mods = "all";
        return;
    }
    wireframe_mods = nullptr;
    for (const char *name : wire_modifier_names) {
        if (!strcmp(f, name)) wireframe_mods = name;
    }
}

void parse_times(const char *f) {
    double t1, t2, t3, t4;
    if (sscanf(f, "%lf+%lf+%lf+%lf", &t1, &t2, &t3, &t4) != 4) return;
    wireframe_t1 = t1;
    wireframe_t2 = t2;
    wireframe_t3 = t3;
    wireframe_t4 = t4;
}

using FieldParser = void (*)(const char *);
// Indexed by field position, so the order must match wireframe_builtin.
constexpr FieldParser wire_fields[] = {parse_shade,   parse_line_width, parse_fraction,
                                       parse_margins, parse_modifier,   parse_times};

}  // namespace

void parse_wireframe_str(const char *wf) {
    if (!wf || !*wf) return;
    std::vector<std::string> fields = split_keep_empty(wf, 16);
    // Fields beyond the parser table are ignored, and an empty one keeps its current value.
    for (size_t i = 0; i < fields.size() && i < sizeof(wire_fields) / sizeof(wire_fields[0]); i++) {
        if (!fields[i].empty()) wire_fields[i](fields[i].c_str());
    }
}

void parse_wireframe() {
    // Resets every value first, so fields the user leaves out fall back to the built-in ones even
    // when an earlier parse changed them: "0x80,4" sets shade and width only.
    parse_wireframe_str(wireframe_builtin);
    if (!wireframe_str || !*wireframe_str) {
        // The string may be null or an empty heap string; free takes both. wireframe_str must
        // therefore be heap memory.
        free(wireframe_str);
        wireframe_str = strdup(wireframe_builtin);
    }
    parse_wireframe_str(wireframe_str);
}

// An unknown word keeps the current mode, or installs the default if none is set yet.
void set_wirecopyrect_mode(const char *mode) {
    const char *result = nullptr;
    if (!mode || !*mode) {
        result = wireframe_copyrect_default;
    } else {
        for (const ModeWord &m : wire_mode_words) {
            if (!strcmp(mode, m.word)) result = m.mode;
        }
        if (!result) {
            if (!wireframe_copyrect) wireframe_copyrect = strdup(wireframe_copyrect_default);
            rfbLog("unknown -wirecopyrect mode: %s, using: %s\n", mode, wireframe_copyrect);
            return;
        }
    }
    // result points to a table word or the default, never into mode, so passing wireframe_copyrect
    // itself works.
    char *old = wireframe_copyrect;
    wireframe_copyrect = strdup(result);
    free(old);
}

namespace {

// One edge of the outline: the framebuffer pixels it covers, kept so that
// erasing puts them back exactly.
struct Strip {
    bool saved = false;
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // right and bottom exclusive
    std::vector<unsigned char> pixels;
};

enum { kTop, kBottom, kLeft, kRight, kStrips };

struct Outline {
    Strip strips[kStrips];
    int room = 0;  // the longer screen side the buffers were made for
};

// One box for the whole process: drawing a second one erases the first.
Outline outline;

struct Target {
    unsigned char *fb;
    int Bpp;
    long line;
};

Target draw_target() {
    if (cmap8to24 && cmap8to24_fb) {
        // Scales the main row length to four-byte pixels: at depth 8 a 640-byte row becomes 2560
        // bytes, at depth 16 the factor is 2.
        int f = depth <= 8 ? 4 : depth <= 16 ? 2 : 1;
        return {reinterpret_cast<unsigned char *>(cmap8to24_fb), 4, static_cast<long>(main_bytes_per_line) * f};
    }
    return {reinterpret_cast<unsigned char *>(main_fb), bpp / 8, main_bytes_per_line};
}

void put_colour(unsigned char *p, int Bpp, unsigned int colour, bool raw) {
    if (!raw) {
        // A grey level goes into each byte of the pixel, so channel order does not matter; 0x80 at
        // two bytes is 0x8080.
        memset(p, static_cast<int>(colour & 0xff), static_cast<size_t>(Bpp));
    } else if (Bpp == 4) {
        uint32_t v = colour;
        memcpy(p, &v, 4);
    } else if (Bpp == 2) {
        uint16_t v = static_cast<uint16_t>(colour);
        memcpy(p, &v, 2);
    } else {
        *p = static_cast<unsigned char>(colour & 0xff);
    }
}

// The saved bytes do not record their pixel size, so the target must have the same Bpp as when
// they were saved.
void restore_strips(const Target &t) {
    for (Strip &s : outline.strips) {
        if (!s.saved) continue;
        const size_t row_bytes = static_cast<size_t>(s.x2 - s.x1) * t.Bpp;
        const unsigned char *from = s.pixels.data();
        for (int y = s.y1; y < s.y2; y++, from += row_bytes) {
            if (y < 0 || y >= dpy_y) continue;
            memcpy(t.fb + y * t.line + s.x1 * t.Bpp, from, row_bytes);
        }
        mark_rect_as_modified(s.x1, std::max(s.y1, 0), s.x2, std::min(s.y2, dpy_y), 0);
        // Without this a second restore would put old pixels over newer screen contents.
        s.saved = false;
    }
}

}  // namespace

void draw_box(int x, int y, int w, int h, int restore) {
    Target t = draw_target();
    if (!t.fb || t.Bpp <= 0) return;
    // Callers pass display coordinates; the framebuffer starts at the clip offset.
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
    const int longer = std::max(dpy_x, dpy_y);
    if (longer > outline.room) {
        for (Strip &s : outline.strips) {
            s = Strip{};
            // Nine rows of the longer side at four bytes a pixel: 69120 bytes for 1920x1080.
            // Replacing the strips also forgets pixels saved from the smaller screen.
            s.pixels.assign(static_cast<size_t>(9) * longer * 4, 0);
        }
        outline.room = longer;
    }
    // Has to precede the saving below, or the old outline would be saved as if it were screen
    // contents.
    restore_strips(t);
    if (restore) return;

    const bool raw = wireframe_shade > 255;
    const int lw = wireframe_lw;
    auto cols = [](int a, int b) { return std::pair<int, int>(std::max(a, 0), std::min(b, dpy_x)); };
    // The side strips leave out the top and bottom rows. With y 100, h 50 and width 2, the top
    // covers rows 100 and 101, the bottom 148 and 149, the sides 102 to 147. In a box at least two
    // line widths high and wide no pixel is in two strips, so none is saved after being painted.
    struct Plan {
        int x1, x2, y1, y2;  // columns exclusive, rows exclusive
        bool horizontal;
    } plan[kStrips] = {
        {cols(x, x + w).first, cols(x, x + w).second, y, y + lw, true},
        {cols(x, x + w).first, cols(x, x + w).second, y + h - lw, y + h, true},
        {cols(x, x + lw).first, cols(x, x + lw).second, y + lw, y + h - lw, false},
        {cols(x + w - lw, x + w).first, cols(x + w - lw, x + w).second, y + lw, y + h - lw, false},
    };
    for (int k = 0; k < kStrips; k++) {
        Plan p = plan[k];
        p.y1 = std::max(p.y1, 0);  // rows off the screen are neither saved nor drawn
        p.y2 = std::min(p.y2, dpy_y);
        Strip &s = outline.strips[k];
        // A strip wholly off the screen stays unsaved, and the next restore passes over it.
        if (p.x2 <= p.x1 || p.y2 <= p.y1) continue;
        const size_t row_bytes = static_cast<size_t>(p.x2 - p.x1) * t.Bpp;
        if (row_bytes * static_cast<size_t>(p.y2 - p.y1) > s.pixels.size()) continue;
        s.x1 = p.x1;
        s.x2 = p.x2;
        s.y1 = p.y1;
        s.y2 = p.y2;
        int first = -1, last = -1;
        unsigned char *to = s.pixels.data();
        for (int yy = p.y1; yy < p.y2; yy++, to += row_bytes) {
            unsigned char *row = t.fb + yy * t.line;
            // Each row is saved before any of its pixels are painted.
            memcpy(to, row + p.x1 * t.Bpp, row_bytes);
            s.saved = true;
            if (first < 0) first = yy;
            last = yy;
            for (int xx = p.x1; xx < p.x2; xx++) {
                bool edge = false;
                // Wider lines get an outermost ring of zero pixels around the shade; at width 1
                // the ring would be the whole line. The tests use the unclipped box, so a side cut
                // off by the screen gets no ring at the cut.
                if (lw > 1) {
                    if (p.horizontal) {
                        edge = (k == kTop && yy == y) || (k == kBottom && yy == y + h - 1) ||
                               xx == x || xx == x + w - 1;
                    } else {
                        edge = (k == kLeft && xx == x) || (k == kRight && xx == x + w - 1);
                    }
                }
                unsigned char *px = row + xx * t.Bpp;
                if (edge) memset(px, 0, static_cast<size_t>(t.Bpp));
                else put_colour(px, t.Bpp, wireframe_shade, raw);
            }
        }
        if (first >= 0) mark_rect_as_modified(p.x1, first, p.x2, last + 1, 0);
    }
}

// Distances are to the edge lines extended without end, not to the window's sides. With the right
// edge at 500 and a margin of 8, px 493 to 507 counts at any height. The comparison is strict, so
// a single margin of 0 turns that side off.
int near_wm_edge(int x, int y, int w, int h, int px, int py) {
    if (!wireframe_top && !wireframe_bot && !wireframe_left && !wireframe_right) return 1;
    return std::abs(x + w - px) < wireframe_right || std::abs(y - py) < wireframe_top ||
                   std::abs(y + h - py) < wireframe_bot || std::abs(x - px) < wireframe_left
               ? 1
               : 0;
}

// Off the console the answer is 0 and the outputs are left untouched.
int get_wm_frame_pos(int *px, int *py, int *x, int *y, int *w, int *h, Window *frame, Window *win) {
    if (!macosx_console) return 0;
    return macosx_get_wm_frame_pos(px, py, x, y, w, h, frame, win);
}
