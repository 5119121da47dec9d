// Cursor slots, the -cursor modes and the pointer position sent to viewers.
//
// Every cursor is built here with LibVNCServer's cleanup flags cleared, so
// the library never frees a slot's cursor when it replaces the screen's
// cursor; free_cursor releases them when a slot is rebuilt or evicted.
#include "input/cursor.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/settings.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "windows/settings.h"

CursorSlot *cursors[CURSOR_SLOTS] = {};
time_t (*cursor_now)() = [] { return time(nullptr); };

namespace {

// The slot the screen shows now, -1 for none. Every install goes through
// set_rfb_cursor, which keeps this true: a slot table rebuilt, the login
// screen's arrow or a cursor taken away must not leave set_cursor thinking
// its last choice is still shown, or a new shape in that slot never would be.
int last_set_cursor = -1;

// Exact-shape bookkeeping: when each slot was last stored or reused and the
// serial of the desktop cursor it holds.
time_t curs_times[CURSOR_SLOTS];
int curs_index[CURSOR_SLOTS];
int last_index = 0;    // slot of the last stored or reused shape
int last_cursor = 0;   // its serial

// The colours of an indexed display's white and black pixels.
const int kWhitePixel = 1, kBlackPixel = 0;

void free_slot(CursorSlot *s) {
    if (!s) return;
    free_cursor(s->cursor);
    free(s->shape);
    free(s->mask);
    delete s;
}

bool cursor_shown(const CursorSlot *s) {
    return screen && s && s->cursor && screen->cursor == s->cursor;
}

// The cut below which a pixel's alpha leaves it out of the shape. A cursor
// that is mostly translucent (a thin shadow) lowers the cut so that its
// visible pixels still make a shape.
int alpha_cut(const std::vector<int> &alpha) {
    long hist[256] = {};
    long visible = 0, strong = 0;
    for (int a : alpha) {
        hist[a]++;
        if (a > 0) visible++;
        if (a >= alpha_threshold) strong++;
    }
    double need = visible * alpha_frac;
    if (strong >= need) return alpha_threshold;
    long at_least = 0;
    for (int level = 255; level >= 0; level--) {
        at_least += hist[level];
        if (at_least >= need) return level;
    }
    return 0;
}

// One pixel in the served framebuffer's format and byte size.
void put_pixel(unsigned char *dst, int Bpp, uint32_t v) {
    switch (Bpp) {
    case 1: dst[0] = static_cast<unsigned char>(v); break;
    case 2: {
        uint16_t s = static_cast<uint16_t>(v);
        memcpy(dst, &s, 2);
        break;
    }
    case 3:
        dst[0] = v & 0xff, dst[1] = v >> 8 & 0xff, dst[2] = v >> 16 & 0xff;
        break;
    default: memcpy(dst, &v, 4); break;
    }
}

uint32_t served_colour(int r, int g, int b, int a, int Bpp) {
    if (alpha_remove && a > 0) {
        int *ch[3] = {&r, &g, &b};
        for (int *c : ch) {
            *c = *c * 255 / a;
            if (*c > 255) *c = 255;
        }
    }
    if (indexed_color) return (r + g + b) / 3 > 127 ? kWhitePixel : kBlackPixel;
    uint32_t v = static_cast<uint32_t>(r * main_red_max / 255) << main_red_shift |
                 static_cast<uint32_t>(g * main_green_max / 255) << main_green_shift |
                 static_cast<uint32_t>(b * main_blue_max / 255) << main_blue_shift;
    if (alpha_blend && Bpp == 4) {
        bool top_taken = main_red_shift == 24 || main_green_shift == 24 || main_blue_shift == 24;
        v |= top_taken ? static_cast<uint32_t>(a) : static_cast<uint32_t>(a) << 24;
    }
    return v;
}

// A cursor from the 'x'/blank strings of a slot, in the built-in colours.
rfbCursorPtr slot_xcursor(const CursorSlot *s) {
    rfbCursorPtr c = rfbMakeXCursor(s->width, s->height, s->shape, s->mask);
    if (!c) return nullptr;
    if (s->reverse) {
        c->foreRed = c->foreGreen = c->foreBlue = 0;
        c->backRed = c->backGreen = c->backBlue = 0xffff;
    }
    c->xhot = static_cast<unsigned short>(s->hot_x);
    c->yhot = static_cast<unsigned short>(s->hot_y);
    c->alphaSource = nullptr;
    c->alphaPreMultiplied = FALSE;
    c->cleanup = c->cleanupSource = c->cleanupMask = c->cleanupRichSource = FALSE;
    if (indexed_color && bpp == 8) {
        size_t n = static_cast<size_t>(s->width) * s->height;
        auto *rich = static_cast<unsigned char *>(calloc(n ? n : 1, 1));
        int fg = s->reverse ? kBlackPixel : kWhitePixel;
        int bg = s->reverse ? kWhitePixel : kBlackPixel;
        for (size_t k = 0; k < n; k++) {
            if (s->shape[k] != ' ') rich[k] = static_cast<unsigned char>(fg);
            else if (s->mask[k] != ' ') rich[k] = static_cast<unsigned char>(bg);
        }
        c->richSource = rich;
    }
    return c;
}

// The same picture as opaque 0xAARRGGBB pixels, for cursors that are scaled.
std::vector<uint32_t> slot_pixels(const CursorSlot *s) {
    size_t n = static_cast<size_t>(s->width) * s->height;
    std::vector<uint32_t> px(n, 0);
    uint32_t fg = s->reverse ? 0xff000000u : 0xffffffffu;
    uint32_t bg = s->reverse ? 0xffffffffu : 0xff000000u;
    for (size_t k = 0; k < n; k++) {
        if (s->shape[k] != ' ') px[k] = fg;
        else if (s->mask[k] != ' ') px[k] = bg;
    }
    return px;
}

// The cursor scaling of -scale_cursor, else of -scale.
void parse_cursor_scaling() {
    const char *text = scale_cursor_str;
    if (!text && scaling && scale_str) text = scale_str;
    scaling_cursor = 0;
    scale_cursor_fac_x = scale_cursor_fac_y = 1.0;
    if (!text) return;
    int w = dpy_x, h = dpy_y;
    int a = 0, b = 0;
    if (sscanf(text, "%dx%d", &a, &b) == 2 && wdpy_x) w = wdpy_x, h = wdpy_y;
    int nomult4 = 0, pad = 0;
    parse_scale_string(text, &scale_cursor_fac_x, &scale_cursor_fac_y, &scaling_cursor,
                       &scaling_cursor_blend, &nomult4, &pad, &scaling_cursor_interpolate,
                       &scale_cursor_numer, &scale_cursor_denom, w, h);
}

// A hot spot is a position, not a length: 0 stays 0 (scale_round would
// make it 1), and it stays inside the scaled picture.
int scale_hot_spot(int hot, double factor, int len) {
    int h = static_cast<int>(hot * factor + 0.000001);
    return h < 0 ? 0 : h >= len ? len - 1 : h;
}

bool cursor_scaled() {
    return scaling_cursor && (scale_cursor_fac_x != 1.0 || scale_cursor_fac_y != 1.0);
}

void set_no_screen_cursor() {
    if (!screen) return;
    MutexLock lock(screen->cursorMutex);
    screen->cursor = nullptr;
    last_set_cursor = -1;
}

template <typename F> int for_each_client(rfbScreenInfoPtr s, F f) {
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) n += f(cl);
    rfbReleaseClientIterator(it);
    return n;
}

