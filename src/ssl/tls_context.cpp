// The TLS context of the server (or of the client side of a reverse
// connection): made once in the server process, before any per-connection
// process is forked, so that each of them inherits a complete copy.

#include "ssl/ssl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <rfb/rfb.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "ssl/handles.h"

using namespace ssl_handles;

namespace {

bool first = true;  // library strings and the random generator are set up once

// The group the anonymous context offers when no -dhparams file is given:
// RFC 7919's 2048-bit group, the smallest that OpenSSL 3 still accepts.
constexpr const char *kBuiltInDhGroup = "ffdhe2048";

// Fresh parameters are made at the size of the built-in group.
constexpr const char *kFreshDhBits = "2048";

// Reads ssl_client_mode, so that flag must be set before a context is made. Both methods negotiate
// the protocol version; limits are put on the context afterwards.
const SSL_METHOD *method_for_role() {
    return ssl_client_mode ? TLS_client_method() : TLS_server_method();
}

// With partial writes SSL_write may report success after sending only part of the data. The moving
// buffer mode lets a blocked write be retried from another address, as long as the bytes there are
// the same.
void set_partial_writes(SSL_CTX *c) {
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// Follows symbolic links. The contents of sb mean something only when this returns true; callers
// use st_mode to tell a file from a directory.
bool exists(const char *path, struct stat *sb) {
    return stat(path, sb) == 0;
}

// The noreturn promise rests on sslerrexit, which must end the process: callers go on to use the
// pointer they have just tested, without another check.
[[noreturn]] void error_exit(const char *message) {
    rfbLog("%s", message);
    sslerrexit();
}

// Returns null on failure of any step. The order is fixed: paramgen_init first, then the group
// name, then paramgen. With a named group no prime is searched for, so this is quick compared with
// running openssl dhparam.
UniquePkey built_in_dh() {
    UniquePkeyCtx pctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0) return nullptr;
    // A length of 0 makes OpenSSL measure the string itself. The cast is there because the
    // constructor takes a non-const pointer, although setting parameters only reads from it.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(kBuiltInDhGroup), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_PKEY_CTX_set_params(pctx.get(), params) <= 0) return nullptr;
    // Must start as null: paramgen then allocates the key, and the UniquePkey below takes
    // ownership of it.
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &pkey) <= 0) return nullptr;
    return UniquePkey(pkey);
}

// The caller keeps the BIO. Shared by the file and the in-memory sources, so both get the same
// type check and the same log line.
UniquePkey dh_from_bio(BIO *bio) {
    UniquePkey pkey(PEM_read_bio_Parameters(bio, nullptr));
    // The PEM reader accepts parameters of other key types too, such as DSA or EC; those are
    // dropped here and then reported like a failed read.
    if (pkey && !EVP_PKEY_is_a(pkey.get(), "DH")) pkey.reset();
    if (!pkey) rfbLog("openssl_init: PEM_read_bio_DHparams() failed.\n");
    return pkey;
}

UniquePkey dh_from_file(const char *path) {
    UniqueFile f(fopen(path, "r"));
    if (!f) {
        rfbLogPerror("fopen");
        return nullptr;
    }
    // Until this succeeds f still owns the stream, so the failure return below closes it. Once the
    // BIO exists, f has to let go, or the stream would be closed twice.
    UniqueBio bio(BIO_new_fp(f.get(), BIO_CLOSE));
    if (!bio) {
        rfbLog("openssl_init: BIO_new_fp() failed.\n");
        return nullptr;
    }
    f.release();  // the BIO closes it now
    return dh_from_bio(bio.get());
}

// The -1 means the text is NUL-terminated. The memory BIO reads the caller's bytes in place
// without copying them, so text has to stay valid until the parse is done, which it is on return.
UniquePkey dh_from_text(const char *text) {
    UniqueBio bio(BIO_new_mem_buf(text, -1));
    if (!bio) return nullptr;
    return dh_from_bio(bio.get());
}

