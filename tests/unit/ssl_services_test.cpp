// The TLS helper-process table, the stunnel watch and stop, the accept
// polls of the TLS listeners and the certificate-script listing.
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "framebuffer/settings.h"
#include "ssl/ssl.h"

namespace {


// A child that waits for a signal; killed and reaped by the destructor when
// the test did not see to it.
class Child {
public:
    Child() {
        pid_ = fork();
        if (pid_ == 0) {
            for (int i = 0; i < 600; i++) pause();  // bounded: ends on any signal anyway
            _exit(0);
        }
    }
    ~Child() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_;
};

// One end of a socket pair is handed to the table; the test watches the other.
struct Pair {
    int mine = -1, theirs = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            theirs = sv[0];
            mine = sv[1];
            fcntl(mine, F_SETFL, O_NONBLOCK);
        }
    }
    ~Pair() {
        close(mine);
        if (fcntl(theirs, F_GETFD) != -1) close(theirs);
    }
    // The end handed away was closed: the peer reads end of stream.
    bool peer_closed() const {
        char c;
        return read(mine, &c, 1) == 0;
    }
    bool theirs_open() const { return fcntl(theirs, F_GETFD) != -1; }
};

bool reaped(pid_t pid) {
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Waits until the child has ended, leaving it to be reaped.
void wait_until_ended(pid_t pid) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

TEST(SslHelperTable, StopAllClosesSocketsAndReapsHelpers) {
    Child a, b;
    Pair pa, pb;
    ssl_helper_pid(a.pid(), pa.theirs);
    ssl_helper_pid(b.pid(), pb.theirs);

    ssl_helper_pid(0, -2);  // sweep: live helpers and their sockets stay
    EXPECT_EQ(kill(a.pid(), 0), 0);
    EXPECT_TRUE(pa.theirs_open());
    EXPECT_TRUE(pb.theirs_open());

    ssl_helper_pid(0, 0);
    EXPECT_TRUE(pa.peer_closed());
    EXPECT_TRUE(pb.peer_closed());
    EXPECT_TRUE(reaped(a.pid()));
    EXPECT_TRUE(reaped(b.pid()));
}

TEST(SslHelperTable, RecordingAPidTwiceKeepsOneSlotWithTheNewSocket) {
    Child a;
    Pair first, second;
    ssl_helper_pid(a.pid(), first.theirs);
    ssl_helper_pid(a.pid(), second.theirs);
    ssl_helper_pid(0, 0);
    EXPECT_TRUE(second.peer_closed());
    EXPECT_TRUE(first.theirs_open());  // no longer recorded, so not closed
    EXPECT_TRUE(reaped(a.pid()));
}

TEST(SslHelperTable, FinishedHelperIsReapedAndForgotten) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    Pair p;
    ssl_helper_pid(pid, p.theirs);
    wait_until_ended(pid);
    ssl_helper_pid(pid, -1);
    EXPECT_TRUE(reaped(pid));
    ssl_helper_pid(0, 0);
    EXPECT_TRUE(p.theirs_open());  // its slot was freed: nothing left to close
}

TEST(SslHelperTable, UnknownPidIsNeitherReapedNorRecorded) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    wait_until_ended(pid);
    ssl_helper_pid(pid, -1);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), pid);  // still ours to reap
}

TEST(SslHelperTable, SweepForgetsHelpersThatNoLongerExist) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    Pair p;
    ssl_helper_pid(pid, p.theirs);
    waitpid(pid, nullptr, 0);  // gone for good: signal 0 now fails
    ssl_helper_pid(0, -2);
    ssl_helper_pid(0, 0);
    EXPECT_TRUE(p.theirs_open());
}

TEST(SslHelperTable, NegativePidIsNeverRecorded) {
    Pair p;
    ssl_helper_pid(-2000000000, p.theirs);  // would name a process group
    ssl_helper_pid(0, 0);
    EXPECT_TRUE(p.theirs_open());
}

