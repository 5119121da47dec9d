// The signal handler's counting, the -sigpipe grammar and the orderly exit.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/settings.h"
#include "control/settings.h"
#include "core/core.h"
#include "support/process.h"

namespace {

bool exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

TEST(Signals, KnownSigpipeModes) {
    struct Case { const char *s; int ok; };
    // The mode word is matched exactly and in lower case, and a list may follow only after a
    // colon. So "ignore:" with an empty list passes, while "exitx" and "ignorex:HUP" fail.
    const Case cases[] = {
        {"skip", 1}, {"ignore", 1}, {"exit", 1}, {"ignore:HUP", 1}, {"exit:USR1,TERM", 1},
        {"ignore:", 1}, {"foo", 0}, {"", 0}, {"Ignore", 0}, {"exitx", 0}, {"ignorex:HUP", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(known_sigpipe_mode(c.s), c.ok) << c.s;
    EXPECT_EQ(known_sigpipe_mode(nullptr), 0);
}

// Passing a null new action makes sigaction only report the current handler, so asking changes
// nothing. The zeroed struct makes a failed query read as SIG_DFL.
void (*handler_of(int sig))(int) {
    struct sigaction sa {};
    sigaction(sig, nullptr, &sa);
    return sa.sa_handler;
}

TEST(Signals, IgnoreListSwitchesBetweenModes) {
    // A mode word inside the list applies to the names after it: HUP and INT are ignored, then
    // "exit:" switches USR1 and TERM to a real handler.
    ignore_sigs("ignore:HUP,INT,exit:USR1,SIGTERM");
    EXPECT_EQ(handler_of(SIGHUP), SIG_IGN);
    EXPECT_EQ(handler_of(SIGINT), SIG_IGN);
    EXPECT_NE(handler_of(SIGUSR1), SIG_IGN);
    EXPECT_NE(handler_of(SIGUSR1), SIG_DFL);
    EXPECT_EQ(handler_of(SIGTERM), handler_of(SIGUSR1));  // SIGTERM contains TERM
    // Signal handlers belong to the whole process, so they are put back here or later tests would
    // inherit them.
    unset_signals();
    signal(SIGUSR1, SIG_DFL);
}

TEST(Signals, FirstSigintAsksForShutdownThirdEndsWithFour) {
    // The body runs in a child process, so neither shut_down nor the signal count reaches other
    // tests. Status 10 means the first signal set no shutdown request, 11 that the third one
    // returned.
    EXPECT_EXIT(
        {
            interrupted(SIGINT);
            if (!shut_down) _exit(10);
            interrupted(SIGINT);   // extra[1]: ignored
            interrupted(SIGINT);   // extra[2]: ends
            _exit(11);
        },
        ::testing::ExitedWithCode(4),
        "caught signal: 2\nextra\\[1\\] signal: 2\nextra\\[2\\] signal: 2\n");
}

// A signal may land between a failing call and the caller's look at errno.
// Here the handler's own message cannot be written (standard error is a
// pipe nobody reads), so its write fails: errno must still be the
// caller's afterwards.
TEST(Signals, HandlerLeavesErrnoAsItFoundIt) {
    // With the read end closed, writing gives EPIPE, and SIGPIPE has to be ignored or that write
    // would kill the child. raise returns only after the handler has run, so errno can be checked
    // straight away. Status 21 means no shutdown was requested, 22 that errno changed.
    EXPECT_EXIT(
        {
            int p[2];
            if (pipe(p) != 0) _exit(20);
            close(p[0]);
            signal(SIGPIPE, SIG_IGN);
            dup2(p[1], 2);
            initialize_signals();
            errno = ENOENT;
            raise(SIGINT);
            if (!shut_down) _exit(21);
            _exit(errno == ENOENT ? 0 : 22);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Signals, FatalSignalIsFinishedOnTheMainThreadWithStatusTwo) {
    char tmpl[] = "/tmp/tavelo-flag.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::string flag = tmpl;
    // Status 11 appears only if neither call ends the child. The file system is shared with the
    // child, so the parent can check that the flag file is gone.
    EXPECT_EXIT(
        {
            rm_flagfile = strdup(flag.c_str());
            interrupted(SIGTERM);
            check_pending_signal();
            _exit(11);
        },
        ::testing::ExitedWithCode(2), "caught signal: 15\n");
    EXPECT_FALSE(exists(flag));
    unlink(flag.c_str());
}

TEST(CleanUpExit, RemovesOnlyWhatItOwns) {
    // Both halves hand their file over through client_connect_file; the path differs, and only the
    // file with this name is expected to be deleted. The process id keeps parallel runs apart.
    std::string mine = "/tmp/tavelo-macosx-remote.unit-" + std::to_string(getpid());
    char tmpl[] = "/tmp/tavelo-user-connect.XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    std::string users = tmpl;
    close(open(mine.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EXIT(
        {
            client_connect_file = strdup(mine.c_str());
            clean_up_exit(3);
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_FALSE(exists(mine));
    EXPECT_EXIT(
        {
            client_connect_file = strdup(users.c_str());
            clean_up_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(exists(users));
    unlink(users.c_str());
}

TEST(CloseExecFds, EveryDescriptorAboveTwoIsMarked) {
    int low = open("/dev/null", O_RDONLY);
    // F_DUPFD picks the lowest free descriptor from 900 up and leaves close-on-exec clear on the
    // copy, so a mark found later comes from close_exec_fds. This needs a descriptor limit above
    // 900.
    int high = fcntl(low, F_DUPFD, 900);
    ASSERT_GE(high, 900);
    close_exec_fds();
    EXPECT_TRUE(fcntl(low, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(high, F_GETFD) & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(0, F_GETFD) & FD_CLOEXEC);
    close(low);
    close(high);
}

TEST(XErrors, NamesByCode) {
    // Code 17 is the last core X error, so 18 has no name. With false as second argument even 3, a
    // valid core code, stays unknown.
    EXPECT_STREQ(xerror_string(0, true), "Success");
    EXPECT_STREQ(xerror_string(17, true), "BadImplementation");
    EXPECT_STREQ(xerror_string(18, true), "unknown");
    EXPECT_STREQ(xerror_string(3, false), "unknown");
}

}  // namespace

namespace {

TEST(CrashShell, HelpQuitAndQueriesFromStandardInput) {
    // The last line must stay unread after "q"; reading it would add another prompt and upset the
    // counts below.
    char script[] = "h\n  x\nq\nnot read\n";
    FILE *in = fmemopen(script, strlen(script), "r");
    FILE *saved = stdin;
    stdin = in;
    ::testing::internal::CaptureStderr();
    crash_shell();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Restore stdin before closing the memory stream, or later readers would use a closed FILE.
    stdin = saved;
    fclose(in);
    auto count = [&](const std::string &needle) { return static_cast<int>(count_of(err, needle)); };
    EXPECT_EQ(count("*** Welcome to the tavelo crash shell! ***"), 2) << err;  // start and "h"
    EXPECT_EQ(count("\n\nresult:\n"), 1) << err;                               // "x" was a query
    EXPECT_EQ(count("quiting.\n"), 1) << err;
    EXPECT_EQ(count("crash> "), 3) << err;   // the prompt, then after "h" and "x"
}

}  // namespace