// Runs openssl dhparam once per process; the text is kept in new_dh_params
// and, in a per-connection process, handed to the server through dhret.
bool make_fresh_dh() {
    // mkstemp replaces the six X characters in place and creates the file, so name must be a
    // writable array. The descriptor is closed at once because openssl writes to the file by its
    // name.
    char name[] = "/tmp/tavelo-dh.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return false;
    close(fd);
    TempPath tmp(name);
    if (no_external_cmds || !cmd_ok("ssl")) {
        rfbLog("add_anon_dh: cannot run external commands.\n");
        return false;
    }
    char *bin = find_openssl_bin();
    if (!bin) return false;
    // Copied so that the malloc'ed result can be freed here, before the several return paths
    // below.
    std::string openssl = bin;
    free(bin);
    double start = dnow();
    int status = run_program(openssl, {openssl, "dhparam", "-out", name, kFreshDhBits}, ChildFds::StderrOnly);
    // Three cases count as failure: the program could not be run, it was ended by a signal, or it
    // exited with a nonzero code.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    rfbLog("add_anon_dh: created new DH params in %.3f secs\n", dnow() - start);

    UniqueFile in(fopen(name, "r"));
    if (!in) return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), in.get())) > 0) text.append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so ferror tells them apart. An
    // empty file is refused as well.
    if (ferror(in.get()) || text.empty()) return false;
    // Stays allocated for the rest of the process. anon_dh_params calls this function only while
    // new_dh_params is null, so no earlier text is overwritten.
    new_dh_params = strdup(text.c_str());
    if (dhret) {
        // Opened without O_CREAT, so the file named by dhret must already exist. Failure to open
        // or write does not change the result, since this process already has the text in
        // new_dh_params.
        UniqueFd out(open(dhret, O_WRONLY | O_CLOEXEC));
        if (out) {
            ssize_t w = write(out.get(), text.data(), text.size());
            (void)w;
        }
    }
    return true;
}

// Order of choice: the user's file, then fresh parameters, then the built-in group. There is no
// falling back: an unreadable file or a failed openssl run gives null, which makes
// switch_to_anon_dh fail instead of quietly using another group.
UniquePkey anon_dh_params() {
    if (dhparams_file) {
        rfbLog("add_anon_dh: using %s\n", dhparams_file);
        return dh_from_file(dhparams_file);
    }
    if (create_fresh_dhparams) {
        // Text from an earlier call is used again, so the slow generation is skipped when
        // new_dh_params is already set.
        if (!new_dh_params && !make_fresh_dh()) return nullptr;
        if (new_dh_params) return dh_from_text(new_dh_params);
    }
    return built_in_dh();
}

// Certificate selection by the -ssl value; the path to load, and whether it
// is a temporary certificate to delete once loaded.
struct ChosenPem {
    std::string path;
    bool anon = false;
    bool temporary = false;
};

// Returns only with a usable choice; each failure ends the process. The ANON branch also replaces
// the global ctx, so a caller must not hold on to the old pointer or expect settings made on it to
// remain.
ChosenPem choose_pem() {
    ChosenPem c;
    if (openssl_pem && !strcmp(openssl_pem, "ANON")) {
        // Anonymous key exchange involves no certificates, so there would be nothing for
        // -sslverify or -sslCRL to check.
        if (ssl_verify) {
            rfbLog("openssl_init: Anonymous Diffie-Hellman cannot be used in -sslverify mode.\n");
            clean_up_exit(1);
        }
        if (ssl_crl) {
            rfbLog("openssl_init: Anonymous Diffie-Hellman cannot be used in -sslCRL mode.\n");
            clean_up_exit(1);
        }
        if (!switch_to_anon_dh()) {
            rfbLog("openssl_init: Anonymous Diffie-Hellman setup failed.\n");
            clean_up_exit(1);
        }
        c.anon = true;
        c.path = "ANON";
    } else if (openssl_pem && !strncmp(openssl_pem, "SAVE", 4)) {
        char *p = get_saved_pem(openssl_pem, 1);
        if (!p) {
            rfbLog("openssl_init: could not create or open saved PEM: %s\n", openssl_pem);
            clean_up_exit(1);
        }
        // openssl_pem takes over the returned string, which is why p is not freed here as it is in
        // the temporary case. A later openssl_init then starts from the path, not from the SAVE
        // value.
        openssl_pem = p;
        c.path = p;
    } else if (!openssl_pem) {
        char *p = create_tmp_pem(nullptr, 0);
        if (!p) {
            rfbLog("openssl_init: could not create temporary, self-signed PEM.\n");
            clean_up_exit(1);
        }
        c.path = p;
        free(p);
        c.temporary = true;
    } else {
        c.path = openssl_pem;
    }
    return c;
}

