// -display WAIT as a viewer meets it: the real server shows a blank
// stand-by screen, runs the display command once the viewer is there (and
// logged in), and then serves what the command named, resizing the
// viewer's screen; or it refuses and ends. Also the relay to another VNC
// server.
#include <gtest/gtest.h>

#include <rfb/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/live_viewer.h"
#include "support/login_viewer.h"
#include "support/process.h"
#include "support/throwaway_account.h"
#include "support/tls_relay.h"

namespace {

// The word a viewer reads for one pixel of picture(): the bytes 99 66 33 00, lowest first, make
// 0x00336699.
constexpr uint32_t kFound = 0x336699;

// Raw bytes for a map: source, four to a pixel and one colour throughout, so 320x200 gives 256000
// bytes. With a single colour the centre pixel stays the same even when the picture is scaled.
std::string picture(int w, int h) {
    std::string px;
    px.reserve(static_cast<size_t>(w) * h * 4);
    // The explicit length 4 keeps the closing zero byte. Built from the literal alone, the string
    // would stop there, and each pixel would be three bytes long.
    for (int k = 0; k < w * h; k++) px += std::string("\x99\x66\x33\x00", 4);
    return px;
}

// A finder command: a shell script in a directory anyone may read.
std::string finder(const TempDir &dir, const std::string &body) {
    // Under -unixpw the script runs as the account that logged in, not as the one running the
    // test, so others need to be able to enter the directory and to read and execute the script.
    chmod(dir.path().c_str(), 0755);
    std::string p = dir.file("finder.sh", "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p;
}

// A server started with a -display WAIT value on a loopback port of its own. The process starts in
// the constructor, so a test calls ready() before it connects.
struct WaitServer {
    // Must stay declared before proc: members are initialised in this order, and args() reads port
    // while proc is being built.
    int port = free_loopback_port();
    TaveloProcess proc;
    WaitServer(const std::string &spec, const std::vector<std::string> &extra = {},
               const TaveloProcess::Options &opts = options())
        : proc(args(spec, extra), opts) {}
    static TaveloProcess::Options options() {
        TaveloProcess::Options o;
        o.env["UNIXPW_DISABLE_SSL"] = "1";   // the login stays on loopback
        return o;
    }
    // The options of the test itself come last, after the common ones.
    std::vector<std::string> args(const std::string &spec, const std::vector<std::string> &extra) {
        std::vector<std::string> a = {"-display", spec, "-rfbport", std::to_string(port), "-localhost", "-nopw"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // The newline closes the number, so that a port whose digits merely begin with this one does
    // not match. The TLS test waits for its SSLPORT= line itself, with a longer limit.
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 15.0); }
};

// Holds once the size and the centre pixel are both right at the same moment; a resize alone is
// not enough, since the pixels may follow later. The size is compared first, so the centre,
// (160,100) for 320x200, is read only on a screen of the expected size. An end of the pump other
// than met counts as false.
bool shows_found(LoginViewer &v, int w, int h, double seconds = 20.0) {
    return v.pump([&] { return v.width() == w && v.height() == h && v.at(w / 2, h / 2) == kFound; }, seconds) ==
           PumpEnd::met;
}

// The prompt row that reads text, or -1.
int row_reading(LoginViewer &v, const std::string &text) {
    // Looks through rows 0 to 13 from the top and returns the first match.
    for (int r = 0; r < 14; r++) {
        if (v.prompt_row(r).find(text) != std::string::npos) return r;
    }
    return -1;
}

// Types a name and a password at the first prompt, rows 0 and 1. It returns void because the
// ASSERT macros need that; a failed step ends this function and marks the test failed, but the
// caller carries on.
void log_in(LoginViewer &v, const std::string &user, const std::string &pass) {
    ASSERT_TRUE(v.wait_row(0, "login:"));
    v.type(user);
    // Return is sent only after the whole name has been echoed, so no key of it can still be on
    // its way. A name with options, such as "name:3/4", has to appear in full too.
    ASSERT_TRUE(v.wait_row(0, "login: " + user)) << v.prompt_row(0);
    v.tap(XK_Return);
    ASSERT_TRUE(v.wait_row(1, "Password:")) << v.prompt_row(1);
    v.type(pass);
    v.tap(XK_Return);
}

// The parameter is one more server option; the empty string stands for none.
class WaitModes : public ::testing::TestWithParam<const char *> {};

TEST_P(WaitModes, TheFoundSourceIsServedAtItsOwnSize) {
    TempDir dir;
    std::string fb = dir.file("fb.raw", picture(320, 200));
    // The pause lets a viewer under -threads finish its handshake on the
    // stand-by screen, so that it meets the resize.
    std::string cmd = finder(dir, "sleep 1\necho DISPLAY=map:" + fb + "@320x200x32");
    std::vector<std::string> extra;
    // An empty parameter is left out altogether, since passing it would hand the server an empty
    // argument.
    if (*GetParam()) extra.push_back(GetParam());
    WaitServer s("WAIT:800x600:cmd=" + cmd, extra);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port, "", true);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    EXPECT_TRUE(shows_found(v, 320, 200)) << s.proc.err();
    // The log is read after the picture has arrived. This line shows the size taken from the WAIT
    // value, 800x600, which differs from the 320x200 that is found.
    EXPECT_NE(s.proc.err().find("wait_for_client set: w=800 h=600"), std::string::npos);
    EXPECT_NE(s.proc.err().find("rfbNewFramebuffer("), std::string::npos) << "no resize from the stand-by screen";
    EXPECT_NE(s.proc.err().find("wait_for_client: running: " + cmd), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, WaitModes, ::testing::Values("", "-threads"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // Test names may hold only letters, digits and underscores, so
                             // "-threads" cannot serve as its own name.
                             return std::string(*i.param ? "threads" : "default");
                         });

TEST(WaitMode, ACommandHoldingAColonStaysWhole) {
    TempDir dir;
    std::string fb = dir.file("fb.raw", picture(64, 48));
    // The argument ":0" must reach the command, not become the display.
    std::string cmd = finder(dir, "[ \"$1\" = :0 ] || exit 1\necho DISPLAY=map:" + fb + "@64x48x32");
    // If the value were cut at the last colon, the script would see no ":0", exit with 1 and name
    // no source, and the picture would never show.
    WaitServer s("WAIT:cmd=" + cmd + " :0");
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port, "", true);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    EXPECT_TRUE(shows_found(v, 64, 48)) << s.proc.err();
}

// One finder reply that the server must turn down, with the log text expected for it.
struct RefusedReply {
    const char *name;
    std::string body;      // the finder's script
    const char *logged;    // the line that explains the end
};
// GoogleTest finds this by argument type and prints the name in place of the struct's raw bytes.
void PrintTo(const RefusedReply &c, std::ostream *os) { *os << c.name; }

class WaitRefusal : public ::testing::TestWithParam<RefusedReply> {};

TEST_P(WaitRefusal, TheServerEndsWithStatusOne) {
    TempDir dir;
    WaitServer s("WAIT:cmd=" + finder(dir, GetParam().body));
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // Without a login the command runs as soon as a viewer has said hello.
    int fd = connect_loopback_port(s.port);
    ASSERT_GE(fd, 0);
    // The RFB version message is exactly 12 bytes. A bare socket is enough here, as no picture is
    // expected.
    ASSERT_EQ(write(fd, "RFB 003.008\n", 12), 12);
    // The socket stays open until the server has ended, so the end comes from the refused reply
    // and not from the viewer leaving.
    ExitInfo e = s.proc.wait(20);
    close(fd);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1) << s.proc.err();
    EXPECT_NE(s.proc.err().find(GetParam().logged), std::string::npos) << s.proc.err();
    // The refusal has to end the server; carrying on without a display would be a different
    // outcome.
    EXPECT_EQ(s.proc.err().find("Continuing without X display"), std::string::npos);
}

