// The SecureVNC key exchange that starts a "securevnc" tunnel: the peer's
// RSA key is checked against a key store, a random session key goes back
// encrypted with it, and the peer may ask for a signature that proves who
// we are. Runs once per connection, before the tunnel's two directions.

#include "ssl/cipher_tunnel.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ssl/handles.h"
#include "ssl/ssl.h"
#include "ssl/tls_internal.h"

// Takes a connection from the peer's raw public key to a shared session key in one pass through
// securevnc_setup. It reads the key, checks it against a store unless the environment waives that,
// reads the flags that choose the cipher and may demand a signature, and decrypts one chunk of
// early data. Then it sends the sealed key, a reply and any signature, and last hands the early
// data to the plain socket. That sequence is the wire order, so steps cannot be swapped at one end
// only. Results return through the settings and session pointers; failures end the process, so a
// caller that gets control back has a finished exchange.
extern char **environ;

namespace cipher_tunnel {

namespace {

using ssl_handles::UniquePkey;
using ssl_handles::UniquePkeyCtx;

// With the usual exponent 65537 the sum is 4 bytes of sequence header, 4 + 257 for the modulus
// with its leading zero, and 2 + 3 for the exponent: 270. The length is fixed on the wire, in the
// store and in the parsing, so a key of another size does not fit this exchange.
constexpr size_t kRsaLen = 270;      // a 2048-bit RSAPublicKey in DER
constexpr size_t kSessionData = 1024;

// _exit() runs no exit handlers or destructors and does not flush stdio, so both streams are
// flushed by hand first or the last messages could be lost.
[[noreturn]] void leave(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// ERR_get_error() takes the oldest entry from OpenSSL's error queue, so call this before other
// code empties the queue.
[[noreturn]] void sslexit(const char *msg) {
    fprintf(stderr, "%s: %s\n", msg, ERR_error_string(ERR_get_error(), nullptr));
    leave(1);
}

void say(const char *text) { fputs(text, stderr); }

double now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

// A peer that stops halfway through the exchange would hold this
// connection's process forever: every read waits at most the time limit
// that a TLS viewer has for its handshake.
double deadline() {
    // A limit of zero or less falls back to 20 seconds. The result is a point in time, not a
    // duration, so several reads can share it.
    int limit = tls_conn::init_timeout_secs();
    return now() + (limit > 0 ? limit : 20);
}

// The remaining time is worked out again on each turn, so a signal that interrupts poll() does not
// extend the wait. True can also mean hang-up or error; the read that follows tells which.
bool wait_readable(int fd, double until) {
    for (;;) {
        int ms = static_cast<int>((until - now()) * 1000);
        if (ms <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// Exactly n bytes; the count read so far in *got.
bool read_exact_by(int fd, unsigned char *buf, size_t n, double until, size_t *got) {
    *got = 0;
    // Never asks for more than the missing bytes, so whatever follows this message stays in the
    // socket for the next step. End of input before n bytes is a failure, and *got then tells the
    // caller how far it came.
    while (*got < n) {
        if (!wait_readable(fd, until)) return false;
        ssize_t r = read(fd, buf + *got, n - *got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        *got += static_cast<size_t>(r);
    }
    return true;
}

// Serves sockets, the pipe to the dialog and the key store file alike: send() fails with ENOTSOCK
// on the last two and write() takes over. MSG_NOSIGNAL makes a vanished socket peer show up as a
// false return instead of SIGPIPE. A partial write continues from done.
bool send_all(int fd, const unsigned char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = send(fd, buf + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = write(fd, buf + done, n - done);
        if (w > 0) done += static_cast<size_t>(w);
        else if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        else return false;
    }
    return true;
}

// The loop ends at end of file (r is 0) or on an error other than EINTR, so the last value of r
// tells a complete read from a broken one. After a false return *out may hold part of the file.
bool slurp(const std::string &path, std::string *out) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    out->clear();
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
        if (r > 0) out->append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return r == 0;
}

// Either name may be empty. An empty store sends securevnc_setup to the default store or the
// environment's waiver; an empty client_key is an error only when the peer demands a signature.
struct KeyFiles {
    std::string store;        // the peer's key is checked against it
    std::string client_key;   // our private key for the signature
};

// The key-file argument read by its ending, from its last "C" on.
KeyFiles key_files(const std::string &file) {
    if (file.empty()) return {};
    // "ClientAuth.pkey" holds a single capital C, so the last C in the path marks where that
    // ending would start. "/k/my_ClientAuth.pkey" gives only a client key;
    // "/k/my_ClientAuth.pkey.rsa" gives itself as store and, less its last 4 characters,
    // "/k/my_ClientAuth.pkey" as client key. Another ending, such as "/k/peer.rsa", names a store
    // only.
    size_t c = file.rfind('C');
    std::string tail = c == std::string::npos ? "" : file.substr(c);
    if (tail == "ClientAuth.pkey") return {"", file};
    if (tail == "ClientAuth.pkey.rsa") return {file, file.substr(0, file.size() - 4)};
    return {file, ""};
}

// What may stand in the Tk script of the dialog.
std::string filtered(const std::string &name) {
    // Drops the listed characters rather than escaping them: "/k/my[1].rsa" is shown as
    // "/k/my1.rsa". Only the dialog's text uses the result; the file itself is opened under its
    // full name.
    std::string out;
    for (char ch : name) {
        if (!strchr("[](){}`'\"$&*|<>", ch)) out += ch;
    }
    return out;
}

// Asks through a Tk dialog whether to store the key; the shell's exit
// status (0 yes), or -1 when it could not run.
int ask_user(const std::string &store, const std::string &md5) {
    const char *wish = getenv("WISH");
    if (!wish || !*wish) wish = "wish";
    int fds[2];
    if (pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dialog program gets no arguments and reads its script from standard input, here the
    // pipe's read end. The child must also close its copy of the write end, or it would never see
    // end of input on its own pipe.
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    char *argv[] = {const_cast<char *>(wish), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, wish, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (rc != 0) {
        close(fds[1]);
        fprintf(stderr, "checkserver_rsa: could not run: %s\n", wish);
        return -1;
    }
    const std::string items[] = {
        "wm withdraw .\n",
        "set x [expr [winfo screenwidth  .]/2]\n",
        "set y [expr [winfo screenheight .]/2]\n",
        "wm geometry . +$x+$y; update\n",
        "catch {option add *Dialog.msg.font {helvetica -14 bold}}\n",
        "catch {option add *Dialog.msg.wrapLength 6i}\n",
        "set ans [tk_messageBox -title \"Save and Trust UltraVNC RSA Key?\" -icon question ",
        "-type yesno -message \"Save and Trust UltraVNC SecureVNCPlugin RSA Key\\n\\n",
        "With MD5 sum: " + md5 + "\\n\\n",
        "In file: " + filtered(store),
        " ?\"]\n",
        "if { $ans == \"yes\" } {destroy .; exit 0} else {destroy .; exit 1}\n",
    };
    for (const auto &item : items) {
        if (!send_all(fds[1], reinterpret_cast<const unsigned char *>(item.data()), item.size())) break;
    }
    // Closing the write end marks the end of the script, so this has to come before the wait
    // below.
    close(fds[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The script exits with 0 for yes and 1 for no. A dialog killed by a signal gives 128 plus its
    // number, such as 143 for SIGTERM, which the caller takes as a refusal since only 0 means yes.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Writes the key into a store that does not exist yet; a store made in
// the meantime by another connection is left alone (EEXIST).
int save_key(const std::string &store, const unsigned char *key) {
    // O_EXCL makes the creation atomic: of two connections that both found no store, one creates
    // it and the other gets EEXIST, returned as 1 so that the caller compares instead of
    // overwriting. Mode 0600 keeps the file to its owner.
    int fd = open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 1 : -1;
    bool ok = send_all(fd, key, kRsaLen);
    // close() stands first so that the descriptor is closed even when the write failed, and so
    // that an error reported only at closing also counts.
    return close(fd) == 0 && ok ? 0 : -1;
}

// Differs means a complete store with another key; Failed means that no comparison was possible.
// The caller refuses the connection for both.
enum class Check { Matches, Differs, Failed };

Check compare_store(const std::string &store, const unsigned char *key) {
    struct stat st;
    if (stat(store.c_str(), &st) != 0) return Check::Failed;
    // The store is the bare 270 bytes with no header, so another size cannot be a match and is
    // reported before the file is opened.
    if (st.st_size != static_cast<off_t>(kRsaLen)) {
        fprintf(stderr, "checkserver_rsa: file is wrong size: %d != %d '%s'\n", static_cast<int>(st.st_size),
                static_cast<int>(kRsaLen), store.c_str());
        return Check::Failed;
    }
    int fd = open(store.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "checkserver_rsa: could not open: '%s'\n", store.c_str());
        return Check::Failed;
    }
    unsigned char buf[kRsaLen];
    size_t got = 0;
    while (got < kRsaLen) {
        ssize_t r = read(fd, buf + got, kRsaLen - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    if (got != kRsaLen) {
        fprintf(stderr, "checkserver_rsa: could not read all of file: %d != %d '%s'\n", static_cast<int>(got),
                static_cast<int>(kRsaLen), store.c_str());
        return Check::Failed;
    }
    // Byte-for-byte equality decides; the MD5 sums below are only printed so that a person can
    // compare the two keys.
    if (memcmp(buf, key, kRsaLen) != 0) {
        fprintf(stderr, "checkserver_rsa: rsa keystore contents differ for '%s'\n", store.c_str());
        fprintf(stderr, "checkserver_rsa: MD5 sum of server key: %s\n", rsa_md5_sum(key, kRsaLen).c_str());
        fprintf(stderr, "checkserver_rsa: MD5 sum of keystore:   %s\n", rsa_md5_sum(buf, kRsaLen).c_str());
        return Check::Differs;
    }
    return Check::Matches;
}

// Also the end for a store that could not be read or created and for a dialog that could not run,
// not just for a key that differs.
[[noreturn]] void verify_error(const std::string &store) {
    say("securevnc_setup:\n");
    say("securevnc_setup: VERIFY_ERROR: SERVER RSA KEY DID NOT MATCH:\n");
    fprintf(stderr, "securevnc_setup:     %s\n", store.c_str());
    say("securevnc_setup:\n");
    leave(1);
}

void stored_in(const std::string &store) {
    say("securevnc_setup: Server rsa key stored in:\n");
    fprintf(stderr, "securevnc_setup:     %s\n", store.c_str());
}

// The peer's key against the store; returns only when it is trusted.
// first_use: a store of our own in the certificate directory, filled
// without asking by the first key seen.
void check_peer_key(const std::string &store, const unsigned char *key, bool first_use) {
    struct stat st;
    // Only ENOENT counts as a missing store. Another stat() failure, such as a directory without
    // access, falls through to compare_store, which fails on it too, so an unreadable store is
    // never treated as a first meeting.
    if (stat(store.c_str(), &st) != 0 && errno == ENOENT) {
        std::string md5 = rsa_md5_sum(key, kRsaLen);
        fprintf(stderr, "checkserver_rsa: rsa keystore file does not exist: '%s'\n", store.c_str());
        if (!first_use) {
            say("checkserver_rsa: asking user if we should store rsa key in it.\n\n");
            fprintf(stderr, "checkserver_rsa: RSA key has MD5 sum: %s\n\n", md5.c_str());
            int ans = ask_user(store, md5);
            if (ans < 0) verify_error(store);
            if (ans != 0) {
                fprintf(stderr, "checkserver_rsa: query returned: %d.  NOT saving it.\n", ans);
                say("securevnc_setup: User cancelled the save and hence the connection.\n");
                fprintf(stderr, "securevnc_setup:     %s\n", store.c_str());
                leave(1);
            }
            fprintf(stderr, "checkserver_rsa: query returned: %d.  saving it.\n", ans);
        } else {
            fprintf(stderr, "checkserver_rsa: RSA key has MD5 sum: %s\n", md5.c_str());
            say("checkserver_rsa: trusting this first key and storing it.\n");
        }
        int saved = save_key(store, key);
        // A key just written needs no comparison. A result of 1 falls through to compare_store,
        // where the key stored by the other connection decides.
        if (saved == 0) {
            stored_in(store);
            return;
        }
        if (saved < 0) {
            fprintf(stderr, "checkserver_rsa: could not open %s\n", store.c_str());
            verify_error(store);
        }
        // Another connection stored a key first: this one must match it.
    }
    if (compare_store(store, key) != Check::Matches) verify_error(store);
    say("securevnc_setup: VERIFY SUCCESS: server rsa key matches the contents of:\n");
    fprintf(stderr, "securevnc_setup:     %s\n", store.c_str());
}

UniquePkey load_client_auth(const std::string &file) {
    std::string der;
    // This open only tells a file that cannot be opened from one that fails while being read;
    // slurp opens it again.
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "load_client_auth: could not open: '%s'\n", file.c_str());
        return nullptr;
    }
    close(fd);
    if (!slurp(file, &der)) {
        fprintf(stderr, "load_client_auth: could not read all of: '%s'\n", file.c_str());
        return nullptr;
    }
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.data());
    UniquePkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
    // The DER text holds the private key, so it is wiped as soon as it is parsed and before the
    // result is tested, which covers the failure path as well. The parsed key does not depend on
    // this buffer.
    OPENSSL_cleanse(&der[0], der.size());
    if (!key) {
        fprintf(stderr, "load_client_auth: d2i_RSAPrivateKey failed for: '%s'\n", file.c_str());
        return nullptr;
    }
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // Parsing proves only that the structure is right; this checks that the key's numbers belong
    // together, so a damaged file is reported here and not as a bad signature at the peer.
    if (!ctx || EVP_PKEY_check(ctx.get()) != 1) {
        fprintf(stderr, "load_client_auth: rsa key invalid: '%s'\n", file.c_str());
        return nullptr;
    }
    return key;
}

// The first EVP_PKEY_encrypt call, without an output buffer, asks for the largest possible size;
// the second writes the data and sets len to the real one, hence the resize. An empty vector means
// failure, and the error stays in OpenSSL's queue for sslexit.
std::vector<unsigned char> rsa_encrypt(EVP_PKEY *peer, const unsigned char *in, size_t n) {
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new(peer, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, n) <= 0)
        return {};
    std::vector<unsigned char> out(len);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in, n) <= 0) return {};
    out.resize(len);
    return out;
}

// The PKCS#1 v1.5 signature over the SHA-1 digest of the session key.
std::vector<unsigned char> sign_session(EVP_PKEY *ours, const std::string &session16) {
    std::string digest = digest_of(DigestKind::Sha1, session16);
    UniquePkeyCtx ctx(EVP_PKEY_CTX_new(ours, nullptr));
    size_t len = 0;
    const auto *d = reinterpret_cast<const unsigned char *>(digest.data());
    // digest_of returns an empty string when SHA-1 is not available, which the size test catches.
    // EVP_PKEY_sign expects the finished digest, not the message, and naming SHA-1 as the
    // signature digest puts its identifier into the padded block.
    if (digest.size() != 20 || !ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, d, digest.size()) <= 0)
        return {};
    std::vector<unsigned char> out(len);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &len, d, digest.size()) <= 0) return {};
    out.resize(len);
    return out;
}

}  // namespace

// Each byte becomes two digits, high half first: 0xa3 gives "a3", so 16 digest bytes give 32
// characters. If MD5 is not available the sum is empty text.
std::string rsa_md5_sum(const unsigned char *key, size_t len) {
    std::string d = digest_of(DigestKind::Md5, std::string(reinterpret_cast<const char *>(key), len));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string default_keystore() {
    // The directory name comes back as a malloc'd string that belongs to this function, so it is
    // copied into path before it is freed.
    char *dir = get_Cert_dir(nullptr, nullptr);
    if (!dir) return "";
    std::string path = std::string(dir) + "/securevnc_peer.rsa";
    free(dir);
    return path;
}

void securevnc_setup(int plain, int enc, Settings *s, std::string *session) {
    // One deadline covers all reads of the exchange, so a peer that sends a byte now and then
    // cannot renew its time.
    double until = deadline();
    unsigned char rsabuf[kRsaLen];
    size_t got = 0;
    if (!read_exact_by(enc, rsabuf, kRsaLen, until, &got)) {
        fprintf(stderr, "securevnc_setup: fail read rsabuf: n=%d len=%d\n", static_cast<int>(got), static_cast<int>(kRsaLen));
        leave(1);
    }
    std::string md5 = rsa_md5_sum(rsabuf, kRsaLen);
    fprintf(stderr, "securevnc_setup: rsa data read len: %d\n", static_cast<int>(kRsaLen));
    fprintf(stderr, "securevnc_setup: RSA key has MD5 sum: %s\n", md5.c_str());
    say("securevnc_setup:\n");
    say("securevnc_setup: One way to print out the SecureVNC Server key MD5 sum is:\n\n");
    say("openssl rsa -inform DER -outform DER -pubout -in ./Server_SecureVNC.pkey | dd bs=1 skip=24 | md5sum\n\n");

    // An unchecked key lets anyone in the middle read the session: a key
    // is trusted only through a store, or when the user says so.
    KeyFiles kf = key_files(s->securevnc_file);
    // Stays false only in the branch where the environment accepts any key; check_peer_key does
    // not return for a key it refuses. It decides whether the warning next to the signature is
    // printed.
    bool verified = false;
    if (!kf.store.empty()) {
        check_peer_key(kf.store, rsabuf, false);
        verified = true;
    } else if (getenv("TAVELO_SECUREVNC_ANY_KEY")) {
        say("securevnc_setup:\n");
        say("securevnc_setup: ** WARNING: ULTRAVNC SERVER RSA KEY NOT VERIFIED.   **\n");
        say("securevnc_setup: ** WARNING: A MAN-IN-THE-MIDDLE ATTACK IS POSSIBLE. **\n");
        say("securevnc_setup:\n");
    } else {
        std::string store = default_keystore();
        if (store.empty()) {
            say("securevnc_setup: no key store named and no certificate directory for one:\n");
            say("securevnc_setup: the peer's RSA key cannot be checked.\n");
            leave(1);
        }
        check_peer_key(store, rsabuf, true);
        verified = true;
    }

    unsigned char fb[4];
    // Reading one byte at a time lets the message say how many of the four flag bytes had arrived.
    for (int i = 0; i < 4; i++) {
        size_t one = 0;
        if (!read_exact_by(enc, fb + i, 1, until, &one)) {
            fprintf(stderr, "securevnc_setup: fail read server_flags: n=%d\n", i);
            leave(1);
        }
    }
    // The flags arrive low byte first: 01 00 00 10 becomes 0x10000001, which means AES (bit 0)
    // with a signature demanded (bit 28). The casts keep the shift by 24 in unsigned arithmetic.
    uint32_t flags = uint32_t(fb[0]) | uint32_t(fb[1]) << 8 | uint32_t(fb[2]) << 16 | uint32_t(fb[3]) << 24;
    fprintf(stderr, "securevnc_setup: server_flags: 0x%08x\n", flags);
    if (flags & 1) {
        say("securevnc_setup: server uses AES cipher.\n");
    } else {
        say("securevnc_setup: server uses ARC4 cipher.\n");
        s->securevnc_arc4 = true;
        // Replaces the cipher name that came from the command line, so the caller must build its
        // tunnel directions after this function returns. With AES the parsed name stays.
        s->evp_name = "RC4";
    }
    bool client_auth = flags & (1u << 28);
    UniquePkey ours;
    if (client_auth) {
        say("securevnc_setup: server requires Client Auth signature.\n");
        // Checked before any session key is made or sent, since the exchange could not be
        // completed without a signature.
        if (kf.client_key.empty()) {
            say("securevnc_setup: However, NO *ClientAuth.pkey keyfile was supplied on our\n");
            say("securevnc_setup: command line.  Exiting.\n");
            leave(1);
        }
    }

    std::string ikey;
    std::string rsa_text(reinterpret_cast<char *>(rsabuf), kRsaLen);
    std::string err;
    UniqueCipher rc4 = fetch_cipher("RC4", &err);
    // The early data is under a key that both ends can compute from the public key alone, as no
    // secret is shared yet. With no salt and a count of 1 it is the first 16 of the 20 bytes of
    // SHA-1 over the 270 key bytes.
    if (!rc4 || !bytes_to_key(DigestKind::Sha1, nullptr, rsa_text, 1, 16, 0, &ikey, nullptr)) {
        fputs(err.c_str(), stderr);
        sslexit("securevnc_setup: EVP_CipherInit_ex(init_ctx) failed");
    }
    const unsigned char *p = rsabuf;
    UniquePkey peer(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(kRsaLen)));
    if (!peer) sslexit("securevnc_setup: failed to create rsa");
    UniqueCipherCtx init_ctx(EVP_CIPHER_CTX_new());
    if (!init_ctx || !EVP_CipherInit_ex2(init_ctx.get(), rc4.get(), reinterpret_cast<const unsigned char *>(ikey.data()),
                                         nullptr, 0, nullptr))
        sslexit("securevnc_setup: EVP_CipherInit_ex(init_ctx) failed");

    // What the peer sends ahead of the exchange's end is the first of its
    // data, kept for the plain side.
    std::vector<unsigned char> initial(8192), clear(8192);
    ssize_t n = -1;
    // A single read takes what is there, up to 8192 bytes. On timeout n stays -1 and errno is set
    // by hand, so that perror below prints a reason. A read of 0 bytes skips the decryption and
    // leaves outl at 0.
    if (wait_readable(enc, until)) {
        do {
            n = read(enc, initial.data(), initial.size());
        } while (n < 0 && errno == EINTR);
    } else {
        errno = ETIMEDOUT;
    }
    fprintf(stderr, "securevnc_setup: data read: %d\n", static_cast<int>(n));
    if (n < 0) {
        perror("securevnc_setup: read");
        leave(1);
    }
    fprintf(stderr, "securevnc_setup: initial data[%d]: ", static_cast<int>(n));
    int outl = 0;
    if (n > 0 && !EVP_CipherUpdate(init_ctx.get(), clear.data(), &outl, initial.data(), static_cast<int>(n)))
        sslexit("securevnc_setup: EVP_CipherUpdate(init_ctx) failed");
    // RC4 is a stream cipher, so the output is as long as the input and fits the equally large
    // buffer. At most 12 bytes of it are shown.
    fwrite(clear.data(), 1, static_cast<size_t>(std::min(outl, 12)), stderr);
    say("\n");

    fprintf(stderr, "securevnc_setup: creating random session key: %d/%d\n", 16, static_cast<int>(kSessionData));
    session->assign(kSessionData, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&(*session)[0]), static_cast<int>(kSessionData)) != 1) {
        // A guessable session key would be no encryption at all.
        fprintf(stderr, "securevnc_setup: RAND_bytes() failed: %s\n", ERR_error_string(ERR_get_error(), nullptr));
        leave(1);
    }
    std::string key16;
    // Only these 16 bytes travel to the peer; the 1024 bytes they come from stay here and go to
    // the caller. With MD5 as the digest, no salt and a count of 1, they are the MD5 sum of the
    // session data.
    if (!bytes_to_key(s->digest, nullptr, *session, 1, 16, 0, &key16, nullptr)) sslexit("securevnc_setup: no digest");

