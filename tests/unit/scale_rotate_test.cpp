// The -scale and -rotate grammars, the rotation maps and the resampler.

#include "framebuffer/framebuffer.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <climits>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The tests feed option strings, coordinates and small pictures to the scaling and rotation
// functions and compare the results with values worked out by hand or by a slower, independent
// sum. The option parsers come first, then the coordinate maps and the pixel copy built on the
// same eight modes, then the resampler, and last viewer_to_display, which joins rotation and
// scaling. Many of the functions read globals such as rotating, scaling, scaled_x, dpy_x and the
// colour masks, so a test that changes them puts them back before it ends.
struct ScaleCase {
    const char *str;
    int ref_w, ref_h;
    double fx, fy;
    int scaling, blend, nomult4, pad, interpolate, numer, denom;
};

// Each row gives a string, the reference size and the nine outputs expected. With a reference,
// 1024x768 against 1280x1024 gives 1024/1280 = 0.8 and 768/1024 = 0.75; without one the same text
// counts as the single number 1024 for both axes. The last two columns hold an exact fraction
// where one is found: 0.3333333 gives 1/3, but 0.15 and 1.5 give 0/0. The text 1 gives 1/1 while
// 1.0 gives 0/0, though both leave scaling at 0.
const ScaleCase scale_cases[] = {
    {nullptr, 0, 0, 1.0, 1.0, 0, 1, 0, 0, 0, 0, 0},
    {"", 0, 0, 1.0, 1.0, 0, 1, 0, 0, 0, 0, 0},
    {"0.5", 0, 0, 0.5, 0.5, 1, 1, 0, 0, 0, 1, 2},
    {"0.75", 0, 0, 0.75, 0.75, 1, 1, 0, 0, 0, 3, 4},
    {"0.3333333", 0, 0, 0.3333333, 0.3333333, 1, 1, 0, 0, 0, 1, 3},
    {"0.3", 0, 0, 0.3, 0.3, 1, 1, 0, 0, 0, 3, 10},
    {"0.15", 0, 0, 0.15, 0.15, 1, 1, 0, 0, 0, 0, 0},
    {"1.5", 0, 0, 1.5, 1.5, 1, 1, 0, 0, 0, 0, 0},
    {"1.5x0.75", 0, 0, 1.5, 0.75, 1, 1, 0, 0, 0, 0, 0},
    {"0.005x0.5", 0, 0, 0.005, 0.5, 1, 1, 0, 0, 0, 0, 0},
    {"2/3:nb,pad", 0, 0, 2.0 / 3, 2.0 / 3, 1, 0, 0, 1, 0, 2, 3},
    {"3/4:fb", 0, 0, 0.75, 0.75, 1, 2, 0, 0, 0, 3, 4},
    {"4/3:in", 0, 0, 4.0 / 3, 4.0 / 3, 1, 1, 0, 0, 1, 4, 3},
    {"0.5:n4", 0, 0, 0.5, 0.5, 1, 1, 1, 0, 0, 1, 2},
    {"0.5:nb,fb", 0, 0, 0.5, 0.5, 1, 2, 0, 0, 0, 1, 2},
    {"2:nb", 0, 0, 2.0, 2.0, 1, 0, 0, 0, 0, 2, 1},
    {"3", 0, 0, 3.0, 3.0, 1, 1, 0, 0, 0, 3, 1},
    {"1024x768", 1280, 1024, 0.8, 0.75, 1, 1, 0, 0, 0, 0, 0},
    {"1024x768", 0, 0, 1024.0, 1024.0, 1, 1, 0, 0, 0, 1024, 1},
    {"1", 0, 0, 1.0, 1.0, 0, 1, 0, 0, 0, 1, 1},
    {"1.0", 0, 0, 1.0, 1.0, 0, 1, 0, 0, 0, 0, 0},
    {"1280x1024", 1280, 1024, 1.0, 1.0, 0, 1, 0, 0, 0, 0, 0},
};

TEST(ScaleGrammar, EveryFormAndFlag) {
    LogCapture log;
    for (const ScaleCase &c : scale_cases) {
        SCOPED_TRACE(c.str ? c.str : "(null)");
        // No row expects -7, so an output the parser forgets to write fails even where the right
        // value is 0.
        double fx = -7, fy = -7;
        int sc = -7, bl = -7, n4 = -7, pad = -7, in = -7, m = -7, n = -7;
        parse_scale_string(c.str, &fx, &fy, &sc, &bl, &n4, &pad, &in, &m, &n, c.ref_w, c.ref_h);
        EXPECT_DOUBLE_EQ(fx, c.fx);
        EXPECT_DOUBLE_EQ(fy, c.fy);
        EXPECT_EQ(sc, c.scaling);
        EXPECT_EQ(bl, c.blend);
        EXPECT_EQ(n4, c.nomult4);
        EXPECT_EQ(pad, c.pad);
        EXPECT_EQ(in, c.interpolate);
        EXPECT_EQ(m, c.numer);
        EXPECT_EQ(n, c.denom);
    }
}

