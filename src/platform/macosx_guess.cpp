// The console guess: "console[:FILE][@WxHxB[:R/G/B]]" becomes the raw
// framebuffer string of the Mac console backend. Also the console's pointer
// position and button state, and its cursor image.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "input/settings.h"
#include "input/cursor.h"
#include "platform/macosx.h"
#include "platform/macosx_platform.h"


namespace {

// Turns a "console" argument into the raw framebuffer string and answers where the pointer is and
// what it looks like. The guess opens the display through macosxCG_init before asking for its
// geometry. The cursor calls share one window-server connection, made on first need and kept. They
// also remember the last position, buttons and cursor seed, so local activity can be told from a
// still pointer and an unchanged image need not be fetched at every poll.
CGSConnection conn = 0;
int last_local_x = -1, last_local_y = -1;
// Together with the last position this is what the next poll is compared with. The starting
// position of -1, -1 normally makes the first poll count as local input.
unsigned last_local_button_mask = 0;
int last_cursor_seed = -1;
time_t last_fetch = 0;

// A window-server connection of our own; failing before the display
// geometry is known ends the program.
bool ensure_connection() {
    // A failed attempt leaves conn at 0, so the next caller tries again.
    if (conn) return true;
    if (CGSNewConnection(nullptr, &conn) != kCGErrorSuccess || !conn) {
        conn = 0;
        macosx_log("CGSNewConnection error.\n");
        if (!dpy_x || !dpy_y || !wdpy_x || !wdpy_y) clean_up_exit(1);
        return false;
    }
    return true;
}

}  // namespace

// Only the prefix is checked, and on a mismatch the result is null and fd is left alone. Otherwise
// fd becomes -1 and the result is a malloc'd string that passes to the caller.
char *macosx_console_guess(char *str, int *fd) {
    macosxCG_init();
    if (strncmp(str, "console", 7) != 0) {
        macosx_log("console_guess: unrecognized console/fb format: %s\n", str);
        return nullptr;
    }
    *fd = -1;
    std::string s = str, geom;
    // The geometry is cut off before the file is looked for, because its colour masks have a colon
    // of their own: "console:/tmp/fb@800x600x32:ff0000/ff00/ff" would otherwise give
    // "ff0000/ff00/ff" as the file.
    size_t at = s.rfind('@');
    if (at != std::string::npos) {
        geom = s.substr(at + 1);
        s.erase(at);
    }
    std::string file;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) file = s.substr(colon + 1);
    if (file.empty()) file = "/dev/null";
    macosx_log("console_guess: file is %s\n", file.c_str());

    // A pipe input chosen earlier is kept; only when there is none does viewer input go to the
    // console backend.
    if (!pipeinput_str) {
        pipeinput_str = strdup("MACOSX");
        initialize_pipeinput();
    }
    if (geom.empty()) {
        int w, h, b, bps;
        if (macosx_read_opengl) {
            w = macosx_opengl_get_width();
            h = macosx_opengl_get_height();
            b = 32;
            bps = 8;
        } else {
            w = macosxCG_CGDisplayPixelsWide();
            h = macosxCG_CGDisplayPixelsHigh();
            b = macosxCG_CGDisplayBitsPerPixel();
            bps = macosxCG_CGDisplayBitsPerSample();
        }
        // Blue takes the lowest bits, then green, then red. Eight bits per sample give
        // ff0000/ff00/ff; five give 7c00/3e0/1f.
        unsigned long blue = (1UL << bps) - 1, green = blue << bps, red = blue << (2 * bps);
        char buf[128];
        snprintf(buf, sizeof buf, "%dx%dx%d:%lx/%lx/%lx", w, h, b, red, green, blue);
        geom = buf;
    }
    int x = 0, y = 0, b = 0;
    // The globals change only if all three numbers parse, so "800x600" leaves them alone, though
    // the text still goes into the result.
    if (sscanf(geom.c_str(), "%dx%dx%d", &x, &y, &b) == 3) {
        fb_x = x;
        fb_y = y;
        fb_b = b;
    }
    std::string out = "map:macosx:" + file + "@" + geom;
    // 13 is the 11 characters of "map:macosx:", the "@" and the terminator.
    char *res = static_cast<char *>(malloc(file.size() + geom.size() + 13));
    memcpy(res, out.c_str(), out.size() + 1);
    return res;
}