void load_certificate(const ChosenPem &pem) {
    // A temporary key must not outlive a failed load either.
    auto fail = [&](const char *message) {
        if (pem.temporary && !getenv("TAVELO_KEEP_TMP_PEM")) unlink(pem.path.c_str());
        error_exit(message);
    };
    const char *path = pem.path.c_str();
    // One PEM file serves both calls: it must hold the server's own certificate first, then any
    // intermediate ones, and also the private key.
    if (SSL_CTX_use_certificate_chain_file(ctx, path) <= 0)
        fail("openssl_init: SSL_CTX_use_certificate_chain_file() failed.\n");
    // An encrypted key makes OpenSSL call pem_passwd_callback here, so that callback must already
    // be set on ctx.
    if (SSL_CTX_use_PrivateKey_file(ctx, path, SSL_FILETYPE_PEM) <= 0)
        fail("openssl_init: SSL_CTX_use_PrivateKey_file() failed.\n");
    if (!SSL_CTX_check_private_key(ctx)) fail("openssl_init: SSL_CTX_check_private_key() failed.\n");
}

// Fills revocation_store, which verify_callback searches during handshakes. The store is separate
// from the one in ctx that holds the trusted certificates.
void load_revocation_lists() {
    struct stat sb;
    if (!exists(ssl_crl, &sb)) {
        rfbLog("openssl_init: -sslCRL does not exist %s.\n", ssl_crl);
        rfbLogPerror("stat");
        clean_up_exit(1);
    }
    // openssl_init can run a second time for another role, so the store of the earlier run is
    // released first.
    if (revocation_store) X509_STORE_free(revocation_store);
    revocation_store = X509_STORE_new();
    if (!revocation_store) error_exit("openssl_init: X509_STORE_new failed.\n");
    bool dir = S_ISDIR(sb.st_mode);
    // The lookup belongs to the store and is not freed here. A directory is searched by hashed
    // names when a list is wanted, so it must stay readable later; a single file is read in full
    // below.
    X509_LOOKUP *lookup = X509_STORE_add_lookup(revocation_store, dir ? X509_LOOKUP_hash_dir() : X509_LOOKUP_file());
    if (!lookup) error_exit("openssl_init: X509_STORE_add_lookup failed.\n");
    if (dir) {
        if (!X509_LOOKUP_add_dir(lookup, ssl_crl, X509_FILETYPE_PEM))
            error_exit("openssl_init: X509_LOOKUP_add_dir failed.\n");
    } else if (!X509_LOOKUP_load_file(lookup, ssl_crl, X509_FILETYPE_PEM)) {
        error_exit("openssl_init: X509_LOOKUP_load_file failed.\n");
    }
    rfbLog("loaded CRL file: %s\n", ssl_crl);
}

// Makes the peer present a certificate that chains to the file or directory given by -sslverify.
// The string from get_ssl_verify_file is owned here and freed at the end.
void load_trusted_viewers() {
    char *file = get_ssl_verify_file(ssl_verify);
    struct stat sb;
    if (!file || !exists(file, &sb)) {
        rfbLog("openssl_init: -sslverify does not exist %s.\n", file ? file : ssl_verify);
        rfbLogPerror("stat");
        clean_up_exit(1);
    }
    bool dir = S_ISDIR(sb.st_mode);
    if (!SSL_CTX_load_verify_locations(ctx, dir ? nullptr : file, dir ? file : nullptr))
        error_exit("openssl_init: SSL_CTX_load_verify_locations() failed.\n");
    // Without FAIL_IF_NO_PEER_CERT a server would accept a viewer that sends no certificate at
    // all. The callback is installed only when there are revocation lists; with null, OpenSSL's
    // own verdict stands.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, ssl_crl ? verify_callback : nullptr);
    // The path marker tells a temporary file from one the user supplied. It can be removed now
    // because a file, unlike a directory, has been read completely into the context.
    if (strstr(file, "/sslverify-tmp-load-")) unlink(file);
    free(file);
}