TEST(ScaleGrammar, UnitFactorSaysScalingIsOff) {
    for (const char *s : {"1", "1.0"}) {
        // A capture for each string, so that the count of one is checked for 1 and for 1.0
        // separately.
        LogCapture log;
        double fx, fy;
        int sc, bl, n4, pad, in, m, n;
        parse_scale_string(s, &fx, &fy, &sc, &bl, &n4, &pad, &in, &m, &n, 0, 0);
        EXPECT_EQ(count_lines("scaling disabled for factor 1.000000 1.000000\n"), 1u) << s;
    }
}

// The cr and nocr flags end up in the global scaling_copyrect and not in an output argument. The
// row 0.5:nb names neither flag and comes straight after a nocr row, so keep the order of the
// rows.
TEST(ScaleGrammar, CopyRectFlags) {
    const std::pair<const char *, int> rows[] = {
        {"0.5:nocr", 0}, {"0.5:cr", 1}, {"0.5:nocr", 0}, {"0.5:nb", 0}, {"0.5:cr,nb", 1}};
    LogCapture log;
    for (const auto &r : rows) {
        double fx, fy;
        int sc, bl, n4, pad, in, m, n;
        parse_scale_string(r.first, &fx, &fy, &sc, &bl, &n4, &pad, &in, &m, &n, 0, 0);
        EXPECT_EQ(scaling_copyrect, r.second) << r.first;
    }
    // The last row leaves the flag at 1 as well; setting it here keeps that true for later tests
    // if rows are added or reordered.
    scaling_copyrect = 1;
}

// The message is a regular expression that need only match somewhere in the child's standard
// error, so a dot in it stands for any character.
struct BadScale {
    const char *str;
    int ref_w, ref_h;
    const char *message;
};

// The row x:nb ends its message with a newline to show that the flags are cut off before the value
// is quoted. 1/200 is 0.005 and fails like the decimal does, yet 0.005x0.5 is accepted in
// scale_cases, so one small axis alone is no error.
const BadScale bad_scales[] = {
    {"abc", 0, 0, "invalid -scale arg: abc"},
    {"0/3", 0, 0, "invalid -scale arg: 0/3"},
    {"3/0", 0, 0, "invalid -scale arg: 3/0"},
    {"-2", 0, 0, "invalid -scale arg: -2"},
    {"0", 0, 0, "invalid -scale arg: 0"},
    {"x:nb", 0, 0, "invalid -scale arg: x\n"},
    {"0.005", 0, 0, "-scale factor too small: 0.005000"},
    {"1/200", 0, 0, "-scale factor too small: 0.005000"},
    // factors that are zero, negative or not finite on either axis
    {"0.0", 0, 0, "invalid -scale arg: 0.0"},
    {"-0.5", 0, 0, "invalid -scale arg: -0.5"},
    {"0.5x-0.5", 0, 0, "invalid -scale arg: 0.5x-0.5"},
    {"0.5x0", 0, 0, "invalid -scale arg: 0.5x0"},
    {"-0.5x-0.5", 0, 0, "invalid -scale arg: -0.5x-0.5"},
    {"inf.", 0, 0, "invalid -scale arg: inf."},
    {"nan.", 0, 0, "invalid -scale arg: nan."},
    {"1e999.", 0, 0, "invalid -scale arg: 1e999."},
    {"0x768", 1280, 1024, "invalid -scale arg: 0x768"},
    {"-1024x768", 1280, 1024, "invalid -scale arg: -1024x768"},
    {"1024x0", 1280, 1024, "invalid -scale arg: 1024x0"},
};

// Runs in the child process of a death test. The outputs may stay uninitialised because the parser
// is expected to exit before anything reads them.
void parse_bad(const BadScale &b) {
    double fx, fy;
    int sc, bl, n4, pad, in, m, n;
    parse_scale_string(b.str, &fx, &fy, &sc, &bl, &n4, &pad, &in, &m, &n, b.ref_w, b.ref_h);
    _exit(7);  // accepted: the test fails on the status
}

