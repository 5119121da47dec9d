// The -unixpw login as a viewer meets it: the real server draws its prompt
// into the picture, our viewer reads it back and types on it, and the
// login's outcome shows in the picture, the connection and the input the
// server passes on.
#include <gtest/gtest.h>

#include <rfb/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/login_viewer.h"
#include "support/process.h"
#include "support/throwaway_account.h"

namespace {

constexpr int W = 640, H = 480;
constexpr uint32_t kDesktop = 0x336699;

// The check every -unixpw_cmd server here uses: nobody with "right".
const char *const kCheck = "read u; read p; [ \"$u\" = nobody ] && [ \"$p\" = right ]";

std::string desktop_picture() {
    std::string px;
    px.reserve(static_cast<size_t>(W) * H * 4);
    for (int k = 0; k < W * H; k++) px += std::string("\x99\x66\x33\x00", 4);
    return px;
}

// A served raw picture under -unixpw; the viewers' input goes to a file
// through -pipeinput, so that what the server lets through can be seen.
struct LoginServer {
    TempDir dir;
    std::string input_path = dir.path() + "/input.txt";
    int port = free_loopback_port();
    TaveloProcess proc;
    LoginServer(const std::vector<std::string> &extra, const TaveloProcess::Options &opts = options())
        : proc(args(extra), opts) {}
    static TaveloProcess::Options options() {
        TaveloProcess::Options o;
        // The login travels over loopback only; no TLS is set up for it.
        o.env["UNIXPW_DISABLE_SSL"] = "1";
        return o;
    }
    std::vector<std::string> args(const std::vector<std::string> &extra) {
        std::string fb = dir.file("fb.raw", desktop_picture());
        std::vector<std::string> a = {"-rawfb", "map:" + fb + "@640x480x32", "-rfbport",
                                      std::to_string(port), "-localhost", "-forever",
                                      "-pipeinput", "cat > " + input_path};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 15.0); }
    // The Keysym lines the server passed on for viewers so far.
    size_t keysym_lines() const {
        std::istringstream in(slurp(input_path));
        std::string l;
        size_t n = 0;
        while (std::getline(in, l)) n += l.rfind("Keysym ", 0) == 0 ? 1 : 0;
        return n;
    }
    ~LoginServer() {
        proc.signal(SIGINT);
        proc.wait(10);
    }
};

bool shows_desktop(LoginViewer &v, double seconds = 15.0) {
    return v.pump([&] { return v.at(W / 2, H / 3) == kDesktop && v.at(5, 5) == kDesktop; }, seconds) ==
           PumpEnd::met;
}

// Types a name and a password on the prompt whose name row is row.
void log_in(LoginViewer &v, int row, const std::string &user, const std::string &pass) {
    ASSERT_TRUE(v.wait_row(row, "login:")) << v.prompt_row(row);
    v.type(user);
    ASSERT_TRUE(v.wait_row(row, "login: " + user)) << v.prompt_row(row);
    v.tap(XK_Return);
    ASSERT_TRUE(v.wait_row(row + 1, "Password:")) << v.prompt_row(row + 1);
    v.type(pass);
    v.tap(XK_Return);
}

TEST(UnixLogin, ThePromptIsDrawnAndARightLoginShowsTheDesktopWithInput) {
    LoginServer s({"-unixpw_cmd", kCheck});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    ASSERT_TRUE(v.wait_row(0, "login:")) << s.proc.err();
    EXPECT_EQ(v.cells(LoginFont::small6x13, 8, 15, 8), "F1-Help:");
    EXPECT_EQ(v.at(5, 5), 0u);   // the desktop is hidden meanwhile

    log_in(v, 0, "nobody", "right");
    ASSERT_TRUE(shows_desktop(v)) << v.prompt_row(2) << "\n" << s.proc.err();
    // The password was typed but is drawn nowhere and logged nowhere.
    EXPECT_EQ(s.proc.err().find("right\n"), std::string::npos);

    // Keys now reach the desktop.
    v.tap('q');
    EXPECT_TRUE(wait_until([&] { return s.keysym_lines() >= 2; }, 10.0)) << slurp(s.input_path);
}

