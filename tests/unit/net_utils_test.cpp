// Address texts, socket queries, bounded connects, listeners and the ident
// query, all on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/shared_lock.h"
#include "connections/connections.h"
#include "support/log_capture.h"

namespace {

// Checks the address and socket helpers against real loopback sockets, comparing the texts,
// descriptors and log lines they give. Text takes over a string a helper returned and frees it,
// Listener opens a port to connect to, and SettingsGuard puts the process-wide options back. A
// test that changes options makes its guard first, so the guard is destroyed last, after the
// listeners and log capture declared below it. Most checks run on one thread, because the kernel
// completes a loopback connect before accept is called; the ident test needs a server thread,
// since its query waits for an answer.
struct Text {
    char *p;
    explicit Text(char *s) : p(s) {}
    ~Text() { free(p); }
    // Null becomes "(null)", because building a std::string from a null pointer is undefined; a
    // helper that gives nothing then shows up as a readable mismatch.
    std::string str() const { return p ? p : "(null)"; }
};

// A listening socket on a loopback address with a port chosen by the system.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener(int family, int backlog = 8) {
        fd = socket(family, SOCK_STREAM, 0);
        int one = 1;
        if (family == AF_INET6) {
            // With V6ONLY set the socket takes no IPv4 peers, so a connection that arrives here
            // went over IPv6.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // The port in the zeroed address is 0, which lets the system choose a free one; it can
            // be read back only after the bind.
            bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        listen(fd, backlog);
        port = get_local_port(fd);
    }
    ~Listener() { close(fd); }
};

// Copies the options when it is constructed, so it must stand before the first change in a test.
// It saves the pointers and not the texts: a test may point an option at its own buffer, and the
// guard neither copies nor frees that buffer.
struct SettingsGuard {
    int lookup = host_lookup, v4 = noipv4, v6 = noipv6;
    char *allow = allow_list, *l6 = listen_str6, *l = listen_str;
    ~SettingsGuard() {
        host_lookup = lookup;
        noipv4 = v4;
        noipv6 = v6;
        allow_list = allow;
        listen_str6 = l6;
        listen_str = l;
        // A connect over IPv6 can leave a heap text here. It is freed and then nulled, so the next
        // guard does not free it twice and no later test reads an old address.
        free(ipv6_client_ip_str);
        ipv6_client_ip_str = nullptr;
    }
};

