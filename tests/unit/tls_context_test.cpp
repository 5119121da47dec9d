// The TLS context made by openssl_init, used in-process over a socket pair
// with an OpenSSL client: server certificates, anonymous Diffie-Hellman,
// viewer certificates with -sslverify and revocation lists, and the
// passphrase prompt on the terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "connections/settings.h"
#include "core/core.h"
#include "ssl/ssl.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

// Runs openssl_init under one set of global settings at a time, then makes real handshakes to see
// whom the resulting ctx admits. The key material is generated once, on first use, and shared by
// the TlsContext tests, while each of those gets its own HOME. A test fills in the settings,
// initialises, and calls handshake(), which leaves the server's session in ssl for pr_ssl_info to
// describe. Settings that end the process are tried in a child. The passphrase tests need no
// context and talk to a child over a pseudo-terminal.
bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Certificates made once with openssl(1): a CA, viewers signed by it (one
// of them revoked in crl.pem), a stranger, and a self-signed server.
class Certs {
public:
    Certs() {
        std::string d = dir.path();
        // "set -e" stops at the first failing command, so one exit status covers the whole script.
        // Each "name:serial" word is split by the shell, giving the viewers serials 1001 and 1002.
        // crl.pem and crl-expired.pem list the same revocation and differ in their dates.
        // server.pem joins certificate and key, while srv.crt stays without a key for the test
        // that needs that failure.
        std::string script =
            "set -e; cd '" + d + "'\n"
            "req() { openssl req -newkey rsa:2048 -nodes -subj \"/CN=$1\" -keyout $1.key \"$@\"; }\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tavelo-test-ca -keyout ca.key -out ca.crt -days 2\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=tavelo-test-server -keyout srv.key -out srv.crt -days 2\n"
            "cat srv.crt srv.key > server.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=stranger -keyout stranger.key -out stranger.crt -days 2\n"
            "for v in good:1001 revoked:1002; do n=${v%:*}; s=${v#*:}\n"
            "  openssl req -newkey rsa:2048 -nodes -subj /CN=$n -keyout $n.key -out $n.csr\n"
            "  openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -set_serial $s -out $n.crt -days 2\n"
            "done\n"
            "printf '[ ca ]\\ndefault_ca = d\\n[ d ]\\ndatabase = %s/index.txt\\ncrlnumber = %s/crlnumber\\n"
            "default_md = sha256\\ndefault_crl_days = 2\\n' \"$PWD\" \"$PWD\" > ca.cnf\n"
            ": > index.txt; echo 01 > crlnumber\n"
            "openssl ca -config ca.cnf -revoke revoked.crt -keyfile ca.key -cert ca.crt\n"
            "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -out crl.pem\n"
            "openssl ca -config ca.cnf -gencrl -keyfile ca.key -cert ca.crt -crl_lastupdate 20200101000000Z "
            "-crl_nextupdate 20200102000000Z -out crl-expired.pem\n"
            "openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe3072 -out dh3072.pem\n";
        std::string f = dir.file("make.sh", script);
        // The output of openssl is discarded; a failure shows up only as ok staying false, which
        // SetUp checks.
        ok = system(("sh '" + f + "' >/dev/null 2>&1").c_str()) == 0;
    }
    // A death test's child leaves through exit(): the files stay for the
    // tests that follow.
    ~Certs() {
        // A forked child inherits owner but has another process id, so the comparison fails there
        // and the directory is kept.
        if (getpid() == owner) delete dir_;
    }
    std::string operator()(const std::string &name) const { return dir.path() + "/" + name; }
    pid_t owner = getpid();
    // Held by pointer so that the destructor can choose not to delete it. It must be declared
    // before dir, which is bound to it during initialisation.
    TempDir *dir_ = new TempDir;
    TempDir &dir = *dir_;
    bool ok = false;
};

Certs &certs() {
    // Built on the first call, so a run that selects none of the TlsContext tests generates no
    // keys.
    static Certs c;
    return c;
}

// What each side of one handshake saw.
struct Handshake {
    // Both start false, so a handshake that returns early counts as refused on both sides.
    bool server_ok = false, client_ok = false;
    std::string cipher, version, server_name;
    // X509_V_OK is also what OpenSSL reports when the peer sent no certificate, so this value
    // alone does not prove that a viewer was checked.
    long server_verify = X509_V_OK;
};

struct ClientSetup {
    std::string cert, key;  // a viewer certificate, or none
    bool anon = false;      // offer only anonymous suites
};

// One handshake between the context openssl_init made and an OpenSSL
// client over a socket pair; `ssl` is left on the server's session.
Handshake handshake(const ClientSetup &setup) {
    Handshake h;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return h;
    // The session comes from the global ctx, so openssl_init or switch_to_anon_dh must have made
    // one before this.
    SSL *server = SSL_new(ctx);
    SSL_set_fd(server, sv[0]);
    // Each side blocks waiting for the other's messages, so accept and connect cannot share a
    // thread. The two threads write different members of h, and the join below comes before h is
    // returned.
    std::thread t([&] {
        h.server_ok = SSL_accept(server) == 1;
        // Under TLS 1.3 a client can finish connecting before the server has judged its
        // certificate. Receiving this byte is what tells the client it was admitted.
        if (h.server_ok) SSL_write(server, "x", 1);
        h.server_verify = SSL_get_verify_result(server);
        // Ends the stream, so a client still reading after a refusal gets end of file and does not
        // wait forever. The descriptor itself stays open until after the join.
        shutdown(sv[0], SHUT_RDWR);
    });
    SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
    // Anonymous suites do not exist in TLS 1.3 and are barred above security level 0, so the
    // client lowers both limits before asking for them.
    if (setup.anon) {
        SSL_CTX_set_security_level(cctx, 0);
        SSL_CTX_set_max_proto_version(cctx, TLS1_2_VERSION);
        SSL_CTX_set_cipher_list(cctx, "aNULL:@SECLEVEL=0");
    }
    if (!setup.cert.empty()) {
        SSL_CTX_use_certificate_file(cctx, setup.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(cctx, setup.key.c_str(), SSL_FILETYPE_PEM);
    }
    SSL *client = SSL_new(cctx);
    SSL_set_fd(client, sv[1]);
    char c = 0;
    // The read is tried only after a successful connect, and all three conditions are needed
    // before the client counts as admitted.
    h.client_ok = SSL_connect(client) == 1 && SSL_read(client, &c, 1) == 1 && c == 'x';
    if (h.client_ok) {
        h.cipher = SSL_get_cipher_name(client);
        h.version = SSL_get_version(client);
        // The call returns a reference of its own, hence the X509_free. An anonymous session has
        // no peer certificate and leaves server_name empty.
        if (X509 *peer = SSL_get1_peer_certificate(client)) {
            char buf[256];
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, buf, sizeof(buf));
            h.server_name = buf;
            X509_free(peer);
        }
    }
    // The thread uses server and sv[0], so it must have ended before either is handed on or
    // closed.
    t.join();
    SSL_free(client);
    SSL_CTX_free(cctx);
    close(sv[1]);
    // The session of an earlier handshake is released here, and TearDown releases the last one.
    if (ssl) SSL_free(ssl);
    ssl = server;
    // SSL_set_fd leaves closing to the caller. From here on ssl serves only for looking up what
    // was negotiated, not for traffic.
    close(sv[0]);
    // Refused handshakes leave entries in this thread's OpenSSL error queue, which would otherwise
    // be taken for errors of a later call.
    ERR_clear_error();
    return h;
}

// Saves and restores every setting and piece of state openssl_init touches.
class TlsContext : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certs().ok) << "openssl(1) could not make the test certificates";
        // The order follows the members of saved_, which are all char pointers, so a swapped pair
        // would compile without complaint. Only the pointers are kept, not copies of the text.
        saved_ = {openssl_pem, ssl_verify, ssl_crl, dhparams_file, enc_str, dhret, ssl_certs_dir};
        ssl_certs_dir = nullptr;   // the default tree under the test's HOME
        saved_fresh_ = create_fresh_dhparams;
        saved_quiet_ = quiet;
        saved_home_ = getenv("HOME") ? getenv("HOME") : "";
        // Certificates saved to the default tree land in the test's own directory and not in the
        // user's home.
        setenv("HOME", home.path().c_str(), 1);
        setenv("RANDFILE", (home.path() + "/rnd").c_str(), 1);
        quiet = 1;
    }
    void TearDown() override {
        if (ssl) SSL_free(ssl);
        // Each global is nulled after its release, so the next test starts with none and nothing
        // is freed twice.
        ssl = nullptr;
        if (ctx) SSL_CTX_free(ctx);
        ctx = nullptr;
        if (revocation_store) X509_STORE_free(revocation_store);
        revocation_store = nullptr;
        openssl_pem = saved_.pem;
        ssl_verify = saved_.verify;
        ssl_crl = saved_.crl;
        dhparams_file = saved_.dh;
        enc_str = saved_.enc;
        dhret = saved_.dhret;
        ssl_certs_dir = saved_.certs_dir;
        create_fresh_dhparams = saved_fresh_;
        quiet = saved_quiet_;
        setenv("HOME", saved_home_.c_str(), 1);
        unsetenv("RANDFILE");
        // Cleared here as well as set in one test, so the variable cannot leak into later tests
        // when that one stops early.
        unsetenv("TAVELO_KEEP_TMP_PEM");
    }
    // Settings are plain char pointers, while paths are often temporary strings; the heap copy
    // outlives the statement.
    static char *c(const std::string &s) { return strdup(s.c_str()); }

    TempDir home;