TEST(ScaleGrammarDeathTest, BadValuesEndTheProgram) {
    // This style starts the test binary afresh for each child instead of only forking, so the
    // child does not inherit locks held by other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const BadScale &b : bad_scales) {
        SCOPED_TRACE(b.str);
        EXPECT_EXIT(parse_bad(b), ::testing::ExitedWithCode(1), b.message);
    }
}

// The product is cut, not rounded: 1024 * 2/3 = 682.67 gives 682. A result under one is raised: 3
// * 0.2 = 0.6 would cut to 0 but gives 1, so a scaled frame never loses a whole dimension.
TEST(ScaleRound, TruncatesButNeverBelowOne) {
    const struct {
        int len;
        double f;
        int want;
    } rows[] = {{1024, 0.1, 102}, {3, 0.2, 1}, {10, 0.3, 3}, {1000, 0.33, 330},
                {1024, 2.0 / 3, 682}, {768, 0.75, 576}, {5, 0.0001, 1},
                // beyond int: the limit, never a wrapped or undefined value
                {640, 100000.0, 64000000}, {640, 1e300, INT_MAX}, {2147483647, 2.0, INT_MAX}};
    for (const auto &r : rows) EXPECT_EQ(scale_round(r.len, r.f), r.want) << r.len << " " << r.f;
}

// The modes read as bits: 1 mirrors x, 2 mirrors y and 4 is a clockwise quarter turn applied
// before the mirrors. So xy and 180 are both 3, 90x is 4 + 1 = 5, and 270 is a quarter turn
// followed by a half turn, 4 + 3 = 7.
TEST(RotateGrammar, EveryWord) {
    const std::pair<const char *, int> rows[] = {
        {nullptr, 0}, {"", 0},     {"0", 0},     {"x", 1},     {"y", 2},     {"xy", 3},
        {"yx", 3},    {"+180", 3}, {"-180", 3},  {"180", 3},   {"+90", 4},   {"90", 4},
        {"+90x", 5},  {"90x", 5},  {"+90y", 6},  {"90y", 6},   {"-90", 7},   {"270", 7},
        {"+270", 7}};
    LogCapture log;
    for (const auto &r : rows) {
        std::string s = r.first ? r.first : "";
        int mode = -1;
        // The parser takes a non-const pointer, so it gets a writable copy of the word. Null is
        // passed on as null and must also give mode 0.
        EXPECT_EQ(parse_rotate_string(r.first ? &s[0] : nullptr, &mode), r.second) << s;
        EXPECT_EQ(mode, r.second) << s;
    }
    EXPECT_TRUE(log_lines.empty());
}

// The words are matched whole and by case: 90X, a trailing blank and a prefix each make the word
// unknown. The null second argument shows that the mode output is optional and the return value is
// enough.
TEST(RotateGrammar, UnknownWordsMeanNoRotation) {
    for (const char *w : {"90X", "X", "45", "+90 ", "nc:90"}) {
        LogCapture log;
        std::string s = w;
        EXPECT_EQ(parse_rotate_string(&s[0], nullptr), 0) << w;
        EXPECT_EQ(count_lines("invalid -rotate mode: " + s + "\n"), 1u) << w;
    }
}

// Sets the rotation mode (and nothing else) for one test.
struct ModeGuard {
    // These initialisers run before the constructor body, so they hold the old values when
    // rotating is overwritten. scaling is saved too, because tests set it themselves while a guard
    // is alive.
    int saved_rot = rotating, saved_scaling = scaling;
    explicit ModeGuard(int m) { rotating = m; }
    ~ModeGuard() {
        rotating = saved_rot;
        scaling = saved_scaling;
    }
};

