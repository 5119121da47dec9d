// The cursor a viewer that draws it itself is sent by the real binary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// A 64x48 grey picture served from a file.
struct Served {
    // Members are initialised in this order, and proc's arguments need both dir and port, so proc
    // must stay last. Destruction runs in reverse, which keeps the picture file in place until
    // proc has been destroyed.
    TempDir dir;
    int port = free_loopback_port();
    TaveloProcess proc;
    // The file holds 64 * 48 * 4 = 12288 bytes of 'A' (0x41), four for each pixel, so every pixel
    // reads as the grey 0x414141.
    explicit Served(std::vector<std::string> extra)
        : proc(with_port(std::move(extra), port, dir.file("fb.raw", std::string(64 * 48 * 4, 'A')))) {}
    static std::vector<std::string> with_port(std::vector<std::string> a, int port,
                                              const std::string &path) {
        // The common options go in front, so a case's own options come later on the command line.
        a.insert(a.begin(), {"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                             "-rawfb", "map:" + path + "@64x48x32"});
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
};

}  // namespace

// Setting w to 0 turns a case into a check that nothing arrives, and its remaining expectations
// are then not read. Cases that leave out the last two members expect black at (1, 1) and no
// blending.
struct ShapeCase {
    const char *name;
    std::vector<std::string> args;
    int w, h, xhot, yhot;   // w 0: no shape may arrive
    const char *top_rows;   // the first rows of the mask
    uint32_t shape_colour = 0;   // of pixel (1, 1), inside the arrow
    bool blended = false;        // scaled: edge colours are blends
};
void PrintTo(const ShapeCase &c, std::ostream *os) { *os << c.name; }

class CursorShapeE2e : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(CursorShapeE2e, ViewerGetsTheShape) {
    const ShapeCase &c = GetParam();
    Served s(c.args);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CursorView v = watch_cursor(s.port, 10.0, c.w ? 1.0 : 1.5);
    ASSERT_TRUE(v.ok) << v.error << "\n" << s.proc.err();
    // For a case without a shape the count is the whole check; the size and mask checks below
    // apply only to a shape that was received.
    if (!c.w) {
        EXPECT_EQ(v.shapes, 0) << v.width << "x" << v.height << "\n" << v.mask_rows();
        return;
    }
    ASSERT_GE(v.shapes, 1) << s.proc.err();
    EXPECT_EQ(v.width, c.w);
    EXPECT_EQ(v.height, c.h);
    EXPECT_EQ(v.xhot, c.xhot);
    EXPECT_EQ(v.yhot, c.yhot);
    // Only as many characters as top_rows holds are compared. For kArrow18 that is three rows of
    // 18 columns plus a newline each, 57 characters; the rows below are not checked.
    EXPECT_EQ(v.mask_rows().substr(0, strlen(c.top_rows)), c.top_rows) << v.mask_rows();
    // Guards the colour lookup below against reading past the end.
    ASSERT_EQ(v.colours.size(), static_cast<size_t>(c.w * c.h));
    // Index w + 1 is row 1, column 1; at width 18 that is 1 * 18 + 1 = 19. The colour is compared
    // only where the mask covers that pixel, and not for scaled shapes.
    if (v.mask[c.w + 1] && !c.blended) EXPECT_EQ(v.colours[c.w + 1], c.shape_colour);
}

const char *const kArrow18 = "xx                \nxxx               \nxxxx              \n";
const char *const kArrow9 = "x        \n";
// The arrow's left column becomes the top row after a clockwise quarter turn. Its 13 set pixels
// now end at the right edge, and the hot spot moves from column 0 to column 17, the last of 18.
const char *const kArrowTurned = "     xxxxxxxxxxxxx\n";
const char *const kArrow16 = "xxx             \nxxxxx           \nxxxxxxx         \n";

INSTANTIATE_TEST_SUITE_P(
    Modes, CursorShapeE2e,
    ::testing::Values(ShapeCase{"served_source_default", {}, 18, 18, 0, 0, kArrow18},
                      ShapeCase{"cursor_arrow", {"-cursor", "arrow"}, 18, 18, 0, 0, kArrow18},
                      ShapeCase{"arrow_3", {"-arrow", "3"}, 16, 16, 0, 0, kArrow16},
                      ShapeCase{"arrow_7_is_1", {"-arrow", "7"}, 18, 18, 0, 0, kArrow18},
                      ShapeCase{"arrow_2_is_white", {"-arrow", "2"}, 18, 18, 0, 0, kArrow18,
                                0xffffff},
                      ShapeCase{"scaled_by_half", {"-scale", "1/2"}, 9, 9, 0, 0, kArrow9, 0, true},
                      ShapeCase{"scale_cursor_only", {"-scale_cursor", "1/2"}, 9, 9, 0, 0, kArrow9,
                                0, true},
                      ShapeCase{"quarter_turn", {"-rotate", "+90"}, 18, 18, 17, 0, kArrowTurned},
                      ShapeCase{"quarter_turn_cursor_kept", {"-rotate", "nc:+90"}, 18, 18, 0, 0,
                                kArrow18},
                      ShapeCase{"nocursor", {"-nocursor"}, 0, 0, 0, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// -nocursorshape takes shape and position updates away from a viewer before
// its first update is built: no shape ever reaches it.
TEST(CursorE2e, NoCursorShapeTakesShapeUpdatesAway) {
    Served s({"-nocursorshape", "-debug_pointer"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CursorView v = watch_cursor(s.port, 10.0, 1.5);
    // A session that failed could also report zero shapes, so success is required before the count
    // is trusted.
    ASSERT_TRUE(v.ok) << v.error << "\n" << s.proc.err();
    EXPECT_EQ(v.shapes, 0);
    EXPECT_TRUE(s.proc.wait_for_err("127.0.0.1 disable HCSU\n", 5.0)) << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("127.0.0.1 disable HCPU\n", 5.0)) << s.proc.err();
}

// A viewer that cannot draw the cursor gets it painted into the pixels:
// the default black arrow with its white outline at the pointer (0, 0).
TEST(CursorE2e, PaintedForViewersWithoutCursorShapes) {
    // Three of the picture's 0x41 bytes, the background wherever no cursor is painted.
    const uint32_t grey = 0x414141;
    struct Case {
        std::vector<std::string> args;
        // The second row of the arrow covers columns 0 to 2, as kArrow18 shows, so (10, 1) lies
        // outside it and must keep the background in every case.
        uint32_t outline, inside, beside;   // at (0, 0), (1, 1) and (10, 1)
    } cases[] = {{{}, 0xffffff, 0x000000, grey},
                 {{"-arrow", "2"}, 0x000000, 0xffffff, grey},
                 {{"-nocursor"}, grey, grey, grey}};
    for (const Case &c : cases) {
        Served s(c.args);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        ViewerFrame f = fetch_frame(s.port);
        ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
        // The default case has no arguments, so its label cannot come from args[0].
        std::string what = c.args.empty() ? "default" : c.args[0];
        EXPECT_EQ(f.at(0, 0), c.outline) << what;
        EXPECT_EQ(f.at(1, 1), c.inside) << what;
        EXPECT_EQ(f.at(10, 1), c.beside) << what;
    }
}