std::string asn1_time_text(const ASN1_TIME *t) {
    if (!t) return "(none)";
    UniqueBio bio(BIO_new(BIO_s_mem()));
    if (!bio || !ASN1_TIME_print(bio.get(), t)) return "(bad)";
    char *data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // The data in a memory BIO has no terminating NUL and belongs to the BIO, so it is copied by
    // length before the BIO is freed.
    return std::string(data, static_cast<size_t>(n));
}

// For log lines only: names too long for the buffer are cut to 511 characters, so the result must
// not be used to compare names.
std::string one_line(const X509_NAME *name) {
    char buf[512];
    X509_NAME_oneline(name, buf, sizeof(buf));
    return buf;
}

// The revocation list issued by this name, from the -sslCRL store.
UniqueX509Object crl_issued_by(const X509_NAME *issuer) {
    UniqueStoreCtx sctx(X509_STORE_CTX_new());
    UniqueX509Object obj(X509_OBJECT_new());
    if (!sctx || !obj || !X509_STORE_CTX_init(sctx.get(), revocation_store, nullptr, nullptr)) return nullptr;
    // For a CRL the "subject" being searched is the name of its issuer. The object gets its own
    // reference to the list, so it remains valid after sctx is gone.
    if (X509_STORE_CTX_get_by_subject(sctx.get(), X509_LU_CRL, const_cast<X509_NAME *>(issuer), obj.get()) <= 0)
        return nullptr;
    if (!X509_OBJECT_get0_X509_CRL(obj.get())) return nullptr;
    return obj;
}

// Returns 0 in every case, so that verify_callback can refuse and record the reason in one
// statement. The error set here is what OpenSSL reports for the failed handshake.
int crl_refuses(X509_STORE_CTX *callback_ctx, int error, const char *message) {
    rfbLog("%s", message);
    X509_STORE_CTX_set_error(callback_ctx, error);
    rfbLog("CRL_check: did not pass.\n");
    return 0;
}

// Echo off on the terminal for as long as it lives.
class NoEcho {
public:
    explicit NoEcho(int fd) : fd_(fd) {
        // If fd is not a terminal, on_ stays false and the destructor changes nothing. The
        // destructor restores the saved settings as a whole, not just the echo bit.
        if (tcgetattr(fd_, &saved_) == 0) {
            termios t = saved_;
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            on_ = tcsetattr(fd_, TCSAFLUSH, &t) == 0;
        }
    }
    ~NoEcho() {
        if (on_) tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho &) = delete;
    NoEcho &operator=(const NoEcho &) = delete;
private:
    int fd_;
    termios saved_{};
    bool on_ = false;
};

