// The -rawfb grammar, the source pixel formats and the reader: every
// form taken apart, and exact pixels read back for each kind of source.
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framebuffer/framebuffer.h"
#include "support/process.h"

namespace {

// ---- the grammar ---------------------------------------------------------------------

struct GeomRow {
    const char *in;
    // When this is false the test stops at the return value, so the zeros after it in a rejected
    // row are filler and not expected results.
    bool ok;
    // What stands before the "@", type prefix included, so "shm:1234@32x16x32" leaves "shm:1234".
    const char *head;
    // Width, height, bits per pixel and bytes per line; 0 bytes per line means that the form gave
    // none.
    int w, h, b, bpl;
    // Masks are read as hexadecimal with or without "0x": "f800" and "0xff00" both count. Zeros
    // mean that no mask list was found.
    unsigned long r, g, bl;
    // 0 also when the text after "+" is no number, as in "+abc", which does not make the form
    // fail.
    int offset;
};

// The full order is size, "-" stride, ":" masks, "+" offset, and the parser takes these off from
// the right. Text standing to the right of its proper place therefore goes away with the piece
// before it, and the form is still accepted. A missing "@", a missing or zero size and a depth
// such as 12 are refused, while 4 bits are accepted.
const GeomRow geom_rows[] = {
    {"map:/dev/fb0@1024x768x16-2048:f800/7e0/1f+64", true, "map:/dev/fb0", 1024, 768, 16, 2048,
     0xf800, 0x7e0, 0x1f, 64},
    // the bytes per line are cut off together with the offset
    {"map:/dev/fb0@1024x768x16:f800/7e0/1f+64-2048", true, "map:/dev/fb0", 1024, 768, 16, 0,
     0xf800, 0x7e0, 0x1f, 64},
    // the masks are cut off together with the offset
    {"map:/dev/fb0@1024x768x16+64:f800/7e0/1f", true, "map:/dev/fb0", 1024, 768, 16, 0, 0, 0, 0,
     64},
    // the type prefix's colon is no mask list
    {"map:/dev/zero@640x480x32", true, "map:/dev/zero", 640, 480, 32, 0, 0, 0, 0, 0},
    {"file:/dev/urandom@128x128x1:1/1/1", true, "file:/dev/urandom", 128, 128, 1, 0, 1, 1, 1, 0},
    {"shm:1234@32x16x32", true, "shm:1234", 32, 16, 32, 0, 0, 0, 0, 0},
    {"snap:/x@8x8x24-30", true, "snap:/x", 8, 8, 24, 30, 0, 0, 0, 0},
    {"map:/x@64x48x32:0xff/0xff00/0xff0000", true, "map:/x", 64, 48, 32, 0, 0xff, 0xff00,
     0xff0000, 0},
    // a dash before the "@" belongs to the path
    {"/tmp/my-file@64x48x32", true, "/tmp/my-file", 64, 48, 32, 0, 0, 0, 0, 0},
    {"map:/x@64x48x32+abc", true, "map:/x", 64, 48, 32, 0, 0, 0, 0, 0},
    {"map:/x@64x48x4", true, "map:/x", 64, 48, 4, 0, 0, 0, 0, 0},
    {"map:/x", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@64x48", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@0x48x32", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@64x0x32", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@64x48x12", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@64x48x0", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@64x-4x32", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@40000x10x32", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
    {"map:/x@axbxc", false, "", 0, 0, 0, 0, 0, 0, 0, 0},
};

TEST(RawfbGrammar, GeometryIsCutFromTheEnd) {
    for (const GeomRow &row : geom_rows) {
        RawfbGeometry g;
        // A fresh geometry for each row, so that no value left by an earlier form can satisfy the
        // checks of a later one.
        bool ok = parse_rawfb_geometry(row.in, g);
        ASSERT_EQ(ok, row.ok) << row.in;
        if (!ok) continue;
        EXPECT_STREQ(g.head, row.head) << row.in;
        EXPECT_EQ(g.w, row.w) << row.in;
        EXPECT_EQ(g.h, row.h) << row.in;
        EXPECT_EQ(g.b, row.b) << row.in;
        EXPECT_EQ(g.bytes_per_line, row.bpl) << row.in;
        EXPECT_EQ(g.red_mask, row.r) << row.in;
        EXPECT_EQ(g.green_mask, row.g) << row.in;
        EXPECT_EQ(g.blue_mask, row.bl) << row.in;
        EXPECT_EQ(g.offset, row.offset) << row.in;
    }
}

// The whole word has to match: "nul" is too short, and "null@1x1x8", which already carries a
// geometry, is no alias either. Both give a null pointer, which callers must expect for ordinary
// forms.
TEST(RawfbGrammar, AliasesIgnoreCase) {
    const struct {
        const char *in, *out;
    } rows[] = {
        {"null", "map:/dev/zero@640x480x32"},     {"Zero", "map:/dev/zero@640x480x32"},
        {"NONE", "map:/dev/zero@640x480x32"},     {"nullbig", "map:/dev/zero@1024x768x32"},
        {"NoneBig", "map:/dev/zero@1024x768x32"}, {"rand", "file:/dev/urandom@128x128x16"},
        {"RANDBIG", "file:/dev/urandom@640x480x16"}, {"randhuge", "file:/dev/urandom@1024x768x16"},
        {"nul", nullptr},                         {"null@1x1x8", nullptr},
    };
    for (const auto &r : rows) {
        const char *got = rawfb_alias(r.in);
        if (!r.out) {
            EXPECT_EQ(got, nullptr) << r.in;
        } else {
            ASSERT_NE(got, nullptr) << r.in;
            EXPECT_STREQ(got, r.out) << r.in;
        }
    }
}

// One call of rawfb_pixel_format and its expected result. The first two lines of fields and flip
// go in; then come the native masks, their shifts and maxima, and last the depth and masks that
// viewers are served. A maximum is the mask moved down by its shift: 0xf800 >> 11 is 31 and 0x7e0
// >> 5 is 63.
struct FormatRow {
    int b;
    unsigned long r, g, bl;
    int flip;
    unsigned long nr, ng, nb;
    short sr, sg, sb, mr, mg, mb;
    // Differs from b for sources below 8 bits: their pixels are widened to 8 bits in the
    // 0x07/0x38/0xc0 layout, whatever their native masks are.
    int served_bpp;
    unsigned long vr, vg, vb;
};

// Zero masks on the way in ask for the defaults of that depth. Flipping reverses the default masks
// at 32 bits, from 0xff0000/0xff00/0xff to 0xff/0xff00/0xff0000, and leaves them alone at 8. The
// 4-bit row has no default: its native masks stay 0, with shift 100 and maximum 0.
const FormatRow format_rows[] = {
    {32, 0, 0, 0, 0, 0xff0000, 0xff00, 0xff, 16, 8, 0, 255, 255, 255, 32, 0xff0000, 0xff00, 0xff},
    {24, 0, 0, 0, 0, 0xff0000, 0xff00, 0xff, 16, 8, 0, 255, 255, 255, 24, 0xff0000, 0xff00, 0xff},
    {16, 0, 0, 0, 0, 0xf800, 0x7e0, 0x1f, 11, 5, 0, 31, 63, 31, 16, 0xf800, 0x7e0, 0x1f},
    {8, 0, 0, 0, 0, 0x07, 0x38, 0xc0, 0, 3, 6, 7, 7, 3, 8, 0x07, 0x38, 0xc0},
    // flipped 16 bits keep their masks: the pixels are swapped as they are read
    {16, 0, 0, 0, 1, 0xf800, 0x7e0, 0x1f, 11, 5, 0, 31, 63, 31, 16, 0xf800, 0x7e0, 0x1f},
    {32, 0, 0, 0, 1, 0xff, 0xff00, 0xff0000, 0, 8, 16, 255, 255, 255, 32, 0xff, 0xff00, 0xff0000},
    {8, 0, 0, 0, 1, 0x07, 0x38, 0xc0, 0, 3, 6, 7, 7, 3, 8, 0x07, 0x38, 0xc0},
    {16, 0x7c00, 0x3e0, 0x1f, 0, 0x7c00, 0x3e0, 0x1f, 10, 5, 0, 31, 31, 31, 16, 0x7c00, 0x3e0, 0x1f},
    {1, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 8, 0x07, 0x38, 0xc0},
    {4, 0, 0, 0, 0, 0, 0, 0, 100, 100, 100, 0, 0, 0, 8, 0x07, 0x38, 0xc0},
};

TEST(RawfbGrammar, PixelFormats) {
    for (const FormatRow &row : format_rows) {
        // Several rows share a depth, so the label adds the flip and the presence of masks to tell
        // them apart in a failure.
        std::string name = std::to_string(row.b) + (row.flip ? " flipped" : "") +
                           (row.r ? " with masks" : "");
        RawfbPixelFormat pf = rawfb_pixel_format(row.b, row.r, row.g, row.bl, row.flip);
        EXPECT_EQ(pf.native_mask[0], row.nr) << name;
        EXPECT_EQ(pf.native_mask[1], row.ng) << name;
        EXPECT_EQ(pf.native_mask[2], row.nb) << name;
        EXPECT_EQ(pf.native_shift[0], row.sr) << name;
        EXPECT_EQ(pf.native_shift[1], row.sg) << name;
        EXPECT_EQ(pf.native_shift[2], row.sb) << name;
        EXPECT_EQ(pf.native_max[0], row.mr) << name;
        EXPECT_EQ(pf.native_max[1], row.mg) << name;
        EXPECT_EQ(pf.native_max[2], row.mb) << name;
        EXPECT_EQ(pf.served_bpp, row.served_bpp) << name;
        EXPECT_EQ(pf.served_mask[0], row.vr) << name;
        EXPECT_EQ(pf.served_mask[1], row.vg) << name;
        EXPECT_EQ(pf.served_mask[2], row.vb) << name;
    }
}

// The arguments are offset, height, stride and the bytes of one row. With a stride of 100 and rows
// of 400 bytes, ten rows end at 9 * 100 + 400 = 1300, where height times stride would give only
// 1000 and let the last row run past the end.
TEST(RawfbGrammar, BytesNeededCoverEveryRowOfTheStride) {
    EXPECT_EQ(rawfb_bytes_needed(0, 48, 256, 256), 48 * 256);
    EXPECT_EQ(rawfb_bytes_needed(64, 768, 2048, 2048), 64 + 768 * 2048);
    // a stride shorter than a row: the last row still has to fit
    EXPECT_EQ(rawfb_bytes_needed(0, 10, 100, 400), 9 * 100 + 400);
}

// Without nomult4 the width goes to the nearest multiple of 4, with the tie upwards: 329 becomes
// 328 and 330 becomes 332, yet a width of 2 is left alone. With padding both sizes go up to a
// multiple of the denominator, and the width has to satisfy both rules: 683 with denominator 5
// needs a multiple of 20 and becomes 700, while the height 512 becomes 515.
TEST(ScreenLayout, ScaledSizesAreRoundedForViewers) {
    const struct {
        int w, h, denom, pad, nomult4, want_w, want_h;
    } rows[] = {
        {300, 225, 0, 0, 0, 300, 225}, {330, 200, 0, 0, 0, 332, 200},
        {331, 200, 0, 0, 0, 332, 200}, {329, 200, 0, 0, 0, 328, 200},
        {330, 200, 0, 0, 1, 330, 200}, {682, 512, 3, 1, 0, 684, 513},
        {682, 512, 3, 1, 1, 684, 513}, {2, 2, 0, 0, 0, 2, 2},
        {683, 512, 5, 1, 0, 700, 515},
        // a denominator near the int limit: padded sizes stop at INT_MAX
        {640, 480, 2147483646, 1, 0, INT_MAX, 2147483646},
    };
    for (const auto &r : rows) {
        // The sizes are rounded in place, so copies go in and the row keeps its originals for the
        // failure message.
        int w = r.w, h = r.h;
        round_scaled_size(&w, &h, r.denom, r.pad, r.nomult4);
        EXPECT_EQ(w, r.want_w) << r.w << " / " << r.denom;
        EXPECT_EQ(h, r.want_h) << r.h << " / " << r.denom;
    }
}

// ---- reading --------------------------------------------------------------------------

std::string noise(size_t n, unsigned seed) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated. Random content
    // makes a row or pixel read from the wrong place show up, which a uniform fill would hide.
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(g());
    return s;
}

// Opens a source as start-up does; the settings that change how it is
// read are reset first so that cases do not leak into each other.
XImage *open_source(const std::string &form, const char *clip = nullptr, int to32 = 0,
                    int flip = 0) {
    // These are globals that the reader goes on consulting after this function returns, so a test
    // works with one source at a time, the one opened last.
    clip_str = clip ? strdup(clip) : nullptr;
    xform24to32 = to32;
    flip_byte_order = flip;
    use_snapfb = 0;
    raw_fb = nullptr;
    raw_fb_str = strdup(form.c_str());
    // The argument 0 asks for a first opening, which returns the image holding the first picture;
    // 1 asks for a reopening, which returns null. The image is used on the next line, so form has
    // to name a source that can be opened.
    XImage *im = initialize_raw_fb(0);
    bpp = im->bits_per_pixel;
    // the served 3-3-2 format below 8 bits, as the screen sets it up
    main_red_max = 7, main_red_shift = 0;
    // The maxima 7, 7, 3 and shifts 0, 3, 6 describe the masks 0x07, 0x38 and 0xc0. Pixels of 1
    // and 4 bits are scaled to these values when they are read.
    main_green_max = 7, main_green_shift = 3;
    main_blue_max = 3, main_blue_shift = 6;
    return im;
}

// A destination image with its own storage. The fill byte lets a test see which bytes a read left
// untouched.
struct Dest {
    std::vector<char> buf;
    // Points into buf, so a Dest must not be copied: the copy's image would still write to the
    // first one's storage. Only the four fields set in the constructor have values; the others,
    // bits_per_pixel among them, are indeterminate.
    XImage im;
    Dest(int w, int h, int bpl, char fill = 0) : buf(static_cast<size_t>(h) * bpl, fill) {
        im.width = w;
        im.height = h;
        im.bytes_per_line = bpl;
        im.data = buf.data();
    }
    // Takes the start from the image's stride but returns only the bytes asked for, so padding at
    // the end of a row can be left out of a comparison.
    std::string row(int r, int bytes) const { return std::string(&buf[r * im.bytes_per_line], bytes); }
};

struct ReadCase {
    const char *type;   // "map:" memory, "file:" seek
    int b;
};

TEST(RawfbRead, RectanglesComeOutExactlyForEveryPixelSize) {
    const ReadCase cases[] = {{"map:", 8},  {"map:", 16},  {"map:", 24},  {"map:", 32},
                              {"file:", 8}, {"file:", 16}, {"file:", 24}, {"file:", 32}};
    for (const ReadCase &c : cases) {
        // P is bytes per pixel and S the source stride, with 12 bytes of padding so that a reader
        // assuming packed rows goes wrong. The odd offset 33 puts the rows at unaligned addresses.
        // At 32 bits S is 172 and the file holds 33 + 20 * 172 = 3473 bytes.
        const int W = 40, H = 20, P = c.b / 8, S = W * P + 12, OFF = 33;
        TempDir dir;
        std::string src = noise(OFF + static_cast<size_t>(H) * S, c.b);
        std::string path = dir.file("fb", src);
        std::string form = std::string(c.type) + path + "@40x20x" + std::to_string(c.b) + "-" +
                           std::to_string(S) + "+" + std::to_string(OFF);
        XImage *im = open_source(form);
        ASSERT_EQ(im->bits_per_pixel, c.b) << form;
        // The served image is packed: neither the padding nor the offset of the source carries
        // over into it.
        EXPECT_EQ(im->bytes_per_line, W * P) << form;
        const struct {
            int x, y, w, h;
        } rects[] = {{0, 0, W, H}, {5, 7, 10, 3}, {39, 19, 1, 1}, {0, 10, W, 1}};
        for (const auto &r : rects) {
            // Eight spare bytes per row make the destination stride differ from the length of the
            // copied row, so the two cannot be confused unnoticed.
            Dest d(r.w, r.h, r.w * P + 8);
            copy_image(&d.im, r.x, r.y, r.w, r.h);
            for (int k = 0; k < r.h; k++) {
                // For the second rectangle at 32 bits, row 0 starts at 33 + 7 * 172 + 5 * 4 = 1257
                // and is 40 bytes long.
                std::string want = src.substr(OFF + (r.y + k) * S + r.x * P, r.w * P);
                ASSERT_TRUE(d.row(k, r.w * P) == want)
                    << form << " rect " << r.x << "," << r.y << " row " << k;
            }
        }
    }
}

TEST(RawfbRead, MemorySourceMappingFollowsTheStrideAndFirstPictureIsCopied) {
    TempDir dir;
    const int W = 32, H = 8, S = 200, OFF = 16;
    std::string src = noise(OFF + H * S, 5);
    std::string path = dir.file("fb", src);
    XImage *im = open_source("map:" + path + "@32x8x32-200+16");
    // The mapping has to span 16 + 8 * 200 = 1616 bytes; sizing it by the 128 visible bytes of a
    // row would leave the lower rows outside.
    EXPECT_EQ(raw_fb_mmap, OFF + H * S);
    for (int r = 0; r < H; r++) {
        ASSERT_TRUE(std::string(im->data + r * W * 4, W * 4) == src.substr(OFF + r * S, W * 4))
            << "row " << r;
    }
}

TEST(RawfbRead, ClipKeepsAnExplicitStride) {
    TempDir dir;
    const int W = 64, H = 48, P = 4;
    // The stride 256 is that of packed rows and is left out of the form, so it must be derived
    // from the full source width of 64; 300 is given explicitly. Taking the stride from the
    // clipped width of 20 would break both.
    for (int S : {W * P, 300}) {
        std::string src = noise(static_cast<size_t>(H) * S, S);
        std::string path = dir.file("fb" + std::to_string(S), src);
        std::string form = "map:" + path + "@64x48x32" + (S != W * P ? "-" + std::to_string(S) : "");
        XImage *im = open_source(form, "20x10+8+4");
        ASSERT_EQ(clipshift, 1);
        // dpy_x and dpy_y become the size of the clip, while wdpy_x keeps the source's full width.
        EXPECT_EQ(dpy_x, 20);
        EXPECT_EQ(dpy_y, 10);
        EXPECT_EQ(wdpy_x, 64);
        EXPECT_EQ(raw_fb_bytes_per_line, S);
        Dest d(20, 10, 20 * P);
        // A width and height of 0 ask for the whole picture.
        copy_image(&d.im, 0, 0, 0, 0);
        for (int r = 0; r < 10; r++) {
            // The clip's origin is added to the source position: with stride 300, row 0 starts at
            // 4 * 300 + 8 * 4 = 1232.
            std::string want = src.substr((4 + r) * S + 8 * P, 20 * P);
            ASSERT_TRUE(d.row(r, 20 * P) == want) << "stride " << S << " row " << r;
            ASSERT_TRUE(std::string(im->data + r * 20 * P, 20 * P) == want)
                << "first picture, stride " << S << " row " << r;
        }
    }
}

// The clip is cut to a 64x48 source. A start left of or above it moves to 0 without shrinking the
// size, so 100x100 at -5,-5 is cut only by the source's own size. A start at or past the far edge
// is refused, as is an empty size. Adding 5 to 2147483647 exceeds 32 bits, yet must still give 64
// - 5 = 59 columns.
TEST(RawfbClip, CutToTheSourceIn64Bits) {
    const struct {
        const char *clip;
        bool ok;
        int w, h, x, y;
    } rows[] = {
        {"20x10+8+4", true, 20, 10, 8, 4},
        {"100x100+-5+-5", true, 64, 48, 0, 0},
        {"100x10+60+0", true, 4, 10, 60, 0},
        {"2147483647x2147483647+5+5", true, 59, 43, 5, 5},
        {"9223372036854775807x9223372036854775807+0+0", true, 64, 48, 0, 0},
        {"1x1+2147483647+0", false, 0, 0, 0, 0},
        {"1x1+0+2147483647", false, 0, 0, 0, 0},
        {"2147483647x1+2147483647+0", false, 0, 0, 0, 0},
        {"10x10--2147483648+0", false, 0, 0, 0, 0},
        {"10x10-2147483647+0", true, 10, 10, 0, 0},   // left of the source: from 0
        {"10x10+0--2147483648", false, 0, 0, 0, 0},
        {"1x1+64+0", false, 0, 0, 0, 0},
        {"0x10+0+0", false, 0, 0, 0, 0},
        {"10x10", false, 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        int w = 0, h = 0, x = 0, y = 0;
        EXPECT_EQ(rawfb_clip_rect(r.clip, 64, 48, &w, &h, &x, &y), r.ok) << r.clip;
        // The outputs carry no meaning for a refused clip, so they are not looked at.
        if (!r.ok) continue;
        EXPECT_EQ(w, r.w) << r.clip;
        EXPECT_EQ(h, r.h) << r.clip;
        EXPECT_EQ(x, r.x) << r.clip;
        EXPECT_EQ(y, r.y) << r.clip;
    }
}

// A start at column 2000 lies beyond the 1024 columns, so the picture is opened whole instead of
// failing.
TEST(RawfbRead, ClipOutsideTheSourceIsIgnored) {
    XImage *im = open_source("map:/dev/zero@1024x768x32", "100x100+2000+0");
    EXPECT_EQ(clipshift, 0);
    EXPECT_EQ(im->width, 1024);
    EXPECT_EQ(dpy_x, 1024);
    // Later tests read -clip too.
    free(clip_str);
    clip_str = nullptr;
}

TEST(RawfbRead, SeekSourceRowsStayInPlaceAfterAShortRead) {
    TempDir dir;
    const int W = 16, H = 6, S = 100;
    std::string src = noise(static_cast<size_t>(H) * S, 9);
    std::string path = dir.file("fb", src);
    open_source("file:" + path + "@16x6x32-100");
    // The file shrinks under the server: row 2 is cut in the middle.
    ASSERT_EQ(truncate(path.c_str(), 2 * S + 30), 0);
    // The fill 0x5a marks bytes that the read never wrote.
    Dest d(W, H, W * 4, '\x5a');
    copy_image(&d.im, 0, 0, 0, 0);
    EXPECT_TRUE(d.row(0, W * 4) == src.substr(0, W * 4));
    EXPECT_TRUE(d.row(1, W * 4) == src.substr(S, W * 4));
    // The file now ends at byte 230 and row 2 starts at 200, so 30 bytes of it are there. They
    // must arrive, while the remaining 34 bytes of the row keep the fill.
    EXPECT_TRUE(d.row(2, 30) == src.substr(2 * S, 30));
    EXPECT_TRUE(d.row(2, W * 4).substr(30) == std::string(W * 4 - 30, '\x5a'));
    for (int r = 3; r < H; r++) EXPECT_TRUE(d.row(r, W * 4) == std::string(W * 4, '\x5a')) << r;
}

// A seek source is read at each row's offset; one that cannot seek (a
// pipe or FIFO) gives its bytes in order instead of nothing.
// A mapped file that shrinks would fault on reads past its end: nothing is
// read from it, and the read reports the failure, until it has grown back.
TEST(RawfbRead, MappedSourceThatShrankIsNotRead) {
    TempDir dir;
    const int W = 64, H = 64;
    std::string src = noise(static_cast<size_t>(W) * H * 4, 12);
    std::string path = dir.file("fb", src);
    open_source("map:" + path + "@64x64x32");
    // Rows are 256 bytes long, so 4096 bytes leave the first 16 of the 64 rows.
    ASSERT_EQ(truncate(path.c_str(), 4096), 0);
    Dest d(W, H, W * 4, '\x5a');
    copy_image(&d.im, 0, 0, 0, 0);
    EXPECT_TRUE(last_copy_failed());
    EXPECT_TRUE(std::string(d.buf.begin(), d.buf.end()) == std::string(d.buf.size(), '\x5a'));
    // Rows inside what is left are not read either: the whole read fails.
    Dest top(W, 1, W * 4, '\x5a');
    copy_image(&top.im, 0, 0, 0, 0);
    EXPECT_TRUE(last_copy_failed());
    // Growing the file back is enough: the source is not opened again before the next read
    // succeeds.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(src.size())), 0);
    copy_image(&d.im, 0, 0, 0, 0);
    EXPECT_FALSE(last_copy_failed());
    EXPECT_TRUE(d.row(0, W * 4) == src.substr(0, W * 4));
    EXPECT_TRUE(d.row(H - 1, W * 4) == std::string(W * 4, '\0'));   // the regrown part is zero
}

TEST(RawfbRead, SeekSourcesReadAtTheirOffsetOrInStreamOrder) {
    TempDir d;
    int file = open(d.file("src", "0123456789").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "abcdefgh", 8), 8);
    // With the writing end closed, the read after the last byte sees the end of the stream instead
    // of blocking.
    close(p[1]);
    const struct {
        const char *name;
        int fd;
        long long off;
        // A dot stands for a byte that was not delivered; the buffer keeps what it held.
        const char *want;
    } rows[] = {{"file at 4", file, 4, "4567"}, {"file at 0", file, 0, "0123"},
                {"file past its end", file, 8, "89.."}, {"pipe", p[0], 100, "abcd"},
                {"pipe again", p[0], 0, "efgh"},       {"pipe at its end", p[0], 4, "...."}};
    // The order of the rows matters for the pipe: each read takes four bytes out of it, so "abcd"
    // is followed by "efgh" and then by nothing, whatever offset is asked for.
    for (const auto &r : rows) {
        char buf[5] = "....";
        read_source_at(r.fd, buf, 4, r.off);
        EXPECT_STREQ(buf, r.want) << r.name;
    }
    close(file);
    close(p[0]);
}

TEST(RawfbRead, Packed24IsServedAs32) {
    TempDir dir;
    const int W = 10, H = 4;
    std::string src = noise(static_cast<size_t>(W) * H * 3, 2);
    for (const char *type : {"map:", "file:"}) {
        std::string path = dir.file(std::string("fb") + type[0], src);
        XImage *im = open_source(type + path + "@10x4x24", nullptr, 1);
        ASSERT_EQ(im->bits_per_pixel, 32) << type;
        Dest d(W, H, W * 4);
        copy_image(&d.im, 0, 0, 0, 0);
        // Source pixels are 3 bytes apart and served ones 4: pixel 1 comes from bytes 3 to 5 and
        // lands at 4 to 7.
        for (int i = 0; i < W * H; i++) {
            const unsigned char *s = reinterpret_cast<const unsigned char *>(&src[i * 3]);
            const unsigned char *o = reinterpret_cast<const unsigned char *>(&d.buf[i * 4]);
            unsigned char want[4] = {s[0], s[1], s[2], 0};   // little-endian host
            // On a big-endian host the unused byte comes first, so that the pixel's value as a
            // 32-bit number is made of the same three bytes in order.
            if (!rfbEndianTest) want[0] = 0, want[1] = s[0], want[2] = s[1], want[3] = s[2];
            ASSERT_EQ(memcmp(o, want, 4), 0) << type << " pixel " << i;
        }
    }
}

TEST(RawfbRead, OneBitPixelsBecomeWhiteOrBlack) {
    TempDir dir;
    // 16 pixels per row, packed from the lowest bit upwards
    std::string src = {'\x01', '\x80', '\xff', '\x00'};
    std::string path = dir.file("fb", src);
    XImage *im = open_source("file:" + path + "@16x2x1:1/1/1");
    EXPECT_EQ(im->bits_per_pixel, 8);
    EXPECT_EQ(im->depth, 8);
    Dest d(16, 2, 16);
    copy_image(&d.im, 0, 0, 0, 0);
    // In row 0, 0x01 has only its lowest bit set, which is pixel 0, and 0x80 only its highest,
    // which in the second byte is pixel 15.
    std::string want0(16, '\0');
    want0[0] = '\xff';
    want0[15] = '\xff';
    std::string want1 = std::string(8, '\xff') + std::string(8, '\0');
    EXPECT_TRUE(d.row(0, 16) == want0);
    EXPECT_TRUE(d.row(1, 16) == want1);
}

TEST(RawfbRead, FourBitPixelsAreScaledToThreeThreeTwo) {
    TempDir dir;
    // masks red c, green 2, blue 1; pixels 0xf 0x4 | 0x8 0x2 | 0x1 0x0
    std::string src = {'\x4f', '\x28', '\x01'};
    std::string path = dir.file("fb", src);
    open_source("map:" + path + "@6x1x4:c/2/1");
    Dest d(6, 1, 6);
    copy_image(&d.im, 0, 0, 0, 0);
    // The low half of a byte is the first pixel. 0xf has each colour at its maximum and gives
    // 0xff. Red is 2 bits wide and scaled to 0..7 rounding down: 0x4 holds red 1, and 1 * 7 / 3
    // gives 2; 0x8 holds red 2, which gives 4. Green 1 becomes 7 << 3 = 0x38 and blue 1 becomes 3
    // << 6 = 0xc0.
    const unsigned char want[6] = {0xff, 0x02, 0x04, 0x38, 0xc0, 0x00};
    EXPECT_EQ(memcmp(d.buf.data(), want, 6), 0);
    // a part of a row starts at its own pixel
    Dest e(2, 1, 2);
    // Pixel 3 is the high half of the second byte, and pixel 4 lies in the third, so this read
    // starts inside a byte and crosses into the next.
    copy_image(&e.im, 3, 0, 2, 1);
    EXPECT_EQ(memcmp(e.buf.data(), want + 3, 2), 0);
}

// -flipbyteorder at 16 bits: the masks stay contiguous and the pixels come
// out in host order, from memory, by seek, and in the first picture.
TEST(RawfbRead, FlippedSixteenBitPixelsAreSwappedAsTheyAreRead) {
    for (const char *type : {"map:", "file:"}) {
        TempDir dir;
        std::string src = noise(8 * 2 * 2, 4);
        std::string swapped = src;
        // The expected bytes are the source with the two bytes of each pixel exchanged.
        for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
        std::string path = dir.file("fb", src);
        XImage *im = open_source(type + path + "@8x2x16", nullptr, 0, 1);
        EXPECT_EQ(im->red_mask, 0xf800ul) << type;
        EXPECT_EQ(im->green_mask, 0x7e0ul) << type;
        EXPECT_EQ(im->blue_mask, 0x1ful) << type;
        Dest d(8, 2, 16);
        copy_image(&d.im, 0, 0, 0, 0);
        EXPECT_TRUE(std::string(d.buf.begin(), d.buf.end()) == swapped) << type;
        Dest part(3, 1, 6);
        // A part must be swapped as well: row 1 starts at byte 16 and pixel 5 is 10 bytes further,
        // so these are the last 6 of the 32 bytes.
        copy_image(&part.im, 5, 1, 3, 1);
        EXPECT_TRUE(part.row(0, 6) == swapped.substr(16 + 10, 6)) << type;
        if (std::string(type) == "map:")
            EXPECT_TRUE(std::string(im->data, 32) == swapped) << "first picture";
    }
    // open_source sets flip_byte_order again but does not touch raw_fb_swap16 itself, so both are
    // put back here for the tests that follow.
    flip_byte_order = 0;
    raw_fb_swap16 = 0;
}

TEST(RawfbRead, ReadsStayInsideTheServedArea) {
    TempDir dir;
    std::string src = noise(8 * 4 * 4, 6);
    std::string path = dir.file("fb", src);
    open_source("map:" + path + "@8x4x32");
    Dest d(16, 8, 64, '\x11');
    // From column 4 and row 2 of the 8x4 source only 4x2 pixels exist. They fill 16 bytes in each
    // of the first two destination rows, starting at source byte 2 * 32 + 16 = 80, and the rest
    // must keep the fill 0x11.
    copy_raw_fb(&d.im, 4, 2, 16, 8);   // asks for more than there is
    EXPECT_TRUE(d.row(0, 16) == src.substr(2 * 32 + 16, 16));
    EXPECT_TRUE(d.row(0, 64).substr(16) == std::string(48, '\x11'));
    EXPECT_TRUE(d.row(2, 64) == std::string(64, '\x11'));
}

TEST(RawfbRead, ReopenedSourceIsReadAgain) {
    TempDir dir;
    std::string src = noise(8 * 4 * 4, 8);
    std::string path = dir.file("fb", src);
    for (const char *type : {"map:", "file:"}) {
        open_source(type + path + "@8x4x32");
        // Reopening gives back no image; it leaves the descriptor in raw_fb_fd, for a mapped
        // source too, and the reads below go through the reopened source.
        EXPECT_EQ(initialize_raw_fb(1), nullptr) << type;
        ASSERT_GE(raw_fb_fd, 0) << type;
        Dest d(8, 4, 32);
        copy_image(&d.im, 0, 0, 0, 0);
        EXPECT_TRUE(std::string(d.buf.begin(), d.buf.end()) == src) << type;
    }
}

TEST(RawfbRead, SnapshotSourceIsReadThroughItsSnapshot) {
    TempDir dir;
    std::string src = noise(8 * 4 * 4, 12);
    std::string path = dir.file("fb", src);
    open_source("snap:" + path + "@8x4x32");
    ASSERT_EQ(use_snapfb, 1);
    ASSERT_NE(snap, nullptr);
    // The snapshot holds packed rows of 8 pixels at 4 bytes each.
    EXPECT_EQ(snap->bytes_per_line, 32);
    Dest before(8, 4, 32);
    // With use_snapfb set copy_image takes its pixels from snap, while copy_raw_fb, called below,
    // reads the source itself. A change to the source is therefore not visible to copy_image until
    // the snapshot is filled again.
    copy_image(&before.im, 0, 0, 0, 0);
    EXPECT_TRUE(std::string(before.buf.begin(), before.buf.end()) == std::string(128, '\0'))
        << "reads come from the snapshot, which is still empty";
    copy_raw_fb(snap, 0, 0, 8, 4);   // the snapshot taker
    Dest after(3, 2, 12);
    copy_image(&after.im, 2, 1, 3, 2);
    EXPECT_TRUE(after.row(0, 12) == src.substr(32 + 8, 12));
    EXPECT_TRUE(after.row(1, 12) == src.substr(64 + 8, 12));
    use_snapfb = 0;
}

TEST(RawfbImage, CreateImageDepthRule) {
    // With a raw source open, images can be made without an X display, so the calls below pass
    // null for the display and the visual.
    XImage *src = open_source("map:/dev/zero@8x8x32");
    ASSERT_NE(src, nullptr);
    // The depth is rounded up to 8, 16 or 24 bits per pixel, except that 24 itself, like 32, takes
    // 32.
    const struct {
        unsigned depth;
        int bpp;
    } rows[] = {{32, 32}, {24, 32}, {23, 24}, {17, 24}, {16, 16}, {15, 16}, {9, 16}, {8, 8}, {1, 8}};
    for (const auto &r : rows) {
        XImage *im = XCreateImage_wr(nullptr, nullptr, r.depth, 2, 0, nullptr, 10, 3, 32, 0);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->bits_per_pixel, r.bpp) << r.depth;
        // A last argument of 0 has the stride computed, and rows are then packed: ten pixels at 24
        // bits take 30 bytes even though 32 is passed as the padding.
        EXPECT_EQ(im->bytes_per_line, 10 * r.bpp / 8) << r.depth;
        EXPECT_EQ(im->bitmap_unit, -1);
        EXPECT_EQ(im->width, 10);
        EXPECT_EQ(im->height, 3);
        free(im);
    }
    // A stride that is given is kept: 48 here, where packed rows would take 40.
    XImage *im = XCreateImage_wr(nullptr, nullptr, 24, 2, 0, nullptr, 10, 3, 32, 48);
    EXPECT_EQ(im->bytes_per_line, 48);
    free(im);
}

// The global depth counts the colour bits rather than the pixel size: 32-bit pixels with three
// 8-bit masks have depth 24. A 2-bit source reports the 8 bits it is served with.
TEST(RawfbImage, RecordDepthFollowsTheMasks) {
    const struct {
        const char *form;
        int bpp, depth;
    } rows[] = {
        {"map:/dev/zero@8x8x32", 32, 24},
        {"map:/dev/zero@8x8x16", 16, 16},
        {"map:/dev/zero@8x8x16:7c00/3e0/1f", 16, 16},   // 15 served as 16
        {"map:/dev/zero@8x8x8", 8, 8},
        {"map:/dev/zero@8x8x2", 8, 8},
    };
    for (const auto &r : rows) {
        XImage *im = open_source(r.form);
        EXPECT_EQ(im->bits_per_pixel, r.bpp) << r.form;
        EXPECT_EQ(depth, r.depth) << r.form;
        EXPECT_EQ(im->format, 2) << r.form;
    }
}

}  // namespace
