// VeNCrypt and anonymous TLS on the -ssl port as viewers meet them: our
// own viewer for the exact bytes, gtk-vnc's gvnccapture and TigerVNC's
// vncviewer; next to them viewers that stay silent, that start TLS when
// only VeNCrypt is allowed, or that choose what is not offered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/band_picture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tls_relay.h"
#include "support/vencrypt_client.h"
#include "support/viewer.h"
#include "support/xvfb_viewer.h"

namespace {

using x_display::Child;
using x_display::XServer;

using namespace band_picture;

bool shows_picture(const std::vector<uint32_t> &px, int w, int h) { return shows_pixels(px, w, h); }

// a is taken by value, so the caller's list stays as it was; b's words follow a's in their order.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Four seconds is long enough for a viewer that answers and short enough to wait out.
// SilentAndStalledViewersDoNotHoldUpOthers looks for "did not answer within 4 secs" in the log, so
// the two numbers must change together.
TaveloProcess::Options short_init() {
    TaveloProcess::Options o;
    o.env["SSL_INIT_TIMEOUT"] = "4";
    return o;
}

// tavelo -ssl with a temporary certificate on a free port, serving the
// picture; a build without the TLS road skips the test.
struct SslServer : PortServer {
    // The picture's options come first and the test's own words after them. In the tests the
    // TempDir is declared before the server and so is destroyed after it.
    SslServer(const TempDir &d, std::vector<std::string> extra, const TaveloProcess::Options &opts = short_init())
        : PortServer({"-forever", "-shared", "-localhost", "-ssl", "TMP"}, join(picture(d), extra), opts) {}
    // False (with the reason) when the server did not come up.
    bool up(std::string *why) {
        // Startup failure is returned, not asserted, because START_OR_SKIP has to read the log
        // text to tell a build without -ssl from a real failure.
        if (ready(30)) return true;
        *why = proc.err();
        return false;
    }
};

// A macro, because GTEST_SKIP and FAIL return from the function they stand in; inside a helper
// they would leave only the helper and the test would run on without a server. In a loop over rows
// it ends the whole test, not just the row. The do/while makes it one statement that takes a
// semicolon.
#define START_OR_SKIP(server)                                                               \
    do {                                                                                    \
        std::string why_;                                                                   \
        if (!(server).up(&why_)) {                                                          \
            if (why_.find("-ssl is not available in this build") != std::string::npos)      \
                GTEST_SKIP() << "this build does not serve -ssl";                           \
            FAIL() << why_;                                                                 \
        }                                                                                   \
    } while (0)

// One connection, one run of the plan. A connection that cannot be made comes back as stopped ==
// "connect", so a caller that expects stopped to be empty fails with that word and goes on to its
// next row.
VencryptOutcome connect_and_run(int port, const VencryptPlan &plan, double seconds = 15) {
    int fd = VencryptPeer::connect_loopback(port);
    if (fd < 0) {
        VencryptOutcome o;
        o.stopped = "connect";
        return o;
    }
    VencryptPeer peer(fd);
    return run_vencrypt(peer, plan, seconds);
}

// One server takes all rows in turn, which also shows that it keeps serving after a viewer has
// left.
TEST(VencryptServed, EachSubTypeAndAnonymousTlsShowThePicture) {
    TempDir d;
    SslServer s(d, {});
    START_OR_SKIP(s);
    struct Row { const char *name; int type; uint32_t subtype; bool anon; };
    // Type 19 is VeNCrypt and carries a sub-type; type 18 is plain anonymous TLS and has none, so
    // its 0 is only a filler.
    const Row rows[] = {
        {"anonymous TLS", 18, 0, true},
        {"TlsNone", 19, 257, true},
        {"X509None", 19, 260, false},
    };
    for (const auto &r : rows) {
        VencryptPlan plan;
        plan.sec_type = r.type;
        plan.subtype = r.subtype;
        VencryptOutcome o = connect_and_run(s.port, plan);
        EXPECT_EQ(o.stopped, "") << r.name << "\n" << s.proc.err();
        EXPECT_EQ(o.greeting, "RFB 003.008\n");
        // The offer does not depend on what the viewer will pick, so it is the same for each row.
        // The vectors are compared whole: a changed order fails too.
        EXPECT_EQ(o.types, (std::vector<int>{19, 18})) << r.name;
        // The sub-type list is sent only after the viewer has picked type 19. Without a password
        // the server offers the two None kinds, 257 and 260.
        if (r.type == 19) EXPECT_EQ(o.subtypes, (std::vector<uint32_t>{257, 260})) << r.name;
        EXPECT_EQ(o.security_result, 0) << r.name;
        EXPECT_TRUE(shows_picture(o.pixels, o.width, o.height)) << r.name;
        // OpenSSL names its anonymous Diffie-Hellman suites with the prefix ADH-. The comparison
        // works both ways: an anonymous row must have such a cipher, and X509None must not.
        EXPECT_EQ(o.cipher.rfind("ADH-", 0) == 0, r.anon) << r.name << " " << o.cipher;
        if (!r.anon) EXPECT_NE(o.peer_name.find("tavelo-SELF-SIGNED-TEMPORARY-CERT-"), std::string::npos) << o.peer_name;
        // Type 18 negotiates a second security type inside the tunnel: 1 is None, 2 is the VNC
        // password check.
        if (r.type == 18) EXPECT_EQ(o.inner_type, 1);
    }
    // The log gathers the lines of all rows, so these two are looked for once, after the loop.
    EXPECT_NE(s.proc.err().find("vencrypt: client selected sub-type: 260 (rfbVencryptX509None)\n"), std::string::npos);
    EXPECT_NE(s.proc.err().find("SSL: ANONTLS mode=1 accepted."), std::string::npos) << s.proc.err();
    EXPECT_TRUE(s.stop().exited);
}

// With -passwd the offered sub-types change from the None pair 257 and 260 to the Vnc pair 258 and
// 261. The wrong password stands before the last row, so that row also shows that a failed login
// leaves the server serving.
TEST(VencryptServed, PasswordSubTypesRunTheVncCheckInsideTheTunnel) {
    TempDir d;
    SslServer s(d, {"-passwd", "secret7"});
    START_OR_SKIP(s);
    struct Row { const char *name; int type; uint32_t subtype; const char *typed; int result; };
    const Row rows[] = {
        {"X509Vnc right", 19, 261, "secret7", 0},
        {"TlsVnc right", 19, 258, "secret7", 0},
        {"X509Vnc wrong", 19, 261, "nope", 1},
        {"anonymous TLS right", 18, 0, "secret7", 0},
    };
    for (const auto &r : rows) {
        VencryptPlan plan;
        plan.sec_type = r.type;
        plan.subtype = r.subtype;
        plan.password = r.typed;
        VencryptOutcome o = connect_and_run(s.port, plan);
        if (r.type == 19) EXPECT_EQ(o.subtypes, (std::vector<uint32_t>{258, 261})) << r.name;
        // Result 0 means accepted, 1 refused. The password check runs after TLS is up, so even the
        // wrong password gets this far.
        EXPECT_EQ(o.security_result, r.result) << r.name << " stopped: " << o.stopped << "\n" << s.proc.err();
        // RFB 3.8 sends a reason text after a failed result; a refused viewer must receive one and
        // gets no picture to check.
        if (r.result == 0) EXPECT_TRUE(shows_picture(o.pixels, o.width, o.height)) << r.name << " " << o.stopped;
        else EXPECT_FALSE(o.reason.empty()) << r.name;
        if (r.type == 18) EXPECT_EQ(o.inner_type, 2) << r.name;
    }
    EXPECT_TRUE(s.stop().exited);
}

TEST(VencryptServed, OfferedListsFollowTheOptionWords) {
    struct Row { const char *name; std::vector<std::string> words; std::vector<int> types; std::vector<uint32_t> subs; };
    // In the first row nodh takes away the anonymous sub-type 257 and leaves 260, while -anontls
    // never removes type 18. In the second, type 18 stands alone, so no sub-type list is ever sent
    // and subs is empty.
    const Row rows[] = {
        {"nodh, anontls never", {"-vencrypt", "nodh:support", "-anontls", "never"}, {19}, {260}},
        {"vencrypt never", {"-vencrypt", "never"}, {18}, {}},
    };
    for (const auto &r : rows) {
        // The offer is set by the command line, so each row needs a server of its own.
        TempDir d;
        SslServer s(d, r.words);
        START_OR_SKIP(s);
        VencryptPlan plan;
        // Each row leaves exactly one type on offer, and the viewer takes that one.
        plan.sec_type = r.types[0];
        VencryptOutcome o = connect_and_run(s.port, plan);
        EXPECT_EQ(o.types, r.types) << r.name;
        EXPECT_EQ(o.subtypes, r.subs) << r.name;
        EXPECT_EQ(o.stopped, "") << r.name << "\n" << s.proc.err();
        EXPECT_TRUE(shows_picture(o.pixels, o.width, o.height)) << r.name;
        EXPECT_TRUE(s.stop().exited);
    }
}

TEST(VencryptServed, RefusedViewersLeaveTheServerServingOthers) {
    TempDir d;
    SslServer s(d, {"-vencrypt", "force"});
    START_OR_SKIP(s);
    // A viewer that starts TLS at once is refused under force.
    {
        // The relay adds the TLS layer for a plain viewer, which makes it the kind of client that
        // speaks TLS first.
        TlsRelay relay(s.port);
        ViewerFrame f = fetch_frame(relay.port(), 10);
        EXPECT_FALSE(f.ok);
        // The viewer may give up before the server's log line is written, so the log is polled.
        EXPECT_TRUE(wait_until([&] { return s.proc.err().find("prevents normal SSL") != std::string::npos; }, 10))
            << s.proc.err();
    }
    // A wrong security type gets the failure result and its reason.
    VencryptPlan wrong;
    wrong.sec_type = 18;   // only 19 is on offer
    // Type 18 was not in the list, so the server answers with a failed result and not just a
    // closed connection; the reason text is compared in full.
    VencryptOutcome bad = connect_and_run(s.port, wrong);
    EXPECT_EQ(bad.types, (std::vector<int>{19}));
    EXPECT_EQ(bad.security_result, 1);
    EXPECT_EQ(bad.reason, "check_vnc_tls_mode: invalid security-type");
    // A viewer on RFB 3.7 is refused.
    VencryptPlan old;
    // The version is refused before the list of security types is sent, hence the empty types
    // below. The newline is the twelfth byte of the version message, and the log quotes it inside
    // the apostrophes.
    old.version = "RFB 003.007\n";
    VencryptOutcome o37 = connect_and_run(s.port, old);
    EXPECT_TRUE(o37.types.empty());
    EXPECT_NE(s.proc.err().find("check_vnc_tls_mode: invalid version: 'RFB 003.007\n'"), std::string::npos);

    // After three refusals a viewer with the default plan must still get through on the same
    // server.
    VencryptOutcome good = connect_and_run(s.port, VencryptPlan{});
    EXPECT_EQ(good.stopped, "") << s.proc.err();
    EXPECT_TRUE(shows_picture(good.pixels, good.width, good.height));
    EXPECT_TRUE(s.stop().exited);
}

TEST(VencryptServed, SilentAndStalledViewersDoNotHoldUpOthers) {
    // The empty string stands for the unthreaded server and adds no option; *pump is then the
    // terminating zero, which counts as false.
    for (const char *pump : {"", "-threads"}) {
        TempDir d;
        std::vector<std::string> extra;
        if (*pump) extra.push_back(pump);
        SslServer s(d, extra);
        START_OR_SKIP(s);
        // One that never answers the greeting, one that stops inside VeNCrypt.
        int silent = VencryptPeer::connect_loopback(s.port);
        int stalled = VencryptPeer::connect_loopback(s.port);
        VencryptPeer stall(stalled);
        std::string b;
        ASSERT_TRUE(stall.read(12, &b, 10));
        // std::string(1, 19) is a single byte of value 19, the choice of VeNCrypt, and not the
        // text "19". The viewer then says nothing more, in the middle of the negotiation.
        ASSERT_TRUE(stall.write("RFB 003.008\n" + std::string(1, 19)));
        VencryptOutcome o = connect_and_run(s.port, VencryptPlan{});
        // The log is copied as soon as the good viewer is done. The zero count below must use this
        // copy, since both time-outs are due about four seconds after the connections were made.
        std::string err = s.proc.err();
        EXPECT_EQ(o.stopped, "") << pump << "\n" << err;
        EXPECT_TRUE(shows_picture(o.pixels, o.width, o.height)) << pump;
        // Served while the other two still hang.
        EXPECT_EQ(count_of(err, "] timed out.\n") + count_of(err, "did not answer within"), 0u) << pump << "\n" << err;
        // Both are closed by the helper's time limit.
        VencryptPeer quiet(silent);
        // Fifteen seconds leave ample room over the four-second limit, so a slow machine does not
        // fail here.
        EXPECT_TRUE(quiet.sees_close(15)) << pump;
        EXPECT_TRUE(stall.sees_close(15)) << pump;
        // Whichever of the helper's limits comes first ends each of them.
        EXPECT_EQ(count_of(s.proc.err(), "] timed out.\n") + count_of(s.proc.err(), "did not answer within 4 secs"), 2u)
            << s.proc.err();
        // And the server still serves.
        EXPECT_EQ(connect_and_run(s.port, VencryptPlan{}).stopped, "") << pump;
        EXPECT_TRUE(s.stop().exited);
    }
}

// ---- real viewers -----------------------------------------------------------------------

bool have(const char *prog) {
    // The shell's own lookup: command -v exits with 0 only if it finds the name. prog goes into
    // the command line unquoted, so it must be a plain program name.
    return system(("command -v " + std::string(prog) + " >/dev/null 2>&1").c_str()) == 0;
}

// The pixels of a 24- or 32-bit BMP file, top row first, as 0xRRGGBB.
bool read_bmp(const std::string &path, int *w, int *h, std::vector<uint32_t> *px) {
    // 54 bytes are the 14-byte file header plus the 40-byte info header, so the fixed offsets read
    // below lie inside the file. w, h and px are written only once all checks have passed.
    std::string f = slurp(path);
    if (f.size() < 54 || f.compare(0, 2, "BM") != 0) return false;
    // Copies the bytes because the fields are not aligned: the pixel offset is at 10, the width at
    // 18, the height at 22. BMP fields are little-endian, so this reads them correctly on a
    // little-endian host.
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, f.data() + at, 4);
        return v;
    };
    uint32_t off = u32(10);
    int32_t bw = static_cast<int32_t>(u32(18)), bh = static_cast<int32_t>(u32(22));
    int bpp = static_cast<unsigned char>(f[28]) | (static_cast<unsigned char>(f[29]) << 8);
    // A negative height is valid and means the rows are stored top first; a height of zero or a
    // width below one is refused.
    if ((bpp != 24 && bpp != 32) || bw <= 0 || bh == 0) return false;
    bool bottom_up = bh > 0;
    int rows = bottom_up ? bh : -bh;
    // BMP rows are padded to a multiple of four bytes. At 24 bits a width of 5 takes 15 bytes: 15
    // + 3 = 18, and clearing the two low bits gives 16.
    size_t stride = ((static_cast<size_t>(bw) * bpp / 8) + 3) & ~size_t{3};
    // Guards the pixel loop: with all rows present, no row pointer can leave f.
    if (f.size() < off + stride * rows) return false;
    *w = bw;
    *h = rows;
    px->assign(static_cast<size_t>(bw) * rows, 0);
    for (int y = 0; y < rows; y++) {
        // In a bottom-up file the first stored row is the lowest one, so with 480 rows y = 0 reads
        // stored row 479.
        const unsigned char *row =
            reinterpret_cast<const unsigned char *>(f.data()) + off + stride * (bottom_up ? rows - 1 - y : y);
        for (int x = 0; x < bw; x++) {
            // Pixels are stored blue, green, red: the bytes 99 66 33 become 0x336699. The fourth
            // byte of a 32-bit pixel is ignored.
            const unsigned char *p = row + static_cast<size_t>(x) * (bpp / 8);
            (*px)[static_cast<size_t>(y) * bw + x] = (p[2] << 16) | (p[1] << 8) | p[0];
        }
    }
    return true;
}