TEST(NetUtils, DottedIpTexts) {
    struct Row { const char *text; int partial; int expected; };
    const Row rows[] = {
        {"192.168.1.5", 0, 1}, {"192.168.1.", 0, 0}, {"192.168.1.", 1, 1}, {"10", 1, 1},
        {"10", 0, 0},          {"1.2.3.4.5", 0, 0},  {"999.1.1.1", 0, 1}, {"a.1.1.1", 0, 0},
        {"1.2.3.x", 1, 0},     {"", 1, 0},           {".1.2.3", 1, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(dotted_ip(r.text, r.partial), r.expected) << r.text << " partial " << r.partial;
    }
    EXPECT_EQ(dotted_ip(nullptr, 1), 0);
}

// The rows pin what the helper accepts, which is narrower and looser than the IPv6 grammar. "::"
// and "FE80::1" give 0, while brackets, a zone such as %en0 and even a trailing "]:5900" are let
// through. A mapped address needs its full IPv4 part: "::ffff:10.0.0" fails.
TEST(NetUtils, Ipv6LiteralTexts) {
    struct Row { const char *text; int expected; };
    const Row rows[] = {
        {"::1", 1},           {"[fe80::1%en0]", 1}, {"2001:db8::5", 1}, {"::ffff:10.0.0.1", 1},
        {"::FFFF:10.0.0.1", 1}, {"::", 0},          {"FE80::1", 0},     {"::ffff:10.0.0", 0},
        {"10.0.0.1", 0},      {"", 0},              {"%en0", 0},        {"]", 0},
        {"1:2:3:4:5:6:7:8:9:a", 0}, {"fe80::1]:5900", 1}, {"host:5900", 0},
    };
    for (const Row &r : rows) EXPECT_EQ(ipv6_ip(r.text), r.expected) << r.text;
}

TEST(NetUtils, NoLookupGivesNoNames) {
    SettingsGuard g;
    host_lookup = 1;
    EXPECT_EQ(Text(host2ip("localhost")).str(), "127.0.0.1");
    EXPECT_EQ(Text(ip2host("not-an-address")).str(), "unknown");
    // With lookups off, host2ip gives null even for localhost and the reverse lookups answer
    // "unknown". raw2ip still works, since it only formats the four bytes.
    host_lookup = 0;
    EXPECT_EQ(host2ip("localhost"), nullptr);
    EXPECT_EQ(Text(ip2host("127.0.0.1")).str(), "unknown");
    const char raw[4] = {127, 0, 0, 1};
    EXPECT_EQ(Text(raw2host(raw, 4)).str(), "unknown");
    EXPECT_EQ(Text(raw2ip(raw)).str(), "127.0.0.1");
}

TEST(NetUtils, ConnectsOverIpv4AndNamesBothEnds) {
    SettingsGuard g;
    Listener l(AF_INET);
    int fd = connect_tcp("127.0.0.1", l.port);
    ASSERT_GE(fd, 0);
    int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(get_remote_port(fd), l.port);
    EXPECT_EQ(get_local_port(peer), l.port);
    // The client's own port was picked by the system, so the two ends are compared with each other
    // instead of with a fixed number.
    EXPECT_EQ(get_remote_port(peer), get_local_port(fd));
    EXPECT_EQ(Text(get_remote_host(fd)).str(), "127.0.0.1");
    EXPECT_EQ(Text(get_local_host(peer)).str(), "127.0.0.1");
    EXPECT_EQ(get_remote_port(-1), -1);
    EXPECT_EQ(Text(get_remote_host(-1)).str(), "unknown");
    close(peer);
    close(fd);
}

TEST(NetUtils, WithIpv4OffLoopbackGoesToIpv6) {
    SettingsGuard g;
    Listener l6(AF_INET6);
    ASSERT_GT(l6.port, 0);
    noipv4 = 1;
    int fd = connect_tcp("127.0.0.1", l6.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Text(get_remote_host(fd)).str(), "::1");
    ASSERT_NE(ipv6_client_ip_str, nullptr);
    EXPECT_STREQ(ipv6_client_ip_str, "::1");
    close(fd);
}

TEST(NetUtils, RefusedPortGivesMinusOne) {
    SettingsGuard g;
    int port;
    {
        // The listener lives only in this block. Its destructor closes the socket, which leaves a
        // port number that was valid a moment ago but now refuses connections.
        Listener l(AF_INET);
        port = l.port;
    }
    EXPECT_EQ(connect_tcp("127.0.0.1", port), -1);
}

TEST(NetUtils, RefusedIpv4IsRetriedOnceThenIpv6) {
    SettingsGuard g;
    int port;
    {
        Listener l(AF_INET);
        port = l.port;
    }
    LogCapture cap;
    EXPECT_EQ(connect_tcp("127.0.0.1", port), -1);
    std::string p = std::to_string(port);
    std::vector<std::string> want = {
        "connect_tcp: trying:   127.0.0.1 " + p, "connect_tcp: re-trying 127.0.0.1 " + p,
        "connect_tcp: trying IPv6 127.0.0.1 " + p, "connect_tcp[ipv6]: connect OK"};
    // The search position moves up to each match, so the messages must appear in this order: first
    // try, second try, then IPv6. Finding them anywhere in the log would not prove the order.
    size_t at = 0;
    for (size_t i = 0; i < 3; ++i) {
        size_t k = captured_log.find(want[i], at);
        EXPECT_NE(k, std::string::npos) << want[i] << "\n" << captured_log;
        if (k != std::string::npos) at = k;
    }
    // The fourth text reports success over IPv6 and must be missing, as nothing listens on that
    // port there either.
    EXPECT_EQ(captured_log.find(want[3]), std::string::npos);
    EXPECT_EQ(count_lines("connect_tcp: re-trying 127.0.0.1 " + p + "\n"), 1u) << captured_log;
}

TEST(NetUtils, Ipv4MappedTextFallsBackToIpv4) {
    SettingsGuard g;
    noipv6 = 1;
    Listener l(AF_INET);
    LogCapture cap;
    int fd = connect_tcp("[::ffff:127.0.0.1]", l.port);
    ASSERT_GE(fd, 0) << captured_log;
    // A good descriptor alone would not show which path was taken; the log line proves that the
    // mapped text went through the IPv4 fallback.
    EXPECT_NE(captured_log.find("connect_tcp[ipv4]: trying fallback to IPv4 for [::ffff:127.0.0.1]"),
              std::string::npos) << captured_log;
    close(fd);
}

// A listener whose accept queue is full drops new SYNs, so a plain connect
// would wait for the system's retries (minutes). The bounded one gives up.
TEST(NetUtils, ConnectToAHangingPortIsBounded) {
    SettingsGuard g;
    noipv6 = 1;
    Listener l(AF_INET, 0);
    std::vector<int> fillers;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    // Nobody accepts, so these connections use up the queue of the zero-backlog listener. They are
    // non-blocking, because one that found the queue full would otherwise hang the test itself.
    for (int i = 0; i < 4; ++i) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
        fillers.push_back(s);
    }
    // Gives the fillers time to settle in the queue before the timed connect starts.
    usleep(200 * 1000);
    auto start = std::chrono::steady_clock::now();
    int fd = connect_tcp_within("127.0.0.1", l.port, 300);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int s : fillers) close(s);
    // A connect that succeeds means the queue did not hold it back, so there is no wait to measure
    // and the test is skipped.
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "this kernel accepted past a full queue";
    }
    // Far below the system's own connect time-out of over two minutes.
    EXPECT_LT(took, 30.0);
}

