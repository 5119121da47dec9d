// The clear-text VeNCrypt and anonymous-TLS exchange a TLS helper plays,
// run in-process over a socket pair with our test viewer on the other end,
// then the TLS handshake with the context openssl_init made; and the
// sub-type's authentication on a LibVNCServer client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "ssl/ssl.h"
#include "support/library_client.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/vencrypt_client.h"

namespace {

// A self-signed server certificate made once with openssl(1).
struct ServerPem {
    // The commands are chained with &&, so ok is true only if each one succeeded. Certificate and
    // unencrypted key end up in one file, because openssl_pem names a single path for both.
    ServerPem() {
        std::string d = dir.path();
        ok = system(("cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=vencrypt-test "
                     "-keyout k.pem -out c.pem -days 2 >/dev/null 2>&1 && cat c.pem k.pem > server.pem")
                        .c_str()) == 0;
    }
    std::string path() const { return dir.path() + "/server.pem"; }
    TempDir dir;
    bool ok = false;
};

ServerPem &server_pem() {
    // The static is built on the first call and shared afterwards, so key generation is paid for
    // once and only when a test needs a context.
    static ServerPem p;
    return p;
}

// SetUp saves all of these. HOME and RANDFILE are then pointed into a temporary directory and the
// others are unset, so the caller's environment cannot change the outcome.
const char *const kEnv[] = {"SSL_INIT_TIMEOUT", "TAVELO_ENABLE_VENCRYPT_PLAIN_LOGIN",
                            "TAVELO_VENCRYPT_PLAIN_OVER_ANON_DH", "TAVELO_DEBUG_TLSPLAIN", "HOME",
                            "RANDFILE"};

// Saves and restores every setting, environment variable and piece of
// state the exchange and the context read or change.
class Vencrypt : public ::testing::Test {
protected:
    void SetUp() override {
        // The values are assigned by position, so their order must match the members of s_ below.
        // A setting added to one list must be added at the same place in the other, and to
        // TearDown.
        s_ = {vencrypt_mode, anontls_mode, vencrypt_kx, vencrypt_enable_plain_login, unixpw,
              ssl_client_mode, quiet, ssl_verify, openssl_pem, client_connect, last_https, screen, ctx};
        // A variable that was unset gets no entry in env_, and TearDown takes a missing entry as
        // the order to unset it.
        for (const char *e : kEnv)
            if (const char *v = getenv(e)) env_[e] = v;
        setenv("HOME", home.path().c_str(), 1);
        setenv("RANDFILE", (home.path() + "/rnd").c_str(), 1);
        for (const char *e : kEnv)
            if (strcmp(e, "HOME") && strcmp(e, "RANDFILE")) unsetenv(e);
        quiet = 1;
        ctx = nullptr;
        last_https = 0;
        client_connect = nullptr;
        ssl_verify = nullptr;
        unixpw = 0;
        ssl_client_mode = 0;
        // Tests close one end of a socket pair while the other side may still write. Ignoring
        // SIGPIPE turns that into a failed write and keeps the signal from killing the test
        // program.
        saved_pipe_ = signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        // The test's own context is freed before ctx gets its saved value back, as the pointer
        // would be lost otherwise. A test that frees it earlier must set ctx to null.
        if (ctx) SSL_CTX_free(ctx);
        ERR_clear_error();
        vencrypt_mode = s_.vencrypt_mode;
        anontls_mode = s_.anontls_mode;
        vencrypt_kx = s_.vencrypt_kx;
        vencrypt_enable_plain_login = s_.plain;
        unixpw = s_.unixpw;
        ssl_client_mode = s_.client_mode;
        quiet = s_.quiet;
        ssl_verify = s_.verify;
        openssl_pem = s_.pem;
        client_connect = s_.connect;
        last_https = s_.last_https;
        screen = s_.screen;
        ctx = s_.ctx;
        for (const char *e : kEnv) {
            auto it = env_.find(e);
            if (it == env_.end()) unsetenv(e);
            else setenv(e, it->second.c_str(), 1);
        }
        signal(SIGPIPE, saved_pipe_);
    }

    // The context with the server certificate, as -ssl PEM makes it.
    void make_context() {
        // A failed ASSERT here leaves only this function, not the test that called it.
        ASSERT_TRUE(server_pem().ok) << "openssl(1) could not make the test certificate";
        pem_ = server_pem().path();
        // openssl_pem points into pem_, a member, so the path stays valid for the whole test.
        openssl_pem = pem_.data();
        openssl_init(0);
        ASSERT_NE(ctx, nullptr);
    }
    // Passwords count as installed when the screen has password data.
    void install_passwords(const char *pw) {
        // Only authPasswdData is filled in; everything else in this screen is zero. It is enough
        // for building the offered lists and does not stand for a working server.
        memset(&fake_screen_, 0, sizeof fake_screen_);
        passwords_[0] = const_cast<char *>(pw);
        fake_screen_.authPasswdData = passwords_;
        screen = &fake_screen_;
    }

