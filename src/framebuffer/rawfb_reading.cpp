// Reading the display: image records and the one door every screen read
// goes through, for every kind of raw source.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "platform/macosx.h"
#include "platform/x11_layer.h"

// Reads len bytes at off, continuing short and interrupted reads. Each row
// is read at its own offset, so one short read cannot shift later rows;
// what could not be read is left as it was. A stream that cannot seek (a
// pipe, a FIFO) is read on in order, as its bytes come.
void read_source_at(int fd, char *buf, size_t len, long long off) {
    // Progress is kept in got, so each retry resumes at off + got and asks only for the remainder:
    // if 100 of 400 bytes arrive, the next pread wants 300 bytes at off + 100.
    size_t got = 0;
    bool stream = false;
    while (got < len) {
        ssize_t n = stream ? read(fd, buf + got, len - got)
                           : pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && !stream && errno == ESPIPE) {
            // pread reports ESPIPE before any byte has moved, so the switch loses nothing. From
            // here off is ignored, and the caller must ask for rows in stream order. The flag is
            // local, so the next call finds this out again.
            stream = true;
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        } else {
            // End of file (n of 0) and other errors both end here, and the caller is not told. The
            // tail of buf keeps its earlier contents.
            break;
        }
    }
}

// n counts pixels, not bytes, so 2 * n bytes are touched. The swap is done in place, and a second
// call on the same bytes would undo it.
void swap16_pixels(char *p, size_t n) {
    for (size_t i = 0; i < n; i++, p += 2) std::swap(p[0], p[1]);
}

