// The password tools and the supervisor as a user meets them: a password
// file written by another VNC package's vncpasswd, secrets hidden from
// process listings for the supervisor's whole life, and hostile numbers.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// True when any three consecutive characters of secret are visible in the
// process's arguments: a wipe of the first byte alone is caught too.
bool shows_any_of(const std::vector<std::string> &argv, const std::string &secret) {
    // The newline keeps a match from spanning two arguments: without it, the end of one word and
    // the start of the next could look like a piece of the secret.
    std::string joined;
    for (const auto &w : argv) joined += w + '\n';
    // "Kq7pWx9z" is tried as "Kq7", "q7p" and so on up to "x9z". A secret under three characters
    // yields no piece and gives false, and a secret that shares three characters with an ordinary
    // option gives a false alarm, so test secrets must avoid both.
    for (size_t k = 0; k + 3 <= secret.size(); k++) {
        if (joined.find(secret.substr(k, 3)) != std::string::npos) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string> &argv) {
    std::string s;
    // Brackets mark where each argument starts and ends, so a search for "[5900]" matches that
    // whole argument and not "15900".
    for (const auto &w : argv) s += "[" + w + "]";
    return s;
}

bool have_vncpasswd() { return system("command -v vncpasswd >/dev/null 2>&1") == 0; }

TEST(ShowRfbAuth, ReadsAFileWrittenByVncpasswd) {
    if (!have_vncpasswd()) GTEST_SKIP() << "vncpasswd (tigervnc-tools) is not installed";
    TempDir dir;
    std::string file = dir.path() + "/passwd";
    // The doubled backslash leaves \n for the shell's printf to turn into the line end. The path
    // stands in single quotes, so it must not contain one itself.
    std::string cmd = "printf 'Pw4view\\n' | vncpasswd -f > '" + file + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The bad -sigpipe value after the file must have no effect: the status is still expected to
    // be 0.
    RunResult r = run_tavelo({"-showrfbauth", file, "-sigpipe", "bogus"});
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_EQ(r.out, "rfbDecryptPasswdFromFile file: " + file + "\n" +
                         "rfbDecryptPasswdFromFile pass: Pw4view\n");
}

TEST(ShowRfbAuth, StorePasswdThenShowRoundTrips) {
    TempDir dir;
    std::string file = dir.path() + "/stored";
    RunResult w = run_tavelo({"-storepasswd", "rt8pass", file});
    ASSERT_TRUE(w.exit.exited);
    EXPECT_EQ(w.exit.status, 0) << w.err;
    EXPECT_NE(w.err.find("stored passwd in file: " + file + "\n"), std::string::npos) << w.err;
    // A second process does the reading, so the password can only have come through the file.
    RunResult r = run_tavelo({"-showrfbauth", file});
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_NE(r.out.find("rfbDecryptPasswdFromFile pass: rt8pass\n"), std::string::npos) << r.out;
}

// The interactive -storepasswd prompt, answered on standard input.
TEST(StorePasswdPrompt, AnswersDecideWhatIsWritten) {
    // 31 is the longest answer accepted; the cases below add one letter to reach 32.
    const std::string fits(31, 'a');
    struct Case {
        const char *name;
        std::vector<std::string> args;   // after -storepasswd; "FILE" is the file
        std::string answers;
        int status;
        const char *message;   // on standard error ("" none)
        bool written;
    };
    // The answers are the password, its repetition and the confirmation, one per line. In the last
    // case the confirmation is an empty line, which counts as yes.
    const Case cases[] = {
        {"31 characters fit", {"FILE"}, fits + "\n" + fits + "\ny\n", 0, "", true},
        {"first answer too long", {"FILE"}, fits + "b\n" + fits + "b\ny\n", 1,
         "** password too long: at most 31 characters.\n", false},
        // The rest of a long second answer must not answer the next question.
        {"second answer too long", {"FILE"}, fits + "\n" + fits + "bcd\nbcd\n", 1,
         "** password too long: at most 31 characters.\n", false},
        {"answers differ", {"FILE"}, "abc\nabd\ny\n", 1, "** passwords differ.\n", false},
        {"empty answers", {"FILE"}, "\n\ny\n", 1, "** no password supplied.\n", false},
        {"declined", {"FILE"}, "abc\nabc\nno\n", 1, "not creating password.\n", false},
        {"home directory file", {}, "abc\nabc\n\n", 0, "", true},
    };
    for (const Case &c : cases) {
        TempDir home;
        std::string file = home.path() + "/stored";
        std::vector<std::string> args = {"-storepasswd"};
        for (const auto &a : c.args) args.push_back(a == "FILE" ? file : a);
        // Without a file argument the password belongs in .vnc/passwd under the home directory.
        // The test does not create .vnc, so the program has to.
        if (c.args.empty()) file = home.path() + "/.vnc/passwd";
        TaveloProcess::Options o;
        // Each case gets its own home, so the default path never touches the password file of
        // whoever runs the tests.
        o.home = home.path();
        o.stdin_text = c.answers;
        RunResult r = run_tavelo(args, o);
        ASSERT_TRUE(r.exit.exited) << c.name;
        EXPECT_EQ(r.exit.status, c.status) << c.name << "\n" << r.err;
        if (*c.message) EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
        // A long answer must be refused for its length alone. In the case with a long second
        // answer the two also differ, so a comparison made anyway would show up here.
        if (strstr(c.message, "too long")) {
            EXPECT_EQ(r.err.find("passwords differ"), std::string::npos) << c.name;
        }
        // Checked for refusals too: they must not leave even an empty file behind.
        EXPECT_EQ(access(file.c_str(), F_OK) == 0, c.written) << c.name;
        // The comparison is exact, so prompts written to standard output would fail it.
        if (c.written) EXPECT_EQ(r.out, "Password written to: " + file + "\n") << c.name;
    }
}

TEST(ShowRfbAuth, MissingFileFails) {
    RunResult r = run_tavelo({"-showrfbauth", "/nonexistent/passwd"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("rfbDecryptPasswdFromFile failed: /nonexistent/passwd\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(UnixLoginCheck, VerdictLineAndStatus) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string stdin_text, unixpw_env, out;
        int status;
    };
    // Status 1 goes with an "N user" line for a refused login; status 2 with no output means there
    // was no usable name and password. The user names must not exist on the test machine.
    const Case cases[] = {
        {"stdin entry of an unknown user", {"-unixpw", "%stdin"}, "nosuchuser9:pw\n", "", "N nosuchuser9\n", 1},
        {"stdin entry without colon", {"-unixpw", "%stdin"}, "nocolonhere\n", "", "", 2},
        {"no input at all", {"-unixpw", "%-"}, "", "", "", 2},
        {"two lines", {"-unixpw_nis", "%stdin2"}, "nosuchuser8\npw\n", "", "N nosuchuser8\n", 1},
        {"environment", {"-unixpw", "%env"}, "", "nosuchuser7:pw", "N nosuchuser7\n", 1},
        {"environment unset", {"-unixpw", "%env"}, "", "", "", 2},
        {"inline entry", {"-unixpw", "%nosuchuser6:pw"}, "", "", "N nosuchuser6\n", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TaveloProcess::Options o;
        o.stdin_text = c.stdin_text;
        // An empty field means the variable is removed, not set to nothing, so a UNIXPW inherited
        // from the tester's shell cannot change the result.
        if (!c.unixpw_env.empty()) o.env["UNIXPW"] = c.unixpw_env;
        else o.unset_env.push_back("UNIXPW");
        RunResult r = run_tavelo(c.args, o);
        ASSERT_TRUE(r.exit.exited) << r.err;
        EXPECT_EQ(r.exit.status, c.status) << r.out << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

// The supervisor stays alive for every run of the server; its own argument
// vector must not show the secrets, while each run still gets them.
struct SupervisorCase {
    const char *name;
    bool from_rc;
};
// GoogleTest finds this by argument type and prints the case name in place of the struct's raw
// bytes.
void PrintTo(const SupervisorCase &c, std::ostream *os) { *os << c.name; }

class LoopSupervisorSecrets : public ::testing::TestWithParam<SupervisorCase> {};

TEST_P(LoopSupervisorSecrets, SecretsGoneFromTheSupervisorButReachEachRun) {
    const std::string pw = "Kq7pWx9z", vpw = "Vh3mRt5y";
    int port = free_loopback_port();
    TempDir dir;
    std::vector<std::string> args = {"-passwd", pw, "-viewpasswd", vpw, "-rfbport",
                                     std::to_string(port), "-listen", "127.0.0.1", "-forever"};
    if (GetParam().from_rc) {
        // Here the loop is asked for only inside the rc file, so the command line itself gives no
        // sign that a supervisor will be needed.
        args.insert(args.begin(), {"-rc", dir.file("rc", "loop100\n")});
    } else {
        args.insert(args.begin(), "-loop100");
    }
    TaveloProcess p(args);
    // The arguments are read only after this message, once the supervisor has started a run; an
    // earlier look could come before the wipe.
    ASSERT_TRUE(p.wait_for_err(" --- tavelo loop: waiting for:", 10.0)) << p.err();
    std::vector<std::string> argv = p.cmdline();
    // An empty vector would let both secrecy checks below pass without having looked at anything.
    ASSERT_FALSE(argv.empty());
    EXPECT_FALSE(shows_any_of(argv, pw)) << joined(argv);
    EXPECT_FALSE(shows_any_of(argv, vpw)) << joined(argv);
    // The port must still be readable, which shows that this is the real command line and that
    // only the secrets were blanked.
    EXPECT_NE(joined(argv).find("[" + std::to_string(port) + "]"), std::string::npos) << joined(argv);
    // The server run by the supervisor asks for the full password.
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << p.err();
    // The wrong password goes first: a run that had lost its password and let everyone in would
    // pass the next check alone.
    EXPECT_FALSE(fetch_frame(port, 5.0, "wrong").ok);
    EXPECT_TRUE(fetch_frame(port, 5.0, pw).ok) << p.err();
    // End the run (the supervisor reaps it), then the supervisor while it
    // sleeps before the next run.
    const std::string tag = " --- tavelo loop: waiting for: ";
    std::string err = p.err();
    // atoi stops at the first character that is not a digit, so "waiting for: 4242" followed by a
    // line end gives 4242.
    pid_t child = atoi(err.c_str() + err.find(tag) + tag.size());
    // kill with 0 would signal the test's own process group, and 1 is init, so a failed parse must
    // stop here.
    ASSERT_GT(child, 1) << err;
    kill(child, SIGINT);
    EXPECT_TRUE(p.wait_for_err(" --- tavelo loop: sleeping", 10.0)) << p.err();
    p.signal(SIGTERM);
    p.wait(10);
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LoopSupervisorSecrets,
                         ::testing::Values(SupervisorCase{"command_line", false},
                                           SupervisorCase{"rc_file", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ServerRunSecrets, EveryByteOfTheSecretsIsWiped) {
    int port = free_loopback_port();
    // The view password is given with two dashes here, so the wipe has to recognise that spelling
    // as well.
    TaveloProcess p({"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                     "-passwd", "Tp6secrt", "--viewpasswd", "Vw4secrt", "-nopw"});
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << p.err();
    std::vector<std::string> argv = p.cmdline();
    EXPECT_FALSE(shows_any_of(argv, "Tp6secrt")) << joined(argv);
    EXPECT_FALSE(shows_any_of(argv, "Vw4secrt")) << joined(argv);
    p.signal(SIGINT);
    p.wait(10);
}

TEST(PassedOnPair, PasswordThatLooksLikeAnOptionReachesTheServer) {
    int port = free_loopback_port();
    // "-shared" is also a real option, but right after -passwd it must be taken as the value.
    TaveloProcess p({"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                     "-passwd", "-shared"});
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << p.err();
    EXPECT_FALSE(fetch_frame(port, 5.0, "wrong").ok);
    EXPECT_TRUE(fetch_frame(port, 5.0, "-shared").ok) << p.err();
    // An argument handed on to the library must not be logged when it is the password.
    EXPECT_EQ(p.err().find("passing arg to libvncserver: -shared"), std::string::npos)
        << "password logged:\n" << p.err();
    EXPECT_FALSE(shows_any_of(p.cmdline(), "-shared")) << joined(p.cmdline());
    p.signal(SIGINT);
    p.wait(10);
}

TEST(HostileNumbers, MostNegativeTimeoutDoesNotEndTheServerAtOnce) {
    // A negative -timeout starts its countdown at the first turn of the
    // main loop; the most negative int has no positive twin.
    int port = free_loopback_port();
    TaveloProcess p({"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                     "-timeout", "-2147483648"});
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << p.err();
    EXPECT_TRUE(fetch_frame(port, 5.0).ok) << p.err();
    EXPECT_EQ(p.err().find("No client after"), std::string::npos) << p.err();
    p.signal(SIGINT);
    ExitInfo e = p.wait(10);
    // SIGINT has to lead to an ordinary exit with status 0, not to death by the signal.
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

TEST(HostileNumbers, LargestTimeoutSurvivesAViewerThatLeft) {
    int port = free_loopback_port();
    // This is the largest int, so adding even one second to it in int arithmetic would overflow.
    TaveloProcess p({"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                     "-timeout", "2147483647"});
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0)) << p.err();
    EXPECT_TRUE(fetch_frame(port, 5.0).ok) << p.err();
    // A second viewer proves that the server is still there.
    EXPECT_TRUE(fetch_frame(port, 5.0).ok) << p.err();
    // This wording differs from the "No client after" of the previous test; neither search would
    // find the other message.
    EXPECT_EQ(p.err().find("No valid client after"), std::string::npos) << p.err();
    p.signal(SIGINT);
    p.wait(10);
}

}  // namespace