// The odd, non-square and one-pixel sizes bring out maps that are off by one or mix up width and
// height, which a square frame of even size could hide.
TEST(RotateCoords, RoundTripsAndStaysInsideForAllModesAndOddSizes) {
    const std::pair<int, int> sizes[] = {{1, 1}, {3, 5}, {7, 4}, {1, 9}, {33, 17}};
    for (int mode = 0; mode < 8; mode++) {
        ModeGuard g(mode);
        for (auto [W, H] : sizes) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " " + std::to_string(W) + "x" +
                         std::to_string(H));
            // From mode 4 on the frame's sides change places: a 3x5 picture becomes 5x3, and the
            // range check has to use the rotated sides.
            const int RW = mode >= 4 ? H : W, RH = mode >= 4 ? W : H;
            std::set<std::pair<int, int>> seen;
            for (int y = 0; y < H; y++) {
                for (int x = 0; x < W; x++) {
                    // -99 lies outside all of these frames, so a coordinate that is never written
                    // fails the checks below.
                    int xo = -99, yo = -99, xb = -99, yb = -99;
                    rotate_coords(x, y, &xo, &yo, W, H);
                    ASSERT_TRUE(xo >= 0 && xo < RW && yo >= 0 && yo < RH) << x << "," << y;
                    seen.insert({xo, yo});
                    // The inverse takes the size of the unrotated frame, W and H, just as the
                    // forward map does, not the swapped RW and RH.
                    rotate_coords_inverse(xo, yo, &xb, &yb, W, H);
                    ASSERT_EQ(xb, x);
                    ASSERT_EQ(yb, y);
                }
            }
            EXPECT_EQ(seen.size(), static_cast<size_t>(W * H));  // no two pixels collide
        }
    }
}

// For mode 4 the map is x' = H - 1 - y and y' = x. The top-left pixel goes to 480 - 1 - 0 = 479 in
// row 0, the top-right corner of the turned 480x640 frame, and (639, 479) goes to (0, 639).
TEST(RotateCoords, QuarterTurnOf640x480) {
    ModeGuard g(4);
    int x, y;
    rotate_coords(0, 0, &x, &y, 640, 480);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(479, 0));
    rotate_coords(639, 479, &x, &y, 640, 480);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 639));
    rotate_coords_inverse(479, 0, &x, &y, 640, 480);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 0));
    rotate_coords_inverse(0, 639, &x, &y, 640, 480);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(639, 479));
}

TEST(RotateCoords, DefaultFrameAndUnknownModes) {
    // The guard does not cover these four sizes, so they are kept here and put back on the last
    // line. The checks are EXPECT, which go on after a failure, so that line is reached.
    int sx = scaled_x, sy = scaled_y, dx = dpy_x, dy = dpy_y;
    ModeGuard g(1);
    dpy_x = 100;
    dpy_y = 50;
    scaled_x = 40;
    scaled_y = 20;
    int x = 0, y = 0;
    scaling = 0;
    // A size of -1 asks for the current frame: the display when scaling is 0, the scaled frame
    // when it is 1. Mode 1 mirrors x, so column 0 lands on 100 - 1 = 99 first and on 40 - 1 = 39
    // the second time.
    rotate_coords(0, 0, &x, &y, -1, -1);
    EXPECT_EQ(x, 99);
    scaling = 1;
    rotate_coords(0, 0, &x, &y, -1, -1);
    EXPECT_EQ(x, 39);
    // 8 is one past the last mode. Both maps must then leave their outputs untouched, which the
    // odd start value makes visible.
    rotating = 8;
    x = y = 12345;
    rotate_coords(1, 1, &x, &y, 10, 10);
    rotate_coords_inverse(1, 1, &x, &y, 10, 10);
    EXPECT_EQ(x, 12345);
    EXPECT_EQ(y, 12345);
    scaled_x = sx, scaled_y = sy, dpy_x = dx, dpy_y = dy;
}

// The 3 x 2 picture  a b c / d e f  under each mode, as the rotated frame's rows.
const struct {
    int mode;
    // The size after rotation, so the turned modes have 2 x 3.
    int w, h;
    // Letters are read w to a row. Mode 4, daebfc, is the rows da, eb, fc: d, the lower left
    // pixel, has moved to the upper left, as a clockwise turn does.
    const char *rows;
} rotated_pictures[] = {
    {0, 3, 2, "abcdef"}, {1, 3, 2, "cbafed"}, {2, 3, 2, "defabc"}, {3, 3, 2, "fedcba"},
    {4, 2, 3, "daebfc"}, {5, 2, 3, "adbecf"}, {6, 2, 3, "fcebda"}, {7, 2, 3, "cfbead"},
};

TEST(RotateCopy, ExactPixelsForEveryModeAndPixelSize) {
    for (int Bpp = 1; Bpp <= 4; Bpp++) {
        std::vector<char> src(6 * Bpp);
        // Every byte of a pixel gets its own value, so swapped or dropped bytes show up. Pixel c
        // with 4 bytes becomes 63, 73, 83, 93 in hex.
        for (int p = 0; p < 6; p++)
            for (int b = 0; b < Bpp; b++) src[p * Bpp + b] = static_cast<char>('a' + p + 16 * b);
        for (const auto &r : rotated_pictures) {
            SCOPED_TRACE("mode " + std::to_string(r.mode) + " Bpp " + std::to_string(Bpp));
            std::vector<char> dst(6 * Bpp, '.');
            // The source stride is that of the 3 wide picture and the destination stride that of
            // the rotated one. The rectangle is given in source coordinates, with its right and
            // lower ends exclusive.
            rotate_rect_copy(r.mode, src.data(), 3 * Bpp, dst.data(), r.w * Bpp, Bpp, 3, 2, 0, 0,
                             3, 2);
            for (int p = 0; p < 6; p++)
                for (int b = 0; b < Bpp; b++)
                    ASSERT_EQ(dst[p * Bpp + b], static_cast<char>(r.rows[p] + 16 * b)) << p;
        }
    }
}

