// The plain byte relays: a slow reader is waited for, a side that can take
// no more ends its direction, and the two-process relay carries both ways
// and closes the local side when the remote one leaves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "ssl/ssl.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

struct SockPair {
    int a = -1, b = -1;
    SockPair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~SockPair() {
        close_a();
        close_b();
    }
    void close_a() { if (a >= 0) close(a); a = -1; }
    void close_b() { if (b >= 0) close(b); b = -1; }
};

// Reads until end of stream or until the wait runs out.
std::string read_all(int fd, int ms) {
    std::string got;
    char buf[65536];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, ms) > 0) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Reads exactly n bytes, or fewer when the wait runs out.
std::string read_n(int fd, size_t n, int ms) {
    std::string got;
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    while (got.size() < n && poll(&p, 1, ms) > 0) {
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - got.size()));
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

TEST(Relay, WaitsForASlowReaderInsteadOfDroppingData) {
    SockPair local, remote;
    int small = 4096;
    setsockopt(remote.b, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    fcntl(remote.b, F_SETFL, O_NONBLOCK);  // its writes fail with EAGAIN when full
    std::string data;
    for (int i = 0; data.size() < (1u << 20); i++) data += std::to_string(i) + ",";
    std::thread writer([&] {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t w = write(local.a, data.data() + off, data.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        local.close_a();
    });
    std::thread relay([&] {
        relay_one_way(local.b, remote.b, RelayWay::ToRemote, 0);
        remote.close_b();
    });
    usleep(200 * 1000);  // let the relay hit a full socket first
    std::string got = read_all(remote.a, 5000);
    writer.join();
    relay.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(Relay, ASideThatTakesNoMoreEndsItsDirection) {
    SockPair local, remote;
    remote.close_a();  // the remote viewer is gone: writes to it fail with EPIPE
    ASSERT_EQ(write(local.a, "hello", 5), 5);  // the local side stays open
    LogCapture log;
    auto done = std::async(std::launch::async, [&] {
        relay_one_way(local.b, remote.b, RelayWay::ToRemote, 1);
    });
    bool ended = done.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    if (!ended) local.close_a();  // unblock the read so the thread can finish
    done.wait();
    EXPECT_TRUE(ended) << "the relay went on reading after a failed write";
    std::string want = "raw_xfer bad write:  " + std::to_string(local.b) + " -> " + std::to_string(remote.b) +
                       " | -1/5  errno=" + std::to_string(EPIPE) + "\n";
    EXPECT_EQ(count_lines(want), 1u) << captured_log;
}

TEST(Relay, TheOtherWayLogsWithItsArrow) {
    SockPair local, remote;
    local.close_a();
    ASSERT_EQ(write(remote.a, "abc", 3), 3);
    LogCapture log;
    relay_one_way(local.b, remote.b, RelayWay::ToLocal, 1);
    std::string want = "raw_xfer bad write:  " + std::to_string(local.b) + " <- " + std::to_string(remote.b) +
                       " | -1/3 errno=" + std::to_string(EPIPE) + "\n";
    EXPECT_EQ(count_lines(want), 1u) << captured_log;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

struct LevelRow {
    const char *level;
    bool logs, shows_bytes;
    bool warns;   // the bytes in the clear are announced first
};

class RawXfer : public ::testing::TestWithParam<LevelRow> {};

TEST_P(RawXfer, CarriesBothWaysAndClosesLocalWhenRemoteLeaves) {
    const LevelRow &row = GetParam();
    SockPair local, remote;  // a: the test's ends; b: handed to the relay
    TempDir dir;
    std::string err = dir.file("err", "");
    std::string out = dir.file("out", "");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open(err.c_str(), O_WRONLY);
        dup2(fd, 2);
        int ofd = open(out.c_str(), O_WRONLY);
        dup2(ofd, 1);
        close(local.a);
        close(remote.a);
        setenv("TAVELO_DEBUG_RAW_XFER", row.level, 1);
        raw_xfer(local.b, remote.b, remote.b);
        _exit(0);
    }
    local.close_b();
    remote.close_b();
    ASSERT_EQ(write(local.a, "ping", 4), 4);
    EXPECT_EQ(read_n(remote.a, 4, 3000), "ping");
    ASSERT_EQ(write(remote.a, "pong", 4), 4);
    EXPECT_EQ(read_n(local.a, 4, 3000), "pong");
    remote.close_a();
    // Both relay processes close the local side: end of stream, not a hang.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(local.a, 3000), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(100 * 1000);
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string log = slurp(err);
    EXPECT_EQ(log.find("raw_xfer start:") != std::string::npos, row.logs) << log;
    EXPECT_EQ(log.find("raw_xfer done:") != std::string::npos, row.logs) << log;
    EXPECT_EQ(log.find("ping") != std::string::npos, row.shows_bytes) << log;
    EXPECT_EQ(log.find("pong") != std::string::npos, row.shows_bytes) << log;
    EXPECT_EQ(log.find("WARNING: TAVELO_DEBUG_RAW_XFER") != std::string::npos, row.warns) << log;
    if (row.warns) EXPECT_LT(log.find("WARNING"), log.find("ping")) << log;
    // Standard output may be the viewer (-inetd): nothing relayed goes there.
    EXPECT_EQ(slurp(out), "");
}

INSTANTIATE_TEST_SUITE_P(Levels, RawXfer,
                         ::testing::Values(LevelRow{"0", false, false, false},
                                           LevelRow{"1", true, false, false},
                                           LevelRow{"2", true, true, true}),
                         [](const ::testing::TestParamInfo<LevelRow> &i) {
                             return std::string("level") + i.param.level;
                         });

TEST(CsockTimeout, ClosesTheWatchedSocket) {
    SockPair p;
    csock_timeout_sock = p.b;
    LogCapture log;
    csock_timeout(SIGALRM);
    EXPECT_EQ(csock_timeout_sock, -1);
    EXPECT_EQ(read_all(p.a, 1000), "");  // peer sees end of stream
    p.b = -1;
    EXPECT_EQ(count_lines("sig: 14, csock_timeout.\n"), 1u);
    csock_timeout(SIGALRM);  // nothing left to close
    EXPECT_EQ(csock_timeout_sock, -1);
}

}  // namespace
