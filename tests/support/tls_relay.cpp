/*
 * Relays each accepted loopback connection to a target port, with TLS on one side and plain bytes
 * on the other, and builds the certificates tests need by running openssl commands. carry() does
 * the whole job for one connection: it connects, shakes hands, copies both ways in a poll loop and
 * closes both descriptors. It leaves the protocol version and the last error in strings guarded by
 * m_, which the getters copy under the same lock. make_test_pki() runs its commands through
 * run_shell(), which kills those that overrun their time limit.
 */
#include "support/tls_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Takes the oldest entry off OpenSSL's error queue. The queue can be empty after a failed
// handshake, for instance after a read time-out, hence the fixed text.
std::string ssl_error_text() {
    unsigned long e = ERR_get_error();
    return e ? ERR_error_string(e, nullptr) : "handshake failed";
}

}  // namespace

TlsRelay::TlsRelay(int target_port, Role role, const std::string &cert, const std::string &key)
    : target_(target_port), role_(role), cert_(cert), key_(key) {
    // The TLS library writes with write(): a peer that went away (a killed
    // helper, say) must end the relay, not the test.
    signal(SIGPIPE, SIG_IGN);
}

TlsRelay::~TlsRelay() = default;

std::string TlsRelay::last_version() const {
    std::lock_guard<std::mutex> l(m_);
    return version_;
}

std::string TlsRelay::last_error() const {
    std::lock_guard<std::mutex> l(m_);
    return error_;
}

