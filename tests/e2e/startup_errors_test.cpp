// How start-up ends on bad command lines and rc files, as a user sees it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Starts the program with faulty, refused or one-shot command lines and rc files, and checks its
// exit status and what it wrote to each output stream. Runs that end by themselves go through
// run_tavelo, which hands back the exit and the captured text; a process that must stay alive is
// held in a PortServer or TaveloProcess and stopped by the test. Two constant tables feed the
// parameterised suites, where one row is one test. The other tests prepare their own temporary
// directory, home, environment or standard input before the run, so they do not depend on each
// other.
struct ErrorCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *stderr_text;   // must appear in standard error
};

// GoogleTest finds this by argument type, so it has to stay in the same namespace as the struct;
// without it a failing row would be shown as raw bytes.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.name; }

// Holds no state; it only ties the suite to its row type.
class StartupErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StartupErrors, EndsWithMessageAndStatus) {
    const ErrorCase &c = GetParam();
    RunResult r = run_tavelo(c.args);
    // The status has a meaning only for a process that exited, so a run that ended otherwise stops
    // the test here.
    ASSERT_TRUE(r.exit.exited) << c.name << " did not exit; stderr:\n" << r.err;
    EXPECT_EQ(r.exit.status, c.status) << c.name << "\n" << r.err;
    // A substring search, so other log lines may come before or after the message.
    EXPECT_NE(r.err.find(c.stderr_text), std::string::npos)
        << c.name << ": expected \"" << c.stderr_text << "\" in:\n" << r.err;
}

// Messages name an option with one dash even if it was typed with two, as the --display row shows.
// In the -storepasswd row the second word, b, is the one reported as the file.
const ErrorCase kErrorCases[] = {
    {"appshare", {"-appshare"}, 1, "not compiled with X11\n"},
    {"appshare_prefix_dashes", {"-forever", "--appshare_foo"}, 1, "not compiled with X11\n"},
    {"rc_without_file", {"-forever", "-rc"}, 1, "-rc option requires a filename\n"},
    {"rc_unreadable", {"-rc", "/nonexistent/tavelo.rc"}, 1,
     "could not open rcfile: /nonexistent/tavelo.rc\nfopen: No such file or directory\n"},
    {"display_missing_value", {"-display"}, 1, "not enough arguments for: -display\n"},
    {"display_missing_value_dashes", {"--display"}, 1, "not enough arguments for: -display\n"},
    {"timeout_missing_value", {"-shared", "-timeout"}, 1, "not enough arguments for: -timeout\n"},
    {"enc_missing_value", {"-enc"}, 1, "not enough arguments for: -enc\n"},
    {"ssldir_last", {"-ssldir"}, 1, "not enough arguments for: -ssldir\n"},
    {"env_without_equals", {"-env", "FOO"}, 1, "no -env '=' found: FOO\n"},
    {"env_last", {"-env"}, 1, "not enough arguments for: -env\n"},
    {"sigpipe_invalid", {"-sigpipe", "foo"}, 1,
     "invalid -sigpipe arg: foo, must be \"ignore\" or \"exit\"\n"},
    {"storepasswd_three_words", {"-storepasswd", "a", "b", "c"}, 1,
     "-storepasswd failed for file: b\n"},
};

// The row's name becomes part of the test name unchanged, so it must be unique in the table and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StartupErrors, ::testing::ValuesIn(kErrorCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Options that guard access or promise encryption, while their subsystem
// is not in this build: start-up stops with one line before it listens.
struct RefusedCase {
    // These are appended to a command line that would otherwise start a server, so a stop can only
    // come from them.
    std::vector<std::string> args;
    const char *word;   // the word the line names
};

void PrintTo(const RefusedCase &c, std::ostream *os) {
    for (const auto &a : c.args) *os << a << " ";
}

// Builds a valid test name from the words: "-shared", "-xdmsvc", "-svc" become shared_xdmsvc_svc.
std::string case_name(const RefusedCase &c) {
    std::string n;
    for (const auto &a : c.args) {
        if (!n.empty()) n += '_';
        // A word made only of dashes gives npos; starting at the word's size then yields an empty
        // string, where substr(npos) would throw.
        size_t k = a.find_first_not_of('-');
        for (char ch : a.substr(k == std::string::npos ? a.size() : k)) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can have.
            n += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
    }
    return n;
}