private:
    struct { char *pem, *verify, *crl, *dh, *enc, *dhret, *certs_dir; } saved_{};
    int saved_fresh_ = 0, saved_quiet_ = 0;
    std::string saved_home_;
};

TEST_F(TlsContext, ServerCertificateFileServesAViewer) {
    openssl_pem = c(certs()("server.pem"));
    LogCapture log;
    openssl_init(0);
    // The two spaces after the path belong to the logged line and make sure the path is matched to
    // its end.
    EXPECT_NE(captured_log.find("using PEM " + certs()("server.pem") + "  "), std::string::npos);
    Handshake h = handshake({});
    EXPECT_TRUE(h.server_ok);
    EXPECT_TRUE(h.client_ok);
    EXPECT_EQ(h.server_name, "tavelo-test-server");
    // Dropping the earlier lines lets the next check count what pr_ssl_info alone writes.
    log_lines.clear();
    pr_ssl_info();
    ASSERT_EQ(log_lines.size(), 1u);
    // The protocol is named by the session, TLS 1.3 included.
    EXPECT_NE(log_lines[0].find("Proto: " + h.version + "\n"), std::string::npos) << log_lines[0];
    EXPECT_NE(log_lines[0].find("Cipher: "), std::string::npos);
    // The prefix accepts whichever TLS 1.x version both sides agree on.
    EXPECT_EQ(h.version.rfind("TLSv1.", 0), 0u);
}

