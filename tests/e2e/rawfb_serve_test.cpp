// Raw framebuffer sources served by the real binary: the first frame a
// viewer gets holds the source's pixels exactly, bad sources end the
// program with their message, and only the asked-for sockets listen.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// Feeds the server a source whose bytes the test already knows, then compares what a viewer
// receives with those bytes. For file sources, seeded noise or a painted pattern goes into a
// TempDir file, a Served process opens it through -rawfb, and fetch_native_frame returns the
// pixels to check. The refusal tests let the program run to its end and judge exit status and
// error text, while the listener tests match the process's socket inodes against the kernel's TCP
// tables. A test must see ready() succeed before it fetches from the port. The TempDir is declared
// before the process that reads it, so it is destroyed after it.
std::string noise(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    // Keeps the low 8 bits of each output. The C++ standard fixes the mt19937 sequence for a seed,
    // so a failing picture has the same bytes on the next run.
    for (auto &c : s) c = static_cast<char>(g());
    return s;
}

// Rows of w*P bytes taken from a source of the given stride and offset.
std::string rows_of(const std::string &src, int offset, int stride, int x, int y, int w, int h,
                    int P) {
    std::string out;
    // For the clip 20x10+8+4 of a 64-pixel, 4-byte source, row 0 starts at 4 * 256 + 8 * 4 = 1056
    // and takes 80 bytes. A start beyond src makes substr throw, while a row that only overruns
    // the end comes back short.
    for (int r = 0; r < h; r++) out += src.substr(offset + (y + r) * stride + x * P, w * P);
    return out;
}

struct Served : PortServer {
    explicit Served(std::vector<std::string> extra) : PortServer({"-listen", "127.0.0.1", "-forever"}, std::move(extra)) {}
};

// w, h and bpp are what the frame must report. stride and offset describe the file and have to
// agree with the text in form, or with w * bpp / 8 and 0 where form gives none.
struct ServeCase {
    const char *name;
    int w, h, bpp;
    int stride;          // bytes per line in the file
    int offset;
    std::string form;    // the -rawfb value; FILE stands for the path
    int clip_x = 0, clip_y = 0, clip_w = 0, clip_h = 0;   // 0: whole source
};
// googletest finds this overload by argument lookup and prints the case name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const ServeCase &c, std::ostream *os) { *os << c.name; }

// Only the first FILE is replaced. A form without it, such as one naming a path under
// /nonexistent, comes back unchanged.
std::string replace_file(std::string form, const std::string &path) {
    size_t k = form.find("FILE");
    return k == std::string::npos ? form : form.replace(k, 4, path);
}

class RawfbServe : public ::testing::TestWithParam<ServeCase> {};

TEST_P(RawfbServe, FirstFrameIsTheSourceExactly) {
    const ServeCase &c = GetParam();
    TempDir dir;
    // Just as long as the geometry needs, with no spare bytes: masks_stride_offset gives 64 + 32 *
    // 160 = 5184.
    std::string content = noise(static_cast<size_t>(c.offset) + c.h * c.stride, 7);
    std::string path = dir.file("fb.raw", content);
    Served s({"-rawfb", replace_file(c.form, path)});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_EQ(f.bits_per_pixel, c.bpp);
    const int P = c.bpp / 8;
    // Offset bytes and line padding must not reach the viewer. In the stride case each 300-byte
    // line gives 60 * 4 = 240 bytes, and the other 60 are left out.
    std::string want = rows_of(content, c.offset, c.stride, 0, 0, c.w, c.h, P);
    std::string got(f.bytes.begin(), f.bytes.end());
    // Compared as a bool because EXPECT_EQ would print both binary strings, 12288 bytes each for
    // map32. The comparison also fails when the lengths differ.
    EXPECT_TRUE(got == want) << c.name << ": the served pixels differ from the file's";
}

