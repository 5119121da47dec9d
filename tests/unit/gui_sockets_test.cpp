// The GUI sockets inside the server: which GUI gets a slot, what each is
// sent, and the tray file, with GUIs that are loopback listeners of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "connections/settings.h"
#include "control/settings.h"
#include "framebuffer/settings.h"
#include "support/log_capture.h"

namespace {

// A GUI waiting on a loopback port for the server to connect.
struct GuiListener {
    int fd = -1, port = 0, conn = -1;
    GuiListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 4);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~GuiListener() {
        if (conn >= 0) close(conn);
        close(fd);
    }
    bool accept_within(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        conn = accept(fd, nullptr, nullptr);
        return conn >= 0;
    }
    // What arrives within ms; "EOF" appended when the server closed.
    std::string read_within(int ms) {
        std::string out;
        for (;;) {
            pollfd p{conn, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return out;
            char buf[4096];
            ssize_t r = read(conn, buf, sizeof buf);
            if (r <= 0) return out + "EOF";
            out.append(buf, static_cast<size_t>(r));
            ms = 50;
        }
    }
    std::string target(const std::string &cookie) const {
        return "127.0.0.1:" + std::to_string(port) + ":" + cookie;
    }
};

class GuiSockets : public ::testing::Test {
protected:
    void SetUp() override {
        memcpy(saved_socks_, icon_mode_socks, sizeof saved_socks_);
        for (int &s : icon_mode_socks) s = -1;
        saved_fh_ = icon_mode_fh;
        icon_mode_fh = nullptr;
        saved_screen_ = screen;
        screen = nullptr;   // no viewers: an empty list
        saved_name_ = rfb_desktop_name;
        rfb_desktop_name = nullptr;
    }
    void TearDown() override {
        for (int s : icon_mode_socks)
            if (s >= 0) close(s);
        memcpy(icon_mode_socks, saved_socks_, sizeof saved_socks_);
        if (icon_mode_fh) fclose(icon_mode_fh);
        icon_mode_fh = saved_fh_;
        screen = saved_screen_;
        rfb_desktop_name = saved_name_;
    }
    int used_slots() const {
        int n = 0;
        for (int s : icon_mode_socks) n += s >= 0;
        return n;
    }

private:
    int saved_socks_[16];
    FILE *saved_fh_ = nullptr;
    rfbScreenInfoPtr saved_screen_ = nullptr;
    char *saved_name_ = nullptr;
};

TEST_F(GuiSockets, GuiIsGreetedWithItsCookieAndTheViewerList) {
    GuiListener gui;
    start_client_info_sock(gui.target("Kx1").c_str());
    ASSERT_TRUE(gui.accept_within(2000));
    EXPECT_EQ(gui.read_within(500), "COOKIE:Kx1\nnone\nnone\n\n");
    EXPECT_EQ(used_slots(), 1);
}

// Requests that name no GUI, or a GUI off this machine's loopback: nothing is
// connected and the log says why.
TEST_F(GuiSockets, BadSpecsConnectNothing) {
    GuiListener gui;
    const std::string port = std::to_string(gui.port);
    const struct {
        std::string target, log;
    } rows[] = {
        {":" + port + ":cookie", "malformed client_info_sock: :" + port + ":cookie"},
        {"127.0.0.1:0:cookie", "malformed client_info_sock: 127.0.0.1:0:cookie"},
        {"127.0.0.1:12x:cookie", "malformed client_info_sock: 127.0.0.1:12x:cookie"},
        {"127.0.0.1:" + port, "malformed client_info_sock: 127.0.0.1:" + port},
        {"127.0.0.1:70000:cookie", "malformed client_info_sock: 127.0.0.1:70000:cookie"},
        // 0.0.0.0 reaches this machine, but not as loopback: refused, so
        // the listener below never sees a connection.
        {"0.0.0.0:" + port + ":cookie", "refusing a host that is not this machine's loopback: 0.0.0.0"},
    };
    for (const auto &r : rows) {
        captured_log.clear();
        {
            LogCapture log;
            start_client_info_sock(r.target.c_str());
        }
        EXPECT_NE(captured_log.find(r.log), std::string::npos) << r.target << "\n" << captured_log;
        EXPECT_EQ(used_slots(), 0) << r.target;
    }
    EXPECT_FALSE(gui.accept_within(200));
}

TEST_F(GuiSockets, LocalhostByNameIsLoopback) {
    GuiListener gui;
    std::string where = "localhost:" + std::to_string(gui.port) + ":c";
    start_client_info_sock(where.c_str());
    ASSERT_TRUE(gui.accept_within(2000));
    EXPECT_EQ(gui.read_within(500), "COOKIE:c\nnone\nnone\n\n");
}

// An address list as a resolver gives it, from numeric addresses.
struct AddrList {
    std::vector<sockaddr_storage> addrs;
    std::vector<addrinfo> infos;
    explicit AddrList(const std::vector<std::string> &numeric) : addrs(numeric.size()), infos(numeric.size()) {
        for (size_t i = 0; i < numeric.size(); i++) {
            addrinfo &ai = infos[i];
            if (numeric[i].find(':') != std::string::npos) {
                auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addrs[i]);
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, numeric[i].c_str(), &in6->sin6_addr);
                ai.ai_family = AF_INET6;
                ai.ai_addrlen = sizeof *in6;
            } else {
                auto *in = reinterpret_cast<sockaddr_in *>(&addrs[i]);
                in->sin_family = AF_INET;
                inet_pton(AF_INET, numeric[i].c_str(), &in->sin_addr);
                ai.ai_family = AF_INET;
                ai.ai_addrlen = sizeof *in;
            }
            ai.ai_addr = reinterpret_cast<sockaddr *>(&addrs[i]);
            ai.ai_next = i + 1 < numeric.size() ? &infos[i + 1] : nullptr;
        }
    }
    const addrinfo *head() const { return infos.empty() ? nullptr : &infos[0]; }
};

