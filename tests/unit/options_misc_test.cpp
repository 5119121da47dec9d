// Option words for logging, remote control and miscellany: settings reached,
// the remote-control client's request forms, -sleepin, and the words that end
// the program or are stepped over.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "support/option_run.h"
#include "windows/settings.h"

namespace {

// Sets (or, with nullptr, removes) an environment variable for one scope.
class ScopedEnv {
public:
    // Remembers the old value before changing the variable. It is copied into a string because the
    // pointer from getenv may stop being valid once setenv or unsetenv runs.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        // The comma puts both assignments under the if. had_ is needed besides old_ because a
        // variable can be set and empty, which is not the same as unset.
        if (const char *old = getenv(name)) old_ = old, had_ = true;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Restores the state found by the constructor, also when a failed ASSERT leaves the test
    // early. A variable that was not set before is removed, not set to an empty string.
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    // An owned copy of the name, so the destructor does not depend on the caller's pointer still
    // being valid.
    std::string name_, old_;
    bool had_ = false;
};

// Saves the settings the misc_options table covers, plus four integers and the log file name given
// by address. The caller keeps the result in a local variable, and the saved values go back when
// that variable leaves scope; the -prog test below goes without it for that reason.
SettingsSnapshot snapshot() {
    return SettingsSnapshot(misc_options, {&logfile_append, &quiet, &shared, &launch_gui},
                            {}, {&logfile});
}

// One argument list with the settings it must produce. The entries of expect hold the addresses of
// globals, so the values are read after the run, not when the table is built.
struct Case {
    std::vector<std::string> args;
    std::vector<Expect> expect;
    // Words that must be handed on to the server library; left out, it means none.
    std::vector<std::string> passed = {};
};

// Runs each case on its own: save the settings, parse with a new StartupState, compare the
// expected settings, then compare the words passed on. The joined argument list goes into the
// failure messages, since the cases have no names.
void run_cases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        // Declared inside the loop, so the settings go back before the next case starts. Without
        // that, a row such as -oa would leave logfile_append at 1 for the rows after it.
        SettingsSnapshot keep = snapshot();
        StartupState st;
        auto vnc = run_option_words(c.args, st);
        const std::string ctx = joined(c.args);
        for (const Expect &e : c.expect) expect_setting(e, ctx);
        EXPECT_EQ(vnc, c.passed) << ctx;
    }
}

// Covers words that store a value or a flag. Where a word has an opposite, the row gives both and
// expects the later one to win: -oa followed by -o must end with the second file name and
// logfile_append at 0.
TEST(MiscOptions, LoggingAndProcessSettings) {
    run_cases({
        {{"-o", "/tmp/a.log"}, {S("logfile", &logfile, "/tmp/a.log"), I("logfile_append", &logfile_append, 0)}},
        {{"-logfile", "/tmp/b.log"}, {S("logfile", &logfile, "/tmp/b.log")}},
        {{"-oa", "/tmp/c.log"}, {S("logfile", &logfile, "/tmp/c.log"), I("logfile_append", &logfile_append, 1)}},
        {{"-logappend", "/tmp/d.log"}, {I("logfile_append", &logfile_append, 1)}},
        {{"-oa", "/tmp/e.log", "-o", "/tmp/f.log"},
         {S("logfile", &logfile, "/tmp/f.log"), I("logfile_append", &logfile_append, 0)}},
        {{"-q"}, {I("quiet", &quiet, 1)}},
        {{"-quiet", "-noquiet"}, {I("quiet", &quiet, 0)}},
        {{"-v"}, {I("verbose", &verbose, 1)}},
        {{"-verbose"}, {I("verbose", &verbose, 1)}},
        {{"-background"}, {I("opts_bg", &opts_bg, 1)}},
        {{"-dbg"}, {I("crash_debug", &crash_debug, 1)}},
        {{"-dbg", "-nodbg"}, {I("crash_debug", &crash_debug, 0)}},
        {{"-sigpipe", "ignore"}, {S("sigpipe", &sigpipe, "ignore")}},
        {{"-sig", "exit"}, {S("sigpipe", &sigpipe, "exit")}},
        {{"-sigpipe", "skip"}, {S("sigpipe", &sigpipe, "skip")}},
        {{"-sig", "ignore:HUP"}, {S("sigpipe", &sigpipe, "ignore:HUP")}},
        {{"-flag", "/tmp/flag"}, {S("flagfile", &flagfile, "/tmp/flag")}},
        {{"-rmflag", "/tmp/rm"}, {S("rm_flagfile", &rm_flagfile, "/tmp/rm")}},
        {{"-tag", "session-7"}, {S("tag_str", &tag_str, "session-7")}},
        {{"-safer"}, {I("more_safe", &more_safe, 1)}},
    });
}

