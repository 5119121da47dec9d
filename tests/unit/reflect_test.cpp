// The mirrored-server backend's pure pieces: CopyRect clipping, cursor
// pixel conversion, the listen spec and the password value.
#include <gtest/gtest.h>

#include <string>

#include "platform/reflect.h"
#include "support/process.h"

namespace {

// Checks pure helpers against hand-worked values, with no server connection: the byte size of a
// picture, a copy rectangle clipped in place, one cursor pixel, a listen spec and a password
// value. Most checks loop over a local table, while the clipping cases become separately named
// tests. The tests share no state, and only the password test touches the disk, through a
// temporary directory.
struct GeometryCase {
    const char *geom;
    bool packed24;
    long long bytes;
};

TEST(ReflectGeometry, BytesTheReaderTakesFromThePicture) {
    // A "+100" adds once to the total, while "-512" replaces the row length: 48 * 512 = 24576.
    // With "-100" rows start 100 bytes apart but are 256 long, so the end is 47 * 100 + 256 =
    // 4956. A refused geometry gives -1.
    const GeometryCase cases[] = {
        {"64x48x32", false, 64 * 48 * 4},
        {"100x100x16", false, 100 * 100 * 2},
        {"64x48x32:ff/ff00/ff0000", false, 64 * 48 * 4},
        {"64x48x32+100", false, 64 * 48 * 4 + 100},
        {"64x48x32-512", false, 48 * 512},
        {"64x48x32-100", false, 47 * 100 + 256},   // rows overlap: the last row decides
        {"64x48x24", true, 64 * 48 * 3},
        {"64x48x1", false, 8 * 48},
        {"1000x1000x32", false, 4000000},
        {"notageometry", false, -1},
        {"0x48x32", false, -1},
    };
    for (const GeometryCase &c : cases)
        EXPECT_EQ(reflect_geometry_bytes(c.geom, c.packed24), c.bytes) << c.geom;
}

struct ClipCase {
    const char *name;
    ReflectCopy in;
    bool kept;
    // Left empty where kept is false, as the test returns before reading it.
    ReflectCopy out;
};
void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.name; }

// A 100x50 picture.
const ClipCase kClip[] = {
    {"Inside", {10, 10, 20, 5, 30, 40}, true, {10, 10, 20, 5, 30, 40}},
    {"DestPastRight", {10, 0, 20, 5, 90, 0}, true, {10, 0, 10, 5, 90, 0}},
    {"SourcePastBottom", {0, 40, 8, 20, 0, 0}, true, {0, 40, 8, 10, 0, 0}},
    {"NegativeSource", {-5, -3, 10, 10, 20, 20}, true, {0, 0, 5, 7, 25, 23}},
    {"NegativeDest", {10, 10, 10, 10, -4, -2}, true, {14, 12, 6, 8, 0, 0}},
    {"WhollyOutside", {200, 0, 10, 10, 0, 0}, false, {}},
    {"DestWhollyOutside", {0, 0, 10, 10, 0, 60}, false, {}},
    {"Empty", {0, 0, 0, 10, 5, 5}, false, {}},
    {"HugeWidth", {0, 0, 2147483647, 1, 1, 0}, true, {0, 0, 99, 1, 1, 0}},
};

class ReflectClip : public ::testing::TestWithParam<ClipCase> {};

// Cutting one end moves the other by the same amount. NegativeSource loses 5 columns and 3 rows,
// so the destination goes from 20,20 to 25,23 and the size from 10x10 to 5x7. HugeWidth needs
// bounds worked out without int overflow, since 1 + 2147483647 does not fit.
TEST_P(ReflectClip, KeepsOnlyThePartInsideOnBothEnds) {
    ReflectCopy c = GetParam().in;
    ASSERT_EQ(clip_reflect_copy(c, 100, 50), GetParam().kept);
    if (!GetParam().kept) return;
    const ReflectCopy &w = GetParam().out;
    EXPECT_EQ(c.src_x, w.src_x);
    EXPECT_EQ(c.src_y, w.src_y);
    EXPECT_EQ(c.w, w.w);
    EXPECT_EQ(c.h, w.h);
    EXPECT_EQ(c.dest_x, w.dest_x);
    EXPECT_EQ(c.dest_y, w.dest_y);
}

// The case name becomes part of the test name, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ReflectClip, ::testing::ValuesIn(kClip),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ReflectCursorPixel, ScalesEachChannelAndSetsAlphaFromTheMask) {
    // 32 bits, red at shift 0 (the client's own format)
    EXPECT_EQ(reflect_cursor_pixel(0x00ff8000u, 255, 0, 255, 8, 255, 16, true), 0xff0080ffu);
    // A clear mask bit zeroes only the alpha byte; the colour stays.
    EXPECT_EQ(reflect_cursor_pixel(0x00ff8000u, 255, 0, 255, 8, 255, 16, false), 0x000080ffu);
    // 16 bits 5-6-5: full red, half green, no blue
    uint32_t v = (31u << 11) | (32u << 5);
    // Green 32 of 63 scales to 32 * 255 / 63 = 129, rounded down, which is 0x81.
    EXPECT_EQ(reflect_cursor_pixel(v, 31, 11, 63, 5, 31, 0, true), 0xffff8100u);
    // a zero max gives that channel nothing instead of dividing by zero
    EXPECT_EQ(reflect_cursor_pixel(0xffffffffu, 0, 0, 255, 8, 255, 16, true), 0xff00ffffu);
}

struct ListenCase {
    const char *spec;
    bool nofork;
    int port;
    const char *address;
};

TEST(ReflectListen, PortAddressAndFork) {
    const ListenCase cases[] = {
        {"listen", false, 5500, ""},
        {"listen:5600", false, 5600, ""},
        {"listennofork:5600", true, 5600, ""},
        {"listennofork", true, 5500, ""},
        {"listen:0.0.0.0:5601", false, 5601, "0.0.0.0"},
        {"listen:[::1]:5602", false, 5602, "::1"},
    };
    for (const ListenCase &c : cases) {
        ReflectListen l = parse_reflect_listen(c.spec);
        EXPECT_EQ(l.nofork, c.nofork) << c.spec;
        EXPECT_EQ(l.port, c.port) << c.spec;
        EXPECT_EQ(l.address, c.address) << c.spec;
    }
}

TEST(ReflectPassword, PlainFileEmptyAndUnreadable) {
    TempDir d;
    std::string good = d.file("pw", "s3cret\nsecond line\n");
    std::string blank = d.file("blank", "");

    ReflectPassword plain = reflect_password_from("plainpw");
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.password, "plainpw");

    ReflectPassword file = reflect_password_from("file:" + good);
    EXPECT_TRUE(file.ok);
    // Only the first line counts, without its line end.
    EXPECT_EQ(file.password, "s3cret");

    // Neither a missing nor an empty file turns the value into the password.
    for (const std::string &v : {"file:" + d.path() + "/missing", "file:" + blank}) {
        ReflectPassword p = reflect_password_from(v);
        EXPECT_FALSE(p.ok) << v;
        EXPECT_EQ(p.password.find("file:"), std::string::npos) << v;
    }

    // An empty value also leaves ok false, so ask must be read to tell it from a failed file.
    ReflectPassword ask = reflect_password_from("");
    EXPECT_TRUE(ask.ask);
    EXPECT_FALSE(ask.ok);

    // at most 100 characters of a literal value
    EXPECT_EQ(reflect_password_from(std::string(150, 'p')).password.size(), 100u);
}

}  // namespace
