// Words that print something and end the program before the server starts,
// as a user running the binary sees them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/control.h"
#include "support/process.h"

namespace {

struct PrintCase {
    std::vector<std::string> args;
    int status;
};

TEST(PrintAndExit, EndsWithItsStatusAndPrintsOnStandardOutput) {
    const PrintCase cases[] = {
        {{"-h"}, 1}, {{"-help"}, 1}, {{"-?"}, 1}, {{"-opts"}, 1},
        {{"-license"}, 1}, {{"-copying"}, 1}, {{"-warranty"}, 1},
        {{"-V"}, 0}, {{"--version"}, 0},
        // Later words are never read, not even a bad one.
        {{"-opts", "-sigpipe", "bogus"}, 1},
        {{"-shared", "-help", "-version"}, 1},
    };
    for (const auto &c : cases) {
        RunResult r = run_tavelo(c.args);
        ASSERT_TRUE(r.exit.exited) << c.args[0];
        EXPECT_EQ(r.exit.status, c.status) << c.args[0] << "\n" << r.err;
        EXPECT_FALSE(r.out.empty()) << c.args[0];
        EXPECT_EQ(r.err.find("invalid -sigpipe arg"), std::string::npos) << r.err;
    }
}

TEST(PrintAndExit, PrintGuiWritesTheGuiCodeBeforeAnythingElse) {
    // Even an option that would fail later does not get a say.
    RunResult r = run_tavelo({"-sigpipe", "bogus", "-printgui"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.out, get_gui_code());
}

// A refused pointer mode is logged while the options are read; with -inetd
// anywhere on the command line the log stays quiet (standard error may be
// the viewer's connection there).
TEST(PrintAndExit, PointerModeOutOfRangeIsLoggedUnlessInetd) {
    RunResult r = run_tavelo({"-pm", "9", "-version"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_NE(r.err.find("pointer_mode out of range 1-4: 9\n"), std::string::npos) << r.err;

    RunResult quiet = run_tavelo({"-inetd", "-pm", "9", "-version"});
    ASSERT_TRUE(quiet.exit.exited);
    EXPECT_EQ(quiet.exit.status, 0);
    EXPECT_EQ(quiet.err.find("pointer_mode out of range"), std::string::npos) << quiet.err;
}

}  // namespace
