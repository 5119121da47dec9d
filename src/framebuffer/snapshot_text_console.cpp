// The snapshot framebuffer: one read of the whole source per main-loop
// turn, which the polling passes then compare against; and text consoles
// (/dev/vcsa) drawn into it as character cells.
#include <errno.h>
#include <rfb/rfb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/text_console.h"

namespace {

// Refreshes the snapshot image from the raw source once per copy_snap call. A /dev/vcsa source is
// drawn as character cells, a source whose row length differs from the snapshot's goes through
// copy_raw_fb, and anything else is copied as plain bytes. The console route keeps the last cells
// and cursor in function statics, so that a turn redraws only what changed. Both snap and snap_fb
// have to exist before the call, since copy_snap ends the program without them.
const uint8_t console_cmap[16][3] = {
    {0, 0, 0},      {0, 0, 170},    {0, 170, 0},    {0, 170, 170},  {170, 0, 0},    {170, 0, 170},
    {170, 85, 0},   {170, 170, 170}, {85, 85, 85},  {85, 85, 170},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},  {255, 85, 255}, {255, 255, 0},  {255, 255, 255}};

bool host_little_endian() {
    const uint16_t one = 1;
    return *reinterpret_cast<const uint8_t *>(&one) == 1;
}

// Nothing is checked against the picture's edges here, so the caller must keep x and y inside it.
// The wider pixels go through memcpy because a row need not be aligned for them, and a Bpp other
// than 1, 2 or 4 draws nothing.
void put_pixel(const ConsoleTarget &t, int x, int y, uint32_t v) {
    char *p = t.data + static_cast<size_t>(y) * t.bytes_per_line + static_cast<size_t>(x) * t.Bpp;
    switch (t.Bpp) {
    case 1: *reinterpret_cast<uint8_t *>(p) = static_cast<uint8_t>(v); break;
    case 2: { uint16_t s = static_cast<uint16_t>(v); memcpy(p, &s, 2); break; }
    case 4: memcpy(p, &v, 4); break;
    default: break;
    }
}

// Reads until n bytes or the end; interrupted or refused-for-now reads are retried.
size_t read_fully(int fd, uint8_t *buf, size_t n) {
    size_t got = 0;
    int spins = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        // The budget of 1000 retries covers the whole call and is not renewed when bytes arrive,
        // so a descriptor that keeps refusing cannot hold the caller for ever. The caller then
        // gets a short count, as it does at the end of the file.
        if (r < 0 && (errno == EINTR || errno == EAGAIN) && spins++ < 1000) continue;
        break;
    }
    return got;
}

}  // namespace

void console_colour_table(ConsoleColours &out, int rmax, int gmax, int bmax, int rshift,
                          int gshift, int bshift, bool bw, unsigned long all_masks) {
    uint32_t palette[16];
    for (int i = 0; i < 16; i++) {
        // Scales each 0..255 level to the channel's maximum before shifting it into place: 170
        // with a maximum of 63 gives 63 * 170 / 255 = 42.
        palette[i] = static_cast<uint32_t>((rmax * console_cmap[i][0] / 255) << rshift |
                                           (gmax * console_cmap[i][1] / 255) << gshift |
                                           (bmax * console_cmap[i][2] / 255) << bshift);
    }
    // Black and white keeps every character readable: a white background
    // under white text would hide it, so backgrounds all become black.
    for (int i = 0; i < 16; i++) out.fg[i] = bw ? static_cast<uint32_t>(all_masks) : palette[i];
    for (int i = 0; i < 8; i++) out.bg[i] = bw ? palette[0] : palette[i];
}

