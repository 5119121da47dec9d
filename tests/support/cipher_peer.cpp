/*
 * Relays an accepted loopback connection to a target port, encrypting what goes to the server and
 * decrypting what comes back. carry() does the whole job: it connects onward, settles the keys,
 * then copies bytes with one thread a direction until either side ends. Keys come either from a
 * clear preamble of salt and IV, which each sender puts ahead of its own data, or from an RSA
 * exchange that must finish before relaying starts. The error text and reply flags are shared with
 * callers under m_. The free functions at the top level produce the RSA keys in the encodings the
 * exchange and its callers need.
 */
#include "support/cipher_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include "ssl/cipher_tunnel.h"

namespace {

// These deleters let the unique_ptr aliases release OpenSSL objects on every early return in
// carry().
struct CtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PctxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// OpenSSL 3 keeps RC4 in the legacy provider, and loading any provider explicitly stops the
// default one from loading by itself, so both are named. The static initialiser runs once even
// with several threads.
void load_providers() {
    static bool once = [] {
        OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER_load(nullptr, "legacy");
        return true;
    }();
    (void)once;
}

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

// Loops because send() may take only part of the data. MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE, and n = 0 succeeds without a call.
bool send_all(int fd, const void *buf, size_t n) {
    const char *p = static_cast<const char *>(buf);
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Exactly n bytes within 15 seconds.
bool read_n(int fd, std::string *out, size_t n) {
    out->clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    char buf[4096];
    while (out->size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // The short poll lets the loop recheck its deadline when nothing arrives.
        if (poll(&p, 1, 200) <= 0) continue;
        // Asks for no more than is missing, so bytes of the next field stay in the socket for the
        // next read_n() call.
        ssize_t r = read(fd, buf, std::min(sizeof buf, n - out->size()));
        if (r <= 0) return false;
        out->append(buf, static_cast<size_t>(r));
    }
    return out->size() == n;
}

// EVP_BytesToKey with one iteration, for OpenSSL's digests and for SHA-0.
bool derive(const std::string &digest, const EVP_CIPHER *c, const unsigned char *salt, const std::string &data,
            unsigned char *key, unsigned char *iv) {
    int klen = EVP_CIPHER_get_key_length(c), ivlen = EVP_CIPHER_get_iv_length(c);
    // SHA-0 is not among OpenSSL's digests, so it takes the hand-written path below.
    if (digest != "SHA0") {
        EVP_MD *md = EVP_MD_fetch(nullptr, digest.c_str(), nullptr);
        bool ok = md && EVP_BytesToKey(c, md, salt, reinterpret_cast<const unsigned char *>(data.data()),
                                       static_cast<int>(data.size()), 1, key, iv) > 0;
        EVP_MD_free(md);
        return ok;
    }
    // Each round hashes the previous digest, the data and the salt, and appends the result. A
    // 16-byte key with a 16-byte IV needs 32 bytes: two 20-byte digests give 40, and the last 8 go
    // unused.
    std::string stream, prev;
    while (stream.size() < static_cast<size_t>(klen + ivlen)) {
        std::string in = prev + data;
        // Only 8 salt bytes enter the hash, as in EVP_BytesToKey, even when a longer salt is sent
        // on the wire.
        if (salt) in.append(reinterpret_cast<const char *>(salt), 8);
        prev = cipher_tunnel::sha0(in.data(), in.size());
        stream += prev;
    }
    memcpy(key, stream.data(), static_cast<size_t>(klen));
    if (iv) memcpy(iv, stream.data() + klen, static_cast<size_t>(ivlen));
    return true;
}

// Gives an empty Pkey when the text does not parse. The BIO only views pem, which has to outlive
// the read.
Pkey pem_key(const std::string &pem, bool priv) {
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k = priv ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return Pkey(k);
}

// One direction at the peer's end.
struct Way {
    // Holds the keystream position between calls, so a direction's bytes must pass through run()
    // once each and in wire order.
    Ctx ctx;
    bool run(const std::string &in, std::string *out) {
        out->resize(in.size());
        int n = 0;
        return EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&(*out)[0]), &n,
                                reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size())) &&
               static_cast<size_t>(n) == in.size();
    }
};

}  // namespace

std::string make_rsa_pem() {
    EVP_PKEY *k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The memory BIO owns data, so it is copied before BIO_free().
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(b);
    EVP_PKEY_free(k);
    return pem;
}

std::string rsa_public_pem(const std::string &pem) {
    Pkey k = pem_key(pem, true);
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k.get());
    char *data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
}