TEST(RotateCopy, CopiesOnlyTheRectangleAndClipsIt) {
    const char src[] = "abcdef";
    // Six pixels and a terminator. The refill below copies only six bytes, so the terminator
    // survives and the string comparison stays valid.
    char dst[7] = "......";
    // column x = 2 only, mode 4: c lands at (1,2) and f at (0,2)
    rotate_rect_copy(4, src, 3, dst, 2, 1, 3, 2, 2, 0, 3, 2);
    EXPECT_STREQ(dst, "....fc");
    // a rectangle reaching outside the frame copies only what lies inside
    memcpy(dst, "......", 6);
    // From -5,1 to 99,99 is cut to columns 0 to 2 of row 1, so just def is copied and the first
    // row keeps its dots.
    rotate_rect_copy(0, src, 3, dst, 3, 1, 3, 2, -5, 1, 99, 99);
    EXPECT_STREQ(dst, "...def");
}

TEST(RotateCopy, CursorImage) {
    ModeGuard g(7);
    char src[] = "abcdef";
    char dst[7] = "......";
    // The cursor copy takes its mode from the global rotating, here 7, and not from an argument;
    // it returns the destination it was given.
    EXPECT_EQ(rotate_curs(dst, src, 3, 2, 1), dst);
    EXPECT_STREQ(dst, "cfbead");
    rotating = 0;
    memcpy(dst, "......", 6);
    rotate_curs(dst, src, 3, 2, 1);
    EXPECT_STREQ(dst, "......");  // nothing written without rotation
}

// ---- resampler -----------------------------------------------------------------

struct Image {
    int w, h, Bpp;
    std::vector<char> px;
    Image(int w_, int h_, int B, int fill = 0)
        : w(w_), h(h_), Bpp(B), px(static_cast<size_t>(w_ * h_ * B), static_cast<char>(fill)) {}
    int bpl() const { return w * Bpp; }
    // Unsigned bytes, so that summing channel values above 127 does not go negative. The
    // coordinates are not checked; callers must stay inside the picture.
    unsigned char *at(int x, int y) {
        return reinterpret_cast<unsigned char *>(&px[static_cast<size_t>((y * w + x) * Bpp)]);
    }
    uint32_t pixel(int x, int y) {
        // Starting from zero keeps the upper bytes clear for pixels of one or two bytes. That set
        // and pixel use the low bytes of the value for those sizes relies on a little-endian
        // machine.
        uint32_t v = 0;
        memcpy(&v, at(x, y), static_cast<size_t>(Bpp));
        return v;
    }
    void set(int x, int y, uint32_t v) { memcpy(at(x, y), &v, static_cast<size_t>(Bpp)); }
};

// The rectangle X1,Y1 to X2,Y2 names the changed part of the source, ends exclusive; scale_rect
// works out for itself which destination pixels to redo.
void scale_into(Image &src, Image &dst, double fx, double fy, int blend, int interp, int X1,
                int Y1, int X2, int Y2, int mark = 1) {
    scale_rect(fx, fy, blend, interp, src.Bpp, src.px.data(), src.bpl(), dst.px.data(),
               dst.bpl(), src.w, src.h, dst.w, dst.h, X1, Y1, X2, Y2, mark);
}