TEST_F(TlsContext, TemporaryCertificateIsGoneOnceLoaded) {
    openssl_pem = nullptr;
    LogCapture log;
    openssl_init(0);
    size_t at = captured_log.find("using PEM /tmp/tavelo-pem.");
    ASSERT_NE(at, std::string::npos);
    // "using PEM " is 10 characters long, so the path starts at at + 10 and runs to the next
    // space.
    std::string path = captured_log.substr(at + 10, captured_log.find(' ', at + 10) - at - 10);
    EXPECT_FALSE(exists(path));
    // A temporary certificate leaves the setting unset, unlike a saved one, whose path replaces
    // it.
    EXPECT_EQ(openssl_pem, nullptr);
    Handshake h = handshake({});
    EXPECT_TRUE(h.client_ok);
    EXPECT_NE(h.server_name.find("tavelo-SELF-SIGNED-TEMPORARY-CERT-"), std::string::npos);

    // With the variable set the second run must leave its file behind, so the test removes it
    // itself.
    setenv("TAVELO_KEEP_TMP_PEM", "1", 1);
    captured_log.clear();
    openssl_init(0);
    at = captured_log.find("using PEM /tmp/tavelo-pem.");
    ASSERT_NE(at, std::string::npos);
    path = captured_log.substr(at + 10, captured_log.find(' ', at + 10) - at - 10);
    EXPECT_TRUE(exists(path));
    unlink(path.c_str());
}

