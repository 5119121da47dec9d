// The relay a TLS helper runs once its connection is proven: bytes between
// the viewer's TLS session and a plain socket (the server's channel or the
// built-in HTTP server), each end of stream passed on as a half-close.

#include "ssl/ssl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/core.h"
#include "ssl/tls_internal.h"

namespace {

// Plaintext from the server on its way into TLS. A whole-screen update is
// megabytes: one read and a run of full records per turn move a good part
// of it, where a 16 KB turn costs a wake-up and three system calls for
// every record.
constexpr size_t kToViewerRoom = 256 * 1024;
// Records on their way to the viewer's socket, written in large pieces:
// on a fast link the kernel's cost is per write far more than per byte.
constexpr size_t kRecordsRoom = 256 * 1024;
// Beyond that room, what the TLS layer writes by itself (a close
// notification, an alert, a key update) always finds space.
constexpr size_t kRecordsSpare = 64 * 1024;
// Records are made only while a whole one (16 KB and its framing) fits.
constexpr size_t kLargestRecord = 16384 + 256;
// What a viewer sends (keys, pointer, clipboard) is small.
constexpr size_t kToServerRoom = 16384;

// Bytes waiting to be written on: taken from the front, added at the end.
class Buffer {
public:
    explicit Buffer(size_t capacity) : data_(capacity) {}
    size_t size() const { return end_ - begin_; }
    bool empty() const { return end_ == begin_; }
    bool full() const { return size() == data_.size(); }
    const char *bytes() const { return data_.data() + begin_; }
    // The free room at the end, after moving what is left to the front
    // when that leaves the room too small for a good read.
    char *room(size_t *n) {
        if (begin_ > 0 && data_.size() - end_ < data_.size() / 2) {
            memmove(data_.data(), bytes(), size());
            end_ -= begin_;
            begin_ = 0;
        }
        *n = data_.size() - end_;
        return data_.data() + end_;
    }
    void added(size_t n) { end_ += n; }
    void drop(size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    void clear() { begin_ = end_ = 0; }

private:
    std::vector<char> data_;
    size_t begin_ = 0, end_ = 0;
};

// The TLS layer's output goes into a Buffer instead of straight to the
// socket, so that many records leave in one write.
int records_write(BIO *bio, const char *data, size_t len, size_t *written) {
    auto *out = static_cast<Buffer *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    size_t room = 0;
    char *to = out->room(&room);
    if (room == 0) {
        BIO_set_retry_write(bio);
        return 0;
    }
    size_t n = std::min(len, room);
    memcpy(to, data, n);
    out->added(n);
    *written = n;
    return 1;
}

long records_ctrl(BIO *bio, int cmd, long, void *) {
    switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;   // the relay writes the buffer out itself
    case BIO_C_GET_FD: return -1;    // no descriptor of its own
    case BIO_CTRL_WPENDING: return static_cast<long>(static_cast<Buffer *>(BIO_get_data(bio))->size());
    default: return 0;
    }
}

BIO_METHOD *records_method() {
    static BIO_METHOD *m = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay records");
        BIO_meth_set_write_ex(made, records_write);
        BIO_meth_set_ctrl(made, records_ctrl);
        return made;
    }();
    return m;
}

// While it lives, the session writes into the buffer; the socket's own
// output is put back when it goes.
class RecordsToBuffer {
public:
    RecordsToBuffer(SSL *s, Buffer *out) : ssl_(s), socket_out_(SSL_get_wbio(s)) {
        BIO_up_ref(socket_out_);
        BIO *mine = BIO_new(records_method());
        BIO_set_data(mine, out);
        BIO_set_init(mine, 1);
        SSL_set0_wbio(ssl_, mine);
    }
    ~RecordsToBuffer() { SSL_set0_wbio(ssl_, socket_out_); }
    RecordsToBuffer(const RecordsToBuffer &) = delete;
    RecordsToBuffer &operator=(const RecordsToBuffer &) = delete;

private:
    SSL *ssl_;
    BIO *socket_out_;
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

// A descriptor takes part in a readiness wait only while something is
// waited for on it: a peer that has closed reports its hang-up whatever
// was asked, and a wait that always returns at once would spin.
pollfd wait_on(int fd, short events) { return {events ? fd : -1, events, 0}; }

// One relay: its buffers, which ways are still open and what the turns
// have moved.
struct Relay {
    int pid;
    int channel, viewer_in, viewer_out;
    Buffer a{kToViewerRoom};                    // channel to TLS, plaintext
    Buffer out{kRecordsRoom + kRecordsSpare};   // TLS records to the viewer
    Buffer b{kToServerRoom};                    // TLS to channel
    bool chan_read_open = true, chan_write_open = true;
    bool tls_read_open = true, tls_write_open = true;
    bool notify_due = false;   // a close notification still to be made
    long activity = 0;
    size_t greeting_left = 0;

