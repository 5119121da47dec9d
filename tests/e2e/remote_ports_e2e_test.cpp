// The port, web-service, password and capture-source keywords as an admin
// meets them: a running server, a second tavelo -R / -Q, and viewers and
// web clients that see where the server listens and what it serves.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/live_viewer.h"
#include "support/process.h"
#include "support/stalled_viewer.h"
#include "support/viewer.h"

namespace {

std::string fill(int w, int h, char byte) { return std::string(static_cast<size_t>(w) * h * 4, byte); }

// A served 64x48 raw framebuffer of grey 0x40 with its connect file.
struct Served {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    std::string fb = dir.file("fb.raw", fill(64, 48, '\x40'));
    PortServer server;
    explicit Served(std::vector<std::string> extra = {}, const TaveloProcess::Options &o = {})
        : server({"-listen", "127.0.0.1", "-forever"}, words(extra), o) {}
    std::vector<std::string> words(std::vector<std::string> extra) {
        std::vector<std::string> w = {"-rawfb", "map:" + fb + "@64x48x32", "-desktop", "Zdesk",
                                      "-connect", cf};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }
    // tavelo -connect FILE followed by the words; a viewer, when given, is
    // kept answering meanwhile (the server measures the link with round trips).
    std::string ask(std::vector<std::string> w, LiveViewer *v = nullptr) const {
        w.insert(w.begin(), {"-connect", cf});
        TaveloProcess p(w);
        auto answered = [&] { return p.out().find('\n') != std::string::npos; };
        if (v) {
            v->pump_until(answered, 20.0);
        } else {
            for (int k = 0; k < 400 && !answered(); k++)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        p.wait(10);
        return p.out();
    }
};

// Overwrites a source file in place, as a running program would draw.
void repaint(const std::string &path, char byte) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string px = fill(64, 48, byte);
    ASSERT_EQ(pwrite(fd, px.data(), px.size(), 0), static_cast<ssize_t>(px.size()));
    close(fd);
}

// The first line a web server at 127.0.0.1:port sends for path; "" when
// nothing listens there or nothing comes back in time.
std::string http_status(int port, const std::string &path) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return "";
    }
    std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    while (got.find('\n') == std::string::npos && got.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got.substr(0, got.find_first_of("\r\n"));
}

// A loopback port that another program listens on for the object's life.
struct BusyPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    BusyPort() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd, 1) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~BusyPort() { close(fd); }
};

// After rfbport:N new viewers reach the server on N and no longer on the
// old port; a viewer already connected stays served.
// Without and with a thread per viewer: the listener is ours in both.
class ServingModes : public ::testing::TestWithParam<const char *> {
protected:
    std::vector<std::string> mode(std::vector<std::string> w) const {
        if (*GetParam()) w.push_back(GetParam());
        return w;
    }
};

TEST_P(ServingModes, RfbportMovesTheListener) {
    Served s(mode({"-shared"}));
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    int old_port = s.server.port;
    int new_port = free_loopback_port();
    LiveViewer v(old_port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x404040; }, 10.0));

    EXPECT_EQ(s.ask({"-Q", "rfbport"}, &v), "ans=rfbport:" + std::to_string(old_port) + "\n");
    EXPECT_EQ(s.ask({"-R", "rfbport:" + std::to_string(new_port), "-sync"}, &v), "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("reset_rfbport: setting rfbport " +
                                               std::to_string(old_port) + " -> " +
                                               std::to_string(new_port) + ".",
                                           5.0))
        << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "rfbport"}, &v), "ans=rfbport:" + std::to_string(new_port) + "\n");

    ViewerFrame moved = fetch_frame(new_port);
    EXPECT_TRUE(moved.ok) << moved.error << "\n" << s.server.proc.err();
    if (moved.ok) EXPECT_EQ(moved.at(50, 40), 0x404040u);   // away from the cursor
    EXPECT_FALSE(fetch_frame(old_port, 3.0).ok);
    // The viewer from before the move is still served: it sees the source change.
    repaint(s.fb, '\x60');
    EXPECT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x606060; }, 10.0))
        << s.server.proc.err();

    EXPECT_EQ(s.ask({"-R", "rfbport:" + std::to_string(new_port), "-sync"}, &v), "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("reset_rfbport: unchanged rfbport: " +
                                               std::to_string(new_port), 5.0));
    EXPECT_TRUE(s.server.stop().exited);
}