TEST_F(TlsContext, SavedCertificateIsMadeInTheTreeAndTakesTheSetting) {
    openssl_pem = c("SAVE_NOPROMPT-test");
    LogCapture log;
    openssl_init(0);
    // The text after "SAVE_NOPROMPT" becomes part of the file name: "-test" gives server-test.pem.
    std::string want = home.path() + "/.vnc/certs/server-test.pem";
    EXPECT_STREQ(openssl_pem, want.c_str());
    EXPECT_TRUE(handshake({}).client_ok);
}

TEST_F(TlsContext, AnonymousContextNegotiatesAdhWithTheBuiltInGroup) {
    openssl_pem = c("ANON");
    LogCapture log;
    openssl_init(0);
    EXPECT_NE(captured_log.find("loaded Diffie Hellman 2048 bits, "), std::string::npos);
    EXPECT_NE(captured_log.find("using PEM ANON  "), std::string::npos);
    // The first two members are the empty certificate and key; true selects the anonymous suites.
    Handshake h = handshake({"", "", true});
    EXPECT_TRUE(h.server_ok);
    EXPECT_TRUE(h.client_ok);
    EXPECT_EQ(h.cipher, "ADH-AES256-GCM-SHA384");
    EXPECT_EQ(h.version, "TLSv1.2");
    EXPECT_EQ(h.server_name, "");
    log_lines.clear();
    pr_ssl_info();
    ASSERT_EQ(log_lines.size(), 1u);
    EXPECT_NE(log_lines[0].find("ADH-AES256-GCM-SHA384 Proto: TLSv1.2\n"), std::string::npos) << log_lines[0];
    // A client that insists on certificates finds nothing in common.
    EXPECT_FALSE(handshake({}).server_ok);
}

TEST_F(TlsContext, DhparamsFileOverridesTheBuiltInGroup) {
    openssl_pem = c("ANON");
    // The file holds a 3072 bit group and the built-in one has 2048, so the logged size tells
    // which was used.
    dhparams_file = c(certs()("dh3072.pem"));
    LogCapture log;
    openssl_init(0);
    EXPECT_EQ(count_lines("add_anon_dh: using " + certs()("dh3072.pem") + "\n"), 1u);
    EXPECT_NE(captured_log.find("loaded Diffie Hellman 3072 bits, "), std::string::npos);
    EXPECT_TRUE(exists(certs()("dh3072.pem")));  // a given file is never deleted
    EXPECT_EQ(handshake({"", "", true}).cipher, "ADH-AES256-GCM-SHA384");

    // This is well-formed PEM of the wrong kind, so the file opens and parsing is what fails. The
    // function reports that with 0 and does not end the process.
    dhparams_file = c(certs()("ca.crt"));  // not parameters
    EXPECT_EQ(switch_to_anon_dh(), 0);
    EXPECT_EQ(count_lines("openssl_init: PEM_read_bio_DHparams() failed.\n"), 1u);
}

TEST_F(TlsContext, FreshParametersAreMadeOnceAndHandedBack) {
    // A stand-in openssl that copies prepared parameters and counts its runs.
    TempDir bin;
    std::string runs = bin.path() + "/runs";
    // The script treats its third argument as the output file. It names /bin/cp in full because
    // PATH will hold nothing but this directory; echo is built into the shell.
    std::string fake = bin.file("openssl", "#!/bin/sh\necho run >> '" + runs + "'\n/bin/cp '" +
                                               certs()("dh3072.pem") + "' \"$3\"\n");
    chmod(fake.c_str(), 0755);
    std::string saved_path = getenv("PATH");
    setenv("PATH", bin.path().c_str(), 1);
    std::string back = home.file("dhret", "");
    dhret = c(back);
    create_fresh_dhparams = 1;
    // Parameters kept from an earlier call would be reused and nothing would be generated, so the
    // global is emptied for this test.
    char *saved_params = new_dh_params;
    new_dh_params = nullptr;
    LogCapture log;
    EXPECT_EQ(switch_to_anon_dh(), 1);
    // The second call has to succeed from the stored parameters. A second run of the program would
    // leave two lines in the runs file.
    EXPECT_EQ(switch_to_anon_dh(), 1);
    setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(slurp(runs), "run\n");
    ASSERT_NE(new_dh_params, nullptr);
    // The text kept in memory and the text written to the dhret file must be the same, so that
    // whoever reads that file gets the same group.
    EXPECT_EQ(slurp(back), new_dh_params);
    EXPECT_EQ(slurp(back), slurp(certs()("dh3072.pem")));
    EXPECT_EQ(handshake({"", "", true}).version, "TLSv1.2");
    // The generated text belongs to the global, so it is freed before the saved pointer goes back.
    free(new_dh_params);
    new_dh_params = saved_params;
}

