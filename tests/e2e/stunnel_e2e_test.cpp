// -stunnel as its users meet it: Debian's stunnel4 in front of a serving
// tavelo, reached by openssl s_client and by our viewer through a TLS
// relay; the saved certificate, viewer certificates, the death of stunnel,
// and the form stunnel is started with, seen through a stand-in program.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/band_picture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/shared_lock.h"
#include "support/tls_relay.h"
#include "support/viewer.h"

namespace {

using namespace band_picture;

bool have_stunnel() { return run_shell("command -v stunnel4 >/dev/null 2>&1 || command -v stunnel >/dev/null 2>&1") == 0; }

#define NEED_STUNNEL() \
    if (!have_stunnel()) GTEST_SKIP() << "stunnel4 is not installed (scripts/install-deps.sh installs it)"

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// stunnel on loopback only: the tests never listen on other addresses.
TaveloProcess::Options loopback(std::map<std::string, std::string> more = {}) {
    TaveloProcess::Options o;
    o.env = std::move(more);
    o.env["STUNNEL_LISTEN"] = "127.0.0.1";
    return o;
}

// Every stunnel server takes an internal port from 5950 up: servers of
// parallel tests would race for the same one.
struct StunnelServer {
    SharedResourceLock lock{"stunnel-internal-ports"};
    PortServer s;
    StunnelServer(const TempDir &d, std::vector<std::string> words, const TaveloProcess::Options &o = loopback())
        : s({"-forever", "-shared"}, join(words, picture(d)), o) {}
};

std::string s_client(int port, const std::string &extra, const TempDir &d) {
    std::string out = d.path() + "/s_client.out";
    // Standard input ends a second after the handshake began, which ends
    // s_client after it has shown what the server sent.
    run_shell("sleep 1 | openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -quiet -no_ign_eof " +
                  extra + " > " + out + " 2>&1",
              20);
    return slurp(out);
}

int logged_number(const std::string &text, const std::string &before) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(before + "([0-9]+)")) ? std::stoi(m[1]) : -1;
}

// What a plain connection to the port is sent within the time.
std::string greeting_within(int port, double seconds) {
    int fd = connect_loopback_port(port);
    if (fd < 0) return "(no connection)";
    std::string got;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) > 0) {
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
    close(fd);
    return got;
}

struct LoopMode {
    const char *name;
    std::vector<std::string> words;
};
void PrintTo(const LoopMode &m, std::ostream *os) { *os << m.name; }

class StunnelViewers : public ::testing::TestWithParam<LoopMode> {};

