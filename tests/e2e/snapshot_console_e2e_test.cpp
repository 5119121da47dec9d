// Snapshot sources seen by a viewer: "snap:" serves the file's pixels, and
// a text console device (a path containing /dev/vcsa) arrives drawn as
// 8x16 cells in the console colours, cursor cell inverted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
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

TEST(TextConsoleSource, DrawnAsCells) {
    TempDir dir;
    std::string devdir = dir.path() + "/dev";
    ASSERT_EQ(mkdir(devdir.c_str(), 0700), 0);
    const int rows = 25, cols = 80;
    std::string dev(4 + 2 * rows * cols, '\0');
    dev[0] = char(rows);
    dev[1] = char(cols);
    dev[2] = 3;   // cursor column
    dev[3] = 0;   // cursor row
    const std::string text = "Hi!";
    for (size_t i = 0; i < text.size(); i++) {
        dev[4 + 2 * i] = text[i];
        dev[4 + 2 * i + 1] = char(0x1E);   // yellow on blue
    }
    // A regular file stands in for the device; it is padded to the size the
    // geometry asks of a file.
    dev.resize(640 * 400 * 4, '\0');
    std::string path = devdir + "/vcsa1";
    std::ofstream(path, std::ios::binary) << dev;
    // -nocursor: the server's arrow would be drawn over the first cell.
    Served s({"-rawfb", "snap:" + path + "@640x400x32", "-nocursor"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // The first polls may still serve the start-up picture; a few viewers
    // in a row, bounded, until the console has been drawn.
    ViewerFrame f;
    for (int tries = 0; tries < 10; tries++) {
        f = fetch_frame(s.port);
        // No white anywhere: this console uses only yellow, blue and black.
        bool drawn = f.ok;
        for (uint32_t p : f.pixels) drawn = drawn && p != 0xffffffu;
        if (drawn) break;
    }
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    ASSERT_EQ(f.width, 640);
    ASSERT_EQ(f.height, 400);
    for (size_t c = 0; c < text.size() + 2; c++) {
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 8; x++) {
                uint32_t want;
                if (c < text.size()) {
                    bool on = text_font_8x16[static_cast<uint8_t>(text[c]) * 16 + y] & (0x80 >> x);
                    want = on ? 0xffff00 : 0x0000aa;
                } else {
                    want = 0;   // empty cells, the cursor's included, are black on black
                }
                ASSERT_EQ(f.at(int(c) * 8 + x, y), want) << "cell " << c << " at " << x << "," << y;
            }
    }
    EXPECT_EQ(f.at(639, 399), 0u);
}

}  // namespace