TEST_F(TlsContext, AnonymousModeRefusesViewerCertificateChecks) {
    struct Row { const char *verify, *crl, *message; };
    const Row rows[] = {
        {"/x", nullptr, "openssl_init: Anonymous Diffie-Hellman cannot be used in -sslverify mode."},
        {nullptr, "/x", "openssl_init: Anonymous Diffie-Hellman cannot be used in -sslCRL mode."},
    };
    for (const auto &r : rows) {
        // The block runs in a child process, so the settings made in it do not reach the parent.
        // The last argument is matched against the child's standard error.
        EXPECT_EXIT(
            {
                openssl_pem = c("ANON");
                ssl_verify = r.verify ? c(r.verify) : nullptr;
                ssl_crl = r.crl ? c(r.crl) : nullptr;
                openssl_init(0);
                _exit(5);
            },
            ::testing::ExitedWithCode(1), r.message);
    }
}

TEST_F(TlsContext, BadCertificateSettingsEndTheServer) {
    std::string junk = home.file("junk.pem", "not a certificate\n");
    struct Row { std::string pem, verify, crl, message; };
    // The messages are regular expressions, so literal parentheses are escaped, and "(.|\n)*" lets
    // the OpenSSL error follow some lines later. The rows fail at different stages: unreadable
    // certificate, certificate without a key, missing CA file, missing revocation list.
    const Row rows[] = {
        {junk, "", "", "openssl_init: SSL_CTX_use_certificate_chain_file\\(\\) failed.\n(.|\n)*ssl error: "},
        {certs()("srv.crt"), "", "", "openssl_init: SSL_CTX_use_PrivateKey_file\\(\\) failed."},
        {certs()("server.pem"), home.path() + "/missing.crt", "",
         "appendfile: .*missing.crt"},
        {certs()("server.pem"), "", home.path() + "/nocrl", "openssl_init: -sslCRL does not exist .*/nocrl."},
    };
    for (const auto &r : rows) {
        EXPECT_EXIT(
            {
                openssl_pem = c(r.pem);
                ssl_verify = r.verify.empty() ? nullptr : c(r.verify);
                ssl_crl = r.crl.empty() ? nullptr : c(r.crl);
                openssl_init(0);
                _exit(5);
            },
            ::testing::ExitedWithCode(1), r.message)
            << r.message;
    }
}

TEST_F(TlsContext, SslverifyAdmitsOnlyViewersSignedByTheTrustedCa) {
    openssl_pem = c(certs()("server.pem"));
    ssl_verify = c(certs()("ca.crt"));
    LogCapture log;
    openssl_init(0);
    struct Row { const char *name; ClientSetup setup; bool admitted; };
    const Row rows[] = {
        {"no certificate", {}, false},
        {"signed by the CA", {certs()("good.crt"), certs()("good.key")}, true},
        {"self-signed stranger", {certs()("stranger.crt"), certs()("stranger.key")}, false},
    };
    // The server's verdict is compared because it is the side that checks the viewer. A viewer
    // without a certificate is refused just like one with an unknown signer.
    for (const auto &r : rows) EXPECT_EQ(handshake(r.setup).server_ok, r.admitted) << r.name;
    EXPECT_EQ(count_lines("CRL_check: skipped.\n"), 0u);  // no callback without -sslCRL
}

TEST_F(TlsContext, SslverifyDirectoryIsACaPath) {
    TempDir cadir;
    std::string copy = cadir.file("ca.pem", slurp(certs()("ca.crt")));
    // OpenSSL looks up CAs in a directory by file names made from a hash of the subject. rehash
    // creates those links; without them ca.pem would not be found and the good viewer would be
    // refused.
    ASSERT_EQ(system(("openssl rehash '" + cadir.path() + "' >/dev/null 2>&1").c_str()), 0);
    openssl_pem = c(certs()("server.pem"));
    ssl_verify = c(cadir.path());
    LogCapture log;
    openssl_init(0);
    EXPECT_TRUE(handshake({certs()("good.crt"), certs()("good.key")}).server_ok);
    EXPECT_FALSE(handshake({}).server_ok);
}

