/*
 * Plays an RFB viewer against a server that speaks TLS, step by step, and records what it met.
 * VencryptPeer owns the descriptor and moves the bytes: its read() and write() use the plain
 * socket until start_tls() sets tls_, and TLS from then on. run_vencrypt() takes one peer through
 * greeting, security choice, TLS handshake, authentication and initialisation in that fixed order,
 * filling a VencryptOutcome that the helper functions share. fetch_whole_frame() can follow on the
 * same peer, using the width and height stored there.
 */
#include "support/vencrypt_client.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <rfb/rfb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool readable_before(int fd, double deadline) {
    for (;;) {
        double left = deadline - now_s();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // The added 1 ms makes up for truncation: with 0.4 ms left, poll waits 1 ms instead of
        // returning at once. After an interrupted poll the time left is worked out afresh.
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

}  // namespace

uint32_t be32_of(const std::string &four) {
    uint32_t v = 0;
    memcpy(&v, four.data(), 4);
    return ntohl(v);
}

std::string be32_bytes(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

VencryptPeer::VencryptPeer(int fd) : fd_(fd) {
    // The socket's own time-out bounds a TLS read that waits for the rest
    // of a record.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

VencryptPeer::~VencryptPeer() {
    if (tls_) SSL_free(tls_);
    if (tls_ctx_) SSL_CTX_free(tls_ctx_);
    if (fd_ >= 0) close(fd_);
    // OpenSSL's error queue belongs to the thread, not the connection, and SSL_get_error looks at
    // it, so leftovers could mislead the next peer.
    ERR_clear_error();
}

int VencryptPeer::connect_loopback(int port) { return connect_loopback_port(port); }

// The deadline covers the whole read, not each piece. On failure *out may hold the part that
// arrived, and n of 0 succeeds at once with an empty string.
bool VencryptPeer::read(size_t n, std::string *out, double seconds) {
    out->clear();
    double deadline = now_s() + seconds;
    char buf[4096];
    while (out->size() < n) {
        // Bytes already decrypted inside the TLS layer do not make the socket readable, so poll is
        // asked only when none are pending.
        if (!(tls_ && SSL_pending(tls_) > 0) && !readable_before(fd_, deadline)) return false;
        // Asking for no more than is missing leaves later bytes for the next call; before TLS
        // starts they could belong to the handshake.
        size_t want = std::min(sizeof buf, n - out->size());
        int r;
        if (tls_) {
            r = SSL_read(tls_, buf, static_cast<int>(want));
            if (r <= 0) {
                int e = SSL_get_error(tls_, r);
                // A record without application data, such as a session ticket, can end here; the
                // loop goes back to the deadline check.
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
                return false;
            }
        } else {
            r = static_cast<int>(::read(fd_, buf, want));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        out->append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool VencryptPeer::write(const std::string &bytes) {
    if (tls_) return SSL_write(tls_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t r = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        sent += static_cast<size_t>(r);
    }
    return true;
}

bool VencryptPeer::sees_close(double seconds) {
    // What the server still had to say is read and dropped.
    double deadline = now_s() + seconds;
    char buf[4096];
    for (;;) {
        if (!(tls_ && SSL_pending(tls_) > 0) && !readable_before(fd_, deadline)) return false;
        int r = tls_ ? SSL_read(tls_, buf, sizeof buf) : static_cast<int>(::read(fd_, buf, sizeof buf));
        if (r < 0 && !tls_ && errno == EINTR) continue;
        if (r <= 0) {
            if (tls_) {
                int e = SSL_get_error(tls_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            }
            // End of stream and a final read error both count as a close, while a passed deadline
            // gives false.
            return true;
        }
    }
}

std::string VencryptPeer::read_be32_string() {
    std::string len, text;
    if (!read(4, &len)) return "";
    uint32_t n = be32_of(len);
    // The limit keeps a bad length from asking for up to 4 GB. An empty result can mean a failure
    // or an empty text.
    if (n > 65536 || !read(n, &text)) return "";
    return text;
}

namespace {

// OpenSSL calls this for protocol messages in both directions; write_p is 0 for received ones, and
// the first byte of a handshake message is its type. arg points to the peer's session_tickets.
void count_tickets(int write_p, int, int content_type, const void *buf, size_t len, SSL *, void *arg) {
    if (!write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char *>(buf)[0] == SSL3_MT_NEWSESSION_TICKET)
        ++*static_cast<int *>(arg);
}

}  // namespace

bool VencryptPeer::start_tls(bool anon) {
    tls_ctx_ = SSL_CTX_new(TLS_client_method());
    if (!tls_ctx_) return false;
    SSL_CTX_set_msg_callback(tls_ctx_, count_tickets);
    // The context keeps this address, so the peer must stay where it is while the connection
    // lives; its copying is deleted.
    SSL_CTX_set_msg_callback_arg(tls_ctx_, &session_tickets);
    if (anon) {
        // Anonymous suites exist only up to TLS 1.2 and at security level 0.
        SSL_CTX_set_security_level(tls_ctx_, 0);
        SSL_CTX_set_max_proto_version(tls_ctx_, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(tls_ctx_, "aNULL:@SECLEVEL=0");
    }
    SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_NONE, nullptr);
    SSL *s = SSL_new(tls_ctx_);
    SSL_set_fd(s, fd_);
    if (SSL_connect(s) != 1) {
        SSL_free(s);
        return false;
    }
    tls_ = s;
    tls_version = SSL_get_version(s);
    cipher = SSL_get_cipher_name(s);
    // Anonymous suites send no certificate, so peer_name then stays empty. The get1 call returns a
    // reference of its own, which is released below.
    if (X509 *peer = SSL_get1_peer_certificate(s)) {
        char buf[256] = {0};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof buf);
        peer_name = buf;
        X509_free(peer);
    }
    return true;
}

namespace {

bool security_result(VencryptPeer &peer, VencryptOutcome &o, double seconds) {
    std::string r;
    if (!peer.read(4, &r, seconds)) {
        o.stopped = "security result";
        return false;
    }
    o.security_result = static_cast<int>(be32_of(r));
    if (o.security_result != 0) {
        o.reason = peer.read_be32_string();
        o.stopped = "refused";
        return false;
    }
    return true;
}

bool vnc_response(VencryptPeer &peer, VencryptOutcome &o, const std::string &password, double seconds) {
    std::string challenge;
    if (!peer.read(16, &challenge, seconds)) {
        o.stopped = "challenge";
        return false;
    }
    unsigned char bytes[16];
    memcpy(bytes, challenge.data(), 16);
    std::string pw = password;
    rfbEncryptBytes(bytes, pw.data());
    return peer.write(std::string(reinterpret_cast<char *>(bytes), 16));
}

bool server_init(VencryptPeer &peer, VencryptOutcome &o, bool shared, double seconds) {
    std::string init;
    if (!peer.write(std::string(1, shared ? 1 : 0)) || !peer.read(24, &init, seconds)) {
        o.stopped = "server init";
        return false;
    }
    // The 24 bytes are width, height, 16 bytes of pixel format and the name's length at offset 20.
    // The casts to unsigned char keep a byte of 0x80 or more from turning negative.
    o.width = (static_cast<unsigned char>(init[0]) << 8) | static_cast<unsigned char>(init[1]);
    o.height = (static_cast<unsigned char>(init[2]) << 8) | static_cast<unsigned char>(init[3]);
    uint32_t n = be32_of(init.substr(20, 4));
    if (n > 65536 || !peer.read(n, &o.desktop_name, seconds)) {
        o.stopped = "desktop name";
        return false;
    }
    return true;
}

// One whole frame: the server's own pixel format and Raw encoding, which
// every server must send when nothing else was asked for.
bool fetch_frame(VencryptPeer &peer, VencryptOutcome &o, double seconds) {
    std::string req = {3, 0, 0, 0, 0, 0};
    req += static_cast<char>(o.width >> 8);
    req += static_cast<char>(o.width & 0xff);
    req += static_cast<char>(o.height >> 8);
    req += static_cast<char>(o.height & 0xff);
    if (!peer.write(req)) return o.stopped = "update request", false;
    o.pixels.assign(static_cast<size_t>(o.width) * o.height, 0);
    size_t filled = 0;
    std::string b;
    // The answer may come in several updates, so the loop adds up rectangle areas until they reach
    // width times height. A message type other than 0 ends it.
    while (filled < o.pixels.size()) {
        if (!peer.read(4, &b, seconds) || b[0] != 0) return o.stopped = "update", false;
        int rects = (static_cast<unsigned char>(b[2]) << 8) | static_cast<unsigned char>(b[3]);
        for (int k = 0; k < rects; k++) {
            if (!peer.read(12, &b, seconds)) return o.stopped = "rectangle", false;
            auto u16 = [&](int at) { return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]); };
            int x = u16(0), y = u16(2), w = u16(4), h = u16(6);
            // Checked before the copy, so that no row lands outside pixels; 0 is the Raw encoding.
            if (be32_of(b.substr(8, 4)) != 0 || x + w > o.width || y + h > o.height)
                return o.stopped = "rectangle header", false;
            std::string data;
            if (!peer.read(static_cast<size_t>(w) * h * 4, &data, seconds)) return o.stopped = "pixels", false;
            // Rows are tight in data but a screen width apart in pixels: with a width of 100, x 10
            // and y 2, row 1 starts at pixel 3 * 100 + 10 = 310.
            for (int r = 0; r < h; r++)
                memcpy(&o.pixels[static_cast<size_t>(y + r) * o.width + x], data.data() + static_cast<size_t>(r) * w * 4,
                       static_cast<size_t>(w) * 4);
            filled += static_cast<size_t>(w) * h;
        }
    }
    return true;
}

}  // namespace

bool fetch_whole_frame(VencryptPeer &peer, VencryptOutcome &o, double seconds) {
    return fetch_frame(peer, o, seconds);
}

VencryptOutcome run_vencrypt(VencryptPeer &peer, const VencryptPlan &plan, double seconds) {
    VencryptOutcome o;
    std::string b;
    if (!peer.read(12, &o.greeting, seconds)) return o.stopped = "greeting", o;
    if (!peer.write(plan.version)) return o.stopped = "version", o;
    if (!peer.read(1, &b, seconds)) return o.stopped = "security types", o;
    size_t n = static_cast<unsigned char>(b[0]);
    if (n == 0) {
        o.reason = peer.read_be32_string();
        return o.stopped = "no security types", o;
    }
    if (!peer.read(n, &b, seconds)) return o.stopped = "security types", o;
    for (char c : b) o.types.push_back(static_cast<unsigned char>(c));
    // Sent even when the server did not offer it, so a plan can provoke a refusal.
    if (!peer.write(std::string(1, static_cast<char>(plan.sec_type)))) return o.stopped = "choice", o;
    if (std::find(o.types.begin(), o.types.end(), plan.sec_type) == o.types.end()) {
        // A choice the server did not offer: its result and reason follow.
        if (peer.read(4, &b, seconds)) {
            o.security_result = static_cast<int>(be32_of(b));
            o.reason = peer.read_be32_string();
        }
        return o.stopped = "refused", o;
    }

    uint32_t sub = 0;
    if (plan.sec_type == 19) {
        if (!peer.read(2, &b, seconds)) return o.stopped = "vencrypt version", o;
        // The length is given because the string begins with a zero byte. Here 0 from the server
        // means accepted, while the sub-type answer below uses 1.
        if (!peer.write(std::string("\0\2", 2)) || !peer.read(1, &b, seconds) || b[0] != 0)
            return o.stopped = "vencrypt version ack", o;
        if (!peer.read(1, &b, seconds)) return o.stopped = "sub-types", o;
        size_t m = static_cast<unsigned char>(b[0]);
        for (size_t k = 0; k < m; k++) {
            if (!peer.read(4, &b, seconds)) return o.stopped = "sub-types", o;
            o.subtypes.push_back(be32_of(b));
        }
        // With 257, 258 and 261 offered and no sub-type planned, 261 is taken; an empty list gives
        // 0.
        sub = plan.subtype ? plan.subtype : (o.subtypes.empty() ? 0 : o.subtypes.back());
        if (!peer.write(be32_bytes(sub)) || !peer.read(1, &b, seconds) || b[0] != 1)
            return o.stopped = "sub-type ack", o;
    }

    // Type 18 and sub-types 257 to 259 use suites without certificates; other sub-types, such as
    // 261, take the ordinary handshake.
    bool anon = plan.sec_type == 18 || (sub >= 257 && sub <= 259);
    if (!peer.start_tls(anon)) return o.stopped = "tls handshake", o;
    o.tls = true;
    o.tls_version = peer.tls_version;
    o.cipher = peer.cipher;
    o.peer_name = peer.peer_name;

    if (plan.sec_type == 18) {
        // Inside the tunnel the server offers its ordinary security types.
        if (!peer.read(1, &b, seconds)) return o.stopped = "inner security types", o;
        size_t k = static_cast<unsigned char>(b[0]);
        if (k == 0) {
            o.reason = peer.read_be32_string();
            return o.stopped = "no inner security types", o;
        }
        if (!peer.read(k, &b, seconds)) return o.stopped = "inner security types", o;
        // A server offering 1 and 2 gets 2 when the plan has a password and 1 when it has none.
        o.inner_type = static_cast<unsigned char>(b.find('\2') != std::string::npos && !plan.password.empty() ? 2 : b[0]);
        if (!peer.write(std::string(1, static_cast<char>(o.inner_type)))) return o.stopped = "inner choice", o;
        if (o.inner_type == 2 && !vnc_response(peer, o, plan.password, seconds)) return o;
    } else if (sub == 258 || sub == 261) {
        if (!vnc_response(peer, o, plan.password, seconds)) return o;
    } else if (sub == 259 || sub == 262) {
        // Both lengths come before both texts: user ab and pass xyz give 0 0 0 2, 0 0 0 3, abxyz.
        if (!peer.write(be32_bytes(static_cast<uint32_t>(plan.user.size())) +
                        be32_bytes(static_cast<uint32_t>(plan.pass.size())) + plan.user + plan.pass))
            return o.stopped = "plain login", o;
    }
    // The result is awaited also where no password step took place.
    if (!security_result(peer, o, seconds)) return o;
    if (server_init(peer, o, plan.shared, seconds) && plan.fetch_frame) fetch_frame(peer, o, seconds);
    return o;
}