// -prog frees the name it replaces, so this case keeps the new name rather
// than putting a freed pointer back.
TEST(MiscOptions, ProgReplacesTheProgramName) {
    program_name = strdup("tavelo");  // a heap copy, as start-up leaves it
    StartupState st;
    // Two -prog words in one run: the first replaces the copy made above, and the second has to
    // free the name the first one stored, so that name must be on the heap as well.
    run_option_words({"-prog", "/opt/bin/tavelo", "-prog", "/usr/bin/tavelo"}, st);
    EXPECT_STREQ(program_name, "/usr/bin/tavelo");
}

// One word writes to two places: opts_bg is a global that outlives the run, while bg belongs to
// the StartupState handed to this one run. Both are checked, because setting only one of them
// would pass a test that looked at the other.
TEST(MiscOptions, BackgroundSetsBothTheSettingAndTheStartUpFlag) {
    SettingsSnapshot keep = snapshot();
    StartupState st;
    run_option_words({"-bg"}, st);
    EXPECT_EQ(opts_bg, 1);
    EXPECT_EQ(st.bg, 1);
}

// Each row checks one permission flag. -yesremote is tried after -noremote, so the 1 it leaves
// cannot be a value that was there from the start.
TEST(MiscOptions, RemoteControlPermissions) {
    run_cases({
        {{"-remote_prefix", "CMD:"}, {S("remote_prefix", &remote_prefix, "CMD:")}},
        {{"-noremote"}, {I("accept_remote_cmds", &accept_remote_cmds, 0)}},
        {{"-noremote", "-yesremote"}, {I("accept_remote_cmds", &accept_remote_cmds, 1)}},
        {{"-unsafe"}, {I("safe_remote_only", &safe_remote_only, 0)}},
        {{"-privremote"}, {I("priv_remote", &priv_remote, 1)}},
    });
}

// Each use of a word or of its short form adds one to the same counter: -debug_keyboard -dk -dk
// gives 1, 2, 3. The expected numbers are totals, so they hold only when each counter starts at 0,
// and run_cases undoes the additions after every row.
TEST(MiscOptions, DebugCountersAddOnePerUse) {
    run_cases({
        {{"-debug_pointer", "-dp"}, {I("debug_pointer", &debug_pointer, 2)}},
        {{"-debug_keyboard", "-dk", "-dk"}, {I("debug_keyboard", &debug_keyboard, 3)}},
        {{"-debug_xdamage"}, {I("debug_xdamage", &debug_xdamage, 1)}},
        {{"-debug_tiles", "-dbt"}, {I("debug_tiles", &debug_tiles, 2)}},
        {{"-debug_grabs"}, {I("debug_grabs", &debug_grabs, 1)}},
        {{"-debug_sel", "-debug_sel"}, {I("debug_sel", &debug_sel, 2)}},
        {{"-debug_scroll", "-ds"}, {I("debug_scroll", &debug_scroll, 2)}},
        {{"-debug_wireframe", "-dwf"}, {I("debug_wireframe", &debug_wireframe, 2)}},
        {{"-debug_ncache"}, {I("ncdb", &ncdb, 1)}},
        {{"-grab_buster", "-grab_buster"}, {I("grab_buster", &grab_buster, 2)}},
        {{"-grab_buster", "-nograb_buster"}, {I("grab_buster", &grab_buster, 0)}},
    });
}

TEST(MiscOptions, GuiTakesAnOptionalValue) {
    // A null gui_str means that no value may have been taken, so the StartupState field has to
    // stay null.
    struct GuiCase { std::vector<std::string> args; const char *gui_str; int got_gui_pw; };
    const GuiCase cases[] = {
        {{"-gui"}, nullptr, 0},
        {{"-gui", "-shared"}, nullptr, 0},
        {{"-gui", "tray"}, "tray", 0},
        {{"-gui", "tray,setpass"}, "tray,setpass", 1},
    };
    // -gui must launch the GUI with or without a value. A following word with a dash, such as
    // -shared, is left for the option loop, while "tray" is taken.
    for (const auto &c : cases) {
        SettingsSnapshot keep = snapshot();
        StartupState st;
        run_option_words(c.args, st);
        EXPECT_EQ(launch_gui, 1) << joined(c.args);
        // Null on either side is replaced by the same text, so a missing value equals a missing
        // value and a failure message stays readable.
        EXPECT_STREQ(st.gui_str ? st.gui_str : "(unset)", c.gui_str ? c.gui_str : "(unset)")
            << joined(c.args);
        // The value "tray,setpass" sets this flag and plain "tray" does not, so the value is
        // looked into as well as stored.
        EXPECT_EQ(st.got_gui_pw, c.got_gui_pw) << joined(c.args);
    }
}