// Repeats after short writes and interrupted calls. Any other error ends it silently, which is
// enough for its use here: line breaks on the terminal.
void write_all(int fd, const char *s) {
    size_t n = strlen(s);
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

int openssl_present() {
    return 1;
}

// Sets ssl_client_mode and builds the global ctx for that role. Returning means the context is
// ready, since failures on the way end the process.
void openssl_init(int client_mode) {
    // With enc_str set no TLS context is built here; only the random generator is prepared, once.
    if (enc_str) {
        if (first) init_prng();
        first = false;
        return;
    }
    if (!quiet) {
        rfbLog("\n");
        rfbLog("Initializing SSL (%s connect mode).\n", client_mode ? "client" : "server");
    }
    if (first) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        init_prng();
        first = false;
    }
    ssl_client_mode = client_mode ? 1 : 0;
    // A second role (a reverse connection over TLS) replaces the context;
    // sessions made from the old one keep their own reference to it.
    if (ctx) SSL_CTX_free(ctx);
    ctx = SSL_CTX_new(method_for_role());
    if (!ctx) error_exit("openssl_init: SSL_CTX_new failed.\n");
    // OpenSSL 3 has no temporary RSA keys (they served the export ciphers,
    // which are gone): the certificate's own key does the key exchange.
    set_partial_writes(ctx);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_timeout(ctx, 1);
    // No sessions are resumed, so none are offered either: under TLS 1.3 an
    // offer is a ticket sent after the handshake, and a viewer that reads it
    // together with the security result that follows (TigerVNC on GnuTLS)
    // handles the ticket, then waits on its socket for bytes it already
    // holds, and the connection hangs.
    SSL_CTX_set_num_tickets(ctx, 0);

    double start = dnow();
    // Comes before the remaining settings because the ANON choice swaps ctx for a new one, and
    // whatever had been set on the old one goes with it.
    ChosenPem pem = choose_pem();
    rfbLog("using PEM %s  %.3fs\n", pem.path.c_str(), dnow() - start);

    SSL_CTX_set_default_passwd_cb(ctx, pem_passwd_callback);
    if (!pem.anon) load_certificate(pem);

    if (pem.temporary && !getenv("TAVELO_KEEP_TMP_PEM")) {
        if (getenv("TAVELO_SHOW_TMP_PEM")) {
            fprintf(stderr, "\n");
            copy_cert_lines(pem.path.c_str(), stderr);
            fprintf(stderr, "\n");
        }
        // The certificate and key are in the context's memory by now, so the file is no longer
        // needed. Printing it has to come before this.
        unlink(pem.path.c_str());
        openssl_pem = nullptr;
    }

    if (ssl_crl) load_revocation_lists();
    if (ssl_verify) {
        load_trusted_viewers();
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    rfbLog("\n");
}

// Returns 1 on success and 0 on failure. The new context is made before the old is freed, so if
// allocation fails ctx is unchanged; after a later failure ctx is already the new, half-configured
// one, and choose_pem exits.
int switch_to_anon_dh() {
    rfbLog("Using Anonymous Diffie-Hellman mode.\n");
    rfbLog("WARNING: Anonymous Diffie-Hellman uses encryption but is\n");
    rfbLog("WARNING: susceptible to a Man-In-The-Middle attack.\n");
    SSL_CTX *fresh = SSL_CTX_new(method_for_role());
    if (!fresh) return 0;
    // Sessions made from the old context hold their own reference to it.
    if (ctx) SSL_CTX_free(ctx);
    ctx = fresh;
    if (ssl_client_mode) return 1;

    // Anonymous suites exist only up to TLS 1.2 and only at security level 0.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // ADH selects only suites with unauthenticated Diffie-Hellman, and @STRENGTH sorts them by key
    // length, strongest first.
    if (!SSL_CTX_set_cipher_list(ctx, "ADH:@STRENGTH")) return 0;

    double start = dnow();
    UniquePkey dh = anon_dh_params();
    if (!dh) return 0;
    int bits = EVP_PKEY_get_bits(dh.get());
    // Ownership moves only on success. On failure dh still owns the key and frees it, so release
    // must come after this test.
    if (!SSL_CTX_set0_tmp_dh_pkey(ctx, dh.get())) return 0;
    dh.release();  // the context owns it now
    rfbLog("loaded Diffie Hellman %d bits, %.3fs\n", bits, dnow() - start);

    // The new context has none of the settings openssl_init made on the one it replaced, so it
    // gets its own here.
    set_partial_writes(ctx);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_BOTH);
    SSL_CTX_set_timeout(ctx, 300);
    SSL_CTX_set_default_passwd_cb(ctx, pem_passwd_callback);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return 1;
}