// What -nocursorshape took away from a client is kept in its own record,
// to give back after a framebuffer mode switch: it goes with the client, so
// a client that comes later can never inherit it.
ClientData *saved_of(rfbClientPtr cl) { return static_cast<ClientData *>(cl->clientData); }

}  // namespace

pthread_mutex_t *framebuffer_write_mutex() {
    return use_threads && screen ? &screen->cursorMutex : nullptr;
}

void free_cursor(rfbCursorPtr c) {
    if (!c) return;
    free(c->richSource);
    free(c->alphaSource);
    free(c->source);
    free(c->mask);
    free(c);
}

void curs_copy(CursorSlot *dst, const CursorSlot *src) {
    size_t n = static_cast<size_t>(src->width) * src->height;
    dst->shape = static_cast<char *>(malloc(n + 1));
    dst->mask = static_cast<char *>(malloc(n + 1));
    memcpy(dst->shape, src->shape, n);
    memcpy(dst->mask, src->mask, n);
    dst->shape[n] = dst->mask[n] = '\0';
    dst->width = src->width, dst->height = src->height;
    dst->hot_x = src->hot_x, dst->hot_y = src->hot_y;
    dst->reverse = src->reverse;
    dst->cursor = src->cursor;
    if (!rotating || !rotating_cursors) return;
    std::vector<char> from(src->shape, src->shape + n);
    rotate_curs(dst->shape, from.data(), src->width, src->height, 1);
    from.assign(src->mask, src->mask + n);
    rotate_curs(dst->mask, from.data(), src->width, src->height, 1);
    rotate_coords(src->hot_x, src->hot_y, &dst->hot_x, &dst->hot_y, src->width, src->height);
    if (!rotating_same) dst->width = src->height, dst->height = src->width;
}

