// The rules of the option loop: value taking, "--" folding, first match,
// and the words handed on to the server library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "support/option_run.h"
#include "core/options.h"
#include "core/startup.h"
#include "framebuffer/settings.h"
#include "ssl/settings.h"

namespace {

// Runs lists of option words through run_option_words and checks where each one ends up. The
// returned vector holds the words meant for the server library, the StartupState holds what
// startup needs later, and some options set process-wide variables directly. A fresh StartupState
// starts each run clean, but the process-wide variables outlive it, so tests put back those that
// could disturb later ones. Here -shared is our own option and is taken out, while the unknown
// words keep their order and values.
TEST(OptionLoop, UnknownWordsAndTheirValuesPassOnInOrder) {
    StartupState st;
    auto vnc = run_option_words({"-permitfiletransfer", "-listen", "127.0.0.1", "-shared"}, st);
    EXPECT_EQ(vnc, (std::vector<std::string>{"-permitfiletransfer", "-listen", "127.0.0.1"}));
}

// A library word that takes a value carries the next word along, even one
// that looks like an option of ours.
TEST(OptionLoop, LibraryWordsTakeTheirValueAlong) {
    const std::vector<std::vector<std::string>> rows = {
        {"-rfbversion", "3.8"},        {"-rfbversion", "-nopw"},
        {"-deferptrupdate", "-nopw"},  {"-ftproot", "-nopw"},
        {"-listen", "-nopw"},          {"-progressive", "-nopw"},
    };
    for (const auto &words : rows) {
        StartupState st;
        auto vnc = run_option_words(words, st);
        EXPECT_EQ(vnc, words) << joined(words);
        // Most rows use -nopw as the value, so a loop that stopped carrying values along would set
        // this flag as well as change the list.
        EXPECT_EQ(st.nopw, 0) << joined(words) << ": the value was read as an option";
    }
}

TEST(OptionLoop, DoubleDashCountsAsSingle) {
    StartupState st;
    // Cleared first, so that the 1 checked below can only come from the option.
    shared = 0;
    auto vnc = run_option_words({"--shared", "--unknownword"}, st);
    EXPECT_EQ(shared, 1);
    // The folding also reaches words that are passed on: the library gets the unknown word with a
    // single dash.
    EXPECT_EQ(vnc, std::vector<std::string>{"-unknownword"});
    shared = 0;
}

TEST(OptionLoop, RequiredValueTakesTheNextWordWhateverItLooksLike) {
    StartupState st;
    auto vnc = run_option_words({"-display", "-shared"}, st);
    ASSERT_NE(use_dpy, nullptr);
    // A required value is taken without a look at its dash, so -shared becomes the display name
    // here and is not read as an option.
    EXPECT_STREQ(use_dpy, "-shared");
    EXPECT_TRUE(vnc.empty());
    use_dpy = nullptr;
}

TEST(OptionLoop, OptionalValueOnlyWhenTheNextWordIsNoOption) {
    StartupState st;
    run_option_words({"-gui", "tray", "-nopw"}, st);
    ASSERT_NE(st.gui_str, nullptr);
    EXPECT_STREQ(st.gui_str, "tray");
    EXPECT_EQ(st.nopw, 1);

    // A second state is needed because nopw is already 1 in the first one and would hide a word
    // lost in this run.
    StartupState st2;
    run_option_words({"-gui", "-nopw"}, st2);
    EXPECT_EQ(st2.gui_str, nullptr);
    EXPECT_EQ(st2.nopw, 1);
    launch_gui = 0;
}

// The number is read from the front and the rest ignored: "5x" gives 5, and "auto" has no digits
// and gives 0. Leading blanks and a sign are allowed. got_wait is set in each case, even when no
// number was found.
TEST(OptionLoop, LenientNumbers) {
    struct Case { const char *value; int wait; };
    const Case cases[] = {{"100", 100}, {"5x", 5}, {"auto", 0}, {"  42", 42}, {"-3", -3}, {"+7", 7}};
    for (const auto &c : cases) {
        StartupState st;
        run_option_words({"-wait", c.value}, st);
        EXPECT_EQ(waitms, c.wait) << c.value;
        EXPECT_EQ(st.got_wait, 1);
    }
    waitms = 20;
}

TEST(OptionLoop, PassedOnOptionsKeepTheirValueNext) {
    StartupState st;
    auto vnc = run_option_words({"-passwd", "secret", "-rfbport", "5905", "-desktop", "d"}, st);
    EXPECT_EQ(vnc, (std::vector<std::string>{"-passwd", "secret", "-rfbport", "5905", "-desktop", "d"}));
    EXPECT_EQ(st.got_passwd, 1);
    // Positions count from 1, as slot 0 of argv_vnc comes before the first word. pw_loc is the
    // place of the option word -passwd itself, while rfbport_loc is the place of the value:
    // -rfbport is at 3 and 5905 at 4.
    EXPECT_EQ(st.pw_loc, 1);
    EXPECT_EQ(got_rfbport_val, 5905);
    EXPECT_EQ(st.rfbport_loc, 4);
    EXPECT_STREQ(st.argv_vnc[st.rfbport_loc], "5905");
    EXPECT_EQ(st.got_desktop, 1);
    got_rfbport = 0;
    got_rfbport_val = -1;
}

// Stricter than -wait: a number with other characters in it, like 59x1, is not cut to 59 but
// becomes -1, both in the variable and in the word passed on. The words auto and PROMPT go through
// unchanged and count as 0.
TEST(OptionLoop, RfbportValueRules) {
    struct Case { const char *value; const char *passed; int val; };
    const Case cases[] = {
        {"5901", "5901", 5901}, {"auto", "auto", 0}, {"PROMPT", "PROMPT", 0},
        {"59x1", "-1", -1}, {"0", "0", 0},
    };
    for (const auto &c : cases) {
        StartupState st;
        auto vnc = run_option_words({"-rfbport", c.value}, st);
        ASSERT_EQ(vnc.size(), 2u) << c.value;
        EXPECT_EQ(vnc[1], c.passed) << c.value;
        EXPECT_EQ(got_rfbport_val, c.val) << c.value;
    }
    got_rfbport = 0;
    got_rfbport_val = -1;
}

// The command decides where it lands: ping goes to query_cmd even when given with -remote. A
// following value is joined with a colon, so "scale" and "2" become "scale:2", and a double dash
// in the command is folded to one.
TEST(OptionLoop, RemoteCommandForms) {
    struct Case { std::vector<std::string> words; const char *remote; const char *query; };
    const Case cases[] = {
        {{"-remote", "stop"}, "stop", nullptr},
        {{"-remote", "ping"}, nullptr, "ping"},
        {{"-remote", "scale", "2"}, "scale:2", nullptr},
        {{"-R", "--shared"}, "-shared", nullptr},
        {{"-query", "clients"}, nullptr, "clients"},
    };
    for (const auto &c : cases) {
        StartupState st;
        auto vnc = run_option_words(c.words, st);
        EXPECT_STREQ(st.remote_cmd ? st.remote_cmd : "(null)", c.remote ? c.remote : "(null)");
        EXPECT_STREQ(st.query_cmd ? st.query_cmd : "(null)", c.query ? c.query : "(null)");
        EXPECT_TRUE(vnc.empty());
    }
    // "-remote scale -shared": scale alone, and -shared read next.
    StartupState st;
    shared = 0;
    run_option_words({"-remote", "scale", "-shared"}, st);
    EXPECT_STREQ(st.remote_cmd, "scale");
    EXPECT_EQ(shared, 1);
    shared = 0;
    quiet = 0;
}

TEST(OptionLoop, QueryRetriesGrammar) {
    StartupState st;
    // The text splits into a count, a delay after the colon and a match after the slash: 5, 1.5
    // and "ans=".
    run_option_words({"-query_retries", "5:1.5/ans="}, st);
    EXPECT_EQ(st.query_retries, 5);
    EXPECT_DOUBLE_EQ(st.query_delay, 1.5);
    ASSERT_NE(st.query_match, nullptr);
    EXPECT_STREQ(st.query_match, "ans=");
}

TEST(OptionLoop, SkippedWordsAreNotPassedOn) {
    StartupState st;
    // The values of -rc, -env and -ssldir must vanish along with their options; left behind,
    // "file" or "A=b" would reach the library as stray words.
    auto vnc = run_option_words({"-rc", "file", "-norc", "-env", "A=b", "-loopbg", "-ssldir", "/d"}, st);
    EXPECT_TRUE(vnc.empty());
    ssl_certs_dir = nullptr;   // later tests find their certificates in the default tree
}

TEST(OptionLoop, MissingRequiredValueEndsTheProgram) {
    StartupState st;
    // The run happens in a child process, so the exit does not end the test program. The message
    // shows the name after folding, with one dash.
    EXPECT_EXIT(run_option_words({"--timeout"}, st), ::testing::ExitedWithCode(1),
                "not enough arguments for: -timeout\n");
}

TEST(OptionLoop, PrefixRowsTakeLongerWords) {
    StartupState st;
    // These rows match on the beginning of a word, so an added ending such as "_now" or "100"
    // still finds the option, and the word is not handed on as unknown.
    auto vnc = run_option_words({"-freeze_when_obscured_now", "-appshare_x", "-loop100"}, st);
    EXPECT_TRUE(vnc.empty());
    EXPECT_EQ(freeze_when_obscured, 1);
    freeze_when_obscured = 0;
}

}  // namespace
