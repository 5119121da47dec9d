// The certificate tree, the openssl(1) search, self-signed server
// certificates (temporary and saved), the "SAVE..." names and the
// -sslverify bundle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "connections/settings.h"
#include "core/core.h"
#include "ssl/ssl.h"
#include "support/log_capture.h"
#include "support/files.h"
#include "support/process.h"

namespace {

// The tests build certificate trees in a temporary home directory and check the paths, file modes,
// contents and messages that come out. The fixture CertTree swaps HOME and the settings before
// each test and puts them back after it; the helpers read modes, certificate fields and captured
// output. get_Cert_dir makes the tree that get_saved_pem and get_ssl_verify_file work in, and
// create_tmp_pem runs the openssl program found through PATH. Cases that must end the server run
// in a child process.
mode_t mode_of(const std::string &path) {
    struct stat sb {};
    // No test expects 07777, so a missing file cannot pass for one with the right mode.
    if (stat(path.c_str(), &sb) != 0) return 07777;
    return sb.st_mode & 07777;
}

bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Takes ownership of a malloc'ed string and frees it once copied. Null becomes (none), so a failed
// call shows up as a readable mismatch instead of a crash.
std::string take(char *s) {
    std::string r = s ? s : "(none)";
    free(s);
    return r;
}

// Saves and restores the settings and environment these tests change.
class CertTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string because setenv may invalidate the pointer getenv returned.
        saved_home_ = getenv("HOME") ? getenv("HOME") : "";
        saved_path_ = getenv("PATH") ? getenv("PATH") : "";
        saved_quiet_ = quiet;
        saved_inetd_ = inetd;
        saved_nocmds_ = no_external_cmds;
        saved_certs_dir_ = ssl_certs_dir;
        setenv("HOME", home.path().c_str(), 1);
        unsetenv("GENCERT_NOPROMPT");
        ssl_certs_dir = nullptr;
        quiet = 1;
    }
    void TearDown() override {
        setenv("HOME", saved_home_.c_str(), 1);
        setenv("PATH", saved_path_.c_str(), 1);
        unsetenv("GENCERT_NOPROMPT");
        quiet = saved_quiet_;
        inetd = saved_inetd_;
        no_external_cmds = saved_nocmds_;
        ssl_certs_dir = saved_certs_dir_;
    }
    // A test that changes PATH and has its own TempDir must call this before it returns: its local
    // directories are removed before TearDown runs.
    void restore_path() const { setenv("PATH", saved_path_.c_str(), 1); }
    std::string certs() const { return home.path() + "/.vnc/certs"; }

    // As a member it exists before SetUp and is removed after TearDown, when PATH is back.
    TempDir home;

private:
    std::string saved_home_, saved_path_;
    int saved_quiet_ = 0, saved_inetd_ = 0, saved_nocmds_ = 0;
    char *saved_certs_dir_ = nullptr;
};