std::string rsa_public_der(const std::string &pem) {
    Pkey k = pem_key(pem, true);
    unsigned char *der = nullptr;
    // With der null, OpenSSL allocates the buffer, which is why OPENSSL_free() follows. A failed
    // encoding gives an empty string.
    int n = i2d_PublicKey(k.get(), &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

std::string rsa_private_der(const std::string &pem) {
    Pkey k = pem_key(pem, true);
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(k.get(), &der);
    std::string out(reinterpret_cast<char *>(der), static_cast<size_t>(n > 0 ? n : 0));
    OPENSSL_free(der);
    return out;
}

CipherPeer::CipherPeer(int target_port, PeerCipher cfg) : target_(target_port), cfg_(std::move(cfg)) {
    signal(SIGPIPE, SIG_IGN);
    load_providers();
}

CipherPeer::~CipherPeer() = default;

// Returns a copy, so carry() may replace the string while the caller uses it. It holds the latest
// setup failure; a later good connection does not clear it, and the end of relaying is not
// recorded.
std::string CipherPeer::last_error() const {
    std::lock_guard<std::mutex> l(m_);
    return error_;
}

std::string CipherPeer::reply_flags() const {
    std::lock_guard<std::mutex> l(m_);
    return flags_;
}

// Owns the accepted descriptor and closes it on every path, along with the onward one.
void CipherPeer::carry(int accepted) {
    int viewer = accepted;
    // Captures viewer by reference, so after the swap below it still closes the right pair of
    // sockets.
    auto fail = [&](const std::string &why, int other) {
        {
            std::lock_guard<std::mutex> l(m_);
            error_ = why;
        }
        close(viewer);
        if (other >= 0) close(other);
    };
    int server = connect_loopback(target_);
    if (server < 0) return fail("connect failed", -1);
    // In a reverse connection the accepted socket is the server's and the new one leads to the
    // viewer. Swapping makes both names true for the rest of the function.
    if (cfg_.server_connects) std::swap(viewer, server);
    int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(viewer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    EVP_CIPHER *c = EVP_CIPHER_fetch(nullptr, cfg_.evp.c_str(), nullptr);
    if (!c) return fail("no cipher " + cfg_.evp, server);
    std::unique_ptr<EVP_CIPHER, void (*)(EVP_CIPHER *)> cipher(c, EVP_CIPHER_free);
    Way up, down;   // up: viewer to server (we encrypt); down: server to viewer
    size_t drop_from_viewer = 0;
    std::string pending_down;   // server bytes before the down context exists
    bool secure = cfg_.key_mode == PeerCipher::Key::SecureVnc;
    // RC4 in the two Msrc4 modes has a fixed 11-byte salt, whatever cfg_.salt says.
    int salt_n = cfg_.evp == "RC4" && (cfg_.key_mode == PeerCipher::Key::Msrc4 || cfg_.key_mode == PeerCipher::Key::Msrc4Pw)
                     ? 11 : cfg_.salt;
    // Clear bytes ahead of each direction: 16 + 16 = 32 with the defaults. Zero means neither
    // direction waits for a preamble.
    size_t pre_n = secure || cfg_.single_click ? 0 : static_cast<size_t>(salt_n + cfg_.iv);

    // Sets up a context from a salt and IV the way the wire format says.
    auto make = [&](const std::string &pre, bool enc, Way *w) {
        // Zeroed buffers pad short salts and keys. The salt and the wire IV each have 16 bytes of
        // room, so cfg_.salt and cfg_.iv must not exceed that.
        unsigned char salt[16] = {0}, wiv[16] = {0}, key[64] = {0}, iv[32] = {0};
        memcpy(salt, pre.data(), std::min<size_t>(pre.size(), static_cast<size_t>(salt_n)));
        if (pre.size() > static_cast<size_t>(salt_n)) memcpy(wiv, pre.data() + salt_n, pre.size() - salt_n);
        const unsigned char *s = salt_n > 0 ? salt : nullptr;
        switch (cfg_.key_mode) {
        case PeerCipher::Key::Derived:
            if (!derive(cfg_.digest, cipher.get(), s, cfg_.key, key, iv)) return false;
            break;
        case PeerCipher::Key::WireIv:
            if (!derive(cfg_.digest, cipher.get(), s, cfg_.key, key, iv)) return false;
            // With no IV on the wire, the derived one stays in place.
            if (cfg_.iv > 0) memcpy(iv, wiv, 16);
            break;
        case PeerCipher::Key::Raw:
            memcpy(key, cfg_.key.data(), std::min<size_t>(cfg_.key.size(), 32));
            memcpy(iv, wiv, 16);
            break;
        // The salt and IV are still sent in this mode, but they do not affect the key.
        case PeerCipher::Key::Msrc4:
            memcpy(key, cfg_.key.data(), std::min<size_t>(cfg_.key.size(), 16));
            break;
        case PeerCipher::Key::Msrc4Pw:
            // The null salt is deliberate: the key depends on the key data alone, even though a
            // salt goes over the wire.
            if (!derive(cfg_.digest, cipher.get(), nullptr, cfg_.key, key, iv)) return false;
            break;
        case PeerCipher::Key::SecureVnc:
            // This mode's contexts are built by the exchange below, not here.
            return false;
        }
        w->ctx.reset(EVP_CIPHER_CTX_new());
        // The direction matters for feedback modes such as CFB, where decrypting is not the same
        // operation as encrypting.
        return EVP_CipherInit_ex2(w->ctx.get(), cipher.get(), key, iv, enc ? 1 : 0, nullptr) == 1;
    };

    if (secure) {
        // We hold the RSA key; the server sends back the session key.
        Pkey ours = pem_key(cfg_.rsa_pem, true);
        std::string der = rsa_public_der(cfg_.rsa_pem);
        uint32_t flags = (cfg_.aes ? 1u : 0u) | (cfg_.want_client_auth ? 1u << 28 : 0u);
        // Sent low byte first. AES with client authentication gives 0x10000001, so the bytes are
        // 01 00 00 10.
        unsigned char fl[4] = {static_cast<unsigned char>(flags), static_cast<unsigned char>(flags >> 8),
                               static_cast<unsigned char>(flags >> 16), static_cast<unsigned char>(flags >> 24)};
        // The first data rides on a cipher keyed by the public key itself.
        // A viewer waits for the server to speak first, so the peer
        // speaks for it: its version reply goes ahead, the viewer's own
        // copy is dropped below.
        EVP_CIPHER *rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
        EVP_MD *sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
        unsigned char ikey[16];
        EVP_BytesToKey(rc4, sha1, nullptr, reinterpret_cast<const unsigned char *>(der.data()),
                       static_cast<int>(der.size()), 1, ikey, nullptr);
        Way init;
        init.ctx.reset(EVP_CIPHER_CTX_new());
        EVP_CipherInit_ex2(init.ctx.get(), rc4, ikey, nullptr, 1, nullptr);
        EVP_CIPHER_free(rc4);
        EVP_MD_free(sha1);
        std::string first;
        init.run("RFB 003.008\n", &first);
        drop_from_viewer = 12;
        if (!send_all(server, der.data(), der.size()) || !send_all(server, fl, 4)) return fail("send key", server);
        usleep(100 * 1000);   // the initial data is a read of its own
        if (!send_all(server, first.data(), first.size())) return fail("send initial", server);
        std::string sealed, reply;
        // The sealed key is as long as the RSA modulus: 256 bytes for a 2048-bit key.
        if (!read_n(server, &sealed, static_cast<size_t>(EVP_PKEY_get_size(ours.get()))))
            return fail("no session key", server);
        if (!read_n(server, &reply, 4)) return fail("no reply flags", server);
        {
            // Stored before decryption, so the flags can be read even if a later step fails.
            std::lock_guard<std::mutex> l(m_);
            flags_ = reply;
        }
        Pctx dctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
        unsigned char session[512];
        // Goes in as the room available and comes back as the plaintext length, which has to be
        // exactly 16.
        size_t slen = sizeof session;
        if (EVP_PKEY_decrypt_init(dctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(dctx.get(), RSA_PKCS1_PADDING) <= 0 ||
            EVP_PKEY_decrypt(dctx.get(), session, &slen, reinterpret_cast<const unsigned char *>(sealed.data()),
                             sealed.size()) <= 0 || slen != 16)
            return fail("session key does not decrypt", server);
        if (cfg_.want_client_auth) {
            Pkey theirs = pem_key(cfg_.client_public_pem, false);
            std::string sig;
            if (!theirs || !read_n(server, &sig, static_cast<size_t>(EVP_PKEY_get_size(theirs.get()))))
                return fail("no signature", server);
            unsigned char dg[20];
            SHA1(session, 16, dg);
            Pctx vctx(EVP_PKEY_CTX_new(theirs.get(), nullptr));
            // The signature covers the SHA-1 digest of the session key. A wrong one is only
            // recorded and relaying goes on, whereas a missing one or an unreadable public key
            // ends the connection.
            signature_ok_ = EVP_PKEY_verify_init(vctx.get()) > 0 &&
                            EVP_PKEY_CTX_set_rsa_padding(vctx.get(), RSA_PKCS1_PADDING) > 0 &&
                            EVP_PKEY_CTX_set_signature_md(vctx.get(), EVP_sha1()) > 0 &&
                            EVP_PKEY_verify(vctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                                            dg, 20) == 1;
        }
        const char *name = cfg_.aes ? "AES-128-OFB" : "RC4";
        EVP_CIPHER *sc = EVP_CIPHER_fetch(nullptr, name, nullptr);
        unsigned char zero[16] = {0};
        // Both directions share the key and the zero IV but need separate contexts, because their
        // keystreams advance independently.
        for (Way *w : {&up, &down}) {
            w->ctx.reset(EVP_CIPHER_CTX_new());
            EVP_CipherInit_ex2(w->ctx.get(), sc, session, zero, w == &up ? 1 : 0, nullptr);
            if (!cfg_.aes) {
                // Running zeros through RC4 discards the first 3072 keystream bytes. The server
                // has to skip the same amount, or the two ends fall out of step.
                std::string junk(3072, '\0'), out;
                w->run(junk, &out);
            }
        }
        EVP_CIPHER_free(sc);
        // Counts exchanges once keys are in place, before any relaying and whatever the signature
        // check found.
        exchanges_++;
    } else {
        std::string pre;
        {
            pre.resize(pre_n);
            if (pre_n) RAND_bytes(reinterpret_cast<unsigned char *>(&pre[0]), static_cast<int>(pre_n));
            // For a 32-byte preamble the split sends 10 bytes, then 22 after the pause, so the
            // first write ends inside a 16-byte salt.
            size_t first = cfg_.split_preamble ? pre_n / 3 : pre_n;
            if (!send_all(server, pre.data(), first)) return fail("send salt", server);
            if (cfg_.split_preamble) {
                usleep(300 * 1000);
                if (!send_all(server, pre.data() + first, pre_n - first)) return fail("send salt", server);
            }
        }
        if (!make(pre, true, &up)) return fail("up context", server);
        // The server picks its own salt and IV, so the down context normally waits for its first
        // bytes; without a preamble it can be made now.
        if (pre_n == 0 && !make("", false, &down)) return fail("down context", server);
    }

    // One thread a direction, so that a viewer that stops reading still
    // has its requests carried, as over a plain connection.
    std::atomic<bool> done{false};
    // Polls in 100 ms slices so that each thread notices done or a stopping acceptor. A hang-up
    // also returns true, and the read that follows then ends the loop.
    auto wait_in = [&](int fd) {
        while (!acceptor_.stopping() && !done) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) return true;
        }
        return false;
    };
    // Shutdown wakes a thread blocked on either socket while keeping the descriptors valid. Both
    // threads may call this.
    auto end_both = [&] {
        done = true;
        shutdown(viewer, SHUT_RDWR);
        shutdown(server, SHUT_RDWR);
    };
    // This thread alone uses up and drop_from_viewer, and the loop below alone uses down and
    // pending_down, so neither needs a lock.
    std::thread upward([&] {
        char buf[8192];
        while (wait_in(viewer)) {
            ssize_t n = read(viewer, buf, sizeof buf);
            if (n <= 0) break;
            std::string in(buf, static_cast<size_t>(n)), out;
            // The 12 bytes to drop may arrive in pieces: a first read of 5 leaves 7 to take from
            // the next.
            size_t drop = std::min(drop_from_viewer, in.size());
            in.erase(0, drop);
            drop_from_viewer -= drop;
            if (!up.run(in, &out) || !send_all(server, out.data(), out.size())) break;
        }
        end_both();
    });
    char buf[8192];
    while (wait_in(server)) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0) break;
        std::string in(buf, static_cast<size_t>(n)), out;
        if (!down.ctx) {
            // The preamble can come split or joined to data. With pre_n = 32, reads of 20 and 50
            // bytes collect 70: the first 32 set up the context and the other 38 are decrypted.
            pending_down += in;
            if (pending_down.size() < pre_n) continue;
            if (!make(pending_down.substr(0, pre_n), false, &down)) break;
            in = pending_down.substr(pre_n);
        }
        if (!down.run(in, &out) || !send_all(viewer, out.data(), out.size())) break;
    }
    end_both();
    // The thread refers to locals of this function and to both sockets, so it must finish before
    // they are closed; a closed descriptor's number could be reused under it.
    upward.join();
    close(viewer);
    close(server);
}