TEST(ScaleRect, HalfIsThePlainMeanOfEachBlockAndSaysSo) {
    LogCapture log;
    Image src(64, 32, 4), dst(32, 16, 4, 0x55);
    // The multiplication copies one byte into all four channels. The first block holds 0, 7, 3 and
    // 10, sum 20, so its mean is 5.
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++) src.set(x, y, static_cast<uint32_t>((x * 7 + y * 3) & 0xff) * 0x01010101u);
    scale_into(src, dst, 0.5, 0.5, 1, 0, 0, 0, 64, 32);
    for (int j = 0; j < 16; j++)
        for (int i = 0; i < 32; i++) {
            int s = 0;
            for (int y = 2 * j; y < 2 * j + 2; y++)
                for (int x = 2 * i; x < 2 * i + 2; x++) s += *src.at(x, y);
            ASSERT_EQ(*dst.at(i, j), s / 4) << i << "," << j;
            ASSERT_EQ(dst.at(i, j)[3], s / 4);
        }
    // said at most once per process (an earlier test may have said it)
    const std::string said = "scale_and_mark_rect: using constant pixel weight speedup for 1/2\n";
    EXPECT_LE(count_lines(said), 1u);
    log_lines.clear();
    scale_into(src, dst, 0.5, 0.5, 1, 0, 0, 0, 64, 32);
    EXPECT_EQ(count_lines(said), 0u);
}

// A destination padded beyond the exact size repeats the last source
// column and row instead of reading past them.
TEST(ScaleRect, PaddedDestinationOfEqualWeightShrinking) {
    // Half of 8 is 4, so columns 4 and 5 and row 4 of the destination are padding with no 2x2
    // block of their own.
    Image src(8, 8, 4), dst(6, 5, 4, 0x55);
    std::mt19937 rng(3);
    for (char &c : src.px) c = static_cast<char>(rng() & 0x7f);
    scale_into(src, dst, 0.5, 0.5, 1, 0, 0, 0, 8, 8);
    for (int j = 0; j < 5; j++)
        for (int i = 0; i < 6; i++) {
            if (i == 5) {  // beyond what a change of the source can reach
                ASSERT_EQ(dst.pixel(i, j), 0x55555555u);
                continue;
            }
            // Column 3 averages source columns 6 and 7. Column 4 would start at 8, outside the
            // source, so it takes column 7 alone; rows work the same way, and pixel (4, 4) is a
            // plain copy of source pixel (7, 7).
            int x0 = i < 4 ? 2 * i : 7, xn = i < 4 ? 2 : 1;
            int y0 = j < 4 ? 2 * j : 7, yn = j < 4 ? 2 : 1;
            for (int c = 0; c < 4; c++) {
                int sum = 0;
                for (int y = y0; y < y0 + yn; y++)
                    for (int x = x0; x < x0 + xn; x++) sum += src.at(x, y)[c];
                ASSERT_EQ(dst.at(i, j)[c], sum / (xn * yn)) << i << "," << j << " " << c;
            }
        }
}

TEST(ScaleRect, TwoThirdsWeighsPartlyCoveredPixels) {
    // along x: 0, 90, 180 -> (0 + 90/2) / 1.5 and (90/2 + 180) / 1.5
    Image src(3, 1, 4), dst(2, 1, 4);
    src.set(0, 0, 0x00000000);
    src.set(1, 0, 0x5a5a5a5a);
    src.set(2, 0, 0xb4b4b4b4);
    // The source has one row, less than the 1.5 rows a destination pixel would cover. The results
    // are still the means along x, so the sum is divided by the weight really found.
    scale_into(src, dst, 2.0 / 3, 2.0 / 3, 1, 0, 0, 0, 3, 1, 0);
    EXPECT_EQ(dst.pixel(0, 0), 0x1e1e1e1eu);  // 30
    EXPECT_EQ(dst.pixel(1, 0), 0x96969696u);  // 150
}

TEST(ScaleRect, SixteenBitFieldsAreMaskedMeans) {
    unsigned long r = main_red_mask, g = main_green_mask, b = main_blue_mask;
    main_red_mask = 0xF800;
    main_green_mask = 0x07E0;
    main_blue_mask = 0x001F;
    Image src(2, 1, 2), dst(1, 1, 2);
    src.set(0, 0, 0xF800);
    src.set(1, 0, 0x0000);
    scale_into(src, dst, 0.5, 0.5, 1, 0, 0, 0, 2, 1, 0);
    // Half of 0xF800 is 0x7C00, whose lowest set bit belongs to green. Masking with the red field
    // gives 0x7800; without it, a red and black source would yield some green.
    EXPECT_EQ(dst.pixel(0, 0), 0x7800u);
    main_red_mask = r, main_green_mask = g, main_blue_mask = b;
}