int draw_console_cells(const ConsoleTarget &t, const ConsoleCells &now, const uint8_t *prev,
                       int prev_cursor_x, int prev_cursor_y, bool full,
                       const ConsoleColours &colours) {
    const bool le = host_little_endian();
    int drawn = 0;
    for (int i = 0; i < now.rows * now.cols; i++) {
        int row = i / now.cols, col = i % now.cols;
        const uint8_t *c = now.cells + 2 * i;
        bool at_cursor = col == now.cursor_x && row == now.cursor_y;
        bool was_cursor = col == prev_cursor_x && row == prev_cursor_y;
        bool changed = !prev || c[0] != prev[2 * i] || c[1] != prev[2 * i + 1];
        // The cell the cursor has left must be redrawn even if its bytes are the same, or its
        // swapped colours would stay on the screen.
        if (!full && !changed && !at_cursor && !was_cursor) continue;
        int x0 = col * 8, y0 = row * 16;
        // A cell that does not fit whole is left out and not counted: in a picture 644 wide,
        // column 80 would need pixels up to 648.
        if (x0 + 8 > t.width || y0 + 16 > t.height) continue;
        // A cell is one 16-bit value in host order with the character in its low byte, so the
        // character comes first in memory only on a little-endian host.
        uint8_t ch = le ? c[0] : c[1], attr = le ? c[1] : c[0];
        // Attribute 0x1F gives background 1 and foreground 15. The top bit is masked off, as there
        // are only 8 backgrounds.
        uint32_t bg = colours.bg[(attr >> 4) & 7], fg = colours.fg[attr & 15];
        if (at_cursor) {
            uint32_t s = bg;
            bg = fg;
            fg = s;
        }
        const unsigned char *glyph = text_font_8x16 + 16 * ch;
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 8; x++) put_pixel(t, x0 + x, y0 + y, (glyph[y] & (0x80 >> x)) ? fg : bg);
        drawn++;
    }
    return drawn;
}

