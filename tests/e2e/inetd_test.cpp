// -inetd: the viewer's connection is the server's standard input and output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

// Resolves what a descriptor of another process points at through its /proc link. readlink adds no
// terminator, so the returned length bounds the string; a failure gives "".
std::string fd_target(pid_t pid, int fd) {
    char path[64], buf[PATH_MAX];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", static_cast<int>(pid), fd);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST(Inetd, TheViewerIsServedOnStdioWhichThenPointsAtDevNull) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(sv[1], 0);
        dup2(sv[1], 1);
        close(sv[0]);
        close(sv[1]);
        execl(TAVELO_BINARY, TAVELO_BINARY, "-inetd", "-rawfb", "null", "-nopw", "-q",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // With this copy gone, a child that dies early shows up as end of file instead of a wait for
    // the timeout.
    close(sv[1]);
    timeval tv{10, 0};
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char version[13] = {};
    ssize_t got = 0;
    // A stream may deliver the 12 bytes in pieces. The zeroed 13th byte keeps version terminated
    // even after a short read.
    while (got < 12) {
        ssize_t n = read(sv[0], version + got, static_cast<size_t>(12 - got));
        if (n <= 0) break;
        got += n;
    }
    EXPECT_STREQ(version, "RFB 003.008\n");
    // The socket stays in use on a descriptor of its own.
    EXPECT_EQ(fd_target(pid, 0), "/dev/null");
    EXPECT_EQ(fd_target(pid, 1), "/dev/null");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(sv[0]);
}

}  // namespace
