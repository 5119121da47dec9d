// The port, web-service, sharing, desktop-name, debug, console, password and
// tray keywords through the real interpreter, and the password lists that
// the tray GUI's requests leave the library checking against.
#include <gtest/gtest.h>

#include <rfb/rfb.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/control.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "platform/settings.h"
#include "support/remote_steps.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

std::string ask(const std::string &request) { return remote_ask(request); }

// Puts back every setting a request below may change; a library screen
// that was never started (fields only, no sockets) stands for the server's.
class PortsKeywords : public ::testing::Test {
protected:
    // The settings are saved before anything is changed. The name, directory and screen then start
    // as null, so a test that needs a screen has to call make_screen itself.
    void SetUp() override {
        for (int *p : ints_) saved_ints_.push_back(*p);
        saved_name_ = rfb_desktop_name;
        saved_http_dir_ = http_dir;
        saved_screen_ = screen;
        saved_tray_ = tray_request;
        rfb_desktop_name = nullptr;
        http_dir = nullptr;
        screen = nullptr;
    }
    void TearDown() override {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        rfb_desktop_name = saved_name_;   // the one a request made is left to the keywords
        // A directory that differs from the saved one was allocated by a test or a request and is
        // freed here. When the pointer is unchanged it must survive, because it is put back on the
        // next line.
        if (http_dir != saved_http_dir_) free(http_dir);
        http_dir = saved_http_dir_;
        if (own_screen_) {
            // The password list and the name belong to the keywords or to the test, not to the
            // library screen. Both pointers are cleared so that the cleanup finds neither.
            own_screen_->authPasswdData = nullptr;
            own_screen_->desktopName = nullptr;
            rfbScreenCleanup(own_screen_);
        }
        screen = saved_screen_;
        tray_request = saved_tray_;
    }
    // Makes a screen of 8 by 8 pixels with 8 bits per sample, 3 samples and 4 bytes per pixel. The
    // zero argument count means no command-line options are read. TearDown cleans up only the last
    // screen made, so call this once per test.
    void make_screen() {
        int argc = 0;
        own_screen_ = rfbGetScreen(&argc, nullptr, 8, 8, 8, 3, 4);
        screen = own_screen_;
    }

private:
    // As the values are put back by index, this list and the saved values must stay in step. Any
    // int setting a new test touches has to be added here.
    std::vector<int *> ints_ = {&debug_xevents, &debug_xdamage, &debug_wireframe, &debug_scroll,
                                &debug_tiles, &debug_grabs, &debug_sel, &crash_debug,
                                &macosx_noscreensaver, &macosx_wait_for_switch,
                                &macosx_mouse_wheel_speed, &macosx_swap23, &macosx_resize,
                                &macosx_icon_anim_time, &macosx_ncache_macmenu, &macosx_us_kbd,
                                &hack_val, &accept_remote_cmds, &safe_remote_only, &icon_mode,
                                &tray_unembed, &ipv6_http_fd};
    std::vector<int> saved_ints_;
    char *saved_name_ = nullptr, *saved_http_dir_ = nullptr;
    rfbScreenInfoPtr saved_screen_ = nullptr, own_screen_ = nullptr;
    unsigned long saved_tray_ = 0;
};

struct ReplyCase {
    const char *name;
    const char *request;
    const char *reply;
};

