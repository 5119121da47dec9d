// Switching the process to a user and taking that user from a viewer's
// certificate.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>

#include "core/settings.h"
#include "login/login.h"
#include "login/sessions.h"
#include "ssl/settings.h"

namespace {

// The subject text and PEM body the TLS process leaves for the server.
std::string certificate_text(const char *cn, const char *email) {
    // Builds a self-signed certificate in memory. A null cn or email leaves that entry out of the
    // subject, which gives the tests a certificate without a mail address.
    X509 *x = X509_new();
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME *n = X509_get_subject_name(x);
    // The first -1 lets OpenSSL measure the string; the second -1 with a final 0 appends the entry
    // as a new part of the name.
    if (cn) X509_NAME_add_entry_by_NID(n, NID_commonName, MBSTRING_ASC, (const unsigned char *)cn, -1, -1, 0);
    if (email)
        X509_NAME_add_entry_by_NID(n, NID_pkcs9_emailAddress, MBSTRING_ASC, (const unsigned char *)email, -1, -1, 0);
    // The issuer is the subject itself and the same key signs, so no certificate authority is
    // needed.
    X509_set_issuer_name(x, n);
    EVP_PKEY *k = EVP_EC_gen("P-256");
    X509_set_pubkey(x, k);
    X509_sign(x, k, EVP_sha256());
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char *data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    // The memory returned by BIO_get_mem_data still belongs to the BIO, so it is copied before
    // BIO_free.
    std::string pem(data, static_cast<size_t>(len));
    BIO_free(b);
    EVP_PKEY_free(k);
    X509_free(x);
    // The readable header carries the common name only. The mail address exists solely inside the
    // PEM body, so an answer taken from it proves that the certificate was parsed.
    return std::string("Certificate:\n    Subject: CN=") + (cn ? cn : "") + "\n" + pem;
}

// users_list and certret_str are process-wide pointers. The member initialisers save them before a
// test runs, and TearDown puts them back so that no later test sees a test's strings.
class SslPeerUser : public ::testing::Test {
protected:
    char *users = users_list, *cert = certret_str;
    void TearDown() override {
        users_list = users;
        certret_str = cert;
        unsetenv("TAVELO_SSLPEER_CN");
    }
    // certret_str points into the local copy, so it is valid only during this call. The result is
    // heap memory owned by the caller, and a null result becomes "(none)".
    std::string peer(const std::string &text, const char *list) {
        std::string copy = text;
        certret_str = &copy[0];
        users_list = const_cast<char *>(list);
        char *got = get_usslpeer();
        std::string r = got ? got : "(none)";
        free(got);
        return r;
    }
};

TEST_F(SslPeerUser, TheWholeLocalPartOfTheMailAddressOrNothing) {
    struct Row {
        // An empty list after "sslpeer=" admits whichever name is found, while a filled one must
        // contain the exact name: "freddy" does not admit "fred".
        const char *cn, *email, *list, *want;
    } rows[] = {
        {"Fred", "fred@example.org", "sslpeer=", "fred"},
        {"Fred", "fred.smith@example.org", "sslpeer=", "fred.smith"},   // never cut to "fred"
        {"Fred", "fred smith@example.org", "sslpeer=", "(none)"},       // would have to be cut
        {"Fred", "fred/x@example.org", "sslpeer=", "(none)"},
        {"Fred", "fred", "sslpeer=", "(none)"},
        {"Fred", nullptr, "sslpeer=", "(none)"},
        {"Fred", "fred@example.org", "sslpeer=alice,fred", "fred"},
        {"Fred", "fred@example.org", "sslpeer=alice,freddy", "(none)"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(peer(certificate_text(r.cn, r.email), r.list), r.want) << (r.email ? r.email : "no mail");
    }
}

TEST_F(SslPeerUser, TheCommonNameWhenAskedForWholeOrNothing) {
    // With this variable set the name comes from CN: "bob" is returned although the mail address
    // says "fred". TearDown removes the variable again.
    setenv("TAVELO_SSLPEER_CN", "1", 1);
    EXPECT_EQ(peer(certificate_text("bob", "fred@example.org"), "sslpeer="), "bob");
    EXPECT_EQ(peer(certificate_text("Bob Smith", "fred@example.org"), "sslpeer="), "(none)");
}

TEST_F(SslPeerUser, NeverFromPrintedTextAlone) {
    // What a certificate's printout says is no certificate.
    EXPECT_EQ(peer("Subject: CN=fred/emailAddress=fred@example.org\n", "sslpeer="), "(none)");
    EXPECT_EQ(peer("", "sslpeer="), "(none)");
}

// The switch runs in a child, which reports what it became.
int switch_in_child(const char *spec, bool single_group) {
    pid_t pid = fork();
    if (pid == 0) {
        if (single_group) setenv("TAVELO_SINGLE_GROUP", "1", 1);
        std::string s = spec;
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        if (!switch_user(&s[0], 0)) _exit(10);
        struct passwd *pw = getpwnam("nobody");
        if (!pw || getuid() != pw->pw_uid || geteuid() != pw->pw_uid) _exit(11);
        gid_t groups[64];
        int n = getgroups(64, groups);
        for (int k = 0; k < n; k++) {
            if (groups[k] == 0) _exit(12);   // root's group kept
        }
        if (getgid() == 0 || getegid() == 0) _exit(13);
        // If the saved user id were still 0, one of these calls would succeed and root could be
        // regained.
        if (setuid(0) == 0 || seteuid(0) == 0) _exit(14);
        if (std::string(getenv("USER") ? getenv("USER") : "") != "nobody") _exit(15);
        _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(UserSwitch, ToNobodyDropsRootsGroupsForGood) {
    if (geteuid() != 0 || !getpwnam("nobody")) GTEST_SKIP() << "needs root and the nobody account";
    // The test process's own supplementary groups include root's.
    EXPECT_EQ(switch_in_child("+nobody", false), 0);
    EXPECT_EQ(switch_in_child("+nobody", true), 0);
}

TEST(UserSwitch, RootAndGroupZeroAreNeverSwitchedTo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // Code 10 means that switch_user itself returned false, so the refusal comes before the child
    // checks any identity.
    EXPECT_EQ(switch_in_child("+root", false), 10);
    EXPECT_EQ(switch_in_child("+0", false), 10);
    EXPECT_EQ(switch_in_child("nobody", false), 10);   // without '+' the display test is needed
}

}  // namespace