// The last argument builds the test names from the cases, so each name must be unique within the
// list and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, RawfbServe,
    ::testing::Values(
        ServeCase{"map32", 64, 48, 32, 256, 0, "map:FILE@64x48x32"},
        ServeCase{"mmap16", 64, 48, 16, 128, 0, "mmap:FILE@64x48x16"},
        ServeCase{"map8", 64, 48, 8, 64, 0, "map:FILE@64x48x8"},
        ServeCase{"no_prefix", 64, 40, 32, 256, 0, "FILE@64x40x32"},
        ServeCase{"stride", 60, 30, 32, 300, 0, "map:FILE@60x30x32-300"},
        ServeCase{"offset", 64, 32, 32, 256, 100, "map:FILE@64x32x32+100"},
        ServeCase{"masks_stride_offset", 64, 32, 16, 160, 64,
                  "map:FILE@64x32x16-160:f800/7e0/1f+64"},
        ServeCase{"setup_command", 64, 32, 32, 256, 0, "setup:echo map:FILE@64x32x32"},
        // read only by the polls, which must hold whole pixels whatever the
        // masks add up to
        ServeCase{"seek32", 64, 48, 32, 256, 0, "file:FILE@64x48x32"},
        ServeCase{"seek32_narrow_masks", 64, 48, 32, 256, 0, "file:FILE@64x48x32:f/f0/f00"},
        ServeCase{"seek16_narrow_masks", 64, 48, 16, 128, 0, "file:FILE@64x48x16:3/c/30"},
        ServeCase{"map32_narrow_masks", 64, 48, 32, 256, 0, "map:FILE@64x48x32:f/f0/f00"}),
    [](const ::testing::TestParamInfo<ServeCase> &i) { return std::string(i.param.name); });

// -clip as a user meets it: the served picture is the cut of the source,
// sizes beyond the source are cut at its edge, and a rectangle with
// nothing inside the source is ignored with its message.
struct ClipCase {
    const char *name;
    std::string clip;
    int x, y, w, h;     // the served cut of the 64x48 source
    // When true, the whole source is expected, so such rows carry 0, 0, 64, 48 as their cut.
    bool ignored;
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << c.name; }
class RawfbClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(RawfbClip, ServesTheCutOrIgnoresIt) {
    const ClipCase &c = GetParam();
    TempDir dir;
    const int W = 64, H = 48, P = 4;
    std::string content = noise(static_cast<size_t>(W) * H * P, 21);
    std::string path = dir.file("fb.raw", content);
    Served s({"-rawfb", "map:" + path + "@64x48x32", "-clip", c.clip});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    ASSERT_EQ(f.width, c.w);
    ASSERT_EQ(f.height, c.h);
    std::string want = rows_of(content, 0, W * P, c.x, c.y, c.w, c.h, P);
    EXPECT_TRUE(std::string(f.bytes.begin(), f.bytes.end()) == want);
    const std::string msg = "*** ignoring invalid -clip WxH+X+Y: " + c.clip + "\n";
    // Checks both directions: the message has to be there for an ignored rectangle and has to be
    // absent when the cut is served.
    EXPECT_EQ(s.proc.err().find(msg) != std::string::npos, c.ignored) << s.proc.err();
}

// Negative offsets count from the far edges: 20x10-4-2 starts at x = 64 - 20 - 4 = 40 and y = 48 -
// 10 - 2 = 36. A huge size at +5+5 leaves 64 - 5 = 59 by 48 - 5 = 43. The values at 2147483647 are
// there because adding a position or size to them no longer fits a 32-bit int.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, RawfbClip,
    ::testing::Values(
        ClipCase{"inside", "20x10+8+4", 8, 4, 20, 10, false},
        ClipCase{"from_the_right", "20x10-4-2", 40, 36, 20, 10, false},
        ClipCase{"huge_size_cut_to_source", "2147483647x2147483647+5+5", 5, 5, 59, 43, false},
        ClipCase{"size_beyond_int_cut", "99999999999x99999999999+0+0", 0, 0, 64, 48, false},
        ClipCase{"huge_x_offset", "1x1+2147483647+0", 0, 0, 64, 48, true},
        ClipCase{"huge_y_offset", "1x1+0+2147483647", 0, 0, 64, 48, true},
        ClipCase{"huge_offset_from_the_right", "10x10--2147483647+0", 0, 0, 64, 48, true},
        ClipCase{"offset_just_outside", "10x10+64+0", 0, 0, 64, 48, true}),
    [](const ::testing::TestParamInfo<ClipCase> &i) { return std::string(i.param.name); });