// With no screen, the port falls back to 5900 and the sharing and HTTP flags read as off, so their
// "no" words answer 1. The prefix "ans" marks an ordinary reply and "aro" a read-only item.
TEST_F(PortsKeywords, QueriesBeforeTheScreenExists) {
    // The keyword is the inverse of the setting: 1 here makes macnowait answer 0 and nomacnowait
    // answer 1.
    macosx_wait_for_switch = 1;
    debug_tiles = 0;
    hack_val = 0;
    // A literal is fine here because this test only sends queries and TearDown does not free the
    // name.
    rfb_desktop_name = const_cast<char *>("Zdesk");
    // A value after a query word is treated in two ways. "debug_tiles:7" drops the 7 and reports
    // the setting, while "viewpasswd:x" is not recognised as an item, so the whole text comes back
    // followed by N/A.
    const ReplyCase cases[] = {
        {"default port", "qry=rfbport", "ans=rfbport:5900"},
        {"no http yet", "qry=http", "ans=http:0"},
        {"nohttp negates", "qry=nohttp", "ans=nohttp:1"},
        {"no http port yet", "qry=httpport", "ans=httpport:0"},
        {"no directory", "qry=httpdir", "ans=httpdir:"},
        {"screen flag reads off", "qry=enablehttpproxy", "ans=enablehttpproxy:0"},
        {"its negative word", "qry=noenablehttpproxy", "ans=noenablehttpproxy:1"},
        {"nevershared", "qry=nevershared", "ans=nevershared:0"},
        {"desktop is a whole word", "qry=desktop", "ans=desktop:Zdesk"},
        {"desktopname is read-only", "qry=desktopname", "aro=desktopname:Zdesk"},
        {"debug alias", "qry=dbt", "ans=dbt:0"},
        {"debug negative alias", "qry=nodbt", "ans=nodbt:1"},
        {"valued debug form", "qry=debug_tiles:7", "ans=debug_tiles:0"},
        {"inverted mac pair", "qry=macnowait", "ans=macnowait:0"},
        {"its other word", "qry=nomacnowait", "ans=nomacnowait:1"},
        {"spare value", "qry=hack", "ans=hack:0"},
        {"remote control is on", "qry=noremote", "ans=noremote:0"},
        {"action by prefix", "qry=client_info_sock", "ans=client_info_sock:N/A"},
        {"noop by prefix", "qry=noopy", "ans=noopy:N/A"},
        {"tray action", "qry=trayembed", "ans=trayembed:N/A"},
        {"password never shown", "qry=passwd", "aro=passwd:N/A"},
        {"password with value is no item", "qry=viewpasswd:x", "ans=viewpasswd:xN/A"},
    };
    for (const ReplyCase &c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.name;
}

// One command, the query that reads its effect back, and a piece of text the log must contain. The
// query is often the opposite word, so that both words of a pair are covered.
struct ChangeCase {
    const char *command;
    const char *query;
    const char *reply;
    const char *logged;
};

TEST_F(PortsKeywords, CommandsChangeTheirSettings) {
    // These start values are the opposite of what the first command on each setting leaves, so a
    // command that did nothing would be noticed.
    debug_tiles = 0;
    debug_xevents = 0;
    macosx_swap23 = 1;
    macosx_noscreensaver = 0;
    macosx_ncache_macmenu = 1;
    // The rows share their settings and run in order: debug_tiles goes from 0 to 1 by the bare
    // word, to 3 by a value and back to 0 by its "no" alias. Reordering rows can leave one with
    // nothing to change.
    const ChangeCase cases[] = {
        {"cmd=debug_tiles", "qry=debug_tiles", "ans=debug_tiles:1", "set debug_tiles to: 1"},
        {"cmd=debug_tiles:3", "qry=debug_tiles", "ans=debug_tiles:3", "set debug_tiles to: 3"},
        {"cmd=nodbt", "qry=dbt", "ans=dbt:0", "set debug_tiles to: 0"},
        {"cmd=debug_xevents:2", "qry=debug_xevents", "ans=debug_xevents:2",
         "set debug_xevents to: 2"},
        {"cmd=nodebug_xevents", "qry=nodebug_xevents", "ans=nodebug_xevents:1",
         "set debug_xevents to: 0"},
        {"cmd=debug_xdamage", "qry=debug_xdamage", "ans=debug_xdamage:1", "set debug_xdamage to: 1"},
        {"cmd=debug_wireframe:2", "qry=debug_wireframe", "ans=debug_wireframe:2",
         "set debug_wireframe to: 2"},
        {"cmd=debug_scroll", "qry=nodebug_scroll", "ans=nodebug_scroll:0", "set debug_scroll to: 1"},
        {"cmd=debug_grabs", "qry=debug_grabs", "ans=debug_grabs:1", "set debug_grabs to: 1"},
        {"cmd=nodebug_sel", "qry=debug_sel", "ans=debug_sel:0", "set debug_sel to: 0"},
        {"cmd=dbg", "qry=nodbg", "ans=nodbg:0", "set crash_debug to: 1"},
        {"cmd=macnoswap", "qry=macswap", "ans=macswap:0", "remote_cmd: disable macosx_swap23."},
        {"cmd=nomacnoswap", "qry=macnoswap", "ans=macnoswap:0", "remote_cmd: enable macosx_swap23."},
        {"cmd=macnosaver", "qry=macsaver", "ans=macsaver:0", "remote_cmd: turn on macnosaver."},
        {"cmd=nomacnosaver", "qry=macnosaver", "ans=macnosaver:0",
         "remote_cmd: turn off macnosaver."},
        {"cmd=macnoresize", "qry=macresize", "ans=macresize:0", "remote_cmd: disable macosx_resize."},
        {"cmd=nomacmenu", "qry=macmenu", "ans=macmenu:0",
         "remote_cmd: disable macosx_ncache_macmenu."},
        {"cmd=macuskbd", "qry=nomacuskbd", "ans=nomacuskbd:0", "remote_cmd: enable macosx_us_kbd."},
        {"cmd=macwait", "qry=macnowait", "ans=macnowait:0",
         "remote_cmd: enable macosx_wait_for_switch."},
        {"cmd=macwheel:9", "qry=macwheel", "ans=macwheel:9", "set macosx_mouse_wheel_speed to: 9"},
        {"cmd=maciconanim:100", "qry=maciconanim", "ans=maciconanim:100",
         "set macosx_icon_anim_time to: 100"},
        {"cmd=hack:5", "qry=hack", "ans=hack:5", "set hack_val to: 5"},
        {"cmd=desktop:New Desk", "qry=desktop", "ans=desktop:New Desk",
         "remote_cmd: setting desktop name to New Desk"},
        {"cmd=noop", "qry=noremote", "ans=noremote:0", "remote_cmd: noop"},
    };
    for (const ChangeCase &c : cases) {
        // A new capture for each row keeps the text logged by one command from satisfying the
        // check of another.
        LogCapture log;
        EXPECT_EQ(ask(c.command), "ack=1") << c.command;
        EXPECT_EQ(ask(c.query), c.reply) << c.command;
        EXPECT_NE(captured_log.find(c.logged), std::string::npos) << c.command << "\n" << captured_log;
    }
}

// The field is a pointer to a member of the library's screen, so one loop can check different
// flags directly in the structure as well as through the query.
struct ScreenFlagCase {
    const char *command;
    rfbBool rfbScreenInfo::*field;
    rfbBool value;
    const char *query;
    const char *reply;
};

TEST_F(PortsKeywords, SharingFlagsAreTheLibrarysOwn) {
    make_screen();
    // The "no" rows come after the rows that set the same flag, so each of them starts from TRUE
    // and shows a real change.
    const ScreenFlagCase cases[] = {
        {"cmd=alwaysshared", &rfbScreenInfo::alwaysShared, TRUE, "qry=alwaysshared",
         "ans=alwaysshared:1"},
        {"cmd=noalwaysshared", &rfbScreenInfo::alwaysShared, FALSE, "qry=noalwaysshared",
         "ans=noalwaysshared:1"},
        {"cmd=nevershared", &rfbScreenInfo::neverShared, TRUE, "qry=nevershared",
         "ans=nevershared:1"},
        {"cmd=dontdisconnect", &rfbScreenInfo::dontDisconnect, TRUE, "qry=nodontdisconnect",
         "ans=nodontdisconnect:0"},
        {"cmd=nodontdisconnect", &rfbScreenInfo::dontDisconnect, FALSE, "qry=dontdisconnect",
         "ans=dontdisconnect:0"},
        {"cmd=enablehttpproxy", &rfbScreenInfo::httpEnableProxyConnect, TRUE,
         "qry=enablehttpproxy", "ans=enablehttpproxy:1"},
    };
    for (const ScreenFlagCase &c : cases) {
        EXPECT_EQ(ask(c.command), "ack=1") << c.command;
        // Reading the structure itself shows that the request wrote to the library's field and not
        // to a copy that only the query would see.
        EXPECT_EQ(screen->*c.field, c.value) << c.command;
        EXPECT_EQ(ask(c.query), c.reply) << c.command;
    }
    EXPECT_EQ(ask("cmd=desktop:Other"), "ack=1");
    EXPECT_STREQ(screen->desktopName, "Other");
    // The pointers are compared, not the texts: the screen and the setting share one string. A
    // change that frees the name must therefore update both.
    EXPECT_EQ(screen->desktopName, rfb_desktop_name);
}

TEST_F(PortsKeywords, TrayEmbedTakesAWindowNumber) {
    tray_request = 0;
    // Starts at 1 so that the embed request can be seen clearing it.
    tray_unembed = 1;
    LogCapture log;
    // The window number may be hexadecimal or decimal: "0x2a" is read as 42, and the 7 below as it
    // stands.
    EXPECT_EQ(ask("cmd=trayembed:0x2a"), "ack=1");
    EXPECT_EQ(tray_request, 0x2aul);
    EXPECT_EQ(tray_unembed, 0);
    EXPECT_NE(captured_log.find("remote_cmd: will try to embed 0x2a in the system tray."),
              std::string::npos);
    EXPECT_EQ(ask("cmd=trayunembed:7"), "ack=1");
    EXPECT_EQ(tray_request, 7ul);
    EXPECT_EQ(tray_unembed, 1);
    // Text that is no number leaves both the window and the direction of the last valid request in
    // place. The reply is still "ack=1", which says only that the request was taken.
    EXPECT_EQ(ask("cmd=trayembed:zz"), "ack=1");
    EXPECT_EQ(tray_request, 7ul);
    EXPECT_EQ(tray_unembed, 1);
}

TEST_F(PortsKeywords, HttpWithoutAServerOnlySaysSo) {
    // Together with the null screen from SetUp, -1 here means that there is no HTTP listener of
    // either kind to close.
    ipv6_http_fd = -1;
    LogCapture log;
    EXPECT_EQ(ask("cmd=nohttp"), "ack=1");
    EXPECT_NE(captured_log.find("already not listening for http connections."), std::string::npos);
    // Without a screen there is no port to move, so the request is acknowledged and only logs the
    // reason.
    EXPECT_EQ(ask("cmd=rfbport:5901"), "ack=1");
    EXPECT_NE(captured_log.find("reset_rfbport: no screen."), std::string::npos);
}

// The served directory reaches anyone on the HTTP port: it is changed only
// with -unsafe, and a request for the same directory changes nothing.
TEST_F(PortsKeywords, HttpdirOnlyWhenUnsafe) {
    // Allocated with strdup because the directory is heap memory that TearDown frees; a literal
    // would break that.
    http_dir = strdup("/srv/a");
    safe_remote_only = 1;
    LogCapture log;
    // The refusal shows only in the log. The reply is the same "ack=1" as for a change that is
    // carried out.
    EXPECT_EQ(ask("cmd=httpdir:/etc"), "ack=1");
    EXPECT_STREQ(http_dir, "/srv/a");
    EXPECT_NE(captured_log.find("unsafe httpdir: /etc"), std::string::npos) << captured_log;
    safe_remote_only = 0;
    // The restriction is lifted by now, so it is the comparison with the current directory that
    // stops this request.
    EXPECT_EQ(ask("cmd=httpdir:/srv/a"), "ack=1");
    EXPECT_NE(captured_log.find("no change in httpdir: /srv/a"), std::string::npos);
    EXPECT_EQ(ask("cmd=httpdir:/srv/b"), "ack=1");
    EXPECT_EQ(ask("qry=httpdir"), "ans=httpdir:/srv/b");
}

TEST_F(PortsKeywords, NoremoteRefusesEveryLaterRequest) {
    accept_remote_cmds = 1;
    EXPECT_EQ(ask("cmd=noremote"), "ack=1");
    EXPECT_EQ(accept_remote_cmds, 0);
    // Once the switch is off, even a harmless query gets no real answer.
    EXPECT_EQ(ask("qry=ping"), "(null)");
    // The request that would turn remote control on again is refused like the others, so within a
    // test it stays off. TearDown restores the variable directly, which later tests depend on.
    EXPECT_EQ(ask("cmd=yesremote"), "(null)");
}

// ---- passwords of the tray GUI -------------------------------------------------------------

// What the library's own list check says of a viewer that answers the
// challenge with password: refused, full access or view-only.
enum class Access { refused, full, view };

// Plays both sides of VNC authentication without a connection: it encrypts a challenge with the
// password, as a viewer would, and hands the result to the library's list check. The screen must
// hold a password list, as the check walks its entries up to the closing null.
Access access_with(const char *password) {
    rfbClientRec cl;
    // Only the fields the check needs are filled in. Clearing the rest also starts viewOnly at
    // false, so it is true afterwards only if the check set it.
    memset(&cl, 0, sizeof cl);
    cl.screen = screen;
    cl.host = const_cast<char *>("test");
    // Any fixed pattern would do. The cast keeps the low byte: the values begin 5, 42, 79, and at
    // k = 7 the sum 264 becomes 8.
    for (int k = 0; k < CHALLENGESIZE; k++) cl.authChallenge[k] = static_cast<uint8_t>(k * 37 + 5);
    unsigned char response[CHALLENGESIZE];
    // The encryption works in place, so it gets a copy. The challenge in the client record must
    // stay as it was, since the check encrypts it again to compare.
    memcpy(response, cl.authChallenge, CHALLENGESIZE);
    // The library function takes a writable char pointer, hence the copy of the password.
    std::string pw = password;
    rfbEncryptBytes(response, &pw[0]);
    if (!rfbCheckPasswordByList(&cl, reinterpret_cast<const char *>(response), CHALLENGESIZE))
        return Access::refused;
    // The check accepts both kinds of password and tells them apart by the position in the list:
    // an entry at or after the first view-only index sets viewOnly.
    return cl.viewOnly ? Access::view : Access::full;
}

const char *name(Access a) {
    return a == Access::refused ? "refused" : a == Access::full ? "full" : "view";
}

class TrayPasswords : public PortsKeywords {
protected:
    void SetUp() override {
        PortsKeywords::SetUp();
        // Has to follow the base SetUp, which sets the screen to null, and comes after the saving
        // of icon_mode, which the next line changes.
        make_screen();
        icon_mode = 1;
        screen->authPasswdData = nullptr;   // the library's own check stays in place
    }
    void TearDown() override {
        // Has to run while the test's screen and tray mode are still in force, because the base
        // TearDown puts the old ones back.
        ask("cmd=passwd:");   // the keywords drop the list they made
        PortsKeywords::TearDown();
    }
    void expect(const char *password, Access want, const char *when) {
        Access got = access_with(password);
        EXPECT_EQ(got, want) << password << " " << when << ": " << name(got);
    }
    // The library field is an untyped pointer. The cast is right only while it holds a
    // null-terminated list, not a password file name.
    char **list() const { return static_cast<char **>(screen->authPasswdData); }
};

TEST_F(TrayPasswords, FullAndViewOnlyPasswordsReplaceEachOther) {
    EXPECT_EQ(ask("cmd=passwd:full1"), "ack=1");
    // The request installs the list check along with the list; without it the library would not
    // read the new entries.
    EXPECT_EQ(screen->passwordCheck, rfbCheckPasswordByList);
    expect("full1", Access::full, "after passwd:full1");
    expect("other", Access::refused, "after passwd:full1");

    EXPECT_EQ(ask("cmd=viewpasswd:view1"), "ack=1");
    expect("full1", Access::full, "after viewpasswd:view1");
    expect("view1", Access::view, "after viewpasswd:view1");

    // Each request replaces only its own kind. The view-only entry is carried over into the new
    // list, while the earlier full-access password stops working.
    EXPECT_EQ(ask("cmd=passwd:full2"), "ack=1");
    expect("full2", Access::full, "after passwd:full2");
    expect("view1", Access::view, "after passwd:full2");
    expect("full1", Access::refused, "after passwd:full2");

    // An empty view-only password removes just that entry, and the full-access one stays.
    EXPECT_EQ(ask("cmd=viewpasswd:"), "ack=1");
    expect("full2", Access::full, "after viewpasswd:");
    expect("view1", Access::refused, "after viewpasswd:");

    // An empty full-access password: no password is asked for any more.
    EXPECT_EQ(ask("cmd=passwd:"), "ack=1");
    // The pointer is checked rather than a login, because the list check has no list left to walk.
    EXPECT_EQ(screen->authPasswdData, nullptr);
}

// Without a list to take it from, the full-access entry of a view-only
// change is random: printable, long, new each time, and nobody's.
TEST_F(TrayPasswords, ViewOnlyAloneGetsAnUnknownFullPassword) {
    EXPECT_EQ(ask("cmd=viewpasswd:view1"), "ack=1");
    ASSERT_NE(list(), nullptr);
    // Copied, since the requests below drop the list that owns this text.
    std::string first = list()[0];
    EXPECT_EQ(first.size(), 16u);
    for (char ch : first) EXPECT_TRUE(isgraph(static_cast<unsigned char>(ch))) << first;
    // The layout is fixed: full access at index 0, view-only at index 1, then the closing null.
    EXPECT_STREQ(list()[1], "view1");
    EXPECT_EQ(list()[2], nullptr);
    expect("view1", Access::view, "after viewpasswd:view1");

    // Without this the second request would find a list and take over its first entry, and the two
    // random passwords could not be compared.
    ask("cmd=passwd:");
    EXPECT_EQ(ask("cmd=viewpasswd:view2"), "ack=1");
    ASSERT_NE(list(), nullptr);
    EXPECT_NE(first, list()[0]);
}

struct ListCase {
    const char *name;
    std::vector<const char *> entries;   // the list in force before
    // Index of the first view-only entry. A value past the end, such as 3 for a list of two, means
    // there is none.
    int first_view_only;
    const char *command;
    std::vector<std::pair<const char *, Access>> after;
};

// A list from a password file has any number of entries, view-only ones
// from an index on: the new three-entry list takes the first of each kind
// and says where its own view-only entry is.
TEST_F(TrayPasswords, ViewOnlyEntriesStayViewOnly) {
    // In the first row, index 2 makes "c" and "d" view-only. Setting a new full password keeps "c"
    // as the first of its kind, and "a" and "b" are refused afterwards. In the last row index 0
    // leaves no full-access entry to carry over, and "x" is not promoted to fill the gap.
    const ListCase cases[] = {
        {"file list, new full", {"a", "b", "c", "d"}, 2, "cmd=passwd:new",
         {{"new", Access::full}, {"c", Access::view}, {"a", Access::refused}, {"b", Access::refused}}},
        {"file list, new view", {"a", "b", "c"}, 2, "cmd=viewpasswd:v2",
         {{"a", Access::full}, {"v2", Access::view}, {"c", Access::refused}}},
        {"no view-only entry", {"a", "b"}, 3, "cmd=passwd:new",
         {{"new", Access::full}, {"a", Access::refused}, {"b", Access::refused}}},
        // A view-only password never becomes the full-access one.
        {"only view-only entries", {"x"}, 0, "cmd=viewpasswd:v3",
         {{"v3", Access::view}, {"x", Access::refused}}},
    };
    for (const ListCase &c : cases) {
        // The strings own the bytes and the list only points into them, so the request can
        // overwrite the text but must not free it. All strings exist before the first pointer is
        // taken, so none of them moves later.
        std::vector<std::string> texts(c.entries.begin(), c.entries.end());
        std::vector<char *> old;
        for (std::string &t : texts) old.push_back(&t[0]);
        old.push_back(nullptr);
        screen->authPasswdData = old.data();
        screen->authPasswdFirstViewOnly = c.first_view_only;
        // This check is what marks authPasswdData as a list. With another check in place the
        // entries would be left alone.
        screen->passwordCheck = rfbCheckPasswordByList;
        EXPECT_EQ(ask(c.command), "ack=1") << c.name;
        for (const auto &[pw, want] : c.after) expect(pw, want, c.name);
        // The old list is wiped, not left for anyone to read.
        for (const std::string &t : texts) EXPECT_EQ(t[0], '\0') << c.name;
        // Drops the list this row's request made before the next row puts its own in place.
        ask("cmd=passwd:");
    }
}

// Stands for the library's check against an -rfbauth file.
rfbBool file_check(rfbClientPtr, const char *, int) { return FALSE; }

// A list that is no list (an -rfbauth file name) is neither wiped nor read.
TEST_F(TrayPasswords, APasswordFileNameIsLeftAlone) {
    std::string file = "/home/u/.vnc/passwd";
    // The field now points at plain characters. Reading it as a list would take those bytes for
    // pointers, and wiping it would destroy the name compared below.
    screen->authPasswdData = &file[0];
    screen->passwordCheck = file_check;
    EXPECT_EQ(ask("cmd=passwd:new"), "ack=1");
    EXPECT_EQ(file, "/home/u/.vnc/passwd");
    expect("new", Access::full, "after passwd:new over a file name");
}

TEST_F(TrayPasswords, OutsideTrayModeTheyAreUnknown) {
    // Changed after SetUp turned tray mode on. The base class saved the value, so it is still
    // restored.
    icon_mode = 0;
    LogCapture log;
    EXPECT_EQ(ask("cmd=passwd:Zq7secret"), "ack=1");
    EXPECT_EQ(ask("cmd=viewpasswd:Zq7secret"), "ack=1");
    EXPECT_EQ(screen->authPasswdData, nullptr);
    // Both requests are acknowledged, yet each one logs that it is unknown, and neither creates a
    // list.
    EXPECT_EQ(count_lines("remote_cmd: warning unknown\n"), 2u) << captured_log;
    // The password is masked even in the warning about an unknown command. The eight stars do not
    // show its length, which is nine here.
    EXPECT_NE(captured_log.find("command \"passwd:********\""), std::string::npos) << captured_log;
    EXPECT_EQ(captured_log.find("Zq7secret"), std::string::npos) << captured_log;
}

// A served screen of our own on a loopback port, with real viewers that
// answer the library's challenge: what they are let in with is what the
// tray GUI's requests set.
TEST_F(TrayPasswords, AViewerLogsInWithTheNewPassword) {
    int port = free_loopback_port();
    // The port, address and framebuffer have to be set before rfbInitServer, which opens the
    // sockets from them.
    screen->port = port;
    screen->ipv6port = 0;
    screen->listenInterface = htonl(INADDR_LOOPBACK);
    // One 32-bit value per pixel, matching the 8 by 8 screen with 4 bytes per pixel from
    // make_screen. The buffer has to outlive the serving thread.
    std::vector<uint32_t> fb(8 * 8, 0x00336699);
    screen->frameBuffer = reinterpret_cast<char *>(fb.data());
    rfbInitServer(screen);
    std::atomic<bool> stop{false};
    // The viewer calls below block until they have a frame or fail, so the events are handled on a
    // second thread. The wait of 10000 microseconds lets it notice the stop flag within about 10
    // ms when idle.
    std::thread serving([&] {
        while (!stop) rfbProcessEvents(screen, 10000);
    });

    EXPECT_EQ(ask("cmd=passwd:Tray1pw"), "ack=1");
    ViewerFrame in = fetch_frame(port, 10.0, "Tray1pw");
    EXPECT_TRUE(in.ok) << in.error;
    EXPECT_FALSE(fetch_frame(port, 5.0, "wrongpw").ok);

    EXPECT_EQ(ask("cmd=viewpasswd:Look1pw"), "ack=1");
    // Both passwords have to work now, which shows that adding the view-only one did not replace
    // the full-access one for real viewers either.
    EXPECT_TRUE(fetch_frame(port, 10.0, "Look1pw").ok);
    EXPECT_TRUE(fetch_frame(port, 10.0, "Tray1pw").ok);

    EXPECT_EQ(ask("cmd=passwd:"), "ack=1");
    EXPECT_TRUE(fetch_frame(port, 10.0, "").ok);   // no password asked for

    // The thread is stopped and joined before the shutdown, so that it is no longer using the
    // screen when the library closes the sockets and TearDown frees it.
    stop = true;
    serving.join();
    rfbShutdownServer(screen, TRUE);
}

}  // namespace