namespace {

// Storage size rather than colour depth: 15 and 16 both give 16 bits, 17 to 23 give packed 24, and
// 24 or more gives 32.
int bits_per_pixel_for_depth(unsigned depth) {
    if (depth >= 24) return 32;
    if (depth > 16) return 24;
    if (depth > 8) return 16;
    return 8;
}

// DEBUG_COPY_RAW_FB, read once.
int copy_debug() {
    // -1 stands for not read yet. A negative setting is raised to 0 below, otherwise it would look
    // unread and getenv would run on every call.
    static int db = -1;
    if (db < 0) {
        const char *s = getenv("DEBUG_COPY_RAW_FB");
        db = s ? atoi(s) : 0;
        if (db < 0) db = 0;
    }
    return db;
}

// RAWFB_CGA, read once: sub-byte pixels are CGA colour numbers.
bool cga_colours() {
    static int cga = -1;
    if (cga < 0) cga = getenv("RAWFB_CGA") ? 1 : 0;
    return cga == 1;
}


// The dest != snap test lets the snapshot itself be filled from the real source instead of being
// copied onto itself.
bool reading_from_snapshot(const XImage *dest) { return use_snapfb && snap && snap_fb && dest != snap; }

// Buffers kept between calls so that steady polling allocates nothing.
std::vector<char> row_buf;
std::vector<char> scratch24;

// The buffer only ever gets larger, and extra leaves headroom so a slightly wider request does not
// resize again. A resize may move the storage, so take data() after calling this.
void grow(std::vector<char> &v, size_t need, size_t extra) {
    if (v.size() < need) v.resize(need + extra);
}

// ---- sources of 8, 16, 24 or 32 bits: plain copies -------------------------------------

void copy_plain(XImage *dest, int x, int y, int w, int h) {
    const int P = bpp / 8;
    const size_t row = static_cast<size_t>(w) * P;
    // x and y choose only the place in the source. The destination is filled from its first byte,
    // row by row at its own stride.
    const size_t dbpl = static_cast<size_t>(dest->bytes_per_line);
    char *dst = dest->data;
    if (reading_from_snapshot(dest)) {
        const size_t sbpl = static_cast<size_t>(snap->bytes_per_line);
        if (copy_debug()) {
            fprintf(stderr, "snap->bytes_per_line: %d, dest->bytes_per_line: %d, w: %d h: %d "
                            "dpy_x: %d wdpy_x: %d cdpy_x: %d bpp: %d pixelsize: %d\n",
                    snap->bytes_per_line, dest->bytes_per_line, w, h, dpy_x, wdpy_x, cdpy_x, bpp, P);
        }
        // The snapshot is addressed in display coordinates, so neither raw_fb_offset nor the
        // coff_x and coff_y shift is added here, unlike for the raw source below.
        const char *src = snap->data + static_cast<size_t>(x) * P + static_cast<size_t>(y) * sbpl;
        for (int r = 0; r < h; r++) memcpy(dst + r * dbpl, src + r * sbpl, row);
        return;
    }
    const size_t S = static_cast<size_t>(raw_fb_bytes_per_line);
    // With 4 bytes per pixel, a stride of 4096 and no offsets, pixel (10, 2) starts at 2 * 4096 +
    // 10 * 4 = 8232.
    const long long first = raw_fb_offset + static_cast<long long>(y + coff_y) * S +
                            static_cast<long long>(x + coff_x) * P;
    if (raw_fb_addr) {
        if (copy_debug()) {
            fprintf(stderr, "bpl: %d, dest->bytes_per_line: %d, w: %d h: %d dpy_x: %d wdpy_x: %d "
                            "cdpy_x: %d bpp: %d pixelsize: %d\n",
                    raw_fb_bytes_per_line, dest->bytes_per_line, w, h, dpy_x, wdpy_x, cdpy_x, bpp, P);
        }
        const char *src = raw_fb_addr + first;
        // One block copy is right only when the pixels fill the whole stride on both sides.
        // Otherwise it would run across neighbouring pixels or padding, so rows are copied one at
        // a time.
        if (row == S && dbpl == S) {
            memcpy(dst, src, row * h);
        } else {
            for (int r = 0; r < h; r++) memcpy(dst + r * dbpl, src + r * S, row);
        }
    } else if (raw_fb_seek) {
        if (copy_debug()) {
            fprintf(stderr, "lseek 0 ps: %d  sz: %d off: %d bpl: %d\n", P, static_cast<int>(row),
                    raw_fb_offset, raw_fb_bytes_per_line);
        }
        for (int r = 0; r < h; r++) read_source_at(raw_fb_fd, dst + r * dbpl, row, first + r * (long long)S);
    } else {
        return;
    }
    // Swapping is done on the copy, since the source may be memory owned by someone else. Only w
    // pixels of each row are touched, never the padding. The snapshot path has returned by now, so
    // its bytes are passed on as stored.
    if (raw_fb_swap16 && P == 2)
        for (int r = 0; r < h; r++) swap16_pixels(dst + r * dbpl, static_cast<size_t>(w));
}

// ---- 24-bit packed sources served as 32 bits -------------------------------------------

void expand24(const unsigned char *src, unsigned char *dst, int w) {
    // The zero byte goes where it becomes the top byte of the 32-bit pixel. Source bytes 11 22 33
    // become 11 22 33 00 on a little-endian host and 00 11 22 33 on a big-endian one.
    if (rfbEndianTest) {
        for (int i = 0; i < w; i++, src += 3, dst += 4) {
            dst[0] = src[0], dst[1] = src[1], dst[2] = src[2], dst[3] = 0;
        }
    } else {
        for (int i = 0; i < w; i++, src += 3, dst += 4) {
            dst[0] = 0, dst[1] = src[0], dst[2] = src[1], dst[3] = src[2];
        }
    }
}

// Source pixels take 3 bytes here while bpp describes the served 4, so offsets are worked out with
// a literal 3. Widening happens on the way out to an ordinary image, whether the row comes from
// the snapshot or from the source.
void copy_24to32(XImage *dest, int x, int y, int w, int h) {
    const size_t row3 = static_cast<size_t>(w) * 3;
    const size_t dbpl = static_cast<size_t>(dest->bytes_per_line);
    auto *dst = reinterpret_cast<unsigned char *>(dest->data);
    if (reading_from_snapshot(dest)) {
        const size_t sbpl = static_cast<size_t>(snap->bytes_per_line);
        const auto *src = reinterpret_cast<const unsigned char *>(snap->data) +
                          static_cast<size_t>(x) * 3 + static_cast<size_t>(y) * sbpl;
        for (int r = 0; r < h; r++) expand24(src + r * sbpl, dst + r * dbpl, w);
        return;
    }
    // The snapshot keeps the packed pixels at their own place.
    const bool into_snap = use_snapfb && dest == snap;
    const size_t S = static_cast<size_t>(raw_fb_bytes_per_line);
    const long long first = raw_fb_offset + static_cast<long long>(y + coff_y) * S +
                            static_cast<long long>(x + coff_x) * 3;
    // For w = 100 a row needs 300 bytes and a first call reserves 300 + 4000 + 900 = 5200. Only
    // the seek path uses the buffer; mapped rows are widened straight from the source.
    grow(scratch24, row3, 4000 + 9 * static_cast<size_t>(w));
    for (int r = 0; r < h; r++) {
        const unsigned char *src;
        if (raw_fb_addr) {
            src = reinterpret_cast<const unsigned char *>(raw_fb_addr + first + r * (long long)S);
        } else if (raw_fb_seek) {
            read_source_at(raw_fb_fd, scratch24.data(), row3, first + r * (long long)S);
            src = reinterpret_cast<const unsigned char *>(scratch24.data());
        } else {
            return;
        }
        if (into_snap) {
            // The row lands at the same x * 3 and y * stride position that the snapshot branch
            // above reads from, so the two must change together.
            memcpy(dst + static_cast<size_t>(x) * 3 + static_cast<size_t>(y + r) * dbpl, src, row3);
        } else {
            expand24(src, dst + r * dbpl, w);
        }
    }
}

// ---- sources below 8 bits per pixel ------------------------------------------------------

// The served 3-3-2 byte for each source value v of n bits.
void build_sub8_table(int n, unsigned char *table) {
    const unsigned long nmask[3] = {raw_fb_native_red_mask, raw_fb_native_green_mask,
                                    raw_fb_native_blue_mask};
    const int nshift[3] = {raw_fb_native_red_shift, raw_fb_native_green_shift,
                           raw_fb_native_blue_shift};
    const int nmax[3] = {raw_fb_native_red_max, raw_fb_native_green_max, raw_fb_native_blue_max};
    const int smax[3] = {main_red_max, main_green_max, main_blue_max};
    const int sshift[3] = {main_red_shift, main_green_shift, main_blue_shift};
    // n is below 8 here, so at most 128 of the 256 entries are filled. The caller's mask keeps its
    // index below 1 << n.
    for (unsigned v = 0; v < (1u << n); v++) {
        unsigned out = 0;
        if (cga_colours()) {
            // Bit 3 is the intensity and bits 2, 1 and 0 are red, green and blue.
            const int I = v >> 3 & 1, bit[3] = {static_cast<int>(v >> 2 & 1),
                                                 static_cast<int>(v >> 1 & 1),
                                                 static_cast<int>(v & 1)};
            for (int c = 0; c < 3; c++) {
                // A set colour bit gives two thirds and intensity adds one third to all three
                // channels. With a maximum of 7, v = 4 gives red 4 (4.67 cut down), and v = 12
                // gives red 7 with green and blue at 2.
                double f = 2.0 / 3.0 * bit[c] + 1.0 / 3.0 * I;
                if (c == 1 && v == 6) f /= 2;   // brown
                out |= static_cast<unsigned>(static_cast<int>(f * smax[c]) << sshift[c]) & 0xff;
            }
        } else {
            for (int c = 0; c < 3; c++) {
                // A colour without a mask contributes nothing.
                if (nmax[c] <= 0 || nshift[c] >= 32) continue;
                unsigned long part = (v & nmask[c]) >> nshift[c];
                // Multiplying before dividing keeps the integer scaling from collapsing to 0: part
                // 2 of 3 scaled to 7 gives 14 / 3 = 4, whereas 2 / 3 first would give 0.
                out |= static_cast<unsigned>((smax[c] * part / nmax[c]) << sshift[c]) & 0xff;
            }
        }
        table[v] = static_cast<unsigned char>(out);
    }
}

// Turns each packed source pixel into one served byte through a lookup table. The table is rebuilt
// on every call, so changed masks or shifts take effect at once; the bit masks depend only on n
// and are kept until it changes.
void copy_below8(XImage *dest, int x, int y, int w, int h) {
    const int n = raw_fb_native_bpp;
    const size_t R = static_cast<size_t>(raw_fb_bytes_per_line);
    static int last_bpp = -1;
    static unsigned char msk[8];
    if (n != last_bpp) {
        // msk[s] selects n bits starting at bit s. For n = 4, msk[0] is 0x0f and msk[4] is 0xf0.
        for (int s = 0; s < 8; s++) msk[s] = static_cast<unsigned char>(((1u << n) - 1) << s);
        last_bpp = n;
    }
    unsigned char table[256];
    build_sub8_table(n, table);
    grow(row_buf, R, 1000);
    const size_t dbpl = static_cast<size_t>(dest->bytes_per_line);
    const int sx = x + coff_x;
    for (int r = 0; r < h; r++) {
        // This is the start of the full row, without x, because a pixel need not begin on a byte
        // boundary. The seek path therefore reads all R bytes even for a narrow rectangle.
        const long long at = raw_fb_offset + static_cast<long long>(y + coff_y + r) * R;
        const unsigned char *row;
        if (raw_fb_addr) {
            row = reinterpret_cast<const unsigned char *>(raw_fb_addr + at);
        } else if (raw_fb_seek) {
            read_source_at(raw_fb_fd, row_buf.data(), R, at);
            row = reinterpret_cast<const unsigned char *>(row_buf.data());
        } else {
            return;
        }
        auto *out = reinterpret_cast<unsigned char *>(dest->data) + r * dbpl;
        for (int i = 0; i < w; i++) {
            // k is the pixel's bit position in the row, lowest bits first. With n = 4, pixel 5 has
            // k = 20, which is byte 2 shifted by 4, the high half; pixel 4 is the low half of the
            // same byte.
            const int k = (sx + i) * n;
            const unsigned v = (row[k / 8] & msk[k % 8]) >> (k % 8);
            out[i] = table[v];
        }
    }
}

}  // namespace