TEST_F(CertTree, DefaultRootIsMadeUnderHomeWithItsModes) {
    char *tmp = nullptr;
    LogCapture log;
    EXPECT_EQ(take(get_Cert_dir(nullptr, &tmp)), certs());
    EXPECT_EQ(take(tmp), certs() + "/tmp");
    struct Row { std::string path; mode_t mode; };
    const Row rows[] = {
        {home.path() + "/.vnc", 0755}, {certs(), 0755}, {certs() + "/CA", 0755}, {certs() + "/tmp", 0700}};
    // The mask can only be read by setting it, so it is cleared and put straight back. The
    // expected modes allow for it: under 077 the 0755 directories come out as 0700.
    mode_t mask = umask(0);
    umask(mask);
    for (const auto &r : rows) EXPECT_EQ(mode_of(r.path), r.mode & ~mask) << r.path;
    EXPECT_EQ(count_lines("creating dir: " + certs() + "/tmp\n"), 1u);
    // A second call finds everything in place and creates nothing.
    log_lines.clear();
    tmp = nullptr;
    EXPECT_EQ(take(get_Cert_dir(nullptr, &tmp)), certs());
    free(tmp);
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(CertTree, GivenRootOrSsldirIsUsedAndANonDirectoryRefused) {
    std::string root = home.path() + "/mine";
    char *tmp = nullptr;
    EXPECT_EQ(take(get_Cert_dir(root.c_str(), &tmp)), root);
    EXPECT_EQ(take(tmp), root + "/tmp");
    EXPECT_FALSE(exists(home.path() + "/.vnc"));  // the home tree is left alone

    std::string other = home.path() + "/ssldir";
    // The setting points into the string other and is not a copy, so it goes back to null below,
    // before that string is destroyed.
    ssl_certs_dir = const_cast<char *>(other.c_str());
    tmp = nullptr;
    EXPECT_EQ(take(get_Cert_dir(nullptr, &tmp)), other);
    free(tmp);
    ssl_certs_dir = nullptr;

    std::string file = home.file("plain", "x");
    LogCapture log;
    tmp = nullptr;
    // A refused root gives null and leaves tmp unset too, so a caller gets either both paths or
    // neither.
    EXPECT_EQ(get_Cert_dir(file.c_str(), &tmp), nullptr);
    EXPECT_EQ(tmp, nullptr);
    EXPECT_EQ(count_lines("not a directory: " + file + "\n"), 1u);
    std::string below = file + "/x";
    EXPECT_EQ(get_Cert_dir(below.c_str(), &tmp), nullptr);
    EXPECT_EQ(count_lines("could not create directory " + below + "\n"), 1u);
}

TEST_F(CertTree, OpensslIsTheFirstNonDirectoryOnThePath) {
    TempDir a, b;
    mkdir((a.path() + "/openssl").c_str(), 0755);  // a directory of that name is skipped
    std::string found = b.file("openssl", "#!/bin/sh\n");
    setenv("PATH", (a.path() + ":" + b.path()).c_str(), 1);
    EXPECT_EQ(take(find_openssl_bin()), found);

    // The expected path is real, so this check needs openssl installed in /usr/bin.
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(take(find_openssl_bin()), "/usr/bin/openssl");  // the built-in list follows PATH

    // With PATH unset, unlike a PATH that finds nothing, the built-in list is not tried and the
    // result is null.
    unsetenv("PATH");
    testing::internal::CaptureStderr();
    EXPECT_EQ(find_openssl_bin(), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not find openssl(1) program in PATH. (null)\n");
    restore_path();  // the temporary directories are removed with rm
}

// Feeds get_input a line on standard input (through a file).
std::string answer(const std::string &typed, const char *current) {
    TempDir d;
    std::string f = d.file("in", typed);
    // Keeps the real standard input open under another number, so it can be put back after the
    // call.
    int saved = dup(0);
    int fd = open(f.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    // An earlier input that ended without a newline leaves the end-of-file mark on stdin, and
    // later reads could fail because of it.
    clearerr(stdin);
    char *cur = strdup(current);
    testing::internal::CaptureStderr();
    char *got = get_input("CountryName", &cur);
    std::string prompt = testing::internal::GetCapturedStderr();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    free(cur);
    EXPECT_EQ(prompt, std::string("CountryName:\n     [") + current + "] ");
    return take(got);
}

// A line of blanks counts as empty and gives AU. Any other line is kept with its leading blanks
// and loses only the newline; DE shows that the last line needs none.
TEST_F(CertTree, InputKeepsTheCurrentValueForABlankLine) {
    struct Row { const char *typed, *want; };
    const Row rows[] = {
        {"\n", "AU"}, {"   \t\n", "AU"}, {"NZ\n", "NZ"}, {"  NZ x\n", "  NZ x"}, {"DE", "DE"},
    };
    for (const auto &r : rows) EXPECT_EQ(answer(r.typed, "AU"), r.want) << "typed: " << r.typed;
    // Without a current value there is nothing to offer, and the result is null.
    char *none = nullptr;
    EXPECT_EQ(get_input("x", &none), nullptr);
    // End of input is an error, not an empty answer, so a server without a terminal stops instead
    // of accepting defaults. The redirection happens in the child and leaves this process's input
    // alone.
    EXPECT_EXIT(
        {
            int fd = open("/dev/null", O_RDONLY);
            dup2(fd, 0);
            char *cur = strdup("AU");
            get_input("CountryName", &cur);
            _exit(5);
        },
        ::testing::ExitedWithCode(1), "could not read stdin!");
}

TEST_F(CertTree, PrivateFileIsCreatedOwnerOnlyBeforeAnyWrite) {
    mode_t old = umask(0);  // even a permissive umask gives nothing away
    std::string fresh = home.path() + "/new.pem";
    int fd = open_private_file(fresh.c_str());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(mode_of(fresh), 0600u);  // nothing written yet
    close(fd);
    // A file that already exists with mode 0644 must be narrowed to 0600 and emptied, since a
    // creation mode has no effect on an existing file.
    std::string wide = home.file("old.pem", "old");
    chmod(wide.c_str(), 0644);
    fd = open_private_file(wide.c_str());
    EXPECT_EQ(mode_of(wide), 0600u);
    EXPECT_EQ(slurp(wide), "");
    close(fd);
    umask(old);
    std::string link = home.path() + "/link.pem";
    symlink(wide.c_str(), link.c_str());
    EXPECT_EQ(open_private_file(link.c_str()), -1);  // never written through a link
}

// The file may hold a private key as well; the PEM reader skips blocks of other kinds until it
// meets a certificate. The result is whole days, or -1 if the file or certificate cannot be read.
int validity_days(const std::string &pem) {
    FILE *f = fopen(pem.c_str(), "r");
    if (!f) return -1;
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x) return -1;
    int days = 0, secs = 0;
    // Both times still belong to the certificate, so they are compared before it is freed.
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
    X509_free(x);
    return days;
}

TEST_F(CertTree, TemporaryCertificateHoldsKeyAndCertForThirtyDays) {
    LogCapture log;
    std::string pem = take(create_tmp_pem(nullptr, 0));
    ASSERT_EQ(pem.rfind("/tmp/tavelo-pem.", 0), 0u) << pem;
    std::string text = slurp(pem);
    EXPECT_NE(text.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_NE(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(mode_of(pem), 0600u);
    EXPECT_EQ(validity_days(pem), 30);
    EXPECT_EQ(count_lines("Creating a temporary, self-signed PEM certificate...\n"), 1u);
    // The file lies in /tmp, outside the temporary home, so nothing else would remove it.
    unlink(pem.c_str());
}

TEST_F(CertTree, SavedCertificateIsMadeOnceWithItsPublicPart) {
    LogCapture log;
    std::string want = certs() + "/server-office.pem";
    // With the mask cleared, mode 0600 can only come from the code that creates the file.
    mode_t old = umask(0);
    std::string pem = take(get_saved_pem("SAVE-office", 1));
    umask(old);
    ASSERT_EQ(pem, want);
    EXPECT_EQ(mode_of(pem), 0600u);
    EXPECT_EQ(validity_days(pem), 365);
    std::string crt = slurp(certs() + "/server-office.crt");
    EXPECT_EQ(crt.find("-----BEGIN CERTIFICATE-----"), 0u);
    EXPECT_EQ(crt.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(slurp(pem).find(crt), std::string::npos);
    EXPECT_EQ(count_lines("Creating a self-signed PEM certificate...\n"), 1u);

    // Found again: used, not remade, and its key is never shown.
    quiet = 0;
    log_lines.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(take(get_saved_pem("SAVE-office", 1)), want);
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines("Using SSL Certificate:\n"), 1u);
    EXPECT_EQ(count_lines("Creating a self-signed PEM certificate...\n"), 0u);
    EXPECT_EQ(shown, "\n" + crt + "\n");
}

std::string subject_of(const std::string &pem) {
    FILE *f = fopen(pem.c_str(), "r");
    if (!f) return "";
    X509 *x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!x) return "";
    char buf[1024];
    // Writes the subject as /C=AU/L=Wellington and so on, cut to the buffer size. The static-size
    // buffer is copied into the returned string.
    X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
    X509_free(x);
    return buf;
}

// The six typed lines answer six prompts in order. The empty first, third and last and the blank
// fourth keep their defaults, so only the locality and the common name change.
TEST_F(CertTree, PromptedFieldsKeepTheDefaultForAnEmptyAnswer) {
    // Country, locality, unit, organisation, common name, e-mail.
    std::string typed = home.file("answers", "\nWellington\n\n  \nmy-server\n\n");
    int saved = dup(0);
    int fd = open(typed.c_str(), O_RDONLY);
    dup2(fd, 0);
    close(fd);
    clearerr(stdin);
    LogCapture log;
    testing::internal::CaptureStderr();
    std::string pem = take(create_tmp_pem(nullptr, 1));
    std::string err = testing::internal::GetCapturedStderr();
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    std::string subject = subject_of(pem);
    unlink(pem.c_str());
    for (const char *label : {"CountryName:", "LocalityName:", "OrganizationalUnitName:", "OrganizationalName:",
                              "CommonName:", "EmailAddress:"})
        EXPECT_NE(err.find(std::string(label) + "\n     ["), std::string::npos) << label;
    EXPECT_NE(subject.find("/C=AU/L=Wellington/OU="), std::string::npos) << subject;
    EXPECT_NE(subject.find("/O=tavelo/CN=my-server/emailAddress=tavelo@server.nowhere"), std::string::npos)
        << subject;
}

// What follows SAVE, SAVE_PROMPT or SAVE_NOPROMPT is put between server and .pem as it stands:
// SAVE-office gives server-office.pem, SAVEoffice gives serveroffice.pem.
TEST_F(CertTree, SaveNamesChooseTheFile) {
    struct Row { const char *name, *file; bool noprompt; };
    const Row rows[] = {
        {"SAVE", "/server.pem", false},
        {"SAVE-office", "/server-office.pem", false},
        {"SAVEoffice", "/serveroffice.pem", false},
        {"SAVE_PROMPT-x", "/server-x.pem", false},
        {"SAVE_NOPROMPT", "/server.pem", true},
        {"SAVE_NOPROMPT-y", "/server-y.pem", true},
    };
    std::string root = take(get_Cert_dir(nullptr, nullptr));
    for (const auto &r : rows) {
        // The previous row may have set this variable, and the check below expects it only after a
        // NOPROMPT name.
        unsetenv("GENCERT_NOPROMPT");
        std::string path = root + r.file;
        EXPECT_EQ(get_saved_pem(r.name, 0), nullptr) << r.name;  // missing, not to be made
        // An empty file is enough: with 0 as second argument the name is only looked up, not read
        // as a certificate.
        home.file(std::string(".vnc/certs") + r.file, "");
        EXPECT_EQ(take(get_saved_pem(r.name, 0)), path) << r.name;
        EXPECT_EQ(getenv("GENCERT_NOPROMPT") != nullptr, r.noprompt) << r.name;
        // SAVE and SAVE_NOPROMPT share server.pem, so a file left behind would break the later
        // row's check for a missing one.
        unlink(path.c_str());
    }
}

// A slash would let the name leave the certificate directory. The message quotes what remains
// after SAVE, or the whole word when it does not start with SAVE.
TEST_F(CertTree, MalformedSaveNamesEndTheServer) {
    struct Row { const char *name, *message; };
    const Row rows[] = {
        {"SAVE-a/b", "get_saved_pem: invalid save string: -a/b"},
        {"KEEP", "get_saved_pem: invalid save string: KEEP"},
        {nullptr, "get_saved_pem: save string is null."},
    };
    for (const auto &r : rows) {
        EXPECT_EXIT(get_saved_pem(r.name, 1), ::testing::ExitedWithCode(1), r.message)
            << (r.name ? r.name : "null");
    }
}

TEST_F(CertTree, NoCertificateWithoutExternalCommandsOrOpenssl) {
    LogCapture log;
    no_external_cmds = 1;
    EXPECT_EQ(create_tmp_pem(nullptr, 0), nullptr);
    EXPECT_EQ(count_lines("create_tmp_pem: cannot run external commands.\n"), 1u);
    no_external_cmds = 0;
    unsetenv("PATH");
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_tmp_pem(nullptr, 0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not find openssl(1) program in PATH."),
              std::string::npos);
    restore_path();
}

TEST_F(CertTree, FailingOpensslGivesNoCertificate) {
    TempDir bin;
    // Stands in for the real program and fails at once. It is found first because PATH holds only
    // this directory.
    std::string fake = bin.file("openssl", "#!/bin/sh\nexit 3\n");
    chmod(fake.c_str(), 0755);
    setenv("PATH", bin.path().c_str(), 1);
    LogCapture log;
    std::string dest = certs() + "/server.pem";
    // The tree is made beforehand, so a missing directory cannot be what makes the next call fail.
    free(get_Cert_dir(nullptr, nullptr));
    EXPECT_EQ(create_tmp_pem(dest.c_str(), 0), nullptr);
    EXPECT_FALSE(exists(dest));
    restore_path();
}

// Runs create_tmp_pem with standard output and error caught in files.
struct Streams {
    std::string out, err;
};
// Redirects the descriptors themselves, so output of child processes such as openssl is caught as
// well as this program's own. A plain function pointer takes only lambdas that capture nothing,
// which is why the caller keeps its result in a static.
Streams with_streams(void (*body)()) {
    TempDir d;
    std::string o = d.file("out", ""), e = d.file("err", "");
    // Text already buffered must go out to the old streams first, or it would end up in the files.
    fflush(stdout);
    fflush(stderr);
    int so = dup(1), se = dup(2);
    int fo = open(o.c_str(), O_WRONLY), fe = open(e.c_str(), O_WRONLY);
    dup2(fo, 1);
    dup2(fe, 2);
    close(fo);
    close(fe);
    body();
    // Flushed again before the descriptors go back, or the last output would miss the files.
    fflush(stdout);
    fflush(stderr);
    dup2(so, 1);
    dup2(se, 2);
    close(so);
    close(se);
    return {slurp(o), slurp(e)};
}

TEST_F(CertTree, CertificateTextNeverGoesToTheInetdViewer) {
    LogCapture log;
    static std::string made;
    inetd = 1;
    // Prompting is asked for here, but under inetd it must not happen, and the certificate text
    // moves to standard error.
    Streams s = with_streams([] { made = take(create_tmp_pem(nullptr, 1)); });
    inetd = 0;
    unlink(made.c_str());
    EXPECT_EQ(s.out, "");
    EXPECT_NE(s.err.find("Certificate:"), std::string::npos);
    EXPECT_EQ(s.err.find("Reply to the following prompts"), std::string::npos);  // stdin is the viewer
    inetd = 0;
    s = with_streams([] { made = take(create_tmp_pem(nullptr, 0)); });
    unlink(made.c_str());
    EXPECT_NE(s.out.find("Certificate:"), std::string::npos);
}

TEST_F(CertTree, VerifyBundleTakesTheCaThenEveryClientCertificate) {
    std::string root = take(get_Cert_dir(nullptr, nullptr));
    home.file(".vnc/certs/CA/cacert.pem", "CA-CERT\n");
    mkdir((root + "/clients").c_str(), 0755);
    home.file(".vnc/certs/clients/alice.crt", "ALICE\n");
    home.file(".vnc/certs/clients/bob.crt", "BOB\n");
    home.file(".vnc/certs/clients/bob.pem", "BOB-KEY\n");
    home.file(".vnc/certs/clients/carol", "CAROL\n");
    LogCapture log;
    std::string bundle = take(get_ssl_verify_file("CA,clients"));
    EXPECT_NE(bundle.find(root + "/tmp/sslverify-tmp-load-"), std::string::npos) << bundle;
    EXPECT_EQ(mode_of(bundle), 0600u);
    std::string text = slurp(bundle);
    EXPECT_EQ(text.find("CA-CERT\n"), 0u);
    EXPECT_NE(text.find("ALICE\n"), std::string::npos);
    EXPECT_NE(text.find("BOB\n"), std::string::npos);
    EXPECT_EQ(text.find("BOB-KEY"), std::string::npos);
    EXPECT_EQ(text.size(), strlen("CA-CERT\nALICE\nBOB\n"));
    // The count includes the CA certificate: one CA and two clients.
    EXPECT_EQ(count_lines("sslverify: using 3 client certs in\n"), 1u);
    unlink(bundle.c_str());

    bundle = take(get_ssl_verify_file("bob,carol"));
    EXPECT_EQ(slurp(bundle), "BOB\nCAROL\n");  // NAME.crt first, else NAME itself
    unlink(bundle.c_str());

    std::string given = home.file("trusted.pem", "T\n");
    // The path of an existing file is returned as it is, without building a bundle.
    EXPECT_EQ(take(get_ssl_verify_file(given.c_str())), given);
}

TEST_F(CertTree, VerifyBundleWithAMissingNameEndsTheServer) {
    free(get_Cert_dir(nullptr, nullptr));
    home.file(".vnc/certs/CA/cacert.pem", "CA-CERT\n");
    // The CA part succeeds, so dave is what ends the child. Neither dave.crt nor dave exists, and
    // the message names the last one tried.
    EXPECT_EXIT(get_ssl_verify_file("CA,dave"), ::testing::ExitedWithCode(1), "appendfile: .*/clients/dave");
    EXPECT_EXIT(get_ssl_verify_file(nullptr), ::testing::ExitedWithCode(1), "get_ssl_verify_file: no filename");
}

// Every refusal returns 0 and logs its own line.
TEST_F(CertTree, AppendRefusesMissingPieces) {
    LogCapture log;
    EXPECT_EQ(appendfile(stdout, nullptr), 0);
    EXPECT_EQ(appendfile(nullptr, "/etc/hostname"), 0);
    EXPECT_EQ(appendfile(stdout, "/nonexistent/file"), 0);
    EXPECT_EQ(count_lines("appendfile: null infile.\n"), 1u);
    EXPECT_EQ(count_lines("appendfile: null out handle.\n"), 1u);
    EXPECT_EQ(count_lines("appendfile: /nonexistent/file\n"), 1u);
}

}  // namespace