TEST(SslHelperTable, HelperThatIgnoresTermStaysUntilReaped) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        for (int i = 0; i < 600; i++) pause();
        _exit(0);
    }
    usleep(50 * 1000);  // let it ignore SIGTERM
    Pair p;
    ssl_helper_pid(pid, p.theirs);
    ssl_helper_pid(0, 0);  // about a second of waiting, then it is left running
    EXPECT_TRUE(p.peer_closed());
    EXPECT_EQ(kill(pid, 0), 0);
    kill(pid, SIGKILL);
    wait_until_ended(pid);
    ssl_helper_pid(0, -2);  // still recorded: the sweep reaps it
    EXPECT_TRUE(reaped(pid));
}

TEST(SslHelperTable, FinishingARunningHelperKeepsItUntilReaped) {
    Child a;
    Pair p;
    ssl_helper_pid(a.pid(), p.theirs);
    ssl_helper_pid(a.pid(), -1);  // its viewer left, but it has not ended yet
    kill(a.pid(), SIGKILL);
    wait_until_ended(a.pid());
    ssl_helper_pid(0, -2);
    EXPECT_TRUE(reaped(a.pid()));
    EXPECT_TRUE(p.theirs_open());  // no socket was kept for it any more
}

TEST(SslHelperTable, TableGrowsBeyondItsFirstSize) {
    std::vector<std::unique_ptr<Child>> kids;
    for (int i = 0; i < 257; i++) kids.push_back(std::make_unique<Child>());
    Pair last;
    for (int i = 0; i < 256; i++) ssl_helper_pid(kids[i]->pid(), -3);
    ssl_helper_pid(kids[256]->pid(), last.theirs);  // the 257th live helper
    for (auto &k : kids) kill(k->pid(), SIGKILL);  // stop-all would wait 20 ms for each
    for (auto &k : kids) wait_until_ended(k->pid());
    ssl_helper_pid(0, -2);  // reaps the 256 and the 257th alike
    for (auto &k : kids) EXPECT_TRUE(reaped(k->pid()));
    EXPECT_TRUE(last.theirs_open());
}

TEST(Stunnel, StopEndsAndReapsTheChild) {
    Child c;
    stunnel_pid = c.pid();
    stop_stunnel();
    EXPECT_EQ(stunnel_pid, 0);
    int status = 0;
    pid_t r = waitpid(c.pid(), &status, 0);
    EXPECT_TRUE((r == -1 && errno == ECHILD) || (r == c.pid() && WIFSIGNALED(status)));
    stop_stunnel();  // nothing running: nothing happens
    EXPECT_EQ(stunnel_pid, 0);
}

TEST(Stunnel, DeadStunnelEndsTheServer) {
    EXPECT_EXIT(
        {
            pid_t pid = fork();
            if (pid == 0) _exit(0);
            wait_until_ended(pid);
            stunnel_pid = pid;
            check_stunnel();
            _exit(5);
        },
        ::testing::ExitedWithCode(1), "stunnel subprocess [0-9]+ died.");
}

