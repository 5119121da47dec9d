// Snapshot sources seen by a viewer: "snap:" serves the file's pixels, and
// a text console device (a path containing /dev/vcsa) arrives drawn as
// 8x16 cells in the console colours, cursor cell inverted.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <sys/stat.h>

#include <fstream>
#include <utility>
#include <string>
#include <vector>

#include "framebuffer/text_console.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

struct Served : PortServer {
    explicit Served(std::vector<std::string> extra) : PortServer({"-listen", "127.0.0.1", "-forever"}, std::move(extra)) {}
};

struct SnapCase {
    const char *name;
    std::string prefix;
    std::vector<std::string> extra;
};
void PrintTo(const SnapCase &c, std::ostream *os) { *os << c.name; }

class SnapSource : public ::testing::TestWithParam<SnapCase> {};

TEST_P(SnapSource, ServesTheFilePixels) {
    const SnapCase &c = GetParam();
    TempDir dir;
    std::string content;
    for (int i = 0; i < 64 * 32; i++) content += std::string{char(i), char(i >> 3), char(0x40), 0};
    std::string path = dir.file("fb.raw", content);
    std::vector<std::string> args = {"-rawfb", c.prefix + path + "@64x32x32"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Served s(args);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    EXPECT_TRUE(std::string(f.bytes.begin(), f.bytes.end()) == content);
    EXPECT_TRUE(s.proc.wait_for_err("rawfb copy_snap took: ", 5.0)) << s.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Forms, SnapSource,
                         ::testing::Values(SnapCase{"snap_method", "snap:", {}},
                                           SnapCase{"snapfb_option", "map:", {"-snapfb"}}),
                         [](const ::testing::TestParamInfo<SnapCase> &i) {
                             return std::string(i.param.name);
                         });

// A saved console: a regular file of the device's own size (header and
// cells), under a directory named dev so that the path names /dev/vcsa1.
struct SavedConsole {
    static constexpr int rows = 25, cols = 80;
    TempDir dir;
    std::string path;
    SavedConsole(const std::string &text, uint8_t attr, int cursor_col, size_t cut = 0) {
        std::string devdir = dir.path() + "/dev";
        mkdir(devdir.c_str(), 0700);
        std::string dev(4 + 2 * rows * cols, '\0');
        dev[0] = char(rows);
        dev[1] = char(cols);
        dev[2] = char(cursor_col);
        dev[3] = 0;   // cursor row
        for (size_t i = 0; i < text.size(); i++) {
            dev[4 + 2 * i] = text[i];
            dev[4 + 2 * i + 1] = char(attr);
        }
        dev.resize(dev.size() - cut);
        path = devdir + "/vcsa1";
        std::ofstream(path, std::ios::binary) << dev;
    }
};

struct ConsoleCase {
    const char *name;
    bool bw;                  // RAWFB_VCSA_BW set
    uint32_t fg, bg;          // of the text cells
};

void PrintTo(const ConsoleCase &c, std::ostream *os) { *os << c.name; }
class TextConsoleSource : public ::testing::TestWithParam<ConsoleCase> {};

// The cursor sits on the second character, so its cell must come out with
// the two colours exchanged.
TEST_P(TextConsoleSource, DrawnAsCellsWithTheCursorInverted) {
    const ConsoleCase &k = GetParam();
    const std::string text = "Hi!";
    const size_t cursor = 1;
    SavedConsole con(text, 0x1E, static_cast<int>(cursor));   // yellow on blue
    TaveloProcess::Options o;
    if (k.bw) o.env["RAWFB_VCSA_BW"] = "1";
    // -nocursor: the server's arrow would be drawn over the first cell.
    PortServer s({"-listen", "127.0.0.1", "-forever"},
                 {"-rawfb", "snap:" + con.path + "@640x400x32", "-nocursor"}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    auto want = [&](size_t c, int x, int y) -> uint32_t {
        if (c >= text.size()) return 0;   // empty cells are black
        bool on = text_font_8x16[static_cast<uint8_t>(text[c]) * 16 + y] & (0x80 >> x);
        uint32_t fg = k.fg, bg = k.bg;
        if (c == cursor) std::swap(fg, bg);
        return on ? fg : bg;
    };
    auto drawn = [&](const ViewerFrame &f) {
        if (!f.ok || f.width != 640 || f.height != 400) return false;
        for (size_t c = 0; c < text.size() + 2; c++)
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 8; x++)
                    if (f.at(int(c) * 8 + x, y) != want(c, x, y)) return false;
        return f.at(639, 399) == 0u;
    };
    // The first polls may still serve the start-up picture; a few viewers
    // in a row, bounded, until the console has been drawn.
    ViewerFrame f;
    for (int tries = 0; tries < 50 && !drawn(f); tries++) {
        if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        f = fetch_frame(s.port);
    }
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    ASSERT_EQ(f.width, 640);
    ASSERT_EQ(f.height, 400);
    for (size_t c = 0; c < text.size() + 2; c++)
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 8; x++)
                ASSERT_EQ(f.at(int(c) * 8 + x, y), want(c, x, y)) << "cell " << c << " at " << x << "," << y;
    EXPECT_EQ(f.at(639, 399), 0u);
}

INSTANTIATE_TEST_SUITE_P(Colours, TextConsoleSource,
                         ::testing::Values(ConsoleCase{"palette", false, 0xffff00, 0x0000aa},
                                           ConsoleCase{"black_and_white", true, 0xffffff, 0}),
                         [](const ::testing::TestParamInfo<ConsoleCase> &i) {
                             return std::string(i.param.name);
                         });

// A saved console is checked against its own size, not the picture's: one
// short of its cells is refused; read as pixels (no snapshot) it must still
// hold the whole geometry.
TEST(TextConsoleSource, ShortSavedConsolesAreRefused) {
    const struct {
        const char *name;
        size_t cut;
        std::string prefix;
        const char *message;
    } rows[] = {
        {"one_byte_short", 1, "snap:", "shorter than its text console of 25 rows x 80 columns needs: 4004 bytes."},
        {"no_header", 4 + 2 * 25 * 80 - 3, "snap:", "too short for a text console header."},
        {"read_as_pixels", 0, "map:", "shorter than its geometry"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        SavedConsole con("Hi", 0x07, 0, r.cut);
        RunResult res = run_tavelo({"-rfbport", std::to_string(free_loopback_port()), "-listen",
                                    "127.0.0.1", "-rawfb", r.prefix + con.path + "@640x400x32"});
        ASSERT_TRUE(res.exit.exited);
        EXPECT_EQ(res.exit.status, 1);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_EQ(res.out.find("PORT="), std::string::npos);
    }
}

}  // namespace