    TempDir home;

private:
    struct {
        int vencrypt_mode, anontls_mode, vencrypt_kx, plain, unixpw, client_mode, quiet;
        char *verify, *pem, *connect;
        double last_https;
        rfbScreenInfoPtr screen;
        SSL_CTX *ctx;
    } s_{};
    std::map<std::string, std::string> env_;
    std::string pem_;
    rfbScreenInfo fake_screen_{};
    char *passwords_[2] = {nullptr, nullptr};
    void (*saved_pipe_)(int) = SIG_DFL;
};

// The helper's end of a socket pair: check_vnc_tls_mode in its own thread,
// then (when asked and allowed) the server's TLS handshake and one greeting
// through the tunnel. The helper's end closes when it is done, as the
// helper's exit would close it.
class Helper {
public:
    // The constructor makes the socket pair, gives one end to the viewer and starts the thread on
    // the other. Without handshake the thread ends right after the clear-text exchange.
    explicit Helper(bool handshake = false) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        viewer = std::make_unique<VencryptPeer>(sv[1]);
        int mine = sv[0];
        thread_ = std::thread([this, mine, handshake] {
            // The same descriptor serves for reading and writing. The results are plain members,
            // written by this thread, so a test may read them only after result() has joined it.
            result_ = check_vnc_tls_mode(mine, mine, &vencrypt_selected, &anontls_selected);
            if (result_ && handshake) {
                SSL *s = SSL_new(ctx);
                SSL_set_fd(s, mine);
                // Set only if both the handshake and the complete 6-byte greeting succeeded.
                tls_ok_ = SSL_accept(s) == 1 && SSL_write(s, "tunnel", 6) == 6;
                SSL_shutdown(s);
                SSL_free(s);
            }
            // Closing comes before done_ is set, so the viewer's end reports end of stream once
            // the helper counts as finished.
            close(mine);
            done_ = true;
        });
    }
    ~Helper() {
        // Closing the viewer's end first wakes a helper that is still waiting for input; joining
        // first could block for as long as that wait lasts. A test left early by a failed ASSERT
        // is cleaned up this way too.
        viewer.reset();
        if (thread_.joinable()) thread_.join();
    }
    // The helper's answer; one that is still busy after 10 s has hung (it
    // is freed by closing the viewer's end) and counts as a failure.
    bool result() {
        // Polls up to 1000 times for 10 ms, about 10 s in total, because std::thread has no join
        // with a time limit.
        for (int k = 0; k < 1000 && !done_; k++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        bool hung = !done_;
        if (hung) viewer.reset();
        // The join is unconditional, and joining twice throws, so result() may be called once per
        // Helper. After it, the destructor finds nothing left to join.
        thread_.join();
        EXPECT_FALSE(hung) << "the helper did not end by itself";
        return result_ && !hung;
    }
    bool tls_ok() const { return tls_ok_; }
    std::unique_ptr<VencryptPeer> viewer;
    // Starting at -1, a value no test expects, shows whether check_vnc_tls_mode really stored its
    // answer.
    int vencrypt_selected = -1, anontls_selected = -1;

private:
    std::thread thread_;
    bool result_ = false, tls_ok_ = false;
    // Atomic because result() polls it while the thread is still running; the other members are
    // read after the join.
    std::atomic<bool> done_{false};
};

// Builds a message from byte values. The length is kept in the string, so zero bytes, common in
// this protocol, do not end it.
std::string bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

// ---- the offered lists ------------------------------------------------------------------

struct ListRow {
    // One combination of settings and the lists it must produce. A null environment string leaves
    // that variable unset, which is not the same as "0".
    const char *name;
    int vencrypt, anontls, kx;
    bool verify, passwords, plain_setting, unixpw;
    const char *plain_env, *anon_plain_env;
    std::vector<int> types;
    std::vector<uint32_t> subtypes;   // when 19 is offered
};

// Makes googletest print the row's name instead of a dump of its bytes.
void PrintTo(const ListRow &r, std::ostream *os) { *os << r.name; }

class VencryptLists : public Vencrypt, public ::testing::WithParamInterface<ListRow> {};

TEST_P(VencryptLists, ViewerSeesTheTypesAndSubTypesTheSettingsOffer) {
    const ListRow &r = GetParam();
    vencrypt_mode = r.vencrypt;
    anontls_mode = r.anontls;
    vencrypt_kx = r.kx;
    char verify[] = "/nonexistent/ca.crt";
    ssl_verify = r.verify ? verify : nullptr;
    if (r.passwords) install_passwords("secret");
    vencrypt_enable_plain_login = r.plain_setting;
    unixpw = r.unixpw;
    if (r.plain_env) setenv("TAVELO_ENABLE_VENCRYPT_PLAIN_LOGIN", r.plain_env, 1);
    if (r.anon_plain_env) setenv("TAVELO_VENCRYPT_PLAIN_OVER_ANON_DH", r.anon_plain_env, 1);
    // Declared before the Helper and therefore destroyed after it, so the capture is still in
    // place until the helper's thread, which writes to the log, has been joined. The other tests
    // keep this order.
    LogCapture log;
    Helper h;
    VencryptPeer &v = *h.viewer;
    std::string b;
    // The server side greets first. The viewer stays silent until then, because the helper first
    // listens for a client that starts TLS at once.
    ASSERT_TRUE(v.read(12, &b));
    EXPECT_EQ(b, "RFB 003.008\n");
    ASSERT_TRUE(v.write("RFB 003.008\n"));
    ASSERT_TRUE(v.read(1, &b));
    // The byte just read is the number of types; that many one-byte types follow.
    std::string types;
    ASSERT_TRUE(v.read(static_cast<unsigned char>(b[0]), &types));
    std::vector<int> got(types.begin(), types.end());
    EXPECT_EQ(got, r.types);
    // Entered if type 19 is expected or was actually offered, so the row with an offered but empty
    // sub-type list is checked as well.
    if (!r.subtypes.empty() || std::find(got.begin(), got.end(), 19) != got.end()) {
        ASSERT_TRUE(v.write(bytes({19})));
        ASSERT_TRUE(v.read(2, &b));
        // The helper announces VeNCrypt version 0.2 and the viewer answers with the same. A status
        // byte and the number of sub-types come next.
        EXPECT_EQ(b, bytes({0, 2}));
        ASSERT_TRUE(v.write(bytes({0, 2})));
        ASSERT_TRUE(v.read(2, &b));
        EXPECT_EQ(b[0], 0);   // version accepted
        std::vector<uint32_t> subs;
        const int m = static_cast<unsigned char>(b[1]);
        for (int k = 0; k < m; k++) {
            // Each sub-type is a 4-byte big-endian number, unlike the one-byte types above.
            ASSERT_TRUE(v.read(4, &b));
            subs.push_back(be32_of(b));
        }
        EXPECT_EQ(subs, r.subtypes);
        // No sub-type: the helper gives up and closes.
        ASSERT_TRUE(v.write(be32_bytes(0)));
        EXPECT_TRUE(v.sees_close());
        EXPECT_FALSE(h.result());
        EXPECT_EQ(count_lines("vencrypt: client selected no sub-type, closing connection.\n"), 1u);
    } else {
        // Without VeNCrypt there is no second list to read. The viewer leaves before choosing a
        // type, which the helper must report as a failure.
        h.viewer.reset();
        EXPECT_FALSE(h.result());
    }
}

// The first three numbers are vencrypt_mode, anontls_mode and vencrypt_kx. Sub-types 257 to 259
// use anonymous TLS and 260 to 262 the certificate, each in the order none, VNC password, plain
// login. With kx 0 both groups are offered, with 1 only the certificate group, and ssl_verify
// removes the anonymous group along with type 18. Where kx 2 meets ssl_verify nothing remains, so
// type 19 has an empty list.
const ListRow kListRows[] = {
    {"defaults", 1, 1, 0, false, false, false, false, nullptr, nullptr, {19, 18}, {257, 260}},
    {"passwords", 1, 1, 0, false, true, false, false, nullptr, nullptr, {19, 18}, {258, 261}},
    {"nodh_anontls_never", 1, 0, 1, false, false, false, false, nullptr, nullptr, {19}, {260}},
    {"nodh_passwords", 1, 0, 1, false, true, false, false, nullptr, nullptr, {19}, {261}},
    {"sslverify_nox509", 1, 1, 2, true, false, false, false, nullptr, nullptr, {19}, {}},
    {"sslverify_no_anon", 1, 1, 0, true, false, false, false, nullptr, nullptr, {19}, {260}},
    {"vencrypt_only", 2, 1, 0, false, false, false, false, nullptr, nullptr, {19}, {257, 260}},
    {"anontls_only", 1, 2, 0, false, false, false, false, nullptr, nullptr, {18}, {}},
    {"anontls_force", 1, 3, 0, false, false, false, false, nullptr, nullptr, {18}, {}},
    {"vencrypt_force_beats_anontls_force", 3, 3, 0, false, false, false, false, nullptr, nullptr, {19}, {257, 260}},
    {"anontls_only_with_sslverify", 1, 2, 0, true, false, false, false, nullptr, nullptr, {19}, {260}},
    {"vencrypt_never", 0, 1, 0, false, false, false, false, nullptr, nullptr, {18}, {}},
    // Plain is offered over the server certificate only, unless opted in.
    {"plain_login", 1, 1, 0, false, false, true, true, nullptr, nullptr, {19, 18}, {257, 262}},
    {"plain_login_anon_opt_in", 1, 1, 0, false, false, true, true, nullptr, "1", {19, 18}, {259, 262}},
    {"plain_login_needs_unixpw", 1, 1, 0, false, false, true, false, nullptr, "1", {19, 18}, {257, 260}},
    {"plain_env_replaces_setting_off", 1, 1, 0, false, false, true, true, "0", nullptr, {19, 18}, {257, 260}},
    {"plain_env_replaces_setting_on", 1, 1, 0, false, false, false, true, "1", nullptr, {19, 18}, {257, 262}},
    {"passwords_beat_plain", 1, 1, 0, false, true, true, true, nullptr, "1", {19, 18}, {258, 261}},
};

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, VencryptLists, ::testing::ValuesIn(kListRows),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- versions, choices and refusals -------------------------------------------------------

TEST_F(Vencrypt, ViewerVersionsBelowThreeEightAreRefused) {
    struct Row { const char *version; bool accepted; const char *line; };
    // The minor version may be anything from 8 upwards, but the major version must be 3. The HTTP
    // text is cut to 12 bytes, the length of an RFB version, so the helper receives a full message
    // that is no version at all.
    const Row rows[] = {
        {"RFB 003.008\n", true, "check_vnc_tls_mode: version: 3.8\n"},
        {"RFB 003.009\n", true, "check_vnc_tls_mode: version: 3.9\n"},
        {"RFB 003.889\n", true, "check_vnc_tls_mode: version: 3.889\n"},
        {"RFB 003.007\n", false, "check_vnc_tls_mode: invalid version: 'RFB 003.007\n'\n"},
        {"RFB 004.008\n", false, "check_vnc_tls_mode: invalid version: 'RFB 004.008\n'\n"},
        {"GET / HTTP/1", false, "check_vnc_tls_mode: abnormal handshake: 'GET / HTTP/1'\nbytes: "},
    };
    for (const auto &r : rows) {
        LogCapture log;
        Helper h;
        std::string b;
        ASSERT_TRUE(h.viewer->read(12, &b)) << r.version;
        ASSERT_TRUE(h.viewer->write(r.version));
        if (r.accepted) {
            ASSERT_TRUE(h.viewer->read(3, &b)) << r.version;
            // The reply is the number of types followed by the types: 2, then 19 and 18. The
            // viewer leaves here, so result() is false for accepted versions too, and the log line
            // tells the cases apart.
            EXPECT_EQ(b, bytes({2, 19, 18})) << r.version;
            h.viewer.reset();
        } else {
            EXPECT_TRUE(h.viewer->sees_close()) << r.version;
        }
        EXPECT_FALSE(h.result());
        EXPECT_EQ(count_lines(r.line), 1u) << r.version << captured_log;
    }
}

TEST_F(Vencrypt, WrongChoicesEndTheExchangeWithTheirReplies) {
    struct Row {
        const char *name;
        std::string steps;      // the viewer's bytes after its version
        std::string reply;      // what it then reads before the close
        const char *line;
    };
    // This text is 41 characters long, the number sent in front of it in the first two replies.
    const std::string reason = "check_vnc_tls_mode: invalid security-type";
    const std::string vc = bytes({19}) + bytes({0, 2});
    // The helper's side up to the sub-type list: version 0.2, status 0 for accepted, a count of 2,
    // then 257 and 260 in four bytes each.
    const std::string offer = bytes({0, 2, 0, 2}) + be32_bytes(257) + be32_bytes(260);
    // A bad type is answered with a result of 1, a length and the reason. An unsupported VeNCrypt
    // version gets the status byte 255, while version 0.0 is closed without a status. A wrong
    // sub-type gets no answer after the list.
    const Row rows[] = {
        {"unknown type", bytes({2}), be32_bytes(1) + be32_bytes(41) + reason, "check_vnc_tls_mode: invalid security-type: 2\n"},
        {"type zero", bytes({0}), be32_bytes(1) + be32_bytes(41) + reason, "check_vnc_tls_mode: invalid security-type: 0\n"},
        {"vencrypt 0.1", bytes({19, 0, 1}), bytes({0, 2, 255}), "vencrypt: unsupported VeNCrypt version, closing connection.\n"},
        {"vencrypt 1.0", bytes({19, 1, 0}), bytes({0, 2, 255}), "vencrypt: unsupported VeNCrypt version, closing connection.\n"},
        {"vencrypt 0.0", bytes({19, 0, 0}), bytes({0, 2}), "vencrypt: received 0.0 version, closing connection.\n"},
        {"sub-type not offered", vc + be32_bytes(258), offer, "vencrypt: client selected invalid sub-type: 258\n"},
        {"sub-type unknown", vc + be32_bytes(7), offer, "vencrypt: client selected invalid sub-type: 7\n"},
    };
    for (const auto &r : rows) {
        LogCapture log;
        Helper h;
        std::string b;
        ASSERT_TRUE(h.viewer->read(12, &b));
        ASSERT_TRUE(h.viewer->write("RFB 003.008\n"));
        // Takes the type list, 3 bytes with the default settings, so that the reply read below
        // starts at the right place.
        ASSERT_TRUE(h.viewer->read(3, &b));
        ASSERT_TRUE(h.viewer->write(r.steps)) << r.name;
        std::string got;
        EXPECT_TRUE(h.viewer->read(r.reply.size(), &got)) << r.name;
        EXPECT_EQ(got, r.reply) << r.name;
        // After exactly the expected bytes the stream must end, so an extra reply would not go
        // unnoticed.
        EXPECT_TRUE(h.viewer->sees_close()) << r.name;
        EXPECT_FALSE(h.result()) << r.name;
        EXPECT_EQ(h.vencrypt_selected, 0) << r.name;
        EXPECT_EQ(count_lines(r.line), 1u) << r.name << "\n" << captured_log;
    }
}

TEST_F(Vencrypt, NoTypeOnOfferIsRefusedWithAReason) {
    char verify[] = "/nonexistent/ca.crt";
    ssl_verify = verify;   // no anonymous TLS ...
    vencrypt_mode = 0;     // ... and no VeNCrypt
    anontls_mode = 1;
    LogCapture log;
    Helper h;
    VencryptPeer &v = *h.viewer;
    std::string b;
    ASSERT_TRUE(v.read(12, &b));
    ASSERT_TRUE(v.write("RFB 003.008\n"));
    ASSERT_TRUE(v.read(1, &b));
    // A count of zero takes the place of the type list, and the reason follows as a length and
    // text.
    EXPECT_EQ(b, bytes({0}));
    EXPECT_EQ(v.read_be32_string(), "check_vnc_tls_mode: no security type is enabled");
    EXPECT_TRUE(v.sees_close());
    EXPECT_FALSE(h.result());
}

TEST_F(Vencrypt, ViewerThatStartsTlsAtOnceIsServedUnlessForced) {
    struct Row { int vencrypt, anontls; bool served; };
    // Mode 3 in either setting refuses a client that skips the negotiation; modes 1 and 2 let it
    // through. Being served means result() is true with neither selection set, so the caller goes
    // on with an ordinary TLS handshake.
    const Row rows[] = {{1, 1, true}, {2, 2, true}, {3, 1, false}, {1, 3, false}};
    for (const auto &r : rows) {
        vencrypt_mode = r.vencrypt;
        anontls_mode = r.anontls;
        LogCapture log;
        Helper h;
        ASSERT_TRUE(h.viewer->write(bytes({0x16, 3, 1, 0, 0x40})));   // the start of a TLS hello
        EXPECT_EQ(h.result(), r.served) << r.vencrypt << "," << r.anontls;
        // Recognised by its first bytes, not by sitting out the window.
        EXPECT_NE(captured_log.find(" input: SSL Handshake\n"), std::string::npos) << captured_log;
        EXPECT_EQ(h.vencrypt_selected + h.anontls_selected, 0);
        EXPECT_EQ(count_lines("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE prevents normal SSL\n"),
                  r.served ? 0u : 1u);
        // Nothing was written to a TLS viewer in clear text.
        std::string b;
        // The helper has already closed its end, so a byte it had sent would be waiting here.
        EXPECT_FALSE(h.viewer->read(1, &b, 0.2));
    }
}

TEST_F(Vencrypt, ViewerThatSendsTheStartOfItsGreetingIsGreeted) {
    // With vencrypt_mode 3 only type 19 is offered, so the count below is 1; in mode 1 it is 2.
    for (int force : {0, 3}) {
        vencrypt_mode = force ? force : 1;
        LogCapture log;
        Helper h;
        ASSERT_TRUE(h.viewer->write("RFB "));
        std::string b;
        ASSERT_TRUE(h.viewer->read(12, &b, 1.0)) << force;   // well within the window
        EXPECT_EQ(b, "RFB 003.008\n");
        // Completes the 12-byte version started by "RFB ". It parses as 3.8 only if the helper did
        // not lose the 4 bytes it saw while listening.
        ASSERT_TRUE(h.viewer->write("003.008\n"));
        ASSERT_TRUE(h.viewer->read(2, &b));
        EXPECT_EQ(b[0], force ? 1 : 2) << force;
        EXPECT_EQ(count_lines("check_vnc_tls_mode: version: 3.8\n"), 1u);
        h.viewer.reset();
        EXPECT_FALSE(h.result());
    }
}

TEST_F(Vencrypt, ListensLongerRightAfterAnHttpsDownload) {
    // The window counts waits, so the greeting never comes sooner than it.
    struct Row { double ago, window; };
    // A negative age stands for no download at all and sets last_https to 0. A download 40 s ago
    // lengthens the window from 1.4 to 2.5 s, and one 100 s ago no longer does.
    const Row rows[] = {{-1, 1.4}, {100, 1.4}, {40, 2.5}};
    for (const auto &r : rows) {
        last_https = r.ago < 0 ? 0 : dnow() - r.ago;
        LogCapture log;
        // Taken before the Helper exists, so the measured time includes the start of its thread. A
        // slow machine can only make it longer, which the lower bound allows.
        double start = dnow();
        Helper h;
        std::string b;
        ASSERT_TRUE(h.viewer->read(12, &b, r.window + 10)) << r.ago;
        EXPECT_GE(dnow() - start, r.window) << r.ago;
        char line[64];
        snprintf(line, sizeof line, " / %.2f input: (future) RFB Handshake\n", r.window);
        EXPECT_NE(captured_log.find(line), std::string::npos) << r.ago << "\n" << captured_log;
        h.viewer.reset();
        // Called for its check that the helper ends; the answer itself does not matter here.
        h.result();
    }
}

TEST_F(Vencrypt, NoListeningWhenNothingIsNegotiated) {
    struct Row { int vencrypt, anontls, client_mode; bool verify; const char *line; };
    const Row rows[] = {
        {0, 0, 0, false, nullptr},
        {1, 1, 1, false, nullptr},   // a reverse connection without force
        {1, 3, 0, true, "check_vnc_tls_mode: Cannot use ANONTLS_FORCE with -sslverify (Anon DH only)\n"},
    };
    char verify[] = "/nonexistent/ca.crt";
    for (const auto &r : rows) {
        vencrypt_mode = r.vencrypt;
        anontls_mode = r.anontls;
        ssl_client_mode = r.client_mode;
        ssl_verify = r.verify ? verify : nullptr;
        LogCapture log;
        Helper h;
        // True without any exchange means that the caller goes straight to plain TLS. The log must
        // show no waiting, and the viewer must receive no bytes.
        EXPECT_TRUE(h.result());
        EXPECT_EQ(captured_log.find("check_vnc_tls_mode: waited: "), std::string::npos) << captured_log;
        if (r.line) EXPECT_EQ(count_lines(r.line), 1u) << captured_log;
        std::string b;
        EXPECT_FALSE(h.viewer->read(1, &b, 0.1));
    }
}

TEST_F(Vencrypt, ReverseConnectionWithForcePlaysTheServerSide) {
    // Client mode alone skips the negotiation, as the test above shows. With mode 3 the helper
    // greets as a server would, although it made the connection itself.
    ssl_client_mode = 1;
    vencrypt_mode = 3;
    LogCapture log;
    Helper h;
    std::string b;
    ASSERT_TRUE(h.viewer->read(12, &b));
    EXPECT_EQ(b, "RFB 003.008\n");
    EXPECT_EQ(count_lines("check_vnc_tls_mode: VENCRYPT_FORCE/ANONTLS_FORCE in client\n"), 1u);
    EXPECT_EQ(count_lines("check_vnc_tls_mode: connect mode.\n"), 1u);
    h.viewer.reset();
    EXPECT_FALSE(h.result());
}

TEST_F(Vencrypt, SilentViewerIsEndedByTheTimeLimit) {
    setenv("SSL_INIT_TIMEOUT", "1", 1);
    // said is what the viewer sends before falling silent, and heard counts all bytes it receives
    // up to then, including the 12-byte greeting.
    struct Row { const char *name; std::string said; size_t heard; };
    const Row rows[] = {
        {"never answers the greeting", "", 12},
        {"half a version", "RFB 00", 12},
        {"stops after the type", "RFB 003.008\n" + bytes({19}), 12 + 3 + 2},
        {"stops in the sub-type", "RFB 003.008\n" + bytes({19, 0, 2, 0, 0}), 12 + 3 + 2 + 1 + 9},
    };
    for (const auto &r : rows) {
        LogCapture log;
        Helper h;
        std::string b;
        ASSERT_TRUE(h.viewer->read(12, &b)) << r.name;
        if (!r.said.empty()) ASSERT_TRUE(h.viewer->write(r.said)) << r.name;
        // Reads what is left after the greeting, which is nothing in the first two rows.
        ASSERT_TRUE(h.viewer->read(r.heard - 12, &b)) << r.name;
        // Waits up to 5 s, well above the 1 s limit, so a busy machine does not fail the test.
        EXPECT_TRUE(h.viewer->sees_close(5)) << r.name;
        EXPECT_FALSE(h.result()) << r.name;
        EXPECT_EQ(count_lines("check_vnc_tls_mode: viewer did not answer within 1 secs, closing connection.\n"), 1u)
            << r.name << "\n" << captured_log;
    }
}

// ---- through to the TLS handshake -------------------------------------------------------

TEST_F(Vencrypt, ChosenTypeLeadsToATlsHandshakeWithItsKeyExchange) {
    // vs and as are the values expected in vencrypt_selected and anontls_selected. Anonymous TLS
    // sets the second to 1, while VeNCrypt stores the number of its sub-type in the first.
    struct Row { const char *name; int type; uint32_t subtype; bool anon; int vs, as; };
    const Row rows[] = {
        {"anonymous TLS", 18, 0, true, 0, 1},
        {"TlsNone", 19, 257, true, 257, 0},
        {"X509None", 19, 260, false, 260, 0},
    };
    for (const auto &r : rows) {
        LogCapture log;
        // Each row starts from a fresh context, so a key exchange chosen in one row cannot carry
        // over into the next.
        make_context();
        Helper h(true);
        VencryptPeer &v = *h.viewer;
        std::string b;
        ASSERT_TRUE(v.read(12, &b));
        ASSERT_TRUE(v.write("RFB 003.008\n"));
        ASSERT_TRUE(v.read(3, &b));
        ASSERT_TRUE(v.write(bytes({r.type})));
        if (r.type == 19) {
            ASSERT_TRUE(v.read(2, &b));
            ASSERT_TRUE(v.write(bytes({0, 2})));
            // Status, count and two sub-types of 4 bytes, 10 bytes in total.
            ASSERT_TRUE(v.read(1 + 1 + 8, &b));
            ASSERT_TRUE(v.write(be32_bytes(r.subtype)));
            ASSERT_TRUE(v.read(1, &b));
            // The byte 1 accepts the sub-type. It is the last clear-text byte, and the viewer must
            // read it before starting TLS or it would be taken for part of the handshake.
            EXPECT_EQ(b, bytes({1})) << r.name;
        }
        ASSERT_TRUE(v.start_tls(r.anon)) << r.name << "\n" << captured_log;
        ASSERT_TRUE(v.read(6, &b)) << r.name;
        EXPECT_EQ(b, "tunnel");
        EXPECT_TRUE(h.result());
        EXPECT_TRUE(h.tls_ok());
        EXPECT_EQ(h.vencrypt_selected, r.vs) << r.name;
        EXPECT_EQ(h.anontls_selected, r.as) << r.name;
        if (r.anon) {
            // OpenSSL names its anonymous Diffie-Hellman suites with the prefix "ADH-". They send
            // no certificate, so there is no peer name either.
            EXPECT_EQ(v.cipher.rfind("ADH-", 0), 0u) << r.name << " " << v.cipher;
            EXPECT_EQ(v.peer_name, "");
        } else {
            // The common name that ServerPem gave its certificate, so the viewer really saw that
            // one.
            EXPECT_EQ(v.peer_name, "vencrypt-test") << r.name;
        }
        if (r.type == 19) {
            std::string line = "vencrypt: client selected sub-type: " + std::to_string(r.subtype) + " (" +
                               (r.subtype == 257 ? "rfbVencryptTlsNone" : "rfbVencryptX509None") + ")\n";
            EXPECT_EQ(count_lines(line), 1u) << captured_log;
        } else {
            EXPECT_EQ(count_lines("check_vnc_tls_mode: reply: 18 (ANONTLS)\n"), 1u);
        }
        // result() has joined the helper by now, so its thread no longer uses the context. Setting
        // ctx to null keeps TearDown from freeing it a second time.
        if (ctx) SSL_CTX_free(ctx);
        ctx = nullptr;
    }
}

TEST_F(Vencrypt, CertificateSubTypeRefusesAnAnonymousViewer) {
    LogCapture log;
    make_context();
    Helper h(true);
    // The viewer insists on anonymous suites, which the certificate context lacks.
    VencryptPeer &v = *h.viewer;
    std::string b;
    ASSERT_TRUE(v.read(12, &b));
    // Version and type go out together, so the helper must take exactly 12 bytes for the version
    // and leave the type for its next read.
    ASSERT_TRUE(v.write("RFB 003.008\n" + bytes({19})));
    ASSERT_TRUE(v.read(3 + 2, &b));
    ASSERT_TRUE(v.write(bytes({0, 2})));
    ASSERT_TRUE(v.read(1 + 1 + 8, &b));
    ASSERT_TRUE(v.write(be32_bytes(260)));
    ASSERT_TRUE(v.read(1, &b));
    EXPECT_FALSE(v.start_tls(true));
    // The clear-text exchange succeeded, so this is true; only the handshake after it fails, which
    // tls_ok reports.
    EXPECT_TRUE(h.result());
    EXPECT_FALSE(h.tls_ok());
}

// ---- read_exact and write_exact ----------------------------------------------------------

TEST(ExactIo, ReadsAndWritesWholeBuffersOrFail) {
    char buf[8];
    // Both functions return 1 for success and 0 for failure. A length of zero or less succeeds
    // without using the descriptor, which is why even -1 passes in the last two calls.
    EXPECT_EQ(read_exact(-1, buf, 4), 0);
    EXPECT_EQ(write_exact(-1, buf, 4), 0);
    EXPECT_EQ(read_exact(-1, buf, 0), 1);
    EXPECT_EQ(write_exact(-1, buf, -3), 1);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A non-blocking reader waits for bytes that come in pieces.
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    // The 50 ms pause gives the reader time to find the socket empty after 3 of its 7 bytes. On a
    // non-blocking descriptor it must wait for more and not report an error.
    std::thread t([&] {
        write_exact(sv[1], "abc", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        write_exact(sv[1], "defg", 4);
    });
    EXPECT_EQ(read_exact(sv[0], buf, 7), 1);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");
    // The writer must be finished before the main thread uses and closes sv[1].
    t.join();
    // End of stream before the whole buffer.
    write_exact(sv[1], "xy", 2);
    close(sv[1]);
    // Two bytes arrive and then the stream ends, so a request for three fails although some data
    // was read.
    EXPECT_EQ(read_exact(sv[0], buf, 3), 0);
    close(sv[0]);
}

// ---- finish_auth -------------------------------------------------------------------------

class FinishAuth : public Vencrypt {};

TEST_F(FinishAuth, NoneSendsSuccessAndGoesToInitialisation) {
    LibraryClient lc(8, 8);
    ASSERT_TRUE(lc.ok());
    EXPECT_EQ(finish_auth(lc.cl_, "None"), 1);
    // Four zero bytes are the RFB security result for success. The client record then waits for
    // the viewer's initialisation message.
    EXPECT_EQ(read_exactly(lc.viewer_, 4), std::string(4, '\0'));
    EXPECT_EQ(lc.cl_->state, rfbClientRec::RFB_INITIALISATION);
}

TEST_F(FinishAuth, VncSendsAChallengeAndThePasswordCheckFollows) {
    struct Row { const char *typed; uint32_t result; };
    // The screen's password is "secret" in both rows; the result is 0 when the viewer typed the
    // same and 1 otherwise.
    const Row rows[] = {{"secret", 0}, {"wrong", 1}};
    for (const auto &r : rows) {
        LibraryClient lc(8, 8);
        ASSERT_TRUE(lc.ok());
        char pw[] = "secret";
        char *list[] = {pw, nullptr};
        lc.screen_->authPasswdData = list;
        lc.screen_->passwordCheck = rfbCheckPasswordByList;
        // Protocol 3.8 is set by hand because this client never went through the version exchange.
        lc.cl_->protocolMajorVersion = 3;
        lc.cl_->protocolMinorVersion = 8;
        EXPECT_EQ(finish_auth(lc.cl_, "Vnc"), 1);
        EXPECT_EQ(lc.cl_->state, rfbClientRec::RFB_AUTHENTICATION);
        std::string challenge = read_exactly(lc.viewer_, 16);
        ASSERT_EQ(challenge.size(), 16u);
        // The library checks the response against the challenge stored in the client record, so
        // the bytes sent must be the same ones.
        EXPECT_EQ(challenge, std::string(reinterpret_cast<char *>(lc.cl_->authChallenge), 16));
        unsigned char response[16];
        memcpy(response, challenge.data(), 16);
        std::string typed = r.typed;
        // Encrypts the 16 bytes in place with the typed password as the key, as a viewer does to
        // answer the challenge.
        rfbEncryptBytes(response, typed.data());
        ASSERT_EQ(write(lc.viewer_, response, 16), 16);
        // finish_auth only sends the challenge. LibVNCServer reads and checks the response here,
        // guided by the state set above.
        rfbProcessClientMessage(lc.cl_);
        EXPECT_EQ(be32_of(read_exactly(lc.viewer_, 4)), r.result) << r.typed;
        // The list lives in this loop body and is destroyed before lc, so the screen must not keep
        // pointing to it during its own cleanup.
        lc.screen_->authPasswdData = nullptr;
    }
    // A second challenge is not the first one again.
    LibraryClient a(8, 8), b(8, 8);
    finish_auth(a.cl_, "Vnc");
    finish_auth(b.cl_, "Vnc");
    EXPECT_NE(read_exactly(a.viewer_, 16), read_exactly(b.viewer_, 16));
}

TEST_F(FinishAuth, PlainRefusalsCarryTheResultThenTheReason) {
    unixpw = 1;
    // A result of 1, the length 13 and the 13 characters of the reason.
    const std::string refused = be32_bytes(1) + be32_bytes(13) + "unixpw failed";
    struct Row { const char *name; std::string login; };
    const Row rows[] = {
        {"wrong password", be32_bytes(4) + be32_bytes(5) + "nobody" + "wrong"},
        {"user name too long", be32_bytes(256) + be32_bytes(1)},
        {"password too long", be32_bytes(4) + be32_bytes(1025)},
        {"huge lengths", be32_bytes(0xffffffffu) + be32_bytes(0xffffffffu)},
    };
    for (const auto &r : rows) {
        LibraryClient lc(8, 8);
        ASSERT_TRUE(lc.ok());
        LogCapture log;
        ASSERT_EQ(write(lc.viewer_, r.login.data(), r.login.size()), static_cast<ssize_t>(r.login.size()));
        EXPECT_EQ(finish_auth(lc.cl_, "Plain"), 0) << r.name;
        // Asks for one byte more than the refusal, so anything sent after it would show up in the
        // comparison.
        EXPECT_EQ(read_exactly(lc.viewer_, refused.size() + 1), refused) << r.name;
        EXPECT_NE(lc.cl_->state, rfbClientRec::RFB_INITIALISATION) << r.name;
        // The password never reaches the log.
        EXPECT_EQ(captured_log.find("wrong"), std::string::npos) << captured_log;
    }
}

TEST_F(FinishAuth, PlainNeedsUnixLoginsAndAnAnswerInTime) {
    LibraryClient lc(8, 8);
    ASSERT_TRUE(lc.ok());
    {
        LogCapture log;
        // SetUp left unixpw at 0, so plain login is refused here whatever the viewer might send.
        EXPECT_EQ(finish_auth(lc.cl_, "Plain"), 0);
        EXPECT_EQ(count_lines("finish_auth: *Plain not allowed outside unixpw mode.\n"), 1u);
    }
    unixpw = 1;
    setenv("SSL_INIT_TIMEOUT", "1", 1);
    // Announces a 4-byte name and a 4-byte password but delivers just 2 of those 8 bytes. The
    // explicit length 10 is needed because the text contains zero bytes.
    ASSERT_EQ(write(lc.viewer_, "\0\0\0\4\0\0\0\4us", 10), 10);   // and then nothing more
    double start = dnow();
    EXPECT_EQ(finish_auth(lc.cl_, "Plain"), 0);
    // The limit is 1 s; the wide margin allows for a slow machine and still catches a call that
    // waits without end.
    EXPECT_LT(dnow() - start, 10.0);   // ended by the limit, not left hanging
}

TEST_F(FinishAuth, UnknownTypeFails) {
    LibraryClient lc(8, 8);
    ASSERT_TRUE(lc.ok());
    LogCapture log;
    // A sub-type name that finish_auth does not know is a failure, never a login without a check.
    EXPECT_EQ(finish_auth(lc.cl_, "Kerberos"), 0);
    EXPECT_EQ(count_lines("finish_auth: unknown sub-type: Kerberos\n"), 1u);
}

}  // namespace
