// The Tk GUI as a user meets it, on an Xvfb display of each test's own:
// attached to a running tavelo its menus change the server; in tray mode
// its icon shows who is connected; the port prompt picks the port the
// server listens on. The GUI is driven through Tk's send by the names of
// its widgets, which is what a click on them runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "support/live_viewer.h"
#include "support/viewer.h"
#include "support/process.h"
#include "support/x_display.h"

namespace {

const char *const kGui = "vudazuri";

struct GuiFixture : ::testing::Test {
    OrphanReaper reaper;   // first: it reaps what the others leave behind
    XDisplay x;
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\x40'));

    void SetUp() override { ASSERT_TRUE(x.ok()) << "no Xvfb"; }
    TaveloProcess::Options on_display() const {
        TaveloProcess::Options o;
        o.env["DISPLAY"] = x.name();
        return o;
    }
    std::vector<std::string> served() const {
        return {"-rawfb", "map:" + fb + "@64x48x32", "-desktop", "GuiDesk", "-connect", cf};
    }
    // The same, with the server starting a GUI of the given mode.
    std::vector<std::string> served_with_gui(const std::string &mode) const {
        auto w = served();
        w.insert(w.begin(), {"-gui", mode});
        return w;
    }
    std::string query(const std::string &items) const {
        return run_tavelo({"-connect", cf, "-Q", items}, 30.0).out;
    }
    bool query_until(const std::string &items, const std::string &want, double seconds) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (query(items) == want) return true;
        }
        return false;
    }
    // Waits until the GUI has read the server's settings and asks nothing:
    // a click while it waits for an answer is refused.
    bool gui_idle(double seconds = 40) const {
        return x.send_until(kGui, "expr {$last_query_all > 0 && !$request_busy}", "1", seconds);
    }
    // The GUI's pid, to be ended with the test if it is still running.
    void adopt_gui() { reaper.adopt(atoi(x.send(kGui, "pid").c_str())); }
    // Waits for the GUI the server started until the Tk check holds, takes
    // it to be ended with the test, and waits until it is idle.
    bool gui_shows(const std::string &check) {
        if (!x.send_until(kGui, check, "1", 40)) return false;
        adopt_gui();
        return gui_idle();
    }
    std::string shot(const std::string &name) const {
        std::string path = std::string("/tmp/tavelo-gui-") + name + ".png";
        EXPECT_TRUE(x.screenshot(path));
        return path;
    }
};

// The same with the server's viewer threads, where requests from the GUI's
// socket meet the viewers' own.
class AttachedGui : public GuiFixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(AttachedGui, ChangesTheServerFromItsMenus) {
    std::vector<std::string> lead = {"-listen", "127.0.0.1", "-forever"};
    if (*GetParam()) lead.push_back(GetParam());
    PortServer server(lead, served());
    std::unique_ptr<LiveViewer> viewer;
    if (*GetParam()) {
        ASSERT_TRUE(server.ready()) << server.proc.err();
        viewer = std::make_unique<LiveViewer>(server.port);
        ASSERT_TRUE(viewer->ok());
        ASSERT_EQ(run_tavelo({"-connect", cf, "-R", "noshared", "-sync"}, 30.0).out, "ack=1\n");
    }
    ASSERT_TRUE(server.ready()) << server.proc.err();
    ASSERT_EQ(query("shared"), "ans=shared:0\n");

    TaveloProcess gui({"-gui", "conn", "-connect", cf}, on_display());
    ASSERT_TRUE(gui_idle()) << gui.err();
    EXPECT_EQ(x.send(kGui, "set connected_to_tavelo"), "1");
    EXPECT_TRUE(gui.err().find("gui: ping succeeded.") != std::string::npos) << gui.err();
    EXPECT_EQ(x.send(kGui, ".disp.vnc cget -text"), "127.0.0.1:" + std::to_string(server.port - 5900));
    // The GUI asked for a socket of its own, on loopback.
    EXPECT_TRUE(server.proc.wait_for_err("client_info_sock to: 127.0.0.1:", 15)) << server.proc.err();