// Mixes several sources into OpenSSL's generator and also seeds the C library's rand(). n counts
// only bytes read from files and devices; it decides whether the /dev/random step at the end is
// needed.
void init_prng() {
    char file[4096];
    file[0] = '\0';
    RAND_file_name(file, sizeof(file));
    rfbLog("RAND_file_name: %s\n", file);
    int n = 0;
    if (file[0]) {
        int got = RAND_load_file(file, -1);
        if (got > 0) n += got;
    }
    int urandom = RAND_load_file("/dev/urandom", 64);
    if (urandom > 0) n += urandom;

    char tmpl[200];
    snprintf(tmpl, sizeof(tmpl), "/tmp/p%.8f.XXXXXX", dnow());
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
        close(fd);
        unlink(tmpl);
    }
    // The file was made only for the random characters in its name. An entropy estimate of 0 mixes
    // the text in without counting it, so guessable input cannot make RAND_status report success.
    RAND_add(tmpl, static_cast<int>(strlen(tmpl)), 0);
    char mix[200];
    snprintf(mix, sizeof(mix), "%d-%.8f", static_cast<int>(getpid()), dnow());
    RAND_add(mix, static_cast<int>(strlen(mix)), 0);

    bool polled = false;
    if (!RAND_status()) {
        rfbLog("calling RAND_poll()\n");
        RAND_poll();
        polled = true;
    }
    unsigned char seed[4] = {};
    RAND_bytes(seed, sizeof(seed));
    // Joins the four bytes with the lowest first: 1, 2, 0, 0 gives 1 + 2 * 256 = 513. The casts to
    // unsigned keep the shift by 24 from overflowing a signed int.
    srand(static_cast<unsigned>(seed[0]) | static_cast<unsigned>(seed[1]) << 8 |
          static_cast<unsigned>(seed[2]) << 16 | static_cast<unsigned>(seed[3]) << 24);

    if (n > 0) {
        if (!quiet) rfbLog("initialized PRNG with %d random bytes.\n", n);
        // The seed file is rewritten only on some runs, and only if /dev/urandom gave more than 32
        // bytes and RAND_poll was not needed, so poorly seeded state is not saved for the next
        // start.
        if (urandom > 32 && !polled && file[0] && rnow() < 0.25) RAND_write_file(file);
        return;
    }
    // Reached only when neither the seed file nor /dev/urandom gave any bytes. The request is
    // small because /dev/random can block.
    int more = RAND_load_file("/dev/random", 8);
    if (more > 0) n += more;
    RAND_poll();
    if (!quiet) rfbLog("initialized PRNG with %d random bytes.\n", n);
}

// OpenSSL calls this for an encrypted key. It returns the passphrase length without the NUL; with
// no terminal or no input it ends the process instead of returning an error.
int pem_passwd_callback(char *buf, int size, int rwflag, void *userdata) {
    if (!buf || size <= 0) exit(1);
    fprintf(stderr, "\nA passphrase is needed to unlock an OpenSSL private key (PEM file).\n");
    fprintf(stderr, "Enter passphrase> ");
    fflush(stderr);
    // The passphrase comes from the terminal, never from standard input:
    // under -inetd that is the viewer's connection.
    UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) {
        fprintf(stderr, "\n");
        exit(1);
    }
    char line[1024];
    size_t len = 0;
    bool got_newline = false;
    {
        // The block ends before the exit below because exit does not run destructors of local
        // objects, and echo would stay off. Restoring with TCSAFLUSH also throws away unread
        // input, such as the rest of a line longer than 1023 characters.
        NoEcho quiet_tty(tty.get());
        while (len < sizeof(line) - 1) {
            char c;
            ssize_t r = read(tty.get(), &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (c == '\n') {
                got_newline = true;
                break;
            }
            line[len++] = c;
        }
    }
    // End of input with nothing typed gives up, while an empty line is accepted as an empty
    // passphrase. Text cut off by end of input without a newline is still used.
    if (!got_newline && len == 0) {
        write_all(tty.get(), "\n");
        exit(1);
    }
    // The user's own Enter was not echoed, so the line break is written here.
    write_all(tty.get(), "\n\n");
    if (len > 0 && line[len - 1] == '\r') len--;
    // Leaves room for the NUL: with size 8 and a passphrase of 10 characters, 7 are copied and 7
    // is returned.
    size_t n = len < static_cast<size_t>(size - 1) ? len : static_cast<size_t>(size - 1);
    memcpy(buf, line, n);
    buf[n] = '\0';
    // A plain memset on a buffer that is not read again could be optimized away; OPENSSL_cleanse
    // is not.
    OPENSSL_cleanse(line, sizeof(line));
    return static_cast<int>(n);
}

