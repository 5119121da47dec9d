// VeNCrypt and anonymous TLS: the clear-text RFB exchange a TLS helper plays
// before its handshake, and the sub-type's authentication in the server.

#include "ssl/ssl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "login/login.h"
#include "login/settings.h"
#include "ssl/tls_internal.h"

namespace {

constexpr uint8_t kSecTypeAnonTls = 18;
constexpr uint8_t kSecTypeVeNCrypt = 19;

// The VeNCrypt sub-types: how they are logged, whether they run over
// anonymous Diffie-Hellman, and the authentication the server finishes.
struct SubType {
    uint32_t number;
    const char *name;
    bool anon_dh;
};
constexpr SubType kSubTypes[] = {
    {257, "rfbVencryptTlsNone", true},
    {258, "rfbVencryptTlsVnc", true},
    {259, "rfbVencryptTlsPlain", true},
    {260, "rfbVencryptX509None", false},
    {261, "rfbVencryptX509Vnc", false},
    {262, "rfbVencryptX509Plain", false},
};

const SubType *find_subtype(uint32_t n) {
    for (const auto &s : kSubTypes)
        if (s.number == n) return &s;
    return nullptr;
}

// Viewer-sent lengths of a Plain login beyond these are refused before any
// buffer is sized from them.
constexpr uint32_t kMaxPlainUser = 255;
constexpr uint32_t kMaxPlainPass = 1024;

// The helper's initialisation time limit bounds every wait for the viewer
// in the clear-text exchange, and the server's wait for a Plain login,
// since the server process waits on the helper meanwhile. A limit turned
// off (0) still leaves these waits bounded, by the default.
int init_time_limit() {
    int t = tls_conn::init_timeout_secs();
    return t > 0 ? t : 20;
}

int env_int(const char *name) {
    const char *s = getenv(name);
    return s ? atoi(s) : 0;
}

bool passwords_present() { return screen && screen->authPasswdData; }

bool plain_login_enabled() {
    int on = vencrypt_enable_plain_login;
    if (getenv("TAVELO_ENABLE_VENCRYPT_PLAIN_LOGIN")) on = env_int("TAVELO_ENABLE_VENCRYPT_PLAIN_LOGIN");
    return on && unixpw;
}

// Plain sends the Unix password in the tunnel; over anonymous Diffie-Hellman
// anyone in the middle can read it, so that needs its own opt-in.
bool plain_over_anon_dh_allowed() { return env_int("TAVELO_VENCRYPT_PLAIN_OVER_ANON_DH") != 0; }

// How long to listen for a viewer's TLS hello before greeting it as an RFB
// viewer: longer right after an HTTPS download, when a browser's applet is
// likely to come back at once.
double listening_window(double now) {
    if (last_https == 0) return 1.4;
    const struct { double under, window; } rows[] = {{5, 20}, {15, 10}, {30, 5}, {60, 2.5}};
    double since = now - last_https;
    for (const auto &r : rows)
        if (since < r.under) return r.window;
    return 1.4;
}

// Whether the viewer sent something within the window; the window counts
// 10 ms waits, so a busy machine listens longer rather than shorter.
bool input_within(int fd, double window) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) return true;
    for (double counter = 0; counter < window; counter += 0.01) {
        p.revents = 0;
        if (poll(&p, 1, 10) > 0) return true;
    }
    return false;
}

// Some RFB viewers (gtk-vnc) tire of waiting for the greeting and send the
// start of their own, "RFB ", to wake a server that listens first. Such a
// viewer is no TLS viewer: a TLS hello begins with a record type byte.
bool viewer_spoke_rfb(int fd) {
    static const char kStart[] = "RFB ";
    for (int k = 0; k < 20; k++) {
        char got[4];
        ssize_t n = recv(fd, got, sizeof got, MSG_PEEK | MSG_DONTWAIT);
        if (n <= 0 || memcmp(got, kStart, static_cast<size_t>(n)) != 0) return false;
        if (n == 4) return true;
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 10);   // the rest of those four bytes is on its way
    }
    return false;
}

