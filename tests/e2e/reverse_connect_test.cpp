// Reverse connections made by the real binary: to a listening viewer, to
// repeaters that expect a pre-string, through SOCKS, HTTP and ssh proxies,
// and to a host that never answers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// Runs the server binary as a child process and plays the far end of its outgoing connections on
// loopback sockets, checking wire bytes, log text and exit status. A listening socket is opened
// before the server starts, because its port goes into the command line and early connections wait
// in its queue. Where the server should stay up, the test holds a TaveloProcess and accepts in its
// own body; where it should end, run_tavelo returns the finished result, so a peer that must
// answer meanwhile runs on a thread. An RFB server speaks first, so the arrival of this version
// string shows that the path to the viewer is open.
const std::string kVersion = "RFB 003.008\n";

// Listening IPv4 loopback socket that owns its descriptor and closes it at the end of the scope.
// Pass it by reference or pointer, since a copy would close the same descriptor a second time.
struct ListenSock {
    int fd = -1;
    int port = 0;
    // The port in the address is left at zero, so the kernel picks a free one at bind; getsockname
    // then reads it back. The hanging-port tests pass a backlog of 0 to get a queue that fills
    // quickly.
    explicit ListenSock(int backlog = 4) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, backlog);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~ListenSock() { close(fd); }
    std::string where() const { return "127.0.0.1:" + std::to_string(port); }
};

// Returns a descriptor the caller must close, or -1 if nobody connected in time or poll failed.
// Polling first keeps a server that never dials from blocking the test in accept.
int accept_within(int fd, double seconds) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return -1;
    return accept(fd, nullptr, nullptr);
}

// Reads exactly n bytes, or what came before the time ran out.
std::string read_n(int fd, size_t n, double seconds = 10.0) {
    std::string got;
    // One deadline covers the whole read: each pass polls only for the time left, so a slow sender
    // cannot stretch the wait by sending a little at a time.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < n) {
        long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        // Capping the read at the bytes still wanted leaves whatever follows in the socket for the
        // next call; callers rely on this to take a message apart field by field.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
        // End of stream and read errors also end the loop, so a short result means either that or
        // a timeout.
        if (r <= 0) break;
        got.append(buf, r);
    }
    return got;
}

// Reads byte by byte so that nothing after end_text is consumed. The time limit applies to each
// byte anew, and on a timeout or a closed peer the text gathered so far is returned without the
// marker.
std::string read_until(int fd, const std::string &end_text, double seconds = 10.0) {
    std::string got;
    while (got.find(end_text) == std::string::npos) {
        std::string b = read_n(fd, 1, seconds);
        if (b.empty()) break;
        got += b;
    }
    return got;
}

void send_all(int fd, const std::string &s) {
    ssize_t w = write(fd, s.data(), s.size());
    (void)w;
}