TEST(VencryptRealViewers, GtkVncCaptureTakesThePictureOverAnonymousTlsAndVencrypt) {
    if (!have("gvnccapture")) GTEST_SKIP() << "gvnccapture (Debian gvncviewer) is not installed";
    struct Row { const char *name; std::vector<std::string> words; const char *line; };
    // Each row switches the other road off, and nox509 leaves only the anonymous sub-types, so the
    // capture can succeed only by the road its log line names.
    const Row rows[] = {
        {"anonymous TLS", {"-vencrypt", "never"}, "SSL: ANONTLS mode=1 accepted."},
        {"VeNCrypt TlsNone", {"-anontls", "never", "-vencrypt", "nox509:support"}, "SSL: VENCRYPT mode=257 accepted."},
    };
    for (const auto &r : rows) {
        TempDir d;
        SslServer s(d, r.words);
        START_OR_SKIP(s);
        std::string out = d.path() + "/shot.bmp";
        // A single colon is followed by a display number, counted from port 5900: port 40000 is
        // given as 34100.
        std::string cmd = "gvnccapture 127.0.0.1:" + std::to_string(s.port - 5900) + " " + out +
                          " >" + d.path() + "/gvnc.log 2>&1";
        int rc = run_shell(cmd, 30);
        int w = 0, h = 0;
        std::vector<uint32_t> px;
        EXPECT_EQ(rc, 0) << r.name << "\n" << slurp(d.path() + "/gvnc.log") << "\n" << s.proc.err();
        ASSERT_TRUE(read_bmp(out, &w, &h, &px)) << r.name << "\n" << slurp(d.path() + "/gvnc.log");
        EXPECT_TRUE(shows_picture(px, w, h)) << r.name;
        EXPECT_NE(s.proc.err().find(r.line), std::string::npos) << r.name << "\n" << s.proc.err();
        EXPECT_TRUE(s.stop().exited);
    }
}