TEST(UnixLogin, WrongPasswordsCostAPauseAndTheThirdClosesTheViewer) {
    LoginServer s({"-unixpw_cmd", kCheck});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        LoginViewer v(s.port);
        ASSERT_TRUE(v.ok()) << s.proc.err();
        auto start = std::chrono::steady_clock::now();
        log_in(v, 0, "nobody", "Zq9wrong");
        ASSERT_TRUE(v.wait_row(2, "Login incorrect")) << v.prompt_row(2) << "\n" << s.proc.err();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, 2.5);   // the next try waits
        log_in(v, 4, "nobody", "Zq9wrong");
        ASSERT_TRUE(v.wait_row(6, "Login incorrect")) << s.proc.err();
        log_in(v, 8, "nobody", "Zq9wrong");
        EXPECT_TRUE(v.wait_row(11, "Permission denied.")) << v.prompt_row(10) << "\n" << s.proc.err();
        EXPECT_EQ(v.prompt_row(10), "");   // no third "Login incorrect"
        EXPECT_TRUE(v.wait_closed(15.0));
    }
    EXPECT_EQ(s.proc.err().find("Zq9wrong"), std::string::npos) << "a password reached the log";
    EXPECT_EQ(s.keysym_lines(), 0u);   // nothing typed on the prompt reached the desktop

    // The server goes on: the next viewer gets a fresh prompt.
    LoginViewer next(s.port);
    ASSERT_TRUE(next.ok()) << s.proc.err();
    EXPECT_TRUE(next.wait_row(0, "login:")) << s.proc.err();
}

TEST(UnixLogin, AViewerThatLeavesWhileBeingDeniedLeavesTheServerServing) {
    LoginServer s({"-unixpw_cmd", kCheck});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        LoginViewer v(s.port);
        ASSERT_TRUE(v.ok()) << s.proc.err();
        log_in(v, 0, "nobody", "bad");
        ASSERT_TRUE(v.wait_row(4, "login:")) << s.proc.err();
        log_in(v, 4, "nobody", "bad");
        ASSERT_TRUE(v.wait_row(8, "login:")) << s.proc.err();
        log_in(v, 8, "nobody", "bad");
        // Gone before the server has shown its denial.
    }
    ASSERT_TRUE(s.proc.wait_for_err("unixpw_deny:", 20.0)) << s.proc.err();
    LoginViewer next(s.port);
    ASSERT_TRUE(next.ok()) << s.proc.err();
    EXPECT_TRUE(next.wait_row(0, "login:", 20.0)) << s.proc.err();
    log_in(next, 0, "nobody", "right");
    EXPECT_TRUE(shows_desktop(next)) << s.proc.err();
}

TEST(UnixLogin, AnIdleLoginTimesOutAndOtherViewersWaitTheirTurn) {
    LoginServer s({"-unixpw_cmd", kCheck});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    ASSERT_TRUE(v.wait_row(0, "login:")) << s.proc.err();
    auto start = std::chrono::steady_clock::now();

    {
        LoginViewer other(s.port);
        EXPECT_TRUE(!other.ok() || other.wait_closed(10.0));
    }
    EXPECT_TRUE(s.proc.wait_for_err("denying additional client: 127.0.0.1 during -unixpw login.", 10.0))
        << s.proc.err();
    // The viewer at the prompt is not disturbed by the refused one.
    v.type("nob");
    EXPECT_TRUE(v.wait_row(0, "login: nob")) << s.proc.err();

    // Ten seconds of grace and 45 of waiting: then it is turned away.
    EXPECT_TRUE(v.wait_closed(75.0)) << s.proc.err();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, 50.0);
    EXPECT_NE(s.proc.err().find("unixpw_deny: timed out waiting for reply."), std::string::npos);

    LoginViewer next(s.port);
    ASSERT_TRUE(next.ok()) << s.proc.err();
    EXPECT_TRUE(next.wait_row(0, "login:")) << s.proc.err();
}

// With -threads (which logins switch off unless UNIXPW_THREADS is set) each
// viewer's keys arrive on its own thread.
TEST(UnixLogin, UnderThreadsALoginIsAcceptedOrDenied) {
    TaveloProcess::Options o = LoginServer::options();
    o.env["UNIXPW_THREADS"] = "1";
    LoginServer s({"-unixpw_cmd", kCheck, "-threads"}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        LoginViewer v(s.port);
        ASSERT_TRUE(v.ok()) << s.proc.err();
        for (int row : {0, 4, 8}) {
            log_in(v, row, "nobody", "bad");
            if (row < 8) ASSERT_TRUE(v.wait_row(row + 2, "Login incorrect")) << s.proc.err();
        }
        // The denial comes on the viewer's own input thread; its picture
        // still reaches the viewer before the close.
        EXPECT_TRUE(v.wait_row(11, "Permission denied.")) << v.prompt_row(11) << "\n" << s.proc.err();
        EXPECT_TRUE(v.wait_closed(15.0)) << s.proc.err();
    }
    EXPECT_NE(s.proc.err().find("unixpw_deny: 0, 1"), std::string::npos);
    LoginViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    log_in(v, 0, "nobody", "right");
    EXPECT_TRUE(shows_desktop(v)) << s.proc.err();
    v.tap('q');
    EXPECT_TRUE(wait_until([&] { return s.keysym_lines() >= 2; }, 10.0)) << slurp(s.input_path);
}

// What the -unixpw list does to nobody's right login.
struct ListCase {
    const char *name;
    const char *list;
    const char *after;   // "desktop", "incorrect" or "denied"
    bool keys_pass;      // with the desktop: whether its keys reach it
    const char *vnc_password = nullptr;   // the viewer's VNC password under -passwd/-viewpasswd
};

