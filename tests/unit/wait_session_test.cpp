// The text-reading parts of the WAIT mode: the WAIT value, its command
// forms, the relay target, the display step's reply, which replies may be
// served to whom, and the options typed after a login name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdlib>
#include <string>

#include "connections/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/login.h"
#include "login/sessions.h"
#include "support/process.h"
#include "windows/settings.h"

namespace {

// ---- the WAIT value ------------------------------------------------------------------------

struct SpecCase {
    // Also used as the generated test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char *name;
    const char *spec;
    int w, h;
    bool has_cmd;
    // Holds the expected command when has_cmd is true and the expected display otherwise.
    const char *cmd_or_display;
};
// GoogleTest finds this by argument-dependent lookup and then prints a failing row by its name
// instead of as raw bytes.
void PrintTo(const SpecCase &c, std::ostream *os) { *os << c.name; }

class WaitSpecRead : public ::testing::TestWithParam<SpecCase> {};

TEST_P(WaitSpecRead, GivesSizeAndWhatToServe) {
    const SpecCase &c = GetParam();
    WaitSpec s = parse_wait_spec(c.spec);
    EXPECT_EQ(s.width, c.w);
    EXPECT_EQ(s.height, c.h);
    // No row gives a depth, so the default of 32 must come back each time.
    EXPECT_EQ(s.bpp, 32);
    EXPECT_EQ(s.has_cmd, c.has_cmd);
    // Only the field that has_cmd selects is compared; the other one is left unchecked.
    EXPECT_EQ(c.has_cmd ? s.cmd : s.display, c.cmd_or_display);
}

// A bare number gains a colon, so "WAIT:0" serves ":0". A size part that cannot be used is dropped
// and the default 640x480 stays, but what follows it is still read: "WAIT:junk:0" serves ":0" too.
// Once cmd= is met, the rest is taken whole, colons included.
INSTANTIATE_TEST_SUITE_P(
    Forms, WaitSpecRead,
    ::testing::Values(
        SpecCase{"display_number", "WAIT:0", 640, 480, false, ":0"},
        SpecCase{"size_then_display", "WAIT:800x600:0", 800, 600, false, ":0"},
        SpecCase{"text_that_is_no_size", "WAIT:junk:0", 640, 480, false, ":0"},
        SpecCase{"console", "WAIT:console", 640, 480, false, "console"},
        SpecCase{"size_then_console", "WAIT:1024x768:console", 1024, 768, false, "console"},
        SpecCase{"command", "WAIT:cmd=FINDDISPLAY", 640, 480, true, "FINDDISPLAY"},
        SpecCase{"size_then_command", "WAIT:1280x1024:cmd=FINDCREATEDISPLAY-Xvfb", 1280, 1024, true,
                 "FINDCREATEDISPLAY-Xvfb"},
        // A command with colons of its own stays whole.
        SpecCase{"command_with_colons", "WAIT:cmd=/usr/bin/finder --dpy :0 host:1", 640, 480, true,
                 "/usr/bin/finder --dpy :0 host:1"},
        SpecCase{"size_then_command_with_colon", "WAIT:320x200:cmd=finder :3", 320, 200, true, "finder :3"},
        // Sizes that make no screen are no sizes.
        SpecCase{"zero_size", "WAIT:0x0:0", 640, 480, false, ":0"},
        SpecCase{"huge_size", "WAIT:100000x100000:0", 640, 480, false, ":0"},
        SpecCase{"negative_size", "WAIT:-800x600:0", 640, 480, false, ":0"}),
    [](const ::testing::TestParamInfo<SpecCase> &i) { return std::string(i.param.name); });

// The optional "once:" prefix sets the flag, and a third number gives the depth. A lone width,
// text without numbers and a depth of 99 are refused.
TEST(WaitPadGeometry, OnceSizeAndDepth) {
    struct Row {
        const char *pad;
        bool ok;
        int w, h, bpp;
        bool once;
    } rows[] = {
        {"once:1024x768x16", true, 1024, 768, 16, true},
        {"800x600", true, 800, 600, 32, false},
        {"-800x-600", true, 800, 600, 32, false},   // signs dropped
        {"800", false, 0, 0, 32, false},
        {"axb", false, 0, 0, 32, false},
        {"800x600x99", false, 0, 0, 32, false},
    };
    for (const Row &r : rows) {
        // The depth starts at 32 because a pad without one leaves it alone: "800x600" must still
        // report 32 afterwards.
        int w = 0, h = 0, b = 32;
        bool once = false;
        EXPECT_EQ(parse_pad_geometry(r.pad, &w, &h, &b, &once), r.ok) << r.pad;
        // A refused pad promises nothing about the outputs, so they are not compared.
        if (!r.ok) continue;
        EXPECT_EQ(w, r.w) << r.pad;
        EXPECT_EQ(h, r.h) << r.pad;
        EXPECT_EQ(b, r.bpp) << r.pad;
        EXPECT_EQ(once, r.once) << r.pad;
    }
}

// Only the -print and -run endings and a vnc_redirect target are settled at this stage; other
// commands come back as Later. A refused redirect reports the same values as a command without
// one: 0, localhost and -1.
TEST(WaitCommand, FormsAndRelayTargets) {
    struct Row {
        std::string cmd;
        WaitCmdKind kind;
        // 0 means no redirect, 1 a redirect asked for without a target, as in "Xvnc.redirect", and
        // 2 one whose target was given after the equals sign.
        int vnc_redirect;
        const char *host;
        int port;
    } rows[] = {
        {"FINDDISPLAY-print", WaitCmdKind::PrintFind, 0, "localhost", -1},
        {"FINDDISPLAY-run", WaitCmdKind::RunFind, 0, "localhost", -1},
        {"FINDCREATEDISPLAY-print", WaitCmdKind::PrintCreate, 0, "localhost", -1},
        {"FINDDISPLAY", WaitCmdKind::Later, 0, "localhost", -1},
        {"FINDCREATEDISPLAY-Xvnc.redirect", WaitCmdKind::Later, 1, "localhost", -1},
        {"FINDDISPLAY-vnc_redirect=5", WaitCmdKind::RedirectTo, 2, "localhost", 5},
        {"FINDDISPLAY-vnc_redirect=other.host 5901", WaitCmdKind::RedirectTo, 2, "other.host", 5901},
        {"FINDDISPLAY-vnc_redirect=-5", WaitCmdKind::RedirectTo, 2, "localhost", -5},
        {"FINDDISPLAY-vnc_redirect=here there", WaitCmdKind::RedirectBad, 0, "localhost", -1},
        {"FINDDISPLAY-vnc_redirect=5x", WaitCmdKind::RedirectBad, 0, "localhost", -1},
        {"FINDDISPLAY-vnc_redirect", WaitCmdKind::RedirectBad, 0, "localhost", -1},
        {"FINDDISPLAY-vnc_redirect=" + std::string(240, 'h') + " 1", WaitCmdKind::RedirectTooLong, 0,
         "localhost", -1},
        {"HTTPONCE", WaitCmdKind::Later, 0, "localhost", -1},
    };
    for (const Row &r : rows) {
        // A target is either a number, with localhost as the host, or a host and a number split by
        // a space: "other.host 5901" gives that host and port 5901. The sign of "-5" is kept here
        // and only resolved by vnc_redirect_port. "5x" and "here there" have no valid number and
        // are bad.
        WaitCmd c = classify_wait_cmd(r.cmd);
        EXPECT_EQ(c.kind, r.kind) << r.cmd;
        EXPECT_EQ(c.vnc_redirect, r.vnc_redirect) << r.cmd;
        EXPECT_EQ(c.host, r.host) << r.cmd;
        EXPECT_EQ(c.port, r.port) << r.cmd;
    }
}

TEST(WaitRelayPort, NumbersPortsAndDisplays) {
    // Numbers below 200 are taken as displays and get 5900 added, so 199 becomes 6099 while 200
    // stays port 200. A minus sign forces the plain reading: -5 is port 5, not 5905.
    const int rows[][2] = {{1, 5901}, {0, 5900}, {199, 6099}, {200, 200}, {5901, 5901}, {-5, 5}};
    for (const auto &r : rows) EXPECT_EQ(vnc_redirect_port(r[0]), r[1]) << r[0];
    EXPECT_EQ(display_vnc_port(":3"), 5903);
    // The host and the screen after the dot do not count; only the display number 3 is added to
    // 5900.
    EXPECT_EQ(display_vnc_port("host:3.0"), 5903);
    EXPECT_EQ(display_vnc_port("console"), -1);
    EXPECT_EQ(display_vnc_port(":x"), -1);
    // 5900 + 99999 would lie beyond the highest TCP port, 65535.
    EXPECT_EQ(display_vnc_port(":99999"), -1);
}

// The word must be the ending of an item in the comma-separated list after FINDCREATEDISPLAY. A
// command whose path merely contains xdmcp offers nothing, and neither does a null value.
TEST(WaitGreeterOffer, OnlyAnXdmcpItemOfTheServerList) {
    EXPECT_TRUE(wait_offers_xdmcp("WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp"));
    EXPECT_TRUE(wait_offers_xdmcp("WAIT:cmd=FINDCREATEDISPLAY-Xvfb,X.xdmcp"));
    EXPECT_FALSE(wait_offers_xdmcp("WAIT:cmd=FINDCREATEDISPLAY-Xvfb"));
    EXPECT_FALSE(wait_offers_xdmcp("WAIT:cmd=/opt/xdmcpfinder"));
    EXPECT_FALSE(wait_offers_xdmcp("WAIT:cmd=FINDDISPLAY"));
    EXPECT_FALSE(wait_offers_xdmcp(nullptr));
}

// ---- the reply ----------------------------------------------------------------------------

struct ReplyCase {
    const char *name;
    // A std::string rather than a C string, because the authority data in a reply may contain zero
    // bytes.
    std::string out;
    // Tells the parser that the text came through su, which may print lines of its own before the
    // reply.
    bool su;
    bool ok;
    const char *display;
    // -1 stands for a terminal or process id that the reply did not give.
    int vt, xpid;
    const char *auth_file;   // nullptr: none
    // The bytes left after the display line when no XAUTHORITY line follows it.
    std::string raw;
};
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

class ReplyRead : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyRead, NameTerminalAndAuthority) {
    const ReplyCase &c = GetParam();
    DisplayReply r = parse_display_reply(c.out, c.su);
    EXPECT_EQ(r.ok, c.ok);
    // The other fields carry no meaning in a refused reply, so the test stops here.
    if (!c.ok) return;
    EXPECT_EQ(r.name, c.display);
    EXPECT_EQ(r.vt, c.vt);
    EXPECT_EQ(r.xpid, c.xpid);
    EXPECT_EQ(r.has_auth_file, c.auth_file != nullptr);
    if (c.auth_file) EXPECT_EQ(r.auth_file, c.auth_file);
    EXPECT_EQ(r.raw_auth, c.raw);
}