    // An on/off item: Permissions -> shared.
    x.send(kGui, ".mb.permissions.m invoke shared");
    EXPECT_EQ(query("shared"), "ans=shared:1\n");
    EXPECT_NE(x.send(kGui, ".t get 1.0 end").find("Set OK  shared:1"), std::string::npos);
    // A "no" item switched off sends the word without "no".
    EXPECT_EQ(query("bell"), "ans=bell:1\n");
    x.send(kGui, "set menu_var(nobell) 0; .mb.misc.m invoke nobell");
    EXPECT_EQ(query("bell"), "ans=bell:0\n");

    if (viewer) {
        viewer->pump_until([] { return false; }, 0.3);
        // Clients -> current: lists the viewer the server has.
        EXPECT_TRUE(x.send_until(kGui, "fill_current_menu; .mb.clients.m.current_c entrycget 0 -label",
                                 "num-clients: 1", 10));
        EXPECT_EQ(x.send(kGui, "string match {*@* *1} [.mb.clients.m.current_c entrycget 3 -label]"), "1");
    }
    // A value item: Tuning -> wait:, typed into the entry box.
    x.send(kGui, "after idle {.mb.tuning.m invoke wait:}");
    ASSERT_TRUE(x.send_until(kGui, ".eb.e cget -state", "normal", 10));
    EXPECT_EQ(x.send(kGui, ".eb.l cget -text"), "Set wait: ");
    x.send(kGui, "set entry_text 57; .eb.ok invoke");
    EXPECT_TRUE(x.send_until(kGui, "string match {*Set OK  wait:57*} [.t get 1.0 end]", "1", 10));
    EXPECT_EQ(query("wait"), "ans=wait:57\n");
    std::string png = shot(std::string("attached") + GetParam());
    EXPECT_GT(XDisplay::brightness(png, 0, 0, 400, 60), 0.5);   // the menu bar is drawn

    // (A stop with a viewer still on its thread is the server's own
    // business, apart from the GUI.)
    viewer.reset();
    // Actions -> stop ends the server; the GUI is then detached.
    x.send(kGui, ".mb.actions.m invoke stop");
    ExitInfo e = server.proc.wait(15);
    EXPECT_TRUE(e.exited && e.status == 0) << server.proc.err();
    EXPECT_EQ(x.send(kGui, "set connected_to_tavelo"), "0");
    x.send(kGui, "after idle {.mb.actions.m invoke Quit}");
    ExitInfo g = gui.wait(15);
    EXPECT_TRUE(g.exited && g.status == 0);
}

INSTANTIATE_TEST_SUITE_P(Gui, AttachedGui, ::testing::Values("", "-threads"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(*i.param ? "threads" : "plain");
                         });

// Where the icon is on the screen: x y w h.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};
Rect icon_rect(const XDisplay &x) {
    Rect r;
    sscanf(x.send(kGui, "list [winfo rootx .icon] [winfo rooty .icon] [winfo width .icon] [winfo height .icon]").c_str(),
           "%d %d %d %d", &r.x, &r.y, &r.w, &r.h);
    return r;
}