// A port another program holds cannot be had: the server says so and keeps
// listening where it was, instead of listening nowhere. (-no6: an IPv6
// listener on the new port would otherwise still be had.)
TEST_P(ServingModes, RfbportToABusyPortKeepsTheOldOne) {
    Served s(mode({"-shared", "-no6"}));
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    int old_port = s.server.port;
    BusyPort busy;
    ASSERT_GT(busy.port, 0);
    int busy_port = busy.port;

    EXPECT_EQ(s.ask({"-R", "rfbport:" + std::to_string(busy_port), "-sync"}), "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("reset_rfbport: staying on rfbport " +
                                               std::to_string(old_port) + ".", 5.0))
        << s.server.proc.err();
    EXPECT_NE(s.server.proc.err().find("reset_rfbport: warning could not listen on port: " +
                                       std::to_string(busy_port)),
              std::string::npos);
    EXPECT_EQ(s.ask({"-Q", "rfbport"}), "ans=rfbport:" + std::to_string(old_port) + "\n");
    ViewerFrame still = fetch_frame(old_port);
    EXPECT_TRUE(still.ok) << still.error << "\n" << s.server.proc.err();
    EXPECT_TRUE(s.server.stop().exited);
}

// Turning the web service on at run time on a port another program took
// leaves it off and the server serving; only start-up ends on it.
TEST(RemotePorts, HttpOnABusyPortLeavesTheServerServing) {
    TempDir web;
    web.file("hello.txt", "hello\n");
    int p1 = free_loopback_port();
    Served s({"-httpdir", web.path(), "-httpport", std::to_string(p1), "-no6"});
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    EXPECT_EQ(s.ask({"-R", "httpport:0", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.ask({"-R", "nohttp", "-sync"}), "ack=1\n");
    BusyPort busy;
    ASSERT_GT(busy.port, 0);
    EXPECT_EQ(s.ask({"-R", "httpport:" + std::to_string(busy.port), "-sync"}), "ack=1\n");
    EXPECT_EQ(s.ask({"-R", "http", "-sync"}), "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("http_connections: http service stays off.", 5.0))
        << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "http"}), "ans=http:0\n");
    EXPECT_TRUE(fetch_frame(s.server.port).ok) << s.server.proc.err();
    EXPECT_TRUE(s.server.stop().exited);

    // At start-up the same busy port is a failure to start.
    RunResult r = run_tavelo({"-rawfb", "map:" + s.fb + "@64x48x32", "-listen", "127.0.0.1",
                              "-no6", "-httpdir", web.path(), "-httpport",
                              std::to_string(busy.port)});
    EXPECT_TRUE(r.exit.exited && r.exit.status == 1) << r.err;
    EXPECT_NE(r.err.find("http_connections: failed to listen on http port: " +
                         std::to_string(busy.port)), std::string::npos) << r.err;
}

