// The TLS front end as viewers and browsers meet it: TLS-wrapped viewers,
// viewer certificates, HTTPS fetches of the viewer files, peers that stall
// or misbehave next to viewers that are served, and reverse connections
// in the TLS client role.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/band_picture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tls_relay.h"
#include "support/viewer.h"

namespace {

using namespace band_picture;

// Takes the first list by value, so the caller's copy stays as it was, and keeps both orders:
// join({"-a"}, {"-b", "x"}) gives -a -b x, ready to use as a command line.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A TLS server on a free port, serving the picture; -sslonly so that a
// viewer must start TLS at once.
struct TlsServer : PortServer {
    // The caller's extra words go last on the command line, after those that describe the picture.
    TlsServer(const TempDir &d, std::vector<std::string> extra, const TaveloProcess::Options &opts = {})
        : PortServer({"-forever", "-shared", "-localhost", "-ssl", "TMP", "-sslonly"},
                     join(picture(d), extra), opts) {}
};

// Sets how long the server lets a TLS handshake take, in seconds. Tests that wait for a helper to
// give up use the default of 3; a test that needs a stalled peer to stay pending passes a larger
// value.
TaveloProcess::Options short_init(const std::string &secs = "3") {
    TaveloProcess::Options o;
    o.env["SSL_INIT_TIMEOUT"] = secs;
    return o;
}

int connect_plain(int port) { return connect_loopback_port(port); }

// What `openssl s_client` got back for a request sent through TLS.
std::string s_client(int port, const std::string &request, const TempDir &d, const std::string &extra = "") {
    // The request is fed from a file, so standard input ends right after it; -ign_eof keeps
    // s_client reading until the server closes. With -quiet and standard error dropped, the result
    // holds only what the server sent, which lets callers compare its very beginning.
    std::string req = d.file("request.txt", request);
    std::string out = d.path() + "/s_client.out";
    run_shell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -quiet -ign_eof " + extra +
                  " < " + req + " > " + out + " 2>/dev/null",
              20);
    return slurp(out);
}

// The pid of the helper that served a connection from this local port.
int helper_pid_for(const TaveloProcess &p, int peer_port) {
    std::smatch m;
    std::string err = p.err();
    std::regex re("SSL: helper for peerport " + std::to_string(peer_port) + " is pid ([0-9]+)");
    return std::regex_search(err, m, re) ? std::stoi(m[1]) : -1;
}

// One way to run the server: words join its command line, and name becomes the last part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct LoopMode {
    const char *name;
    std::vector<std::string> words;
};
// GoogleTest finds this by argument-dependent lookup and prints the mode's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const LoopMode &m, std::ostream *os) { *os << m.name; }

class TlsViewers : public ::testing::TestWithParam<LoopMode> {};

// The viewer speaks plain RFB to the relay, which wraps it in TLS towards the server's port. The
// last part goes around the relay, to show what the same viewer gets without TLS.
TEST_P(TlsViewers, TlsViewerGetsThePictureAndPlainViewerNeverReachesTheLibrary) {
    TempDir d;
    TlsServer s(d, GetParam().words, short_init());
    ASSERT_TRUE(s.ready(20)) << s.proc.err();
    EXPECT_NE(s.proc.out().find("SSLPORT=" + std::to_string(s.port)), std::string::npos);

    TlsRelay relay(s.port);
    ViewerFrame f = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\n" << relay.last_error() << "\n" << s.proc.err();
    // Has to come before the later viewers, as each of them adds a handshake on the same relay.
    EXPECT_EQ(relay.handshakes(), 1);
    // A prefix test: "TLSv1.3" is found at position 0 and passes, while "SSLv3" gives npos and
    // fails.
    EXPECT_EQ(relay.last_version().rfind("TLSv1.", 0), 0u) << relay.last_version();
    // The log is written by another process, so the line may arrive after the picture does; hence
    // polling instead of a single look.
    EXPECT_TRUE(wait_until([&] { return s.proc.err().find("handshake with helper process[") != std::string::npos; }, 5));

    // Two viewers at once, each through its own helper.
    ViewerSession first(relay.port(), 15);
    ASSERT_TRUE(first.ok()) << first.error();
    ViewerFrame second = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(second)) << second.error << "\n" << s.proc.err();
    first.pump(0.5);

    // A viewer that talks plain RFB to the TLS port meets a helper waiting
    // for TLS, which gives up; it never sees the library's greeting.
    ViewerFrame plain = fetch_frame(s.port, 8);
    // In RFB the server speaks first, so this viewer and the helper wait for each other in
    // silence. The helper's limit of 3 seconds runs out well within the viewer's 8.
    EXPECT_FALSE(plain.ok);
    EXPECT_TRUE(wait_until([&] { return s.proc.err().find("timed out") != std::string::npos; }, 10)) << s.proc.err();
    EXPECT_TRUE(s.stop().exited);
}