// A number beyond 16 bits is refused, not cut to the listener's port.
TEST(NetUtils, ConnectRefusesNumbersThatAreNoPort) {
    SettingsGuard g;
    Listener l(AF_INET);
    Listener l6(AF_INET6);
    // Adding 65536 leaves the low 16 bits alone: 40000 becomes 105536, which cut to 16 bits is
    // 40000 again. Both families have a listener, so a cut number would reach one of them
    // whichever way the connect went.
    for (int port : {l.port + 65536, l6.port + 65536, 0, -l.port}) {
        LogCapture log;
        EXPECT_EQ(connect_tcp("127.0.0.1", port), -1) << port;
        EXPECT_EQ(count_lines("connect_tcp: invalid port: 127.0.0.1 " + std::to_string(port) + "\n"),
                  1u) << captured_log;
    }
    // A pending connection makes a listening socket readable, so a poll that returns 0 at once
    // shows that neither was reached.
    pollfd p[2] = {{l.fd, POLLIN, 0}, {l6.fd, POLLIN, 0}};
    EXPECT_EQ(poll(p, 2, 0), 0) << "a listener was reached";
}

TEST(NetUtils, ListenTcpRefusesBadPorts) {
    EXPECT_EQ(listen_tcp(0, 0, 0), -1);
    EXPECT_EQ(listen_tcp(70000, 0, 0), -1);
    EXPECT_EQ(listen6(0), -1);
}

TEST(NetUtils, FindFreePortSkipsAPortTakenOnLoopbackOnly) {
    Listener taken(AF_INET);
    // The search starts at the taken port itself, so a result above it shows that the port was
    // skipped. The upper end is capped: 40000 gives 40200, but 65400 gives 65530.
    int found = find_free_port(taken.port, taken.port + 200 > 65530 ? 65530 : taken.port + 200);
    EXPECT_GT(found, taken.port);
    int fd = listen_tcp(found, htonl(INADDR_LOOPBACK), 0);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
}

TEST(NetUtils, Listen6UnderLocalhostIsLoopbackOnly) {
    SettingsGuard g;
    // The option is a plain char pointer, so it needs a writable array, and a static one outlives
    // the use of the pointer.
    static char loop[] = "127.0.0.1";
    allow_list = loop;
    listen_str6 = nullptr;
    int port = find_free_port6(20000, 30000);
    ASSERT_GT(port, 0);
    int fd = listen6(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Text(get_local_host(fd)).str(), "::1");
    close(fd);
    // Without the localhost restriction the same port is bound on every address, shown as "::".
    // The first socket had to be closed before this bind.
    allow_list = nullptr;
    fd = listen6(port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Text(get_local_host(fd)).str(), "::");
    close(fd);
    // Names under .invalid never resolve. The listen must then fail and not fall back to a wider
    // address.
    static char bad[] = "no-such-host.invalid";
    listen_str6 = bad;
    EXPECT_EQ(listen6(port), -1);
}

TEST(NetUtils, ListenTcpRetriesOnIpv6WhenIpv4Fails) {
    SettingsGuard g;
    setenv("IPV4_FAILS", "1", 1);
    int port = find_free_port6(30001, 40000);
    int fd = listen_tcp(port, htonl(INADDR_LOOPBACK), 1);
    // Unset before the first assertion, because a failing ASSERT leaves the test at once and the
    // variable would spoil later listens.
    unsetenv("IPV4_FAILS");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Text(get_local_host(fd)).str(), "::1");
    // The retry must leave the IPv6 listen option as it found it, here compared with the pointer
    // the guard saved.
    EXPECT_EQ(listen_str6, g.l6);
    close(fd);
}

