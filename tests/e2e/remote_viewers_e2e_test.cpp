// Remote control of who may connect and what viewers get, as an admin
// meets it: a running server, tavelo -R / -Q through its connect file, and
// real viewers that are let in or refused, offered another protocol
// version, called back, or shown a changed picture.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/live_viewer.h"
#include "support/process.h"
#include "support/rfb_socket.h"
#include "support/viewer.h"

namespace {

// 64x48 at 32 bits: the left half blue, the right half green, so that a
// mirrored picture can be told from the source.
std::string left_right_picture() {
    std::string px;
    for (int y = 0; y < 48; y++) {
        for (int x = 0; x < 64; x++) {
            px += x < 32 ? std::string("\xff\0\0\0", 4) : std::string("\0\xff\0\0", 4);
        }
    }
    return px;
}

constexpr uint32_t kBlue = 0x0000ff, kGreen = 0x00ff00;

// A served raw framebuffer with its connect file in a temp dir.
struct Controlled {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    std::string fb = dir.file("fb.raw", left_right_picture());
    PortServer server;
    explicit Controlled(std::vector<std::string> extra = {})
        : server({"-listen", "127.0.0.1", "-forever"}, words(std::move(extra))) {}
    std::vector<std::string> words(std::vector<std::string> extra) {
        std::vector<std::string> w = {"-rawfb", "map:" + fb + "@64x48x32", "-connect", cf};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }
    // A command, waiting for the server to have run it.
    std::string remote(const std::string &cmd) const {
        RunResult r = run_tavelo({"-connect", cf, "-R", cmd, "-sync"}, 30.0);
        if (r.out.empty()) {
            std::string log = server.proc.err();
            ADD_FAILURE() << cmd << ": " << r.err << "\nserver: "
                          << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        }
        return r.out;
    }
    // A command sent while a viewer stays connected and keeps reading: a
    // new viewer that leaves the server's first updates unanswered holds
    // the server in its link measurement for seconds.
    std::string remote_viewed(const std::string &cmd, LiveViewer &v) const {
        TaveloProcess client({"-connect", cf, "-R", cmd, "-sync"});
        v.pump_until([&] { return !client.out().empty(); }, 30.0, 20000);
        client.wait(10);
        return client.out();
    }
    std::string query(const std::string &item) const {
        return run_tavelo({"-connect", cf, "-Q", item}, 30.0).out;
    }
};

bool admitted(const Controlled &c) { return fetch_frame(c.server.port, 5.0).ok; }

class RemoteAdmission : public ::testing::TestWithParam<const char *> {};

// The access rules a command changes decide about the next viewer at once.
TEST_P(RemoteAdmission, CommandsDecideWhoIsLetIn) {
    std::vector<std::string> extra;
    if (*GetParam()) extra.push_back(GetParam());
    Controlled c(extra);
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    ASSERT_TRUE(admitted(c)) << c.server.proc.err();

    EXPECT_EQ(c.remote("deny"), "ack=1\n");
    EXPECT_FALSE(admitted(c));
    EXPECT_TRUE(c.server.proc.wait_for_err("check_access: new connections are currently blocked.", 5.0));
    EXPECT_EQ(c.remote("unlock"), "ack=1\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();

    EXPECT_EQ(c.remote("allow:10.0.0.2"), "ack=1\n");
    EXPECT_FALSE(admitted(c));
    // one viewer from the once-only entry, then the list alone again
    EXPECT_EQ(c.remote("allowonce:127.0.0.1"), "ack=1\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_FALSE(admitted(c));
    EXPECT_EQ(c.remote("allow:+127.0.0.1"), "ack=1\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_EQ(c.query("allow"), "ans=allow:10.0.0.2,127.0.0.1\n");
    EXPECT_EQ(c.remote("allow:-127.0.0.1"), "ack=1\n");
    EXPECT_FALSE(admitted(c));
    EXPECT_TRUE(c.server.stop().exited);
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteAdmission, ::testing::Values("", "-threads"),
                         [](const auto &info) {
                             return std::string(*info.param ? "threads" : "plain");
                         });

// Moving the listening socket to another interface and back keeps the port
// and lets viewers in on it.
TEST(RemoteListening, ListenersOpenAgainOnTheSamePort) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    EXPECT_EQ(c.remote("nolocalhost"), "ack=1\n");
    EXPECT_EQ(c.query("localhost,listen,allow"), "ans=localhost:0,ans=listen:,ans=allow:\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_EQ(c.remote("listen:127.0.0.1"), "ack=1\n");
    EXPECT_EQ(c.query("allow"), "ans=allow:127.0.0.1\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_EQ(c.remote("no6"), "ack=1\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_EQ(c.remote("listen:nosuchhost.invalid"), "ack=1\n");
    EXPECT_TRUE(c.server.proc.wait_for_err("invalid listen string: nosuchhost.invalid", 5.0));
    EXPECT_EQ(c.query("listen"), "ans=listen:127.0.0.1\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    std::string port = std::to_string(c.server.port);
    EXPECT_GE(count_of(c.server.proc.err(), "reset_rfbport: setting rfbport " + port + " -> " + port),
              3u)
        << c.server.proc.err();
    EXPECT_TRUE(c.server.stop().exited);
}

std::string read_version(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < 12 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[12];
            ssize_t r = read(fd, buf, 12 - got.size());
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
    }
    close(fd);
    return got;
}

TEST(RemoteViewers, NewViewersAreOfferedTheVersionSet) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    EXPECT_EQ(read_version(c.server.port), "RFB 003.008\n");
    EXPECT_EQ(c.remote("rfbversion:3.3"), "ack=1\n");
    EXPECT_EQ(c.query("rfbversion"), "ans=rfbversion:3.3\n");
    EXPECT_EQ(read_version(c.server.port), "RFB 003.003\n");
    EXPECT_EQ(c.remote("rfbversion:bad"), "ack=1\n");
    EXPECT_EQ(read_version(c.server.port), "RFB 003.003\n");
    EXPECT_TRUE(c.server.stop().exited);
}

// "connect:" calls a listening viewer, which then gets the picture.
TEST(RemoteViewers, ConnectReachesAListeningViewer) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 2), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);

    TaveloProcess client({"-connect", c.cf, "-R", "connect:127.0.0.1:" + std::to_string(port),
                          "-sync"});
    ReverseFrame r = accept_reverse_frame(fd, 15.0);
    ExitInfo e = client.wait(30);
    close(fd);
    EXPECT_TRUE(r.connected) << c.server.proc.err();
    ASSERT_TRUE(r.frame.ok) << r.frame.error << "\n" << c.server.proc.err();
    EXPECT_EQ(r.frame.width, 64);
    EXPECT_EQ(r.frame.at(20, 30), kBlue);   // away from the cursor in the corner
    EXPECT_EQ(r.frame.at(50, 30), kGreen);
    EXPECT_TRUE(e.exited && e.status == 0) << client.err();
    EXPECT_EQ(client.out(), "ack=1\n");
    EXPECT_TRUE(c.server.proc.wait_for_err("/127.0.0.1 OK", 5.0))
        << c.server.proc.err();
    EXPECT_TRUE(c.server.stop().exited);
}

// Requests may not give the server commands of their own to run.
TEST(RemoteViewers, CommandsForViewersStayRefused) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    EXPECT_EQ(c.remote("accept:touch " + c.dir.path() + "/ran"), "ack=1\n");
    EXPECT_EQ(c.remote("proxy:ssh://me@gate"), "ack=1\n");
    EXPECT_EQ(c.query("accept,proxy"), "ans=accept:,ans=proxy:\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_TRUE(c.server.proc.wait_for_err("unsafe: ssh://me@gate", 5.0)) << c.server.proc.err();
    EXPECT_NE(c.server.proc.err().find("unsafe: touch"), std::string::npos);
    EXPECT_FALSE(std::ifstream(c.dir.path() + "/ran").good());
    EXPECT_TRUE(c.server.stop().exited);
}

// A loopback connection that went through the RFB handshake and then only
// waits; -1 when it failed.
int handshaken_viewer(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !rfb_handshake(fd).failed_step.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closed the connection within the time.
bool closed_by_server(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return false;
    char b;
    return recv(fd, &b, 1, MSG_PEEK) == 0;
}

// Without sharing a second viewer is turned away while the first one
// stays (the server keeps connected viewers); with sharing both are served.
TEST(RemoteViewers, SharingDecidesWhetherASecondViewerGetsIn) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    EXPECT_EQ(c.remote("noshared"), "ack=1\n");
    int first = handshaken_viewer(c.server.port);
    ASSERT_GE(first, 0) << c.server.proc.err();
    EXPECT_FALSE(admitted(c));
    EXPECT_TRUE(c.server.proc.wait_for_err("refusing new client 127.0.0.1", 5.0))
        << c.server.proc.err();
    EXPECT_FALSE(closed_by_server(first, 1.0));

    EXPECT_EQ(c.remote("shared"), "ack=1\n");
    EXPECT_EQ(c.query("shared,noshared"), "ans=shared:1,ans=noshared:0\n");
    EXPECT_TRUE(admitted(c)) << c.server.proc.err();
    EXPECT_FALSE(closed_by_server(first, 1.0));
    close(first);
    EXPECT_TRUE(c.server.stop().exited);
}

// The sign of the viewer's number in each "Keysym" line of a -pipeinput
// stream: negative for input the server refused.
std::vector<int> keysym_clients(const std::string &path) {
    std::ifstream in(path);
    std::vector<int> out;
    std::string word;
    int client = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        if (l >> word >> client && word == "Keysym") out.push_back(client);
    }
    return out;
}