void setup_cursors_and_push() {
    if (verbose || use_threads) rfbLog("setting up %d cursors...\n", CURSOR_SLOTS);
    {
        std::unique_ptr<MutexLock> lock;
        if (screen) {
            lock.reset(new MutexLock(screen->cursorMutex));
            screen->cursor = nullptr;
        }
        last_set_cursor = -1;
        for (auto &slot : cursors) {
            free_slot(slot);
            slot = new CursorSlot{};
        }
        get_exact_cursor(1);
        if (alt_arrow < 1 || alt_arrow > alt_arrow_max) alt_arrow = 1;
        CursorSlot *builtins[8] = {&cur_empty, &cur_dot,   arrow_for(alt_arrow), &cur_arrow2,
                                   &cur_root,  &cur_fleur, &cur_xterm,           &cur_plus};
        for (int k = 0; k < 8; k++) curs_copy(cursors[k], builtins[k]);
        parse_cursor_scaling();
        int Bpp = bpp / 8;
        for (int k = 0; k < 8; k++) {
            CursorSlot *s = cursors[k];
            if (!cursor_scaled()) {
                s->cursor = slot_xcursor(s);
            } else {
                std::vector<uint32_t> px = slot_pixels(s);
                s->cursor = pixels2curs(px.data(), s->width, s->height, s->hot_x, s->hot_y, Bpp);
            }
        }
    }
    if (verbose) rfbLog("  done.\n");
    rfbLog("\n");
    first_cursor();
}

bool cursor_shape_fits(int w, int h) {
    // What the server library sends of a shape in one go: the rectangle
    // header, two colours, the pixels at up to 4 bytes each and the mask.
    const long long header = 12 + 6;
    long long bytes = 4LL * w * h + static_cast<long long>((w + 7) / 8) * h;
    return w > 0 && h > 0 && header + bytes <= UPDATE_BUF_SIZE;
}

double cursor_fit_factor(int w, int h) {
    if (w <= 0 || h <= 0 || cursor_shape_fits(w, h)) return 1.0;
    double f = std::sqrt((UPDATE_BUF_SIZE - 18) / (4.125 * w * h));
    for (int k = 0; k < 1000 && !cursor_shape_fits(scale_round(w, f), scale_round(h, f)); k++)
        f *= 0.99;
    return f;
}

namespace {

// Resamples w x h pixels by the factors; the hot spot goes along.
void rescale_cursor(std::vector<uint32_t> &out, const uint32_t *&pixels, int &w, int &h,
                    int &xhot, int &yhot, double fx, double fy, int blend, int interpolate) {
    int W = scale_round(w, fx), H = scale_round(h, fy);
    std::vector<uint32_t> src(pixels, pixels + static_cast<size_t>(w) * h);
    out.assign(static_cast<size_t>(W) * H, 0);
    scale_rect(fx, fy, blend, interpolate, 4, reinterpret_cast<char *>(src.data()), w * 4,
               reinterpret_cast<char *>(out.data()), W * 4, w, h, W, H, 0, 0, w, h, 0);
    xhot = scale_hot_spot(xhot, fx, W);
    yhot = scale_hot_spot(yhot, fy, H);
    w = W, h = H;
    pixels = out.data();
}

}  // namespace