// The web service follows httpport:, stops with nohttp and comes back
// with http, each time on the port the server answers for.
TEST(RemotePorts, HttpportNohttpAndHttpReListen) {
    TempDir web;
    web.file("hello.txt", "hello\n");
    int p1 = free_loopback_port();
    Served s({"-httpdir", web.path(), "-httpport", std::to_string(p1)});
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    const std::string ok = "HTTP/1.0 200 OK";
    EXPECT_EQ(http_status(p1, "/hello.txt"), ok) << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "http,httpport"}),
              "ans=http:1,ans=httpport:" + std::to_string(p1) + "\n");

    int p2 = free_loopback_port();
    EXPECT_EQ(s.ask({"-R", "httpport:" + std::to_string(p2), "-sync"}), "ack=1\n");
    EXPECT_EQ(http_status(p2, "/hello.txt"), ok) << s.server.proc.err();
    EXPECT_EQ(http_status(p1, "/hello.txt"), "");
    std::string url = s.ask({"-Q", "httpport,http_url"});
    EXPECT_EQ(url.find("ans=httpport:" + std::to_string(p2) + ",aro=http_url:http://"), 0u) << url;
    EXPECT_NE(url.find(":" + std::to_string(p2) + "\n"), std::string::npos) << url;

    EXPECT_EQ(s.ask({"-R", "nohttp", "-sync"}), "ack=1\n");
    EXPECT_EQ(http_status(p2, "/hello.txt"), "");
    EXPECT_EQ(s.ask({"-Q", "http,nohttp"}), "ans=http:0,ans=nohttp:1\n");
    EXPECT_EQ(s.ask({"-R", "nohttp", "-sync"}), "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("already not listening for http connections.", 5.0));

    EXPECT_EQ(s.ask({"-R", "http", "-sync"}), "ack=1\n");
    EXPECT_EQ(http_status(p2, "/hello.txt"), ok) << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "http"}), "ans=http:1\n");
    // A viewer still gets in on the RFB port.
    EXPECT_TRUE(fetch_frame(s.server.port).ok);
    EXPECT_TRUE(s.server.stop().exited);
}

// Outside the tray GUI "passwd:" is no keyword: the viewers' password
// stays what it was, and the value never reaches the log.
TEST(RemotePorts, PasswdOutsideTrayModeLeavesThePassword) {
    Served s({"-passwd", "fullpass"});
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    EXPECT_TRUE(fetch_frame(s.server.port, 10.0, "fullpass").ok);
    EXPECT_EQ(s.ask({"-R", "passwd:Zq7other", "-sync"}), "ack=1\n");
    EXPECT_EQ(s.ask({"-R", "viewpasswd:Zq7other", "-sync"}), "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("command \"viewpasswd:********\"", 5.0))
        << s.server.proc.err();
    ViewerFrame old_pw = fetch_frame(s.server.port, 10.0, "fullpass");
    EXPECT_TRUE(old_pw.ok) << old_pw.error;
    EXPECT_FALSE(fetch_frame(s.server.port, 5.0, "Zq7other").ok);
    EXPECT_EQ(s.server.proc.err().find("Zq7other"), std::string::npos);
    EXPECT_TRUE(s.server.stop().exited);
}

// With -unsafe the capture source can be changed at run time: the viewer
// is sent the new size and the new source's pixels.
TEST_P(ServingModes, RawfbSwitchIsSeenByTheViewer) {
    Served s(mode({"-unsafe"}));
    std::string fb2 = s.dir.file("fb2.raw", fill(32, 24, '\x80'));
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    LiveViewer v(s.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x404040; }, 10.0));

    // A source that is not there leaves the server serving what it served.
    EXPECT_EQ(s.ask({"-R", "rawfb:map:" + s.dir.path() + "/missing@32x24x32", "-sync"}, &v),
              "ack=1\n");
    EXPECT_TRUE(s.server.proc.wait_for_err("keeping the current source", 5.0))
        << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "ping"}, &v), "ans=ping:Zdesk\n");
    EXPECT_EQ(v.width(), 64);

    std::string spec = "map:" + fb2 + "@32x24x32";
    EXPECT_EQ(s.ask({"-R", "rawfb:" + spec, "-sync"}, &v), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.width() == 32 && v.height() == 24 &&
                                          v.at(10, 10) == 0x808080; }, 10.0))
        << v.width() << "x" << v.height() << "\n" << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "rawfb,dpy_x"}, &v), "ans=rawfb:" + spec + ",aro=dpy_x:32\n");
    EXPECT_NE(s.server.proc.err().find("hang on tight, here we go..."), std::string::npos);
    EXPECT_TRUE(s.server.stop().exited);
}