// Builds only the record: data is stored as given and may be attached later, since copy_raw_fb
// ignores an image without it. Returns nullptr when the allocation fails, and ends the program
// when there is no raw source.
XImage *XCreateImage_wr(Display *, Visual *, unsigned int depth, int format, int offset,
                        char *data, unsigned int width, unsigned int height, int bitmap_pad,
                        int bytes_per_line) {
    if (!raw_fb) nox11_exit(1);
    auto *im = static_cast<XImage *>(calloc(1, sizeof(XImage)));
    if (!im) return nullptr;
    im->depth = static_cast<int>(depth);
    im->bits_per_pixel = bits_per_pixel_for_depth(depth);
    im->format = format;
    im->xoffset = offset;
    im->data = data;
    im->width = static_cast<int>(width);
    im->height = static_cast<int>(height);
    im->bitmap_pad = bitmap_pad;
    // A stride of 0 asks for tightly packed rows, whatever bitmap_pad says: width 100 gives 200
    // bytes at depth 16 and 400 at depth 24.
    im->bytes_per_line =
        bytes_per_line ? bytes_per_line : static_cast<int>(width) * im->bits_per_pixel / 8;
    im->bitmap_unit = -1;
    return im;
}

XImage *XGetImage_wr(Display *, unsigned long, int, int, unsigned int, unsigned int,
                     unsigned long, int) {
    // No return statement follows, so this relies on nox11_exit not coming back.
    nox11_exit(1);
}