// The raw_auth row needs its explicit length of 15, 11 for the display line and 4 for the data,
// since the literal holds zero bytes. With su set, the login banner is skipped and carriage
// returns are dropped; without su the same kind of banner spoils the reply. A map: source is a
// valid name, but setup: and pipe:, which carry a command, are refused, as is a name with shell
// words in it.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyRead,
    ::testing::Values(
        ReplyCase{"display_only", "DISPLAY=:0\n", false, true, ":0", -1, -1, nullptr, ""},
        ReplyCase{"vt", "DISPLAY=:0,VT=7\n", false, true, ":0", 7, -1, nullptr, ""},
        ReplyCase{"xpid", "DISPLAY=:20,XPID=4242\n", false, true, ":20", -1, 4242, nullptr, ""},
        ReplyCase{"screen_and_host", "DISPLAY=box:1.0\n", false, true, "box:1.0", -1, -1, nullptr, ""},
        ReplyCase{"auth_file", "DISPLAY=:1\nXAUTHORITY=/home/u/.Xauthority\n", false, true, ":1", -1, -1,
                  "/home/u/.Xauthority", ""},
        ReplyCase{"raw_auth", std::string("DISPLAY=:1\n\x01\x00\x00\x04", 15), false, true, ":1", -1, -1, nullptr,
                  std::string("\x01\x00\x00\x04", 4)},
        ReplyCase{"rawfb_form", "DISPLAY=map:/home/u/fb@640x480x32\n", false, true, "map:/home/u/fb@640x480x32",
                  -1, -1, nullptr, ""},
        ReplyCase{"console", "DISPLAY=console\n\n", false, true, "console", -1, -1, nullptr, "\n"},
        ReplyCase{"su_banner_and_crlf", "Last login: today\r\nDISPLAY=:5\r\nXAUTHORITY=/tmp/a\r\n", true, true,
                  ":5", -1, -1, "/tmp/a", ""},
        ReplyCase{"banner_without_su", "Welcome\nDISPLAY=:5\n", false, false, "", -1, -1, nullptr, ""},
        ReplyCase{"nothing_found", "\n\n", false, false, "", -1, -1, nullptr, ""},
        ReplyCase{"empty", "", false, false, "", -1, -1, nullptr, ""},
        ReplyCase{"shell_words_in_name", "DISPLAY=:0;rm -rf /\n", false, false, "", -1, -1, nullptr, ""},
        ReplyCase{"command_source", "DISPLAY=setup:/bin/evil\n", false, false, "", -1, -1, nullptr, ""},
        ReplyCase{"pipe_source", "DISPLAY=pipe:cat /dev/fb0\n", false, false, "", -1, -1, nullptr, ""},
        ReplyCase{"empty_name", "DISPLAY=\n", false, false, "", -1, -1, nullptr, ""}),
    [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

// ---- who may be served what ---------------------------------------------------------------

uid_t nobody_uid() {
    // The ownership tests need a user other than the one running them; 65534 is the customary
    // number where no such account is listed.
    struct passwd *pw = getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

TEST(ServedSource, AFileOnlyToItsOwner) {
    TempDir dir;
    // 64 bytes are exactly one 4x4 picture at 32 bits: 4 * 4 * 4.
    std::string fb = dir.file("fb", std::string(64, '\0'));
    std::string form = "map:" + fb + "@4x4x32";
    // An empty answer means the source may be served; anything else is the reason for refusing it.
    EXPECT_EQ(source_refusal(form, getuid()), "");
    EXPECT_NE(source_refusal(form, nobody_uid()), "");
    // Giving a file away needs root rights, so without them the test stops here. The group value
    // of -1 leaves the group as it is. Afterwards both verdicts are swapped for the same form,
    // which shows that the current owner of the file decides.
    ASSERT_EQ(chown(fb.c_str(), nobody_uid(), static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(source_refusal(form, nobody_uid()), "");
    EXPECT_NE(source_refusal(form, getuid()), "");
    // A file that does not exist has no owner to compare, so it is refused even to the user asking
    // for it.
    EXPECT_NE(source_refusal("file:" + dir.path() + "/missing@4x4x32", getuid()), "");
}

TEST(ServedSource, SharedMemoryOnlyToItsOwner) {
    // 4096 bytes hold the 32x32 picture at 4 bytes a pixel that the form describes.
    int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    std::string form = "shm:" + std::to_string(id) + "@32x32x32";
    EXPECT_EQ(source_refusal(form, getuid()), "");
    EXPECT_NE(source_refusal(form, nobody_uid()), "");
    // System V segments outlive the process, so the test has to remove its own.
    shmctl(id, IPC_RMID, nullptr);
}

TEST(ServedSource, ALoopbackVncServerOnlyToTheUserRunningIt) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, so the test cannot collide with a running
    // server; getsockname reads the chosen number back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);
    // The listener belongs to this process, so its owner must be the test's own user.
    EXPECT_EQ(loopback_listener_uid(port), static_cast<long>(getuid()));
    std::string form = "vnc:localhost:" + std::to_string(port);
    EXPECT_EQ(source_refusal(form, getuid()), "");
    EXPECT_NE(source_refusal(form, nobody_uid()), "");
    close(s);
    // With the socket closed no owner can be found for the port, and the former owner is refused
    // like anyone else.
    EXPECT_NE(source_refusal(form, getuid()), "") << "nothing listens there any more";
    // A server elsewhere is met as any viewer of it would meet it.
    EXPECT_EQ(source_refusal("vnc:example.org:1", nobody_uid()), "");
}

// An X display is refused even to the user running the test, as are the empty name and a bare
// device path. The second list is asked for with a foreign uid, which shows that those forms
// depend on no owner.
TEST(ServedSource, NeverAnXDisplayOrAnUnknownForm) {
    for (const char *name : {":0", "host:1", "setup:cmd", "pipe:cat", "", "/dev/fb0"}) {
        EXPECT_NE(source_refusal(name, getuid()), "") << name;
    }
    for (const char *name : {"swirl", "solid=red", "NULL"}) {
        EXPECT_EQ(source_refusal(name, nobody_uid()), "") << name;
    }
}

// ---- login options -------------------------------------------------------------------------

TEST(LoginOptions, CreateValuesFromTheTypedText) {
    // Options are split at commas, so the geometry ends before ",kde"; "ge=" is accepted as a
    // short spelling of the name.
    EXPECT_EQ(opt_create_geom("geom=1600x1200x16,kde"), "1600x1200x16");
    EXPECT_EQ(opt_create_geom("ge=800x600"), "800x600");
    // The value holds the letter O twice instead of zeros. A bad value is dropped whole, not cut
    // at the first wrong character.
    EXPECT_EQ(opt_create_geom("geom=16OOx1200"), "");
    EXPECT_EQ(opt_create_geom("geom=" + std::string(40, '1')), "");
    EXPECT_EQ(opt_create_session("geom=1600x1200x16,kde"), "kde");
    EXPECT_EQ(opt_create_session("dtwm"), "dtwm");   // not "twm", which comes later
    EXPECT_EQ(opt_create_session("nothing"), "");
    std::string why;
    // Letters, digits, underscore and dash pass; a refused tag gives an empty string and puts the
    // reason into why.
    EXPECT_EQ(opt_tag("tag=work_1-a", &why), "work_1-a");
    EXPECT_EQ(opt_tag("tag=a;b", &why), "");
    EXPECT_EQ(why, "bad tag char: ';' in 'a;b'\n");
    // Commas already separate the options, so the displays are typed with a plus between them and
    // come back joined by a comma.
    EXPECT_EQ(opt_skip_list("nd=0+1"), "0,1");
    EXPECT_EQ(opt_skip_list("nodisplay=3,vo"), "3");
    // Text a shell would act on yields an empty list rather than a cleaned one.
    EXPECT_EQ(opt_skip_list("nd=$(id)"), "");
    EXPECT_EQ(opt_skip_list("nd=0(1)"), "");
    EXPECT_EQ(opt_number("cups=631,esd=x", "cups="), "631");
    // The value must be a number; "x" gives an empty string, the same answer as a missing option.
    EXPECT_EQ(opt_number("cups=631,esd=x", "esd="), "");
}

// Saves and restores every setting the typed options may change.
class TypedOptions : public ::testing::Test {
protected:
    // Only the pointers are saved here, so TearDown hands the old strings themselves back to the
    // settings.
    char *scale = scale_str, *solid = solid_str, *speeds = speeds_str, *rot = rotating_str;
    int vo = view_only, solid_on = use_solid_bg, nc = ncache, nc0 = ncache0, cm = clear_mods,
        rep = no_autorepeat, wait = rfbMaxClientWait, sw = subwin;
    void TearDown() override {
        scale_str = scale;
        solid_str = solid;
        speeds_str = speeds;
        rotating_str = rot;
        view_only = vo;
        use_solid_bg = solid_on;
        ncache = nc;
        ncache0 = nc0;
        clear_mods = cm;
        no_autorepeat = rep;
        rfbMaxClientWait = wait;
        subwin = sw;
        // Done here so that a failed assertion in a test cannot leave the options switched off for
        // the next one.
        unsetenv("TAVELO_NO_UNIXPW_OPTS");
    }
};

TEST_F(TypedOptions, ScaleAndViewOnly) {
    scale_str = nullptr;
    view_only = 0;
    // A value without a name in front of it is taken as the scale, and "vo" turns on view-only.
    user_supplied_opts("3/4,vo");
    ASSERT_NE(scale_str, nullptr);
    EXPECT_STREQ(scale_str, "3/4");
    EXPECT_EQ(view_only, 1);
}

// A user may lower the cache but not raise it: 10 becomes 5, while 2 stays 2. A negative setting
// keeps its sign and only its size is reduced, so -10 with "nc=4" ends at -4.
TEST_F(TypedOptions, TheCacheOnlyShrinks) {
    ncache = 10;
    user_supplied_opts("nc=5");
    EXPECT_EQ(ncache, 5);
    ncache = 2;
    user_supplied_opts("nc=5");
    EXPECT_EQ(ncache, 2);
    ncache = -10;
    user_supplied_opts("nc=4");
    EXPECT_EQ(ncache, -4);
}

TEST_F(TypedOptions, FormsThatChangeSettings) {
    // Each starting value differs from the expected one, so a form that is ignored cannot pass.
    use_solid_bg = 0;
    solid_str = nullptr;
    clear_mods = 0;
    no_autorepeat = 1;
    // "so=R" turns the solid background on with the value "root:", the dashes of "sp=" become
    // commas, "rd=" is given in seconds and stored in milliseconds, and "id=" accepts hexadecimal.
    // The bare word "speeds" comes after "sp=modem-1-2" and must not disturb the value already
    // set.
    user_supplied_opts("so=R,ck,repeat,sp=modem-1-2,rd=7,id=0x1f,speeds,scale");
    EXPECT_EQ(use_solid_bg, 1);
    EXPECT_STREQ(solid_str, "root:");
    EXPECT_EQ(clear_mods, 2);
    EXPECT_EQ(no_autorepeat, 0);
    EXPECT_STREQ(speeds_str, "modem,1,2");
    EXPECT_EQ(rfbMaxClientWait, 7000);
    EXPECT_EQ(subwin, 0x1f);
}

TEST_F(TypedOptions, IgnoredWhenTheEnvironmentSaysSo) {
    setenv("TAVELO_NO_UNIXPW_OPTS", "1", 1);
    view_only = 0;
    user_supplied_opts("vo");
    EXPECT_EQ(view_only, 0);
}

}  // namespace
