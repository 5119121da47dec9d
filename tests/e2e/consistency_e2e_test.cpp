// Start-up rules between settings and the -v settings dump, as the user of
// the real binary sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Puts the shared options first and the case's own after them. With -timeout 1, a server that gets
// through start-up is not left waiting for a viewer that these tests never connect.
std::vector<std::string> server_args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"-rfbport", std::to_string(free_loopback_port()), "-listen",
                                  "127.0.0.1", "-timeout", "1"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::string> err;
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class ConsistencyExits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ConsistencyExits, EndWithStatusOne) {
    const ExitCase &c = GetParam();
    RunResult r = run_tavelo(server_args(c.args));
    // The status only means something after a normal exit, so a run ended by a signal stops here.
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 1) << r.err;
    // Each fragment is searched for on its own, so neither their order nor other text between them
    // matters.
    for (const std::string &t : c.err) EXPECT_NE(r.err.find(t), std::string::npos) << t << " in:\n" << r.err;
}

const ExitCase kExits[] = {
    {"viewpasswd_alone", {"-viewpasswd", "peek"}, {"-passwd must be supplied when using -viewpasswd\n"}},
    {"rfbauth_with_passwd", {"-rfbauth", "/nonexistent/passwd", "-passwd", "pw"},
     {"option -rfbauth is incompatible with:\n", "            -passwd, -viewpasswd, and -passwdfile\n"}},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConsistencyExits, ::testing::ValuesIn(kExits),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SettingsDumpRun, VerboseShowsTheDumpBeforeTheVersionLine) {
    RunResult r = run_tavelo(server_args({"-v", "-safer"}));
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    size_t dump = r.err.find("\nSettings:\n");
    size_t version = r.err.find("tavelo version: ");
    // Both positions are checked before they are compared: npos is the largest size_t, so a
    // missing version line would otherwise pass as coming after the dump.
    ASSERT_NE(dump, std::string::npos) << r.err;
    ASSERT_NE(version, std::string::npos) << r.err;
    EXPECT_LT(dump, version);
    // The column padding is part of each match. The timeout of 1 comes from server_args, safer
    // from this test's own option.
    for (const char *line : {" timeout:    1\n", " safer:      1\n", " noremote:   1\n",
                             " vnc_conn:   0\n", " readtimeout: 20\n", " tile_fuzz:  2\n"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in:\n" << r.err;
    }
    EXPECT_NE(r.err.find("-safer mode:\n"), std::string::npos) << r.err;
}

TEST(SettingsDumpRun, QuietPrintsNoDump) {
    RunResult r = run_tavelo(server_args({"-v", "-q"}));
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.err.find("Settings:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tavelo version: "), std::string::npos) << r.err;
}

TEST(SettingsDumpRun, NoPasswordAppearsInTheOutput) {
    RunResult r = run_tavelo(server_args({"-v", "-passwd", "Zq7secret"}));
    ASSERT_TRUE(r.exit.exited) << r.err;
    // The dump has to be there first; without it, the missing password would prove nothing.
    EXPECT_NE(r.err.find("\nSettings:\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Zq7secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Zq7secret"), std::string::npos) << r.out;
}

}  // namespace