    if (client_auth) {
        // Loaded before anything is sent, so an unusable key file ends the exchange before the
        // peer receives a session key.
        ours = load_client_auth(kf.client_key);
        if (!ours) {
            fprintf(stderr, "securevnc_setup: problem reading rsa key from '%s'\n", kf.client_key.c_str());
            leave(1);
        }
    }
    std::vector<unsigned char> sealed =
        rsa_encrypt(peer.get(), reinterpret_cast<const unsigned char *>(key16.data()), key16.size());
    if (sealed.empty()) sslexit("securevnc_setup: RSA_public_encrypt() failed");
    fprintf(stderr, "securevnc_setup: encrypted session key size: %d. sending to server.\n", static_cast<int>(sealed.size()));
    // The answer uses the layout of the peer's flags: byte 0 is 1 for AES and 0 for ARC4, and 0x10
    // in byte 3 is bit 28 again, announcing that a signature follows. It must agree with what is
    // sent below.
    unsigned char reply[4] = {static_cast<unsigned char>(s->securevnc_arc4 ? 0 : 1), 0, 0,
                              static_cast<unsigned char>(client_auth ? 0x10 : 0)};
    if (!send_all(enc, sealed.data(), sealed.size()) || !send_all(enc, reply, sizeof reply)) {
        perror("securevnc_setup: write");
        leave(1);
    }
    if (client_auth) {
        if (!verified) {
            say("securevnc_setup:\n");
            say("securevnc_setup: WARNING: THE FIRST VERSION OF THE SECUREVNC PROTOCOL IS\n");
            say("securevnc_setup: WARNING: BEING USED.  *EVEN* WITH CLIENT AUTHENTICATION IT\n");
            say("securevnc_setup: WARNING: IS SUSCEPTIBLE TO A MAN-IN-THE-MIDDLE ATTACK.\n");
            say("securevnc_setup: To increase security manually verify the Server RSA key's MD5\n");
            say("securevnc_setup: checksum and then have CORVY save the key in its keystore to\n");
            say("securevnc_setup: be used to verify the server in subsequent connections.\n");
            say("securevnc_setup:\n");
        }
        // Signs the same 16 bytes that were sealed for the peer, which ties the signature to this
        // session; key16 can therefore be wiped only after this step.
        std::vector<unsigned char> sig = sign_session(ours.get(), key16);
        if (sig.empty()) sslexit("securevnc_setup: RSA_sign() failed");
        fprintf(stderr, "securevnc_setup: sending ClientAuth.pkey signed data: %d\n", static_cast<int>(sig.size()));
        if (!send_all(enc, sig.data(), sig.size())) {
            perror("securevnc_setup: write");
            leave(1);
        }
    }
    OPENSSL_cleanse(&key16[0], key16.size());
    say("securevnc_setup: done.\n");
    // The early data is held back until the whole exchange has succeeded, so the plain side
    // receives nothing from a connection that fails on the way.
    if (outl > 0 && !send_all(plain, clear.data(), static_cast<size_t>(outl))) {
        perror("securevnc_setup: write");
        leave(1);
    }
}

}  // namespace cipher_tunnel