INSTANTIATE_TEST_SUITE_P(Loops, TlsViewers,
                         ::testing::Values(LoopMode{"main_loop", {}}, LoopMode{"threads", {"-threads"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TlsFrontEnd, StalledAndBrokenPeersLeaveOtherViewersServed) {
    TempDir d;
    // Ten seconds instead of three: the silent peer must still be inside its handshake when the
    // held viewer is served, or the check for "timed out" below would fail.
    TlsServer s(d, {}, short_init("10"));
    ASSERT_TRUE(s.ready(20)) << s.proc.err();
    TlsRelay relay(s.port);

    // A peer that connects and says nothing, one that sends bytes that are
    // not TLS, and one viewer whose helper is killed under it.
    int silent = connect_plain(s.port);
    ASSERT_GE(silent, 0);
    int garbage = connect_plain(s.port);
    ASSERT_GE(garbage, 0);
    const char junk[] = "GET-NOT-TLS\r\n\r\nxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    ASSERT_GT(write(garbage, junk, sizeof junk), 0);

    ViewerSession held(relay.port(), 15);
    ASSERT_TRUE(held.ok()) << held.error() << "\n" << s.proc.err();
    // Served while the silent peer's helper still waits for its handshake.
    EXPECT_EQ(s.proc.err().find("timed out"), std::string::npos) << s.proc.err();

    // Either message counts as the refusal of the junk bytes. It has to be polled for, since that
    // helper works independently of the held viewer.
    ASSERT_TRUE(wait_until([&] { return s.proc.err().find("SSL_accept() *FATAL") != std::string::npos ||
                                        s.proc.err().find("exit case 2") != std::string::npos; }, 10))
        << s.proc.err();

    // Kill the helper of the held viewer: the server notices, and goes on.
    std::vector<int> pids;
    std::regex re("SSL: helper for peerport [0-9]+ is pid ([0-9]+)");
    std::string err = s.proc.err();
    // The iterator and its matches point into err, so the log is copied to a named string first;
    // iterating over the temporary from s.proc.err() would leave them dangling. The
    // default-constructed e marks the end.
    for (std::sregex_iterator it(err.begin(), err.end(), re), e; it != e; ++it) pids.push_back(std::stoi((*it)[1]));
    ASSERT_FALSE(pids.empty());
    // The pattern accepts any peer port, so this hits every helper logged so far and not just the
    // held viewer's.
    for (int pid : pids) kill(pid, SIGKILL);
    held.pump(1.0);
    EXPECT_TRUE(wait_until([&] { return s.proc.err().find("gone") != std::string::npos; }, 10)) << s.proc.err();

    // A new connection through the same relay needs a new helper, so a picture here shows that the
    // server still accepts and starts helpers after the kills.
    ViewerFrame after = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(after)) << after.error << "\n" << s.proc.err();
    close(silent);
    close(garbage);
    EXPECT_TRUE(s.stop().exited);
}

TEST(TlsFrontEnd, ViewerCertificatesAreCheckedAgainstTheTrustedAuthority) {
    TempDir d;
    TestPki pki = make_test_pki(d.path());
    ASSERT_TRUE(pki.ok);
    TlsServer s(d, {"-sslverify", pki.ca_cert}, short_init());
    ASSERT_TRUE(s.ready(20)) << s.proc.err();

    struct Row { const char *name; std::string cert, key; bool served; };
    const Row rows[] = {
        {"signed by the authority", pki.signed_cert, pki.signed_key, true},
        {"self-signed", pki.unsigned_cert, pki.unsigned_key, false},
        {"no certificate", "", "", false},
        {"signed again after refusals", pki.signed_cert, pki.signed_key, true},
    };
    // All rows meet the same running server, in order, so the last one shows that earlier refusals
    // do not spoil a good certificate. The relay is made anew each time because it takes its
    // certificate on construction.
    for (const Row &r : rows) {
        TlsRelay relay(s.port, TlsRelay::Role::Client, r.cert, r.key);
        ViewerFrame f = fetch_frame(relay.port(), 10);
        EXPECT_EQ(shows_picture(f), r.served) << r.name << ": " << f.error << "\n" << s.proc.err();
    }
    // The accepted viewer's certificate is shown in the log.
    EXPECT_NE(s.proc.err().find("CN=viewer"), std::string::npos) << s.proc.err();
    EXPECT_TRUE(s.stop().exited);
}

TEST(TlsFrontEnd, RevokedViewerCertificatesAreRefused) {
    TempDir d;
    TestPki pki = make_test_pki(d.path());
    ASSERT_TRUE(pki.ok);
    // The certificate refused here is the one the authority signed and the test above sees served;
    // only the added revocation list makes the difference.
    TlsServer s(d, {"-sslverify", pki.ca_cert, "-sslCRL", pki.crl}, short_init());
    ASSERT_TRUE(s.ready(20)) << s.proc.err();
    struct Row { const char *name; std::string cert, key; bool served; };
    const Row rows[] = {
        {"revoked", pki.signed_cert, pki.signed_key, false},
        {"signed, not revoked", pki.other_cert, pki.other_key, true},
    };
    for (const Row &r : rows) {
        TlsRelay relay(s.port, TlsRelay::Role::Client, r.cert, r.key);
        ViewerFrame f = fetch_frame(relay.port(), 10);
        EXPECT_EQ(shows_picture(f), r.served) << r.name << ": " << f.error << "\n" << s.proc.err();
    }
    // Tells a refusal by the list from any other reason for a missing picture, such as a timeout.
    EXPECT_NE(s.proc.err().find("revoked per CRL"), std::string::npos) << s.proc.err();
    EXPECT_TRUE(s.stop().exited);
}

TEST(TlsFrontEnd, HttpsServesTheViewerFilesOnItsPortAndOnTheVncPort) {
    TempDir d;
    std::string web = d.path() + "/web";
    mkdir(web.c_str(), 0700);
    TempDir webdir;
    webdir.file("index.html", "<html>tavelo-over-tls</html>\n");
    int https = free_loopback_port();
    int http = free_loopback_port();
    TlsServer s(d, {"-httpdir", webdir.path(), "-httpport", std::to_string(http), "-https", std::to_string(https)},
                short_init());
    ASSERT_TRUE(s.ready(20)) << s.proc.err();
    // The HTTPS port is a second listener with its own log line; a request sent before it listens
    // would be refused.
    ASSERT_TRUE(wait_until([&] { return s.proc.err().find("https_port: listen on port/sock " + std::to_string(https)) != std::string::npos; }, 5))
        << s.proc.err();

    const std::string get = "GET /index.html HTTP/1.0\r\n\r\n";
    struct Row { const char *name; int port; };
    const Row rows[] = {{"HTTPS port", https}, {"VNC port", s.port}};
    for (const Row &r : rows) {
        std::string got = s_client(r.port, get, d);
        EXPECT_NE(got.find("tavelo-over-tls"), std::string::npos) << r.name << ": '" << got << "'\n" << s.proc.err();
    }
    EXPECT_NE(s.proc.err().find("BUT WAIT! HTTPS for helper process["), std::string::npos);

    // The proxy check is answered by the helper itself, and a VNC viewer
    // that stays silent is still handed to the server after the sniff.
    std::string check = s_client(s.port, "GET /check.https.proxy.connection HTTP/1.0\r\n\r\n", d);
    EXPECT_EQ(check.rfind("HTTP/1.0 200 OK\r\nConnection: close\r\n", 0), 0u) << check;
    TlsRelay relay(s.port);
    ViewerFrame f = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\n" << s.proc.err();
    EXPECT_TRUE(s.stop().exited);
}

TEST(TlsFrontEnd, ReverseConnectionSpeaksTlsAsClientToAListeningViewer) {
    TempDir d;
    TestPki pki = make_test_pki(d.path());
    ASSERT_TRUE(pki.ok);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    listen(fd, 2);
    socklen_t len = sizeof a;
    // The address was bound with port 0, so the kernel chose a free one, and only getsockname
    // tells which.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int viewer_port = ntohs(a.sin_port);
    // The listening viewer's TLS side: it terminates TLS and hands the
    // plain RFB stream to the test's listening viewer.
    TlsRelay tls_side(viewer_port, TlsRelay::Role::Server, d.path() + "/server.crt", d.path() + "/server.key");

    // The server dials the relay, which ends TLS and connects on to viewer_port. Both listeners
    // exist before the server starts, so its connection can wait in the backlog until it is
    // accepted.
    TlsServer s(d, {"-connect", "127.0.0.1:" + std::to_string(tls_side.port())}, short_init());
    ReverseFrame r = accept_reverse_frame(fd, 25);
    EXPECT_TRUE(r.connected) << s.proc.err();
    EXPECT_TRUE(shows_picture(r.frame)) << r.frame.error << "\n" << tls_side.last_error() << "\n" << s.proc.err();
    EXPECT_EQ(tls_side.handshakes(), 1);
    EXPECT_NE(s.proc.err().find("SSL_connect() succeeded"), std::string::npos) << s.proc.err();
    close(fd);
    s.proc.signal(SIGINT);
    s.proc.wait(10);
}

// A listening socket on a free loopback port.
struct Listening {
    int fd = -1;
    int port = 0;
    Listening() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 2);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listening() { close(fd); }
    // Gives -1 when nobody connects in time or poll fails; otherwise the caller owns the returned
    // descriptor and must close it.
    int accept_within(double seconds) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

TEST(TlsFrontEnd, InetdViewerIsServedOverTlsOnStandardInputAndOutput) {
    TempDir d;
    Listening door;
    TlsRelay relay(door.port);
    // The fetch blocks until a server answers, and the server starts only after this thread has
    // accepted the connection, so the two must run side by side. On an early return the future's
    // destructor waits for the fetch, before the relay it uses is destroyed.
    auto frame = std::async(std::launch::async, [&] { return fetch_frame(relay.port(), 20); });
    int conn = door.accept_within(10);
    ASSERT_GE(conn, 0);
    std::string err_path = d.path() + "/err";
    std::vector<std::string> args = join({TAVELO_BINARY, "-inetd", "-ssl", "TMP", "-sslonly"}, picture(d));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Does what inetd would: the accepted socket becomes both standard input and output, while
        // the log goes to a file and stays out of the RFB stream.
        dup2(conn, 0);
        dup2(conn, 1);
        dup2(err, 2);
        // Drops the listening socket, the originals of the descriptors just duplicated and
        // whatever else the test had open, so that the server does not inherit them.
        for (int fd = 3; fd < 256; fd++) close(fd);
        setenv("HOME", d.path().c_str(), 1);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(TAVELO_BINARY, argv.data());
        // Reached only if execv failed. _exit skips the exit handlers and buffered output that the
        // child copied from the test process.
        _exit(127);
    }
    // While the parent kept its copy, the connection would stay open even after the server had
    // gone.
    close(conn);
    ViewerFrame f = frame.get();
    EXPECT_TRUE(shows_picture(f)) << f.error << "\n" << slurp(err_path);
    // Its only viewer gone, the server ends.
    int status = -1;
    // With WNOHANG, waitpid returns 0 while the child runs and its pid once it is reaped, so only
    // the branch for a server that did not end has to wait again.
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended) << slurp(err_path);
    std::string log = slurp(err_path);
    EXPECT_NE(log.find("SSL: (inetd) spawning helper process to handle: 127.0.0.1:"), std::string::npos) << log;
}

}  // namespace