TEST_P(StunnelViewers, TlsViewersAreServedThroughStunnelAndPlainOnesAreNot) {
    NEED_STUNNEL();
    TempDir d;
    StunnelServer st(d, join({"-stunnel", "TMP"}, GetParam().words));
    PortServer &s = st.s;
    ASSERT_TRUE(s.ready(30)) << s.proc.err();
    // stunnel has the public port; the library an internal one.
    EXPECT_NE(s.proc.out().find("SSLPORT=" + std::to_string(s.port) + "\n"), std::string::npos) << s.proc.out();
    int internal = logged_number(s.proc.out(), "PORT=");
    EXPECT_GE(internal, 5950);
    EXPECT_LE(internal, 5999);
    EXPECT_NE(s.proc.err().find("starting ssl tunnel: "), std::string::npos);

    std::string got = s_client(s.port, "", d);
    EXPECT_NE(got.find("RFB 003.008"), std::string::npos) << got;

    TlsRelay relay(s.port);
    ViewerFrame f = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\n" << relay.last_error() << "\n" << s.proc.err();
    // Two at once.
    ViewerSession held(relay.port(), 15);
    ASSERT_TRUE(held.ok()) << held.error();
    ViewerFrame second = fetch_frame(relay.port(), 15);
    EXPECT_TRUE(shows_picture(second)) << second.error;
    held.pump(0.3);

    // A plain viewer on the public port meets stunnel waiting for TLS: no
    // RFB greeting ever reaches it.
    EXPECT_EQ(greeting_within(s.port, 3.0), "");
    EXPECT_TRUE(s.stop().exited);
    // The temporary certificate went soon after stunnel read it.
    EXPECT_EQ(s.proc.err().find("could not create temporary"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Loops, StunnelViewers,
                         ::testing::Values(LoopMode{"main_loop", {}}, LoopMode{"threads", {"-threads"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Stunnel, ServerEndsWhenStunnelDies) {
    NEED_STUNNEL();
    TempDir d;
    StunnelServer st(d, {"-stunnel", "TMP"});
    PortServer &s = st.s;
    ASSERT_TRUE(s.ready(30)) << s.proc.err();
    int pid = logged_number(s.proc.err(), "stunnel pid is: ");
    ASSERT_GT(pid, 0) << s.proc.err();
    kill(pid, SIGKILL);
    ExitInfo e = s.proc.wait(15);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(s.proc.err().find("stunnel subprocess " + std::to_string(pid) + " died.\n"), std::string::npos)
        << s.proc.err();
}

TEST(Stunnel, SavedCertificateIsMadeOnceAndViewerCertificatesAreChecked) {
    NEED_STUNNEL();
    TempDir d;
    TestPki pki = make_test_pki(d.path());
    ASSERT_TRUE(pki.ok);
    const std::string certs = d.path() + "/certs";
    const std::string saved_crt = certs + "/server.crt";
    {
        StunnelServer st(d, {"-ssldir", certs, "-stunnel", "-sslverify", pki.ca_cert});
        PortServer &s = st.s;
        ASSERT_TRUE(s.ready(40)) << s.proc.err();
        // The saved certificate: made on first use, its key private, and it is
        // what stunnel shows.
        ASSERT_TRUE(path_exists(certs + "/server.pem")) << s.proc.err();
        struct stat sb;
        ASSERT_EQ(stat((certs + "/server.pem").c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 077, 0u);
        EXPECT_NE(s.proc.out().find("Protect key with a passphrase?"), std::string::npos);

        std::string got = s_client(s.port, "-CAfile '" + saved_crt + "' -verify_return_error -cert '" + pki.signed_cert +
                                               "' -key '" + pki.signed_key + "'",
                                   d);
        EXPECT_NE(got.find("RFB 003.008"), std::string::npos) << got;

        const struct {
            const char *name;
            std::string cert, key;
            bool served;
        } rows[] = {
            {"signed by the authority", pki.signed_cert, pki.signed_key, true},
            {"self-signed", pki.unsigned_cert, pki.unsigned_key, false},
            {"no certificate", "", "", false},
        };
        for (const auto &r : rows) {
            TlsRelay relay(s.port, TlsRelay::Role::Client, r.cert, r.key);
            ViewerFrame f = fetch_frame(relay.port(), 10);
            EXPECT_EQ(shows_picture(f), r.served) << r.name << ": " << f.error << "\n" << relay.last_error();
    }
    EXPECT_TRUE(s.stop().exited);
    }

    // The next run uses the same certificate without asking anything.
    const std::string before = slurp(saved_crt);
    StunnelServer again(d, {"-ssldir", certs, "-stunnel"});
    ASSERT_TRUE(again.s.ready(30)) << again.s.proc.err();
    EXPECT_EQ(slurp(saved_crt), before);
    EXPECT_EQ(again.s.proc.out().find("Protect key with a passphrase?"), std::string::npos);
    std::string got = s_client(again.s.port, "-CAfile '" + saved_crt + "' -verify_return_error", d);
    EXPECT_NE(got.find("RFB 003.008"), std::string::npos) << got;
    EXPECT_TRUE(again.s.stop().exited);
}

// A stand-in for stunnel that says it is a given version and writes down
// how it was started: its arguments, and the configuration text it was
// handed by descriptor.
std::string fake_stunnel(const TempDir &d, const std::string &version, bool stays) {
    std::string seen = d.path() + "/seen";
    std::string text = "#!/bin/sh\n"
                       "case \"$1\" in -version|-V) echo \"stunnel " + version + " on x86_64-pc-linux-gnu\"; exit 0;; esac\n"
                       "echo \"$@\" > '" + seen + ".args'\n"
                       "if [ \"$1\" = -fd ]; then eval \"cat <&$2\" > '" + seen + ".conf'; fi\n";
    text += stays ? "exec sleep 60\n" : "exit 1\n";
    std::string path = d.file("stunnel-standin", text);
    chmod(path.c_str(), 0755);
    return path;
}

TEST(StunnelForm, FollowsTheVersionOfTheProgramFound) {
    const struct {
        const char *name;
        const char *version;
        const char *option;
        bool config_file;
    } rows[] = {
        {"stunnel5_for_stunnel", "5.68", "-stunnel", true},
        // Debian's stunnel4 is version 5: it has no version-3 command line.
        {"stunnel5_for_stunnel3", "5.68", "-stunnel3", true},
        {"stunnel3_for_stunnel3", "3.26", "-stunnel3", false},
    };
    for (const auto &r : rows) {
        TempDir d;
        std::string prog = fake_stunnel(d, r.version, true);
        StunnelServer st(d, {r.option, "TMP"}, loopback({{"STUNNEL_PROG", prog}}));
        ASSERT_TRUE(st.s.ready(30)) << r.name << "\n" << st.s.proc.err();
        int internal = logged_number(st.s.proc.out(), "PORT=");
        std::string args = slurp(d.path() + "/seen.args");
        const std::string pub = std::to_string(st.s.port), in = std::to_string(internal);
        if (r.config_file) {
            std::string conf = slurp(d.path() + "/seen.conf");
            EXPECT_EQ(args.rfind("-fd ", 0), 0u) << r.name << ": " << args;
            EXPECT_NE(conf.find("foreground = yes\npid =\ncert = "), std::string::npos) << r.name << conf;
            EXPECT_NE(conf.find("[tavelo_stunnel]\naccept = 127.0.0.1:" + pub + "\nconnect = " + in + "\n"),
                      std::string::npos)
                << r.name << "\n" << conf;
        } else {
            EXPECT_EQ(args.rfind("-f -d " + pub + " -r " + in + " -P none -p /", 0), 0u) << r.name << ": " << args;
            EXPECT_FALSE(path_exists(d.path() + "/seen.conf"));
        }
        EXPECT_TRUE(st.s.stop().exited) << r.name;
    }
}

TEST(StunnelForm, StartUpFailuresEndTheServer) {
    TempDir pki_dir;
    TestPki pki = make_test_pki(pki_dir.path());
    ASSERT_TRUE(pki.ok);
    const struct {
        const char *name;
        const char *version;
        bool stays;
        std::vector<std::string> words;
        const char *says;
    } rows[] = {
        {"exits_at_once", "5.68", false, {"-stunnel", "TMP"}, "failed to start stunnel.\n"},
        {"crl_with_stunnel3", "3.26", true, {"-stunnel3", "TMP", "-sslCRL", pki.crl},
         "stunnel: stunnel3 does not support CRL. "},
        {"missing_crl", "5.68", true, {"-stunnel", "TMP", "-sslCRL", "/nonexistent/crl.pem"},
         "stunnel: /nonexistent/crl.pem does not exist.\n"},
        {"nocmds", "5.68", true, {"-nocmds", "-stunnel", "TMP"},
         "start_stunnel: cannot run external commands in -nocmds mode:\n"},
    };
    for (const auto &r : rows) {
        TempDir d;
        std::string prog = fake_stunnel(d, r.version, r.stays);
        StunnelServer st(d, r.words, loopback({{"STUNNEL_PROG", prog}}));
        ExitInfo e = st.s.proc.wait(30);
        EXPECT_TRUE(e.exited) << r.name;
        EXPECT_EQ(e.status, 1) << r.name;
        EXPECT_NE(st.s.proc.err().find(r.says), std::string::npos) << r.name << "\n" << st.s.proc.err();
        EXPECT_EQ(st.s.proc.out().find("PORT="), std::string::npos) << r.name;
    }
}

// A public port inside the internal range is never also the internal one.
TEST(StunnelForm, PublicPortInTheInternalRangeIsNotForwardedToItself) {
    TempDir d;
    SharedResourceLock lock("stunnel-internal-ports");
    std::string prog = fake_stunnel(d, "5.68", true);
    TaveloProcess p(join({"-rfbport", "5950", "-forever", "-stunnel", "TMP"}, picture(d)),
                    loopback({{"STUNNEL_PROG", prog}}));
    ASSERT_TRUE(p.wait_for_out("PORT=", 30)) << p.err();
    std::string conf = slurp(d.path() + "/seen.conf");
    EXPECT_NE(conf.find("accept = 127.0.0.1:5950\n"), std::string::npos) << conf;
    int internal = logged_number(conf, "connect = ");
    EXPECT_GT(internal, 5950) << conf;
    EXPECT_NE(p.out().find("PORT=" + std::to_string(internal) + "\n"), std::string::npos) << p.out();
    p.signal(SIGINT);
    EXPECT_TRUE(p.wait(10).exited);
}

}  // namespace