// One connection: the TLS side and the plain side, relayed until either ends
// or the relay is stopped.
void TlsRelay::carry(int accepted) {
    int other = connect_loopback(target_);
    if (other < 0) {
        close(accepted);
        std::lock_guard<std::mutex> l(m_);
        error_ = "connect failed";
        return;
    }
    int one = 1;
    setsockopt(other, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool client = role_ == Role::Client;
    int tls_fd = client ? other : accepted;
    int plain_fd = client ? accepted : other;
    SSL_CTX *ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // Whole runs of records per read from the socket, not two reads each.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 1 << 17);
    if (!cert_.empty()) {
        SSL_CTX_use_certificate_file(ctx, cert_.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, key_.c_str(), SSL_FILETYPE_PEM);
    }
    SSL *s = SSL_new(ctx);
    SSL_set_fd(s, tls_fd);
    // The handshake is bounded: a server that never answers must not hang the test.
    timeval tv{10, 0};
    setsockopt(tls_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc = client ? SSL_connect(s) : SSL_accept(s);
    timeval none{0, 0};
    setsockopt(tls_fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    if (rc == 1) {
        handshakes_++;
        std::lock_guard<std::mutex> l(m_);
        version_ = SSL_get_version(s);
    } else {
        std::lock_guard<std::mutex> l(m_);
        error_ = ssl_error_text();
    }
    if (rc == 1) {
        // Non-blocking from here on, so that SSL_read reports WANT_READ once the arrived records
        // are used up instead of waiting for more.
        fcntl(tls_fd, F_SETFL, fcntl(tls_fd, F_GETFL) | O_NONBLOCK);
        // Decrypted bytes are gathered from every record that has arrived
        // and passed on in one send: the relay must not be what limits a
        // benchmark's figure.
        std::vector<char> in(1 << 18);
        char out[16384];
        bool open = true;
        // Set when the buffer filled before the TLS layer ran out of whole
        // records: those are read without waiting on the socket. A part of
        // a record the layer holds is not, or the loop would spin on it.
        bool more = SSL_has_pending(s) == 1;
        // The 100 ms poll below bounds how long a stop request can go unnoticed on a quiet
        // connection.
        while (open && !acceptor_.stopping()) {
            pollfd p[2] = {{tls_fd, POLLIN, 0}, {plain_fd, POLLIN, 0}};
            // With more set, poll is skipped and both revents keep their initial 0, so this round
            // serves only the TLS side and the plain side waits for the next poll.
            if (!more && poll(p, 2, 100) <= 0) continue;
            if (more || (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                size_t got = 0;
                while (got < in.size()) {
                    int n = SSL_read(s, in.data() + got, static_cast<int>(in.size() - got));
                    if (n > 0) {
                        got += static_cast<size_t>(n);
                        continue;
                    }
                    int e = SSL_get_error(s, n);
                    // WANT_READ or WANT_WRITE only ends this batch. Any other error ends the
                    // relay, though the bytes gathered so far are still sent below.
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) open = false;
                    break;
                }
                // A full buffer of 262144 bytes means records may be left over; with 262143 the
                // loop above stopped because the TLS layer had no more to give.
                more = got == in.size();
                size_t done = 0;
                while (done < got) {
                    ssize_t w = send(plain_fd, in.data() + done, got - done, MSG_NOSIGNAL);
                    if (w <= 0) { open = false; break; }
                    done += static_cast<size_t>(w);
                }
            }
            if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = recv(plain_fd, out, sizeof out, 0);
                if (n <= 0) {
                    open = false;
                } else {
                    int done = 0;
                    while (done < n) {
                        // A retry after WANT_READ or WANT_WRITE must repeat the same data, which
                        // holds here because done moves only on success.
                        int w = SSL_write(s, out + done, static_cast<int>(n - done));
                        if (w > 0) { done += w; continue; }
                        int e = SSL_get_error(s, w);
                        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                            pollfd q{tls_fd, static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
                            if (acceptor_.stopping()) break;
                            poll(&q, 1, 100);
                            continue;
                        }
                        open = false;
                        break;
                    }
                }
            }
        }
        SSL_shutdown(s);
    }
    // SSL_set_fd does not give SSL ownership of the descriptor, so freeing it closes neither side.
    SSL_free(s);
    SSL_CTX_free(ctx);
    close(tls_fd);
    close(plain_fd);
}

int run_shell(const std::string &cmd, double seconds) {
    pid_t pid = fork();
    if (pid == 0) {
        // A process group of its own lets the kill below, aimed at -pid, reach the shell and the
        // commands it started.
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // Reached only when exec fails; _exit skips the parent's exit handlers and the buffered
        // output copied by fork.
        _exit(127);
    }
    if (pid < 0) return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(20 * 1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each step runs only when the earlier ones succeeded, since later commands read files that
// earlier ones wrote. The paths are filled in even on failure, so callers must look at ok. dir
// must exist, as every command starts with cd.
TestPki make_test_pki(const std::string &dir) {
    TestPki p;
    p.dir = dir;
    p.ca_cert = dir + "/ca.crt";
    p.ca_key = dir + "/ca.key";
    p.signed_cert = dir + "/viewer.crt";
    p.signed_key = dir + "/viewer.key";
    p.unsigned_cert = dir + "/stranger.crt";
    p.unsigned_key = dir + "/stranger.key";
    p.server_pem = dir + "/server.pem";
    const std::string q = " >/dev/null 2>&1";
    const std::string req = "openssl req -new -newkey rsa:2048 -nodes -days 2 ";
    bool ok = run_shell("cd " + dir + " && " + req + "-x509 -subj /CN=TestCA -keyout ca.key -out ca.crt" + q) == 0;
    ok = ok && run_shell("cd " + dir + " && " + req + "-subj /CN=viewer -keyout viewer.key -out viewer.csr" + q) == 0;
    ok = ok && run_shell("cd " + dir +
                         " && openssl x509 -req -in viewer.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                         " -days 2 -out viewer.crt" + q) == 0;
    ok = ok && run_shell("cd " + dir + " && " + req + "-x509 -subj /CN=stranger -keyout stranger.key -out stranger.crt" + q) == 0;
    // The redirection covers openssl alone, so cat still writes the key and then the certificate
    // into server.pem.
    ok = ok && run_shell("cd " + dir + " && " + req + "-x509 -subj /CN=server -keyout server.key -out server.crt" +
                         q + " && cat server.key server.crt > server.pem") == 0;
    p.other_cert = dir + "/other.crt";
    p.other_key = dir + "/other.key";
    p.crl = dir + "/crl.pem";
    ok = ok && run_shell("cd " + dir + " && " + req + "-subj /CN=other -keyout other.key -out other.csr" + q +
                         " && openssl x509 -req -in other.csr -CA ca.crt -CAkey ca.key -CAcreateserial"
                         " -days 2 -out other.crt" + q) == 0;
    // openssl ca needs a database and a CRL number to work from, so an empty index and the number
    // 01 are made first. Revoking records viewer.crt in the index, and only then can -gencrl list
    // it, so the order matters.
    ok = ok && run_shell("cd " + dir + " && touch index.txt && echo 01 > crlnumber && printf '[ca]\\ndefault_ca=d\\n"
                         "[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\ndefault_crl_days=2\\n"
                         "certificate=ca.crt\\nprivate_key=ca.key\\n' > ca.cnf"
                         " && openssl ca -config ca.cnf -revoke viewer.crt" + q +
                         " && openssl ca -config ca.cnf -gencrl -out crl.pem" + q) == 0;
    p.ok = ok;
    return p;
}
