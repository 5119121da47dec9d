// Taking in connections when peers misbehave: a crowd of connections that
// never say anything, a peer that connects and hangs up in a loop, and a
// browser whose WebSocket upgrade comes a moment after it connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/live_viewer.h"
#include "support/process.h"
#include "support/rfb_socket.h"
#include "support/viewer.h"

namespace {

constexpr int kW = 64, kH = 48;

// A picture in a mapped file that the test can change under the server.
struct Picture {
    TempDir dir;
    std::string path;
    explicit Picture(uint32_t colour) : path(dir.path() + "/picture.raw") { fill(colour); }
    void fill(uint32_t colour) const {
        std::vector<uint32_t> px(static_cast<size_t>(kW) * kH, colour);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        if (!f) f.open(path, std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char *>(px.data()), static_cast<std::streamsize>(px.size() * 4));
    }
    std::vector<std::string> words() const {
        return {"-rawfb", "map:" + path + "@64x48x32"};
    }
};

struct Server : PortServer {
    Server(const Picture &pic, const char *pump, std::vector<std::string> extra = {})
        : PortServer({"-forever", "-shared", "-localhost"}, words(pic, pump, std::move(extra))) {}
    static std::vector<std::string> words(const Picture &pic, const char *pump,
                                          std::vector<std::string> extra) {
        std::vector<std::string> w = pic.words();
        if (!strcmp(pump, "-threads")) w.push_back(pump);
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }
};

// More descriptors than select() can hold must be possible for the test and
// the server it starts (the server inherits the limit).
void allow_descriptors(rlim_t want) {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur >= want) return;
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Connections that say nothing. They are opened in batches, each batch
// once the server has dealt with the one before (seen() counts what it has
// dealt with), so that its listen queue never overflows and no connection
// waits out a dropped SYN; the wait for each batch is bounded.
struct IdleCrowd {
    std::vector<int> socks;
    IdleCrowd(int port, int n, const std::function<size_t()> &seen) {
        sockaddr_in a = loopback(port);
        const size_t base = seen();
        for (int done = 0; done < n;) {
            for (int k = 0; k < 16 && done < n; ++k, ++done) {
                int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (s < 0) return;
                connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
                socks.push_back(s);
            }
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (seen() < base + done) {
                if (std::chrono::steady_clock::now() > end) return;   // the server is stuck or gone
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    ~IdleCrowd() { leave(); }
    void leave() {
        for (int s : socks) close(s);
        socks.clear();
    }
};

// What the server has made of connections so far: taken in or closed at once.
size_t connections_seen(const TaveloProcess &p) {
    std::string err = p.err();
    return count_of(err, "Got connection from client") + count_of(err, "closing connection fd=");
}

// The child has not ended (a zombie has ended too).
bool running(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(f, stat);
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool wait_until(const std::function<bool()> &pred, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A new viewer gets in once the server has seen the crowd leave; it may be
// turned away while the server still counts the crowd's connections.
bool new_viewer_gets_in(int port) {
    for (int tries = 0; tries < 50; ++tries) {
        if (fetch_frame(port, 5.0).ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

const char *const kPumps[] = {"unthreaded", "-threads"};

class Accepting : public ::testing::TestWithParam<const char *> {};

// The viewer's side of the handshake on a connection that is already
// open, within 20 s.
bool finish_handshake(int sock) {
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    timeval tv{20, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return rfb_handshake(sock).failed_step.empty();
}

// A class of viewers whose connections all arrive before any of them gets
// through its handshake: the bound on handshakes under way is for crowds
// that say nothing, and a class of this size must all get in.
TEST_P(Accepting, ViewersConnectingTogetherAllGetIn) {
    Picture pic(0x00ff00);
    Server s(pic, GetParam());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    constexpr int kClass = 60;
    IdleCrowd together(s.port, kClass, [&] { return connections_seen(s.proc); });
    ASSERT_TRUE(wait_until([&] { return connections_seen(s.proc) >= kClass; }, 30.0)) << s.proc.err();
    std::atomic<int> served{0};
    std::vector<std::thread> viewers;
    for (int sock : together.socks)
        viewers.emplace_back([&served, sock] {
            if (finish_handshake(sock)) served++;
        });
    for (auto &t : viewers) t.join();
    EXPECT_EQ(served.load(), kClass) << s.proc.err().substr(0, 4000);
    EXPECT_EQ(s.proc.err().find("connections are still in their handshake."), std::string::npos);
}

// More idle connections than select() can watch: the server keeps a
// bounded number of them, closes the rest at once, and keeps serving.
TEST_P(Accepting, IdleCrowdLeavesViewersServed) {
    allow_descriptors(4096);
    Picture pic(0x0000ff);
    Server s(pic, GetParam());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LiveViewer watching(s.port);
    ASSERT_TRUE(watching.ok()) << s.proc.err();
    ASSERT_TRUE(watching.pump_until([&] { return watching.at(10, 10) == 0x0000ff; }, 10.0));

    constexpr int kCrowd = 1100;
    IdleCrowd crowd(s.port, kCrowd, [&] { return connections_seen(s.proc); });
    ASSERT_TRUE(wait_until([&] {
        return connections_seen(s.proc) >= kCrowd + 1 || !running(s.proc.pid());
    }, 60.0));
    ASSERT_TRUE(running(s.proc.pid()))
        << connections_seen(s.proc) << " seen\n" << s.proc.err().substr(0, 4000);
    EXPECT_NE(s.proc.err().find("connections are still in their handshake.\n"), std::string::npos);

    // The viewer that was already there still gets the screen's changes.
    pic.fill(0x00ff00);
    EXPECT_TRUE(watching.pump_until([&] { return watching.at(10, 10) == 0x00ff00; }, 15.0))
        << s.proc.err().substr(s.proc.err().size() > 4000 ? s.proc.err().size() - 4000 : 0);

    crowd.leave();
    EXPECT_TRUE(new_viewer_gets_in(s.port)) << s.proc.err().substr(0, 4000);
    ExitInfo e = s.stop();
    EXPECT_TRUE(e.exited) << "signal " << e.signal;
}

// With -accept every connection runs a command; a peer that connects and
// hangs up faster than that must not keep the server accepting until the
// connections already gone fill every descriptor.
TEST_P(Accepting, ConnectAndHangUpLoopUnderAcceptCommand) {
    allow_descriptors(4096);
    Picture pic(0xff0000);
    Server s(pic, GetParam(), {"-accept", "true"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        // Many connections under way at once, all hung up after a moment,
        // so that the server's listen queue never runs dry: the ones made
        // by then hang up in order, the others (their SYN dropped while the
        // queue was full) are given up on.
        sockaddr_in a = loopback(s.port);
        std::vector<pollfd> flight(64);
        while (!stop) {
            for (pollfd &p : flight) {
                p = {socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), POLLOUT, 0};
                if (p.fd >= 0) connect(p.fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
            }
            poll(flight.data(), flight.size(), 1);
            for (const pollfd &p : flight) {
                if (p.fd >= 0) close(p.fd);
            }
        }
    });
    // Well past the descriptors select() can hold, unless the server is gone.
    bool seen = wait_until([&] {
        return connections_seen(s.proc) >= 1500 || !running(s.proc.pid());
    }, 60.0);
    stop = true;
    peer.join();
    EXPECT_TRUE(seen) << connections_seen(s.proc) << " seen";
    ASSERT_TRUE(running(s.proc.pid())) << s.proc.err().substr(0, 4000);
    EXPECT_TRUE(new_viewer_gets_in(s.port)) << s.proc.err().substr(0, 4000);
    ExitInfo e = s.stop();
    EXPECT_TRUE(e.exited) << "signal " << e.signal;
}

// A browser (noVNC from the -httpdir pages) sends its WebSocket upgrade a
// moment after it connects. While the HTTP service is on the server waits
// for it; without it a VNC viewer is never kept waiting and a peer that
// speaks late is taken for one.
TEST_P(Accepting, LateWebSocketUpgradeIsTakenWhileHttpIsOn) {
    struct Row { const char *name; bool http; std::string answer; };
    const Row rows[] = {
        {"http on", true, "HTTP/1.1 101 Switching Protocols\r\n"},
        {"http off", false, "RFB 003.008\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Picture pic(0x0000ff);
        TempDir web;
        std::vector<std::string> extra;
        if (row.http) extra = {"-httpdir", web.path(), "-httpport", std::to_string(free_loopback_port())};
        Server s(pic, GetParam(), extra);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        for (int round = 0; round < 3; ++round) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a = loopback(s.port);
            ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::string upgrade =
                "GET /websockify HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n"
                "Upgrade: websocket\r\n"
                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n\r\n";
            ASSERT_EQ(send(c, upgrade.data(), upgrade.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(upgrade.size()));
            std::string got;
            while (got.size() < row.answer.size()) {
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0) break;
                char buf[256];
                ssize_t n = recv(c, buf, std::min(sizeof buf, row.answer.size() - got.size()), 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            close(c);
            EXPECT_EQ(got, row.answer) << "round " << round << "\n" << s.proc.err();
        }
        // A VNC viewer still gets in, after the wait for its first bytes.
        EXPECT_TRUE(fetch_frame(s.port).ok);
        ExitInfo e = s.stop();
        EXPECT_TRUE(e.exited);
    }
}

INSTANTIATE_TEST_SUITE_P(Pumps, Accepting, ::testing::ValuesIn(kPumps),
                         [](const auto &info) {
                             return std::string(info.param[0] == '-' ? info.param + 1 : info.param);
                         });

}  // namespace
