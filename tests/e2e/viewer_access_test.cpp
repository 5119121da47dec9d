// Viewers as the server meets them: the host rules, -once, the accept,
// afteraccept and gone commands with their RFB_* environment, the action
// lines of -accept, and the command gate.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/held_viewer.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

// A small raw framebuffer file, served by every server here.
struct Picture {
    // dir must come before path, whose initializer creates the file inside it. The file holds 64 *
    // 48 * 4 = 12288 bytes, exactly one frame at 32 bits per pixel.
    TempDir dir;
    std::string path = dir.file("fb.raw", std::string(64 * 48 * 4, '\x40'));
    std::string rawfb() const { return "map:" + path + "@64x48x32"; }
};

// Listens on the loopback address written short: "-listen 127.0.0.1" would
// itself make the host rules "127.0.0.1" and hide the -allow under test.
struct Server {
    // pic and port have to be declared before proc: args() reads both while proc is being
    // constructed, and the process starts with what it returns.
    Picture pic;
    int port = free_loopback_port();
    TaveloProcess proc;
    Server(std::vector<std::string> extra, TaveloProcess::Options opts = {})
        : proc(args(std::move(extra)), opts) {}
    // The common options go in front, so args[0] of a test's own list is no longer first in the
    // result.
    std::vector<std::string> args(std::vector<std::string> a) {
        a.insert(a.begin(), {"-rawfb", pic.rawfb(), "-rfbport", std::to_string(port), "-listen",
                             "127.1"});
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    // For servers that would otherwise keep running. Tests that expect the server to end by itself
    // call proc.wait() directly and check its status.
    void stop() {
        proc.signal(SIGINT);
        proc.wait(10);
    }
};

// Waits for content, not just for the file: a shell creates the target of "env > path" empty
// before env writes to it. It looks every 50 ms and returns false when the time is up.
bool wait_for_file(const std::string &path, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    struct stat sb;
    while (std::chrono::steady_clock::now() < end) {
        if (stat(path.c_str(), &sb) == 0 && sb.st_size > 0) {
            // Let the writer finish its output.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Keeps the viewer in normal operation until the main loop has run the
// -afteraccept command, which writes path.
bool hold_until_file(HeldViewer &v, const std::string &path, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    struct stat sb;
    while (std::chrono::steady_clock::now() < end) {
        // Once there is content, wait_for_file() is used only for its short pause, so that the
        // rest of the output can arrive before the file is read.
        if (stat(path.c_str(), &sb) == 0 && sb.st_size > 0) return wait_for_file(path, 1.0);
        // A viewer that has lost its connection ends the wait early, since it can no longer be
        // held in normal operation.
        if (!v.pump(0.1)) return false;
    }
    return false;
}

// Splits each line at its first '=', so "A=b=c" gives A the value "b=c". Lines without one are
// dropped, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_env(const std::string &path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// ---- host rules ------------------------------------------------------------------------

TEST(ViewerAccess, AllowListRefusesOthersAndAdmitsPrefixes) {
    struct Row {
        const char *allow;
        bool admitted;
        const char *line;   // expected in the log
    };
    const Row rows[] = {
        {"10.0.0.2", false, "denying client: 127.0.0.1 does not match 10.0.0.2"},
        {"10.0.0.2,127.0.0.", true, "check_access: client 127.0.0.1 matches pattern 127.0.0."},
        {"127.0.0", false, "denying client: 127.0.0.1 does not match 127.0.0"},
        {"127.0.0.1", true, "check_access: client 127.0.0.1 fullmatch matches host 127.0.0.1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.allow);
        Server s({"-forever", "-allow", r.allow});
        ASSERT_TRUE(s.ready()) << s.proc.err();
        ViewerFrame f = fetch_frame(s.port, 5.0);
        EXPECT_EQ(f.ok, r.admitted) << f.error;
        // The log is waited for because the viewer may have its answer before the server's line
        // has been read.
        EXPECT_TRUE(s.proc.wait_for_err(r.line, 5.0)) << s.proc.err();
        s.stop();
    }
}

TEST(ViewerAccess, LocalhostAdmitsTheLoopbackViewer) {
    Server s({"-forever", "-localhost"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_TRUE(fetch_frame(s.port, 5.0).ok) << s.proc.err();
    s.stop();
}

TEST(ViewerAccess, DenyAllRefusesEvenAListedViewer) {
    // The viewer's own address is on the list, so the refusal can come only from -deny_all. The
    // usual denial line still follows and reads oddly, naming the same address twice.
    Server s({"-forever", "-deny_all", "-allow", "127.0.0.1"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ViewerFrame f = fetch_frame(s.port, 5.0);
    EXPECT_FALSE(f.ok);
    EXPECT_TRUE(s.proc.wait_for_err("check_access: new connections are currently blocked.", 5.0))
        << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("denying client: 127.0.0.1 does not match 127.0.0.1", 5.0));
    s.stop();
}

TEST(ViewerAccess, AllowFileIsReadAgainAtEveryConnection) {
    TempDir d;
    // The second line is commented out. If the server took it for a rule, the first connection
    // would be admitted and the test would fail.
    std::string rules = d.file("allow", "10.0.0.2 # the office\n#127.0.0.1\n");
    Server s({"-forever", "-allow", rules});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_FALSE(fetch_frame(s.port, 5.0).ok);
    EXPECT_TRUE(s.proc.wait_for_err("does not match " + rules, 5.0)) << s.proc.err();

    // Writes over the same path while the server runs, so admission now shows that the rules were
    // not kept from the first connection.
    d.file("allow", "10.0.0.2\n127.0.0.1 # now in\n");
    EXPECT_TRUE(fetch_frame(s.port, 5.0).ok) << s.proc.err();

    // A rules file that has gone ends the server at the next connection.
    unlink(rules.c_str());
    // The result is not checked. This connection is made only so that the server looks for the
    // missing file.
    fetch_frame(s.port, 3.0);
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(has(s.proc.err(), "check_access: failure stating file: " + rules)) << s.proc.err();
}

// ---- -once ---------------------------------------------------------------------------------

// Each -once case runs in the default mode and with -threads, where the
// library marks every closed client RFB_SHUTDOWN, a failed password too.
class ViewerOnce : public ::testing::TestWithParam<const char *> {
protected:
    std::vector<std::string> mode(std::vector<std::string> a) const {
        // The default mode adds nothing, because an empty word on the command line would still
        // count as an argument.
        if (*GetParam()) a.push_back(GetParam());
        return a;
    }
};

TEST_P(ViewerOnce, ServerEndsWhenTheViewerLeaves) {
    // There is no -forever and no -once here: serving a single viewer is what the server does when
    // neither is given.
    Server s(mode({}));
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        // The viewer lives only in this block. Leaving the block closes it, and that is what ends
        // the server below.
        HeldViewer v;
        ASSERT_TRUE(v.connect(s.port)) << s.proc.err();
        // A second viewer is refused while the first one watches.
        EXPECT_FALSE(fetch_frame(s.port, 5.0).ok);
        EXPECT_TRUE(s.proc.wait_for_err("denying additional client: 127.0.0.1:", 5.0))
            << s.proc.err();
        // Refusing the second viewer must not have disturbed the first one.
        EXPECT_TRUE(v.pump(0.2));
    }
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(has(s.proc.err(), "viewer exited.")) << s.proc.err();
    EXPECT_FALSE(has(s.proc.err(), "invalid password or early disconnect"));
}

TEST_P(ViewerOnce, AFailedPasswordKeepsTheServerWaiting) {
    Server s(mode({"-passwd", "right-one"}));
    ASSERT_TRUE(s.ready()) << s.proc.err();
    HeldViewer bad;
    EXPECT_FALSE(bad.connect(s.port, "wrong-one"));
    EXPECT_TRUE(s.proc.wait_for_err("connect_once: invalid password or early disconnect.  ", 5.0))
        << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("connect_once: waiting for next connection.", 5.0));
    EXPECT_FALSE(has(s.proc.err(), "viewer exited."));
    // The message is expected in both modes, but the 2 at its end is pinned only in the default
    // one.
    if (!*GetParam()) {
        EXPECT_TRUE(has(s.proc.err(), "connect_once: invalid password or early disconnect.  2\n"));
    }

    {
        HeldViewer good;
        // The same process has to take this viewer in after the failed attempt, and only its
        // departure may end the server.
        ASSERT_TRUE(good.connect(s.port, "right-one")) << s.proc.err();
    }
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(has(s.proc.err(), "viewer exited.")) << s.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Modes, ViewerOnce, ::testing::Values("", "-threads"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             // Google Test allows only letters, digits and underscores in these
                             // names, and no empty ones, so neither parameter can serve as its own
                             // name.
                             return std::string(*i.param ? "threads" : "default");
                         });

TEST(ViewerOnceExit, ConnectOrExitEndsWithStatusOneOnAFailedPassword) {
    // An empty connect file: -connect_or_exit is on, but no reverse
    // connection is tried that could end the server before the viewer comes.
    TempDir dir;
    Server s({"-passwd", "right-one", "-connect_or_exit", dir.file("connect", "")});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    HeldViewer bad;
    EXPECT_FALSE(bad.connect(s.port, "wrong-one"));
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 1) << s.proc.err();
    EXPECT_TRUE(has(s.proc.err(), "connect_once: invalid password or early disconnect.  2"))
        << s.proc.err();
}

TEST(ViewerOnceExit, SharedServerEndsWithTheLastViewer) {
    Server s({"-shared"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    HeldViewer first, second;
    ASSERT_TRUE(first.connect(s.port)) << s.proc.err();
    ASSERT_TRUE(second.connect(s.port)) << s.proc.err();
    first.leave();
    EXPECT_TRUE(s.proc.wait_for_err(
        "connect_once: other shared clients still connected, not exiting.", 5.0))
        << s.proc.err();
    // The server must still answer the second viewer after the first has gone, not merely have
    // logged that it stays.
    EXPECT_TRUE(second.pump(0.3));
    second.leave();
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

// ---- accept, afteraccept and gone commands -------------------------------------------------

TEST(ViewerCommands, EachCommandSeesTheViewerInItsEnvironment) {
    TempDir d;
    const std::string acc = d.path() + "/accept.env", aft = d.path() + "/after.env",
                      gone = d.path() + "/gone.env";
    Server s({"-forever", "-accept", "env > " + acc, "-afteraccept", "env > " + aft, "-gone",
              "env > " + gone});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        // The block holds the viewer until two of the commands have written their files. Its end
        // makes the viewer leave, which sets off the -gone command.
        HeldViewer v;
        ASSERT_TRUE(v.connect(s.port)) << s.proc.err();
        ASSERT_TRUE(wait_for_file(acc, 5.0));
        ASSERT_TRUE(hold_until_file(v, aft, 10.0)) << s.proc.err();
    }
    ASSERT_TRUE(wait_for_file(gone, 5.0)) << s.proc.err();

    auto a = read_env(acc), b = read_env(aft), g = read_env(gone);
    const std::string port = std::to_string(s.port), pid = std::to_string(s.proc.pid());
    struct Row {
        std::map<std::string, std::string> *env;
        // A null state means that RFB_STATE is not checked for that command.
        const char *name, *mode, *state, *count, *viewonly;
    };
    // The rows follow one viewer. At accept it is not counted yet and its view-only value is -1.
    // At afteraccept the count is 1, and by the time of gone it is back to 0.
    const Row rows[] = {
        {&a, "accept", "accept", "PROTOCOL_VERSION", "0", "-1"},
        {&b, "afteraccept", "afteraccept", "NORMAL", "1", "0"},
        {&g, "gone", "gone", nullptr, "0", "0"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Looking up a missing variable with [] yields an empty string, so it shows up as a failed
        // comparison.
        auto &e = *r.env;
        EXPECT_EQ(e["RFB_MODE"], r.mode);
        EXPECT_EQ(e["RFB_CLIENT_ID"], "0x1");
        EXPECT_EQ(e["RFB_CLIENT_IP"], "127.0.0.1");
        EXPECT_EQ(e["RFB_TAVELO_PID"], pid);
        EXPECT_EQ(e["RFB_SERVER_IP"], "127.0.0.1");
        EXPECT_EQ(e["RFB_SERVER_PORT"], port);
        EXPECT_GT(atoi(e["RFB_CLIENT_PORT"].c_str()), 0);
        EXPECT_EQ(e["RFB_CLIENT_COUNT"], r.count);
        EXPECT_EQ(e["RFB_LOGIN_VIEWONLY"], r.viewonly);
        EXPECT_EQ(e["RFB_USERNAME"], "unknown-user");
        EXPECT_EQ(e["DISPLAY"], "rawfb");
        // Only its presence is asked for, so this uses count(): [] would insert the name and hide
        // that it was missing.
        EXPECT_TRUE(e.count("RFB_SSL_CLIENT_CERT"));
        EXPECT_GT(atol(e["RFB_LOGIN_TIME"].c_str()), 1000000000L);
        EXPECT_GE(atol(e["RFB_CURRENT_TIME"].c_str()), atol(e["RFB_LOGIN_TIME"].c_str()));
        if (r.state) EXPECT_EQ(e["RFB_STATE"], r.state);
    }
    EXPECT_TRUE(has(s.proc.err(), "accept_client: accepted: 127.0.0.1"));
    EXPECT_TRUE(has(s.proc.err(), "client_gone: using cmd: 127.0.0.1"));
    s.stop();
}

// A signal that ends the server is not held up by an -accept command that
// is still deciding, and the viewer waiting on it is not let in meanwhile.
TEST(ViewerCommands, TermDuringAnAcceptCommandEndsTheServerAtOnce) {
    TempDir d;
    const std::string started = d.path() + "/started";
    // The shell writes its own process number, and exec then turns that same process into sleep,
    // so the number in the file is the one to watch. The 20 seconds are well beyond the 5 the
    // server gets to end.
    Server s({"-forever", "-accept", "echo $$ > " + started + "; exec sleep 20"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // A bare connection: the server decides on it before any RFB is spoken.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(wait_for_file(started, 10.0)) << s.proc.err();
    // The file has been written by now, so the signal is sure to arrive while the command is
    // running.
    s.proc.signal(SIGTERM);
    ExitInfo e = s.proc.wait(5.0);
    ASSERT_TRUE(e.exited) << "still waiting on the command\n" << s.proc.err();
    EXPECT_EQ(e.status, 2);
    EXPECT_FALSE(has(s.proc.err(), "accept_client: accepted")) << s.proc.err();
    close(fd);
    // The command was stopped with the server.
    std::ifstream in(started);
    pid_t command = 0;
    in >> command;
    // Guards the kill() calls below. A number that could not be read leaves 0, and kill() would
    // take 0 as the test's own process group.
    ASSERT_GT(command, 1);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; i++) {
        // Signal 0 delivers nothing and only asks whether the process exists. Fifty tries at 100
        // ms give it about 5 seconds to go.
        gone = kill(command, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the command outlived the server";
    // A command that did survive is removed here, so it does not linger after the failed test.
    if (!gone) kill(command, SIGKILL);
}

TEST(ViewerCommands, ARefusedViewerStillUsesANumber) {
    TempDir d;
    // The seen file makes the command change its answer: the first viewer finds it absent, creates
    // it and is refused with exit 1, and the second finds it and gets exit 0.
    const std::string seen = d.path() + "/seen", aft = d.path() + "/after.env";
    Server s({"-forever", "-accept",
              "if [ -e " + seen + " ]; then exit 0; else touch " + seen + "; exit 1; fi",
              "-afteraccept", "env > " + aft});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_FALSE(fetch_frame(s.port, 5.0).ok);
    EXPECT_TRUE(s.proc.wait_for_err("denying client: 127.0.0.1 local user rejected connection.", 5));
    EXPECT_TRUE(s.proc.wait_for_err("accept_client: rejected: 127.0.0.1", 5));
    HeldViewer v;
    ASSERT_TRUE(v.connect(s.port)) << s.proc.err();
    ASSERT_TRUE(hold_until_file(v, aft, 10.0)) << s.proc.err();
    // The refused viewer took 0x1.
    EXPECT_EQ(read_env(aft)["RFB_CLIENT_ID"], "0x2");
    s.stop();
}

TEST(ViewerCommands, ActionLinesChooseYesViewOrNo) {
    struct Row {
        const char *accept;
        bool admitted;
        const char *viewonly;   // RFB_LOGIN_VIEWONLY of -afteraccept when admitted
        const char *line;
    };
    // An exact status beats the star, whatever the order: exit 3 gives view although no:* stands
    // before view:3. Exit 4 matches no number and falls to no:*. Without a star, an unlisted
    // status such as 5 counts as no.
    const Row rows[] = {
        {"yes:0,no:*,view:3 exit 0", true, "0", "accept_client: matched action is case=1 yes"},
        {"yes:0,no:*,view:3 exit 3", true, "1", "accept_client: viewonly: 127.0.0.1"},
        {"yes:0,no:*,view:3 exit 4", false, nullptr, "accept_client: default action is case=2 no"},
        {"yes:0,view:3 exit 5", false, nullptr, "no action match: yes:0,view:3 rc=5 set to no"},
        // A command killed by a signal answers nothing, even when its number is listed.
        {"yes:9,no:*,view:3 kill -9 $$", false, nullptr, "accept_client: command ended by signal 9"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.accept);
        TempDir d;
        const std::string aft = d.path() + "/after.env";
        Server s({"-forever", "-accept", r.accept, "-afteraccept", "env > " + aft});
        ASSERT_TRUE(s.ready()) << s.proc.err();
        HeldViewer v;
        EXPECT_EQ(v.connect(s.port), r.admitted) << s.proc.err();
        EXPECT_TRUE(s.proc.wait_for_err(r.line, 5.0)) << s.proc.err();
        // viewonly is null in the refused rows, and no -afteraccept file is expected for them, so
        // it is read only here.
        if (r.admitted) {
            ASSERT_TRUE(hold_until_file(v, aft, 10.0)) << s.proc.err();
            EXPECT_EQ(read_env(aft)["RFB_LOGIN_VIEWONLY"], r.viewonly);
        } else {
            EXPECT_TRUE(s.proc.wait_for_err("accept_client: rejected: 127.0.0.1", 5.0));
        }
        s.stop();
    }
}

TEST(ViewerCommands, ServerEndsAtTheFirstViewer) {
    struct Row {
        std::vector<std::string> args;
        const char *line;
    };
    // All of these servers start normally and meet their bad setting only when the first viewer
    // makes them run the command. In the last row just gone is allowed, so accept is refused with
    // the same message as under -nocmds.
    const Row rows[] = {
        {{"-accept", "yes:0,no:x exit 0"}, "invalid action line: yes:0,no:x"},
        {{"-nocmds", "-accept", "exit 0"}, "cannot run external commands in -nocmds mode:"},
        {{"-allowedcmds", "gone", "-accept", "exit 0"},
         "cannot run external commands in -nocmds mode:"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> args = r.args;
        args.push_back("-forever");
        Server s(args);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        EXPECT_FALSE(fetch_frame(s.port, 5.0).ok);
        ExitInfo e = s.proc.wait(10);
        EXPECT_TRUE(e.exited);
        EXPECT_EQ(e.status, 1);
        EXPECT_TRUE(has(s.proc.err(), r.line)) << s.proc.err();
        // -forever was added at the end, so args[0] is still the row's first word. It is "-accept"
        // only in the action line row, which is not expected to quote the command.
        if (args[0] != "-accept") {
            EXPECT_TRUE(has(s.proc.err(), "   \"exit 0\"\n"));
            EXPECT_TRUE(has(s.proc.err(), "   exiting.\n"));
        }
    }
}

}  // namespace