class RefusedOptions : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedOptions, StopStartUpWithOneLine) {
    const RefusedCase &c = GetParam();
    // Picked by the test rather than by the server, so that the same port can be probed after the
    // run.
    int port = free_loopback_port();
    std::vector<std::string> args = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                     "-forever"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run_tavelo(args);
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 1) << r.err;
    // Compared as a whole, so even one extra line on standard error fails the test.
    EXPECT_EQ(r.err, std::string(c.word) + " is not available in this build\n");
    EXPECT_EQ(r.out.find("PORT="), std::string::npos) << r.out;
    // It never listened: the port is still free.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // The connection has to be refused; success would mean that some process still listens on the
    // port after the program ended.
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);
}

const RefusedCase kRefusedCases[] = {
    {{"-svc"}, "-svc"},
    {{"-service"}, "-service"},
    {{"-svc_divoro"}, "-svc_divoro"},
    {{"-svc_divoro_xvfb"}, "-svc_divoro_xvfb"},
    {{"-svc_xvnc"}, "-svc_xvnc"},
    {{"-xdmsvc"}, "-xdmsvc"},
    {{"-xdm_service"}, "-xdm_service"},
    // The first such word read is the one named.
    {{"-shared", "-xdmsvc", "-svc"}, "-xdmsvc"},
};

// Leading dashes are dropped from the names, so a row with "-svc" and one with "--svc" would
// clash.
INSTANTIATE_TEST_SUITE_P(Words, RefusedOptions, ::testing::ValuesIn(kRefusedCases),
                         [](const auto &info) { return case_name(info.param); });

TEST(RefusedOptionsFromTheRcFile, AreRefusedAsOnTheCommandLine) {
    TempDir dir;
    // Rc lines carry no dash, yet the message names the word with one. The anontls line comes
    // first and must add nothing to standard error, since the whole text is compared below.
    RunResult r = run_tavelo({"-rc", dir.file("rc", "forever\nanontls only\nxdmsvc\n"), "-rfbport", "0"});
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_EQ(r.err, "-xdmsvc is not available in this build\n");
}