rfbCursorPtr pixels2curs(const uint32_t *pixels, int w, int h, int xhot, int yhot, int Bpp) {
    if (cmap8to24 && cmap8to24_fb && depth <= 16 && Bpp <= 2) Bpp = 4;
    if (Bpp < 1) Bpp = 1;
    std::vector<uint32_t> scaled, fitted;
    if (cursor_scaled()) {
        rescale_cursor(scaled, pixels, w, h, xhot, yhot, scale_cursor_fac_x, scale_cursor_fac_y,
                       scaling_cursor_blend, scaling_cursor_interpolate);
    }
    // A shape the server library cannot send in one update would fail every
    // update of every viewer that takes cursor shapes, for as long as it is
    // shown; it is made small enough instead.
    if (double f = cursor_fit_factor(w, h); f < 1.0) {
        int w0 = w, h0 = h;
        rescale_cursor(fitted, pixels, w, h, xhot, yhot, f, f, 1, 0);
        rfbLog("cursor shape %dx%d is too large to send: scaled down to %dx%d\n", w0, h0, w, h);
    }
    size_t n = static_cast<size_t>(w) * h;
    std::vector<int> alpha(n);
    for (size_t k = 0; k < n; k++) alpha[k] = static_cast<int>(pixels[k] >> 24 & 0xff);
    int cut = alpha_cut(alpha);

    std::vector<char> shape(n + 1, '\0');
    auto *rich = static_cast<unsigned char *>(calloc(n * Bpp + 1, 1));
    auto *alpha_bytes = static_cast<unsigned char *>(malloc(n + 1));
    if (!rich || !alpha_bytes) {
        // A shape too large to hold is not shown; the slot stays empty.
        free(rich);
        free(alpha_bytes);
        return nullptr;
    }
    for (size_t k = 0; k < n; k++) {
        uint32_t p = pixels[k];
        int a = alpha[k];
        shape[k] = a >= cut ? 'x' : ' ';
        uint32_t v = served_colour(p >> 16 & 0xff, p >> 8 & 0xff, p & 0xff, a, Bpp);
        put_pixel(rich + k * Bpp, Bpp, v);
        alpha_bytes[k] = static_cast<unsigned char>(a);
    }
    rfbCursorPtr c = rfbMakeXCursor(w, h, shape.data(), shape.data());
    if (!c) {
        free(rich);
        free(alpha_bytes);
        return nullptr;
    }
    c->xhot = static_cast<unsigned short>(xhot);
    c->yhot = static_cast<unsigned short>(yhot);
    c->richSource = rich;
    // The library derives a monochrome source from the colours when a
    // viewer needs one.
    free(c->source);
    c->source = nullptr;
    c->foreRed = c->foreGreen = c->foreBlue = 0;
    c->backRed = c->backGreen = c->backBlue = 0;
    c->cleanup = c->cleanupSource = c->cleanupMask = c->cleanupRichSource = FALSE;
    if (alpha_blend && !indexed_color) {
        c->alphaSource = alpha_bytes;
        c->alphaPreMultiplied = TRUE;
    } else {
        free(alpha_bytes);
        c->alphaSource = nullptr;
        c->alphaPreMultiplied = FALSE;
    }
    return c;
}

int get_exact_cursor(int init) {
    if (init) {
        memset(curs_times, 0, sizeof curs_times);
        memset(curs_index, 0, sizeof curs_index);
        last_index = last_cursor = 0;
        return -1;
    }
    if (macosx_console) return macosx_get_cursor();
    if (rawfb_vnc_reflect && last_index) return last_index;
    return 2;
}

int get_cursor_serial(int mode) { return mode == 0 ? last_cursor : last_index; }

