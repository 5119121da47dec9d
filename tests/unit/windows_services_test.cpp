// Window motion settings: the CopyRect mode words, the packed -wireframe and
// -scr_parms strings, the scroll-detection lists and key classifiers, the
// push wait, the region move and the window lookups without a display.
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/windows.h"

namespace {


// Swaps a heap-owned setting string: the old value is freed and the new one is a strdup copy, so
// the slot must hold null or malloc memory, never a literal. A null value is stored as null, not
// as an empty string, since the tables below treat the two as separate inputs. The value must not
// point into the slot's old string, which is gone before the copy is made.
void set_str(char *&slot, const char *value) {
    free(slot);
    slot = value ? strdup(value) : nullptr;
}

// Copies a null-terminated array into strings so that lists compare by content. A null list and a
// list holding only its terminator both come back empty, so a test that needs to know which one it
// has must look at the pointer as well.
std::vector<std::string> list_of(char **list) {
    std::vector<std::string> v;
    for (char **e = list; e && *e; e++) v.emplace_back(*e);
    return v;
}

// One row for both mode tables: the word handed to the setter and the mode string it must leave
// behind. A null word is a real input, which is why the failure messages print a substitute for
// it.
struct ModeCase {
    const char *word;
    const char *mode;
};

TEST(WindowsServices, WireCopyRectModeWords) {
    const ModeCase cases[] = {
        {nullptr, "always"}, {"", "always"},   {"always", "always"}, {"all", "always"},
        {"top", "top"},      {"never", "never"}, {"none", "never"},
    };
    for (const ModeCase &c : cases) {
        // Each case starts from a mode other than the expected one, so a setter that did nothing
        // would fail. "top" serves for all but the "top" row, which starts from "never" instead.
        set_str(wireframe_copyrect, "top");
        if (c.word && !strcmp(c.word, "top")) set_str(wireframe_copyrect, "never");
        LogCapture log;
        set_wirecopyrect_mode(c.word);
        EXPECT_STREQ(wireframe_copyrect, c.mode) << (c.word ? c.word : "(null)");
        EXPECT_EQ(captured_log, "") << (c.word ? c.word : "(null)");
    }
}

TEST(WindowsServices, WireCopyRectUnknownWordKeepsModeAndLogs) {
    set_str(wireframe_copyrect, "top");
    {
        LogCapture log;
        set_wirecopyrect_mode("sideways");
        EXPECT_STREQ(wireframe_copyrect, "top");
        EXPECT_EQ(captured_log, "unknown -wirecopyrect mode: sideways, using: top\n");
    }
    // With no mode to keep, the unknown word falls back to "always", and the log names that
    // fallback just as it names a kept mode.
    set_str(wireframe_copyrect, nullptr);
    {
        LogCapture log;
        set_wirecopyrect_mode("both");  // a scroll word, not a wireframe one
        EXPECT_STREQ(wireframe_copyrect, "always");
        EXPECT_EQ(captured_log, "unknown -wirecopyrect mode: both, using: always\n");
    }
}

TEST(WindowsServices, ScrollCopyRectModeWords) {
    const ModeCase cases[] = {
        {nullptr, "always"}, {"", "always"},      {"always", "always"}, {"all", "always"},
        {"both", "always"},  {"keys", "keys"},    {"keyboard", "keys"}, {"mouse", "mouse"},
        {"pointer", "mouse"}, {"never", "never"}, {"none", "never"},
    };
    for (const ModeCase &c : cases) {
        set_str(scroll_copyrect, "keys");
        // The three-letter prefix covers both "keys" and "keyboard". Both expect "keys", so they
        // need a different starting mode to prove that the setter wrote something.
        if (c.word && !strncmp(c.word, "key", 3)) set_str(scroll_copyrect, "never");
        LogCapture log;
        set_scrollcopyrect_mode(c.word);
        EXPECT_STREQ(scroll_copyrect, c.mode) << (c.word ? c.word : "(null)");
        EXPECT_EQ(captured_log, "") << (c.word ? c.word : "(null)");
    }
}

TEST(WindowsServices, ScrollCopyRectUnknownWordKeepsModeAndLogs) {
    set_str(scroll_copyrect, "mouse");
    {
        LogCapture log;
        set_scrollcopyrect_mode("top");  // a wireframe word, not a scroll one
        EXPECT_STREQ(scroll_copyrect, "mouse");
        EXPECT_EQ(captured_log, "unknown -scrollcopyrect mode: top, using: mouse\n");
    }
    set_str(scroll_copyrect, nullptr);
    {
        LogCapture log;
        // Matching is case-sensitive: the capital letter makes this an unknown word. The mode
        // alone would not show that, because the fallback is also "always"; the log line is what
        // tells the two apart.
        set_scrollcopyrect_mode("Always");
        EXPECT_STREQ(scroll_copyrect, "always");
        EXPECT_EQ(captured_log, "unknown -scrollcopyrect mode: Always, using: always\n");
    }
}

TEST(WindowsServices, MaxKeyrepeatBand) {
    struct Case {
        const char *value;
        int lo, hi;
        const char *log;
    };
    // Bounds are clamped to 1 and 40, so "0-99" becomes 1 and 40 while "5-10" passes unchanged.
    // "-3-41" still counts as a range despite its leading minus. Null and empty select 4 and 20
    // quietly; text that is not a range, including the single number "7", gives the same band but
    // is reported.
    const Case cases[] = {
        {"0-99", 1, 40, ""},
        {"5-10", 5, 10, ""},
        {"-3-41", 1, 40, ""},
        {nullptr, 4, 20, ""},
        {"", 4, 20, ""},
        {"junk", 4, 20, "skipping invalid -scr_keyrepeat string: junk\n"},
        {"7", 4, 20, "skipping invalid -scr_keyrepeat string: 7\n"},
    };
    for (const Case &c : cases) {
        set_str(max_keyrepeat_str, c.value);
        LogCapture log;
        // The band must be recomputed in full on each call. The null row follows one that left 1
        // and 40, so its expected 4 and 20 would fail if old bounds were kept.
        initialize_max_keyrepeat();
        const char *name = c.value ? c.value : "(null)";
        EXPECT_EQ(max_keyrepeat_lo, c.lo) << name;
        EXPECT_EQ(max_keyrepeat_hi, c.hi) << name;
        EXPECT_EQ(captured_log, c.log) << name;
    }
    set_str(max_keyrepeat_str, nullptr);
}

TEST(WindowsServices, SkipKeysymWithoutListSkipsModifiersOnly) {
    set_str(scroll_key_list_str, nullptr);
    // The classifier works from the parsed list, not from the string, so the parser has to run
    // after the string changes or a list from another test would still decide.
    initialize_scroll_keys();
    struct Case {
        KeySym key;
        int skip;
    };
    // Rows sit on both sides of each range edge. Skipping holds for 0xfe01 to 0xfe0f, 0xff7e to
    // 0xff7f and 0xffe1 to 0xffee, and the neighbours just outside, such as 0xfe00 and 0xffef,
    // must pass, as must ordinary characters.
    const Case cases[] = {
        {0xfe00, 0}, {0xfe01, 1}, {0xfe08, 1}, {0xfe0f, 1}, {0xfe10, 0},
        {0xff7d, 0}, {0xff7e, 1}, {0xff7f, 1}, {0xff80, 0},
        {0xffe0, 0}, {0xffe1, 1}, {0xffe9, 1}, {0xffee, 1}, {0xffef, 0},
        {0x20, 0},   {'a', 0},    {0xff0d, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(xrecord_skip_keysym(c.key), c.skip) << std::hex << c.key;
}

TEST(WindowsServices, ScrollKeyListsDecideSkipping) {
    struct Case {
        const char *list;
        KeySym key;
        int skip;
    };
    // A leading minus makes the list name keys to skip; without it, keys not on the list are
    // skipped. Entries may be keysym names, hex or decimal, so 97 stands for 'a'. A list replaces
    // the modifier rule: 0xffe1 passes under "-Return,0x20,bogus" although it is skipped when no
    // list is set. "builtin" expands to the scrolling keys, and repeating it does no harm.
    const Case cases[] = {
        {"-Return,0x20,bogus", 0xff0d, 1}, {"-Return,0x20,bogus", 0x20, 1},
        {"-Return,0x20,bogus", 'a', 0},    {"-Return,0x20,bogus", 0xffe1, 0},
        {"Return,97", 0xff0d, 0},          {"Return,97", 'a', 0},
        {"Return,97", 'b', 1},             {"builtin", 'j', 0},
        {"builtin", 0xff54, 0},            {"builtin", 'x', 1},
        {"builtin,builtin", 'P', 0},
    };
    for (const Case &c : cases) {
        set_str(scroll_key_list_str, c.list);
        LogCapture log;
        initialize_scroll_keys();
        EXPECT_EQ(xrecord_skip_keysym(c.key), c.skip) << c.list << " " << std::hex << c.key;
        // An unknown name costs one log line and is left out, while the valid entries beside it
        // still take effect, as the 0xff0d and 0x20 rows with the same list show.
        if (strstr(c.list, "bogus")) {
            EXPECT_EQ(captured_log, "initialize_scroll_keys: skip unknown keysym: bogus\n");
        } else {
            EXPECT_EQ(captured_log, "") << c.list;
        }
    }
    set_str(scroll_key_list_str, nullptr);
    initialize_scroll_keys();
    // A null string must drop the previous list altogether, since a null list is what brings back
    // the modifiers-only rule.
    EXPECT_EQ(scroll_key_list, nullptr);
}

TEST(WindowsServices, ScrollKeysOfTheBuiltinList) {
    // The letters mix upper and lower case because the classifier accepts both. It is asked
    // directly here, without setting up a key list first.
    const KeySym scrolling[] = {0xff0d, 0xff8d, 0xff0a, 0xff51, 0xff52, 0xff53, 0xff54,
                                0xff96, 0xff97, 0xff98, 0xff99, 'J', 'k', 'd', 'U', 'z', 'N', 'p'};
    for (KeySym k : scrolling) EXPECT_EQ(xrecord_scroll_keysym(k), 1) << std::hex << k;
    const KeySym others[] = {'a', 'x', ' ', 0xff55 /* Prior */, 0xffe1, 0};
    for (KeySym k : others) EXPECT_EQ(xrecord_scroll_keysym(k), 0) << std::hex << k;
}

TEST(WindowsServices, ScrollMatchListsSplitKeyAndMousePrefixes) {
    set_str(scroll_skip_str, "KEY:##XTerm,##Emacs,MOUSE:##Gimp");
    set_str(scroll_good_str, nullptr);
    initialize_scroll_matches();
    // Prefixed entries go to the key or mouse list with the prefix removed, yet they keep their
    // slot in the common list as a placeholder. Three input entries therefore give three elements,
    // with only "##Emacs" able to match in the middle.
    EXPECT_EQ(list_of(scroll_skip_all),
              (std::vector<std::string>{"__IMPOSSIBLE_STR__", "##Emacs", "__IMPOSSIBLE_STR__"}));
    EXPECT_EQ(list_of(scroll_skip_key), (std::vector<std::string>{"##XTerm"}));
    EXPECT_EQ(list_of(scroll_skip_mouse), (std::vector<std::string>{"##Gimp"}));
    // With no string for the good list, the common list gets a single default entry and the key
    // and mouse lists stay null, so readers of those two must accept null.
    EXPECT_EQ(list_of(scroll_good_all), (std::vector<std::string>{"##Nomatch"}));
    EXPECT_EQ(scroll_good_key, nullptr);
    EXPECT_EQ(scroll_good_mouse, nullptr);

    set_str(scroll_skip_str, nullptr);
    // Parsing again replaces everything: the default names fill the common list, and the key list
    // from the first half of the test goes back to null.
    initialize_scroll_matches();
    EXPECT_EQ(list_of(scroll_skip_all),
              (std::vector<std::string>{"##Soffice.bin", "##StarOffice", "##OpenOffice"}));
    EXPECT_EQ(scroll_skip_key, nullptr);
}

TEST(WindowsServices, ScrollTermList) {
    struct Case {
        const char *value;
        std::vector<std::string> list;
    };
    // Null and empty both mean the default "term". The word "none" is the way to ask for no
    // terminals at all, and is not stored as a name.
    const Case cases[] = {
        {nullptr, {"term"}}, {"", {"term"}}, {"none", {}}, {"xterm,rxvt", {"xterm", "rxvt"}},
    };
    for (const Case &c : cases) {
        set_str(scroll_term_str, c.value);
        initialize_scroll_term();
        EXPECT_EQ(list_of(scroll_term), c.list) << (c.value ? c.value : "(null)");
        if (c.list.empty()) EXPECT_EQ(scroll_term, nullptr);
    }
    set_str(scroll_term_str, nullptr);
}

// A snapshot of the wireframe globals after a parse. The fraction is held as 0 to 1, not as a
// percentage. The modifiers member is the global's own pointer rather than a copy, so it should be
// read before the next parse.
struct WireValues {
    unsigned int shade;
    int lw;
    double frac;
    int top, bot, left, right;
    const char *mods;
    double t1, t2, t3, t4;
};

WireValues current_wire() {
    // The aggregate is filled by position, so this order has to match the member order of the
    // struct. Swapping two of the same type would compile and compare the wrong settings.
    return {wireframe_shade, wireframe_lw,    wireframe_frac, wireframe_top,
            wireframe_bot,   wireframe_left,  wireframe_right, wireframe_mods,
            wireframe_t1,    wireframe_t2,    wireframe_t3,    wireframe_t4};
}

TEST(WindowsServices, PackedWireframeFieldsKeepTheirPositions) {
    const WireValues builtin = {0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125};
    // Fields are found by comma position: shade, line width, fraction, four border sizes,
    // modifiers, four times. An empty or absent field keeps its current value, so "0xff,,5" leaves
    // the width at 2 and sets only the fraction after it.
    struct Case {
        const char *text;
        // A full set of expected values, not just the changed ones, so that a field landing in the
        // wrong position shows up as a second mismatch.
        WireValues expect;
    };
    // Width is clamped to 1 through 8: 0 and -3 give 1, and 20 gives 8. A fraction may be written
    // as a percentage, so 25 and 0.25 both give 0.25, and 5 gives 0.05. A plus-group with too few
    // numbers is ignored whole: "1+2+3" leaves 32, 8, 8, 8 rather than changing three of them. For
    // modifiers, "none" and "0" give null, "1" gives "all", and "Alt" is kept as written.
    const Case cases[] = {
        {"0x00ff00,3", {0x00ff00, 3, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",1", {0xff, 1, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {"0xff,,5", {0xff, 2, 0.05, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {"128,0", {128, 1, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {"ff,-3", {0xff, 1, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",20", {0xff, 8, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,25", {0xff, 2, 0.25, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,0.25", {0xff, 2, 0.25, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,x", {0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,,1+2+3+4", {0xff, 2, 0.0, 1, 2, 3, 4, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,,1+2+3", {0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,,,Ctrl", {0xff, 2, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.30, 5.0, 0.125}},
        {",,,,Alt", {0xff, 2, 0.0, 32, 8, 8, 8, "Alt", 0.15, 0.30, 5.0, 0.125}},
        {",,,,none", {0xff, 2, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.30, 5.0, 0.125}},
        {",,,,0", {0xff, 2, 0.0, 32, 8, 8, 8, nullptr, 0.15, 0.30, 5.0, 0.125}},
        {",,,,1", {0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {",,,,,1+2+3+4", {0xff, 2, 0.0, 32, 8, 8, 8, "all", 1, 2, 3, 4}},
        {",,,,,1+2", {0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
        {"", {0xff, 2, 0.0, 32, 8, 8, 8, "all", 0.15, 0.30, 5.0, 0.125}},
    };
    for (const Case &c : cases) {
        // The string parser only touches fields that are present, so each case needs this reset;
        // otherwise a width of 8 from one row would leak into the next.
        set_str(wireframe_str, nullptr);
        parse_wireframe();  // back to the built-in values
        WireValues b = current_wire();
        EXPECT_EQ(b.shade, builtin.shade);
        // A null setting is filled in with the built-in string itself, so after the parse the
        // global holds text that can be read back and freed.
        EXPECT_STREQ(wireframe_str, "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125");

        parse_wireframe_str(c.text);
        WireValues v = current_wire();
        const WireValues &e = c.expect;
        EXPECT_EQ(v.shade, e.shade) << c.text;
        EXPECT_EQ(v.lw, e.lw) << c.text;
        EXPECT_DOUBLE_EQ(v.frac, e.frac) << c.text;
        EXPECT_EQ(v.top, e.top) << c.text;
        EXPECT_EQ(v.bot, e.bot) << c.text;
        EXPECT_EQ(v.left, e.left) << c.text;
        EXPECT_EQ(v.right, e.right) << c.text;
        if (e.mods) {
            EXPECT_STREQ(v.mods, e.mods) << c.text;
        } else {
            EXPECT_EQ(v.mods, nullptr) << c.text;
        }
        EXPECT_DOUBLE_EQ(v.t1, e.t1) << c.text;
        EXPECT_DOUBLE_EQ(v.t2, e.t2) << c.text;
        EXPECT_DOUBLE_EQ(v.t3, e.t3) << c.text;
        EXPECT_DOUBLE_EQ(v.t4, e.t4) << c.text;
    }
    set_str(wireframe_str, nullptr);
    parse_wireframe();
}

TEST(WindowsServices, UserWireframeStringIsParsedAfterTheBuiltinOne) {
    // The user string is set before the leftovers are parsed, so parse_wireframe sees both. It
    // first applies the built-in string, which takes the top border from 1 back to 32, then lays
    // "0x10,4" over it, which changes only shade and width.
    set_str(wireframe_str, "0x10,4");
    parse_wireframe_str("0x20,6,,1+1+1+1");  // leftovers from an earlier parse
    parse_wireframe();
    EXPECT_EQ(wireframe_shade, 0x10u);
    EXPECT_EQ(wireframe_lw, 4);
    EXPECT_EQ(wireframe_top, 32);  // back to built-in, not the leftover
    // The user's own text must survive the parse; only a null setting is replaced by the built-in
    // string.
    EXPECT_STREQ(wireframe_str, "0x10,4");
    set_str(wireframe_str, nullptr);
    parse_wireframe();
}

TEST(WindowsServices, PackedScrollParameters) {
    struct Case {
        const char *text;
        int top, bot, left, right;
        double k1, k2, k3;
        // First and last of the five mouse values. Checking the two ends is enough to show that
        // the group was either taken as a whole or left at its defaults.
        double m1, m5;
    };
    // Unlike the wireframe string, an empty field cannot hold a position here: ",,1+2+3+4" lands
    // in the first field. To skip a field, put text that does not parse, as "x" does, and its
    // defaults stay. A group that is short is dropped whole: "0.5+0.6" leaves all three key times
    // at 0.02, 0.10 and 0.9, while the mouse group after it is still read.
    const Case cases[] = {
        {"1+2+3+4,0.5+0.6+0.7", 1, 2, 3, 4, 0.5, 0.6, 0.7, 0.03, 5.0},
        {",,1+2+3+4", 1, 2, 3, 4, 0.02, 0.10, 0.9, 0.03, 5.0},  // runs of commas are one
        {"x,0.5+0.6+0.7", 0, 64, 32, 32, 0.5, 0.6, 0.7, 0.03, 5.0},
        {"1+2+3+4,0.5+0.6,1+2+3+4+5", 1, 2, 3, 4, 0.02, 0.10, 0.9, 1, 5},
    };
    for (const Case &c : cases) {
        // Parsing a null string first restores every default, so values expected to stay at their
        // defaults cannot come from the previous row.
        set_str(scroll_copyrect_str, nullptr);
        parse_scroll_copyrect();
        EXPECT_STREQ(scroll_copyrect_str, "0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0");
        set_str(scroll_copyrect_str, c.text);
        parse_scroll_copyrect();
        EXPECT_EQ(scrollcopyrect_top, c.top) << c.text;
        EXPECT_EQ(scrollcopyrect_bot, c.bot) << c.text;
        EXPECT_EQ(scrollcopyrect_left, c.left) << c.text;
        EXPECT_EQ(scrollcopyrect_right, c.right) << c.text;
        EXPECT_DOUBLE_EQ(scr_key_time, c.k1) << c.text;
        EXPECT_DOUBLE_EQ(scr_key_persist, c.k2) << c.text;
        EXPECT_DOUBLE_EQ(scr_key_bdpush_time, c.k3) << c.text;
        EXPECT_DOUBLE_EQ(scr_mouse_time, c.m1) << c.text;
        EXPECT_DOUBLE_EQ(scr_mouse_maxtime, c.m5) << c.text;
    }
    set_str(scroll_copyrect_str, nullptr);
    parse_scroll_copyrect();
}

TEST(WindowsServices, PushWaitWithoutViewers) {
    rfbScreenInfoPtr saved = screen;
    // The checks from here to the restore use EXPECT, because a failing ASSERT would return from
    // the test and leave the global null for the tests that follow.
    screen = nullptr;
    EXPECT_EQ(fb_push_wait(0.0, 4), 0);   // no time at all: not even one push
    EXPECT_EQ(fb_push_wait(-1.0, 7), 0);
    EXPECT_EQ(fb_push_wait(0.1, 4), 1);   // nothing outstanding: done after one push
    EXPECT_EQ(fb_push_wait(0.1, 7), 1);
    screen = saved;
}

// A small 32-bit screen whose framebuffer is main_fb, with the globals that
// describe it; everything is put back afterwards.
class RegionMove : public ::testing::Test {
protected:
    static constexpr int W = 8, H = 8;

    // Builds the screen and points every global that describes the framebuffer at the same pixels.
    // The old values are saved before anything can fail, and TearDown puts them back.
    void SetUp() override {
        saved_screen_ = screen;
        saved_main_ = main_fb;
        saved_rfb_ = rfb_fb;
        saved_x_ = dpy_x;
        saved_y_ = dpy_y;
        saved_bpp_ = bpp;
        saved_bpl_ = main_bytes_per_line;
        int argc = 1;
        // rfbGetScreen takes a modifiable argument vector, so the name is a local array rather
        // than a literal. One entry means there are no options for it to read.
        char arg0[] = "test";
        char *argv[] = {arg0, nullptr};
        s_ = rfbGetScreen(&argc, argv, W, H, 8, 3, 4);
        ASSERT_NE(s_, nullptr);
        // The raw data pointer is handed to several globals below, so from here on the vector may
        // only be written in place. Resizing it could move the pixels and leave those globals
        // dangling.
        fb_.assign(W * H, 0);
        for (int y = 0; y < H; y++) {
            // Each pixel encodes its own position: (3, 2) holds 2 * 16 + 3 = 35. Values are unique
            // as long as the width stays at or below 16, so any misplaced pixel can be recognised.
            for (int x = 0; x < W; x++) fb_[y * W + x] = static_cast<uint32_t>(y * 16 + x);
        }
        s_->frameBuffer = reinterpret_cast<char *>(fb_.data());
        screen = s_;
        main_fb = rfb_fb = s_->frameBuffer;
        dpy_x = W;
        dpy_y = H;
        bpp = 32;
        // Bytes, not pixels: 8 pixels of 4 bytes make a row of 32.
        main_bytes_per_line = W * 4;
    }

    void TearDown() override {
        s_->frameBuffer = nullptr;  // the test owns the pixels
        rfbScreenCleanup(s_);
        screen = saved_screen_;
        main_fb = saved_main_;
        rfb_fb = saved_rfb_;
        dpy_x = saved_x_;
        dpy_y = saved_y_;
        bpp = saved_bpp_;
        main_bytes_per_line = saved_bpl_;
    }

    uint32_t px(int x, int y) const { return fb_[y * W + x]; }
    // The starting value of a pixel. It must use the same formula as the fill in SetUp, since the
    // move tests compare against it.
    static uint32_t orig(int x, int y) { return static_cast<uint32_t>(y * 16 + x); }

    // The rectangle is the destination, and the source lies at the destination minus (dx, dy). The
    // right and bottom edges are exclusive.
    void move(int x1, int y1, int x2, int y2, int dx, int dy, int mode) {
        sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
        do_copyregion(r, dx, dy, mode);
        sraRgnDestroy(r);  // the caller keeps ownership
    }

    rfbScreenInfoPtr s_ = nullptr;
    std::vector<uint32_t> fb_;

private:
    rfbScreenInfoPtr saved_screen_;
    char *saved_main_, *saved_rfb_;
    int saved_x_, saved_y_, saved_bpp_, saved_bpl_;
};

TEST_F(RegionMove, NormalModeMovesOverlappingRowsDown) {
    // Cleared so that a value above zero afterwards can only come from the move recording its
    // time.
    last_copyrect = 0.0;
    move(0, 2, W, H, 0, 2, DCR_Normal);  // rows 0..5 land on rows 2..7
    for (int y = 2; y < H; y++) {
        // Source and destination share rows 2 to 5. Copying from the top down would overwrite row
        // 2 before it was read, and row 4 would end up with the content of row 0 instead of row 2.
        for (int x = 0; x < W; x++) ASSERT_EQ(px(x, y), orig(x, y - 2)) << x << "," << y;
    }
    EXPECT_EQ(px(3, 0), orig(3, 0));
    EXPECT_GT(last_copyrect, 0.0);
}

TEST_F(RegionMove, FramebufferOnlyMoveKeepsOverlapIntact) {
    struct Case {
        int x1, y1, x2, y2, dx, dy;
    };
    // Each direction needs its own copy order, since all five sources overlap their destinations.
    // All sources also stay inside the 8 by 8 screen, so clipping does not affect the results.
    const Case cases[] = {
        {0, 2, W, H, 0, 2},    // down over itself: bottom-up
        {0, 0, W, 6, 0, -2},   // up over itself: top-down
        {2, 1, W, 5, 2, 0},    // right, overlapping columns
        {0, 1, 6, 5, -2, 0},   // left
        {3, 3, 7, 7, 1, 1},    // diagonal
    };
    for (const Case &c : cases) {
        for (int y = 0; y < H; y++) {
            // Refilled element by element rather than assigned a new vector, because main_fb still
            // points at this storage.
            for (int x = 0; x < W; x++) fb_[y * W + x] = orig(x, y);
        }
        // A separate zeroed buffer for the served side. Any write to it by the framebuffer-only
        // mode would be visible below, which could not be seen while both globals share one
        // buffer.
        std::vector<uint32_t> served(W * H, 0);
        rfb_fb = reinterpret_cast<char *>(served.data());  // served buffer differs
        move(c.x1, c.y1, c.x2, c.y2, c.dx, c.dy, DCR_FBOnly);
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                bool inside = x >= c.x1 && x < c.x2 && y >= c.y1 && y < c.y2;
                // For the diagonal case, (3, 3) must now hold the value of (2, 2), which is 34.
                // (7, 7) lies on the exclusive edge and keeps its own 119.
                uint32_t want = inside ? orig(x - c.dx, y - c.dy) : orig(x, y);
                ASSERT_EQ(px(x, y), want) << "case " << c.dx << "," << c.dy << " at " << x << "," << y;
            }
        }
        for (uint32_t v : served) ASSERT_EQ(v, 0u);
        // Must happen before the served vector goes out of scope at the end of this iteration, or
        // the global would point at freed memory.
        rfb_fb = main_fb;
    }
}

TEST(WindowsServices, WindowLookupsWithoutADisplay) {
    char *saved_str = raw_fb_str;
    int saved_console = macosx_console;
    // Assigned directly instead of through set_str: the saved pointer has to stay valid for the
    // restore, and a literal must not be freed. With a raw framebuffer string set, the lookups
    // fail quietly; the next test shows that without one the program ends.
    raw_fb_str = const_cast<char *>("console");
    macosx_console = 0;
    WindowAttrs *no_attrs = nullptr;
    EXPECT_EQ(valid_window(0, no_attrs, 1), 0);
    EXPECT_EQ(valid_window(0x1234, no_attrs, 1), 0);
    // Arbitrary non-zero values, so that an output cleared on failure would be noticed as well as
    // one filled in.
    int xo = 7, yo = 9;
    Window child = 5;
    EXPECT_EQ(xtranslate(1, 2, 3, 4, &xo, &yo, &child, 1), 0);
    EXPECT_EQ(xo, 7);
    EXPECT_EQ(yo, 9);
    EXPECT_EQ(child, 5u);
    unsigned long win = 0;
    EXPECT_EQ(pick_windowid(&win), 0);

    // The first snapshot also creates the list. Its length of 256 is separate from the number of
    // entries, which stays at 0 because there are no windows to record.
    snapshot_stack_list(0, 0.0);
    ASSERT_NE(stack_list, nullptr);
    EXPECT_EQ(stack_list_len, 256);
    EXPECT_EQ(stack_list_num, 0);
    snapshot_stack_list(1, 0.0);
    EXPECT_EQ(stack_list_num, 0);
    raw_fb_str = saved_str;
    macosx_console = saved_console;
}

TEST(WindowsServices, X11OnlyLookupEndsTheProgram) {
    // The statement runs in a child process, so clearing the globals does not affect this one. If
    // the call returned, the child would leave with status 5, which cannot be mistaken for the
    // expected 1.
    EXPECT_EXIT(
        {
            raw_fb = nullptr;
            raw_fb_str = nullptr;
            macosx_console = 0;
            int xo = 0;
            int yo = 0;
            xtranslate(1, 2, 3, 4, &xo, &yo, nullptr, 1);
            _exit(5);
        },
        ::testing::ExitedWithCode(1), "This tavelo was not built with X11 support.");
}

TEST(WindowsServices, InertScrollDetectionEntryPoints) {
    // Set to 1 so that the zero checked after initialization is a change made by the call, not a
    // value it already had.
    use_xrecord = 1;
    initialize_xrecord();
    EXPECT_EQ(use_xrecord, 0);
    EXPECT_EQ(check_xrecord(), 0);
    EXPECT_EQ(check_xrecord_reset(1), 0);
    int saved_nofb = nofb;
    nofb = 1;
    // With nofb set, the watch call has to end by clearing this flag, so it starts out raised.
    xrecording = 1;
    xrecord_watch(1, 2);
    EXPECT_EQ(xrecording, 0);
    nofb = saved_nofb;
}

}  // namespace
