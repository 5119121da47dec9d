// Option words that act at once or end start-up, as a user meets them on the
// command line of the real binary.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "login/login.h"
#include "support/process.h"

namespace {

struct PrintCase {
    const char *name;
    const char *display;
    const char *script;
};

void PrintTo(const PrintCase &c, std::ostream *os) { *os << c.name; }

class DisplayPrint : public ::testing::TestWithParam<PrintCase> {};

// The script comes out whole and nothing after the word is read: a bad
// -sigpipe later on would otherwise end the program with status 1.
TEST_P(DisplayPrint, WritesTheScriptAndEndsBeforeLaterWords) {
    const PrintCase &c = GetParam();
    RunResult r = run_tavelo({"-display", c.display, "-sigpipe", "bogus"});
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.out, c.script);
    EXPECT_EQ(r.err.find("sigpipe"), std::string::npos) << r.err;
}

const PrintCase kPrintCases[] = {
    {"find", "WAIT:cmd=FINDDISPLAY-print", find_display},
    {"create", "WAIT:cmd=FINDCREATEDISPLAY-print", create_display},
    {"find_with_more", "WAIT:0.5:cmd=FINDDISPLAY-print", find_display},
};

INSTANTIATE_TEST_SUITE_P(Cases, DisplayPrint, ::testing::ValuesIn(kPrintCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FindDisplay, FinddpyTakesTheNextWordAsTheUserAndStops) {
    RunResult r = run_tavelo({"-finddpy", "-shared", "-sigpipe", "bogus"});
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.out.rfind("TAVELO_USER=-shared\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("sigpipe"), std::string::npos) << r.err;
}

struct ErrorCase {
    const char *name;
    std::vector<std::string> args;
    const char *stderr_text;   // must appear in standard error; status is 1
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

class OptionWordErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OptionWordErrors, EndWithMessageAndStatusOne) {
    const ErrorCase &c = GetParam();
    RunResult r = run_tavelo(c.args);
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.stderr_text), std::string::npos)
        << "expected \"" << c.stderr_text << "\" in:\n" << r.err;
}

const ErrorCase kErrorCases[] = {
    {"id_not_a_number", {"-id", "zz"}, "invalid -id arg: zz\n"},
    {"sid_pick_without_display", {"-forever", "-sid", "pick"}, " -sid pick\n"},
    {"redirect_last", {"--redirect"}, "not enough arguments for: -redirect\n"},
    {"unixsockonly_last", {"-unixsockonly"}, "not enough arguments for: -unixsockonly\n"},
    {"httpport_not_decimal", {"-httpport", "80a"}, "Invalid -httpport value: '80a'\n"},
    // A bad port is turned into -1 so that the server cannot listen anywhere.
    {"rfbport_invalid_logs", {"-rfbport", "59x", "-listen", "127.0.0.1"},
     "Invalid -rfbport value: '59x'\n"},
    {"rfbport_invalid_induces_failure", {"-rfbport", "59x", "-listen", "127.0.0.1"},
     "setting it to '-1' to induce failure.\n"},
    {"rfbport_invalid_cannot_listen", {"-rfbport", "59x", "-listen", "127.0.0.1"},
     "Error: could not obtain listening port.\n"},
    // A number beyond 16 bits would otherwise listen on what is left of it.
    {"rfbport_beyond_16_bits_logs", {"-rfbport", "99999", "-listen", "127.0.0.1"},
     "Invalid -rfbport value: '99999'\n"},
    {"rfbport_beyond_16_bits_cannot_listen", {"-rfbport", "99999", "-listen", "127.0.0.1"},
     "Error: could not obtain listening port.\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, OptionWordErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