TEST(VencryptRealViewers, TigerVncViewerShowsThePictureOverVencrypt) {
    if (!have("xtigervncviewer") || !have("Xvfb")) GTEST_SKIP() << "TigerVNC's viewer or Xvfb is not installed";
    // One X server is shared by both rows; each row starts its own server and viewer on it.
    XServer x;
    ASSERT_FALSE(x.display.empty()) << slurp(x.dir.path() + "/xvfb.log");
    struct Row { const char *name, *sectype; std::vector<std::string> words; bool password; int subtype; };
    const Row rows[] = {
        {"TLSNone", "TLSNone", {}, false, 257},
        {"TLSVnc", "TLSVnc", {"-passwd", "secret7"}, true, 258},
    };
    for (const auto &r : rows) {
        TempDir d;
        SslServer s(d, r.words);
        START_OR_SKIP(s);
        // -AutoSelect=0 with -FullColor=1 keeps the viewer from lowering the colour depth by
        // itself, and -RemoteResize=0 from asking the server for another screen size; either could
        // make the shown picture differ from the served one.
        std::vector<std::string> argv = {"xtigervncviewer", "-SecurityTypes", r.sectype, "-geometry", "+0+0",
                                         "-RemoteResize=0", "-AutoSelect=0", "-FullColor=1"};
        if (r.password) {
            std::string pw = d.path() + "/viewer.passwd";
            // With -f vncpasswd reads the password from its input and writes the password file's
            // contents to its output, so no terminal is needed.
            ASSERT_EQ(run_shell("echo secret7 | vncpasswd -f > " + pw, 10), 0);
            argv.push_back("-PasswordFile");
            argv.push_back(pw);
        }
        // Two colons mean a port number; with one, the viewer could take the number for a display.
        argv.push_back("127.0.0.1::" + std::to_string(s.port));
        std::string log = d.path() + "/viewer.log";
        // HOME points into the temporary directory, so settings of the user running the tests do
        // not affect the viewer.
        Child viewer(argv, {{"DISPLAY", x.display}, {"HOME", d.path()}}, log);
        std::string accepted = "SSL: VENCRYPT mode=" + std::to_string(r.subtype) + " accepted.";
        EXPECT_TRUE(wait_until([&] { return s.proc.err().find(accepted) != std::string::npos; }, 20))
            << r.name << "\n" << slurp(log) << "\n" << s.proc.err();
        EXPECT_TRUE(wait_until([&] { return x.shows_picture_somewhere(); }, 20)) << r.name << "\n" << slurp(log);
        // The viewer must still be connected after the picture appeared; one that drew it and then
        // died would fail here.
        EXPECT_TRUE(viewer.running()) << r.name << "\n" << slurp(log);
        EXPECT_TRUE(s.stop().exited);
    }
}