    bool viewer_to_server_done() const { return !chan_write_open || (!tls_read_open && b.empty()); }
    bool server_to_viewer_done() const {
        return (!tls_write_open || (!chan_read_open && a.empty())) && !notify_due && out.empty();
    }
    bool drained() const { return a.empty() && b.empty() && out.empty(); }

    // Nothing more goes to the viewer: what waits for it is dropped.
    void viewer_gone() {
        tls_read_open = tls_write_open = false;
        notify_due = false;
        out.clear();
    }
    // The TLS close notification, after everything before it.
    void close_tls() {
        tls_write_open = false;
        notify_due = true;
        make_notification();
    }
    void make_notification() {
        if (!notify_due) return;
        ERR_clear_error();
        int r = SSL_shutdown(ssl);
        // Only a full buffer makes it wait; any other failure has nothing to send.
        if (r >= 0 || SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) notify_due = false;
    }
    // Writes waiting records to the viewer's socket; false on a hard error.
    bool send_records() {
        while (!out.empty()) {
            ssize_t n = write(viewer_out, out.bytes(), out.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            if (n <= 0) return false;
            out.drop(static_cast<size_t>(n));
        }
        return true;
    }
    // Makes records of the plaintext while there is room for them; false
    // on a fatal TLS error.
    bool make_records() {
        while (tls_write_open && !a.empty() && out.size() + kLargestRecord <= kRecordsRoom) {
            size_t n = 0;
            ERR_clear_error();
            int ok = SSL_write_ex(ssl, a.bytes(), a.size(), &n);
            if (ok) {
                a.drop(n);
                activity += static_cast<long>(n);
                if (!chan_read_open && a.empty()) close_tls();
                continue;
            }
            int e = errno;
            int err = SSL_get_error(ssl, 0);
            if (err == SSL_ERROR_SYSCALL && e != EINTR && e != EAGAIN) return false;
            if (err == SSL_ERROR_SSL) return false;
            if (err == SSL_ERROR_ZERO_RETURN) viewer_gone();
            break;
        }
        return true;
    }
    // Plaintext into records and records onto the socket until either
    // runs out or the socket is full; false when the relay must end.
    bool to_viewer() {
        for (;;) {
            if (!make_records()) return false;
            make_notification();
            size_t before = out.size();
            if (!send_records()) return false;
            bool moved = out.size() < before;
            if (!moved || out.size() > 0 || a.empty()) return true;
        }
    }
};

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