TEST(ScaleRect, IntegerMagnificationWithoutBlendingFillsBlocks) {
    Image src(10, 10, 4), dst(20, 20, 4, 0x11);
    src.set(3, 4, 0xdeadbeef);
    // Without blending, source pixel (3, 4) affects only its own 2x2 block, columns 6 to 7 and
    // rows 8 to 9. The rest must keep the fill of 0x11, which differs from the zero pixels of the
    // source.
    scale_into(src, dst, 2.0, 2.0, 0, 0, 3, 4, 4, 5);
    for (int y = 0; y < 20; y++)
        for (int x = 0; x < 20; x++) {
            bool in = x >= 6 && x <= 7 && y >= 8 && y <= 9;
            ASSERT_EQ(dst.pixel(x, y), in ? 0xdeadbeefu : 0x11111111u) << x << "," << y;
        }
}

TEST(ScaleRect, BlendedMagnificationRecomputesOneMoreUpAndLeft) {
    Image src(50, 50, 4), dst(100, 100, 4, 0x7f);
    // Source pixels 10 to 19 cover 20 to 39 when doubled. Blending mixes neighbours, so one source
    // pixel more is redone on every side: 9 to 20, which is 18 to 41. The source is zero, so a
    // written pixel loses its 0x7f fill.
    scale_into(src, dst, 2.0, 2.0, 1, 0, 10, 10, 20, 20);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) {
            bool written = x >= 18 && x < 42 && y >= 18 && y < 42;
            ASSERT_EQ(dst.pixel(x, y) != 0x7f7f7f7fu, written) << x << "," << y;
        }
}

// A solid colour must come out as the same colour at every factor: the
// weighted means may not drift below the value they average.
TEST(ScaleRect, SolidColourStaysSolid) {
    unsigned long r = main_red_mask, g = main_green_mask, b = main_blue_mask;
    main_red_mask = 0xF800;
    main_green_mask = 0x07E0;
    main_blue_mask = 0x001F;
    const double factors[] = {1.0 / 7, 1.0 / 3, 0.3, 2.0 / 3, 0.75, 0.1, 0.33, 1.5, 3.0, 1.0 / 9};
    for (int Bpp : {4, 2, 1}) {
        for (double f : factors) {
            for (int interp : {0, 1}) {
                SCOPED_TRACE("Bpp " + std::to_string(Bpp) + " f " + std::to_string(f) +
                             " in " + std::to_string(interp));
                Image src(126, 63, Bpp);
                // With every bit set, each channel is at its maximum, so a mean that falls short
                // by a fraction is cut to a lower number and shows.
                const uint32_t solid = Bpp == 4 ? 0xffffffffu : Bpp == 2 ? 0xffffu : 0xffu;
                for (int y = 0; y < src.h; y++)
                    for (int x = 0; x < src.w; x++) src.set(x, y, solid);
                Image dst(scale_round(src.w, f), scale_round(src.h, f), Bpp);
                scale_into(src, dst, f, f, 1, interp, 0, 0, src.w, src.h, 0);
                for (int y = 0; y < dst.h; y++)
                    for (int x = 0; x < dst.w; x++) ASSERT_EQ(dst.pixel(x, y), solid) << x << "," << y;
            }
        }
    }
    main_red_mask = r, main_green_mask = g, main_blue_mask = b;
}