TEST_F(TlsContext, AssembledBundleIsDeletedOnceLoaded) {
    openssl_pem = c(certs()("server.pem"));
    ssl_certs_dir = c(home.path() + "/tree");
    LogCapture log;
    // Called so that the tree exists before cacert.pem is written into its CA directory; the
    // returned path is not needed and is freed.
    char *root = get_Cert_dir(nullptr, nullptr);
    free(root);
    home.file("tree/CA/cacert.pem", slurp(certs()("ca.crt")));
    ssl_verify = c("CA");
    openssl_init(0);
    size_t at = captured_log.find("sslverify: /");
    ASSERT_NE(at, std::string::npos);
    // "sslverify: " is 11 characters long, and the path runs from there to the end of the line.
    std::string bundle = captured_log.substr(at + 11, captured_log.find('\n', at) - at - 11);
    EXPECT_FALSE(exists(bundle)) << bundle;
    // The bundle is already gone from disk, so this admission shows that the CA lives on in the
    // context.
    EXPECT_TRUE(handshake({certs()("good.crt"), certs()("good.key")}).server_ok);
}

TEST_F(TlsContext, RevokedViewerIsRefusedByTheRevocationList) {
    openssl_pem = c(certs()("server.pem"));
    ssl_verify = c(certs()("ca.crt"));
    ssl_crl = c(certs()("crl.pem"));
    LogCapture log;
    openssl_init(0);
    EXPECT_EQ(count_lines("loaded CRL file: " + certs()("crl.pem") + "\n"), 1u);
    log_lines.clear();
    Handshake revoked = handshake({certs()("revoked.crt"), certs()("revoked.key")});
    EXPECT_FALSE(revoked.server_ok);
    // The refusal must come from the revocation entry and not from a broken chain, which would
    // give another code.
    EXPECT_EQ(revoked.server_verify, X509_V_ERR_CERT_REVOKED);
    // Serial 1002 is 3 * 256 + 14 * 16 + 10, hence 0x3EA.
    EXPECT_EQ(count_lines("Certificate with serial 1002 (0x3EA) revoked per CRL from issuer /CN=tavelo-test-ca\n"),
              1u);
    EXPECT_EQ(count_lines("CRL_check: did not pass.\n"), 1u);

    // The refused handshake logged its own lines, which would otherwise spoil the counts for the
    // good viewer.
    log_lines.clear();
    EXPECT_TRUE(handshake({certs()("good.crt"), certs()("good.key")}).server_ok);
    EXPECT_EQ(count_lines("CRL_check: succeeded.\n"), 2u);  // the CA and the viewer
    EXPECT_EQ(count_lines("CRL_check: did not pass.\n"), 0u);
}

TEST_F(TlsContext, ExpiredRevocationListRefusesEveryViewerOfItsIssuer) {
    openssl_pem = c(certs()("server.pem"));
    ssl_verify = c(certs()("ca.crt"));
    ssl_crl = c(certs()("crl-expired.pem"));
    LogCapture log;
    openssl_init(0);
    log_lines.clear();
    // This viewer is not on the list and has a valid signature, so the list's past nextUpdate is
    // the only ground for refusal.
    Handshake h = handshake({certs()("good.crt"), certs()("good.key")});
    EXPECT_FALSE(h.server_ok);
    EXPECT_EQ(h.server_verify, X509_V_ERR_CRL_HAS_EXPIRED);
    EXPECT_EQ(count_lines("Found CRL is expired - revoking all certificates until you get updated CRL\n"), 1u);
    EXPECT_NE(captured_log.find("CA CRL: Issuer: /CN=tavelo-test-ca, lastUpdate: Jan  1 00:00:00 2020 GMT, "
                                "nextUpdate: Jan  2 00:00:00 2020 GMT\n"),
              std::string::npos)
        << captured_log;
}

TEST_F(TlsContext, CipherTunnelMakesNoContext) {
    enc_str = c("none");
    LogCapture log;
    openssl_init(0);
    EXPECT_EQ(ctx, nullptr);
    // Repeating the call shows that a later initialisation does not make a context either.
    openssl_init(0);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(count_lines("Initializing SSL (server connect mode).\n"), 0u);
}

