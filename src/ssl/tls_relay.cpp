// The relay a TLS helper runs once its connection is proven: bytes between
// the viewer's TLS session and a plain socket (the server's channel or the
// built-in HTTP server), each end of stream passed on as a half-close.

#include "ssl/ssl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/ssl.h>

#include "core/core.h"
#include "ssl/tls_internal.h"

namespace {

constexpr size_t kBuf = 16384;

struct Buffer {
    char data[kBuf];
    size_t n = 0;
    bool full() const { return n == kBuf; }
    bool empty() const { return n == 0; }
    char *tail() { return data + n; }
    size_t room() const { return kBuf - n; }
    void drop(size_t k) {
        memmove(data, data + k, n - k);
        n -= k;
    }
};

void set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// The RFB greeting the server writes for a new client; the viewer already
// had its greeting from the helper.
constexpr size_t kRfbGreeting = 12;

int debug_level() {
    const char *v = getenv("SSL_DEBUG");
    return v ? atoi(v) : 0;
}

}  // namespace

namespace tls_conn {

void ssl_xfer(int channel, int viewer_in, int viewer_out, int https, bool drop_greeting) {
    int pid = static_cast<int>(getpid());
    if (enc_str) {
        if (!strcmp(enc_str, "none")) {
            usleep(250 * 1000);
            rfbLog("doing '-enc none' raw transfer (no encryption)\n");
            raw_xfer(channel, viewer_in, viewer_out);
        } else {
            enc_tunnel(channel, viewer_in);
        }
        return;
    }
    double start = dnow();
    int db = debug_level();
    if (db) fprintf(stderr, "ssl_xfer begin\n");

    static Buffer a, b;   // a: channel to TLS; b: TLS to channel
    a.n = b.n = 0;
    // The greeting is dropped from the server's stream as it passes, never
    // waited for first: the server may want the viewer's bytes (a VeNCrypt
    // Plain login) before it makes the client that writes the greeting.
    size_t greeting_left = drop_greeting ? kRfbGreeting : 0;
    {
        set_nonblocking(channel);
        set_nonblocking(viewer_in);
        if (viewer_out != viewer_in) set_nonblocking(viewer_out);

        bool chan_read_open = true, chan_write_open = true;
        bool tls_read_open = true, tls_write_open = true;
        long activity = 0;
        int base = https ? 60 : 40;
        bool cut_over = false;
        static int cn = 0;

        for (;;) {
            bool v2s_done = !chan_write_open || (!tls_read_open && b.empty());
            bool s2v_done = !tls_write_open || (!chan_read_open && a.empty());
            if (v2s_done && s2v_done) break;

            short chev = 0, vin = 0, vout = 0;
            if (chan_read_open && !a.full()) chev |= POLLIN;
            if (tls_read_open && (!b.full() || (!a.empty() && SSL_want_read(ssl)))) vin |= POLLIN;
            if (chan_write_open && !b.empty()) chev |= POLLOUT;
            if (tls_write_open && (!a.empty() || (!b.full() && SSL_want_write(ssl)))) vout |= POLLOUT;
            // Bytes the TLS layer already holds are readable without the socket.
            bool tls_buffered = tls_read_open && !b.full() && SSL_pending(ssl) > 0;

            if (!cut_over && dnow() > start + 70) {
                cut_over = true;
                base = https ? 20 : 43200;
                rfbLog("SSL: ssl_xfer[%d]: tv_cutover: %d\n", pid, 70);
                ssl_helper_pid(0, -2);
            }
            int tv = ssl_timeout_secs > 0 ? ssl_timeout_secs : base;
            bool closing = (!chan_read_open || !tls_read_open) && a.empty() && b.empty();
            if (closing) tv = 60;
            int ms = tls_buffered ? 0 : (ssl_timeout_secs == 0 ? -1 : tv * 1000);

            pollfd fds[3] = {{channel, chev, 0}, {viewer_in, vin, 0}, {viewer_out, vout, 0}};
            nfds_t nfds = 3;
            if (viewer_out == viewer_in) {
                fds[1].events |= vout;
                nfds = 2;
            }
            int r = poll(fds, nfds, ms);
            if (r < 0 && errno == EINTR) continue;
            if (db > 1) fprintf(stderr, "nfd: %d\n", r);
            if (r < 0) {
                rfbLog("SSL: ssl_xfer[%d]: select error: %d\n", pid, r);
                rfbLogPerror("select");
                break;
            }
            if (r == 0 && !tls_buffered) {
                if (!closing && !cut_over && activity > 25000) {
                    if (cn++ < 2) rfbLog("SSL: ssl_xfer[%d]: early timeout: %ld\n", pid, activity);
                    continue;
                }
                rfbLog("SSL: ssl_xfer[%d]: connection timedout. %ld  tv_use: %d\n", pid, activity, tv);
                break;
            }
            const short bad = POLLERR | POLLHUP;
            bool chan_r = fds[0].revents & (POLLIN | bad);
            bool vin_r = (fds[1].revents & (POLLIN | bad)) || tls_buffered;
            short vo = nfds == 2 ? fds[1].revents : fds[2].revents;
            bool vout_w = vo & (POLLOUT | bad);

            // Reads first, then the writes of what is buffered, in the same
            // turn: the sockets do not block, so a write that cannot go now
            // simply waits for the next turn.
            bool b_was_full = b.full();
            if (chan_read_open && chan_r && !a.full()) {
                ssize_t n = read(channel, a.tail(), a.room());
                if (n < 0 && errno != EINTR && errno != EAGAIN) break;
                if (n == 0) {
                    chan_read_open = false;
                    if (a.empty() && tls_write_open) {
                        SSL_shutdown(ssl);
                        tls_write_open = false;
                    }
                } else if (n > 0) {
                    a.n += static_cast<size_t>(n);
                    activity += n;
                    size_t k = greeting_left < a.n ? greeting_left : a.n;
                    a.drop(k);
                    greeting_left -= k;
                }
            }
            bool read_tls = !b.full() && (vin_r || (SSL_want_write(ssl) && vout_w) ||
                                          (b_was_full && SSL_pending(ssl) > 0));
            if (tls_read_open && read_tls) {
                int n = SSL_read(ssl, b.tail(), static_cast<int>(b.room()));
                int err = SSL_get_error(ssl, n);
                if (n > 0) {
                    b.n += static_cast<size_t>(n);
                    activity += n;
                } else if (err == SSL_ERROR_SYSCALL) {
                    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
                    if (n == 0) tls_read_open = tls_write_open = false;
                } else if (err == SSL_ERROR_ZERO_RETURN) {
                    if (a.empty() && tls_write_open) {
                        SSL_shutdown(ssl);
                        tls_write_open = false;
                    }
                    if (b.empty() && chan_write_open) {
                        shutdown(channel, SHUT_WR);
                        chan_write_open = false;
                    }
                    tls_read_open = false;
                } else if (err == SSL_ERROR_SSL) {
                    break;
                }
            }
            if (chan_write_open && !b.empty()) {
                ssize_t n = send(channel, b.data, b.n, MSG_NOSIGNAL);
                if (n <= 0 && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
                    // The server stopped reading (it refused the viewer):
                    // that direction is over, but what the server wrote
                    // last, its reason, still goes to the viewer.
                    b.n = 0;
                    chan_write_open = false;
                    tls_read_open = false;
                    continue;
                }
                if (n > 0) {
                    b.drop(static_cast<size_t>(n));
                    activity += n;
                    if (!tls_read_open && b.empty()) {
                        shutdown(channel, SHUT_WR);
                        chan_write_open = false;
                    }
                }
            }
            if (tls_write_open && !a.empty()) {
                int n = SSL_write(ssl, a.data, static_cast<int>(a.n));
                int err = SSL_get_error(ssl, n);
                if (n > 0) {
                    a.drop(static_cast<size_t>(n));
                    activity += n;
                    if (!chan_read_open && a.empty()) {
                        SSL_shutdown(ssl);
                        tls_write_open = false;
                    }
                } else if (err == SSL_ERROR_SYSCALL && n < 0 && errno != EINTR && errno != EAGAIN) {
                    break;
                } else if (err == SSL_ERROR_ZERO_RETURN) {
                    tls_read_open = tls_write_open = false;
                } else if (err == SSL_ERROR_SSL) {
                    break;
                }
            }
        }
    }
    rfbLog("SSL: ssl_xfer[%d]: closing sockets %d, %d, %d\n", pid, channel, viewer_in, viewer_out);
    close(channel);
    close(viewer_in);
    if (viewer_out != viewer_in) close(viewer_out);
}

}  // namespace tls_conn