// Each expected text quotes the reply, so a match also shows which one was refused. A bad reply is
// quoted whole, with its DISPLAY= prefix, while a source that is understood but not served is
// quoted without it. The first script prints just an empty line, hence the empty quotes.
INSTANTIATE_TEST_SUITE_P(
    Replies, WaitRefusal,
    ::testing::Values(
        RefusedReply{"nothing_found", "echo; exit 1", "wait_for_client: bad reply ''"},
        RefusedReply{"x_display", "echo DISPLAY=:0",
                     "wait_for_client: not serving ':0': an X display, which this build cannot open."},
        RefusedReply{"command_as_source", "echo 'DISPLAY=setup:touch /tmp/tavelo-never'",
                     "wait_for_client: bad reply 'DISPLAY=setup:touch /tmp/tavelo-never'"},
        RefusedReply{"missing_file", "echo DISPLAY=map:/nonexistent/fb@64x48x32",
                     "wait_for_client: not serving 'map:/nonexistent/fb@64x48x32': no such file."}),
    [](const ::testing::TestParamInfo<RefusedReply> &i) { return std::string(i.param.name); });

// Options that make the server stop by itself, with the exit status and log text expected.
struct EarlyEnd {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *logged;
};
void PrintTo(const EarlyEnd &c, std::ostream *os) { *os << c.name; }