// A name may resolve to ::1 before 127.0.0.1 (Debian's /etc/hosts gives
// localhost both): every loopback address is kept, IPv4 first, and nothing
// that leaves the machine.
TEST(GuiLoopback, EveryLoopbackAddressIsKeptIpv4First) {
    struct Case {
        std::vector<std::string> resolved, kept;
    } cases[] = {
        {{"::1", "127.0.0.1"}, {"127.0.0.1", "::1"}},
        {{"127.0.0.1"}, {"127.0.0.1"}},
        {{"::1"}, {"::1"}},
        {{"127.0.1.1", "127.0.0.1", "127.0.1.1"}, {"127.0.1.1", "127.0.0.1"}},
        {{"192.0.2.7", "::1", "2001:db8::1"}, {"::1"}},
        {{"192.0.2.7"}, {}},
    };
    for (const Case &c : cases) {
        AddrList list(c.resolved);
        EXPECT_EQ(loopback_addresses(list.head()), c.kept) << c.resolved.front();
    }
}

// Sixteen GUIs fill the slots; the seventeenth takes the oldest (the first
// of equal start times), whose connection is closed.
TEST_F(GuiSockets, SeventeenthGuiTakesTheOldestSlot) {
    std::vector<GuiListener> guis(17);
    for (int k = 0; k < 16; k++) {
        start_client_info_sock(guis[k].target("c" + std::to_string(k)).c_str());
        ASSERT_TRUE(guis[k].accept_within(2000)) << k;
        guis[k].read_within(100);
    }
    EXPECT_EQ(used_slots(), 16);
    int first = icon_mode_socks[0];
    start_client_info_sock(guis[16].target("last").c_str());
    ASSERT_TRUE(guis[16].accept_within(2000));
    EXPECT_EQ(used_slots(), 16);
    EXPECT_NE(icon_mode_socks[0], first);
    EXPECT_EQ(guis[0].read_within(500), "EOF");
    // The line for everyone reaches the newcomer, not the one it replaced.
    guis[16].read_within(200);
    send_client_info(const_cast<char *>("clients:none"));
    EXPECT_EQ(guis[16].read_within(500), "clients:none\n");
    EXPECT_EQ(guis[1].read_within(500), "clients:none\n");
}

// The viewer-list line goes to the tray file and every GUI; a GUI that went
// away loses its slot and the others are still served.
TEST_F(GuiSockets, ViewerListReachesTrayFileAndLiveGuis) {
    GuiListener a, b;
    start_client_info_sock(a.target("a").c_str());
    ASSERT_TRUE(a.accept_within(2000));
    start_client_info_sock(b.target("b").c_str());
    ASSERT_TRUE(b.accept_within(2000));
    a.read_within(100);
    b.read_within(100);
    icon_mode_fh = tmpfile();
    ASSERT_NE(icon_mode_fh, nullptr);

    send_client_info(const_cast<char *>("clients:host1,host2"));
    send_client_info(const_cast<char *>(""));   // nothing
    close(b.conn);
    b.conn = -1;
    // The first write to a closed peer may still succeed; the next fails.
    for (int k = 0; k < 3 && used_slots() == 2; k++) send_client_info(const_cast<char *>("clients:none"));
    EXPECT_EQ(used_slots(), 1);
    EXPECT_EQ(a.read_within(500).substr(0, 35), "clients:host1,host2\nclients:none\n");

    rewind(icon_mode_fh);
    char buf[256] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, icon_mode_fh);
    EXPECT_EQ(std::string(buf, n).substr(0, 33), "clients:host1,host2\nclients:none\n");
}

// A GUI that stops reading is dropped after a bounded wait instead of
// stopping the server's loop; the others are still served.
TEST_F(GuiSockets, GuiThatStopsReadingIsDropped) {
    GuiListener stalled, live;
    start_client_info_sock(stalled.target("s").c_str());
    ASSERT_TRUE(stalled.accept_within(2000));
    start_client_info_sock(live.target("l").c_str());
    ASSERT_TRUE(live.accept_within(2000));
    live.read_within(100);
    std::string big(1 << 20, 'x');
    big = "clients:" + big;
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < 20 && used_slots() == 2; k++) {
        send_client_info(&big[0]);
        live.read_within(20);   // the live GUI keeps reading
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(used_slots(), 1);
    EXPECT_LT(s, 30.0);
    send_client_info(const_cast<char *>("clients:none"));
    std::string tail = live.read_within(2000);
    EXPECT_NE(tail.find("clients:none\n"), std::string::npos);
}

// Requests on a GUI socket get a line each; other lines get nothing.
TEST_F(GuiSockets, RequestLinesAreAnsweredInOrder) {
    GuiListener gui;
    start_client_info_sock(gui.target("k").c_str());
    ASSERT_TRUE(gui.accept_within(2000));
    gui.read_within(100);
    const char req[] = "qry=ping\r\nhello there\ncmd=noop\n\n";
    ASSERT_EQ(write(gui.conn, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
    std::string got;
    for (int k = 0; k < 20 && got.size() < 20; k++) {
        check_gui_inputs();
        got += gui.read_within(50);
    }
    EXPECT_EQ(got, "ans=ping:unknown\nack=1\n");
    // The GUI closes: its slot is freed.
    close(gui.conn);
    gui.conn = -1;
    for (int k = 0; k < 20 && used_slots(); k++) {
        check_gui_inputs();
        usleep(10000);
    }
    EXPECT_EQ(used_slots(), 0);
}

}  // namespace