// copy_image ends up here when there is no raw source, which ends the program.
XImage *XGetSubImage_wr(Display *, unsigned long, int, int, unsigned int, unsigned int,
                        unsigned long, int, XImage *, int, int) {
    nox11_exit(1);
}

// A zero width or height means the image's full size. That must be settled before the call to
// copy_raw_fb, where zero means nothing to copy.
void copy_image(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    if (!dest) return;
    if (w == 0) w = static_cast<unsigned>(dest->width);
    if (h == 0) h = static_cast<unsigned>(dest->height);
    if (raw_fb) {
        copy_raw_fb(dest, x, y, w, h);
        return;
    }
    XGetSubImage_wr(nullptr, 0, x, y, w, h, ~0UL, 2, dest, 0, 0);
}

namespace {
// One flag for the whole process, describing the latest attempt, so it has to be queried before
// another copy starts.
bool copy_failed = false;

// The read-back fills rows exactly w pixels apart; a destination with
// longer rows takes them through a scratch buffer.
void copy_opengl(XImage *dest, int x, int y, int w, int h) {
    const int row = w * 4;
    if (dest->bytes_per_line == row) {
        copy_failed = !macosx_copy_opengl(dest->data, x, y, w, h);
        return;
    }
    static std::vector<char> scratch;
    // Unlike the direct path, a failed read-back here leaves the destination untouched, because
    // rows are moved over only after success.
    grow(scratch, static_cast<size_t>(row) * h, 0);
    if (!macosx_copy_opengl(scratch.data(), x, y, w, h)) {
        copy_failed = true;
        return;
    }
    for (int r = 0; r < h; r++)
        memcpy(dest->data + static_cast<size_t>(r) * dest->bytes_per_line,
               scratch.data() + static_cast<size_t>(r) * row, static_cast<size_t>(row));
}
}  // namespace