class WaitEarlyEnd : public ::testing::TestWithParam<EarlyEnd> {};

// These end before any viewer comes.
TEST_P(WaitEarlyEnd, EndsWithItsStatusAndMessage) {
    const EarlyEnd &c = GetParam();
    // The parameter is const, so the common options are added to a copy.
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-rfbport", std::to_string(free_loopback_port()), "-localhost", "-nopw"});
    RunResult r = run_tavelo(args, 30.0);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
}

// Three of the cases are refusals and end with 1. The timeout is an ordinary end with 0: no viewer
// connects within the 2 seconds given.
INSTANTIATE_TEST_SUITE_P(
    Forms, WaitEarlyEnd,
    ::testing::Values(
        EarlyEnd{"nocmds", {"-nocmds", "-display", "WAIT:cmd=FINDDISPLAY"}, 1,
                 "wait_for_client external cmds not allowed: WAIT:cmd=FINDDISPLAY"},
        EarlyEnd{"redirect_bad_words", {"-display", "WAIT:cmd=FINDDISPLAY-vnc_redirect=here there"}, 1,
                 "wait_for_client bad string: FINDDISPLAY-vnc_redirect=here there"},
        EarlyEnd{"redirect_under_unixpw", {"-unixpw", "-redirect", "127.0.0.1:5"}, 1,
                 "wait_for_client: -unixpw and Xvnc.redirect not allowed"},
        EarlyEnd{"first_viewer_timeout", {"-timeout", "2", "-display", "WAIT:cmd=FINDDISPLAY"}, 0,
                 "no client connect after 2 seconds."}),
    [](const ::testing::TestParamInfo<EarlyEnd> &i) { return std::string(i.param.name); });