// Under the default safe mode a request for a new source (a command to
// run, another file) is refused and logged; the server, its source and
// its web directory stay as they were. Going back to the default source
// (the console) is still allowed.
TEST(RemoteCaptureSource, SafeModeRefusesNewSources) {
    Served s;
    std::string fb2 = s.dir.file("fb2.raw", fill(32, 24, '\x80'));
    std::string marker = s.dir.path() + "/ran";
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    LiveViewer v(s.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x404040; }, 10.0));

    struct Refused {
        std::string request, logged;
    } rows[] = {
        {"rawfb:setup:touch${IFS}" + marker, "unsafe rawfb setup: setup:touch${IFS}" + marker},
        {"rawfb:map:" + fb2 + "@32x24x32", "unsafe rawfb: map:" + fb2},
        {"httpdir:" + s.dir.path(), "unsafe httpdir: " + s.dir.path()},
    };
    for (const Refused &r : rows) {
        EXPECT_EQ(s.ask({"-R", r.request, "-sync"}, &v), "ack=1\n") << r.request;
        EXPECT_TRUE(s.server.proc.wait_for_err(r.logged, 5.0)) << s.server.proc.err();
    }
    EXPECT_EQ(s.ask({"-Q", "ping,httpdir"}, &v), "ans=ping:Zdesk,ans=httpdir:\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    v.pump_until([] { return false; }, 1.0);
    EXPECT_EQ(v.width(), 64);
    EXPECT_EQ(v.at(10, 10), 0x404040u);
    EXPECT_EQ(s.server.proc.err().find("hang on tight"), std::string::npos);

    EXPECT_EQ(s.ask({"-R", "rawfb:", "-sync"}, &v), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.width() == 1024 && v.height() == 768; }, 15.0))
        << v.width() << "x" << v.height() << "\n" << s.server.proc.err();
    EXPECT_NE(s.server.proc.err().find("restoring per-rawfb settings..."), std::string::npos);
    EXPECT_EQ(s.ask({"-Q", "rawfb"}, &v), "ans=rawfb:console\n");
    EXPECT_TRUE(s.server.stop().exited);
}

// A viewer that stops reading does not hold up a source switch or a port
// move for the viewer that reads, nor the reply to the admin.
TEST_P(ServingModes, StalledViewerHoldsUpNoSwitch) {
    // With threads a rebuild waits for every viewer to take its new size,
    // a second at a time and five times over for one that never will: the
    // waits are shortened, so that the admin's reply comes in its time.
    TaveloProcess::Options o;
    o.env["TAVELO_THREADS_NEW_FB_SLEEP"] = "100";
    Served s(mode({"-unsafe", "-shared"}), o);
    std::string fb2 = s.dir.file("fb2.raw", fill(32, 24, '\x80'));
    ASSERT_TRUE(s.server.ready()) << s.server.proc.err();
    StalledViewer stalled;
    ASSERT_TRUE(stalled.connect(s.server.port)) << stalled.error();
    LiveViewer v(s.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x404040; }, 10.0));
    // Without threads a new viewer's link is measured once, as it arrives;
    // the stalled one keeps the server waiting for its answers a few seconds.
    if (!*GetParam()) {
        ASSERT_TRUE(v.pump_until(
            [&] { return count_of(s.server.proc.err(), "link_rate: ") >= 2; }, 20.0))
            << s.server.proc.err();
    }

    EXPECT_EQ(s.ask({"-R", "rawfb:map:" + fb2 + "@32x24x32", "-sync"}, &v), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.width() == 32 && v.at(10, 10) == 0x808080; }, 15.0))
        << v.width() << "\n" << s.server.proc.err();
    int new_port = free_loopback_port();
    EXPECT_EQ(s.ask({"-R", "rfbport:" + std::to_string(new_port), "-sync"}, &v), "ack=1\n");
    EXPECT_TRUE(fetch_frame(new_port).ok) << s.server.proc.err();
    EXPECT_EQ(s.ask({"-Q", "ping"}, &v), "ans=ping:Zdesk\n");
    EXPECT_TRUE(s.server.stop().exited);
}

INSTANTIATE_TEST_SUITE_P(Remote, ServingModes, ::testing::Values("", "-threads"),
                         [](const auto &info) {
                             return std::string(*info.param ? "threads" : "plain");
                         });

}  // namespace