TEST_F(GuiFixture, TrayIconShowsConnectedViewersAndEndsWithTheServer) {
    PortServer server({"-listen", "127.0.0.1", "-shared"}, served_with_gui("tray"), on_display());
    ASSERT_TRUE(server.ready()) << server.proc.err();
    ASSERT_TRUE(gui_shows("winfo ismapped .icon")) << server.proc.err();
    pid_t gui_pid = atoi(x.send(kGui, "pid").c_str());
    EXPECT_NE(server.proc.err().find("icon_mode_file=/tmp/tavelo.tray."), std::string::npos);
    // Once the server's viewer list arrives the text turns from red to black.
    EXPECT_TRUE(x.send_until(kGui, ".icon cget -fg", "black", 20)) << x.send(kGui, ".icon cget -fg");
    EXPECT_EQ(x.send(kGui, ".icon cget -bg"), "white");
    EXPECT_EQ(x.send(kGui, "balloon_text"), "VNC display: 127.0.0.1:" + std::to_string(server.port - 5900) +
                                                "\nNo connections.");
    Rect r = icon_rect(x);
    ASSERT_GT(r.w, 10);
    std::string png = shot("tray-idle");
    EXPECT_GT(XDisplay::brightness(png, r.x + 2, r.y + 2, r.w - 4, r.h - 4), 0.7);

    {
        auto viewer = std::make_unique<LiveViewer>(server.port);
        ASSERT_TRUE(viewer->ok());
        bool black = false;
        for (int k = 0; k < 50 && !black; k++) {
            viewer->pump_until([] { return false; }, 0.2);
            black = x.send(kGui, ".icon cget -bg", 5) == "black";
        }
        EXPECT_TRUE(black);
        EXPECT_EQ(x.send(kGui, ".icon cget -fg"), "white");
        std::string balloon = x.send(kGui, "balloon_text");
        EXPECT_NE(balloon.find("\n1 "), std::string::npos) << balloon;
        EXPECT_NE(balloon.find(" - full"), std::string::npos) << balloon;
        png = shot("tray-viewer");
        EXPECT_LT(XDisplay::brightness(png, r.x + 2, r.y + 2, r.w - 4, r.h - 4), 0.3);
    }
    EXPECT_TRUE(x.send_until(kGui, ".icon cget -bg", "white", 20));
    // The tray GUI keeps the server going after its first viewer.
    int again = connect_loopback_port(server.port);
    EXPECT_GE(again, 0) << "the server ended with its first viewer";
    if (again >= 0) close(again);

    // The server's end reaches the GUI through the tray channel.
    EXPECT_TRUE(server.stop().exited) << server.proc.err();
    int st = 0;
    pid_t got = 0;
    for (int k = 0; k < 200 && got == 0; k++) {
        got = waitpid(gui_pid, &st, WNOHANG);
        if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(got, gui_pid) << "the GUI went on after its server";
}

struct PortCase {
    const char *name;
    std::string (*script)(int port);   // run in the dialog
    bool chosen;
};

void PrintTo(const PortCase &c, std::ostream *os) { *os << c.name; }

class PortPrompt : public GuiFixture, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortPrompt, AnswerDecidesThePort) {
    const PortCase &c = GetParam();
    int port = free_loopback_port();
    auto words = served();
    words.insert(words.begin(), {"-rfbport", "prompt", "-forever"});
    TaveloProcess server(words, on_display());
    ASSERT_TRUE(x.send_until("tavelo_port_prompt", "winfo ismapped .port.e", "1", 30)) << server.err();
    // The suggestion is a port free for listening.
    int suggested = atoi(x.send("tavelo_port_prompt", "set port_text").c_str());
    EXPECT_GE(suggested, 5900);
    EXPECT_LE(suggested, 5949);
    if (c.chosen) shot("port-prompt");
    x.send("tavelo_port_prompt", c.script(port));
    if (c.chosen) {
        ASSERT_TRUE(server.wait_for_out("PORT=" + std::to_string(port) + "\n", 20)) << server.err();
        EXPECT_NE(server.err().find("Port prompt selected: " + std::to_string(port)), std::string::npos);
        int s = connect_loopback_port(port);
        EXPECT_GE(s, 0);
        if (s >= 0) close(s);
        // "Listen on localhost" limited the server to this machine.
        EXPECT_EQ(query("allow"), "ans=allow:127.0.0.1\n");
        server.signal(SIGINT);
        EXPECT_TRUE(server.wait(10).exited);
    } else {
        ExitInfo e = server.wait(20);
        EXPECT_TRUE(e.exited && e.status == 1) << server.err();
        EXPECT_NE(server.err().find("Port prompt indicated cancel."), std::string::npos) << server.err();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gui, PortPrompt,
    ::testing::Values(
        PortCase{"chosen", [](int p) {
                     return "set port_text " + std::to_string(p) + "; set port_localhost 1; after idle port_ok";
                 }, true},
        PortCase{"cancel", [](int) { return std::string("after idle {.b.cancel invoke}"); }, false},
        PortCase{"letters", [](int) { return std::string("set port_text 59x1; after idle port_ok"); }, false},
        PortCase{"window_closed", [](int) { return std::string("after idle {destroy .}"); }, false}),
    [](const ::testing::TestParamInfo<PortCase> &i) { return std::string(i.param.name); });

}  // namespace