// Under -unixpw the command runs as the user who logged in: the picture it
// makes in that user's home is the user's own, so the server serves it.
TEST(WaitModeLogin, TheCommandRunsAsTheLoggedInUserAndItsPictureIsServed) {
    ThrowawayAccount acct("Wt7-secret");
    if (!acct.made()) GTEST_SKIP() << "needs root to make an account";
    TempDir dir;
    // The script's shell expands $HOME when it runs, so the file lands in the home of whoever runs
    // it. The doubled backslashes leave \x99 and the rest for perl to turn into bytes, 320*200
    // pixels of four.
    std::string cmd = finder(dir,
                             "perl -e 'print \"\\x99\\x66\\x33\\x00\" x (320*200)' > \"$HOME/fb.raw\"\n"
                             "echo \"DISPLAY=map:$HOME/fb.raw@320x200x32\"");
    WaitServer s("WAIT:800x600:cmd=" + cmd, {"-unixpw"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port, "", true);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    // The login prompt is drawn on the blank stand-by screen.
    EXPECT_EQ(v.width(), 800);
    EXPECT_EQ(v.height(), 600);
    ASSERT_TRUE(v.wait_row(0, "login:")) << s.proc.err();
    // A point well below the prompt rows, which has to be still blank.
    EXPECT_EQ(v.at(400, 500), 0u);
    // The options after the name scale what is found by 3/4.
    log_in(v, acct.name() + ":3/4", acct.password());
    // 320*3/4 is 240 and 200*3/4 is 150.
    EXPECT_TRUE(shows_found(v, 240, 150)) << s.proc.err();
    // The quote closes right after the name, so this also shows that ":3/4" was split off before
    // the name was used.
    EXPECT_NE(s.proc.err().find("su_verify: '" + acct.name() + "' for command."), std::string::npos)
        << s.proc.err();
    EXPECT_EQ(s.proc.err().find(acct.password()), std::string::npos) << "the password reached the log";
}

// Without a size in the WAIT value, -padgeom's once: form sizes the
// stand-by screen, depth included.
TEST(WaitModeLogin, PadGeometrySizesTheStandByScreen) {
    TempDir dir;
    // Nobody logs in during this test, so the viewer stays on the stand-by screen and its size can
    // be read without a race against the found source.
    WaitServer s("WAIT:cmd=" + finder(dir, "echo DISPLAY=swirl"), {"-unixpw", "-padgeom", "once:1024x768x16"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port, "", true);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    EXPECT_EQ(v.width(), 1024);
    EXPECT_EQ(v.height(), 768);
    EXPECT_TRUE(v.wait_row(0, "login:")) << s.proc.err();
    // At 16 bits a pixel, a row of 1024 pixels takes 2048 bytes.
    EXPECT_NE(s.proc.err().find("initialize_screen: fb_depth/fb_bpp/fb_Bpl 16/16/2048"), std::string::npos)
        << s.proc.err();
}

TEST(WaitModeLogin, ASourceTheUserDoesNotOwnIsRefusedOnTheScreen) {
    ThrowawayAccount acct("Wt7-secret");
    if (!acct.made()) GTEST_SKIP() << "needs root to make an account";
    TempDir dir;
    std::string fb = dir.file("fb.raw", picture(320, 200));   // root's
    // Anyone may read the file, so the refusal rests on who owns it and not on a failed open.
    chmod(fb.c_str(), 0644);
    WaitServer s("WAIT:cmd=" + finder(dir, "echo DISPLAY=map:" + fb + "@320x200x32"), {"-unixpw"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port, "", true);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    log_in(v, acct.name(), acct.password());
    // The message may come on any of the rows, so all of them are searched again as the screen
    // changes.
    EXPECT_EQ(v.pump([&] { return row_reading(v, "No DISPLAY found.") >= 0; }, 20.0), PumpEnd::met)
        << s.proc.err();
    ExitInfo e = s.proc.wait(20);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(s.proc.err().find("a file the user does not own"), std::string::npos) << s.proc.err();
    // 640 is the stand-by width when neither the WAIT value nor -padgeom gives one; the refused
    // source is 320 wide.
    EXPECT_EQ(v.width(), 640);   // never resized to the refused source
}

TEST(WaitModeLogin, AWrongPasswordRunsNoCommand) {
    ThrowawayAccount acct("Wt7-secret");
    if (!acct.made()) GTEST_SKIP() << "needs root to make an account";
    TempDir dir;
    std::string mark = dir.path() + "/ran";
    WaitServer s("WAIT:cmd=" + finder(dir, "touch " + mark + "\necho DISPLAY=swirl"), {"-unixpw", "-forever"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port, "", true);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    for (int k = 0; k < 3 && !v.lost(); k++) {
        // Each try starts four rows below the one before: login prompts on rows 0, 4 and 8,
        // password prompts one row further down.
        int row = 4 * k;
        // A prompt that does not come ends the loop without failing the test, since the server may
        // stop taking tries; the checks after the loop decide.
        if (!v.wait_row(row, "login:", 20.0)) break;
        v.type(acct.name());
        v.tap(XK_Return);
        if (!v.wait_row(row + 1, "Password:")) break;
        v.type("wrong");
        v.tap(XK_Return);
    }
    ExitInfo e = s.proc.wait(40);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1) << s.proc.err();
    EXPECT_FALSE(path_exists(mark));
    EXPECT_NE(s.proc.err().find("wait_for_client: find display cmd failed."), std::string::npos) << s.proc.err();
}

// ---- relaying ------------------------------------------------------------------------------

TEST(WaitRedirect, AWaitingViewerIsHandedToAnotherServerAndSeesItsPixels) {
    // The backend holds the picture and the front has none of its own, so the width of 96 and the
    // colour can reach the viewer only through the relay.
    TempDir dir;
    std::string fb = dir.file("fb.raw", picture(96, 64));
    PortServer backend({"-rawfb", "map:" + fb + "@96x64x32", "-localhost", "-nopw", "-forever"}, {});
    ASSERT_TRUE(backend.ready()) << backend.proc.err();
    WaitServer front("WAIT:cmd=FINDDISPLAY-vnc_redirect=127.0.0.1 " + std::to_string(backend.port));
    ASSERT_TRUE(front.ready()) << front.proc.err();
    {
        // The inner block closes the viewer before the wait below. The front is expected to end
        // with 0 once its relayed viewer has gone, while the backend runs on under -forever.
        LiveViewer v(front.port);
        ASSERT_TRUE(v.ok()) << front.proc.err();
        EXPECT_EQ(v.width(), 96);
        EXPECT_TRUE(v.pump_until([&] { return v.at(50, 30) == kFound; }, 15.0)) << front.proc.err();
    }
    ExitInfo e = front.proc.wait(15);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(front.proc.err().find("wait_for_client: switching control to VNC Server at 127.0.0.1:" +
                                    std::to_string(backend.port)),
              std::string::npos)
        << front.proc.err();
}

// The relay puts a TLS front in front of a server that speaks none.
TEST(WaitRedirect, ATlsViewerIsRelayedInTheClear) {
    TempDir dir;
    std::string fb = dir.file("fb.raw", picture(96, 64));
    PortServer backend({"-rawfb", "map:" + fb + "@96x64x32", "-localhost", "-nopw", "-forever"}, {});
    ASSERT_TRUE(backend.ready()) << backend.proc.err();
    WaitServer front("WAIT:cmd=FINDDISPLAY-vnc_redirect=127.0.0.1 " + std::to_string(backend.port),
                     {"-ssl", "TMP"});
    ASSERT_TRUE(front.proc.wait_for_out("SSLPORT=" + std::to_string(front.port) + "\n", 60.0)) << front.proc.err();
    // The viewer itself speaks plain RFB to this helper, which does the TLS towards the front.
    TlsRelay tls(front.port);
    {
        LiveViewer v(tls.port());
        ASSERT_TRUE(v.ok()) << front.proc.err();
        EXPECT_EQ(v.width(), 96);
        EXPECT_TRUE(v.pump_until([&] { return v.at(50, 30) == kFound; }, 15.0)) << front.proc.err();
    }
    // Shows that the pixels came by way of a TLS session and not over a plain connection.
    EXPECT_GE(tls.handshakes(), 1);
    ExitInfo e = front.proc.wait(20);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0) << front.proc.err();
}

TEST(WaitRedirect, NoServerAtTheTargetEndsAfterBoundedAttempts) {
    // A port that was free a moment ago, so connections to it should be refused.
    int nobody_there = free_loopback_port();
    WaitServer front("WAIT:cmd=FINDDISPLAY-vnc_redirect=127.0.0.1 " + std::to_string(nobody_there));
    ASSERT_TRUE(front.ready()) << front.proc.err();
    // Connecting is enough here; unlike in the refusal test, no version message is sent. The
    // socket is held open until the server has ended.
    int fd = connect_loopback_port(front.port);
    ASSERT_GE(fd, 0);
    ExitInfo e = front.proc.wait(30);
    close(fd);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    // One such line is logged for each attempt, so the count pins the limit at exactly 20.
    EXPECT_EQ(count_of(front.proc.err(), "wait_for_client: ...\n"), 20u);
    EXPECT_NE(front.proc.err().find("could not connect to a VNC Server at 127.0.0.1:" + std::to_string(nobody_there)),
              std::string::npos);
}

// ---- the embedded scripts -----------------------------------------------------------------

TEST(WaitScripts, ThePrintFormsPrintScriptsThatDashAccepts) {
    TempDir dir;
    for (const char *form : {"WAIT:cmd=FINDDISPLAY-print", "WAIT:cmd=FINDCREATEDISPLAY-print"}) {
        RunResult r = run_tavelo({"-display", form});
        EXPECT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.status, 0) << form;
        // rfind from position 0 can match only at the very start, so the script's first line must
        // be the first output. A failure stops the test, as checking the syntax of something else
        // would tell nothing.
        ASSERT_EQ(r.out.rfind("#!/bin/sh\n", 0), 0u) << form;
        std::string p = dir.file("s.sh", r.out);
        // With -n dash parses the script without running any of it. The result is also nonzero
        // when dash is not installed.
        EXPECT_EQ(system(("dash -n " + p).c_str()), 0) << form;
    }
}

}  // namespace