// A connected viewer's keys are refused from the moment viewonly is set,
// and taken again after noviewonly.
TEST(RemoteViewers, ViewOnlyHoldsBackAConnectedViewersInput) {
    TempDir out;
    std::string stream = out.path() + "/stream.txt";
    Controlled c({"-pipeinput", "cat > " + stream});
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    ViewerSession v(c.server.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << c.server.proc.err();
    auto press = [&](uint32_t key, size_t lines) {
        v.key(key, true);
        for (int k = 0; k < 100 && keysym_clients(stream).size() < lines; k++) v.pump(0.05);
    };
    auto command = [&](const std::string &cmd) {
        TaveloProcess client({"-connect", c.cf, "-R", cmd, "-sync"});
        for (int k = 0; k < 300 && client.out().empty(); k++) v.pump(0.05);
        client.wait(10);
        return client.out();
    };
    press(0x61, 1);
    EXPECT_EQ(command("viewonly"), "ack=1\n");
    press(0x62, 2);
    EXPECT_EQ(command("noviewonly"), "ack=1\n");
    press(0x63, 3);
    std::vector<int> clients = keysym_clients(stream);
    ASSERT_EQ(clients.size(), 3u) << c.server.proc.err();
    EXPECT_GT(clients[0], 0);
    EXPECT_EQ(clients[1], -clients[0]);
    EXPECT_EQ(clients[2], clients[0]);
    EXPECT_TRUE(c.server.stop().exited);
}

std::vector<std::string> mode_words(const char *mode) {
    if (!*mode) return {};
    return {mode};
}

// The screen changes reach a viewer whether the main loop serves it or
// the library's own threads do.
class RemoteScreen : public ::testing::TestWithParam<const char *> {};

// A viewer sees a blackout appear and go again.
TEST_P(RemoteScreen, BlackoutsComeAndGoForAConnectedViewer) {
    Controlled c(mode_words(GetParam()));
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    LiveViewer v(c.server.port, true);
    ASSERT_TRUE(v.ok()) << c.server.proc.err();
    ASSERT_TRUE(v.pump_until([&] { return v.at(20, 20) == kBlue; }, 10.0)) << c.server.proc.err();
    EXPECT_EQ(c.remote_viewed("blackout:+8x8+16+16", v), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.at(20, 20) == 0; }, 10.0)) << c.server.proc.err();
    EXPECT_EQ(v.at(30, 30), kBlue);
    EXPECT_EQ(c.query("blackout"), "ans=blackout:8x8+16+16\n");
    EXPECT_EQ(c.remote_viewed("blackout:-8x8+16+16", v), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.at(20, 20) == kBlue; }, 10.0)) << c.server.proc.err();
    EXPECT_TRUE(c.server.stop().exited);
}

// A new rotation rebuilds the framebuffer; the connected viewer gets the
// mirrored picture.
TEST_P(RemoteScreen, RotationReachesAConnectedViewer) {
    Controlled c(mode_words(GetParam()));
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    LiveViewer v(c.server.port, true);
    ASSERT_TRUE(v.ok()) << c.server.proc.err();
    ASSERT_TRUE(v.pump_until([&] { return v.at(20, 30) == kBlue; }, 10.0)) << c.server.proc.err();
    EXPECT_EQ(c.remote_viewed("rotate:x", v), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.at(20, 30) == kGreen && v.at(50, 30) == kBlue; }, 10.0))
        << c.server.proc.err();
    EXPECT_EQ(c.query("rotate"), "ans=rotate:x\n");
    EXPECT_TRUE(c.server.stop().exited);
}

INSTANTIATE_TEST_SUITE_P(Modes, RemoteScreen, ::testing::Values("", "-threads"),
                         [](const auto &info) {
                             return std::string(*info.param ? "threads" : "plain");
                         });

}  // namespace