namespace {

void copy_text_console() {
    static int debug = -1;
    static ConsoleColours colours;
    static bool have_colours = false;
    static std::vector<uint8_t> cur, prev;
    static int prev_rows = -1, prev_cols = -1;
    static int prev_cx = 255, prev_cy = 255;
    if (debug < 0) debug = getenv("TAVELO_DEBUG_VCSA") ? atoi(getenv("TAVELO_DEBUG_VCSA")) : 0;
    if (!have_colours) {
        have_colours = true;
        console_colour_table(colours, raw_fb_native_red_max, raw_fb_native_green_max,
                             raw_fb_native_blue_max, raw_fb_native_red_shift,
                             raw_fb_native_green_shift, raw_fb_native_blue_shift,
                             getenv("RAWFB_VCSA_BW") != nullptr,
                             raw_fb_native_red_mask | raw_fb_native_green_mask |
                                 raw_fb_native_blue_mask);
        if (debug)
            for (int i = 0; i < 16; i++)
                fprintf(stderr, "cmap[%02d] 0x%08x  %04d %04d %04d\n", i, colours.fg[i],
                        console_cmap[i][0], console_cmap[i][1], console_cmap[i][2]);
    }
    if (raw_fb_fd < 0) return;
    // The device starts with four bytes: rows, columns, cursor column and cursor row. Reading them
    // leaves the file offset at the first cell, so the cells are read later without another seek.
    uint8_t head[4] = {0, 0, 0, 0};
    lseek(raw_fb_fd, 0, SEEK_SET);
    read_fully(raw_fb_fd, head, 4);
    int rows = head[0], cols = head[1], cx = head[2], cy = head[3];
    if (debug)
        fprintf(stderr, "rows=%d cols=%d xpos=%d ypos=%d Bpp=%d\n", rows, cols, cx, cy,
                raw_fb_native_bpp / 8);
    // A failed read leaves the zeros in head and ends up here too; the short sleep keeps the
    // caller from spinning, and the old picture stays.
    if (!rows || !cols) {
        usleep(100 * 1000);
        return;
    }
    bool full = false;
    if (cur.empty() || rows != prev_rows || cols != prev_cols) {
        bool first = prev_rows < 0 && prev_cols < 0;
        cur.assign(static_cast<size_t>(2) * rows * cols, 0);
        prev.assign(cur.size(), 0);
        // A console that changed size needs a framebuffer of the new size. The first call has no
        // earlier size to differ from and skips this. snap is looked at only after this point,
        // because the rebuild may replace it.
        if (!first) do_new_fb(1);
        prev_rows = rows;
        prev_cols = cols;
        full = true;
    }
    // Cleared first so that a short read leaves empty cells and not those of the last turn.
    std::fill(cur.begin(), cur.end(), 0);
    read_fully(raw_fb_fd, cur.data(), cur.size());
    if (!snap || !snap->data) return;
    ConsoleTarget t{snap->data, snap->bytes_per_line, snap->width, snap->height,
                    raw_fb_native_bpp / 8};
    ConsoleCells c{cur.data(), rows, cols, cx, cy};
    draw_console_cells(t, c, prev.data(), prev_cx, prev_cy, full, colours);
    prev = cur;
    prev_cx = cx;
    prev_cy = cy;
}

void copy_raw_snapshot() {
    static std::vector<char> whole;
    int P = bpp / 8;
    if (xform24to32 && bpp == 32) P = 3;
    const bool clipped = dpy_x < wdpy_x || dpy_y < wdpy_y;
    // A clipped picture needs the whole source read, since its rows are cut out of it afterwards;
    // otherwise the read goes straight into the snapshot.
    size_t len = clipped ? static_cast<size_t>(P) * wdpy_x * wdpy_y
                         : static_cast<size_t>(snap->bytes_per_line) * dpy_y;
    char *dst = snap_fb;
    if (clipped) {
        if (whole.size() < len + 4) whole.assign(len + 4, 0);
        dst = whole.data();
    }
    if (raw_fb_addr) {
        if (!rawfb_source_whole()) return;   // the snapshot keeps the last picture
        memcpy(dst, raw_fb_addr + raw_fb_offset, len);
    } else if (raw_fb_seek && raw_fb_fd >= 0) {
        lseek(raw_fb_fd, raw_fb_offset, SEEK_SET);
        read_fully(raw_fb_fd, reinterpret_cast<uint8_t *>(dst), len);
    } else {
        return;
    }
    if (!clipped) {
        // Swapped in the copy, so that the source memory itself is never altered.
        if (raw_fb_swap16 && P == 2) swap16_pixels(snap_fb, len / 2);
        return;
    }
    // Byte offset of the served area's first pixel in the whole source: with 4-byte pixels, a
    // source 100 wide and a total offset of 10,5 it is 4 * (5 * 100 + 10) = 2040.
    size_t start = static_cast<size_t>(P) * ((static_cast<size_t>(off_y) + coff_y) * wdpy_x + off_x + coff_x);
    for (int y = 0; y < dpy_y; y++) {
        char *row = snap->data + static_cast<size_t>(y) * snap->bytes_per_line;
        memcpy(row, whole.data() + start + static_cast<size_t>(y) * P * wdpy_x, static_cast<size_t>(P) * dpy_x);
        if (raw_fb_swap16 && P == 2) swap16_pixels(row, static_cast<size_t>(dpy_x));
    }
}

}  // namespace

int copy_snap() {
    static int reset = -1;
    static int snapcount = 0;
    if (!raw_fb_str) return 0;   // no X display path in this system
    if (reset < 0) reset = getenv("SNAPFB_RAWFB_RESET") ? 1 : 0;
    if (!snap_fb || !snap) {
        rfbLog("copy_snap: rawfb mode and null snap fb\n");
        clean_up_exit(1);
    }
    // With SNAPFB_RAWFB_RESET set the source is set up again before every snapshot, ahead of any
    // read from it.
    if (reset) initialize_raw_fb(1);
    double t = dnow();
    if (raw_fb_full_str && strstr(raw_fb_full_str, "/dev/vcsa")) {
        copy_text_console();
    } else if (snap->bytes_per_line != raw_fb_bytes_per_line) {
        copy_raw_fb(snap, 0, 0, dpy_x, dpy_y);
    } else {
        copy_raw_snapshot();
    }
    if (snapcount++ < 5) rfbLog("rawfb copy_snap took: %.5f secs\n", dnow() - t);
    return 0;
}
