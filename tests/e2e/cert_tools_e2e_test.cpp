// The certificate commands as a user meets them at a terminal: a CA and
// the certificates it signs, checked by openssl(1) and used by a real TLS
// peer against a serving tavelo; passphrases, listings, deletion, and the
// exit statuses of the commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "support/band_picture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/pty_session.h"
#include "support/tls_relay.h"
#include "support/viewer.h"
#include "support/xvfb_viewer.h"

namespace {

using namespace band_picture;

int mode_of(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? static_cast<int>(sb.st_mode & 0777) : -1;
}

bool verifies(const std::string &ca, const std::string &cert) {
    return run_shell("openssl verify -CAfile '" + ca + "' '" + cert + "' >/dev/null 2>&1") == 0;
}

// The certificate blocks of a PEM file.
std::string cert_blocks(const std::string &text) {
    std::string out;
    size_t at = 0;
    while ((at = text.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos) {
        size_t end = text.find("-----END CERTIFICATE-----", at);
        if (end == std::string::npos) break;
        end += 25;
        out += text.substr(at, end - at) + "\n";
        at = end;
    }
    return out;
}

// Answers the seven subject prompts of "openssl req" with their defaults,
// the common name excepted.
bool answer_subject(PtySession &t, const std::string &common_name) {
    for (const char *field : {"Country Name", "State or Province Name", "Locality Name", "Organization Name",
                              "Organizational Unit Name"}) {
        if (!t.expect(field)) return false;
        t.send_line("");
    }
    if (!t.expect("Common Name")) return false;
    t.send_line(common_name);
    if (!t.expect("Email Address")) return false;
    t.send_line("");
    return true;
}

// -sslGenCA at a terminal, with a passphrase on the CA key.
bool make_ca(const std::string &certs, const std::string &home, const std::string &pass, std::string *log) {
    PtySession t({"-sslGenCA", certs}, {}, home);
    bool ok = t.expect("pass phrase:");
    t.send_line(pass);
    ok = ok && t.expect("pass phrase:");
    t.send_line(pass);
    ok = ok && answer_subject(t, "Test tavelo CA");
    ok = ok && t.expect("Press Enter to print the cacert.pem certificate to the screen: ");
    t.send_line("");
    ExitInfo e = t.wait();
    *log = t.output();
    return ok && e.exited && e.status == 0;
}

// -sslGenCert at a terminal: no passphrase on the new key, the CA's given
// to sign it.
bool make_signed(const std::string &certs, const std::string &home, const std::vector<std::string> &what,
                 const std::string &ca_pass, const std::string &cn, std::string *log) {
    std::vector<std::string> args = {"-ssldir", certs, "-sslGenCert"};
    args.insert(args.end(), what.begin(), what.end());
    PtySession t(args, {}, home);
    bool ok = answer_subject(t, cn);
    // A request also asks for its attributes.
    for (const char *attribute : {"A challenge password", "An optional company name"}) {
        ok = ok && t.expect(attribute);
        t.send_line("");
    }
    ok = ok && t.expect("Protect key with a passphrase?  y/n ");
    t.send_line("n");
    ok = ok && t.expect("pass phrase for");
    t.send_line(ca_pass);
    ok = ok && t.expect("Sign the certificate? [y/n]:");
    t.send_line("y");
    ok = ok && t.expect("commit? [y/n]");
    t.send_line("y");
    ok = ok && t.expect("certificate to the screen: ");
    t.send_line("");
    ExitInfo e = t.wait();
    *log = t.output();
    return ok && e.exited && e.status == 0;
}

std::string s_client(int port, const std::string &extra, const TempDir &d) {
    std::string out = d.path() + "/s_client.out";
    // Standard input ends a second after the handshake began, which ends
    // s_client after it has shown what the server sent.
    run_shell("sleep 1 | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -quiet -no_ign_eof " +
                  extra + " > " + out + " 2>&1",
              20);
    return slurp(out);
}

TEST(CertTools, CaSignsServerAndViewerCertificatesThatATlsPeerAccepts) {
    TempDir d;
    const std::string certs = d.path() + "/certs";
    std::string log;
    ASSERT_TRUE(make_ca(certs, d.path(), "ca-secret", &log)) << log;
    const std::string ca = certs + "/CA/cacert.pem";
    EXPECT_TRUE(verifies(ca, ca));
    EXPECT_EQ(mode_of(certs + "/CA/private/cakey.pem"), 0600);
    // The CA key is protected, and its certificates are signed with sha256.
    EXPECT_NE(slurp(certs + "/CA/private/cakey.pem").find("ENCRYPTED"), std::string::npos);
    EXPECT_EQ(run_shell("openssl x509 -in '" + ca + "' -noout -text | grep -q 'Signature Algorithm: sha256'"), 0);

    ASSERT_TRUE(make_signed(certs, d.path(), {"server", "office"}, "ca-secret", "localhost", &log)) << log;
    const std::string server_pem = certs + "/server-office.pem";
    EXPECT_TRUE(verifies(ca, certs + "/server-office.crt"));
    EXPECT_TRUE(verifies(ca, server_pem));
    EXPECT_EQ(mode_of(server_pem), 0600);
    EXPECT_FALSE(path_exists(certs + "/server-office.key"));
    EXPECT_FALSE(path_exists(certs + "/server-office.req"));
    EXPECT_EQ(run_shell("openssl x509 -in '" + certs + "/server-office.crt' -noout -text | grep -q 'sha256WithRSA'"),
              0);

    // A viewer certificate without a name is "nobody".
    ASSERT_TRUE(make_signed(certs, d.path(), {"client"}, "ca-secret", "viewer-nobody", &log)) << log;
    const std::string viewer_pem = certs + "/clients/nobody.pem";
    EXPECT_TRUE(verifies(ca, certs + "/clients/nobody.crt"));

    // The server proves itself with its certificate and asks the viewer
    // for one signed by the same CA.
    PortServer s({"-forever", "-shared", "-localhost", "-ssl", server_pem, "-sslonly", "-sslverify", ca},
                 picture(d));
    ASSERT_TRUE(s.ready(20)) << s.proc.err();
    std::string got = s_client(s.port, "-CAfile '" + ca + "' -verify_return_error -cert '" + viewer_pem + "'", d);
    EXPECT_NE(got.find("RFB 003.008"), std::string::npos) << got;
    EXPECT_NE(got.find("verify return:1"), std::string::npos) << got;
    // A viewer without a certificate gets nothing.
    got = s_client(s.port, "-CAfile '" + ca + "'", d);
    EXPECT_EQ(got.find("RFB 003.008"), std::string::npos) << got;

    TlsRelay relay(s.port, TlsRelay::Role::Client, viewer_pem, viewer_pem);
    ViewerFrame f = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\n" << relay.last_error() << "\n" << s.proc.err();
    EXPECT_TRUE(s.stop().exited);
}

// Made without a terminal: the CA key unprotected and the subject given,
// so nothing is asked but the commands' own questions.
TaveloProcess::Options quiet_ca_opts(const std::string &subject, const std::string &answers = "") {
    TaveloProcess::Options o;
    o.env["REQ_ARGS"] = "-nodes -subj " + subject;
    o.env["GENCERT_NOPROMPT"] = "1";
    o.stdin_text = answers;
    return o;
}

bool make_quiet_ca(const std::string &certs, std::string *err) {
    RunResult r = run_tavelo({"-sslGenCA", certs}, quiet_ca_opts("/CN=Quiet-CA"), 60);
    *err = r.out + r.err;
    return r.exit.exited && r.exit.status == 0;
}

struct StatusCase {
    const char *name;
    std::vector<std::string> args;  // "@" stands for the certificate root
    bool with_ca;
    std::string answers;
    int status;
    const char *says;
    const char *absent = nullptr;  // a file under the root the command must not leave
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class ToolStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ToolStatus, CommandsExitWithWhatTheirWorkCameTo) {
    const StatusCase &c = GetParam();
    TempDir d;
    const std::string certs = d.path() + "/certs";
    std::string log;
    if (c.with_ca) ASSERT_TRUE(make_quiet_ca(certs, &log)) << log;
    d.file("notes.txt", "not a certificate\n");
    std::vector<std::string> args;
    for (const auto &a : c.args) {
        args.push_back(a == "@" ? certs : a == "@notes" ? d.path() + "/notes.txt" : a);
    }
    RunResult r = run_tavelo(args, quiet_ca_opts("/CN=someone", c.answers), 60);
    ASSERT_TRUE(r.exit.exited) << r.out << r.err;
    EXPECT_EQ(r.exit.status, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    if (c.absent) EXPECT_FALSE(path_exists(certs + "/" + c.absent)) << c.absent << "\n" << r.out;
    // Neither the script nor its configuration copy is left behind.
    run_shell("ls -A '" + certs + "/tmp' > '" + d.path() + "/left' 2>/dev/null");
    EXPECT_EQ(slurp(d.path() + "/left"), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolStatus,
    ::testing::Values(
        StatusCase{"cert_without_ca", {"-ssldir", "@", "-sslGenCert", "server", "office"}, false, "", 1,
                   "(missing file/dir: "},
        StatusCase{"cert_signed", {"-ssldir", "@", "-sslGenCert", "server", "office"}, true, "y\ny\n", 0,
                   "Your public tavelo server cert is:"},
        // openssl ca ends with 0 when its question is answered no.
        StatusCase{"signing_refused", {"-ssldir", "@", "-sslGenCert", "client", "bob"}, true, "n\n", 1,
                   "openssl 'ca' command failed", "clients/bob.pem"},
        StatusCase{"self_signed_without_ca_signing", {"-ssldir", "@", "-sslGenCert", "server", "self:lab"}, true, "",
                   0, "Your public tavelo server cert is:"},
        StatusCase{"type_in_capitals", {"-ssldir", "@", "-sslGenCert", "Server", "x"}, false, "", 1,
                   "or        tavelo -sslGenCert client ...\n"},
        StatusCase{"ca_overwrite_declined", {"-sslGenCA", "@"}, true, "n\n", 1, "Files will be overwritten in "},
        StatusCase{"info_of_unknown_name", {"-ssldir", "@", "-sslCertInfo", "nosuch"}, false, "", 1,
                   "sslEncKey: nosuch"},
        StatusCase{"info_of_a_non_certificate", {"-ssldir", "@", "-sslCertInfo", "@notes"}, false, "", 1,
                   "VNC Certificate file:"},
        StatusCase{"info_without_a_name", {"-ssldir", "@", "-sslCertInfo"}, false, "", 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CertTools, SelfSignedAndSavedNamesAreShownListedAndHashed) {
    TempDir d;
    const std::string certs = d.path() + "/certs";
    std::string log;
    ASSERT_TRUE(make_quiet_ca(certs, &log)) << log;
    RunResult r = run_tavelo({"-ssldir", certs, "-sslGenCert", "server", "self:lab"}, quiet_ca_opts("/CN=lab"), 60);
    ASSERT_EQ(r.exit.status, 0) << r.out << r.err;
    const std::string lab = certs + "/server-lab.crt";
    EXPECT_TRUE(verifies(lab, lab));  // its own authority
    EXPECT_FALSE(verifies(certs + "/CA/cacert.pem", lab));

    // A bare name finds ROOT/server-NAME.
    r = run_tavelo({"-ssldir", certs, "-sslCertInfo", "lab"});
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_NE(r.out.find("VNC Certificate file:\n\t" + lab), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Subject: CN = lab"), std::string::npos) << r.out;

    const struct {
        const char *word;
        std::vector<std::string> shows;
    } listings[] = {
        {"LIST", {certs + "/CA/cacert.pem\n", certs + "/server-lab.pem\n", certs + "/clients\n"}},
        {"ll", {"-rw-------", certs + "/server-lab.pem\n"}},
        {"ALL", {"VNC Certificate file:\n\t" + lab, "Subject: CN = Quiet-CA"}},
    };
    for (const auto &l : listings) {
        r = run_tavelo({"-ssldir", certs, "-sslCertInfo", l.word});
        EXPECT_EQ(r.exit.status, 0) << l.word;
        for (const auto &s : l.shows) EXPECT_NE(r.out.find(s), std::string::npos) << l.word << ": " << s << "\n" << r.out;
    }
    // The CA's private key is never shown by ALL.
    EXPECT_EQ(r.out.find("cakey.pem"), std::string::npos) << r.out;

    r = run_tavelo({"-ssldir", certs, "-sslCertInfo", "HASHON"});
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("creating: "), std::string::npos) << r.out;
    EXPECT_EQ(run_shell("openssl verify -CApath '" + certs + "/HASH' '" + lab + "' >/dev/null 2>&1"), 0) << r.out;
    r = run_tavelo({"-ssldir", certs, "-sslCertInfo", "HASHOFF"});
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_FALSE(path_exists(certs + "/HASH"));

    // A root the listing could not quote is refused.
    const std::string odd = d.path() + "/o'brien";
    r = run_tavelo({"-ssldir", odd, "-sslCertInfo", "ALL"});
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_NE(r.err.find("bad certdir char: " + odd + "\n"), std::string::npos) << r.err;
}

TEST(CertTools, DeletingTheCaAsksForEachFileAndTakesItsKeyToo) {
    TempDir d;
    const std::string certs = d.path() + "/certs";
    std::string log;
    ASSERT_TRUE(make_quiet_ca(certs, &log)) << log;
    // Keep the certificate, delete the key.
    TaveloProcess::Options o;
    o.stdin_text = "n\ny\n";
    RunResult r = run_tavelo({"-ssldir", certs, "-sslDelCert", "CA"}, o, 30);
    EXPECT_EQ(r.exit.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("cacert.pem"), std::string::npos) << r.err;  // rm -i asked
    EXPECT_TRUE(path_exists(certs + "/CA/cacert.pem"));
    EXPECT_FALSE(path_exists(certs + "/CA/private/cakey.pem"));
}

struct EncCase {
    const char *name;
    std::vector<std::string> typed;  // after the y/n question: passphrase, its repetition
    const char *answer;
    int status;
    bool encrypted;
};
void PrintTo(const EncCase &c, std::ostream *os) { *os << c.name; }

class EncKey : public ::testing::TestWithParam<EncCase> {};

TEST_P(EncKey, KeyIsProtectedAndTheCertificateKeptOrNothingChanges) {
    const EncCase &c = GetParam();
    TempDir d;
    TestPki pki = make_test_pki(d.path());
    ASSERT_TRUE(pki.ok);
    const std::string before = slurp(pki.server_pem);
    PtySession t({"-ssldir", d.path() + "/certs", "-sslEncKey", pki.server_pem}, {}, d.path());
    ASSERT_TRUE(t.expect("Protect key with a passphrase?  y/n ")) << t.output();
    t.send_line(c.answer);
    for (const auto &typed : c.typed) {
        ASSERT_TRUE(t.expect("pass phrase:")) << t.output();
        t.send_line(typed);
    }
    ExitInfo e = t.wait();
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, c.status) << t.output();
    const std::string after = slurp(pki.server_pem);
    if (!c.encrypted) {
        EXPECT_EQ(after, before) << t.output();
        return;
    }
    EXPECT_NE(after.find("ENCRYPTED"), std::string::npos) << after;
    EXPECT_LT(after.find("PRIVATE KEY-----"), after.find("-----BEGIN CERTIFICATE-----"));
    EXPECT_EQ(cert_blocks(after), cert_blocks(before));
    EXPECT_EQ(run_shell("openssl pkey -in '" + pki.server_pem + "' -passin pass:" + c.typed[0] + " -noout"), 0);
    EXPECT_NE(run_shell("openssl pkey -in '" + pki.server_pem + "' -passin pass:wrong -noout 2>/dev/null"), 0);
    EXPECT_EQ(mode_of(pki.server_pem) & 077, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EncKey,
    ::testing::Values(EncCase{"yes", {"enc-secret", "enc-secret"}, "y", 0, true},
                      EncCase{"no", {}, "n", 0, false},
                      // The rewrite fails after the key was read: the file
                      // must still hold the key it held.
                      EncCase{"passphrases_differ", {"enc-secret", "other-secret"}, "Y", 1, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CertTools, ScriptsArePrintedBehindTheirHeadings) {
    RunResult r = run_tavelo({"-sslScripts"});
    EXPECT_EQ(r.exit.status, 0);
    const std::string sep(54, '=');
    const std::string ca_head = sep + "\ngenCA script for '-sslGenCA':\n\n";
    const std::string cert_head = sep + "\ngenCert script for '-sslGenCert', etc.:\n\n";
    size_t ca = r.out.find(ca_head + "#!/bin/sh\n");
    size_t cert = r.out.find(cert_head + "#!/bin/sh\n");
    ASSERT_NE(ca, std::string::npos) << r.out.substr(0, 300);
    ASSERT_NE(cert, std::string::npos);
    EXPECT_LT(ca, cert);
    // What is printed is what runs: the printed genCert makes a
    // certificate from a CA the printed genCA made.
    TempDir d;
    d.file("genCA.sh", r.out.substr(ca + ca_head.size(), cert - ca - ca_head.size()));
    d.file("genCert.sh", r.out.substr(cert + cert_head.size()));
    const std::string env = "HOME=" + d.path() + " BASE_DIR=" + d.path() + "/t ";
    EXPECT_EQ(run_shell("cd " + d.path() + " && " + env + "REQ_ARGS='-nodes -subj /CN=x' sh genCA.sh </dev/null" +
                        " >/dev/null 2>&1 && printf 'y\\ny\\n' | " + env +
                        "TYPE=server NAME=p GENCERT_NOPROMPT=1 REQ_ARGS='-subj /CN=p' sh genCert.sh >/dev/null 2>&1"),
              0);
    EXPECT_TRUE(verifies(d.path() + "/t/CA/cacert.pem", d.path() + "/t/server-p.crt"));
}

bool have(const char *prog) { return run_shell(std::string("command -v ") + prog + " >/dev/null 2>&1") == 0; }

// TigerVNC's viewer checks the server's certificate against the CA file it
// is given: the CA that signed it is trusted, another is not.
TEST(CertTools, TigerVncViewerTrustsAServerSignedByTheGeneratedCa) {
    if (!have("xtigervncviewer") || !have("Xvfb")) GTEST_SKIP() << "TigerVNC's viewer or Xvfb is not installed";
    TempDir d;
    const std::string certs = d.path() + "/certs", other = d.path() + "/other";
    std::string log;
    ASSERT_TRUE(make_quiet_ca(certs, &log)) << log;
    ASSERT_TRUE(make_quiet_ca(other, &log)) << log;
    RunResult r = run_tavelo({"-ssldir", certs, "-sslGenCert", "server"}, quiet_ca_opts("/CN=localhost", "y\ny\n"), 60);
    ASSERT_EQ(r.exit.status, 0) << r.out << r.err;
    x_display::XServer x;
    ASSERT_FALSE(x.display.empty()) << slurp(x.dir.path() + "/xvfb.log");
    const struct {
        const char *name;
        std::string ca;
        bool served;
    } rows[] = {
        {"signing_ca", certs + "/CA/cacert.pem", true},
        {"another_ca", other + "/CA/cacert.pem", false},
    };
    for (const auto &row : rows) {
        PortServer s({"-forever", "-shared", "-localhost", "-ssl", certs + "/server.pem"}, picture(d));
        ASSERT_TRUE(s.ready(30)) << s.proc.err();
        std::string vlog = d.path() + "/viewer-" + row.name + ".log";
        x_display::Child viewer({"xtigervncviewer", "-SecurityTypes", "X509None", "-X509CA", row.ca, "-geometry",
                                 "+0+0", "-RemoteResize=0", "-AutoSelect=0", "-FullColor=1",
                                 "localhost::" + std::to_string(s.port)},
                                {{"DISPLAY", x.display}, {"HOME", d.path()}}, vlog);
        bool shown = wait_until([&] { return x.shows_picture_somewhere(); }, row.served ? 20 : 6);
        EXPECT_EQ(shown, row.served) << row.name << "\n" << slurp(vlog) << "\n" << s.proc.err();
        // The sub-type is agreed before the handshake, so the line tells
        // nothing about the refused row.
        if (row.served) {
            EXPECT_NE(s.proc.err().find("SSL: VENCRYPT mode=260 accepted."), std::string::npos) << s.proc.err();
        }
        EXPECT_TRUE(s.stop().exited);
    }
}

}  // namespace
