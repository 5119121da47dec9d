// The simulated console's window server: the desktop and its windows drawn
// into the display memory, the scripted window changes, and title-bar
// drags by posted pointer events. Whatever a change uncovers is redrawn
// from what lies below it, as a window server redraws exposed areas.
#include <algorithm>
#include <cstdlib>
#include <istream>

#include "platform/standin/standin_state.h"

namespace standin {

namespace {

const int kTitleBar = 22;  // the frame's top line and the title bar

struct Area {
    int x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Area area_of(const CGRect &r) {
    int x = static_cast<int>(r.origin.x), y = static_cast<int>(r.origin.y);
    return {x, y, x + static_cast<int>(r.size.width), y + static_cast<int>(r.size.height)};
}

Area meet(const Area &a, const Area &b) {
    return {std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
}

uint32_t pack16(uint32_t rgb) {
    return ((rgb >> 19 & 0x1f) << 10) | ((rgb >> 11 & 0x1f) << 5) | (rgb >> 3 & 0x1f);
}

// The levels the window server draws: the application levels from normal
// up. The menu bar and the Dock are drawn as the desktop's own bar (or not
// at all), the desktop level not at all.
bool drawn(const Window &w) {
    return w.shown && w.level >= CGWindowLevelForKey(kCGNormalWindowLevelKey) &&
           w.level != CGWindowLevelForKey(kCGDockWindowLevelKey) &&
           w.level != CGWindowLevelForKey(kCGMainMenuWindowLevelKey);
}

// The drawn windows back to front: by level, and within a level from the
// back of the list (which is front-most first).
std::vector<const Window *> back_to_front(const State &s) {
    std::vector<const Window *> out;
    for (auto it = s.windows.rbegin(); it != s.windows.rend(); ++it)
        if (drawn(*it)) out.push_back(&*it);
    std::stable_sort(out.begin(), out.end(),
                     [](const Window *a, const Window *b) { return a->level < b->level; });
    return out;
}

void fill_in(State &s, const Area &clip, int x, int y, int w, int h, uint32_t rgb) {
    Area a = meet(clip, {x, y, x + w, y + h});
    for (int r = a.y0; r < a.y1; r++)
        for (int c = a.x0; c < a.x1; c++) put_pixel(s, c, r, rgb);
}

uint32_t background(const State &s, int y) {
    uint32_t g = static_cast<uint32_t>(0x40 + y * 0x60 / std::max(1, s.h));
    return (0x10 << 16) | (g << 8) | (g + 0x20);
}

// What a patterned inside shows at (lx, ly) from its corner: no two
// neighbours alike, and a copy off by a pixel or a row differs.
uint32_t pattern(uint32_t colour, int lx, int ly) {
    uint32_t v = static_cast<uint32_t>((lx * 5 + ly * 3) & 0x3f) |
                 static_cast<uint32_t>(((lx / 8 + ly / 8) & 0x7) << 13);
    return colour ^ v;
}

void paint_window(State &s, const Area &outer, const Window &w) {
    const Area r = area_of(w.rect);
    const Area clip = meet(outer, r);  // nothing of a narrow window spills out
    const int x = r.x0, y = r.y0, wd = r.x1 - r.x0, ht = r.y1 - r.y0;
    fill_in(s, clip, x, y, wd, ht, 0x808080);
    fill_in(s, clip, x + 1, y + 1, wd - 2, kTitleBar - 2, 0xd8d8d8);
    if (w.patterned) {
        const Area in = meet(clip, {x + 1, y + kTitleBar - 1, x + wd - 1, y + ht - 1});
        for (int py = in.y0; py < in.y1; py++)
            for (int px = in.x0; px < in.x1; px++)
                put_pixel(s, px, py, pattern(w.colour, px - x - 1, py - y - kTitleBar + 1));
    } else {
        fill_in(s, clip, x + 1, y + kTitleBar - 1, wd - 2, ht - kTitleBar, w.colour);
    }
    fill_in(s, clip, x + 8, y + 6, 10, 10, 0xff5f57);
    fill_in(s, clip, x + 24, y + 6, 10, 10, 0xfebc2e);
    fill_in(s, clip, x + 40, y + 6, 10, 10, 0x28c840);
}

// Redraws one area from the bottom up: background, menu bar, windows.
void repaint(State &s, Area a) {
    a = meet(a, {0, 0, s.w, s.h});
    if (a.empty() || !s.mem) return;
    for (int y = a.y0; y < a.y1; y++) {
        const uint32_t bg = background(s, y);
        for (int x = a.x0; x < a.x1; x++) put_pixel(s, x, y, bg);
    }
    fill_in(s, a, 0, 0, s.w, kTitleBar, 0xeeeeee);
    for (const Window *w : back_to_front(s)) paint_window(s, a, *w);
}

void repaint(State &s, const CGRect &r) { repaint(s, area_of(r)); }

Window *find(State &s, int id) {
    for (Window &w : s.windows)
        if (w.id == id) return &w;
    return nullptr;
}

long index_of(const State &s, int id) {
    for (size_t i = 0; i < s.windows.size(); i++)
        if (s.windows[i].id == id) return static_cast<long>(i);
    return -1;
}

// Takes a window out of the list, drawing what was below it.
bool take_out(State &s, int id, Window *out = nullptr) {
    long i = index_of(s, id);
    if (i < 0) return false;
    Window w = s.windows[static_cast<size_t>(i)];
    s.windows.erase(s.windows.begin() + i);
    if (out) *out = w;
    if (drawn(w)) repaint(s, w.rect);
    if (s.drag_id == id) s.drag_id = 0;
    return true;
}

// Puts a window in front of the others of its level, or behind them.
void restack(State &s, int id, bool to_front) {
    long i = index_of(s, id);
    if (i < 0) return;
    Window w = s.windows[static_cast<size_t>(i)];
    s.windows.erase(s.windows.begin() + i);
    size_t at = 0;
    if (to_front) {
        while (at < s.windows.size() && s.windows[at].level > w.level) at++;
    } else {
        at = s.windows.size();
        while (at > 0 && s.windows[at - 1].level < w.level) at--;
    }
    s.windows.insert(s.windows.begin() + static_cast<long>(at), w);
    if (drawn(w)) repaint(s, w.rect);
}

void place(State &s, int id, const CGRect &to) {
    Window *w = find(s, id);
    if (!w) return;
    const CGRect from = w->rect;
    if (from.origin.x == to.origin.x && from.origin.y == to.origin.y &&
        from.size.width == to.size.width && from.size.height == to.size.height)
        return;
    w->rect = to;
    if (!drawn(*w)) return;
    repaint(s, from);
    repaint(s, to);
}

void add(State &s, Window nw, std::istream &in, bool shown_word) {
    double x, y, w, h;
    if (!(in >> nw.id >> nw.level >> x >> y >> w >> h) || w < 0 || h < 0) return;
    int shown = shown_word ? 1 : 0;
    if (shown_word) in >> shown;
    std::string colour;
    if (in >> colour) {
        nw.colour = static_cast<uint32_t>(strtoul(colour.c_str(), nullptr, 16)) & 0xffffff;
        nw.patterned = true;
    }
    nw.rect = {{x, y}, {w, h}};
    nw.shown = shown != 0;
    take_out(s, nw.id);
    s.windows.insert(s.windows.begin(), nw);
    if (drawn(nw)) repaint(s, nw.rect);
}

void set_shown(State &s, int id, bool shown) {
    Window *w = find(s, id);
    if (!w || w->shown == shown) return;
    const bool before = drawn(*w);
    w->shown = shown;
    if (before || drawn(*w)) repaint(s, w->rect);
    if (!shown && s.drag_id == id) s.drag_id = 0;
}

const Window *top_at(const State &s, double px, double py) {
    std::vector<const Window *> order = back_to_front(s);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const CGRect &r = (*it)->rect;
        if (px >= r.origin.x && px < r.origin.x + r.size.width && py >= r.origin.y &&
            py < r.origin.y + r.size.height)
            return *it;
    }
    return nullptr;
}

}  // namespace

void put_pixel(State &s, int x, int y, uint32_t rgb) {
    if (x < 0 || y < 0 || x >= s.w || y >= s.h || !s.mem) return;
    unsigned char *row = s.mem + static_cast<size_t>(y) * (static_cast<size_t>(s.w) * s.bpp / 8);
    if (s.bpp == 16) {
        reinterpret_cast<uint16_t *>(row)[x] = static_cast<uint16_t>(pack16(rgb));
    } else {
        reinterpret_cast<uint32_t *>(row)[x] = rgb & 0xffffff;
    }
}

void fill(State &s, int x, int y, int w, int h, uint32_t rgb) { fill_in(s, {0, 0, s.w, s.h}, x, y, w, h, rgb); }

void paint_desktop(State &s) { repaint(s, Area{0, 0, s.w, s.h}); }

bool window_command(State &s, const std::string &word, std::istream &in) {
    int id = 0;
    if (word == "window") {
        add(s, Window{}, in, true);
    } else if (word == "create") {
        add(s, Window{}, in, false);
    } else if (word == "show" || word == "map" || word == "hide" || word == "unmap") {
        if (in >> id) set_shown(s, id, word == "show" || word == "map");
    } else if (word == "close" || word == "destroy") {
        if (in >> id) take_out(s, id);
    } else if (word == "raise" || word == "lower") {
        if (in >> id) restack(s, id, word == "raise");
    } else if (word == "move") {
        double x, y;
        if (in >> id >> x >> y)
            if (const Window *w = find(s, id)) place(s, id, {{x, y}, w->rect.size});
    } else if (word == "resize") {
        double w, h;
        if (in >> id >> w >> h && w >= 0 && h >= 0)
            if (const Window *win = find(s, id)) place(s, id, {win->rect.origin, {w, h}});
    } else if (word == "nowindows") {
        while (!s.windows.empty()) take_out(s, s.windows.front().id);
    } else {
        return false;
    }
    return true;
}

void pointer_changed(State &s) {
    const bool left = (s.buttons & 1) != 0;
    if (left && !s.left_was_down) {
        const Window *w = top_at(s, s.px, s.py);
        if (w && s.py < w->rect.origin.y + kTitleBar) {
            s.drag_id = w->id;
            s.grab_x = s.px - w->rect.origin.x;
            s.grab_y = s.py - w->rect.origin.y;
            restack(s, w->id, true);  // a click brings the window to the front of its level
        }
    } else if (s.drag_id) {  // motion while held, and the release's own position
        if (const Window *w = find(s, s.drag_id))
            place(s, s.drag_id, {{s.px - s.grab_x, s.py - s.grab_y}, w->rect.size});
    }
    if (!left) s.drag_id = 0;
    s.left_was_down = left;
}

}  // namespace standin
