// The -enc tunnel inside a connection's process: the stream cipher of one
// direction, the two direction processes and their relay loops. Each
// direction starts with its salt and IV in clear and continues as one
// unframed cipher stream, as the UltraVNC DSM plugins expect.

#include "ssl/cipher_tunnel.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include "ssl/ssl.h"
#include "ssl/tls_internal.h"

namespace cipher_tunnel {

namespace {

constexpr const char *prog = "enc_helper";
// Size of one read and of both buffers in pump. It also keeps the length given to
// Direction::update well inside an int.
constexpr size_t kChunk = 8192;

// _exit skips the exit handlers and the stdio flush, hence the explicit flushes.
[[noreturn]] void leave(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

}  // namespace

// True when both providers are in. The static goes from -1 (not tried) to 0 or 1, so a failed load
// is not tried again. The error queue is emptied so that a load failure is not reported later as
// the cause of something else.
bool load_cipher_providers() {
    // Loading one provider by hand stops OpenSSL from loading the default
    // one by itself: both are loaded, once.
    static int loaded = -1;
    if (loaded < 0) {
        OSSL_PROVIDER *def = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        loaded = def && legacy;
        ERR_clear_error();
    }
    return loaded == 1;
}

// Returns an empty pointer when OpenSSL has no such cipher. err may be null, in which case no
// message is built. The error queue is left empty either way.
UniqueCipher fetch_cipher(const std::string &name, std::string *err) {
    bool legacy = load_cipher_providers();
    UniqueCipher c(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
    if (!c && err) {
        unsigned long e = ERR_get_error();
        *err = std::string(prog) + ": cipher " + name + " is not available" +
               (legacy ? "" : " (OpenSSL's legacy provider could not be loaded)") + ": " +
               (e ? ERR_error_string(e, nullptr) : "unknown") + "\n";
    }
    ERR_clear_error();
    return c;
}

// msrc4 uses a salt of 11 bytes whatever the settings say, so sizes in this class go by salt_size_
// and not s_.salt_size.
Direction::Direction(const Settings &s, bool encrypt, std::string session)
    : s_(s), encrypt_(encrypt), session_(std::move(session)),
      salt_size_(s.cipher == "msrc4" ? 11 : s.salt_size) {}

// How many clear bytes come before the cipher stream: the salt, then the IV. An msrc4 salt with a
// 16-byte IV makes 27. SecureVNC has none, and msrc4_sc sends none when encrypting but may still
// receive one, which read_preamble sorts out.
size_t Direction::preamble_size() const {
    if (s_.securevnc) return 0;
    if (encrypt_ && s_.msrc4_sc) return 0;
    return static_cast<size_t>(salt_size_ + s_.ivec_size);
}

// False means the random generator failed, and the bytes must not be used.
bool Direction::make_preamble(std::string *out) {
    out->assign(preamble_size(), '\0');
    if (out->empty()) return true;
    return RAND_bytes(reinterpret_cast<unsigned char *>(&(*out)[0]), static_cast<int>(out->size())) == 1;
}

// Sets up the cipher context from the preamble and the key data; it must succeed before update
// can. The encrypting side passes the bytes it is about to send and the decrypting side those it
// received, so both derive the same key. Warnings are added to *notes, and a failure leaves its
// message in *err.
bool Direction::start(const std::string &preamble, std::string *notes, std::string *err) {
    const char *word = encrypt_ ? "encrypt" : "decrypt";
    auto note = [&](const std::string &text) { *notes += std::string(prog) + ": " + word + " - " + text; };
    std::string name = s_.securevnc ? (s_.securevnc_arc4 ? "RC4" : "AES-128-OFB") : s_.evp_name;
    UniqueCipher c = fetch_cipher(name, err);
    if (!c) return false;
    size_t key_len = static_cast<size_t>(EVP_CIPHER_get_key_length(c.get()));
    size_t iv_len = static_cast<size_t>(EVP_CIPHER_get_iv_length(c.get()));

    // Fixed, zero-filled buffers: a short salt or IV and a short key are
    // read with the zeros after them, as at the other end.
    unsigned char salt[16] = {0}, ivec[16] = {0}, key[32] = {0}, iv[16] = {0};
    // The first salt_size_ bytes are the salt and what follows is the IV. An empty preamble leaves
    // both zero.
    size_t salt_n = std::min(preamble.size(), static_cast<size_t>(salt_size_));
    memcpy(salt, preamble.data(), salt_n);
    if (preamble.size() > salt_n) memcpy(ivec, preamble.data() + salt_n, std::min<size_t>(16, preamble.size() - salt_n));

    std::string k, v;
    // Derives a key and IV and copies them into the fixed buffers, cut to fit. Branches that want
    // another IV overwrite it afterwards.
    auto derive = [&](const unsigned char *with_salt, const std::string &data) {
        if (!bytes_to_key(s_.digest, with_salt, data, 1, key_len, iv_len, &k, &v)) {
            *err = std::string(prog) + ": the key digest is not available\n";
            return false;
        }
        memcpy(key, k.data(), std::min(k.size(), sizeof key));
        memcpy(iv, v.data(), std::min(v.size(), sizeof iv));
        return true;
    };
    // The session data takes the place of the key data here, without a salt and with a zero IV.
    if (s_.securevnc) {
        if (!derive(nullptr, session_)) return false;
        memset(iv, 0, sizeof iv);
    } else if (s_.cipher == "msrc4") {
        note("WARNING: MSRC4 mode and IGNORING random salt\n");
        note("WARNING: and initialization vector!!\n");
        // A password is hashed into a key, while key file data is used directly, up to 16 bytes of
        // it.
        if (s_.pw_in) {
            if (!derive(nullptr, s_.keydata)) return false;
        } else {
            memcpy(key, s_.keydata.data(), std::min<size_t>(s_.keydata.size(), 16));
        }
        memset(iv, 0, sizeof iv);
    } else if (s_.nomd) {
        // The key data is used as it stands, up to 32 bytes, and the IV is the one from the
        // preamble.
        note("WARNING: no-md5 specified: ignoring salt & hash\n");
        memcpy(key, s_.keydata.data(), std::min<size_t>(s_.keydata.size(), 32));
        memcpy(iv, ivec, sizeof iv);
    } else {
        // bytes_to_key takes 8 bytes from the salt buffer: a 4-byte salt is followed by four
        // zeros, and of a 16-byte salt the second half has no effect on the key.
        if (!derive(salt_size_ > 0 ? salt : nullptr, s_.keydata)) return false;
        // By default the IV comes from the key derivation and the one in the preamble is read but
        // not used. With noultra the one in the preamble replaces it, so both ends have to agree
        // on this setting.
        if (s_.noultra && s_.ivec_size > 0) memcpy(iv, ivec, sizeof iv);
    }
    if (!s_.securevnc && salt_size_ == 0) note("WARNING: no salt\n");
    if (!s_.securevnc && iv_len > static_cast<size_t>(s_.ivec_size)) {
        char buf[96];
        snprintf(buf, sizeof buf, "WARNING: short IV %d < %d\n", s_.ivec_size, static_cast<int>(iv_len));
        note(buf);
    }
    ctx_.reset(EVP_CIPHER_CTX_new());
    if (!ctx_ || !EVP_CipherInit_ex2(ctx_.get(), c.get(), key, iv_len ? iv : nullptr, encrypt_ ? 1 : 0, nullptr)) {
        *err = std::string(prog) + ": " + word + " - EVP_CipherInit_ex failed\n";
        return false;
    }
    OPENSSL_cleanse(key, sizeof key);
    if (s_.securevnc && s_.securevnc_arc4) {
        // The SecureVNC plugin throws away the start of the RC4 key stream.
        unsigned char junk[3072] = {0};
        // Encrypting in place moves the RC4 state on by 3072 bytes, and the output is dropped.
        // Both directions must do this before any real data.
        if (!update(junk, sizeof junk, junk)) return false;
    }
    return true;
}

// Handles n bytes and wants exactly n back. That holds for the stream modes used here; a cipher
// that held bytes back for padding would fail. Without a successful start there is no context and
// the result is false.
bool Direction::update(const unsigned char *in, size_t n, unsigned char *out) {
    int len = 0;
    return ctx_ && EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) && static_cast<size_t>(len) == n;
}

namespace {

// The tunnel's settings, inherited by both direction processes.
Settings g;
// Filled before the fork, so that both processes get the same copy.
std::string session_key;   // SecureVNC session key data
// In the child this is the parent's pid and in the parent the child's; finish signals it.
pid_t partner = 0;         // the other direction's process
bool verbose = false;

// Writes all of buf; EINTR and EAGAIN go on. False on any other error.
bool write_all(int fd, const unsigned char *buf, size_t n, const char *sign) {
    size_t done = 0;
    while (done < n) {
        errno = 0;
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE could end the
        // process before finish runs.
        ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        // send works on sockets alone; other descriptors, such as pipes, get a plain write.
        if (w < 0 && errno == ENOTSOCK) w = write(fd, buf + done, n - done);
        if (verbose) fprintf(stderr, "m%s%d/%d ", sign, static_cast<int>(w), errno);
        if (w > 0) {
            done += static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // The result is not needed: writable or timed out, the loop tries again.
            poll(&p, 1, 1000);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

// Copies in to out through the cipher until one side ends, and tells which. pending goes first:
// for encryption it is the preamble, sent as it is, and for decryption the cipher bytes that
// arrived along with the preamble. The descriptors stay open; finish closes them.
Ended pump(int in, int out, Direction &d, std::string pending, bool pending_clear) {
    const char *word = d.encrypting() ? "encrypt" : "decrypt";
    const char *sign = d.encrypting() ? "+" : "-";
    unsigned char buf[kChunk], cbuf[kChunk];
    for (;;) {
        const unsigned char *data = buf;
        size_t n;
        bool clear = false;
        if (!pending.empty()) {
            n = std::min(pending.size(), sizeof buf);
            memcpy(buf, pending.data(), n);
            pending.erase(0, n);
            // Applies to bytes from pending alone. Once it is empty, everything read goes through
            // the cipher.
            clear = pending_clear;
        } else {
            errno = 0;
            ssize_t r = read(in, buf, sizeof buf);
            if (verbose) fprintf(stderr, "%s%d/%d ", sign, static_cast<int>(r), errno);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                fprintf(stderr, "%s: %s - input stream finished: n=%d, err=%d", prog, word, static_cast<int>(r), errno);
                return Ended::Input;
            }
            n = static_cast<size_t>(r);
        }
        if (!clear) {
            if (!d.update(buf, n, cbuf)) {
                fprintf(stderr, "%s: enc_xfer EVP_CipherUpdate failed.\n", prog);
                return Ended::Cipher;
            }
            if (verbose) fprintf(stderr, "%sc%d/%d ", sign, static_cast<int>(n), static_cast<int>(n));
            data = cbuf;
        }
        if (!write_all(out, data, n, sign)) {
            // The other side takes nothing more: the rest of this
            // direction could only be lost.
            fprintf(stderr, "%s: %s - output stream failed: err=%d\n", prog, word, errno);
            return Ended::Output;
        }
    }
}

namespace {

// Ends this direction: both sockets closed, and a little later the other
// direction's process too, so that both go soon after either side closes.
void finish(int in, int out, const char *word, int secs) {
    if (word) fprintf(stderr, "\n%s: %s - close sock_to\n", prog, word);
    else fprintf(stderr, "\n%s: close sock_to\n", prog);
    // The other process holds its own copies of both descriptors from the fork, so the connections
    // are not fully closed until it ends too. That is why the partner is signalled after the
    // pause.
    close(out);
    if (word) fprintf(stderr, "%s: %s - close sock_fr\n", prog, word);
    else fprintf(stderr, "%s: close sock_fr\n", prog);
    close(in);
    sleep(static_cast<unsigned>(secs));
    if (partner > 0 && kill(partner, SIGTERM) == 0) {
        if (word) fprintf(stderr, "%s[%d]: %s - killed my partner: %d\n", prog, static_cast<int>(getpid()), word, static_cast<int>(partner));
        else fprintf(stderr, "%s[%d]: killed my partner: %d\n", prog, static_cast<int>(getpid()), static_cast<int>(partner));
        // Our own child is reaped here; a parent is not ours to reap.
        for (int i = 0; i < 20 && waitpid(partner, nullptr, WNOHANG) == 0; i++) usleep(50 * 1000);
    }
    fflush(stderr);
}

// The salt and IV as they come, possibly in pieces: until all of them are
// here, the input ends, or the time limit passes. Bytes after them stay in
// *extra. False ends the direction.
bool read_preamble(int in, const Direction &d, std::string *preamble, std::string *extra) {
    size_t need = d.preamble_size();
    std::string got;
    // Has room for a little more than the preamble. As got is subtracted from each read's size,
    // the total stays within need + 96, and any surplus goes to *extra.
    std::string buf(need + 96, '\0');
    int limit = tls_conn::init_timeout_secs();
    // One deadline covers the whole preamble, so a peer sending a byte at a time does not extend
    // it. Without a positive limit, 20 seconds apply.
    double deadline = now() + (limit > 0 ? limit : 20);
    bool first = true;
    while (got.size() < need) {
        int ms = static_cast<int>((deadline - now()) * 1000);
        pollfd p{in, POLLIN, 0};
        // A deadline already passed counts as a poll timeout, since a negative time would make
        // poll wait without end.
        int r = ms > 0 ? poll(&p, 1, ms) : 0;
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) break;
        ssize_t n = read(in, &buf[0], buf.size() - got.size());
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && first) {
            fprintf(stderr, "%s: decrypt finished.\n", prog);
            return false;
        }
        if (n < 0) perror("read");
        if (n <= 0) break;
        got.append(buf.data(), static_cast<size_t>(n));
        // A first read of exactly 12 bytes, the length of an RFB version message, is taken as a
        // peer that sends no preamble. The bytes go to *extra and are decrypted as data; the empty
        // preamble does no harm because msrc4 ignores salt and IV.
        if (first && g.msrc4_sc && n == 12) {
            fprintf(stderr, "%s: only %d bytes read. Assuming UVNC Single Click server.\n", prog, 12);
            *extra = got;
            preamble->clear();
            return true;
        }
        first = false;
    }
    if (got.size() < need) {
        fprintf(stderr, "%s: could not read enough for salt and ivec: n=%d\n", prog, static_cast<int>(got.size()));
        return false;
    }
    *preamble = got.substr(0, need);
    *extra = got.substr(need);
    return true;
}

// Runs one direction from preamble to close. The same preamble must reach both start and the peer,
// so it is made once, keyed from, and then sent by pump.
void enc_xfer(int in, int out, bool encrypt) {
    verbose = getenv("ENCRYPT_VERBOSE") != nullptr;
    // Must come before word and Direction are set up, since both depend on the final direction.
    if (g.reverse) encrypt = !encrypt;
    const char *word = encrypt ? "encrypt" : "decrypt";
    Direction d(g, encrypt, session_key);
    std::string preamble, pending;
    bool pending_clear = false;
    if (encrypt) {
        if (!d.make_preamble(&preamble)) {
            fprintf(stderr, "%s: %s - RAND_bytes() failed: %s\n", prog, word, ERR_error_string(ERR_get_error(), nullptr));
            finish(in, out, word, 2);
            return;
        }
        pending = preamble;
        // The flag makes pump send the salt and IV unencrypted; the peer cannot derive the key
        // without them.
        pending_clear = !pending.empty();
    } else if (d.preamble_size()) {
        usleep(100 * 1000);
        if (!read_preamble(in, d, &preamble, &pending)) {
            finish(in, out, word, 2);
            return;
        }
    }
    std::string notes, err;
    if (!d.start(preamble, &notes, &err)) {
        fputs(notes.c_str(), stderr);
        fputs(err.c_str(), stderr);
        finish(in, out, word, 2);
        return;
    }
    fputs(notes.c_str(), stderr);

    pump(in, out, d, pending, pending_clear);
    finish(in, out, word, 2);
}

// The relay without a cipher: no preamble, and bytes pass through unchanged.
void enc_raw_xfer(int in, int out) {
    unsigned char buf[kChunk];
    for (;;) {
        errno = 0;
        ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            fprintf(stderr, "%s: input stream finished: n=%d, err=%d", prog, static_cast<int>(r), errno);
            break;
        }
        if (!write_all(out, buf, static_cast<size_t>(r), "")) {
            fprintf(stderr, "%s: output stream failed: err=%d\n", prog, errno);
            break;
        }
    }
    finish(in, out, nullptr, 1);
}

}  // namespace

}  // namespace cipher_tunnel

// Serves both directions between two open descriptors given as "fd=A,B". The child carries A to B
// and the parent B to A. Errors found before the fork end the process through leave, but after it
// the function can return in both processes, so the caller's next code may run twice.
void enc_do(const char *cipher_arg, const char *key, const char *lport, const char *rhost) {
    using namespace cipher_tunnel;
    // Starts from fresh settings, as parse_cipher_arg sets flags but does not reset them.
    g = Settings{};
    session_key.clear();
    std::string err;
    if (!parse_cipher_arg(cipher_arg ? cipher_arg : "", key ? key : "", &g, &err) || !read_key(key ? key : "", &g, &err)) {
        fputs(err.c_str(), stderr);
        leave(1);
    }
    RAND_poll();
    if (g.cipher == "showcert") leave(1);
    int a = -1, b = -1;
    if (!rhost || sscanf(rhost, "fd=%d,%d", &a, &b) != 2 || a < 0 || b < 0) {
        fprintf(stderr, "%s: only fd=A,B descriptors are served: %s\n", prog, rhost ? rhost : "(none)");
        leave(1);
    }
    if (!g.relay()) {
        // A cipher OpenSSL cannot give is refused before any data moves.
        if (!fetch_cipher(g.evp_name, &err)) {
            fputs(err.c_str(), stderr);
            leave(1);
        }
    }
    if (g.securevnc) {
        // Picks which descriptor has the encrypted peer: B normally, A when reversed.
        int enc = g.reverse ? a : b, plain = g.reverse ? b : a;
        // Done before the fork, while one process still has both descriptors to itself.
        securevnc_setup(plain, enc, &g, &session_key);
    }
    pid_t parent = getpid();
    // Text still buffered at the fork would be printed by both processes.
    fflush(stderr);
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        close(a);
        close(b);
        leave(1);
    }
    if (child == 0) {
        // Whoever stops the connection's process stops this one with it:
        // a direction left behind would hold the viewer's socket open.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, its death signal will not come; a changed
        // parent pid reveals that.
        if (getppid() != parent) leave(0);
        partner = parent;
        if (g.relay()) enc_raw_xfer(a, b);
        else enc_xfer(a, b, true);
        return;
    }
    partner = child;
    if (g.relay()) enc_raw_xfer(b, a);
    else enc_xfer(b, a, false);
}

// Splits enc_str at its first colon, so a password may itself contain colons. "aesv2@8,16:pw=a:b"
// gives the cipher argument "noultra:rev:aesv2@8,16" and the key "pw=a:b".
void enc_tunnel(int channel, int viewer) {
    const char *colon = strchr(enc_str, ':');
    if (!colon) {
        fprintf(stderr, "enc_helper: -enc wants cipher:key, got no key: nothing relayed\n");
        return;
    }
    // "rev:" is needed because the viewer is descriptor A: its bytes have to be decrypted on the
    // way to the channel. Setting the variable, even to nothing, drops "noultra:" and so uses the
    // derived IV.
    std::string cipher_arg = getenv("TAVELO_USE_ULTRADSM_IV") ? "rev:" : "noultra:rev:";
    cipher_arg.append(enc_str, static_cast<size_t>(colon - enc_str));
    char fds[64];
    snprintf(fds, sizeof fds, "fd=%d,%d", viewer, channel);
    enc_do(cipher_arg.c_str(), colon + 1, "-1", fds);
}