namespace {

// -gui tray=setpass: viewers are refused until the user sets a password in
// the properties dialog that opens at start; the password reaches the
// server over the GUI's socket, never on a command line or in the log.
TEST_F(GuiFixture, SetPasswordDialogOpensTheServer) {
    PortServer server({"-listen", "127.0.0.1", "-shared"}, served_with_gui("tray=setpass"), on_display());
    ASSERT_TRUE(server.ready()) << server.proc.err();
    ASSERT_TRUE(gui_shows("winfo exists .props")) << server.proc.err();
    EXPECT_EQ(x.send(kGui, "wm title .props"), "tavelo Properties");
    EXPECT_NE(x.send(kGui, ".props.inst get 1.0 end").find("press Apply"), std::string::npos);
    EXPECT_EQ(x.send(kGui, "set prop_var(accept)"), "0");
    EXPECT_EQ(query("deny"), "ans=deny:1\n");
    EXPECT_FALSE(fetch_frame(server.port, 5).ok);
    shot("setpass");

    x.send(kGui, "set prop_var(passwd) s3cr3t; set prop_var(accept) 1; set prop_var(shared) 0; "
                 "after idle {.props.ok invoke}");
    EXPECT_TRUE(x.send_until(kGui, "winfo exists .props", "0", 20)) << "OK left the dialog open";
    EXPECT_EQ(query("deny"), "ans=deny:0\n");
    EXPECT_EQ(query("shared"), "ans=shared:0\n");
    EXPECT_TRUE(fetch_frame(server.port, 10, "s3cr3t").ok);
    EXPECT_FALSE(fetch_frame(server.port, 5, "wrong").ok);
    const std::string log = server.proc.err();
    EXPECT_NE(log.find("remote_cmd: changed full access passwd."), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(log.find("read connect file: cmd=passwd"), std::string::npos);
    EXPECT_TRUE(server.stop().exited);
}

}  // namespace

namespace {

// The launcher's choices that need no window: what runs, what ends, and
// with which status.
TEST(GuiLauncher, OptionsThatEndOrRefuse) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {"wait_none", {"-gui", "wait,none"}, 0, ""},
        {"nocmds", {"-gui", "conn,bogus", "-nocmds", "-connect", "/nonexistent/cf"}, 1,
         "cannot run external commands in -nocmds mode:\n   \"gui + wish\"\n   exiting.\n"},
        {"bogus_item", {"-gui", "conn,bogus", "-nocmds", "-connect", "/nonexistent/cf"}, 1,
         "unrecognized gui opt: bogus\n"},
    };
    for (const Case &c : cases) {
        TaveloProcess::Options o;
        o.env["DISPLAY"] = ":1999";   // nothing must be shown
        RunResult r = run_tavelo(c.args, o, 20);
        EXPECT_TRUE(r.exit.exited) << c.name;
        EXPECT_EQ(r.exit.status, c.status) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
    }
}