// OpenSSL calls this for the certificates of the peer's chain, from the root down to the peer's
// own. It can turn an acceptance into a refusal but never the reverse. A name with no list in the
// store causes no refusal.
int verify_callback(int ok, X509_STORE_CTX *callback_ctx) {
    if (!ssl_verify || !ssl_crl) {
        rfbLog("CRL_check: skipped.\n");
        return ok;
    }
    if (!ok) {
        rfbLog("CRL_check: client cert is already rejected.\n");
        return 0;
    }
    if (!revocation_store) return 1;
    X509 *cert = X509_STORE_CTX_get_current_cert(callback_ctx);
    if (!cert) return 1;
    const X509_NAME *subject = X509_get_subject_name(cert);
    const X509_NAME *issuer = X509_get_issuer_name(cert);

    // First check: if this certificate is a CA with a list in the store, the list must carry the
    // CA's signature and be current. As the chain is walked from the root, this happens before the
    // list is used on certificates that CA issued.
    if (UniqueX509Object obj = crl_issued_by(subject)) {
        X509_CRL *crl = X509_OBJECT_get0_X509_CRL(obj.get());
        std::string when = "lastUpdate: " + asn1_time_text(X509_CRL_get0_lastUpdate(crl)) +
                           ", nextUpdate: " + asn1_time_text(X509_CRL_get0_nextUpdate(crl));
        rfbLog("CA CRL: Issuer: %s, %s\n", one_line(subject).c_str(), when.c_str());
        EVP_PKEY *key = X509_get0_pubkey(cert);
        if (!key || X509_CRL_verify(crl, key) <= 0)
            return crl_refuses(callback_ctx, X509_V_ERR_CRL_SIGNATURE_FAILURE, "Invalid signature on CRL\n");
        const ASN1_TIME *next = X509_CRL_get0_nextUpdate(crl);
        if (!next)
            return crl_refuses(callback_ctx, X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD,
                               "Found CRL has invalid nextUpdate field\n");
        // The comparison is negative when the time has already passed. An expired list refuses the
        // CA itself, and with it every chain through that CA.
        if (X509_cmp_current_time(next) < 0)
            return crl_refuses(callback_ctx, X509_V_ERR_CRL_HAS_EXPIRED,
                               "Found CRL is expired - revoking all certificates until you get updated CRL\n");
    }

    // Second check: whether this certificate's serial number is on the list of its own issuer.
    if (UniqueX509Object obj = crl_issued_by(issuer)) {
        X509_CRL *crl = X509_OBJECT_get0_X509_CRL(obj.get());
        STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(crl);
        const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);
        // A list with no entries can give a null stack, whose count is -1, so the loop then does
        // not run.
        for (int i = 0; i < sk_X509_REVOKED_num(revoked); i++) {
            const X509_REVOKED *r = sk_X509_REVOKED_value(revoked, i);
            // Compares the full integers, so serial numbers longer than a long are matched
            // exactly; the conversion to long below serves only the log.
            if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(r), serial) != 0) continue;
            long s = ASN1_INTEGER_get(serial);
            rfbLog("Certificate with serial %ld (0x%lX) revoked per CRL from issuer %s\n", s,
                   static_cast<unsigned long>(s), one_line(issuer).c_str());
            X509_STORE_CTX_set_error(callback_ctx, X509_V_ERR_CERT_REVOKED);
            rfbLog("CRL_check: did not pass.\n");
            return 0;
        }
    }
    rfbLog("CRL_check: succeeded.\n");
    return 1;
}

void pr_ssl_info() {
    if (!ssl) return;
    const char *proto = SSL_get_version(ssl);
    int pid = static_cast<int>(getpid());
    // There is no current cipher until one has been negotiated; then only the protocol is logged.
    if (const SSL_CIPHER *c = SSL_get_current_cipher(ssl)) {
        rfbLog("SSL: ssl_helper[%d]: Cipher: %s %s Proto: %s\n", pid, SSL_CIPHER_get_version(c),
               SSL_CIPHER_get_name(c), proto);
    } else {
        rfbLog("SSL: ssl_helper[%d]: Proto: %s\n", pid, proto);
    }
}

// Handler for a handshake that takes too long. The messages must come before the loop, which
// closes standard error and the connection along with the other descriptors below 256.
void ssl_timeout(int sig) {
    rfbLog("sig: %d, ssl_init[%d] timed out.\n", sig, static_cast<int>(getpid()));
    rfbLog("To increase the SSL initialization timeout use, e.g.:\n");
    rfbLog("   -env SSL_INIT_TIMEOUT=120        (for 120 seconds)\n");
    for (int fd = 0; fd < 256; fd++) close(fd);
    _exit(1);  // a signal handler: no exit handlers of the server may run here
}

// Prints only the oldest error in OpenSSL's queue, usually the nearest to the cause. Nothing is
// printed if the queue is empty, as when a check outside OpenSSL failed.
void sslerrexit() {
    unsigned long err = ERR_get_error();
    if (err) fprintf(stderr, "ssl error: %s\n", ERR_error_string(err, nullptr));
    clean_up_exit(1);
}
