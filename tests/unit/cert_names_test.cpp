// How a name given to -sslEncKey, -sslCertInfo and -sslDelCert becomes a
// file of the certificate tree, the NAME handed to the certificate script,
// and the listing command.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "ssl/cert_tools.h"
#include "support/process.h"

namespace {

class CertNames : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir((d.path() + "/clients").c_str(), 0755);
        mkdir((d.path() + "/CA").c_str(), 0755);
        for (const char *f : {"server-office.pem", "server-office.crt", "server-lab.req", "clients/bob.pem",
                              "clients/bob.crt", "clients/carol.key", "plain.pem", "CA/cacert.pem"}) {
            d.file(f, "x");
        }
    }
    std::string at(const std::string &f) const { return d.path() + "/" + f; }
    TempDir d;
};

TEST_F(CertNames, NamesResolveByModeInTheOrderOfTheTree) {
    enum { Encrypt = 0, Info = 1, Delete = 2 };
    const struct {
        const char *name;
        int mode;
        std::string file;  // "" none
    } rows[] = {
        {"office", Info, "server-office.crt"},   // .crt is tried before .pem for showing
        {"office", Encrypt, "server-office.pem"}, // a .crt holds no key to protect
        {"office", Delete, "server-office.crt"},
        {"plain", Info, "plain.pem"},
        {"bob", Info, "clients/bob.crt"},
        {"bob", Encrypt, "clients/bob.pem"},
        {"lab", Delete, "server-lab.req"},       // requests and keys only for deleting
        {"lab", Info, ""},
        {"carol", Delete, "clients/carol.key"},
        {"carol", Encrypt, ""},
        {"nobody", Info, ""},
    };
    for (const auto &r : rows) {
        std::string want = r.file.empty() ? "" : at(r.file);
        EXPECT_EQ(find_cert_file(d.path(), r.name, r.mode), want) << r.name << " mode " << r.mode;
    }
}

TEST_F(CertNames, PathsAreTakenAsTheyAreUnlessTheyNameAClient) {
    EXPECT_EQ(find_cert_file(d.path(), at("plain.pem"), 1), at("plain.pem"));
    // A path with a slash is not looked for in the tree...
    EXPECT_EQ(find_cert_file(d.path(), "sub/office", 1), "");
    // ...except one that mentions a client.
    EXPECT_EQ(find_cert_file(d.path(), "clients/bob", 1), at("clients/bob.crt"));
}

TEST(CertScriptName, SaveNamesMapToTheScriptsName) {
    const struct {
        const char *given, *name;
    } rows[] = {{nullptr, ""}, {"SAVE", ""}, {"SAVE-office", "office"}, {"office", "office"}, {"SAVEx", "SAVEx"}};
    for (const auto &r : rows) EXPECT_EQ(gencert_name(r.given), r.name) << (r.given ? r.given : "(none)");
}

TEST(CertListing, RootIsQuotedAndAQuoteInItRefused) {
    EXPECT_EQ(cert_listing_command("/h/certs", "/bin/tavelo", CertListing::Names),
              "find '/h/certs' | egrep '/(CA|tmp|clients)$|\\.(crt|pem|key|req)$' | grep -v CA/newcerts");
    EXPECT_NE(cert_listing_command("/h/certs", "/bin/tavelo", CertListing::Long).find(" | xargs ls -ld "),
              std::string::npos);
    std::string all = cert_listing_command("/h/certs", "/bin/tavelo", CertListing::All);
    EXPECT_NE(all.find("xargs -n1 '/bin/tavelo' -ssldir '/h/certs' -sslCertInfo 2>&1 "), std::string::npos) << all;
    EXPECT_EQ(cert_listing_command("/h/o'brien/certs", "/bin/tavelo", CertListing::Names), "");
}

}  // namespace