// Waits until fd is ready for ev, at most until the deadline.
bool ready_before(int fd, short ev, double deadline) {
    for (;;) {
        double left = deadline - dnow();
        if (left <= 0) return false;
        pollfd p{fd, ev, 0};
        int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// The helper's side of the clear-text exchange. Every read and write is
// bounded by one deadline, so a viewer that goes quiet cannot hold the
// helper, and with it the server, for longer than the time limit.
class Exchange {
public:
    Exchange(int in, int out) : in_(in), out_(out), limit_(init_time_limit()), deadline_(dnow() + limit_) {}

    bool read(void *buf, int n) {
        char *p = static_cast<char *>(buf);
        int got = 0;
        while (got < n) {
            if (!ready_before(in_, POLLIN, deadline_)) return timed_out();
            ssize_t r = ::read(in_, p + got, n - got);
            if (r > 0) got += static_cast<int>(r);
            else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        }
        return true;
    }
    bool write(const void *buf, int n) {
        const char *p = static_cast<const char *>(buf);
        int sent = 0;
        while (sent < n) {
            if (!ready_before(out_, POLLOUT, deadline_)) return timed_out();
            // A viewer that went away must fail the write, not kill the helper.
            ssize_t r = send(out_, p + sent, n - sent, MSG_NOSIGNAL);
            if (r < 0 && errno == ENOTSOCK) r = ::write(out_, p + sent, n - sent);
            if (r > 0) sent += static_cast<int>(r);
            else if (r == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        }
        return true;
    }
    bool write(const std::string &s) { return write(s.data(), static_cast<int>(s.size())); }

private:
    bool timed_out() {
        rfbLog("check_vnc_tls_mode: viewer did not answer within %d secs, closing connection.\n", limit_);
        return false;
    }
    int in_, out_, limit_;
    double deadline_;
};

std::string be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

// An RFB 3.8 security result of failure followed by its reason.
std::string failure_reply(const char *reason) {
    return be32(1) + be32(static_cast<uint32_t>(strlen(reason))) + reason;
}

// The security types on offer, first rule that holds.
std::vector<uint8_t> security_types() {
    bool anon_ok = !ssl_verify;
    if (vencrypt_mode == 3) return {kSecTypeVeNCrypt};
    if (anontls_mode == 3 && anon_ok) return {kSecTypeAnonTls};
    if (vencrypt_mode == 2) return {kSecTypeVeNCrypt};
    if (anontls_mode == 2 && anon_ok) return {kSecTypeAnonTls};
    std::vector<uint8_t> types;
    if (vencrypt_mode == 1) types.push_back(kSecTypeVeNCrypt);
    if (anontls_mode == 1 && anon_ok) types.push_back(kSecTypeAnonTls);
    return types;
}

// The VeNCrypt sub-types on offer: at most one over anonymous
// Diffie-Hellman, then one over the server certificate.
std::vector<uint32_t> vencrypt_subtypes() {
    bool pw = passwords_present();
    bool plain = plain_login_enabled();
    std::vector<uint32_t> list;
    if (!ssl_verify && vencrypt_kx != 1)
        list.push_back(pw ? 258 : (plain && plain_over_anon_dh_allowed()) ? 259 : 257);
    if (vencrypt_kx != 2) list.push_back(pw ? 261 : plain ? 262 : 260);
    return list;
}

bool vencrypt_exchange(Exchange &x, int *vencrypt_selected) {
    const char version[2] = {0, 2};
    if (!x.write(version, 2)) return false;
    unsigned char got[2];
    if (!x.read(got, 2)) return false;
    rfbLog("vencrypt: received %d.%d client version.\n", got[0], got[1]);
    if (got[0] == 0 && got[1] == 0) {
        rfbLog("vencrypt: received 0.0 version, closing connection.\n");
        return false;
    }
    if (got[0] != 0 || got[1] != 2) {
        rfbLog("vencrypt: unsupported VeNCrypt version, closing connection.\n");
        const char refused = static_cast<char>(255);
        x.write(&refused, 1);
        return false;
    }
    const char accepted = 0;
    if (!x.write(&accepted, 1)) return false;

    std::vector<uint32_t> list = vencrypt_subtypes();
    std::string offer(1, static_cast<char>(list.size()));
    for (uint32_t s : list) offer += be32(s);
    if (!x.write(offer)) return false;

    uint32_t choice_be = 0;
    if (!x.read(&choice_be, 4)) return false;
    uint32_t choice = ntohl(choice_be);
    if (choice == 0) {
        rfbLog("vencrypt: client selected no sub-type, closing connection.\n");
        return false;
    }
    const SubType *sub = find_subtype(choice);
    bool offered = false;
    for (uint32_t s : list) offered = offered || s == choice;
    if (!offered || !sub) {
        rfbLog("vencrypt: client selected invalid sub-type: %d\n", static_cast<int>(choice));
        return false;
    }
    rfbLog("vencrypt: client selected sub-type: %d (%s)\n", static_cast<int>(choice), sub->name);
    *vencrypt_selected = static_cast<int>(choice);
    const char ok = 1;
    if (!x.write(&ok, 1)) return false;
    if (sub->anon_dh && !switch_to_anon_dh()) {
        rfbLog("vencrypt: Anonymous Diffie-Hellman failed.\n");
        return false;
    }
    return true;
}

bool clear_text_exchange(int viewer_in, int viewer_out, int *vencrypt_selected, int *anontls_selected) {
    Exchange x(viewer_in, viewer_out);
    if (!x.write("RFB 003.008\n", 12)) return false;

    char greeting[13] = {0};
    if (!x.read(greeting, 12)) return false;
    int major = 0, minor = 0;
    if (sscanf(greeting, "RFB %03d.%03d\n", &major, &minor) != 2) {
        rfbLog("check_vnc_tls_mode: abnormal handshake: '%s'\nbytes: ", greeting);
        for (int i = 0; i < 12; i++) fprintf(stderr, "%d.", static_cast<unsigned char>(greeting[i]));
        fprintf(stderr, "\n");
        return false;
    }
    rfbLog("check_vnc_tls_mode: version: %d.%d\n", major, minor);
    if (major != 3 || minor < 8) {
        rfbLog("check_vnc_tls_mode: invalid version: '%s'\n", greeting);
        return false;
    }

    std::vector<uint8_t> types = security_types();
    std::string offer(1, static_cast<char>(types.size()));
    offer.append(types.begin(), types.end());
    if (types.empty()) {
        // An RFB 3.8 viewer reads a reason after an empty list.
        const char *reason = "check_vnc_tls_mode: no security type is enabled";
        rfbLog("%s\n", reason);
        x.write(offer + be32(static_cast<uint32_t>(strlen(reason))) + reason);
        return false;
    }
    if (!x.write(offer)) return false;

    unsigned char choice = 0;
    if (!x.read(&choice, 1)) return false;
    rfbLog("check_vnc_tls_mode: reply: %d (%s)\n", choice,
           choice == kSecTypeVeNCrypt ? "VeNCrypt" : choice == kSecTypeAnonTls ? "ANONTLS" : "unknown");
    bool offered = false;
    for (uint8_t t : types) offered = offered || t == choice;
    if (!offered) {
        const char *reason = "check_vnc_tls_mode: invalid security-type";
        rfbLog("%s: %d\n", reason, choice);
        x.write(failure_reply(reason));
        return false;
    }
    if (choice == kSecTypeAnonTls) {
        *anontls_selected = 1;
        if (!switch_to_anon_dh()) {
            rfbLog("anontls: Anonymous Diffie-Hellman failed.\n");
            return false;
        }
        return true;
    }
    return vencrypt_exchange(x, vencrypt_selected);
}

// A buffer for a viewer's login text that is wiped before it is freed.
class SecretBuffer {
public:
    explicit SecretBuffer(size_t n) : bytes_(n, '\0') {}
    ~SecretBuffer() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    char *data() { return bytes_.data(); }

private:
    std::vector<char> bytes_;
};

bool send_to_client(rfbClientPtr cl, const std::string &bytes) {
    return rfbWriteExact(cl, bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// Refuses a Plain login as an RFB 3.8 viewer expects: result, reason, close.
int refuse_plain(rfbClientPtr cl) {
    send_to_client(cl, failure_reply("unixpw failed"));
    rfbCloseClient(cl);
    return 0;
}

// The check of a Plain login, as the login screen makes it: the name may
// carry ":options" after it, and only a local account is ever checked.
bool plain_login_good(char *user, char *pass) {
    char *colon = strchr(user, ':');
    if (colon) *colon = '\0';
    bool ok = unix_user_ok(user) && unixpw_verify(user, pass);
    if (colon) *colon = ':';
    return ok;
}

bool plain_debug() { return getenv("TAVELO_DEBUG_TLSPLAIN") != nullptr; }

uint32_t be32_at(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

// The Plain road that reads the login from the client itself.
int finish_plain(rfbClientPtr cl) {
    if (!unixpw) {
        rfbLog("finish_auth: *Plain not allowed outside unixpw mode.\n");
        return 0;
    }
    int wait_ms = init_time_limit() * 1000;
    tls_conn::PlainLogin login;
    char lengths[8];
    if (rfbReadExactTimeout(cl, lengths, 8, wait_ms) != 1) {
        rfbLog("finish_auth: Plain: could not read the login lengths.\n");
        return 0;
    }
    uint32_t ulen = be32_at(lengths), plen = be32_at(lengths + 4);
    login.too_long = ulen > kMaxPlainUser || plen > kMaxPlainPass;
    if (!login.too_long) {
        login.user.assign(ulen, '\0');
        login.pass.assign(plen, '\0');
        if ((ulen && rfbReadExactTimeout(cl, &login.user[0], static_cast<int>(ulen), wait_ms) != 1) ||
            (plen && rfbReadExactTimeout(cl, &login.pass[0], static_cast<int>(plen), wait_ms) != 1)) {
            rfbLog("finish_auth: Plain: could not read the login.\n");
            return 0;
        }
    }
    login.complete = true;
    return tls_conn::finish_plain_login(cl, login);
}

}  // namespace

tls_conn::PlainLogin::~PlainLogin() {
    if (!user.empty()) OPENSSL_cleanse(&user[0], user.size());
    if (!pass.empty()) OPENSSL_cleanse(&pass[0], pass.size());
}

void tls_conn::take_plain_login(int fd, PlainLogin *login) {
    char lengths[8];
    if (recv(fd, lengths, 8, MSG_DONTWAIT) != 8) return;
    uint32_t ulen = be32_at(lengths), plen = be32_at(lengths + 4);
    if (ulen > kMaxPlainUser || plen > kMaxPlainPass) {
        login->too_long = login->complete = true;
        return;
    }
    login->user.assign(ulen, '\0');
    login->pass.assign(plen, '\0');
    auto take = [&](std::string &into) {
        return into.empty() || recv(fd, &into[0], into.size(), MSG_DONTWAIT) == static_cast<ssize_t>(into.size());
    };
    login->complete = take(login->user) && take(login->pass);
}

void tls_conn::refuse_long_plain_login(int channel) {
    rfbLog("finish_auth: Plain: user name or password too long, refused.\n");
    std::string reply = std::string("RFB 003.008\n") + failure_reply("unixpw failed");
    pollfd p{channel, POLLOUT, 0};
    if (poll(&p, 1, 1000) > 0) send(channel, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

int tls_conn::finish_plain_login(rfbClientPtr cl, PlainLogin &login) {
    bool debug = plain_debug();
    if (!unixpw) {
        rfbLog("finish_auth: *Plain not allowed outside unixpw mode.\n");
        return 0;
    }
    if (!login.complete) {
        rfbLog("finish_auth: Plain: could not read the login.\n");
        return 0;
    }
    if (login.too_long) {
        rfbLog("finish_auth: Plain: user name or password too long, refused.\n");
        return refuse_plain(cl);
    }
    // Terminated copies with room for the newline the check wants; a NUL
    // inside ends the text as the check reads it.
    SecretBuffer user(login.user.size() + 1), pass(login.pass.size() + 2);
    memcpy(user.data(), login.user.data(), login.user.size());
    memcpy(pass.data(), login.pass.data(), login.pass.size());
    pass.data()[strlen(pass.data())] = '\n';
    if (debug) fprintf(stderr, "finish_auth: Plain: user '%s'\n", user.data());
    if (!plain_login_good(user.data(), pass.data())) {
        if (debug) fprintf(stderr, "finish_auth: Plain: login for '%s' refused\n", user.data());
        return refuse_plain(cl);
    }
    if (!send_to_client(cl, std::string(4, '\0'))) return refuse_plain(cl);
    unixpw_verify_screen(user.data(), pass.data());
    cl->onHold = FALSE;
    cl->state = rfbClientRec::RFB_INITIALISATION;
    return 1;
}

bool tls_conn::plain_login_arrived(int fd) {
    char buf[8 + kMaxPlainUser + kMaxPlainPass];
    ssize_t n = recv(fd, buf, 8, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
    if (n < 8) return false;
    uint32_t ulen = be32_at(buf), plen = be32_at(buf + 4);
    if (ulen > kMaxPlainUser || plen > kMaxPlainPass) return true;
    size_t want = 8 + ulen + plen;
    n = recv(fd, buf, want, MSG_PEEK | MSG_DONTWAIT);
    bool whole = n == static_cast<ssize_t>(want);
    OPENSSL_cleanse(buf, sizeof buf);
    if (whole) return true;
    // A viewer that left half-way will send no more.
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

namespace {

// Moves exactly n bytes with io (read or write): EAGAIN waits 10 ms and
// tries again, EINTR tries again at once; the end of the stream, a
// transfer of nothing and any other error fail.
template <class Io>
int exact(int fd, int n, Io io) {
    if (n <= 0) return 1;
    if (fd < 0) return 0;
    int done = 0;
    while (done < n) {
        ssize_t r = io(done, n - done);
        if (r > 0) {
            done += static_cast<int>(r);
        } else if (r == 0) {
            return 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            usleep(10 * 1000);
        } else if (errno != EINTR) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int read_exact(int fd, char *buf, int n) {
    return exact(fd, n, [&](int at, int left) { return read(fd, buf + at, left); });
}

int write_exact(int fd, const char *buf, int n) {
    return exact(fd, n, [&](int at, int left) { return write(fd, buf + at, left); });
}

bool check_vnc_tls_mode(int viewer_in, int viewer_out, int *vencrypt_selected, int *anontls_selected) {
    *vencrypt_selected = 0;
    *anontls_selected = 0;
    double start = dnow();
    if (vencrypt_mode == 0 && anontls_mode == 0) return true;
    bool force = vencrypt_mode == 3 || anontls_mode == 3;
    if (ssl_client_mode) {
        if (!force) return true;
        rfbLog("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE in client\n");
        rfbLog("check_vnc_tls_mode: connect mode.\n");
    }
    if (ssl_verify && anontls_mode == 3 && vencrypt_mode != 3) {
        rfbLog("check_vnc_tls_mode: Cannot use ANONTLS_FORCE with -sslverify (Anon DH only)\n");
        return true;
    }
    double window = listening_window(start);
    bool input = input_within(viewer_in, window);
    bool rfb = input && viewer_spoke_rfb(viewer_in);
    rfbLog("check_vnc_tls_mode: waited: %f / %.2f input: %s\n", dnow() - start, window,
           rfb ? "RFB Handshake" : input ? "SSL Handshake" : "(future) RFB Handshake");
    if (input && !rfb) {
        if (force) {
            rfbLog("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE prevents normal SSL\n");
            return false;
        }
        return true;
    }
    return clear_text_exchange(viewer_in, viewer_out, vencrypt_selected, anontls_selected);
}

int finish_auth(rfbClientPtr client, const char *type) {
    bool debug = plain_debug();
    if (debug) fprintf(stderr, "finish_auth: type '%s'\n", type);
    if (strcmp(type, "None") == 0) {
        bool ok = send_to_client(client, std::string(4, '\0'));
        rfbLog("finish_auth: using auth 'None'\n");
        client->state = rfbClientRec::RFB_INITIALISATION;
        return ok;
    }
    if (strcmp(type, "Vnc") == 0) {
        if (RAND_bytes(client->authChallenge, CHALLENGESIZE) != 1) {
            rfbLog("finish_auth: could not make a challenge.\n");
            return 0;
        }
        bool ok = rfbWriteExact(client, reinterpret_cast<const char *>(client->authChallenge), CHALLENGESIZE) == 1;
        rfbLog("finish_auth: using auth 'Vnc', sent challenge.\n");
        client->state = rfbClientRec::RFB_AUTHENTICATION;
        return ok;
    }
    if (strcmp(type, "Plain") == 0) return finish_plain(client);
    rfbLog("finish_auth: unknown sub-type: %s\n", type);
    return 0;
}