// Puts the test's own options after a common base. The solid colour is the value mostly_solid
// compares with, so the two must change together; each call asks for a fresh free port.
std::vector<std::string> server(std::vector<std::string> extra) {
    std::vector<std::string> a = {"-rawfb", "solid=0x123456", "-rfbport",
                                  std::to_string(free_loopback_port()), "-listen", "127.0.0.1",
                                  "-forever"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
}

// Most of the screen is the solid colour; the cursor covers a few pixels.
bool mostly_solid(const ViewerFrame &f) {
    size_t same = 0;
    for (uint32_t p : f.pixels) same += p == 0x123456u;
    // Integer form of "more than 90 percent": of 1000 pixels at least 901 must match. An empty
    // frame gives 0 > 0 and so fails.
    return same * 10 > f.pixels.size() * 9;
}

// Makes NULs and control bytes visible in a failed comparison; the bytes 5, 1, 0 become "05 01 00
// ". Iterating as unsigned char keeps bytes from 0x80 up from being sign-extended into more than
// two digits.
std::string hex(const std::string &s) {
    std::ostringstream o;
    for (unsigned char c : s) {
        char b[4];
        snprintf(b, sizeof b, "%02x ", c);
        o << b;
    }
    return o.str();
}

TEST(ReverseConnect, ListeningViewerGetsTheScreenAfterThePassword) {
    ListenSock viewer;
    TaveloProcess t(server({"-passwd", "Zq7secret", "-connect", viewer.where()}));
    ReverseFrame r = accept_reverse_frame(viewer.fd, 15.0, "Zq7secret");
    ASSERT_TRUE(r.frame.ok) << r.frame.error << "\n" << t.err();
    EXPECT_TRUE(r.asked_password);
    EXPECT_TRUE(mostly_solid(r.frame));
    // The log is polled for up to five seconds because the line need not have reached the test by
    // the time the frame has.
    EXPECT_TRUE(t.wait_for_err("reverse_connect: " + viewer.where() + "/127.0.0.1 OK", 5.0))
        << t.err();
    EXPECT_TRUE(t.wait_for_err("reverse_connect: turning on auth for 127.0.0.1", 5.0));
}

TEST(ReverseConnect, Ipv6ViewerIsReachedInBrackets) {
    // ListenSock handles IPv4 only, so the same bind-to-port-zero steps are repeated here for ::1.
    // The brackets in the target separate the address's own colons from the one before the port.
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string target = "[::1]:" + std::to_string(ntohs(a.sin6_port));
    TaveloProcess t(server({"-connect", target}));
    ReverseFrame r = accept_reverse_frame(fd, 15.0);
    // Closed before the assertions, because a failing ASSERT returns from the test at once.
    close(fd);
    ASSERT_TRUE(r.frame.ok) << r.frame.error << "\n" << t.err();
    EXPECT_TRUE(mostly_solid(r.frame));
    EXPECT_TRUE(t.wait_for_err("connect_tcp[ipv6]: connect OK", 5.0)) << t.err();
}

// Checking that the viewer was reached and was asked for a password keeps a missing frame from
// passing merely because no connection was made.
TEST(ReverseConnect, WrongPasswordGetsNoScreen) {
    ListenSock viewer;
    TaveloProcess t(server({"-passwd", "Zq7secret", "-connect", viewer.where()}));
    ReverseFrame r = accept_reverse_frame(viewer.fd, 10.0, "wrong");
    EXPECT_TRUE(r.connected) << t.err();
    EXPECT_TRUE(r.asked_password);
    EXPECT_FALSE(r.frame.ok);
}

// The password exchange of the first test with -threads added; the picture has to come through
// whole on the one connection that is accepted.
TEST(ReverseConnect, ThreadedServerStartsTheViewerOnceAndAsksForThePassword) {
    ListenSock viewer;
    TaveloProcess t(server({"-threads", "-passwd", "Zq7secret", "-connect", viewer.where()}));
    ReverseFrame r = accept_reverse_frame(viewer.fd, 15.0, "Zq7secret");
    ASSERT_TRUE(r.frame.ok) << r.frame.error << "\n" << t.err();
    EXPECT_TRUE(r.asked_password);
    EXPECT_TRUE(mostly_solid(r.frame));
}

TEST(ReverseConnect, NoAuthVariableSkipsThePassword) {
    ListenSock viewer;
    TaveloProcess::Options o;
    // Set in the child's environment only, through the options, so other tests in this process are
    // not affected.
    o.env["TAVELO_REVERSE_CONNECTION_NO_AUTH"] = "1";
    TaveloProcess t(server({"-passwd", "Zq7secret", "-connect", viewer.where()}), o);
    ReverseFrame r = accept_reverse_frame(viewer.fd, 15.0, "");
    ASSERT_TRUE(r.frame.ok) << r.frame.error << "\n" << t.err();
    EXPECT_FALSE(r.asked_password);
    EXPECT_TRUE(mostly_solid(r.frame));
    // Checked after the frame has arrived, when the choice about authentication has already been
    // made; earlier, an absent log line would prove nothing.
    EXPECT_EQ(count_of(t.err(), "turning on auth"), 0u);
}

// The variable only spares the viewer a direct reverse connection reaches.
// One reached through a repeater, or any peer that a pre-string is written
// to, must still give the password.
TEST(ReverseConnect, NoAuthVariableDoesNotOpenTheRepeaterRoad) {
    ListenSock rep;
    TaveloProcess::Options o;
    o.env["TAVELO_REVERSE_CONNECTION_NO_AUTH"] = "1";
    TaveloProcess t(server({"-passwd", "Zq7secret", "-connect", "repeater=ID:77+" + rep.where()}), o);
    int c = accept_within(rep.fd, 10.0);
    ASSERT_GE(c, 0) << t.err();
    // The pre-string fills a fixed 250-byte field: 5 characters of "ID:77" and 245 NULs. It has to
    // be read off first, or the version check below would compare padding.
    EXPECT_EQ(read_n(c, 250), "ID:77" + std::string(245, '\0'));
    EXPECT_EQ(read_n(c, kVersion.size()), kVersion);
    // In the RFB handshake the server lists its security types only after the client has answered
    // with a version, so the test has to play that step by hand.
    ASSERT_EQ(write(c, kVersion.data(), kVersion.size()), static_cast<ssize_t>(kVersion.size()));
    // RFB 3.8 sends one count byte and then that many type bytes. Type 2 is VNC authentication and
    // type 1 is none; a count of zero leaves the list empty and fails the first check below.
    std::string count = read_n(c, 1);
    ASSERT_EQ(count.size(), 1u) << t.err();
    std::string types = read_n(c, static_cast<unsigned char>(count[0]));
    close(c);
    EXPECT_NE(types.find('\x02'), std::string::npos) << "VNC authentication offered";
    EXPECT_EQ(types.find('\x01'), std::string::npos) << "no way in without the password";
}

// Repeaters: the pre-string arrives first, then the server's RFB version.
TEST(ReverseConnect, PreStringsReachTheRepeaterExactly) {
    // HOST in item is replaced by the listener's address; bytes is what must arrive ahead of the
    // RFB version.
    struct Row { const char *name; std::string item; std::string bytes; };
    // The repeater forms pad to 250 bytes, 7 + 243 here, while pre= adds no padding and preNNN=
    // pads to the given size: "a,b" plus 13 NULs makes 16. The doubled backslashes reach the
    // server as a backslash and a letter, which it turns into CR, LF or, for \c, a comma.
    std::vector<Row> rows = {
        {"repeater=", "repeater=ID:1234+HOST", "ID:1234" + std::string(243, '\0')},
        {"repeater://", "repeater://HOST+ID:1234", "ID:1234" + std::string(243, '\0')},
        {"pre=", "pre=hello\\r\\n+HOST", "hello\r\n"},
        {"preNNN=", "pre16=a\\cb+HOST", "a,b" + std::string(13, '\0')},
    };
    for (const Row &row : rows) {
        ListenSock rep;
        std::string item = row.item;
        item.replace(item.find("HOST"), 4, rep.where());
        TaveloProcess t(server({"-connect", item}));
        int c = accept_within(rep.fd, 10.0);
        ASSERT_GE(c, 0) << row.name << "\n" << t.err();
        // Pre-string and version are read as one block, 250 + 12 = 262 bytes for a repeater, so a
        // missing or extra padding byte shifts the version and shows in the comparison.
        std::string got = read_n(c, row.bytes.size() + kVersion.size());
        close(c);
        EXPECT_EQ(hex(got), hex(row.bytes + kVersion)) << row.name;
    }
}

TEST(ReverseConnect, ListOfViewersConnectsToEach) {
    ListenSock a, b;
    TaveloProcess t(server({"-connect", a.where() + "," + b.where()}));
    // Both listeners queue connections by themselves, so the test does not depend on which viewer
    // the server dials first.
    for (ListenSock *l : {&a, &b}) {
        int c = accept_within(l->fd, 10.0);
        ASSERT_GE(c, 0) << t.err();
        EXPECT_EQ(read_n(c, kVersion.size()), kVersion);
        close(c);
    }
}

// A fake proxy: checks the request it gets, answers it, then expects the
// RFB version to come through.
struct ProxyCase {
    const char *name;
    std::string proxy;                      // PORT stands for the proxy's port
    std::string target;                     // the -connect item
    std::string request;                    // exact bytes the proxy must receive
    // Sent once the request has been read; in each row it is a success answer, after which the
    // server must treat the socket as the viewer's.
    std::string reply;
};

TEST(ReverseConnect, ProxiesReceiveTheirExactRequests) {
    // Port in network byte order, high byte first: 5500 is 0x157c and gives 0x15 0x7c.
    auto p16 = [](int port) { return std::string{char(port >> 8), char(port & 0xff)}; };
    std::vector<ProxyCase> rows = {
        {"socks4a", "socks://127.0.0.1:PORT", "viewerhost:0",
         std::string("\x04\x01", 2) + p16(5500) + std::string("\0\0\0\x03", 4) +
             std::string("nobody\0", 7) + std::string("viewerhost\0", 11),
         std::string("\0\x5a\0\0\0\0\0\0", 8)},
        {"socks4", "socks4://127.0.0.1:PORT", "10.0.0.9:0",
         std::string("\x04\x01", 2) + p16(5500) + std::string("\x0a\0\0\x09", 4) +
             std::string("nobody\0", 7),
         std::string("\0\x5a\0\0\0\0\0\0", 8)},
        {"socks4 localhost", "socks4://127.0.0.1:PORT", "localhost:5901",
         std::string("\x04\x01", 2) + p16(5901) + std::string("\x7f\0\0\x01", 4) +
             std::string("nobody\0", 7),
         std::string("\0\x5a\0\0\0\0\0\0", 8)},
        {"http connect", "http://127.0.0.1:PORT", "viewerhost:1",
         "CONNECT viewerhost:5501 HTTP/1.1\r\nHost: viewerhost:5501\r\n\r\n",
         "HTTP/1.1 200 Connection established\r\n\r\n"},
        {"no scheme", "127.0.0.1:PORT", "viewerhost:5600",
         "CONNECT viewerhost:5600 HTTP/1.1\r\nHost: viewerhost:5600\r\n\r\n",
         "HTTP/1.0 200 OK\r\n\r\n"},
        {"http get", "http://127.0.0.1:PORT/cgi-bin/vnc?", "viewerhost:-7",
         "GET /cgi-bin/vnc?host=viewerhost&port=7 HTTP/1.1\r\nConnection: close\r\n"
         "Host: 127.0.0.1:PORT\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\n"},
        {"http get __END__", "http://127.0.0.1:PORT/fixed/path__END__junk", "viewerhost",
         "GET /fixed/path HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:PORT\r\n\r\n",
         "HTTP/1.1 200 OK\r\n\r\n"},
    };
    for (ProxyCase &row : rows) {
        ListenSock proxy;
        // Replaces every PORT, since a GET row has it in the proxy URL and again in the Host
        // header. The loop ends because the digits put in never contain the marker.
        auto fill = [&](std::string s) {
            for (size_t k; (k = s.find("PORT")) != std::string::npos;) {
                s.replace(k, 4, std::to_string(proxy.port));
            }
            return s;
        };
        // Filled in per row, as the port is known only once this row's listener exists.
        std::string request = fill(row.request);
        TaveloProcess t(server({"-proxy", fill(row.proxy), "-connect", row.target}));
        int c = accept_within(proxy.fd, 10.0);
        ASSERT_GE(c, 0) << row.name << "\n" << t.err();
        std::string got = read_n(c, request.size());
        EXPECT_EQ(hex(got), hex(request)) << row.name;
        send_all(c, row.reply);
        EXPECT_EQ(read_n(c, kVersion.size()), kVersion) << row.name << "\n" << t.err();
        close(c);
    }
}

TEST(ReverseConnect, Socks5NegotiatesThenAsksByName) {
    ListenSock proxy;
    TaveloProcess t(server({"-proxy", "socks5://127.0.0.1:" + std::to_string(proxy.port),
                            "-connect", "10.0.0.9:3"}));
    int c = accept_within(proxy.fd, 10.0);
    ASSERT_GE(c, 0) << t.err();
    // Greeting: version 5, one method offered, method 0 for no authentication. The two-byte answer
    // below accepts it, and only then may the connect request come.
    EXPECT_EQ(hex(read_n(c, 3)), hex(std::string("\x05\x01\x00", 3)));
    send_all(c, std::string("\x05\x00", 2));
    std::string want = std::string("\x05\x01\x00\x03\x08", 5) + "10.0.0.9" +
                       std::string{char(5503 >> 8), char(5503 & 0xff)};
    EXPECT_EQ(hex(read_n(c, want.size())), hex(want));
    send_all(c, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x15\x7c", 10));
    EXPECT_EQ(read_n(c, kVersion.size()), kVersion) << t.err();
    close(c);
    EXPECT_TRUE(t.wait_for_err("SOCKS5 connect OK to 10.0.0.9:5503", 5.0));
}

TEST(ReverseConnect, HttpGetRedirectIsFollowed) {
    ListenSock proxy, viewer;
    TaveloProcess t(server({"-proxy", "http://127.0.0.1:" + std::to_string(proxy.port) + "/q?",
                            "-connect", "viewerhost:0"}));
    int c = accept_within(proxy.fd, 10.0);
    ASSERT_GE(c, 0) << t.err();
    read_until(c, "\r\n\r\n");
    // The header sends the server to a second listener. The version must therefore arrive on a new
    // connection to viewer, not on the proxy's socket, which stays open until the end.
    send_all(c, "HTTP/1.1 200 OK\r\nVNC-IP-Port: 127.0.0.1:" + std::to_string(viewer.port) +
                    "\r\n\r\n");
    int v = accept_within(viewer.fd, 10.0);
    ASSERT_GE(v, 0) << t.err();
    EXPECT_EQ(read_n(v, kVersion.size()), kVersion);
    close(v);
    close(c);
}

TEST(ReverseConnect, RefusingProxyEndsUnderConnectOrExit) {
    ListenSock proxy;
    // run_tavelo blocks this thread until the server has ended, so the proxy needs its own. Its
    // accept is bounded, which lets the join below return even if the server never connects.
    std::thread refuse([&] {
        int c = accept_within(proxy.fd, 10.0);
        if (c < 0) return;
        read_n(c, 16, 5.0);
        send_all(c, std::string("\0\x5b\0\0\0\0\0\0", 8));   // request rejected
        close(c);
    });
    RunResult r = run_tavelo(server({"-proxy", "socks://127.0.0.1:" + std::to_string(proxy.port),
                                     "-connect_or_exit", "viewerhost:0"}),
                             30.0);
    // Must come before the thread object goes out of scope: destroying a std::thread that is still
    // joinable terminates the program.
    refuse.join();
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("SOCKS4a error to viewerhost:5500"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("exiting under -connect_or_exit"), std::string::npos);
}

// A proxy that trickles its answer: the whole exchange has one deadline,
// not one per byte, so the server gives up on it in that time.
TEST(ReverseConnect, TricklingProxyIsGivenUpOnAtOneDeadline) {
    struct Row {
        const char *name;
        const char *scheme;
        size_t request_size;   // 0: an HTTP request, read to its empty line
        std::string head;      // sent at once
        char byte;             // then this, one byte at a time
        int gap_ms;
        int bytes;             // at most this many (the answer is done after them)
    };
    // Both answers outlast the 15-second deadline: 1000 bytes at 200 ms take 200 s, and 8 bytes at
    // 3 s take 24 s. The SOCKS4 request of 15 bytes is 2 for version and command, 2 for the port,
    // 4 for the address and 7 for "nobody" with its NUL.
    const Row rows[] = {
        // A header that never ends, a byte every 200 ms.
        {"http connect", "http://", 0, "HTTP/1.1 200 OK\r\nX-Slow: ", 'a', 200, 1000},
        // A SOCKS4 answer of 8 bytes, each well within any per-byte wait.
        {"socks4", "socks4://", 15, "", '\0', 3000, 8},
    };
    for (const Row &row : rows) {
        ListenSock proxy;
        // Shared between the two threads, hence atomic. It is set once the server has ended, so
        // the trickle stops at its next check instead of running out its full count.
        std::atomic<bool> done{false};
        std::thread trickle([&] {
            int c = accept_within(proxy.fd, 20.0);
            if (c < 0) return;
            if (row.request_size) read_n(c, row.request_size, 5.0);
            else read_until(c, "\r\n\r\n", 5.0);
            // An empty head counts as sent, because send would return 0 for it and the loop would
            // be skipped. MSG_NOSIGNAL turns a write to a connection the server has dropped, which
            // is expected here, into an error instead of a SIGPIPE that would kill the test
            // program.
            bool ok = row.head.empty() ||
                      send(c, row.head.data(), row.head.size(), MSG_NOSIGNAL) > 0;
            for (int i = 0; ok && !done && i < row.bytes; ++i) {
                char b = row.byte == '\0' && i == 1 ? '\x5a' : row.byte;   // SOCKS4: granted
                ok = send(c, &b, 1, MSG_NOSIGNAL) == 1;
                std::this_thread::sleep_for(std::chrono::milliseconds(row.gap_ms));
            }
            close(c);
        });
        // The deadline is 15 s; the bound leaves a margin for start-up.
        RunResult r = run_tavelo(server({"-proxy", row.scheme + proxy.where(),
                                         "-connect_or_exit", "viewerhost:0"}),
                                 30.0);
        done = true;
        trickle.join();
        EXPECT_TRUE(r.exit.exited) << row.name << "\n" << r.err;
        EXPECT_EQ(r.exit.status, 1) << row.name;
        EXPECT_NE(r.err.find("proxy_connect: no answer within 15 seconds.\n"), std::string::npos)
            << row.name << "\n" << r.err;
        EXPECT_NE(r.err.find("exiting under -connect_or_exit"), std::string::npos) << row.name;
    }
}

struct FakeSsh {
    TempDir dir;
    std::string log;
    TaveloProcess::Options opts;
    FakeSsh() {
        log = dir.path() + "/argv";
        std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log +
                             "\nexit 0\n";
        std::string path = dir.file("ssh", script);
        // Without the execute bit the PATH search would pass over this script and could reach a
        // real ssh.
        chmod(path.c_str(), 0755);
        opts.env["PATH"] = dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        // Removed so that a value in the tester's own environment cannot influence the run.
        opts.unset_env.push_back("SSH");
    }
    // Empty when the log does not exist, that is, when the script never ran; the refusal tests
    // depend on this. An argument with spaces stays one entry.
    std::vector<std::string> argv() const {
        std::ifstream f(log);
        std::vector<std::string> v;
        for (std::string l; std::getline(f, l);) v.push_back(l);
        return v;
    }
};

TEST(ReverseConnect, SshHopRunsSshWithAnArgumentVector) {
    FakeSsh ssh;
    RunResult r = run_tavelo(server({"-proxy", "ssh://user@gate:2222", "-connect_or_exit",
                                     "viewerhost:1"}),
                             ssh.opts, 30.0);
    std::vector<std::string> v = ssh.argv();
    // Has to be an ASSERT, as the lines below index the vector.
    ASSERT_EQ(v.size(), 7u) << r.err;
    EXPECT_EQ(v[0], "-f");
    EXPECT_EQ(v[1], "-p");
    EXPECT_EQ(v[2], "2222");
    EXPECT_EQ(v[3], "-L");
    // The server picks the local port itself, so only its range is checked; rebuilding the whole
    // string from the number then proves that nothing else is in it, as in "7300:viewerhost:5501".
    int local = atoi(v[4].c_str());
    EXPECT_GE(local, 7300);
    EXPECT_LE(local, 8000);
    EXPECT_EQ(v[4], std::to_string(local) + ":viewerhost:5501");
    EXPECT_EQ(v[5], "user@gate");
    EXPECT_EQ(v[6], "sleep 20");
    // The log shows the command quoted as for a shell, while the vector above holds "sleep 20" as
    // a single unquoted argument.
    EXPECT_NE(r.err.find("running: ssh -f -p 2222 -L " + v[4] + " user@gate 'sleep 20'"),
              std::string::npos) << r.err;
}

TEST(ReverseConnect, SshHopWithoutPortAndToTheNextHop) {
    FakeSsh ssh;
    RunResult r = run_tavelo(server({"-proxy", "ssh://gate,socks5://inner:1080", "-connect_or_exit",
                                     "viewerhost"}),
                             ssh.opts, 30.0);
    std::vector<std::string> v = ssh.argv();
    // Two fewer than with a port, because -p and its value are left out.
    ASSERT_EQ(v.size(), 5u) << r.err;
    EXPECT_EQ(v[0], "-f");
    EXPECT_EQ(v[1], "-L");
    // With another proxy behind it, the tunnel must lead to that next hop and not to the viewer.
    // The search starts at the colon because the local port before it varies.
    EXPECT_NE(v[2].find(":inner:1080"), std::string::npos) << v[2];
    EXPECT_EQ(v[3], "gate");
}

TEST(ReverseConnect, UnsafeSshHostsAreRefused) {
    // Covers a host that ssh would take for an option, with and without a user in front, a shell
    // metacharacter in the host, and a port above 65535. For each, the empty argument list shows
    // that ssh was not started.
    for (const char *proxy : {"ssh://-oProxyCommand=touch", "ssh://gate;touch:22",
                              "ssh://u@-oProxyCommand=touch", "ssh://gate:70000"}) {
        FakeSsh ssh;
        RunResult r = run_tavelo(server({"-proxy", proxy, "-connect_or_exit", "viewerhost"}),
                                 ssh.opts, 30.0);
        EXPECT_TRUE(ssh.argv().empty()) << proxy;
        EXPECT_EQ(r.exit.status, 1) << proxy << "\n" << r.err;
    }
    FakeSsh ssh;
    // Here the gate is acceptable and the viewer's host begins with a dash; it would become part
    // of the -L argument, so it is refused as well.
    RunResult r = run_tavelo(server({"-proxy", "ssh://gate", "-connect_or_exit", "-x:1"}),
                             ssh.opts, 30.0);
    EXPECT_TRUE(ssh.argv().empty());
    EXPECT_EQ(r.exit.status, 1) << r.err;
}

TEST(ReverseConnect, SshMustBeTheFirstHop) {
    FakeSsh ssh;
    // Uses plain -connect, so the exit status of 1 comes from the rejected proxy list and not from
    // the rule of -connect_or_exit.
    RunResult r = run_tavelo(server({"-proxy", "socks://127.0.0.1:1080,ssh://gate",
                                     "-connect", "viewerhost"}),
                             ssh.opts, 30.0);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("ssh:// proxy must be the first one"), std::string::npos) << r.err;
    EXPECT_TRUE(ssh.argv().empty());
}

TEST(ReverseConnect, NoCmdsForbidsTheSshHop) {
    FakeSsh ssh;
    // Again plain -connect: the refusal to run ssh must end the server by itself.
    RunResult r = run_tavelo(server({"-nocmds", "-proxy", "ssh://gate", "-connect", "viewerhost"}),
                             ssh.opts, 30.0);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("cannot run external commands in -nocmds mode:"), std::string::npos)
        << r.err;
    EXPECT_TRUE(ssh.argv().empty());
}