// -gui none starts the server alone.
TEST(GuiLauncher, NoneServesWithoutAGui) {
    TempDir dir;
    std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\x40'));
    PortServer server({"-listen", "127.0.0.1"}, {"-gui", "none", "-rawfb", "map:" + fb + "@64x48x32"});
    ASSERT_TRUE(server.ready()) << server.proc.err();
    EXPECT_EQ(server.proc.err().find("gui:"), std::string::npos) << server.proc.err();
    EXPECT_TRUE(server.stop().exited);
}

}  // namespace

namespace {

// Leaving the tray restarts the GUI from the program's own script, in a
// file made for it alone and removed once the new GUI runs.
TEST_F(GuiFixture, LeavingTheTrayRestartsTheGuiInTheFullWindow) {
    PortServer server({"-listen", "127.0.0.1", "-shared"}, served_with_gui("tray"), on_display());
    ASSERT_TRUE(server.ready()) << server.proc.err();
    ASSERT_TRUE(gui_shows("winfo ismapped .icon")) << server.proc.err();
    pid_t old_pid = atoi(x.send(kGui, "pid").c_str());
    x.send(kGui, "after idle {set_window_view full}");
    // The old GUI ends, and the server that started it reaps it.
    bool gone = false;
    for (int k = 0; k < 200 && !gone; k++) {
        gone = kill(old_pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(gone);
    // The new GUI answers to the same name.
    ASSERT_TRUE(x.send_until(kGui, "winfo exists .mb.actions", "1", 40));
    adopt_gui();
    EXPECT_EQ(x.send(kGui, "list $view_mode $env(TAVELO_RESTART_DEPTH) $env(TAVELO_ICON_MODE)"), "full 0 0");
    // Its script file is gone.
    std::string script = x.send(kGui, "set argv0");
    EXPECT_EQ(script.rfind("/tmp/tavelo" + std::to_string(old_pid) + "_1", 0), 0u) << script;
    EXPECT_NE(access(script.c_str(), F_OK), 0) << script;
    ASSERT_TRUE(gui_idle());
    EXPECT_EQ(x.send(kGui, "set connected_to_tavelo"), "1");
    shot("restarted-full");
    EXPECT_TRUE(server.stop().exited);
}

}  // namespace

namespace {

// -gui wait: no server yet; the items take the command line's options and
// the start command would pass them on.
TEST_F(GuiFixture, WaitingGuiTakesTheCommandLineForTheServerToStart) {
    TaveloProcess gui({"-gui", "wait", "-shared", "-desktop", "Planned", "-norc"}, on_display());
    ASSERT_TRUE(x.send_until(kGui, "winfo exists .mb.actions", "1", 40)) << gui.err();
    adopt_gui();
    EXPECT_EQ(x.send(kGui, "list $connected_to_tavelo $menu_var(shared) $menu_var(desktop)"), "0 1 Planned");
    std::string cmd = x.send(kGui, "start_command");
    EXPECT_NE(cmd.find("-gui none"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("-desktop Planned"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("-shared"), std::string::npos) << cmd;
    // Server items are greyed out, start-up items are not.
    EXPECT_EQ(x.send(kGui, ".mb.actions.m entrycget stop -state"), "disabled");
    EXPECT_EQ(x.send(kGui, ".mb.actions.m entrycget start -state"), "normal");
    x.send(kGui, "after idle {.mb.actions.m invoke Quit}");
    ExitInfo g = gui.wait(15);
    EXPECT_TRUE(g.exited && g.status == 0);
}

}  // namespace

namespace {

// The GUI's requests carry its socket's cookie: a process listing of the
// program sending them shows the word -R but not the request.
TEST(GuiLauncher, RequestIsWipedFromTheProcessListing) {
    TempDir dir;
    std::string cf = dir.file("connect", "");
    TaveloProcess sender({"-connect", cf, "-R", "client_info_sock:127.0.0.1:13037:c00k1e5ecret", "-sync"});
    ASSERT_TRUE(sender.wait_for_err(">>> sending remote command", 10)) << sender.err();
    std::vector<std::string> words = sender.cmdline();
    std::string joined;
    for (const std::string &w : words) joined += w + " ";
    EXPECT_NE(joined.find("-R"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("c00k1e5ecret"), std::string::npos) << joined;
    // The request itself went out whole.
    EXPECT_NE(sender.err().find("c00k1e5ecret"), std::string::npos);
    sender.wait(10);
}

}  // namespace

namespace {

// A listening viewer's socket on loopback.
struct Listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    Listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(fd, 2);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { close(fd); }
};

// The icon's menu: New Client makes the server connect out to a listening
// viewer; Disconnect -> All Clients sends it away.
TEST_F(GuiFixture, IconMenuConnectsAndDisconnectsViewers) {
    PortServer server({"-listen", "127.0.0.1", "-shared"}, served_with_gui("icon"), on_display());
    ASSERT_TRUE(server.ready()) << server.proc.err();
    ASSERT_TRUE(gui_shows("winfo ismapped .icon")) << server.proc.err();
    EXPECT_EQ(x.send(kGui, "set view_mode"), "icon");

    x.send(kGui, "after idle {.icon.menu invoke {New Client}}");
    ASSERT_TRUE(x.send_until(kGui, "winfo exists .nc.e", "1", 10));
    Listener viewer;
    x.send(kGui, "set new_client_host {127.0.0.1:" + std::to_string(viewer.port) + ";x}; after idle {.nc.ok invoke}");
    ReverseFrame r = accept_reverse_frame(viewer.fd, 15.0);
    EXPECT_TRUE(r.connected) << server.proc.err();
    EXPECT_NE(server.proc.err().find("127.0.0.1:" + std::to_string(viewer.port) + "x"), std::string::npos)
        << "the typed host went through uncleaned";
    EXPECT_EQ(server.proc.err().find(";x"), std::string::npos);

    auto live = std::make_unique<LiveViewer>(server.port);
    ASSERT_TRUE(live->ok());
    bool listed = false;
    for (int k = 0; k < 50 && !listed; k++) {
        live->pump_until([] { return false; }, 0.2);
        listed = x.send(kGui, "fill_icon_menu; .icon.menu.disc index end", 5) == "3";
    }
    ASSERT_TRUE(listed) << x.send(kGui, "set client_list");
    EXPECT_EQ(query("client_count"), "aro=client_count:1\n");
    x.send(kGui, ".icon.menu.disc invoke {All Clients}");
    live->pump_until([] { return false; }, 0.5);
    EXPECT_TRUE(query_until("client_count", "aro=client_count:0\n", 10)) << "the viewer stayed connected";

    // The custom items are read from ~/.tavelo.gui each time the menu opens.
    std::ofstream(server.proc.home() + "/.tavelo.gui") << "# mine\nsep\naction:ping\nnoshared\n";
    EXPECT_EQ(query("shared"), "ans=shared:1\n");
    x.send(kGui, "fill_icon_menu; .icon.menu.custom invoke noshared");
    EXPECT_TRUE(query_until("shared", "ans=shared:0\n", 10));
    EXPECT_EQ(x.send(kGui, ".icon.menu entrycget end -label"), "Custom:");

    // Properties -> Advanced shows the full window beside the icon.
    x.send(kGui, "after idle {properties_dialog {}}");
    ASSERT_TRUE(x.send_until(kGui, "winfo exists .props.advanced", "1", 10));
    x.send(kGui, "after idle {.props.advanced invoke}");
    EXPECT_TRUE(x.send_until(kGui, "winfo ismapped .full.mb.actions", "1", 10));
    EXPECT_EQ(x.send(kGui, ".full.disp.vnc cget -text"), "127.0.0.1:" + std::to_string(server.port - 5900));
    shot("icon-advanced");
    EXPECT_TRUE(server.stop().exited);
}

}  // namespace