char *console_guess(char *str, int *fd) { return macosx_console_guess(str, fd); }

int macosxCG_get_cursor_pos(int *x, int *y) {
    CGPoint p{0, 0};
    // Without a connection the read fails and says so; the pointer is then
    // taken to be at the origin.
    ensure_connection();
    if (CGSGetCurrentCursorLocation(conn, &p) != kCGErrorSuccess) {
        macosx_log("CGSGetCurrentCursorLocation error\n");
        p = CGPoint{0, 0};
    }
    display_button_mask = static_cast<int>(GetCurrentButtonState());
    const int px = static_cast<int>(p.x), py = static_cast<int>(p.y);
    // A moved pointer or a changed button since the last poll counts as input at the console
    // itself. The stored values are updated only after this test.
    if (static_cast<unsigned>(display_button_mask) != last_local_button_mask || px != last_local_x ||
        py != last_local_y) {
        got_local_pointer_input++;
        last_local_input = time(nullptr);
    }
    last_local_x = px;
    last_local_y = py;
    last_local_button_mask = static_cast<unsigned>(display_button_mask);
    *x = px;
    *y = py;
    return 1;
}

int macosx_get_cursor_pos(int *x, int *y) {
    macosxCG_get_cursor_pos(x, y);
    // With no framebuffer served, polling the pointer also gives the pasteboard a turn.
    if (nofb) macosxGCS_poll_pb();
    return 1;
}

int macosxCG_get_cursor() {
    int serial = get_cursor_serial(1);
    // What every failure below returns: the cursor already in use, or 1 when there is none yet.
    const int fallback = serial ? serial : 1;
    if (!ensure_connection()) return fallback;
    const int seed = CGSCurrentCursorSeed();
    const time_t now = time(nullptr);
    // The same seed is fetched again only after two seconds: fetched at 100, it is skipped at 101
    // and read at 102. A new seed, or no cursor so far, is fetched at once.
    if (serial != 0 && seed == last_cursor_seed && now < last_fetch + 2) return fallback;
    last_cursor_seed = seed;
    last_fetch = now;
    int size = 0;
    if (CGSGetGlobalCursorDataSize(conn, &size) != kCGErrorSuccess || size <= 0) {
        macosx_log("CGSGetGlobalCursorDataSize error\n");
        return fallback;
    }
    std::vector<unsigned char> data(static_cast<size_t>(size));
    int row = 0, bpp = 0, comps = 0, bpc = 0;
    CGRect r{};
    CGPoint hot{};
    if (CGSGetGlobalCursorData(conn, data.data(), &size, &row, &r, &hot, &bpp, &comps, &bpc) !=
        kCGErrorSuccess) {
        macosx_log("CGSGetGlobalCursorData error\n");
        return fallback;
    }
    // Pixels are copied four bytes at a time below, so a depth reported as 24 is stored as 32.
    if (bpp == 24) bpp = 32;
    const int w = static_cast<int>(r.size.width), h = static_cast<int>(r.size.height);
    // These bounds keep the copy inside the buffer: a 16x16 image with 64-byte rows needs 1024
    // bytes. The product is taken in long long so that it cannot overflow an int.
    if (w <= 0 || h <= 0 || row < 4 * w || static_cast<long long>(row) * h > size) {
        macosx_log("CGSGetGlobalCursorData error\n");
        return fallback;
    }
    // The store takes one 0xAARRGGBB value per element.
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int yy = 0; yy < h; yy++)
        for (int xx = 0; xx < w; xx++) {
            uint32_t v;
            // Padding at the end of a row is dropped. With w = 16 and 80-byte rows, the pixel at
            // column 2 of row 1 moves from byte 88 to element 18.
            memcpy(&v, data.data() + static_cast<size_t>(yy) * row + 4 * xx, 4);
            px[static_cast<size_t>(yy) * w + xx] = v;
        }
    return store_cursor(seed, px.data(), w, h, bpp, static_cast<int>(hot.x), static_cast<int>(hot.y));
}

int macosx_get_cursor() { return macosxCG_get_cursor(); }