// One client request. Each row expects a string in either remote or query and null in the other,
// which also checks that a request is not filed under both.
struct ClientCase {
    std::vector<std::string> args;
    const char *remote;
    const char *query;
    std::vector<std::string> passed;
    int query_default;
};

// Follows a request from the command line into StartupState. One leading dash is dropped, so
// --shared becomes "-shared"; a separate value is joined with a colon, so scale 2 becomes
// "scale:2"; and ping given to -remote ends up as a query.
TEST(MiscOptions, RemoteControlClientRequests) {
    const ClientCase cases[] = {
        {{"-remote", "stop"}, "stop", nullptr, {}, 0},
        {{"-remote", "ping"}, nullptr, "ping", {}, 0},
        {{"-remote", "-ping"}, nullptr, "ping", {}, 0},
        {{"-remote", "scale", "2"}, "scale:2", nullptr, {}, 0},
        {{"-R", "--shared"}, "-shared", nullptr, {}, 0},
        {{"-r", "stop"}, "stop", nullptr, {}, 0},
        {{"-remote-control", "shared", "1"}, "shared:1", nullptr, {}, 0},
        // A command that already has its value takes no further word.
        {{"-remote", "scale:2", "extra"}, "scale:2", nullptr, {"extra"}, 0},
        {{"-query", "clients"}, nullptr, "clients", {}, 0},
        {{"-Q", "ncache"}, nullptr, "ncache", {}, 0},
        {{"-QD", "wait"}, nullptr, "wait", {}, 1},
    };
    // If this variable were set in the environment of the test run, quiet would stay 0 and the
    // last check of each row would fail.
    ScopedEnv not_verbose("QUERY_VERBOSE", nullptr);
    for (const auto &c : cases) {
        // quiet is among the saved settings. The earlier rows set it to 1, and the -QD row, which
        // expects 0, needs it put back.
        SettingsSnapshot keep = snapshot();
        StartupState st;
        auto vnc = run_option_words(c.args, st);
        const std::string ctx = joined(c.args);
        EXPECT_STREQ(st.remote_cmd ? st.remote_cmd : "(null)", c.remote ? c.remote : "(null)") << ctx;
        EXPECT_STREQ(st.query_cmd ? st.query_cmd : "(null)", c.query ? c.query : "(null)") << ctx;
        EXPECT_EQ(vnc, c.passed) << ctx;
        EXPECT_EQ(query_default, c.query_default) << ctx;
        // A client prints only the reply; -QD answers from defaults and keeps the log.
        EXPECT_EQ(quiet, c.query_default ? 0 : 1) << ctx;
    }
}

// "scale" can take a second word as its value, as in "scale 2", but -shared is not such a value.
// The command stays "scale" without a colon, and -shared is read as an option of its own.
TEST(MiscOptions, RemoteScaleFollowedByAnOptionReadsTheOptionNext) {
    SettingsSnapshot keep = snapshot();
    StartupState st;
    run_option_words({"-remote", "scale", "-shared"}, st);
    EXPECT_STREQ(st.remote_cmd, "scale");
    EXPECT_EQ(shared, 1);
}

// The counterpart of the quiet check in the client request test: with QUERY_VERBOSE set, neither
// -query nor -remote may silence the log.
TEST(MiscOptions, QueryVerboseKeepsTheNormalLogOutput) {
    ScopedEnv verbose_query("QUERY_VERBOSE", "1");
    for (const char *word : {"-query", "-remote"}) {
        SettingsSnapshot keep = snapshot();
        StartupState st;
        run_option_words({word, "clients"}, st);
        EXPECT_EQ(quiet, 0) << word;
    }
}