TEST(UnixLogin, TheUserListGrantsRefusesAndLimits) {
    const ListCase cases[] = {
        {"view-only entry", "nobody:viewonly", "desktop", false},
        {"own entry after star's", "*:viewonly,nobody:fullaccess", "desktop", true},
        {"deny list naming the user", "!nobody", "incorrect", false},
        {"allow list without the user", "fred,wilma", "incorrect", false},
        {"deny by option", "*:deny", "denied", false},
        {"view-only password outranks fullaccess", "nobody:fullaccess", "desktop", false, "viewpw"},
        {"full password with fullaccess", "nobody:fullaccess", "desktop", true, "fullpw"},
    };
    for (const ListCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-unixpw", c.list, "-unixpw_cmd", kCheck};
        if (c.vnc_password) args.insert(args.end(), {"-passwd", "fullpw", "-viewpasswd", "viewpw"});
        LoginServer s(args);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        LoginViewer v(s.port, c.vnc_password ? c.vnc_password : "");
        ASSERT_TRUE(v.ok()) << s.proc.err();
        log_in(v, 0, "nobody", "right");
        const std::string after = c.after;
        if (after == "incorrect") {
            EXPECT_TRUE(v.wait_row(2, "Login incorrect")) << s.proc.err();
            continue;
        }
        if (after == "denied") {
            // The right password is taken, and the option turns the login away.
            EXPECT_TRUE(v.wait_row(4, "Permission denied.")) << v.prompt_row(4) << "\n" << s.proc.err();
            EXPECT_EQ(v.prompt_row(2), "Login succeeded");
            EXPECT_TRUE(v.wait_closed(15.0));
            continue;
        }
        ASSERT_TRUE(shows_desktop(v)) << s.proc.err();
        v.tap('q');
        if (c.keys_pass) {
            EXPECT_TRUE(wait_until([&] { return s.keysym_lines() >= 2; }, 10.0)) << slurp(s.input_path);
        } else {
            v.pump([] { return false; }, 1.5);
            EXPECT_EQ(s.keysym_lines(), 0u) << slurp(s.input_path);
        }
    }
}

TEST(UnixLogin, AConnectedViewerWaitsWhileASecondOneLogsIn) {
    LoginServer s({"-unixpw_cmd", kCheck, "-shared"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer first(s.port);
    ASSERT_TRUE(first.ok()) << s.proc.err();
    log_in(first, 0, "nobody", "right");
    ASSERT_TRUE(shows_desktop(first)) << s.proc.err();

    LoginViewer second(s.port);
    ASSERT_TRUE(second.ok()) << s.proc.err();
    ASSERT_TRUE(second.wait_row(0, "login:")) << s.proc.err();
    // The first viewer's keys go nowhere meanwhile: not onto the prompt,
    // not to the desktop.
    first.type("zz");
    first.pump([] { return false; }, 1.0);
    EXPECT_TRUE(second.wait_row(0, "login:"));
    EXPECT_EQ(s.keysym_lines(), 0u) << slurp(s.input_path);
    EXPECT_NE(s.proc.err().find("keyboard: skipping other client in unixpw"), std::string::npos);

    log_in(second, 0, "nobody", "right");
    EXPECT_TRUE(shows_desktop(second)) << s.proc.err();
    EXPECT_TRUE(shows_desktop(first)) << s.proc.err();
    first.tap('q');
    EXPECT_TRUE(wait_until([&] { return s.keysym_lines() >= 2; }, 10.0)) << slurp(s.input_path);
}

TEST(UnixLogin, SuChecksAThrowawayAccountAndUsersSwitchesToIt) {
    ThrowawayAccount acct("Pw7-login");
    if (!acct.made()) GTEST_SKIP() << "needs root, useradd and chpasswd";
    if (access("/bin/su", X_OK) != 0 && access("/usr/bin/su", X_OK) != 0) GTEST_SKIP() << "needs su";
    LoginServer s({"-unixpw", "-users", "unixpw="});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    LoginViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    log_in(v, 0, acct.name(), "not-it");
    ASSERT_TRUE(v.wait_row(2, "Login incorrect", 40.0)) << s.proc.err();
    log_in(v, 4, acct.name(), acct.password());
    ASSERT_TRUE(shows_desktop(v, 40.0)) << v.prompt_row(6) << "\n" << s.proc.err();
    EXPECT_NE(s.proc.err().find("unixpw_accept switched to user: " + acct.name()), std::string::npos)
        << s.proc.err();
    EXPECT_EQ(s.proc.err().find(acct.password()), std::string::npos);
    // The server now runs as that user.
    std::ifstream status("/proc/" + std::to_string(s.proc.pid()) + "/status");
    std::string line, uid_line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) uid_line = line;
    EXPECT_EQ(uid_line.find("\t0\t"), std::string::npos) << uid_line;
}

}  // namespace