    {
        Relay r{pid, channel, viewer_in, viewer_out};
        RecordsToBuffer records(ssl, &r.out);
        // A write may take part of what it is given (whole records); what
        // it did not take moves to the front before it is offered again.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The greeting is dropped from the server's stream as it passes,
        // never waited for first: the server may want the viewer's bytes (a
        // VeNCrypt Plain login) before it makes the client that writes it.
        r.greeting_left = drop_greeting ? kRfbGreeting : 0;
        set_nonblocking(channel);
        set_nonblocking(viewer_in);
        if (viewer_out != viewer_in) set_nonblocking(viewer_out);

        int base = https ? 60 : 40;
        bool cut_over = false;
        static int cn = 0;
        Buffer &a = r.a, &b = r.b;

        for (;;) {
            if (r.viewer_to_server_done() && r.server_to_viewer_done()) break;

            short chev = 0, vin = 0, vout = 0;
            if (r.chan_read_open && !a.full()) chev |= POLLIN;
            if (r.tls_read_open && (!b.full() || (!a.empty() && SSL_want_read(ssl)))) vin |= POLLIN;
            if (r.chan_write_open && !b.empty()) chev |= POLLOUT;
            if (!r.out.empty()) vout |= POLLOUT;
            // Bytes the TLS layer already holds are readable without the socket.
            bool tls_buffered = r.tls_read_open && !b.full() && SSL_pending(ssl) > 0;

            if (!cut_over && dnow() > start + 70) {
                cut_over = true;
                base = https ? 20 : 43200;
                rfbLog("SSL: ssl_xfer[%d]: tv_cutover: %d\n", pid, 70);
                ssl_helper_pid(0, -2);
            }
            int tv = ssl_timeout_secs > 0 ? ssl_timeout_secs : base;
            bool closing = (!r.chan_read_open || !r.tls_read_open) && r.drained();
            if (closing) tv = 60;
            int ms = tls_buffered ? 0 : (ssl_timeout_secs == 0 ? -1 : tv * 1000);

            pollfd fds[3] = {wait_on(channel, chev), wait_on(viewer_in, vin), wait_on(viewer_out, vout)};
            nfds_t nfds = 3;
            if (viewer_out == viewer_in) {
                fds[1] = wait_on(viewer_in, vin | vout);
                nfds = 2;
            }
            int n_ready = poll(fds, nfds, ms);
            if (n_ready < 0 && errno == EINTR) continue;
            if (db > 1) fprintf(stderr, "nfd: %d\n", n_ready);
            if (n_ready < 0) {
                rfbLog("SSL: ssl_xfer[%d]: select error: %d\n", pid, n_ready);
                rfbLogPerror("select");
                break;
            }
            if (n_ready == 0 && !tls_buffered) {
                if (!closing && !cut_over && r.activity > 25000) {
                    if (cn++ < 2) rfbLog("SSL: ssl_xfer[%d]: early timeout: %ld\n", pid, r.activity);
                    continue;
                }
                rfbLog("SSL: ssl_xfer[%d]: connection timedout. %ld  tv_use: %d\n", pid, r.activity, tv);
                break;
            }
            const short bad = POLLERR | POLLHUP;
            bool chan_r = fds[0].revents & (POLLIN | bad);
            bool vin_r = (fds[1].revents & (POLLIN | bad)) || tls_buffered;
            short vo = nfds == 2 ? fds[1].revents : fds[2].revents;
            bool vout_w = vo & (POLLOUT | bad);

            // Records that waited for room go first: that room may be what
            // the TLS layer needs to go on reading.
            if (vout_w && !r.send_records()) break;

            // Reads next, then the writes of what is buffered, in the same
            // turn: the sockets do not block, so a write that cannot go now
            // simply waits for the next turn.
            bool b_was_full = b.full();
            if (r.chan_read_open && chan_r && !a.full()) {
                size_t room = 0;
                char *to = a.room(&room);
                ssize_t n = read(channel, to, room);
                if (n < 0 && errno != EINTR && errno != EAGAIN) break;
                if (n == 0) {
                    r.chan_read_open = false;
                    if (a.empty() && r.tls_write_open) r.close_tls();
                } else if (n > 0) {
                    a.added(static_cast<size_t>(n));
                    r.activity += n;
                    size_t k = std::min(r.greeting_left, a.size());
                    a.drop(k);
                    r.greeting_left -= k;
                }
            }
            bool read_tls = !b.full() && (vin_r || (SSL_want_write(ssl) && vout_w) ||
                                          (b_was_full && SSL_pending(ssl) > 0));
            if (r.tls_read_open && read_tls) {
                size_t room = 0;
                char *to = b.room(&room);
                ERR_clear_error();
                int n = SSL_read(ssl, to, static_cast<int>(room));
                int e = errno;
                int err = SSL_get_error(ssl, n);
                if (n > 0) {
                    b.added(static_cast<size_t>(n));
                    r.activity += n;
                } else if (err == SSL_ERROR_SYSCALL) {
                    if (n < 0 && e != EINTR && e != EAGAIN) break;
                    if (n == 0) r.viewer_gone();
                } else if (err == SSL_ERROR_ZERO_RETURN) {
                    if (a.empty() && r.tls_write_open) r.close_tls();
                    if (b.empty() && r.chan_write_open) {
                        shutdown(channel, SHUT_WR);
                        r.chan_write_open = false;
                    }
                    r.tls_read_open = false;
                } else if (err == SSL_ERROR_SSL) {
                    break;
                }
            }
            if (r.chan_write_open && !b.empty()) {
                ssize_t n = send(channel, b.bytes(), b.size(), MSG_NOSIGNAL);
                if (n <= 0 && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
                    // The server stopped reading (it refused the viewer):
                    // that direction is over, but what the server wrote
                    // last, its reason, still goes to the viewer.
                    b.clear();
                    r.chan_write_open = false;
                    r.tls_read_open = false;
                    continue;
                }
                if (n > 0) {
                    b.drop(static_cast<size_t>(n));
                    r.activity += n;
                    if (!r.tls_read_open && b.empty()) {
                        shutdown(channel, SHUT_WR);
                        r.chan_write_open = false;
                    }
                }
            }
            if (!r.to_viewer()) break;
        }
    }
    rfbLog("SSL: ssl_xfer[%d]: closing sockets %d, %d, %d\n", pid, channel, viewer_in, viewer_out);
    close(channel);
    close(viewer_in);
    if (viewer_out != viewer_in) close(viewer_out);
}

}  // namespace tls_conn