int store_cursor(int serial, uint32_t *pixels, int w, int h, int bits, int xhot, int yhot) {
    time_t now = cursor_now();
    int oldest = FIRST_EXACT_SLOT;
    if (cursor_shown(cursors[oldest])) oldest++;
    for (int k = FIRST_EXACT_SLOT; k < EXACT_SLOT_END; k++) {
        if (!cursors[k]) continue;
        if (!cursor_shown(cursors[k]) && curs_times[k] < curs_times[oldest]) oldest = k;
        if (curs_index[k] == serial && cursors[k]->cursor && curs_times[k] + 1 >= now) {
            curs_times[k] = now;
            last_index = k;
            last_cursor = serial;
            return k;
        }
    }
    CursorSlot *s = cursors[oldest];
    if (!s) return -1;
    free_cursor(s->cursor);
    s->cursor = nullptr;

    if (rotating && rotating_cursors) {
        int Bpp = bits / 8;
        size_t bytes = static_cast<size_t>(w) * h * Bpp;
        std::vector<char> from(reinterpret_cast<char *>(pixels),
                               reinterpret_cast<char *>(pixels) + bytes);
        rotate_curs(reinterpret_cast<char *>(pixels), from.data(), w, h, Bpp);
        int hx = xhot, hy = yhot;
        rotate_coords(hx, hy, &xhot, &yhot, w, h);
        if (!rotating_same) std::swap(w, h);
    }
    s->cursor = pixels2curs(pixels, w, h, xhot, yhot, bpp / 8);
    s->width = s->cursor ? s->cursor->width : w;
    s->height = s->cursor ? s->cursor->height : h;
    curs_times[oldest] = now;
    curs_index[oldest] = serial;
    last_cursor = serial;
    last_index = oldest;
    return oldest;
}

int get_which_cursor() {
    // Viewer threads ask while a remote-control request may be replacing
    // the mode: the text is read through one atomic load of its pointer.
    if (!__atomic_load_n(&show_multiple_cursors, __ATOMIC_ACQUIRE)) return 2;
    if ((drag_in_progress || button_mask) && !cursor_drag_changes) return -1;
    const char *mode = __atomic_load_n(&multiple_cursors_mode, __ATOMIC_ACQUIRE);
    if (!mode) mode = "";
    if (!strcmp(mode, "arrow")) return 2;
    if (rawfb_vnc_reflect || (macosx_console && !strcmp(mode, "most"))) return get_exact_cursor(0);
    return subwin ? 2 : 4;
}

void set_cursor_was_changed(rfbScreenInfoPtr s) {
    if (!s) return;
    MutexLock lock(s->cursorMutex);
    for_each_client(s, [](rfbClientPtr cl) {
        cl->cursorWasChanged = TRUE;
        return 0;
    });
}

void replace_cursors_mode(const char *mode) {
    char *old = multiple_cursors_mode;
    __atomic_store_n(&multiple_cursors_mode, mode ? strdup(mode) : nullptr, __ATOMIC_RELEASE);
    // Viewer threads choose cursors by the mode as their pointer moves; the
    // replaced text stays allocated under -threads rather than freed under them.
    if (!use_threads) free(old);
}

void initialize_cursors_mode() {
    if (!known_cursors_mode(multiple_cursors_mode)) {
        rfbLog("unknown cursors mode: %s\n", multiple_cursors_mode ? multiple_cursors_mode : "(null)");
        rfbLog("resetting cursors mode to \"default\"\n");
        replace_cursors_mode("default");
    }
    if (!strcmp(multiple_cursors_mode, "none")) show_cursor = 0;
    __atomic_store_n(&show_multiple_cursors, 0, __ATOMIC_RELEASE);
    if (show_cursor) {
        if (!strcmp(multiple_cursors_mode, "default")) replace_cursors_mode("X");
        const char *m = multiple_cursors_mode;
        if (m[0] == 'X' || !strcmp(m, "some") || !strcmp(m, "most")) {
            __atomic_store_n(&show_multiple_cursors, 1, __ATOMIC_RELEASE);
        } else {
            set_rfb_cursor(2);
        }
        if (screen) set_cursor_was_changed(screen);
    } else if (screen) {
        set_no_screen_cursor();
        set_cursor_was_changed(screen);
    }
}