// The value has the form count, then optionally ":" and a delay, then optionally "/" and a text to
// match. "5:1.5/ans=" gives 5 retries, a delay of 1.5 and the match "ans="; "3" alone keeps the
// delay at 0.5 and the match null.
TEST(MiscOptions, QueryRetriesGrammar) {
    struct RetryCase { const char *value; int retries; double delay; const char *match; };
    const RetryCase cases[] = {
        {"5:1.5/ans=", 5, 1.5, "ans="},
        {"3", 3, 0.5, nullptr},
        {"2/x=1", 2, 0.5, "x=1"},
        {"4:0.2", 4, 0.2, nullptr},
        // The match may itself hold ":"; only the text before "/" is split.
        {"1/a:b", 1, 0.5, "a:b"},
        {"-1", -1, 0.5, nullptr},
    };
    for (const auto &c : cases) {
        StartupState st;
        run_option_words({"-query_retries", c.value}, st);
        EXPECT_EQ(st.query_retries, c.retries) << c.value;
        EXPECT_DOUBLE_EQ(st.query_delay, c.delay) << c.value;
        EXPECT_STREQ(st.query_match ? st.query_match : "(null)", c.match ? c.match : "(null)") << c.value;
    }
}

TEST(MiscOptions, SyncAndNoSync) {
    StartupState st;
    run_option_words({"-sync"}, st);
    EXPECT_EQ(st.remote_sync, 1);
    // A second state, so the 0 below comes from -nosync following -sync in one run and not from
    // the earlier parse.
    StartupState st2;
    run_option_words({"-sync", "-nosync"}, st2);
    EXPECT_EQ(st2.remote_sync, 0);
}

TEST(MiscOptions, InvalidSigpipeModeEndsTheProgram) {
    for (const char *word : {"-sigpipe", "-sig"}) {
        StartupState st;
        // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test
        // program and nothing the child sets reaches this one. The message names -sigpipe even
        // when the word given was -sig.
        EXPECT_EXIT(run_option_words({word, "quit"}, st), ::testing::ExitedWithCode(1),
                    "invalid -sigpipe arg: quit, must be \"ignore\" or \"exit\"\n")
            << word;
    }
}

// The time -sleepin chooses, as its DEBUG_SLEEPIN line shows it.
TEST(MiscOptions, SleepinTimes) {
    // Makes -sleepin print the time it chose to stderr, which lets the test read the choice
    // without measuring the clock.
    ScopedEnv debug("DEBUG_SLEEPIN", "1");
    struct SleepCase { const char *value; const char *line; };
    // Values whose time is fixed. A single number prints as an integer, while a value with "-"
    // prints six decimals, so the two forms can be told apart. "1-x" has no second number and
    // gives 0; equal ends such as 0.25-0.25 leave nothing to chance.
    const SleepCase exact[] = {
        {"0", "sleepin: 0 secs\n"},
        {"abc", "sleepin: 0 secs\n"},
        {"0-0", "sleepin: 0.000000 secs\n"},
        {"0.25-0.25", "sleepin: 0.250000 secs\n"},
        {"1-x", "sleepin: 0.000000 secs\n"},
    };
    for (const auto &c : exact) {
        StartupState st;
        ::testing::internal::CaptureStderr();
        run_option_words({"-sleepin", c.value}, st);
        // Reading the captured text also ends the capture, which has to happen before the next
        // round starts a new one.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.value;
    }
    // Ranges: a point between the two ends, whichever order they come in.
    struct RangeCase { const char *value; double lo, hi; };
    // "-0.05" holds no two numbers: the time is the number after the "-".
    const RangeCase ranges[] = {
        {"0-1", 0.0, 1.0}, {"1-0", 0.0, 1.0}, {"0.2-0.1", 0.1, 0.2}, {"-0.05", 0.05, 0.05},
    };
    for (const auto &c : ranges) {
        StartupState st;
        ::testing::internal::CaptureStderr();
        run_option_words({"-sleepin", c.value}, st);
        std::string err = ::testing::internal::GetCapturedStderr();
        // Starts outside all the ranges below, so a value that was not filled in could not pass
        // for a chosen time.
        double t = -1.0;
        // ASSERT and not EXPECT, since the bounds below mean nothing when no number was read.
        ASSERT_EQ(sscanf(err.c_str(), "sleepin: %lf secs\n", &t), 1) << c.value << ": " << err;
        // The line shows six decimals, so rounding can shift the time by up to 0.0000005; the
        // margin of 0.000001 covers that at both ends.
        EXPECT_GE(t, c.lo - 1e-6) << c.value;
        EXPECT_LE(t, c.hi + 1e-6) << c.value;
    }
}