// Only the option words count: the same text as another option's value, or
// the words that switch these features off, start a server as usual.
TEST(RefusedOptionsValues, DoNotCount) {
    // Here "-ssl" stands where -desktop takes its value, so it is a desktop name and not an
    // option.
    PortServer s({"-listen", "127.0.0.1"},
                 {"-forever", "-desktop", "-ssl", "-nossl", "-nounixpw", "-unixpw_system_greeter"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_EQ(s.proc.err().find("is not available in this build"), std::string::npos);
    EXPECT_EQ(s.stop().status, 0);
}

TEST(StartupTools, VersionPrintsLineAndExitsZeroEvenWithLaterBadOptions) {
    // Words are handled in order: -version ends the run before the bad -sigpipe value is reached,
    // which would give status 1.
    RunResult r = run_tavelo({"-version", "-sigpipe", "bogus"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.out.rfind("tavelo: ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("lastmod: "), std::string::npos) << r.out;
}

TEST(StartupTools, StorePasswdWritesAFileTheServerLibraryReads) {
    TempDir dir;
    // Only the name is prepared; the file exists afterwards only if the program wrote it.
    std::string file = dir.path() + "/passwd";
    RunResult r = run_tavelo({"-storepasswd", "s3cret", file});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_NE(r.err.find("stored passwd in file: " + file), std::string::npos) << r.err;
    EXPECT_EQ(access(file.c_str(), R_OK), 0);
}

TEST(StartupRcFile, InvalidLongWordNamesTheLine) {
    TempDir dir;
    std::string word(420, 'x');
    std::string rc = dir.file("rc", word + "\n");
    RunResult r = run_tavelo({"-rc", rc});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    // The line holds a single word, and the message shows it on both sides of the slash.
    EXPECT_NE(r.err.find("invalid rcfile line: " + word + "/" + word + "\n"), std::string::npos)
        << r.err;
}

TEST(StartupRcFile, TooManyOptionsIsRefused) {
    TempDir dir;
    std::string text;
    // Each line is a valid option, so only their number can cause the refusal.
    for (int k = 0; k < 1100; k++) text += "shared\n";
    RunResult r = run_tavelo({"-rc", dir.file("rc", text)});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("too many rcfile options\n"), std::string::npos) << r.err;
}

TEST(StartupRcFile, RcFileOptionsAreUsedAndNorcSwitchesThemOff) {
    // A bad option in the default rc file shows the file was read; -norc
    // (and -QD) must stop that.
    TaveloProcess::Options opts;
    TempDir home;
    // The bad value works as a probe: status 1 means the file was read, status 0 that it was not.
    // The leading comment line must be skipped for the probe to be reached.
    home.file(".tavelorc", "# comment line\nsigpipe bogus\n");
    opts.home = home.path();
    RunResult r = run_tavelo({"-version"}, opts);
    // -version comes after the rc options in the merged list, so the rc
    // file's bad value ends the program first.
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("invalid -sigpipe arg: bogus"), std::string::npos) << r.err;

    // Same home and same rc file as before; -norc is the only difference, so status 0 comes from
    // it.
    RunResult n = run_tavelo({"-norc", "-version"}, opts);
    ASSERT_TRUE(n.exit.exited);
    EXPECT_EQ(n.exit.status, 0) << n.err;

    // The raw scan does not fold "--": --norc does not switch the file off.
    RunResult d = run_tavelo({"--norc", "-version"}, opts);
    ASSERT_TRUE(d.exit.exited);
    // The rc file's bad value ended the run again, before -version.
    EXPECT_EQ(d.exit.status, 1) << d.err;
}

TEST(StartupUsers, RootSwitchesBeforeReadingAnything) {
    // Changing user takes root rights, so without them the test is reported as skipped rather than
    // passed.
    if (getuid() != 0 && geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case { std::vector<std::string> args; const char *text; };
    // The word guess is rejected as invalid, while an unknown name fails at the switch. A suffix
    // after the dot does not appear in the message: "=no-such-user-tavelo.staff" is reported
    // without ".staff".
    const Case cases[] = {
        {{"-users"}, "not enough arguments for: -users\n"},
        {{"-users", "=guess"}, "invalid user: guess\n"},
        {{"-users", "=no-such-user-tavelo"}, "Could not switch to user: no-such-user-tavelo\n"},
        {{"-users", "=no-such-user-tavelo.staff"}, "Could not switch to user: no-such-user-tavelo\n"},
    };
    for (const auto &c : cases) {
        RunResult r = run_tavelo(c.args);
        ASSERT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.status, 1) << c.text;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

TEST(StartupTools, OneShotLoginCheckVerdictsAndStatuses) {
    struct Case { std::vector<std::string> args; std::string stdin_text; std::map<std::string, std::string> env; int status; const char *out; };
    // Status 1 with an "N" line means a login was read and refused; status 2 with empty output
    // means no login could be read. %stdin takes user:password on one line, %stdin2 takes them on
    // two. The user does not exist, so no row depends on the machine's accounts.
    const Case cases[] = {
        {{"-unixpw", "%stdin"}, "no-such-user-tavelo:pw\n", {}, 1, "N no-such-user-tavelo\n"},
        {{"-unixpw", "%stdin"}, "no colon here\n", {}, 2, ""},
        {{"-unixpw", "%stdin2"}, "no-such-user-tavelo\npw\n", {}, 1, "N no-such-user-tavelo\n"},
        {{"-unixpw", "%env"}, "", {}, 2, ""},
        {{"-unixpw", "%env"}, "", {{"UNIXPW", "no-such-user-tavelo:x"}}, 1, "N no-such-user-tavelo\n"},
        {{"-unixpw", "%no-such-user-tavelo:pw"}, "", {}, 1, "N no-such-user-tavelo\n"},
        {{"-unixpw", "%/nonexistent/file"}, "", {}, 2, ""},
    };
    for (const auto &c : cases) {
        TaveloProcess::Options opts;
        opts.stdin_text = c.stdin_text;
        opts.env = c.env;
        // A UNIXPW inherited from the tester's shell would turn the bare %env row from status 2
        // into a verdict. The row that supplies its own value still expects the program to see it.
        opts.unset_env = {"UNIXPW"};
        RunResult r = run_tavelo(c.args, opts);
        ASSERT_TRUE(r.exit.exited) << c.args[1];
        EXPECT_EQ(r.exit.status, c.status) << c.args[1] << "\n" << r.err;
        // Standard output must match exactly, so a script can read the verdict from it;
        // diagnostics may go to standard error.
        EXPECT_EQ(r.out, c.out) << c.args[1];
    }
}

}  // namespace

namespace {

TEST(LoopSupervisor, RerunsTheServerUpToTheRunLimit) {
    // The word carries both numbers: a delay of 100 ms between runs and a limit of 2 runs.
    RunResult r = run_tavelo({"-loop100,2", "-timeout", "1", "-rfbport", "0"}, 40.0);
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 0) << r.err;
    EXPECT_NE(r.err.find(" --- tavelo loop: 1 ---"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" --- tavelo loop: 2 ---"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" --- tavelo loop: sleeping 100 ms ---"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" --- tavelo loop: did 2 done. ---"), std::string::npos) << r.err;
    // The absence of a third run shows that the limit stopped the loop, not just that two runs
    // took place.
    EXPECT_EQ(r.err.find(" --- tavelo loop: 3 ---"), std::string::npos) << r.err;
    // Each run was a whole server that ended by its -timeout.
    EXPECT_EQ(count_of(r.err, "No client after 1 secs."), 2u);
}

TEST(LoopSupervisor, RcFileLoopLineStartsTheSupervisor) {
    // The rc file's loop line only asks for the supervisor; its delay and
    // run limit are read from the command line, so it loops every 2 s.
    TempDir dir;
    // The delay of 50 and the limit of 1 differ from what is expected below, so using them would
    // show: the sleep would not be 2000 ms, or the loop would end after one run.
    std::string rc = dir.file("rc", "loop50,1\ntimeout 1\nrfbport 0\n");
    // Held as a live process because this supervisor has no run limit and would not end by itself.
    TaveloProcess p({"-rc", rc});
    const std::string sleeping = " --- tavelo loop: sleeping 2000 ms ---";
    // Reads the captured text anew on each call, as it grows while the loop runs.
    auto count = [&] { return count_of(p.err(), sleeping); };
    // Bounded at 200 times 100 ms, or 20 s. A run takes about 1 s and the pause 2 s, so the second
    // message is due after roughly 4 s.
    for (int k = 0; k < 200 && count() < 2; k++) usleep(100 * 1000);
    // Between runs no server is running: stopping the supervisor now
    // leaves nothing behind.
    EXPECT_GE(count(), 2u) << p.err();
    EXPECT_NE(p.err().find("No client after 1 secs."), std::string::npos) << p.err();
    p.signal(SIGTERM);
    ExitInfo e = p.wait(10);
    // The supervisor dies from the signal itself, unlike a server, which catches SIGTERM and exits
    // with status 2.
    EXPECT_EQ(e.signal, SIGTERM);
}

}  // namespace

namespace {

TEST(RemoteClientMode, RetriesAreBoundedAndSpaced) {
    // No server answers (the rendezvous file is fresh), so every attempt fails.
    RunResult r = run_tavelo({"-query", "clients", "-query_retries", "3:0.2/ans=x"});
    ASSERT_TRUE(r.exit.exited) << r.err;
    EXPECT_NE(r.exit.status, 0);
    // In "3:0.2/ans=x" the 3 is the number of tries and 0.2 the pause in seconds. There is one
    // sleep line per try, the last one included, hence three and not two.
    EXPECT_EQ(count_of(r.err, "sleep: 0.200\n"), 3u) << r.err;

    RunResult neg = run_tavelo({"-query", "clients", "-query_retries", "-1"});
    ASSERT_TRUE(neg.exit.exited);
    EXPECT_EQ(neg.exit.status, 1);
    // A negative count must not turn into an endless or very long loop: the run ends without a
    // single pause.
    EXPECT_EQ(neg.err.find("sleep:"), std::string::npos);
}

TEST(StartupLogFile, VncDisplayIsExpandedWithHostAndPort) {
    TempDir dir;
    char host[256] = {};
    // The buffer starts zeroed and its last byte is held back, so the name stays terminated even
    // if it is cut short.
    gethostname(host, sizeof host - 1);
    RunResult r = run_tavelo({"-rfbport", "0", "-timeout", "1", "-o", dir.path() + "/x.%VNCDISPLAY.log"});
    ASSERT_TRUE(r.exit.exited);
    // The expected name carries port 5900 although -rfbport is 0, and a colon separates it from
    // the host.
    std::string expect = dir.path() + "/x." + host + ":5900.log";
    EXPECT_EQ(access(expect.c_str(), R_OK), 0) << r.err;
    EXPECT_NE(r.err.find("Expanded logfile to '" + expect + "'"), std::string::npos) << r.err;
}

TEST(StartupLogFile, UnopenableLogFileEndsTheProgram) {
    // The directory itself is missing, so the log file cannot be created, not even by root.
    RunResult r = run_tavelo({"-o", "/nonexistent/dir/log"});
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    // Matched as one string, so the system's reason has to follow directly on the line naming the
    // file.
    EXPECT_NE(r.err.find("error opening logfile: /nonexistent/dir/log\nopen: No such file or directory\n"),
              std::string::npos) << r.err;
}

}  // namespace