TEST(ReverseConnect, ConnectedViewerKeepsTheServerUnderConnectOrExit) {
    ListenSock viewer;
    TaveloProcess t(server({"-connect_or_exit", viewer.where()}));
    // Held open until the log check is done, so that the server still has its viewer while the
    // test waits for an exit message that must not come.
    int c = accept_within(viewer.fd, 10.0);
    ASSERT_GE(c, 0) << t.err();
    EXPECT_EQ(read_n(c, kVersion.size()), kVersion);
    // Past the settle time and the second after it.
    EXPECT_FALSE(t.wait_for_err("exiting under -connect_or_exit", 3.0)) << t.err();
    close(c);
}

TEST(ReverseConnect, RefusedViewerEndsUnderConnectOrExit) {
    int port;
    {
        // The inner scope closes the listener before the server runs, leaving a port number on
        // which nothing listens, so the connection is refused rather than left hanging.
        ListenSock gone;
        port = gone.port;
    }
    RunResult r = run_tavelo(server({"-connect_or_exit", "127.0.0.1:" + std::to_string(port)}),
                             30.0);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("reverse_connect: 127.0.0.1:" + std::to_string(port) + " failed"),
              std::string::npos) << r.err;
}

// A number that is no TCP port must not be cut to the 16 bits of a socket
// address: the viewer listening on what is left of it is not connected to.
TEST(ReverseConnect, PortsBeyondSixteenBitsAreRefused) {
    ListenSock viewer;
    // Keeping only the low 16 bits would give the listening port again: 40000 becomes 105536, and
    // 105536 - 65536 = 40000. The form with a minus sign is tried too, since a negative number
    // names a port directly.
    const long long wrapped = viewer.port + 65536LL;
    const std::string rows[] = {
        std::to_string(wrapped),
        "-" + std::to_string(wrapped),
        std::to_string(viewer.port + 4294967296LL),   // wraps in a 32-bit int too
    };
    for (const std::string &port : rows) {
        std::string target = "127.0.0.1:" + port;
        RunResult r = run_tavelo(server({"-connect_or_exit", target}), 30.0);
        EXPECT_TRUE(r.exit.exited) << port;
        EXPECT_EQ(r.exit.status, 1) << port << "\n" << r.err;
        EXPECT_NE(r.err.find("reverse_connect: invalid port: " + target + "\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("exiting under -connect_or_exit"), std::string::npos) << r.err;
        // A zero timeout is enough: the server has ended, so any connection it made would already
        // be in the queue. Nothing is accepted here, so a stray one would stay visible in later
        // rows.
        pollfd p{viewer.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << port << ": the server reached port " << viewer.port;
    }
}

TEST(ReverseConnect, ConnectFileHandsOverAViewerList) {
    TempDir dir;
    std::string file = dir.file("connect", "");
    ListenSock viewer;
    TaveloProcess t(server({"-connect", file}));
    // Waits until the server has announced its port, so the text written below reaches a running
    // server instead of being there at start-up.
    ASSERT_TRUE(t.wait_for_out("PORT=", 10.0)) << t.err();
    {
        // The inner scope closes the stream, which flushes the line to disk before the test starts
        // waiting for the connection.
        std::ofstream f(file);
        f << viewer.where() << " ignored-words\n";
    }
    int c = accept_within(viewer.fd, 10.0);
    ASSERT_GE(c, 0) << t.err();
    EXPECT_EQ(read_n(c, kVersion.size()), kVersion);
    close(c);
    // Only the first word counts as the viewer list; the log line must end right after it. The
    // server also empties the file, which is checked below after this line has been seen.
    EXPECT_TRUE(t.wait_for_err("read connect file: " + viewer.where() + "\n", 5.0)) << t.err();
    std::ifstream f(file);
    std::string rest((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "");
}

// A viewer port whose accept queue is full drops the server's SYNs: without
// a bound on the connect the server would wait minutes before giving up.
// The server gives up on one attempt after 10 s; the bound below leaves a
// margin for start-up and a busy machine, and no more, so that a longer
// give-up fails here.
TEST(ReverseConnect, HangingViewerPortIsGivenUpOn) {
    ListenSock hang(0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(hang.port));
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because the connects that no longer fit in the queue would otherwise hang
        // the test itself. The sockets stay open until the server has ended, and nobody accepts
        // them, so the queue stays full.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    RunResult r = run_tavelo(server({"-connect_or_exit", hang.where()}), 25.0);
    for (int s : fillers) close(s);
    EXPECT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("exiting under -connect_or_exit"), std::string::npos) << r.err;
}

TEST(ReverseConnect, TimeoutAlarmEndsAHangingAttempt) {
    ListenSock hang(0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(hang.port));
    for (int i = 0; i < 4; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    // Plain -connect with a 2-second alarm. Signal 14 is SIGALRM, and this way out reports status
    // 0, unlike the 1 seen under -connect_or_exit.
    RunResult r = run_tavelo(server({"-timeout", "2", "-connect", hang.where()}), 60.0);
    for (int s : fillers) close(s);
    EXPECT_TRUE(r.exit.exited) << r.err;
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_NE(r.err.find("reverse_connect: using alarm() timeout of 2 seconds."),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sig: 14, reverse_connect_timeout."), std::string::npos) << r.err;
}

}  // namespace