void first_cursor() {
    if (!screen) return;
    if (show_cursor) {
        set_rfb_cursor(get_which_cursor());
        set_cursor_was_changed(screen);
    } else {
        set_no_screen_cursor();
    }
}

void set_rfb_cursor(int which) {
    if (!show_cursor || !screen) return;
    if (which < 0 || which >= CURSOR_SLOTS || !cursors[which] || !cursors[which]->cursor) {
        rfbLog("non-existent cursor: which=%d\n", which);
        return;
    }
    // rfbSetCursor takes the screen's cursor mutex itself.
    rfbSetCursor(screen, cursors[which]->cursor);
    last_set_cursor = which;
}

int set_cursor(int, int, int which) {
    if (which < 0) which = last_set_cursor;
    if (which < 0) return 0;
    if (last_set_cursor >= 0 && which == last_set_cursor) return 0;
    set_rfb_cursor(which);
    return which == last_set_cursor ? 1 : 0;
}

void set_no_cursor() { set_rfb_cursor(0); }
void set_warrow_cursor() { set_rfb_cursor(3); }

void cursor_position(int x, int y) {
    if (!screen) return;
    int x_in = x, y_in = y;
    if (debug_pointer > 1) rfbLog("cursor_position(1): x: %d y: %d\n", x, y);
    if (scaling && dpy_x > 0 && dpy_y > 0) {
        x = nfix(static_cast<int>(static_cast<double>(x) / dpy_x * scaled_x), scaled_x);
        y = nfix(static_cast<int>(static_cast<double>(y) / dpy_y * scaled_y), scaled_y);
        if (debug_pointer > 1)
            rfbLog("cursor_position(2): x: %d y: %d dpy_x: %d dpy_y: %d scaled_x: %d scaled_y: %d\n",
                   x, y, dpy_x, dpy_y, scaled_x, scaled_y);
    }
    if (clipshift) {
        int W = scaling ? scaled_x : dpy_x, H = scaling ? scaled_y : dpy_y;
        x = x < 0 ? 0 : x >= W ? W - 1 : x;
        y = y < 0 ? 0 : y >= H ? H - 1 : y;
        if (debug_pointer > 1)
            rfbLog("cursor_position(3): x: %d y: %d dpy_x: %d dpy_y: %d udpy_x: %d udpy_y: %d\n",
                   x, y, dpy_x, dpy_y, wdpy_x, wdpy_y);
    }
    int told = 0;
    {
        MutexLock lock(screen->cursorMutex);
        if (x == screen->cursorX && y == screen->cursorY) return;
        screen->cursorX = x;
        screen->cursorY = y;
        if (cursor_pos_updates) {
            told = for_each_client(screen, [&](rfbClientPtr cl) {
                if (!cl->enableCursorPosUpdates) return 0;
                if (cl == last_pointer_client) {
                    // The viewer that moved the pointer already knows where it is;
                    // it is told only about a warp made on the desktop.
                    bool warp = x_in != cursor_x || y_in != cursor_y;
                    if (warp && debug_pointer)
                        rfbLog("cursor_position: warp detected dx=%3d dy=%3d\n", cursor_x - x,
                               cursor_y - y);
                    cl->cursorWasMoved = warp ? TRUE : FALSE;
                    return warp ? 1 : 0;
                }
                cl->cursorWasMoved = TRUE;
                return 1;
            });
        }
    }
    if (debug_pointer && told)
        rfbLog("cursor_position: sent position x=%3d y=%3d to %d clients\n", x, y, told);
}