// The passphrase is read from the controlling terminal even when standard
// input holds other text (under -inetd it is the viewer's connection).
TEST(PassphrasePrompt, ReadsTheTerminalWithEchoOff) {
    // A separate pipe brings the passphrase back, because the child's standard output is the
    // terminal whose echo is being checked.
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    int master = -1;
    // forkpty makes the new terminal the child's controlling one and also its standard input,
    // output and error; master is the parent's end.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(result[0]);
        int in[2];
        if (pipe(in) != 0) _exit(3);
        if (write(in[1], "viewer-bytes\n", 13) != 13) _exit(3);
        close(in[1]);
        // Standard input now yields "viewer-bytes" while the terminal stays attached, so reading
        // the wrong source would show up in the result.
        dup2(in[0], 0);
        char buf[16];
        int n = pem_passwd_callback(buf, sizeof(buf), 0, nullptr);
        // The extra byte is the terminating zero: 15 characters and the zero fill the 16 byte
        // buffer.
        if (write(result[1], buf, static_cast<size_t>(n) + 1) < 0) _exit(3);
        // _exit keeps the child from running the remaining tests or the parent's cleanup.
        _exit(0);
    }
    // With this end closed, the read below sees end of file if the child dies without answering.
    close(result[1]);
    std::string seen;
    // Collects terminal output until nothing arrives for ms milliseconds or the terminal closes. A
    // wait above 100 also stops as soon as the prompt is seen, so read_for(5000) does not sit out
    // its five seconds, while read_for(100) drains what is left.
    auto read_for = [&](int ms) {
        pollfd p{master, POLLIN, 0};
        char b[256];
        while (poll(&p, 1, ms) > 0) {
            ssize_t n = read(master, b, sizeof(b));
            if (n <= 0) break;
            seen.append(b, static_cast<size_t>(n));
            if (seen.find("passphrase> ") != std::string::npos && ms > 100) break;
        }
    };
    read_for(5000);
    ASSERT_NE(seen.find("Enter passphrase> "), std::string::npos) << seen;
    usleep(100 * 1000);  // the prompt is written before echo goes off
    // What was shown before the passphrase is typed is dropped, so seen can then hold only an echo
    // or later output.
    seen.clear();
    ASSERT_EQ(write(master, "a-much-too-long-secret\n", 23), 23);
    char got[32] = {};
    ssize_t n = 0;
    pollfd p{result[0], POLLIN, 0};
    if (poll(&p, 1, 5000) > 0) n = read(result[0], got, sizeof(got));
    // By now the child has normally answered, so an echo of the typed text would already be
    // waiting here.
    read_for(100);
    int status = 0;
    waitpid(pid, &status, 0);
    close(result[0]);
    close(master);
    EXPECT_GT(n, 0);
    EXPECT_STREQ(got, "a-much-too-long");  // cut to the buffer: size - 1 characters
    EXPECT_EQ(seen.find("secret"), std::string::npos) << "echoed: " << seen;
    // Status 3 would mean that the child's own pipes failed, not the prompt.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(PassphrasePrompt, EndOfInputOnTheTerminalExitsWithOne) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char buf[16];
        pem_passwd_callback(buf, sizeof(buf), 0, nullptr);
        // Returning from the callback counts as a failure, since the test expects status 1.
        _exit(0);
    }
    std::string seen;
    pollfd p{master, POLLIN, 0};
    char b[256];
    // Stops at the prompt, after five silent seconds, or when the terminal closes.
    while (seen.find("passphrase> ") == std::string::npos && poll(&p, 1, 5000) > 0) {
        ssize_t n = read(master, b, sizeof(b));
        if (n <= 0) break;
        seen.append(b, static_cast<size_t>(n));
    }
    usleep(100 * 1000);
    ASSERT_EQ(write(master, "\x04", 1), 1);  // ^D on an empty line
    int status = 0;
    // Waits at most about five seconds, 50 rounds of 100 ms, and leaves early once the child has
    // been collected.
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; i++) usleep(100 * 1000);
    // A child collected by the loop makes this call return -1, so status keeps its value. 0 means
    // it is still running; it is then killed, and the final check fails because it did not exit by
    // itself.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

}  // namespace