// Measures the real wait, where the test above reads only the printed time. "0.3-0.3" is a range
// with equal ends, so its shortest time is known.
TEST(MiscOptions, SleepinHoldsTheNextOptionBack) {
    for (const char *value : {"1", "0.3-0.3"}) {
        SettingsSnapshot keep = snapshot();
        StartupState st;
        // Tells the two values apart by their first character: "1" must wait a full second,
        // "0.3-0.3" three tenths.
        const double least = value[0] == '1' ? 1.0 : 0.3;
        double t0 = dnow();
        // -shared comes after the sleep, so finding it set shows that the loop went on once the
        // wait was over.
        run_option_words({"-sleepin", value, "-shared"}, st);
        // The hundredth of a second allows for small differences between the clock and the sleep.
        EXPECT_GE(dnow() - t0, least - 0.01) << value;
        EXPECT_EQ(shared, 1) << value;
    }
}

// Words the option loop consumes without passing them on. -rc and -env take the next word with
// them, -norc stands alone, and -unknown shows where reading resumes: after "-env A=b" it is still
// handed on.
TEST(MiscOptions, SkippedWords) {
    struct SkipCase { std::vector<std::string> args; std::vector<std::string> passed; };
    const SkipCase cases[] = {
        {{"-rc", "file", "-norc", "-env", "A=b"}, {}},
        // -rc steps over two words even when it is last.
        {{"-unknown", "-rc"}, {"-unknown"}},
        {{"-env", "A=b", "-unknown"}, {"-unknown"}},
        {{"-loop", "-loopbg", "-loop100,5", "-appshare", "-appshare_id"}, {}},
        {{"--norc", "--rc", "f"}, {}},
    };
    for (const auto &c : cases) {
        StartupState st;
        EXPECT_EQ(run_option_words(c.args, st), c.passed) << joined(c.args);
    }
}

TEST(MiscOptions, WordsThatEndTheProgram) {
    struct EndCase { std::vector<std::string> args; int status; };
    // Help and licence words end with status 1, version words with 0. The row with a bogus
    // -sigpipe depends on that difference: had the loop read on, the status would have been 1.
    const EndCase cases[] = {
        {{"-h"}, 1}, {{"-help"}, 1}, {{"-?"}, 1}, {{"-opts"}, 1},
        {{"-license"}, 1}, {{"-copying"}, 1}, {{"-warranty"}, 1},
        {{"-V"}, 0}, {{"-version"}, 0},
        // They end at once: what follows is never read.
        {{"-version", "-sigpipe", "bogus"}, 0},
        {{"-help", "-version"}, 1},
        {{"--version"}, 0},
    };
    for (const auto &c : cases) {
        StartupState st;
        // The empty pattern matches whatever the program prints, so only the exit status is tested
        // here.
        EXPECT_EXIT(run_option_words(c.args, st), ::testing::ExitedWithCode(c.status), "")
            << joined(c.args);
    }
}

TEST(MiscOptions, RequiredValueMissingEndsTheProgram) {
    const char *words[] = {
        "-o", "-logfile", "-oa", "-logappend", "-sigpipe", "-sig", "-flag", "-rmflag", "-tag",
        "-prog", "-remote", "-R", "-r", "-remote-control", "-query", "-Q", "-query_retries",
        "-QD", "-remote_prefix", "-sleepin",
    };
    for (const char *w : words) {
        StartupState st;
        // The message must repeat the word as it was typed, so -R is reported as -R and not as
        // -remote. The words hold no characters special to a regular expression, so each can be
        // put into the pattern as it is.
        EXPECT_EXIT(run_option_words({w}, st), ::testing::ExitedWithCode(1),
                    std::string("not enough arguments for: ") + w + "\n")
            << w;
    }
}

// Looks up each word of the misc_options table the way the parser would and checks that the row
// found does the same thing. It guards against a row elsewhere that matches the word first and
// takes it over.
TEST(MiscOptions, NoEarlierRowTakesTheseWords) {
    for (size_t k = 0; k < misc_options.count; k++) {
        const OptionRow &mine = misc_options.rows[k];
        const OptionRow *found = find_option(mine.word);
        // Must stop here on failure, as the next statement dereferences found.
        ASSERT_NE(found, nullptr) << mine.word;
        // Compares what the rows do and not their addresses, so a different row with the same
        // function, effect and targets is accepted.
        EXPECT_TRUE(found->fn == mine.fn && found->effect == mine.effect &&
                    found->int_target == mine.int_target && found->str_target == mine.str_target)
            << mine.word << " is taken by the row of " << found->word;
    }
}

}  // namespace
