// The helper's relay between a viewer's TLS session and the server's
// channel, run in a thread over socket pairs with an OpenSSL client as the
// viewer: large updates arrive whole and in order past a viewer that pauses,
// the close notification follows the last byte, the library's greeting is
// dropped however it is split, the viewer's close notification ends the
// channel's input, a server that stops reading still has its reason
// delivered, a viewer that vanishes ends the relay, a silent relay times
// out, and a viewer that pauses costs the relay no time while it waits.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ssl/settings.h"
#include "ssl/tls_internal.h"
#include "support/log_capture.h"
#include "support/self_signed.h"

namespace {

using namespace std::chrono_literals;

// A key and self-signed certificate made in memory: the relay needs a
// session, not a trusted one.
SSL_CTX *server_context() {
    static SSL_CTX *made = self_signed_server_context("relay");
    return made;
}

void set_read_limit(int fd, int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Bytes that tell their own position, so that a lost, doubled or moved
// piece shows.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 2654435761u) >> 13);
    return s;
}

bool write_all_fd(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The relay in a thread, the test holding the server's end of the channel
// and an OpenSSL client on the viewer's end.
class TlsRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ssl_ = ssl;
        saved_timeout_ = ssl_timeout_secs;
        saved_enc_ = enc_str;
        enc_str = nullptr;
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
        int chan[2], view[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, chan), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, view), 0);
        server_ = chan[0];
        viewer_ = view[0];
        relay_chan_ = chan[1];
        relay_view_ = view[1];
        set_read_limit(server_, 10);
        set_read_limit(viewer_, 10);
    }

    void TearDown() override {
        if (relay_.valid()) {
            // A relay that does not end by itself is ended by its peers going.
            if (relay_.wait_for(15s) != std::future_status::ready) {
                ADD_FAILURE() << "the relay did not end";
                shutdown(server_, SHUT_RDWR);
                shutdown(viewer_, SHUT_RDWR);
            }
            relay_.get();
        }
        if (client_) SSL_free(client_);
        if (client_ctx_) SSL_CTX_free(client_ctx_);
        if (server_ >= 0) close(server_);
        if (viewer_ >= 0) close(viewer_);
        if (ssl && ssl != saved_ssl_) SSL_free(ssl);
        ssl = saved_ssl_;
        ssl_timeout_secs = saved_timeout_;
        enc_str = saved_enc_;
        signal(SIGPIPE, saved_pipe_);
    }

    // Starts the relay (it owns and closes its two descriptors) and makes
    // the TLS session with it.
    void start(bool drop_greeting) {
        int chan = relay_chan_, view = relay_view_;
        relay_chan_ = relay_view_ = -1;
        relay_ = std::async(std::launch::async, [chan, view, drop_greeting] {
            ssl = SSL_new(server_context());
            SSL_set_fd(ssl, view);
            if (SSL_accept(ssl) != 1) {
                close(chan);
                close(view);
                return;
            }
            tls_conn::ssl_xfer(chan, view, view, 0, drop_greeting);
        });
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        client_ = SSL_new(client_ctx_);
        SSL_set_fd(client_, viewer_);
        ASSERT_EQ(SSL_connect(client_), 1);
    }

    // Reads decrypted bytes until n have come or the stream ends.
    std::string viewer_reads(size_t n) {
        std::string got;
        std::vector<char> buf(1 << 16);
        while (got.size() < n) {
            int r = SSL_read(client_, buf.data(), static_cast<int>(std::min(buf.size(), n - got.size())));
            if (r <= 0) break;
            got.append(buf.data(), static_cast<size_t>(r));
        }
        return got;
    }

    // What the viewer's next read finds once the data is over.
    int viewer_end() {
        char c;
        int r = SSL_read(client_, &c, 1);
        return r > 0 ? SSL_ERROR_NONE : SSL_get_error(client_, r);
    }

    std::string server_reads_to_end() {
        std::string got;
        char buf[4096];
        for (;;) {
            ssize_t r = read(server_, buf, sizeof buf);
            if (r <= 0) break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    LogCapture log_;
    int server_ = -1, viewer_ = -1;
    int relay_chan_ = -1, relay_view_ = -1;
    SSL_CTX *client_ctx_ = nullptr;
    SSL *client_ = nullptr;
    std::future<void> relay_;
    SSL *saved_ssl_ = nullptr;
    int saved_timeout_ = -1;
    char *saved_enc_ = nullptr;
    void (*saved_pipe_)(int) = SIG_DFL;
};

TEST_F(TlsRelayTest, LargeUpdatesArriveWholeAndInOrderPastAViewerThatPauses) {
    start(false);
    // Larger than everything the relay and the sockets hold between them,
    // so that the relay meets a full socket and has to wait for it.
    const std::string sent = pattern(12u << 20);
    std::thread server([&] {
        write_all_fd(server_, sent.data(), sent.size());
        close(server_);   // end of stream: the close notification follows the data
        server_ = -1;
    });
    std::string got = viewer_reads(64 * 1024);
    std::this_thread::sleep_for(300ms);
    got += viewer_reads(sent.size() - got.size());
    server.join();
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "bytes differ from offset "
                             << std::mismatch(got.begin(), got.end(), sent.begin()).first - got.begin();
    EXPECT_EQ(viewer_end(), SSL_ERROR_ZERO_RETURN) << "the stream did not end with a close notification";
    SSL_shutdown(client_);
}

TEST_F(TlsRelayTest, TheLibrarysGreetingIsDroppedHoweverItIsSplit) {
    start(true);
    const std::string greeting = "RFB 003.008\n";
    const std::string rest = pattern(100000);
    // The greeting comes in two pieces, the second one sharing a write with
    // what follows it.
    ASSERT_TRUE(write_all_fd(server_, greeting.data(), 5));
    std::this_thread::sleep_for(50ms);
    std::string second = greeting.substr(5) + rest;
    ASSERT_TRUE(write_all_fd(server_, second.data(), second.size()));
    std::string got = viewer_reads(rest.size());
    EXPECT_TRUE(got == rest) << "the viewer got " << got.size() << " bytes, beginning \"" << got.substr(0, 12) << "\"";
    SSL_shutdown(client_);
}

TEST_F(TlsRelayTest, ViewersCloseNotificationEndsTheChannelsInputAfterItsBytes) {
    start(false);
    const std::string said = "a viewer's last words";
    ASSERT_EQ(SSL_write(client_, said.data(), static_cast<int>(said.size())), static_cast<int>(said.size()));
    SSL_shutdown(client_);
    // The server reads what the viewer sent, then the end of the stream.
    EXPECT_EQ(server_reads_to_end(), said);
    EXPECT_EQ(viewer_end(), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsRelayTest, AServerThatStopsReadingStillHasItsLastWordsDelivered) {
    start(false);
    // The server refuses the viewer: it reads no more, writes its reason
    // and closes, while the viewer goes on sending.
    ASSERT_EQ(shutdown(server_, SHUT_RD), 0);
    const std::string more(4096, 'k');
    ASSERT_EQ(SSL_write(client_, more.data(), static_cast<int>(more.size())), static_cast<int>(more.size()));
    std::this_thread::sleep_for(100ms);
    const std::string reason = "the reason, sent last";
    ASSERT_TRUE(write_all_fd(server_, reason.data(), reason.size()));
    close(server_);
    server_ = -1;
    EXPECT_EQ(viewer_reads(reason.size()), reason);
    EXPECT_EQ(viewer_end(), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsRelayTest, AViewerThatVanishesEndsTheRelay) {
    start(false);
    std::thread server([&] {
        const std::string lots = pattern(16u << 20);
        write_all_fd(server_, lots.data(), lots.size());
    });
    viewer_reads(64 * 1024);
    SSL_free(client_);
    client_ = nullptr;
    close(viewer_);
    viewer_ = -1;
    // The relay ends on the failed write and closes the channel: the
    // server's write fails instead of waiting for room forever.
    ASSERT_EQ(relay_.wait_for(10s), std::future_status::ready) << "the relay went on after the viewer went";
    server.join();
    EXPECT_EQ(server_reads_to_end(), "");
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A viewer that stops reading for a second while the server's bytes wait
// for it, with the server still writing or already gone: every byte still
// arrives, then the close notification, and the relay sleeps meanwhile.
struct PauseCase {
    const char *name;
    size_t sent;   // what the server writes before it closes
};
void PrintTo(const PauseCase &c, std::ostream *os) { *os << c.name; }

class TlsRelayPause : public TlsRelayTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(TlsRelayPause, AViewerThatPausesCostsTheRelayNoTime) {
    start(false);
    const std::string sent = pattern(GetParam().sent);
    std::thread server([&] {
        write_all_fd(server_, sent.data(), sent.size());
        close(server_);
        server_ = -1;
    });
    std::string got = viewer_reads(64 * 1024);
    // Time for the relay to take all it can from the server.
    std::this_thread::sleep_for(200ms);
    double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    double spent = process_cpu_seconds() - cpu0;
    got += viewer_reads(sent.size() - got.size());
    server.join();
    EXPECT_LT(spent, 0.25) << "the relay kept busy while the viewer paused";
    ASSERT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(viewer_end(), SSL_ERROR_ZERO_RETURN);
    SSL_shutdown(client_);
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsRelayPause,
                         ::testing::Values(PauseCase{"still_writing", 24u << 20},
                                           PauseCase{"already_closed", 300u << 10}),
                         [](const ::testing::TestParamInfo<PauseCase> &i) { return std::string(i.param.name); });

TEST_F(TlsRelayTest, ASilentRelayTimesOut) {
    ssl_timeout_secs = 1;
    start(false);
    ASSERT_EQ(relay_.wait_for(10s), std::future_status::ready);
    EXPECT_NE(captured_log.find("connection timedout. 0  tv_use: 1\n"), std::string::npos) << captured_log;
}

}  // namespace
