// Option words for polling, pacing, window motion and the client-side cache:
// the settings each word list reaches, the words passed on, and the log lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "support/option_run.h"
#include "windows/settings.h"

namespace {

// One row of a test table: the words given, the settings expected afterwards, and the side
// effects. The defaults are strict. A row that leaves out passed expects no word to reach the
// server library, and a row that leaves out log expects standard error to stay empty, so an
// unexpected message fails the row.
struct Case {
    std::vector<std::string> args;
    std::vector<Expect> expect;
    std::vector<std::string> passed = {};   // words for the server library
    const char *log = nullptr;              // must appear in standard error
};

// Settings the handlers store besides the one their row names.
SettingsSnapshot snapshot() {
    // A setting that a handler writes but that is neither in polling_options nor in this list
    // would not be put back between cases. When a handler gains a second target, add it here.
    return SettingsSnapshot(polling_options,
                            {&got_waitms, &got_defer, &got_deferupdate, &ui_skip, &pointer_mode,
                             &got_pointer_mode, &wireframe, &got_wirecopyrect,
                             &got_scrollcopyrect, &shared, &ncache});
}

// The same settings as the program starts, taken before the first test
// runs: every case starts from them, so that what another test left behind
// (a mark of its own option run, a text it has since freed) cannot show
// through.
class BuiltIn : public ::testing::Environment {
public:
    // GoogleTest calls this after main has started and before the first test, so no option run has
    // touched the settings yet.
    void SetUp() override { values_.reset(new SettingsSnapshot(snapshot())); }
    // Static, so run_cases needs no environment object. It dereferences values_, so it may be
    // called only once SetUp has run, which holds inside a test body.
    static void put_back() { values_->put_back(); }

private:
    static inline std::unique_ptr<SettingsSnapshot> values_;
};
// Registration happens while globals are initialised, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership of the object and deletes it itself, so nothing here may delete it.
[[maybe_unused]] const auto *const built_in = ::testing::AddGlobalTestEnvironment(new BuiltIn);

// Runs each row from the built-in settings, so rows do not depend on their order. The checks are
// EXPECT, not ASSERT: one bad row does not hide the rows after it. inetd_in_args applies to the
// whole table, so rows that need the other value go in a call of their own.
void run_cases(const std::vector<Case> &cases, bool inetd_in_args = false) {
    for (const Case &c : cases) {
        // Taken before put_back, so it holds the values found on entry rather than the built-in
        // ones.
        SettingsSnapshot keep = snapshot();
        BuiltIn::put_back();
        StartupState st;
        // Has to be set before the words run, since it decides whether a refused value is
        // reported.
        st.inetd_in_args = inetd_in_args;
        ::testing::internal::CaptureStderr();
        // The only call between opening and closing the capture, so err holds just what the option
        // words wrote. GoogleTest allows one stderr capture at a time, so this call must not open
        // another.
        auto vnc = run_option_words(c.args, st);
        std::string err = ::testing::internal::GetCapturedStderr();
        const std::string ctx = joined(c.args);
        for (const Expect &e : c.expect) expect_setting(e, ctx);
        // Compares the whole list, so a missing, extra or reordered word fails.
        EXPECT_EQ(vnc, c.passed) << ctx;
        // A log text needs only to occur somewhere in the output, while a null one demands
        // complete silence.
        if (c.log) EXPECT_NE(err.find(c.log), std::string::npos) << ctx << ": " << err;
        else EXPECT_EQ(err, "") << ctx;
    }
}

// Plain values are stored as given, even a negative one such as -2 for -setdefer, but -extra_fbur
// stops at 100: 100 stays 100, while 101 and 2147483647 both become 100. For on/off pairs the
// later word wins, so -nonap followed by -nap ends with 1.
TEST(PollingOptions, PacingWords) {
    run_cases({
        {{"-wait", "100"}, {I("waitms", &waitms, 100), I("got_waitms", &got_waitms, 1)}},
        {{"-defer", "5"}, {I("defer_update", &defer_update, 5), I("got_defer", &got_defer, 1),
                           I("got_deferupdate", &got_deferupdate, 0)}},
        // -deferupdate only marks itself; the server library reads it.
        {{"-deferupdate"}, {I("got_deferupdate", &got_deferupdate, 1), I("defer_update", &defer_update, 20)},
         {"-deferupdate"}},
        {{"-setdefer", "-2"}, {I("set_defer", &set_defer, -2)}},
        {{"-extra_fbur", "3"}, {I("extra_fbur", &extra_fbur, 3)}},
        {{"-extra_fbur", "100"}, {I("extra_fbur", &extra_fbur, 100)}},
        {{"-extra_fbur", "101"}, {I("extra_fbur", &extra_fbur, 100)}},
        {{"-extra_fbur", "2147483647"}, {I("extra_fbur", &extra_fbur, 100)}},
        {{"-extra_fbur", "0"}, {I("extra_fbur", &extra_fbur, 0)}},
        {{"-wait_ui", "1.5"}, {D("wait_ui", &wait_ui, 1.5)}},
        {{"-nowait_bog"}, {I("wait_bog", &wait_bog, 0)}},
        {{"-slow_fb", "0.25"}, {D("slow_fb", &slow_fb, 0.25)}},
        {{"-xrefresh", "2.5"}, {D("xrefresh", &xrefresh, 2.5)}},
        {{"-nonap"}, {I("take_naps", &take_naps, 0)}},
        {{"-nonap", "-nap"}, {I("take_naps", &take_naps, 1)}},
        {{"-speeds", "modem"}, {S("speeds_str", &speeds_str, "modem")}},
        {{"-wmdt", "gnome"}, {S("wmdt_str", &wmdt_str, "gnome")}},
        {{"-fs", "0.5"}, {D("fs_frac", &fs_frac, 0.5)}},
        {{"-gaps", "2", "-grow", "1", "-fuzz", "5"},
         {I("gaps_fill", &gaps_fill, 2), I("grow_fill", &grow_fill, 1), I("tile_fuzz", &tile_fuzz, 5)}},
        {{"-threads"}, {I("use_threads", &use_threads, 1)}},
        {{"-threads", "-nothreads"}, {I("use_threads", &use_threads, 0)}},
    });
}

// The value is a mode from 1 to 4, with an optional skip after a colon. "1:5" gives mode 1 and
// skip 5, and "4" alone leaves the skip at 10. A skip of 0 becomes 1, both in "3:0" and with
// -input_skip, but a negative skip such as -3 is kept. A refused mode leaves pointer_mode at 2 and
// got_pointer_mode at -1.
TEST(PollingOptions, PointerModeAndInputSkip) {
    run_cases({
        {{"-pm", "3:0"}, {I("pointer_mode", &pointer_mode, 3), I("ui_skip", &ui_skip, 1),
                          I("got_pointer_mode", &got_pointer_mode, 3)}},
        {{"-pointer_mode", "1:5"}, {I("pointer_mode", &pointer_mode, 1), I("ui_skip", &ui_skip, 5)}},
        {{"-pm", "4"}, {I("pointer_mode", &pointer_mode, 4), I("ui_skip", &ui_skip, 10)}},
        {{"-pm", "9"}, {I("pointer_mode", &pointer_mode, 2), I("got_pointer_mode", &got_pointer_mode, -1)},
         {}, "pointer_mode out of range 1-4: 9\n"},
        {{"-pointer_mode", "0"}, {I("pointer_mode", &pointer_mode, 2)}, {},
         "pointer_mode out of range 1-4: 0\n"},
        // The skip after ":" counts even when the mode is refused.
        {{"-pm", "7:3"}, {I("pointer_mode", &pointer_mode, 2), I("ui_skip", &ui_skip, 3)}, {},
         "pointer_mode out of range 1-4: 7\n"},
        {{"-input_skip", "0"}, {I("ui_skip", &ui_skip, 1)}},
        {{"-input_skip", "7"}, {I("ui_skip", &ui_skip, 7)}},
        {{"-input_skip", "-3"}, {I("ui_skip", &ui_skip, -3)}},
    });
}

// The row names no log text, so run_cases requires empty standard error here, where the same words
// without inetd print the range message. The mode is refused all the same and stays 2.
TEST(PollingOptions, PointerModeOutOfRangeIsSilentUnderInetd) {
    run_cases({{{"-pm", "9"}, {I("pointer_mode", &pointer_mode, 2)}}}, true);
}

// -xdamage adds one to the current level instead of setting a fixed value: from the starting 1 it
// gives 2, given twice 3, and after -noxdamage, which sets 0, it gives 1. A negative area or
// memory value yields 50000 or 1.0, while zero is a real value and is kept.
TEST(PollingOptions, DamageHints) {
    run_cases({
        {{"-xdamage"}, {I("use_xdamage", &use_xdamage, 2)}},
        {{"-xdamage", "-xdamage"}, {I("use_xdamage", &use_xdamage, 3)}},
        {{"-noxdamage"}, {I("use_xdamage", &use_xdamage, 0)}},
        {{"-noxdamage", "-xdamage"}, {I("use_xdamage", &use_xdamage, 1)}},
        {{"-xd_area", "-5"}, {I("xdamage_max_area", &xdamage_max_area, 50000)}},
        {{"-xd_area", "0"}, {I("xdamage_max_area", &xdamage_max_area, 0)}},
        {{"-xd_area", "200"}, {I("xdamage_max_area", &xdamage_max_area, 200)}},
        {{"-xd_mem", "-1"}, {D("xdamage_memory", &xdamage_memory, 1.0)}},
        {{"-xd_mem", "0"}, {D("xdamage_memory", &xdamage_memory, 0.0)}},
        {{"-xd_mem", "2.5"}, {D("xdamage_memory", &xdamage_memory, 2.5)}},
    });
}

// The size is optional: with no word after it, or with one that starts with a dash such as
// -shared, -ncache takes 10 and leaves that word to be handled itself. The negative sizes
// therefore carry a leading space. Odd sizes go up by one, so 7 gives 8 and -13 gives -12. The two
// ends of the int range are here because adding one to 2147483647, or negating -2147483648, would
// overflow.
TEST(PollingOptions, CacheSize) {
    run_cases({
        {{"-ncache"}, {I("ncache", &ncache, 10)}},
        {{"-ncache", "7"}, {I("ncache", &ncache, 8)}},
        {{"-ncache", "12"}, {I("ncache", &ncache, 12)}},
        {{"-ncache", "-shared"}, {I("ncache", &ncache, 10), I("shared", &shared, 1)}},
        {{"-nc", "0"}, {I("ncache", &ncache, 0)}},
        {{"-nc", "auto"}, {I("ncache", &ncache, 0)}},
        // Odd values are raised before the sign is looked at.
        {{"-ncache", " -13"}, {I("ncache", &ncache, -12)}},
        {{"-ncache", "8", "-noncache"}, {I("ncache", &ncache, 0)}},
        {{"-nc", "-nonc"}, {I("ncache", &ncache, 0)}},
        // sizes no viewer's framebuffer height can hold stop at the bound
        {{"-ncache", "32766"}, {I("ncache", &ncache, 32766)}},
        {{"-ncache", "32767"}, {I("ncache", &ncache, 32766)}},
        {{"-ncache", "2147483647"}, {I("ncache", &ncache, 32766)}},
        {{"-ncache", " -2147483648"}, {I("ncache", &ncache, -32766)}},
        {{"-ncache", " -2147483647"}, {I("ncache", &ncache, -32766)}},
    });
}

// Checks that the long and short spelling of each flag write the same value to the same setting.
TEST(PollingOptions, CacheFlagsInBothSpellings) {
    struct Flag { const char *longw, *shortw; int *target; int value; };
    // Only words without a value fit this table; the padding words take a number and are added
    // separately below.
    const Flag flags[] = {
        {"-ncache_cr", "-nc_cr", &ncache_copyrect, 1},
        {"-ncache_no_moveraise", "-nc_no_moveraise", &ncache_wf_raises, 0},
        {"-ncache_no_dtchange", "-nc_no_dtchange", &ncache_dt_change, 0},
        {"-ncache_no_rootpixmap", "-nc_no_rootpixmap", &ncache_xrootpmap, 0},
        {"-ncache_keep_anims", "-nc_keep_anims", &ncache_keep_anims, 1},
        {"-ncache_old_wm", "-nc_old_wm", &ncache_old_wm, 1},
    };
    std::vector<Case> cases;
    // Each spelling gets a row of its own. As run_cases puts the settings back before each row,
    // the short word cannot pass on the value the long one left.
    for (const Flag &f : flags) {
        cases.push_back({{f.longw}, {I(f.longw, f.target, f.value)}});
        cases.push_back({{f.shortw}, {I(f.shortw, f.target, f.value)}});
    }
    cases.push_back({{"-ncache_pad", "8"}, {I("ncache_pad", &ncache_pad, 8)}});
    cases.push_back({{"-nc_pad", "16"}, {I("ncache_pad", &ncache_pad, 16)}});
    run_cases(cases);
}

// -wf takes its text only if the next word is not an option, so "-wf -shared" leaves wireframe_str
// null and still sets shared. The "no" forms of the copyrect words store the text "never" but
// leave the got_ mark at 0, which tells them apart from a mode the user chose with a value.
TEST(PollingOptions, WireframeAndCopyRectModes) {
    run_cases({
        {{"-wf", "-shared"}, {I("wireframe", &wireframe, 1), S("wireframe_str", &wireframe_str, nullptr),
                              I("shared", &shared, 1)}},
        {{"-wireframe", "0xff,3"}, {I("wireframe", &wireframe, 1), S("wireframe_str", &wireframe_str, "0xff,3")}},
        {{"-nowireframe"}, {I("wireframe", &wireframe, 0)}},
        {{"-nowf", "-wf"}, {I("wireframe", &wireframe, 1)}},
        {{"-nowireframelocal"}, {I("wireframe_local", &wireframe_local, 0)}},
        {{"-nowfl"}, {I("wireframe_local", &wireframe_local, 0)}},
        {{"-wirecopyrect", "top"}, {S("wireframe_copyrect", &wireframe_copyrect, "top"),
                                    I("got_wirecopyrect", &got_wirecopyrect, 1)}},
        {{"-wcr", "never"}, {S("wireframe_copyrect", &wireframe_copyrect, "never")}},
        {{"-nowirecopyrect"}, {S("wireframe_copyrect", &wireframe_copyrect, "never"),
                               I("got_wirecopyrect", &got_wirecopyrect, 0)}},
        {{"-nowcr"}, {S("wireframe_copyrect", &wireframe_copyrect, "never")}},
        {{"-scrollcopyrect", "keys"}, {S("scroll_copyrect", &scroll_copyrect, "keys"),
                                       I("got_scrollcopyrect", &got_scrollcopyrect, 1)}},
        {{"-scr", "mouse"}, {S("scroll_copyrect", &scroll_copyrect, "mouse")}},
        {{"-noscrollcopyrect"}, {S("scroll_copyrect", &scroll_copyrect, "never"),
                                 I("got_scrollcopyrect", &got_scrollcopyrect, 0)}},
        {{"-noscr"}, {S("scroll_copyrect", &scroll_copyrect, "never")}},
    });
}

// -scr_keys needs a value, so it takes the next word even when that starts with a dash, as
// "-Up,Down" does; the optional value of -ncache works the other way. A negative -scr_area gives
// 60000, and 0 is kept.
TEST(PollingOptions, ScrollDetectionSettings) {
    run_cases({
        {{"-scr_area", "-1"}, {I("scrollcopyrect_min_area", &scrollcopyrect_min_area, 60000)}},
        {{"-scr_area", "0"}, {I("scrollcopyrect_min_area", &scrollcopyrect_min_area, 0)}},
        {{"-scr_area", "1000"}, {I("scrollcopyrect_min_area", &scrollcopyrect_min_area, 1000)}},
        {{"-scr_skip", "##Xterm"}, {S("scroll_skip_str", &scroll_skip_str, "##Xterm")}},
        {{"-scr_inc", "##Emacs"}, {S("scroll_good_str", &scroll_good_str, "##Emacs")}},
        {{"-scr_keys", "-Up,Down"}, {S("scroll_key_list_str", &scroll_key_list_str, "-Up,Down")}},
        {{"-scr_term", "xterm"}, {S("scroll_term_str", &scroll_term_str, "xterm")}},
        {{"-scr_keyrepeat", "2-30"}, {S("max_keyrepeat_str", &max_keyrepeat_str, "2-30")}},
        {{"-scr_parms", "0+64+32+32"}, {S("scroll_copyrect_str", &scroll_copyrect_str, "0+64+32+32")}},
        {{"-fixscreen", "V=3.0"}, {S("screen_fixup_str", &screen_fixup_str, "V=3.0")}},
        {{"-noxrecord"}, {I("noxrecord", &noxrecord, 1)}},
    });
}

// Every word that needs a value ends the program when it comes last.
TEST(PollingOptions, RequiredValueMissingEndsTheProgram) {
    // -ncache, -nc, -wireframe and -wf are left out because they may stand last without a value. A
    // new word that needs a value belongs in this list.
    const char *words[] = {
        "-wait", "-defer", "-setdefer", "-extra_fbur", "-wait_ui", "-slow_fb", "-xrefresh",
        "-pointer_mode", "-pm", "-input_skip", "-speeds", "-wmdt", "-fs", "-gaps", "-grow",
        "-fuzz", "-xd_area", "-xd_mem", "-ncache_pad", "-nc_pad", "-wirecopyrect", "-wcr",
        "-scrollcopyrect", "-scr", "-scr_area", "-scr_skip", "-scr_inc", "-scr_keys",
        "-scr_term", "-scr_keyrepeat", "-scr_parms", "-fixscreen",
    };
    for (const char *w : words) {
        StartupState st;
        // The words run in a child process, so its exit does not end the test program and no
        // setting changes here. The expected text is a regular expression matched against the
        // child's standard error.
        EXPECT_EXIT(run_option_words({w}, st), ::testing::ExitedWithCode(1),
                    std::string("not enough arguments for: ") + w + "\n")
            << w;
    }
}

// Each word reaches its own row: nothing earlier in the chain takes it.
TEST(PollingOptions, NoEarlierRowTakesTheseWords) {
    // Walks the table itself, so a row added to polling_options is covered without touching this
    // test.
    for (size_t k = 0; k < polling_options.count; k++) {
        const OptionRow &mine = polling_options.rows[k];
        const OptionRow *found = find_option(mine.word);
        // ASSERT, because the comparison below would dereference a null row.
        ASSERT_NE(found, nullptr) << mine.word;
        // Compares what the rows do, not their addresses, so an identical row found earlier is
        // accepted.
        EXPECT_TRUE(found->fn == mine.fn && found->effect == mine.effect &&
                    found->int_target == mine.int_target && found->str_target == mine.str_target &&
                    found->dbl_target == mine.dbl_target)
            << mine.word << " is taken by the row of " << found->word;
    }
}

}  // namespace