// A Unix login in TigerVNC's Plain sub-types, its name and password given
// through the viewer's environment; the -unixpw_cmd check accepts them.
TEST(VencryptRealViewers, TigerVncViewerLogsInWithVencryptPlain) {
    if (!have("xtigervncviewer") || !have("Xvfb")) GTEST_SKIP() << "TigerVNC's viewer or Xvfb is not installed";
    XServer x;
    ASSERT_FALSE(x.display.empty()) << slurp(x.dir.path() + "/xvfb.log");
    struct Row { const char *sectype; int subtype; };
    // X509Plain checks the server against a certificate made for 127.0.0.1.
    for (const Row &r : {Row{"TLSPlain", 259}, Row{"X509Plain", 262}}) {
        TempDir d;
        std::string pem = d.path() + "/server.pem", crt = d.path() + "/server.crt";
        ASSERT_EQ(run_shell("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                            "subjectAltName=IP:127.0.0.1 -keyout " + d.path() + "/server.key -out " + crt +
                            " >/dev/null 2>&1 && cat " + d.path() + "/server.key " + crt + " > " + pem, 30), 0);
        TaveloProcess::Options o = short_init();
        // Set for both rows, though only TLSPlain, 259, sends the name and password through an
        // anonymous tunnel.
        o.env["TAVELO_VENCRYPT_PLAIN_OVER_ANON_DH"] = "1";
        // SslServer always passes -ssl TMP, so PortServer is used directly to give the server this
        // row's own certificate. The check reads the name from its first input line and the
        // password from its second, and its exit status decides the login.
        PortServer s({"-forever", "-shared", "-localhost", "-ssl", pem},
                     join(picture(d), {"-vencrypt", "plain:support", "-unixpw", "-unixpw_cmd",
                                       "read u; read p; [ \"$u\" = nobody ] && [ \"$p\" = right ]"}), o);
        ASSERT_TRUE(s.ready(30)) << s.proc.err();
        std::string log = d.path() + "/viewer.log";
        Child viewer({"xtigervncviewer", "-SecurityTypes", r.sectype, "-X509CA", crt, "-geometry", "+0+0",
                      "-RemoteResize=0", "-AutoSelect=0", "-FullColor=1", "127.0.0.1::" + std::to_string(s.port)},
                     {{"DISPLAY", x.display}, {"HOME", d.path()}, {"VNC_USERNAME", "nobody"}, {"VNC_PASSWORD", "right"}},
                     log);
        std::string accepted = "SSL: VENCRYPT mode=" + std::to_string(r.subtype) + " accepted.";
        EXPECT_TRUE(wait_until([&] { return s.proc.err().find(accepted) != std::string::npos; }, 20))
            << r.sectype << "\n" << slurp(log) << "\n" << s.proc.err();
        EXPECT_TRUE(wait_until([&] { return x.shows_picture_somewhere(); }, 20)) << r.sectype << "\n" << slurp(log);
        // The accepted line above names the sub-type; this one shows that the name and password
        // went through the -unixpw_cmd check.
        EXPECT_NE(s.proc.err().find("unixpw_verify: cmd_verify login for 'nobody' succeeded.\n"), std::string::npos)
            << r.sectype;
        EXPECT_TRUE(viewer.running()) << r.sectype << "\n" << slurp(log);
        EXPECT_TRUE(s.stop().exited);
    }
}

}  // namespace