// Only a USERID reply with a user field gives a name; an error or a short reply gives an empty
// one. Leading blanks, a repeated "UNIX:", commas, colons and control bytes are dropped, so
// "a,b:c\x01d" becomes "abcd". Long names are cut to 24 characters, ending here at x.
TEST(NetUtils, IdentRepliesAreCleaned) {
    struct Row { const char *reply; const char *user; };
    const Row rows[] = {
        {"6191, 23 : USERID : UNIX : user1\r\n", "user1"},
        {"6191, 23 : USERID : UNIX :   bob\n", "bob"},
        {"6191, 23 : USERID : UNIX :UNIX:eve\r\n", "eve"},
        {"6191, 23 : USERID : OTHER : a,b:c\x01" "d\r\n", "abcd"},
        {"6191, 23 : USERID : UNIX : abcdefghijklmnopqrstuvwxyz0123\r\n",
         "abcdefghijklmnopqrstuvwx"},
        {"6191, 23 : ERROR : NO-USER\r\n", ""},
        {"6191, 23 : USERID : UNIX\r\n", ""},
    };
    for (const Row &r : rows) EXPECT_EQ(clean_ident_user(r.reply), r.user) << r.reply;
}

// An ident server on 127.0.0.1:113 that answers every request with user1
// and records the last request; probes that connect and close are skipped.
TEST(NetUtils, IdentQueryAsksForBothPortsAndNamesTheHost) {
    SharedResourceLock ident("port-113");   // the viewer list asks ident on port 113
    SettingsGuard g;
    host_lookup = 0;
    rfbClientRec client{};
    char host[] = "127.0.0.1";
    client.host = host;
    client.sock = -1;
    {
        // First without a server: the record's Unix name stands in.
        char *record_user = nullptr;
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(113);
        // If something already answers on the port, its reply would decide the result, so the part
        // without a server is left out.
        bool busy = connect(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(probe);
        if (!busy) {
            Text result(ident_username_rec(&client, &record_user, "alice"));
            // The result uses the Unix name passed in, but the record is filled with
            // "unknown-user". The host part is "unknown" because lookups are off.
            EXPECT_EQ(result.str(), "alice@unknown");
            ASSERT_NE(record_user, nullptr);
            EXPECT_STREQ(record_user, "unknown-user");
        }
        free(record_user);
    }
    host_lookup = 1;
    int srv = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(srv, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(113);
    if (bind(srv, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(srv, 4) < 0) {
        close(srv);
        GTEST_SKIP() << "port 113 is not ours to use here";
    }
    // A plain string shared with the server thread. It is read only after the join, which orders
    // the two accesses.
    std::string request;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        // The bounded rounds and the short poll let the thread end by itself and notice stop soon,
        // so the join cannot hang.
        for (int round = 0; round < 20 && !stop; ++round) {
            pollfd p{srv, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            int c = accept(srv, nullptr, nullptr);
            if (c < 0) continue;
            char buf[64];
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 1000) > 0) {
                ssize_t n = read(c, buf, sizeof buf);
                // A probe that connects and closes reads as 0 bytes; it gets no reply and does not
                // overwrite the recorded request.
                if (n > 0) {
                    request.assign(buf, n);
                    const char reply[] = "6191, 23 : USERID : UNIX : user1\r\n";
                    ssize_t w = write(c, reply, sizeof reply - 1);
                    (void)w;
                }
            }
            close(c);
        }
    });
    Listener viewer_side(AF_INET);
    int cfd = connect_tcp("127.0.0.1", viewer_side.port);
    int sfd = accept(viewer_side.fd, nullptr, nullptr);
    client.sock = sfd;
    char *record_user = nullptr;
    Text result(ident_username_rec(&client, &record_user, "alice"));
    stop = true;
    // Joined before any assertion that can leave the test, since destroying a thread that is still
    // joinable ends the whole program.
    server.join();
    close(srv);
    EXPECT_EQ(result.str(), "user1@localhost");
    // The ident request names the port on the asked host first, here the viewer's, then ours, as
    // in "51000, 40000" and a line end.
    EXPECT_EQ(request, std::to_string(get_remote_port(sfd)) + ", " +
                           std::to_string(viewer_side.port) + "\r\n");
    ASSERT_NE(record_user, nullptr);
    EXPECT_STREQ(record_user, "user1");
    // The record's name is used without asking again.
    Text again(ident_username_rec(&client, &record_user, nullptr));
    // The server is gone by now and no Unix name was passed, so the name can only come from the
    // record.
    EXPECT_EQ(again.str(), "user1@localhost");
    free(record_user);
    close(cfd);
    close(sfd);
}

}  // namespace