// Rescaling only the tiles that changed must give what rescaling the whole
// frame gives: the recomputed destination rectangles of neighbouring tiles
// leave no gaps, and reach every pixel a change can influence.
TEST(ScaleRect, TileUpdatesEqualAFullRescale) {
    struct Mode {
        double f;
        int blend, interp;
        // Zero stands for the same factor as f, so the rows with equal axes can leave it out.
        double fy = 0;  // the vertical factor when it differs
    };
    const Mode modes[] = {{0.5, 1, 0}, {2.0 / 3, 1, 0}, {0.3, 1, 0}, {0.33, 1, 0},
                          {0.75, 0, 0}, {1.0 / 3, 1, 1}, {1.5, 1, 0}, {2.0, 1, 0},
                          {2.0, 0, 0},  {3.0, 1, 0},     {1.25, 0, 0}, {0.1, 1, 0},
                          // one axis shrinks, the other grows
                          {0.5, 1, 0, 2.0}, {0.6, 1, 0, 1.5}, {0.75, 1, 1, 1.5},
                          {1.5, 1, 0, 0.6}, {2.0, 1, 0, 0.5}, {0.5, 0, 0, 2.0}};
    // The fixed seed makes a failing round come back in the same way on the next run.
    std::mt19937 rng(12345);
    for (const Mode &mode : modes) {
        Mode m = mode;
        const double fy = m.fy > 0 ? m.fy : m.f;
        SCOPED_TRACE("f " + std::to_string(m.f) + " fy " + std::to_string(fy) + " blend " +
                     std::to_string(m.blend) + " in " + std::to_string(m.interp));
        Image src(98, 70, 4);  // 1/2 divides both: the constant-weight path
        for (char &c : src.px) c = static_cast<char>(rng());
        const int nx = scale_round(src.w, m.f), ny = scale_round(src.h, fy);
        Image incremental(nx, ny, 4), full(nx, ny, 4);
        // The incremental picture starts from one complete rescale. After that it is updated by
        // tiles alone, so an error in an early round stays visible in later ones.
        scale_into(src, incremental, m.f, fy, m.blend, m.interp, 0, 0, src.w, src.h);
        for (int round = 0; round < 6; round++) {
            // change a few 32 x 32 tiles (some cut by the frame edge)
            std::vector<std::pair<int, int>> tiles;
            // 98x70 is cut into 4 by 3 tiles, the last column 2 pixels wide and the last row 6
            // high. The same tile may be drawn twice; it is then simply changed and rescaled
            // again.
            for (int k = 0; k < 3; k++) tiles.push_back({static_cast<int>(rng() % 4), static_cast<int>(rng() % 3)});
            for (auto [tx, ty] : tiles)
                for (int y = ty * 32; y < std::min(src.h, ty * 32 + 32); y++)
                    for (int x = tx * 32; x < std::min(src.w, tx * 32 + 32); x++)
                        src.set(x, y, static_cast<uint32_t>(rng()));
            // Rescaling starts only once all tiles are changed, so blending across a tile's edge
            // reads the neighbour's final pixels.
            for (auto [tx, ty] : tiles)
                scale_into(src, incremental, m.f, fy, m.blend, m.interp, tx * 32, ty * 32,
                           std::min(src.w, tx * 32 + 32), std::min(src.h, ty * 32 + 32));
            scale_into(src, full, m.f, fy, m.blend, m.interp, 0, 0, src.w, src.h);
            ASSERT_EQ(incremental.px, full.px) << "round " << round;
        }
    }
}

TEST(ScaleRect, EveryDestinationPixelBelongsToSomeTile) {
    // Most of these put tile borders inside a destination pixel: at 0.331 the border at 32 falls
    // on 10.592, so pixel 10 gets input from two tiles and must be written by at least one.
    const double factors[] = {0.3, 0.33, 0.331, 2.0 / 3, 0.75, 1.5, 0.1, 1.0 / 7, 2.5};
    for (double f : factors) {
        for (int blend : {0, 1}) {
            SCOPED_TRACE("f " + std::to_string(f) + " blend " + std::to_string(blend));
            Image src(101, 67, 4);
            // The source is all zero and the fill is 0x3c, so a pixel that no tile writes keeps
            // its fill and is found.
            Image dst(scale_round(src.w, f), scale_round(src.h, f), 4, 0x3c);
            for (int ty = 0; ty * 32 < src.h; ty++)
                for (int tx = 0; tx * 32 < src.w; tx++)
                    scale_into(src, dst, f, f, blend, 0, tx * 32, ty * 32,
                               std::min(src.w, tx * 32 + 32), std::min(src.h, ty * 32 + 32));
            for (int y = 0; y < dst.h; y++)
                for (int x = 0; x < dst.w; x++) ASSERT_EQ(dst.pixel(x, y), 0u) << x << "," << y;
        }
    }
}

// The inverse rotation works on the scaled frame, 500x300, and its result is then multiplied by
// 1000/500 = 2. The viewer's (0, 499) turns back to (499, 299) and ends at (998, 598), so the last
// display column and row are not reached from inside the frame.
TEST(ViewerToDisplay, UndoesRotationThenScaling) {
    int sx = scaled_x, sy = scaled_y, dx = dpy_x, dy = dpy_y;
    ModeGuard g(4);
    dpy_x = 1000;
    dpy_y = 600;
    scaled_x = 500;
    scaled_y = 300;
    scaling = 1;
    // the served frame is 300 x 500; its top-right pixel is the scaled (0, 0)
    int x = -1, y = -1;
    viewer_to_display(299, 0, &x, &y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(0, 0));
    viewer_to_display(0, 499, &x, &y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(998, 598));
    rotating = 0;
    viewer_to_display(499, 299, &x, &y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(998, 598));
    // 600 and 400 double to 1200 and 800, past the display, and are cut to its last column and
    // row.
    viewer_to_display(600, 400, &x, &y);  // beyond the frame: clamped to the display
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(999, 599));
    scaled_x = sx, scaled_y = sy, dpy_x = dx, dpy_y = dy;
}

}  // namespace