// Each shift is the position of the mask's lowest set bit, so ff/ff00/ff0000 gives 0, 8 and 16
// with red in the low byte. The pixels themselves must arrive unconverted, hence the comparison
// with the whole file.
TEST(RawfbServe, ServedFormatFollowsTheMasks) {
    TempDir dir;
    std::string content = noise(64 * 32 * 4, 3);
    std::string path = dir.file("fb.raw", content);
    Served s({"-rawfb", "map:" + path + "@64x32x32:ff/ff00/ff0000"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.red_shift, 0);
    EXPECT_EQ(f.green_shift, 8);
    EXPECT_EQ(f.blue_shift, 16);
    EXPECT_EQ(f.red_max, 255);
    EXPECT_TRUE(std::string(f.bytes.begin(), f.bytes.end()) == content);
}

// A 16-bit source in the other byte order (-flipbyteorder): its pixels are
// swapped as they are read and served as the usual 5-6-5 format, so every
// viewer sees the right colours, whatever encoding it takes.
struct FlipCase {
    const char *name;
    // Selects how the file is read; the path and geometry that follow are the same for every row.
    std::string prefix;
    std::vector<std::string> extra;
};

void PrintTo(const FlipCase &c, std::ostream *os) { *os << c.name; }
class RawfbFlipped : public ::testing::TestWithParam<FlipCase> {};

TEST_P(RawfbFlipped, SixteenBitSourceShowsItsColours) {
    const FlipCase &c = GetParam();
    const int W = 32, H = 16;
    // 5-6-5 pixel values stored big-endian: red, green, blue, white, black
    // and a green that uses only its middle bits.
    const struct {
        uint16_t v;
        // The same colour with 8 bits per channel. For 0x0180 green is 0x0180 >> 5 = 12, and 12 <<
        // 2 = 0x30. Read without the swap it would be 0x8001, a red with a trace of blue.
        uint32_t rgb;
    } colours[] = {{0xf800, 0xff0000}, {0x07e0, 0x00ff00}, {0x001f, 0x0000ff},
                   {0xffff, 0xffffff}, {0x0000, 0x000000}, {0x0180, 0x003000}};
    const int N = sizeof colours / sizeof colours[0];
    // Bars four pixels wide that move on by one colour per line: (9, 3) gives 9 / 4 + 3 = 5, the
    // last entry. The eight bars of a line cover all six colours.
    auto colour_at = [&](int x, int y) { return colours[(x / 4 + y) % N]; };
    std::string content, host_order;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            uint16_t v = colour_at(x, y).v;
            // High byte first, so 0xf800 goes into the file as f8 00. host_order takes the same
            // value as it lies in this machine's memory, which is what the viewer should get after
            // the swap.
            content += static_cast<char>(v >> 8);
            content += static_cast<char>(v & 0xff);
            host_order.append(reinterpret_cast<const char *>(&v), 2);
        }
    TempDir dir;
    std::string path = dir.file("fb.raw", content);
    std::vector<std::string> args = {"-rawfb", c.prefix + path + "@32x16x16", "-flipbyteorder",
                                     "-noshm", "-nocursor"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Served s(args);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // The first frames may predate the first poll of a seek source.
    NativeFrame n;
    // Stops at the first matching frame. If none of the ten matches, the last one stays in n and
    // the checks below report on it.
    for (int tries = 0; tries < 10; tries++) {
        n = fetch_native_frame(s.port);
        if (n.ok && std::string(n.bytes.begin(), n.bytes.end()) == host_order) break;
    }
    ASSERT_TRUE(n.ok) << n.error;
    EXPECT_EQ(n.bits_per_pixel, 16);
    EXPECT_EQ(n.red_max, 31);
    EXPECT_EQ(n.green_max, 63);
    EXPECT_EQ(n.blue_max, 31);
    EXPECT_EQ(n.red_shift, 11);
    EXPECT_EQ(n.green_shift, 5);
    EXPECT_EQ(n.blue_shift, 0);
    EXPECT_TRUE(std::string(n.bytes.begin(), n.bytes.end()) == host_order);
    // A viewer in its own 32-bit format, with its usual encodings.
    ViewerFrame f = fetch_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error;
    // Green 12 of 63 becomes 48 by shifting, or 48 or 49 by scaling with 255 / 63, depending on
    // rounding. Masking with 0xfc turns each of these into 48, so the check doesn't depend on how
    // the channel was widened.
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++) {
            // 8-bit channels from 5 and 6 bits: the top bits must agree
            ASSERT_EQ(f.at(x, y) & 0xf8fcf8, colour_at(x, y).rgb & 0xf8fcf8) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, RawfbFlipped,
    ::testing::Values(FlipCase{"map", "map:", {}}, FlipCase{"seek", "file:", {}},
                      FlipCase{"snapshot", "snap:", {}}, FlipCase{"map_snapfb", "map:", {"-snapfb"}}),
    [](const ::testing::TestParamInfo<FlipCase> &i) { return std::string(i.param.name); });

TEST(RawfbServe, SharedMemorySegment) {
    const int W = 32, H = 16;
    std::string content = noise(W * H * 4, 11);
    // IPC_PRIVATE makes a new segment on every call, so parallel runs can't collide. The server
    // finds it by the numeric id alone.
    int id = shmget(IPC_PRIVATE, content.size(), IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    void *a = shmat(id, nullptr, 0);
    // shmat reports failure as the pointer value -1, not as null.
    ASSERT_NE(a, reinterpret_cast<void *>(-1));
    memcpy(a, content.data(), content.size());
    // Detaching doesn't destroy the segment. It keeps its content until IPC_RMID, so the server
    // can attach to it afterwards.
    shmdt(a);
    {
        Served s({"-rawfb", "shm:" + std::to_string(id) + "@32x16x32"});
        // Kept in a variable rather than asserted here: a failed ASSERT returns from the test at
        // once, and the segment would stay in the system after the run.
        bool up = s.ready();
        NativeFrame f = up ? fetch_native_frame(s.port) : NativeFrame{};
        // Removal only takes effect once the last process has detached, so a server still attached
        // keeps its memory.
        shmctl(id, IPC_RMID, nullptr);
        ASSERT_TRUE(up) << s.proc.err();
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_TRUE(std::string(f.bytes.begin(), f.bytes.end()) == content);
    }
}

TEST(RawfbServe, NullAliasIsBlack640x480) {
    Served s({"-rawfb", "null"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    // Comparing the vectors checks the length as well: 640 * 480 * 4 = 1228800 bytes.
    EXPECT_EQ(f.bytes, std::vector<uint8_t>(640 * 480 * 4, 0));
}

// Reads one pixel in host byte order; memcpy avoids an unaligned access. The frame must have 4
// bytes per pixel and hold (x, y), since nothing is checked here. At 1024 wide, (41, 37) lies at
// byte (37 * 1024 + 41) * 4 = 151716.
uint32_t word_at(const NativeFrame &f, int x, int y) {
    uint32_t v;
    memcpy(&v, &f.bytes[(static_cast<size_t>(y) * f.width + x) * 4], 4);
    return v;
}

// The generated pictures live in a temporary file that is gone from the
// file system once the source is open; the mapping keeps it.
bool maps_deleted_file(pid_t pid, const std::string &prefix) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line)) {
        // The kernel adds "(deleted)" to a mapping whose file has been unlinked. Both texts must
        // be on one line, or a different deleted file could satisfy the check. An unreadable maps
        // file gives no lines and so false.
        if (line.find(prefix) != std::string::npos && line.find("(deleted)") != std::string::npos)
            return true;
    }
    return false;
}

TEST(RawfbServe, SolidColourPicture) {
    Served s({"-rawfb", "solid=0x123456"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.width, 1024);
    ASSERT_EQ(f.height, 768);
    // Samples 21 rows by 25 columns. ASSERT ends the test at the first wrong pixel instead of
    // repeating the message hundreds of times.
    for (int y = 0; y < 768; y += 37) {
        for (int x = 0; x < 1024; x += 41) ASSERT_EQ(word_at(f, x, y), 0x123456u) << x << "," << y;
    }
    EXPECT_TRUE(maps_deleted_file(s.proc.pid(), "/tmp/rawfb_solid."));
}

TEST(RawfbServe, SwirlPicture) {
    Served s({"-rawfb", "swirl"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error;
    ASSERT_EQ(f.width, 1024);
    ASSERT_EQ(f.height, 768);
    EXPECT_EQ(f.red_shift, 16);
    for (int y = 0; y < 768; y += 13) {
        for (int x = 0; x < 1024; x += 7) {
            // At (700, 390) this is 1090 / 14 = 77, 700 / 8 = 87 and 390 / 3 = 130, so 0x4d5782.
            // Within 1024x768 the largest values are 127, 127 and 255, so the masks cut nothing
            // off.
            uint32_t want = ((x + y) / 14 & 0xff) << 16 | (x / 8 & 0xff) << 8 | (y / 3 & 0xff);
            ASSERT_EQ(word_at(f, x, y), want) << x << "," << y;
        }
    }
    EXPECT_TRUE(maps_deleted_file(s.proc.pid(), "/tmp/rawfb_swirl."));
}

// ---- sources that cannot be served ----------------------------------------------------

struct BadCase {
    const char *name;
    std::string form;       // FILE: a 64x48x32 file (12288 bytes)
    // A part of the error output, not the whole of it; it is looked for anywhere in the text.
    std::string message;
    std::vector<std::string> extra;
};
void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class RawfbRefused : public ::testing::TestWithParam<BadCase> {};

TEST_P(RawfbRefused, EndsWithMessageAndStatusOne) {
    const BadCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("fb.raw", std::string(64 * 48 * 4, 'x'));
    std::vector<std::string> args = {"-rfbport", std::to_string(free_loopback_port()),
                                     "-listen", "127.0.0.1", "-rawfb", replace_file(c.form, path)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = run_tavelo(args);
    // A process ended by a signal has no exit status to compare, so a normal exit is established
    // first.
    ASSERT_TRUE(r.exit.exited) << c.name;
    EXPECT_EQ(r.exit.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    // PORT= is what a serving process prints once it has its port, so its absence shows that the
    // source was refused before that point.
    EXPECT_EQ(r.out.find("PORT="), std::string::npos) << c.name;
}

// The file holds exactly 64 * 48 * 4 = 12288 bytes, and the first rows ask for slightly more: 49
// lines need 12544, a stride of 260 needs 12480, an offset of 4 needs 12292. The huge row would
// need 40000000000 bytes, more than 32 bits can count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawfbRefused,
    ::testing::Values(
        BadCase{"taller_than_file", "map:FILE@64x49x32", "shorter than its geometry"},
        BadCase{"stride_beyond_file", "map:FILE@64x48x32-260", "shorter than its geometry"},
        BadCase{"offset_beyond_file", "map:FILE@64x48x32+4", "shorter than its geometry"},
        BadCase{"seek_source_too", "file:FILE@64x48x32-300", "shorter than its geometry"},
        BadCase{"no_geometry", "map:FILE", "invalid rawfb str: map:"},
        BadCase{"zero_width", "map:FILE@0x48x32", "invalid rawfb str: map:"},
        BadCase{"odd_bits", "map:FILE@64x48x12", "invalid rawfb str: map:"},
        BadCase{"letters", "map:FILE@64xAx32", "invalid rawfb str: map:"},
        BadCase{"huge", "map:FILE@100000x100000x32", "invalid rawfb str: map:"},
        BadCase{"unknown_type", "tcp:FILE@64x48x32", "invalid rawfb str: tcp:"},
        BadCase{"missing_file_no_prefix", "/nonexistent/fb@64x48x32",
                "invalid rawfb str: /nonexistent/fb@64x48x32"},
        BadCase{"missing_file", "map:/nonexistent/fb@64x48x32",
                "failed to open file: /nonexistent/fb, map:/nonexistent/fb@64x48x32"},
        BadCase{"no_shm", "shm:2147483000@64x48x32", "failed to attach to shm: 2147483000"},
        BadCase{"setup_under_nocmds", "setup:echo map:FILE@64x48x32",
                "cannot run external commands in -nocmds mode:", {"-nocmds"}},
        BadCase{"setup_says_nothing", "setup:true", "read of setup command failed."}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

// ---- what listens -----------------------------------------------------------------------

// "family address:port" of every listening TCP socket the process holds.
std::set<std::string> listeners_of(pid_t pid) {
    // Works in two steps, because the TCP tables don't name the owning process: first collect the
    // inodes of the sockets this process holds, then keep the table rows with those inodes.
    std::set<std::string> inodes;
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fd_dir.c_str())) {
        while (dirent *e = readdir(d)) {
            char buf[128];
            // readlink writes no terminator, so one byte of the buffer is held back for it. The
            // "." and ".." entries aren't links, fail here and are skipped.
            ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            buf[n] = '\0';
            // For "socket:[12345]" this skips 8 characters and keeps 14 - 9 = 5, leaving 12345
            // without the closing bracket.
            if (!strncmp(buf, "socket:[", 8)) inodes.insert(std::string(buf + 8, strlen(buf) - 9));
        }
        closedir(d);
    }
    std::set<std::string> out;
    for (const char *fam : {"tcp", "tcp6"}) {
        std::ifstream in(std::string("/proc/net/") + fam);
        std::string line;
        // Drops the heading line of the table.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string sl, local, remote, st, q, tr, rt, uid, to, inode;
            // The two queue sizes are joined by a colon and read as one word, as are the timer and
            // its expiry, which makes the inode the tenth word.
            ls >> sl >> local >> remote >> st >> q >> tr >> rt >> uid >> to >> inode;
            if (st != "0A" || !inodes.count(inode)) continue;   // 0A: LISTEN
            out.insert(std::string(fam) + " " + local);
        }
    }
    return out;
}

// Four upper-case hex digits, as the kernel's tables print a port: 5900 becomes 170C.
std::string hex_port(int port) {
    char b[8];
    snprintf(b, sizeof b, "%04X", port);
    return b;
}

TEST(RawfbListen, RfbportZeroOpensNoListenerAtAll) {
    // -6 asks for IPv6 listening too, but port 0 means no TCP listener.
    TaveloProcess p({"-rawfb", "null", "-rfbport", "0", "-6", "-forever"});
    // This text on the error output marks the end of the set-up. Looking for listeners any earlier
    // could find none simply because they weren't open yet.
    ASSERT_TRUE(p.wait_for_err("screen setup finished.", 10.0)) << p.err();
    EXPECT_TRUE(listeners_of(p.pid()).empty());
}

TEST(RawfbListen, RfbportAndListenGiveOneLoopbackListener) {
    Served s({"-rawfb", "null"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // The IPv6 listener (on by default) keeps to loopback as well: ::1.
    std::set<std::string> want = {"tcp 0100007F:" + hex_port(s.port),
                                  "tcp6 00000000000000000000000001000000:" + hex_port(s.port)};
    EXPECT_EQ(listeners_of(s.proc.pid()), want);
}

TEST(RawfbListen, DefaultPortSearchStaysOnTheListenInterface) {
    TaveloProcess p({"-rawfb", "null", "-listen", "127.0.0.1", "-forever"});
    ASSERT_TRUE(p.wait_for_out("PORT=", 10.0)) << p.err();
    // Output can arrive in pieces. Waiting for the line's end makes sure that all digits of the
    // port are there before atoi reads them.
    ASSERT_TRUE(p.wait_for_out("\n", 2.0));
    int port = atoi(p.out().c_str() + p.out().find("PORT=") + 5);
    EXPECT_GE(port, 5900);
    EXPECT_LT(port, 6000);
    std::set<std::string> want = {"tcp 0100007F:" + hex_port(port),
                                  "tcp6 00000000000000000000000001000000:" + hex_port(port)};
    EXPECT_EQ(listeners_of(p.pid()), want);
}

TEST(RawfbScreen, FailedScreenCreationMasksSecretsInTheArgumentDump) {
    TempDir dir;
    // -passwd and -rfbauth cannot be given together, so each secret has a run.
    const std::vector<std::vector<std::string>> secrets = {
        {"-passwd", "sekrit99"},
        {"-rfbauth", dir.path() + "/authfile"},
    };
    for (const auto &secret : secrets) {
        std::vector<std::string> args = {"-rawfb", "null", "-listen", "999.1.1.1"};
        args.insert(args.end(), secret.begin(), secret.end());
        RunResult r = run_tavelo(args);
        ASSERT_TRUE(r.exit.exited) << secret[0];
        EXPECT_EQ(r.exit.status, 1) << secret[0];
        EXPECT_NE(r.err.find("failed to create rfb screen.\n"), std::string::npos) << r.err;
        // The dump must still show the option's name, with asterisks in place of its value. The "]
        // " before each word ties the match to an entry of the dump rather than to other text.
        EXPECT_NE(r.err.find("]  " + secret[0] + "\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("]  " + secret[1]), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("sekrit99"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("]  ********\n"), std::string::npos) << r.err;
    }
}

TEST(RawfbScreen, UnknownWordsEndTheProgram) {
    RunResult r = run_tavelo({"-rawfb", "null", "-rfbport", "0", "-nosuchword"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("*** unrecognized option(s) ***\n"), std::string::npos) << r.err;
    // The number counts the unrecognized words, not the arguments: -nosuchword is the fifth
    // argument but is listed as 1.
    EXPECT_NE(r.err.find("\t[1]  -nosuchword\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("For a list of options run: tavelo -opts\n"), std::string::npos);
}

}  // namespace
