// Unix logins sent in VeNCrypt's Plain sub-type to `tavelo -ssl -unixpw`:
// our own viewer sends the name and password inside the tunnel and meets
// the result, the picture (no login screen), the per-user options of the
// -unixpw list and the refusals, while other viewers go on being served.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/band_picture.h"
#include "support/files.h"
#include "support/login_viewer.h"
#include "support/process.h"
#include "support/throwaway_account.h"
#include "support/tls_relay.h"
#include "support/vencrypt_client.h"

namespace {

using namespace band_picture;

// The first whole frame is the desktop: a login screen drawn into the
// framebuffer would have blanked it.
bool shows_picture(const VencryptOutcome &o) { return shows_pixels(o.pixels, o.width, o.height); }

// Accepts any account whose password is "right".
const char *const kCheck = "read u; read p; [ \"$p\" = right ]";

// Every server gets a 4-second SSL_INIT_TIMEOUT, the limit that the silent viewer test measures
// against. The entries of extra are written afterwards, so one with the same name would replace
// it.
TaveloProcess::Options env(std::map<std::string, std::string> extra = {}) {
    TaveloProcess::Options o;
    o.env["SSL_INIT_TIMEOUT"] = "4";
    for (auto &kv : extra) o.env[kv.first] = kv.second;
    return o;
}

// tavelo -ssl TMP -unixpw LIST with the Plain sub-types on; keys of the
// viewers go to a file through -pipeinput.
struct PlainServer {
    // The order of these members matters. They are built from top to bottom, and the initializer
    // of s calls words(), which reads both dir and input_path, so s has to stay last.
    TempDir dir;
    std::string input_path = dir.path() + "/input.txt";
    PortServer s;
    PlainServer(std::vector<std::string> login_words, const TaveloProcess::Options &o = env())
        : s({"-forever", "-shared", "-localhost", "-ssl", "TMP", "-vencrypt", "plain:support"},
            words(login_words), o) {}
    // Besides building the argument list, this writes picture.raw into dir, so the file exists
    // before the server process is given its path. The login words of the test go after the
    // picture and pipe options.
    std::vector<std::string> words(std::vector<std::string> login) {
        std::vector<std::string> a = {"-rawfb", "map:" + dir.file("picture.raw", picture_bytes()) + "@64x48x32",
                                      "-pipeinput", "cat > " + input_path};
        a.insert(a.end(), login.begin(), login.end());
        return a;
    }
    // Searches everything the pipe has written so far. A true answer stays true, but a false one
    // may only mean that the key has not arrived yet, so callers poll it or look after a later key
    // has been seen.
    bool has_key(const std::string &tail) const {
        return slurp(input_path).find(tail) != std::string::npos;
    }
};

// A macro and not a function, because ASSERT_TRUE returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would go on without a server.
#define START_OR_FAIL(srv) ASSERT_TRUE((srv).s.ready(30)) << (srv).s.proc.err()

struct PlainRun {
    // Null when login() could not connect. Otherwise the connection passes to the caller, who can
    // send keys or fetch more frames on it after the login.
    std::unique_ptr<VencryptPeer> peer;
    VencryptOutcome o;
};

// Runs one login from connect to outcome. The default sub-type 262 is the one the server logs as
// rfbVencryptX509Plain.
PlainRun login(int port, const std::string &user, const std::string &pass, uint32_t subtype = 262,
          bool fetch = true) {
    PlainRun r;
    int fd = VencryptPeer::connect_loopback(port);
    // A failed connect is reported through stopped, like any later failure, so the test shows
    // where the login ended.
    if (fd < 0) {
        r.o.stopped = "connect";
        return r;
    }
    r.peer.reset(new VencryptPeer(fd));
    VencryptPlan plan;
    plan.subtype = subtype;
    plan.user = user;
    plan.pass = pass;
    plan.fetch_frame = fetch;
    r.o = run_vencrypt(*r.peer, plan, 20);
    return r;
}

// Builds an RFB KeyEvent: type 4, the down flag, two padding bytes and the keysym in big-endian
// order. Pressing 'v' gives 4 1 0 0 0 0 0 118. The braces make a string of exactly four bytes,
// zeros included.
std::string key_event(uint32_t keysym, bool down) {
    std::string m = {4, static_cast<char>(down ? 1 : 0), 0, 0};
    return m + be32_bytes(keysym);
}

TEST(VencryptPlainLogin, RightLoginsGetThePictureAndTheirOptionsFromTheList) {
    PlainServer srv({"-unixpw", "nobody,daemon:viewonly", "-unixpw_cmd", kCheck});
    START_OR_FAIL(srv);

    // daemon is view-only by the list: its key must not reach the desktop.
    PlainRun viewonly = login(srv.s.port, "daemon", "right");
    ASSERT_EQ(viewonly.o.stopped, "") << srv.s.proc.err();
    // Comparing vectors checks the order of the offer as well as its contents.
    EXPECT_EQ(viewonly.o.subtypes, (std::vector<uint32_t>{257, 262}));
    EXPECT_EQ(viewonly.o.security_result, 0);
    EXPECT_TRUE(shows_picture(viewonly.o)) << srv.s.proc.err();
    ASSERT_TRUE(viewonly.peer->write(key_event('v', true) + key_event('v', false)));

    // nobody has full access; its key goes through after daemon's was sent.
    PlainRun full = login(srv.s.port, "nobody", "right");
    ASSERT_EQ(full.o.stopped, "") << srv.s.proc.err();
    EXPECT_EQ(full.o.security_result, 0);
    EXPECT_TRUE(shows_picture(full.o));
    ASSERT_TRUE(full.peer->write(key_event('f', true) + key_event('f', false)));
    EXPECT_TRUE(wait_until([&] { return srv.has_key(" 102 f KeyPress"); }, 10)) << slurp(srv.input_path);
    // This must come after the wait above. Checked earlier, it would also pass while no key at all
    // had been handled. 118 is the keysym of 'v' in decimal, as 102 is that of 'f'.
    EXPECT_FALSE(srv.has_key(" 118 v KeyPress")) << slurp(srv.input_path);

    const std::string err = srv.s.proc.err();
    EXPECT_NE(err.find("vencrypt: client selected sub-type: 262 (rfbVencryptX509Plain)\n"), std::string::npos);
    EXPECT_NE(err.find("apply_opts: set unixname to: daemon\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("right\n"), std::string::npos);   // the password is logged nowhere
    EXPECT_TRUE(srv.s.stop().exited);
}

TEST(VencryptPlainLogin, RefusedLoginsGetResultOneAndTheReasonThenTheClose) {
    PlainServer srv({"-unixpw", "-unixpw_cmd", kCheck});
    START_OR_FAIL(srv);

    // A viewer already served keeps getting its updates meanwhile.
    PlainRun other = login(srv.s.port, "nobody", "right");
    ASSERT_EQ(other.o.stopped, "") << srv.s.proc.err();

    struct Row { const char *name, *user; std::string pass; };
    // kCheck says yes to any name with the password "right", so the second and third rows can only
    // be refused by the server itself. The two size rows are one byte over their limits, at 256
    // and 1025 bytes.
    const Row rows[] = {
        {"wrong password", "nobody", "wrong"},
        {"no such account", "tvl-no-such-user", "right"},
        {"name over 255 bytes", "", "right"},
        {"password over 1024 bytes", "nobody", std::string(1025, 'p')},
    };
    for (const Row &r : rows) {
        // An empty user in the table stands for the overlong name, which is built here.
        std::string user = *r.user ? r.user : std::string(256, 'u');
        PlainRun bad = login(srv.s.port, user, r.pass);
        EXPECT_EQ(bad.o.stopped, "refused") << r.name << "\n" << srv.s.proc.err();
        EXPECT_EQ(bad.o.security_result, 1) << r.name;
        // All the rows expect the same words, so a viewer cannot tell an unknown account from a
        // wrong password.
        EXPECT_EQ(bad.o.reason, "unixpw failed") << r.name;
        EXPECT_TRUE(bad.peer->sees_close(10)) << r.name;

        // This outcome has been through no handshake, so the picture size is filled in by hand
        // before a frame is fetched on the older connection.
        VencryptOutcome again;
        again.width = kW;
        again.height = kH;
        EXPECT_TRUE(fetch_whole_frame(*other.peer, again)) << r.name << " " << again.stopped;
    }
    EXPECT_EQ(srv.s.proc.err().find("wrong\n"), std::string::npos);
    EXPECT_TRUE(srv.s.stop().exited);
}

TEST(VencryptPlainLogin, AViewerSilentInsideTheTunnelHoldsUpNoOne) {
    PlainServer srv({"-unixpw", "-unixpw_cmd", kCheck});
    START_OR_FAIL(srv);

    // Chooses Plain, finishes TLS and then sends nothing.
    int fd = VencryptPeer::connect_loopback(srv.s.port);
    ASSERT_GE(fd, 0);
    VencryptPeer silent(fd);
    std::string b;
    // The handshake is done by hand so that it can be left halfway. Each && chain sends a reply
    // only after the server's bytes have been read. The RFB version line is 12 bytes long.
    ASSERT_TRUE(silent.read(12, &b) && silent.write("RFB 003.008\n"));
    // Three bytes are the count and two security types. 19 is VeNCrypt.
    ASSERT_TRUE(silent.read(3, &b) && silent.write(std::string(1, 19)));
    // The server's VeNCrypt version is answered with 0.2, given with its length because the first
    // byte is zero. Then come one byte of ack, one of count and two 4-byte sub-types.
    ASSERT_TRUE(silent.read(2, &b) && silent.write(std::string("\0\2", 2)) && silent.read(1 + 1 + 8, &b));
    ASSERT_TRUE(silent.write(be32_bytes(262)) && silent.read(1, &b));
    ASSERT_TRUE(silent.start_tls(false));
    // Half a login, then nothing.
    ASSERT_TRUE(silent.write(be32_bytes(6)));

    // The clock starts once the silent viewer has sent only the first of the two lengths that open
    // a Plain login. A server that waited for the rest would add most of the 4 seconds to this
    // login.
    auto start = std::chrono::steady_clock::now();
    PlainRun next = login(srv.s.port, "nobody", "right");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(next.o.stopped, "") << srv.s.proc.err();
    EXPECT_TRUE(shows_picture(next.o));
    EXPECT_LT(took, 4.0) << "the silent viewer held the server";   // its limit is 4 s
    EXPECT_TRUE(silent.sees_close(15)) << srv.s.proc.err();
    EXPECT_TRUE(srv.s.stop().exited);
}

TEST(VencryptPlainLogin, PlainOverAnonymousDiffieHellmanNeedsItsOwnOptIn) {
    struct Row { const char *name; std::map<std::string, std::string> env; std::vector<uint32_t> offered; };
    const Row rows[] = {
        {"default", {}, {257, 262}},
        {"opted in", {{"TAVELO_VENCRYPT_PLAIN_OVER_ANON_DH", "1"}}, {259, 262}},
    };
    for (const Row &r : rows) {
        PlainServer srv({"-unixpw", "-unixpw_cmd", kCheck}, env(r.env));
        START_OR_FAIL(srv);
        uint32_t anon_plain = 259;
        // Both rows ask for 259, even though the default server does not offer it. That shows the
        // choice itself is refused, not merely left out of the list.
        PlainRun run = login(srv.s.port, "nobody", "right", anon_plain);
        EXPECT_EQ(run.o.subtypes, r.offered) << r.name;
        // The expected offer also picks the branch: {259, 262} means a full login, {257, 262} a
        // refusal.
        if (r.offered[0] == anon_plain) {
            EXPECT_EQ(run.o.stopped, "") << r.name << "\n" << srv.s.proc.err();
            // rfind with position 0 can match only at the start, and OpenSSL cipher names for
            // anonymous Diffie-Hellman begin with ADH-.
            EXPECT_EQ(run.o.cipher.rfind("ADH-", 0), 0u) << run.o.cipher;
            EXPECT_TRUE(shows_picture(run.o)) << r.name;
        } else {
            // The run ends at the answer to the choice, which comes before TLS, so neither name
            // nor password has been sent.
            EXPECT_EQ(run.o.stopped, "sub-type ack") << r.name;
            EXPECT_NE(srv.s.proc.err().find("vencrypt: client selected invalid sub-type: 259\n"), std::string::npos);
        }
        EXPECT_TRUE(srv.s.stop().exited);
    }
}

TEST(VencryptPlainLogin, SuChecksAThrowawayAccount) {
    ThrowawayAccount account("Plain-pw-42");
    if (!account.made()) GTEST_SKIP() << "needs root to make an account";
    // There is no -unixpw_cmd here, so the password is checked through su, as the log lines below
    // confirm.
    PlainServer srv({"-unixpw"});
    START_OR_FAIL(srv);
    PlainRun good = login(srv.s.port, account.name(), account.password());
    EXPECT_EQ(good.o.stopped, "") << srv.s.proc.err();
    EXPECT_TRUE(shows_picture(good.o));
    good.peer.reset();

    PlainRun bad = login(srv.s.port, account.name(), "Plain-pw-43");
    EXPECT_EQ(bad.o.security_result, 1) << srv.s.proc.err();
    EXPECT_EQ(bad.o.reason, "unixpw failed");
    const std::string err = srv.s.proc.err();
    EXPECT_NE(err.find("unixpw_verify: su_verify login for '" + account.name() + "' succeeded.\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("unixpw_verify: su_verify login for '" + account.name() + "' failed.\n"), std::string::npos);
    EXPECT_TRUE(srv.s.stop().exited);
}

// -unixpw without -ssl: the server turns TLS on itself unless the viewer
// comes through SSH; either way an RFB viewer meets the login prompt.
TEST(UnixpwEncryption, UnixpwTurnsOnTlsUnlessInAnSshSession) {
    constexpr int W = 640, H = 480;
    constexpr uint32_t kDesktop = 0x336699;
    std::string desktop;
    // Each pixel is kDesktop with its lowest byte first: 0x336699 becomes 99 66 33 00. The length
    // 4 is needed to keep the last zero byte.
    for (int k = 0; k < W * H; k++) desktop += std::string("\x99\x66\x33\x00", 4);
    struct Row { const char *name, *ssh, *log_line; bool tls; };
    const Row rows[] = {
        {"no ssh", "", "set -ssl in -unixpw mode.\n", true},
        {"ssh session", "10.1.1.1 50000 10.1.1.2 22", "Skipping -ssl/-stunnel constraint in -unixpw mode,\n", false},
    };
    for (const Row &r : rows) {
        TempDir d;
        // Both rows set SSH_CONNECTION themselves, so the case does not depend on the session the
        // tests are run from.
        TaveloProcess::Options o = env({{"SSH_CONNECTION", r.ssh}});
        PortServer s({"-forever", "-localhost"},
                     {"-rawfb", "map:" + d.file("fb.raw", desktop) + "@640x480x32", "-unixpw_cmd", kCheck}, o);
        ASSERT_TRUE(s.ready(30)) << r.name << "\n" << s.proc.err();
        EXPECT_NE(s.proc.err().find(r.log_line), std::string::npos) << r.name << "\n" << s.proc.err();

        // Declared before the viewer, so it is destroyed after it and the relay outlives the
        // connection running through it.
        std::unique_ptr<TlsRelay> tls;
        if (r.tls) tls.reset(new TlsRelay(s.port));
        LoginViewer v(tls ? tls->port() : s.port);
        ASSERT_TRUE(v.ok()) << r.name << "\n" << s.proc.err();
        ASSERT_TRUE(v.wait_row(0, "login:")) << r.name << "\n" << s.proc.err();
        // One handshake proves that the prompt came over TLS and that the viewer did not reach the
        // server some other way.
        if (tls) EXPECT_EQ(tls->handshakes(), 1) << r.name;
        v.type("nobody");
        v.tap(0xff0d);
        ASSERT_TRUE(v.wait_row(1, "Password:")) << r.name;
        v.type("right");
        v.tap(0xff0d);
        // The pixel at (320, 160) taking the desktop colour shows that the login was accepted and
        // the real picture is being served.
        EXPECT_EQ(v.pump([&] { return v.at(W / 2, H / 3) == kDesktop; }, 15), PumpEnd::met)
            << r.name << "\n" << v.prompt_row(2);
        EXPECT_TRUE(s.stop().exited) << r.name;
    }
}

}  // namespace