int check_x11_pointer() {
    static int last_x = -1, last_y = -1, skips = 0;
    if (unixpw_in_progress || !macosx_console) return 0;
    int x = 0, y = 0;
    if (!macosx_get_cursor_pos(&x, &y)) return 0;
    if (debug_pointer && (x != last_x || y != last_y)) {
        rfbLog("XQueryPointer:     x:%4d, y:%4d\n", x, y);
        if (debug_pointer > 1)
            rfbLog("check_x11_pointer x:%4d y:%4d d: %dx%d+%d+%d wd: %dx%d cd: %dx%d+%d+%d\n", x, y,
                   dpy_x, dpy_y, off_x, off_y, wdpy_x, wdpy_y, cdpy_x, cdpy_y, coff_x, coff_y);
        last_x = x, last_y = y;
    }
    x -= off_x + coff_x;
    y -= off_y + coff_y;
    if (clipshift && (x < 0 || y < 0 || x >= dpy_x || y >= dpy_y)) {
        if (debug_pointer && skips++ % 4 != 0)
            rfbLog("Skipping cursor_position() x:%4d y:%4d outside our clipshift dpy_x/y: %d/%d "
                   "wdpy_x/y: %d/%d cdpy_x/y: %d/%d\n",
                   x, y, dpy_x, dpy_y, wdpy_x, wdpy_y, cdpy_x, cdpy_y);
        return 0;
    }
    cursor_position(x, y);
    return set_cursor(x, y, get_which_cursor());
}

void disable_cursor_shape_updates(rfbScreenInfoPtr s) {
    if (!s || !s->clientHead || unixpw_in_progress) return;
    for_each_client(s, [](rfbClientPtr cl) {
        ClientData *cd = saved_of(cl);
        if (cl->enableCursorShapeUpdates) {
            if (cd) cd->saved_cursor_shape_updates = 1;
            if (debug_pointer) rfbLog("%s disable HCSU\n", cl->host ? cl->host : "");
        }
        if (cl->enableCursorPosUpdates) {
            if (cd) cd->saved_cursor_pos_updates = 1;
            if (debug_pointer) rfbLog("%s disable HCPU\n", cl->host ? cl->host : "");
        }
        cl->cursorWasChanged = FALSE;
        cl->enableCursorShapeUpdates = FALSE;
        cl->enableCursorPosUpdates = FALSE;
        return 0;
    });
}

void restore_cursor_shape_updates(rfbScreenInfoPtr s) {
    if (!s || !s->clientHead) return;
    for_each_client(s, [](rfbClientPtr cl) {
        ClientData *cd = saved_of(cl);
        if (!cd) return 0;
        bool changed = false;
        if (cd->saved_cursor_shape_updates) {
            rfbLog("restoring enableCursorShapeUpdates for client 0x%x\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(cl)));
            cl->enableCursorShapeUpdates = TRUE;
            changed = true;
        }
        if (cd->saved_cursor_pos_updates) {
            rfbLog("restoring enableCursorPosUpdates for client 0x%x\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(cl)));
            cl->enableCursorPosUpdates = TRUE;
            changed = true;
        }
        if (changed) cl->cursorWasChanged = TRUE;
        return 0;
    });
}

int cursor_noshape_updates_clients(rfbScreenInfoPtr s) {
    static int skip = -1, logged = 0;
    if (!s) return 0;
    if (skip < 0) skip = getenv("TAVELO_SKIP_cursor_noshape_updates_clients") ? 1 : 0;
    if (skip) return 0;
    int n = for_each_client(s, [](rfbClientPtr cl) { return cl->enableCursorShapeUpdates ? 0 : 1; });
    if (logged < 5) {
        logged++;
        rfbLog("cursor_noshape_updates_clients: %d\n", n);
    }
    return n;
}

int cursor_shape_updates_clients(rfbScreenInfoPtr s) {
    if (!s) return 0;
    return for_each_client(s, [](rfbClientPtr cl) { return cl->enableCursorShapeUpdates ? 1 : 0; });
}

int cursor_pos_updates_clients(rfbScreenInfoPtr s) {
    if (!s) return 0;
    return for_each_client(s, [](rfbClientPtr cl) { return cl->enableCursorPosUpdates ? 1 : 0; });
}

// X cursor tracking needs an X display; there is none here.
void initialize_xfixes() {}
