// -inetd: the viewer's connection is the server's standard input and
// output; when that viewer leaves, the server ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace {

// A connected loopback TCP pair: the server's end and the viewer's end.
bool tcp_pair(int *server_end, int *viewer_end) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still zero, so bind takes a free one and getsockname writes it back into a
    // for the connect below.
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len)) {
        close(l);
        return false;
    }
    *viewer_end = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes this connect before accept is called, so one thread can make
    // both ends.
    if (connect(*viewer_end, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    *server_end = accept(l, nullptr, nullptr);
    close(l);
    return *server_end >= 0;
}

// Reads exactly n bytes within a bounded time; "" on failure.
std::string read_n(int fd, size_t n, int ms = 10000) {
    std::string out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms lets the loop look at its deadline again while nothing
        // arrives.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        // Asking for no more than is still missing leaves the next message in the socket for the
        // next call. A close or a timeout returns the bytes read so far.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Runs the server as a child with one end of a TCP pair as its standard input and output, and
// keeps the other end as viewer. When no pair can be made pid stays -1, so tests check pid first.
// The destructor closes the viewer and kills and reaps a child that is still running.
struct InetdRun {
    pid_t pid = -1;
    TempDir dir;
    // Has to be declared after dir, because members are initialised in order and this one uses
    // dir's path.
    std::string err_path = dir.path() + "/err";
    int viewer = -1;
    explicit InetdRun(const std::vector<std::string> &extra) {
        // 32 x 32 pixels of 4 bytes make 4096 zero bytes, in step with the 32x32x32 geometry
        // passed below.
        std::string fb = dir.file("fb.raw", std::string(32 * 32 * 4, '\0'));
        int server = -1;
        if (!tcp_pair(&server, &viewer)) return;
        std::vector<std::string> args = {TAVELO_BINARY, "-inetd", "-rawfb",
                                         "map:" + fb + "@32x32x32"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(server, 0);
            dup2(server, 1);
            dup2(err, 2);
            // This also closes the child's copy of the viewer end; if it stayed open, the server
            // would never see its viewer leave.
            for (int fd = 3; fd < 256; fd++) close(fd);
            setenv("HOME", dir.path().c_str(), 1);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(TAVELO_BINARY, argv.data());
            _exit(127);
        }
        // Only the child holds the server end from here, so its exit gives the viewer end of file.
        close(server);
    }
    ~InetdRun() {
        if (viewer >= 0) close(viewer);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // The exit status, or -1 when it had to be killed.
    int wait(double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // The child is reaped and its number may be reused, so the destructor must not
                // signal it.
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // On a timeout pid is kept, and the destructor does the killing.
        return -1;
    }
    std::string err() const {
        std::ifstream in(err_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

// Takes the RFB handshake as far as the server's initialisation message, so that the viewer that
// leaves is a fully admitted one.
TEST(InetdViewer, ServerEndsWhenItsViewerLeaves) {
    InetdRun run({"-nopw"});
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(read_n(run.viewer, 12), "RFB 003.008\n");
    write(run.viewer, "RFB 003.008\n", 12);
    std::string types = read_n(run.viewer, 2);
    ASSERT_EQ(types.size(), 2u) << run.err();
    EXPECT_EQ(types[0], 1);   // one type: no authentication
    write(run.viewer, "\x01", 1);
    // A security result of four zero bytes means success; the byte sent after it is the shared
    // flag that asks for the initialisation message.
    EXPECT_EQ(read_n(run.viewer, 4), std::string(4, '\0'));
    write(run.viewer, "\x01", 1);
    // These 24 bytes are the fixed part, with the width big-endian in the first two; the desktop
    // name after them is left unread.
    std::string init = read_n(run.viewer, 24);
    ASSERT_EQ(init.size(), 24u) << run.err();
    EXPECT_EQ(static_cast<unsigned char>(init[1]), 32u);   // width 32
    close(run.viewer);
    // Keeps the destructor from closing the same descriptor number twice.
    run.viewer = -1;
    EXPECT_EQ(run.wait(10), 0) << run.err();
    EXPECT_NE(run.err().find("inetd viewer exited."), std::string::npos) << run.err();
}

TEST(InetdViewer, ARefusedViewerAlsoEndsTheServer) {
    InetdRun run({"-nopw", "-allow", "10.0.0.2"});
    ASSERT_GT(run.pid, 0);
    // The library sends its version before the refusal, then closes.
    EXPECT_EQ(read_n(run.viewer, 12), "RFB 003.008\n");
    EXPECT_EQ(run.wait(10), 0) << run.err();
    std::string err = run.err();
    EXPECT_NE(err.find("denying client: 127.0.0.1 does not match 10.0.0.2"), std::string::npos)
        << err;
    EXPECT_NE(err.find("inetd viewer exited."), std::string::npos) << err;
}

}  // namespace
