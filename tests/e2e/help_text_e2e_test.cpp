// -help, -opts and -license as a user meets them: the real binary, its
// standard output and its exit status.
//
// These tests need the option words -help, -opts and -license, which the
// option table gains in a separate change; they are disabled until then.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// The -wait entry of a -help text, with line breaks and indents as single
// blanks.
std::string wait_entry(const std::string &help) {
    size_t begin = help.find("\n-wait time ");
    if (begin == std::string::npos) return "";
    size_t end = help.find("\n\n", begin + 1);
    std::string out;
    for (char ch : help.substr(begin + 1, end - begin - 1)) {
        if (ch == '\n' || ch == ' ') {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += ch;
        }
    }
    return out;
}

struct WaitCase {
    const char *name;
    std::vector<std::string> args;
    const char *rc_file;   // ~/.tavelorc, or nullptr for none
    const char *shown;
};

// Options read before -help change the defaults it prints; those after it
// are never read.
TEST(HelpE2E, HelpShowsTheSettingsReadBeforeIt) {
    const WaitCase cases[] = {
        {"built-in", {"-help"}, nullptr, "(default 20)"},
        {"before -help", {"-wait", "50", "-help"}, nullptr, "(default 50)"},
        {"after -help", {"-help", "-wait", "50"}, nullptr, "(default 20)"},
        {"in the rc file", {"-help"}, "wait 50\n", "(default 50)"},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        TaveloProcess::Options opts;
        opts.home = home.path();
        if (c.rc_file) home.file(".tavelorc", c.rc_file);
        RunResult r = run_tavelo(c.args, opts);
        ASSERT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.status, 1);
        EXPECT_NE(wait_entry(r.out).find(c.shown), std::string::npos) << wait_entry(r.out);
    }
}

struct EndCase {
    std::vector<std::string> args;
    const char *out_text;   // must appear on standard output
};

TEST(HelpE2E, PrintingOptionsEndWithStatusOne) {
    const EndCase cases[] = {
        {{"-help"}, "These options are passed to LibVNCServer:"},
        {{"-h"}, "\nOptions:\n"},
        {{"-opts"}, "\ntavelo options:\n"},
        {{"-?"}, "\n\nLibVNCServer options:\n"},
        {{"-license"}, "GNU General Public License"},
        {{"-shared", "-license", "-nosuchoption"}, "GNU General Public License"},
        {{"-help"}, "\ntavelo: allow VNC connections to a live desktop. "},
        {{"-opts"}, "tavelo: allow VNC connections to a live desktop. "},
        {{"-help"}, "README.md, section \"Tunnelling through ssh\""},
    };
    for (const EndCase &c : cases) {
        SCOPED_TRACE(c.args.front());
        RunResult r = run_tavelo(c.args);
        ASSERT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.status, 1);
        EXPECT_NE(r.out.find(c.out_text), std::string::npos) << r.out.substr(0, 400);
    }
}

// Every line of the list before LibVNCServer's options holds three names.
TEST(HelpE2E, OptsListsTheDocumentedWords) {
    RunResult r = run_tavelo({"-opts"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_EQ(r.err, "");
    size_t begin = r.out.find("tavelo options:\n");
    size_t end = r.out.find("\n\nLibVNCServer options:\n");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::string list = r.out.substr(begin + strlen("tavelo options:\n"), end - begin - strlen("tavelo options:\n"));
    EXPECT_EQ(count_of(list, "\n"), 96u);   // 288 names, three to a line
    EXPECT_EQ(count_of(list, "  -"), 288u);
    EXPECT_NE(list.find("  -display disp "), std::string::npos);
    EXPECT_NE(list.find("  -deny_all"), std::string::npos);
}

}  // namespace
