// A GUI beside a running tavelo: it asks through tavelo -R for a socket of
// its own, then sends requests on it and hears of viewers as they come and
// go.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/live_viewer.h"
#include "support/process.h"

namespace {

// The GUI's end: a loopback listener the server connects back to, and the
// lines it reads from that connection.
class Gui {
public:
    Gui() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 2);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~Gui() {
        if (conn_ >= 0) close(conn_);
        close(listen_);
    }
    int port() const { return port_; }
    bool accept_within(int ms) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        conn_ = accept(listen_, nullptr, nullptr);
        return conn_ >= 0;
    }
    bool send(const std::string &s) { return write(conn_, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
    // The next line (without its "\n"), or "(none)" when none comes in time.
    std::string line(double seconds = 10.0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "(none)";
            pollfd p{conn_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(none)";
            char b[4096];
            ssize_t r = read(conn_, b, sizeof b);
            if (r <= 0) return "(closed)";
            buf_.append(b, static_cast<size_t>(r));
        }
    }

private:
    int listen_ = -1, conn_ = -1, port_ = 0;
    std::string buf_;
};

struct Served {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\x30'));
    PortServer server{{"-listen", "127.0.0.1", "-forever", "-shared"},
                      {"-rawfb", "map:" + fb + "@64x48x32", "-desktop", "GuiDesk", "-connect", cf}};
    RunResult remote(const std::string &cmd) const {
        return run_tavelo({"-connect", cf, "-R", cmd, "-sync"}, 30.0);
    }
};

TEST(RemoteGuiSockets, GuiTalksOverItsSocketAndHearsOfViewers) {
    Served s;
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    Gui gui;
    RunResult r = s.remote("client_info_sock:127.0.0.1:" + std::to_string(gui.port()) + ":Ck9");
    EXPECT_EQ(r.out, "ack=1\n") << r.err;
    ASSERT_TRUE(gui.accept_within(10000)) << s.server.proc.err();
    EXPECT_EQ(gui.line(), "COOKIE:Ck9");
    EXPECT_EQ(gui.line(), "none");
    EXPECT_EQ(gui.line(), "none");
    EXPECT_EQ(gui.line(), "");   // no viewer yet

    // Two requests in one write, a line that is no request, a change.
    ASSERT_TRUE(gui.send("qry=ping\r\ncmd=noop\nnot a request\ncmd=flashcmap\nqry=flashcmap\n"));
    EXPECT_EQ(gui.line(), "ans=ping:GuiDesk");
    EXPECT_EQ(gui.line(), "ack=1");
    EXPECT_EQ(gui.line(), "ack=1");
    EXPECT_EQ(gui.line(), "ans=flashcmap:1");
    // The change is the server's: the connect file sees it too.
    RunResult q = run_tavelo({"-connect", s.cf, "-Q", "flashcmap"}, 30.0);
    EXPECT_EQ(q.out, "ans=flashcmap:1\n") << q.err;

    {
        auto viewer = std::make_unique<LiveViewer>(s.server.port);
        ASSERT_TRUE(viewer->ok());
        viewer->pump_until([] { return false; }, 0.5);
        std::string l = gui.line();
        EXPECT_EQ(l.rfind("clients:", 0), 0u) << l;
        EXPECT_NE(l.find("127.0.0.1"), std::string::npos) << l;
        // Served while the server measures the new viewer's link.
        for (int k = 0; k < 40 && s.server.proc.err().find("client_set_net:") == std::string::npos; k++)
            viewer->pump_until([] { return false; }, 0.1);
    }
    EXPECT_EQ(gui.line(), "clients:none") << s.server.proc.err();
    EXPECT_NE(s.server.proc.err().find("client_info_sock to: 127.0.0.1:" + std::to_string(gui.port())),
              std::string::npos);
    EXPECT_TRUE(s.server.stop().exited);
}

// A request that would send the server to a host off its loopback is
// refused: no connection is made, and the server goes on.
TEST(RemoteGuiSockets, NonLoopbackGuiIsRefused) {
    Served s;
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    Gui gui;
    // 0.0.0.0 would reach this machine, yet is not its loopback.
    RunResult r = s.remote("client_info_sock:0.0.0.0:" + std::to_string(gui.port()) + ":Ck9");
    EXPECT_EQ(r.out, "ack=1\n") << r.err;
    EXPECT_TRUE(s.server.proc.wait_for_err("client_info_sock: refusing a host", 5.0)) << s.server.proc.err();
    EXPECT_FALSE(gui.accept_within(500));
    RunResult ping = run_tavelo({"-connect", s.cf, "-Q", "ping"}, 30.0);
    EXPECT_EQ(ping.out, "ans=ping:GuiDesk\n") << ping.err;
    EXPECT_TRUE(s.server.stop().exited);
}

}  // namespace