TEST(Stunnel, LiveStunnelIsLeftRunning) {
    EXPECT_EXIT(
        {
            pid_t pid = fork();
            if (pid == 0) {
                for (int i = 0; i < 600; i++) pause();
                _exit(0);
            }
            stunnel_pid = pid;
            check_stunnel();
            bool alive = stunnel_pid == pid && kill(pid, 0) == 0;
            kill(pid, SIGKILL);  // it holds the death test's pipe open
            waitpid(pid, nullptr, 0);
            _exit(alive ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

// A socket the readiness test finds readable but that gives no
// connection: accept_openssl logs its failure and starts no helper.
struct ReadableNonListener {
    Pair p;
    ReadableNonListener() { (void)write(p.mine, "x", 1); }
    int sock() const { return p.theirs; }
};

struct SslListenerGlobals : ::testing::Test {
    int saved_ssl = use_openssl, saved_sock = openssl_sock, saved_https = https_sock;
    char *saved_ip = openssl_last_ip;
    void SetUp() override { openssl_last_ip = nullptr; }
    void TearDown() override {
        use_openssl = saved_ssl;
        openssl_sock = saved_sock;
        https_sock = saved_https;
        free(openssl_last_ip);
        openssl_last_ip = saved_ip;
    }
};

size_t polls_in(const std::string &log, const std::string &mode) {
    size_t n = 0;
    for (size_t at = log.find("SSL: accept_openssl(" + mode + ")"); at != std::string::npos;
         at = log.find("SSL: accept_openssl(" + mode + ")", at + 1))
        n++;
    return n;
}

using SslListeners = SslListenerGlobals;

TEST_F(SslListeners, TakeAConnectionAtOnceAndTheNextOnTheSameSocketHalfASecondLater) {
    ReadableNonListener vnc, https;
    use_openssl = 1;
    openssl_sock = vnc.sock();
    https_sock = https.sock();
    usleep(600 * 1000);  // let an earlier test's half second run out
    {
        LogCapture log;
        check_openssl();
        check_https();
        EXPECT_EQ(polls_in(captured_log, "OPENSSL_VNC"), 1u) << captured_log;
        EXPECT_EQ(polls_in(captured_log, "OPENSSL_HTTPS"), 1u) << captured_log;
        EXPECT_NE(captured_log.find("SSL: accept_openssl: accept connection failed\n"), std::string::npos);
    }
    {
        LogCapture log;  // still readable, but too soon for the same sockets
        check_openssl();
        check_https();
        EXPECT_EQ(captured_log, "");
    }
    usleep(600 * 1000);
    {
        LogCapture log;
        check_openssl();
        EXPECT_EQ(polls_in(captured_log, "OPENSSL_VNC"), 1u) << captured_log;
    }
    usleep(600 * 1000);
    use_openssl = 0;
    {
        LogCapture log;
        check_openssl();
        check_https();
        EXPECT_EQ(captured_log, "");
    }
}

// Reads what the helper sends until it closes, within the time given.
bool closed_within(int fd, int ms) {
    char buf[256];
    for (int waited = 0; waited < ms; waited += 10) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN) return false;
        if (n < 0) usleep(10 * 1000);
    }
    return false;
}

TEST_F(SslListeners, HandedOverConnectionIsClosedWhenItsHelperFails) {
    // No TLS context here: the helper cannot start TLS and ends, which
    // closes the connection; the server's side gives up and returns.
    const char *had = getenv("SSL_INIT_TIMEOUT");
    std::string saved = had ? had : "";
    setenv("SSL_INIT_TIMEOUT", "1", 1);
    Pair p;
    LogCapture log;
    accept_openssl(OPENSSL_REVERSE, p.theirs);
    p.theirs = -1;   // handed over
    if (had) setenv("SSL_INIT_TIMEOUT", saved.c_str(), 1);
    else unsetenv("SSL_INIT_TIMEOUT");
    EXPECT_TRUE(closed_within(p.mine, 5000));
    EXPECT_NE(captured_log.find("SSL: accept_openssl: cookie from ssl_helper["), std::string::npos) << captured_log;
    ssl_helper_pid(0, -2);
}

TEST_F(SslListeners, PortSetUpNeedsAScreen) {
    EXPECT_EXIT(
        {
            screen = nullptr;
            openssl_port(0);
            _exit(5);
        },
        ::testing::ExitedWithCode(1), "openssl_port: no screen!");
    EXPECT_EXIT(
        {
            screen = nullptr;
            https_port_num = 0;
            https_port(0);
            _exit(5);
        },
        ::testing::ExitedWithCode(1), "https_port: no screen!");
    int saved = https_port_num;
    https_port_num = -1;
    EXPECT_EQ(https_port(0), 0);  // no -https: nothing to do, even without a screen
    https_port_num = saved;
}

TEST(SslCertificates, ScriptListing) {
    testing::internal::CaptureStdout();
    sslScripts();
    std::string out = testing::internal::GetCapturedStdout();
    std::string sep(54, '=');
    std::string want = sep + "\ngenCA script for '-sslGenCA':\n\n" + genCA + "\n" + sep +
                       "\ngenCert script for '-sslGenCert', etc.:\n\n" + genCert + "\n";
    EXPECT_EQ(out, want);
}

TEST(SslCertificates, KeyToolWithoutPathDoesNothing) {
    sslEncKey(nullptr, 0);
    sslEncKey(nullptr, 2);
    SUCCEED();
}

TEST(SslContext, PresentInThisEdition) {
    EXPECT_EQ(openssl_present(), 1);
}

}  // namespace