bool last_copy_failed() { return copy_failed; }

// On true, the pointer leads into the source itself, so its pixels can change while the caller
// looks at them. On false, neither output is written and the caller goes through copy_raw_fb.
bool rawfb_pixels_in_place(int x, int y, const char **data, int *bytes_per_line) {
    // Only memory whose bytes are the served pixels as they stand: no
    // snapshot in between, no bits to unpack or widen, no bytes to swap and
    // no read-back that turns the rows over.
    if (!raw_fb || !raw_fb_addr || use_snapfb || raw_fb_native_bpp < 8 || xform24to32 ||
        (raw_fb_swap16 && bpp == 16) || (macosx_console && macosx_read_opengl))
        return false;
    // Only the starting pixel is checked, as no size is passed in. The caller must keep its
    // rectangle inside dpy_x by dpy_y.
    if (x < 0 || y < 0 || x >= dpy_x || y >= dpy_y) return false;
    // A source that shrank is read the ordinary way, which reports it.
    if (!rawfb_source_whole()) return false;
    const long long S = raw_fb_bytes_per_line;
    *data = raw_fb_addr + raw_fb_offset + static_cast<long long>(y + coff_y) * S +
            static_cast<long long>(x + coff_x) * (bpp / 8);
    *bytes_per_line = raw_fb_bytes_per_line;
    // Success counts as a good read, so a failure left by an earlier copy is not blamed on this
    // one.
    copy_failed = false;
    return true;
}

void copy_raw_fb(XImage *dest, int x, int y, unsigned int w, unsigned int h) {
    copy_failed = false;
    if (!dest || !dest->data || w == 0 || h == 0) return;
    // Reads stay inside the served area, which the source was checked to hold.
    if (x < 0 || y < 0 || x >= dpy_x || y >= dpy_y) return;
    // With dpy_x = 1000, x = 990 and w = 32, only 10 pixels per row are copied and the rest of the
    // image row keeps its old contents. The range check above keeps dpy_x - x positive, which the
    // unsigned comparison needs.
    int W = static_cast<int>(w > static_cast<unsigned>(dpy_x - x) ? dpy_x - x : w);
    int H = static_cast<int>(h > static_cast<unsigned>(dpy_y - y) ? dpy_y - y : h);
    // Copies out of the snapshot skip this check because they do not touch the source. Otherwise a
    // source that is no longer whole is reported through last_copy_failed and dest is left alone.
    if (!reading_from_snapshot(dest) && !rawfb_source_whole()) {
        copy_failed = true;
        return;
    }
    // The order matters: the read-back wins over every other path, and copy_plain is right only
    // once packed sub-byte and 24-bit sources have been ruled out.
    if (macosx_console && macosx_read_opengl) {
        copy_opengl(dest, x, y, W, H);
    } else if (raw_fb_native_bpp < 8) {
        copy_below8(dest, x, y, W, H);
    } else if (xform24to32) {
        copy_24to32(dest, x, y, W, H);
    } else {
        copy_plain(dest, x, y, W, H);
    }
}
