// Remote control as an admin meets it: a running server with a connect
// file, and a second tavelo -R / -Q that writes its request there, waits
// and prints the reply line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/live_viewer.h"
#include "support/files.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

// A served 64x48 raw framebuffer with its connect file in a temp dir.
struct Controlled {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\x40'));
    PortServer server;
    explicit Controlled(std::vector<std::string> extra = {}, const std::string &connect = "")
        : server({"-listen", "127.0.0.1", "-forever"}, words(extra, connect)) {}
    std::vector<std::string> words(std::vector<std::string> extra, const std::string &connect) {
        std::vector<std::string> w = {"-rawfb", "map:" + fb + "@64x48x32", "-desktop", "Zdesk",
                                      "-connect", connect.empty() ? cf : connect};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }
    // tavelo -connect FILE followed by the words.
    RunResult client(std::vector<std::string> w, const TaveloProcess::Options &o = {}) const {
        w.insert(w.begin(), {"-connect", cf});
        return run_tavelo(w, o, 30.0);
    }
};

struct ClientCase {
    const char *name;
    std::vector<std::string> words;
    std::string out;   // exactly what standard output shows
};

TEST(RemoteControlClient, RepliesOfARunningServer) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    const ClientCase cases[] = {
        {"ping", {"-Q", "ping"}, "ans=ping:Zdesk\n"},
        {"two items", {"-Q", "flashcmap,noflashcmap"}, "ans=flashcmap:0,ans=noflashcmap:1\n"},
        {"read-only items", {"-Q", "dpy_x,wdpy_y,client_count"},
         "aro=dpy_x:64,aro=wdpy_y:48,aro=client_count:0\n"},
        {"unknown query", {"-Q", "foo"}, "ans=foo:N/A\n"},
        {"command with -sync", {"-R", "flashcmap", "-sync"}, "ack=1\n"},
        {"the change shows", {"-Q", "flashcmap"}, "ans=flashcmap:1\n"},
        {"command and query", {"-R", "noflashcmap", "-Q", "flashcmap"}, "ack=1\nans=flashcmap:0\n"},
        {"valued query", {"-Q", "id"}, "ans=id:0x0\n"},
        {"script answers with its last piece", {"-R", "script:noflashcmap;qry=flashcmap", "-sync"},
         "ans=flashcmap:0\n"},
        // Last: a posted request may still wait in the file when this ends.
        {"posted command prints nothing", {"-R", "noop"}, ""},
    };
    for (const ClientCase &k : cases) {
        RunResult r = c.client(k.words);
        EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << k.name << "\n" << r.err;
        EXPECT_EQ(r.out, k.out) << k.name << "\n" << r.err;
    }
    EXPECT_NE(c.server.proc.err().find("remote_cmd: turning on flashcmap mode."), std::string::npos);
    ExitInfo e = c.server.stop();
    EXPECT_TRUE(e.exited);
}

struct StopCase {
    const char *word;
};

class StopWords : public ::testing::TestWithParam<StopCase> {};

// The reply reaches the client before the server is gone.
TEST_P(StopWords, ReplyFirstThenTheServerEnds) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    RunResult r = c.client({"-R", GetParam().word, "-sync"});
    EXPECT_EQ(r.out, "ack=1\n") << r.err << c.server.proc.err();
    EXPECT_EQ(r.exit.status, 0);
    ExitInfo e = c.server.proc.wait(10);
    EXPECT_TRUE(e.exited) << c.server.proc.err();
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(c.server.proc.err().find("remote_cmd: setting shut_down flag"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Words, StopWords,
                         ::testing::Values(StopCase{"shutdown"}, StopCase{"quit"},
                                           StopCase{"exit"}),
                         [](const auto &info) { return std::string(info.param.word); });

// "stop" itself is taken only once the server has run a few seconds; the
// client's own retries bridge that.
TEST(RemoteControlServer, StopEndsTheServerAfterItsFirstSeconds) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    RunResult r = c.client({"-query_retries", "10:0.5/ack=1", "-R", "stop", "-sync"});
    EXPECT_EQ(r.out, "ack=1\n") << r.err << c.server.proc.err();
    EXPECT_EQ(r.exit.status, 0);
    ExitInfo e = c.server.proc.wait(10);
    EXPECT_TRUE(e.exited && e.status == 0) << c.server.proc.err();
}

// A viewer still connected, with or without its own thread, does not turn
// the orderly end into a crash.
class StopWithViewer : public ::testing::TestWithParam<const char *> {
protected:
    std::vector<std::string> mode() const {
        std::vector<std::string> w = {"-shared"};
        if (*GetParam()) w.push_back(GetParam());
        return w;
    }
    // Sends the request while the viewer keeps answering; its reply line.
    static std::string ask(const Controlled &c, LiveViewer &v, std::vector<std::string> w) {
        w.insert(w.begin(), {"-connect", c.cf});
        TaveloProcess p(w);
        v.pump_until([&] { return p.out().find('\n') != std::string::npos; }, 20.0);
        p.wait(10);
        return p.out();
    }
};

TEST_P(StopWithViewer, EndsInOrder) {
    Controlled c(mode());
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    LiveViewer v(c.server.port);
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x404040; }, 10.0));
    EXPECT_EQ(ask(c, v, {"-query_retries", "10:0.5/ack=1", "-R", "stop", "-sync"}), "ack=1\n")
        << c.server.proc.err();
    // Keep answering while the server goes down: it may still talk to us.
    v.pump_until([&] { return c.server.proc.err().find("caught signal") != std::string::npos; }, 3.0);
    ExitInfo e = c.server.proc.wait(10);
    EXPECT_TRUE(e.exited && e.status == 0) << "signal " << e.signal << "\n" << c.server.proc.err();
}

// disconnect:all drops the viewers and the server serves the next one.
TEST_P(StopWithViewer, DisconnectAllLeavesTheServerServing) {
    Controlled c(mode());
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    {
        LiveViewer v(c.server.port);
        ASSERT_TRUE(v.ok());
        ASSERT_TRUE(v.pump_until([&] { return v.at(10, 10) == 0x404040; }, 10.0));
        EXPECT_EQ(ask(c, v, {"-R", "disconnect:all", "-sync"}), "ack=1\n") << c.server.proc.err();
        // The viewer's connection ends: pumping fails before its limit.
        EXPECT_FALSE(v.pump_until([] { return false; }, 10.0));
    }
    ViewerFrame next = fetch_frame(c.server.port);
    EXPECT_TRUE(next.ok) << next.error << "\n" << c.server.proc.err();
    EXPECT_TRUE(c.server.stop().exited) << c.server.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Modes, StopWithViewer, ::testing::Values("", "-threads"),
                         [](const auto &info) {
                             return std::string(*info.param ? "threads" : "plain");
                         });

// A stop left from an earlier run does not end a server that just started.
TEST(RemoteControlServer, StaleStopIsIgnored) {
    TempDir dir;
    std::string cf = dir.file("connect", "cmd=stop\n");
    chmod(cf.c_str(), 0600);
    Controlled c({}, cf);
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    EXPECT_TRUE(c.server.proc.wait_for_err("ignoring stale cmd=stop", 10.0)) << c.server.proc.err();
    RunResult r = run_tavelo({"-connect", cf, "-Q", "ping"});
    EXPECT_EQ(r.out, "ans=ping:Zdesk\n") << r.err;
    EXPECT_TRUE(c.server.stop().exited);
}

// Only the first word of the line travels; a password never reaches the log.
TEST(RemoteControlServer, LogShowsFirstWordAndNoPassword) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    RunResult r = c.client({"-R", "passwd:Zq7secret", "-sync"});
    EXPECT_EQ(r.out, "ack=1\n") << r.err;
    EXPECT_EQ(r.err.find("Zq7secret"), std::string::npos) << r.err;
    EXPECT_TRUE(c.server.proc.wait_for_err("read connect file: cmd=passwd:********", 5.0))
        << c.server.proc.err();
    EXPECT_EQ(c.server.proc.err().find("Zq7secret"), std::string::npos) << c.server.proc.err();
    EXPECT_TRUE(c.server.stop().exited);
}

// Only a reply line counts: a "cmd=noop" left by a stopping server is none.
TEST(RemoteControlClient, WaitsForAReplyLine) {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    TaveloProcess client({"-connect", cf, "-Q", "ping"});
    bool asked = false;
    for (int k = 0; k < 200 && !asked; k++) {
        asked = slurp(cf) == "qry=ping\n";
        if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(asked) << client.err();
    { std::ofstream f(cf); f << "cmd=noop\n"; }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));   // the client polls meanwhile
    { std::ofstream f(cf); f << "ans=ping:fake\n"; }
    ExitInfo e = client.wait(10);
    EXPECT_EQ(client.out(), "ans=ping:fake\n") << client.err();
    EXPECT_TRUE(e.exited && e.status == 0);
}

TEST(RemoteControlClient, NoServerAnswers) {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    TaveloProcess::Options o;
    o.env["TAVELO_SYNC_TIMEOUT"] = "0";
    RunResult r = run_tavelo({"-connect", cf, "-Q", "ping"}, o);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("error: could not connect to an tavelo server at " + cf + "  (rc=1)"),
              std::string::npos)
        << r.err;
    RunResult q = run_tavelo({"-connect", cf, "-query_retries", "2:0.01/x", "-Q", "ping"}, o);
    EXPECT_EQ(q.exit.status, 1);
    EXPECT_EQ(count_of(q.err, "sleep: 0.010"), 2u) << q.err;
    EXPECT_EQ(count_of(q.err, "error: could not connect"), 3u) << q.err;
}

// The answers of this process, no server asked.
TEST(RemoteControlClient, InProcessForms) {
    TempDir dir;
    std::string cf = dir.path() + "/connect";
    const ClientCase cases[] = {
        {"-QD", {"-flashcmap", "-QD", "flashcmap"}, "ans=flashcmap:1\n"},
        {"-QD default", {"-QD", "flashcmap"}, "ans=flashcmap:0\n"},
        {"DIRECT command", {"-desktop", "Here", "-R", "DIRECT:ping"}, "ans=ping:Here\n"},
        {"DIRECT query", {"-Q", "DIRECT:noflashcmap"}, "ans=noflashcmap:1\n"},
    };
    for (const ClientCase &k : cases) {
        std::vector<std::string> w = {"-connect", cf};
        w.insert(w.end(), k.words.begin(), k.words.end());
        RunResult r = run_tavelo(w);
        EXPECT_EQ(r.exit.status, 0) << k.name << "\n" << r.err;
        EXPECT_EQ(r.out, k.out) << k.name << "\n" << r.err;
    }
    EXPECT_EQ(slurp(cf), "");   // nothing was sent
}

// An unsafe connect file is used by neither side.
struct UnsafeCase {
    const char *name;
    void (*make)(const std::string &path, const std::string &target);
};

void PrintTo(const UnsafeCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.word; }

void make_symlink(const std::string &path, const std::string &target) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
}
void make_group_writable(const std::string &path, const std::string &) {
    { std::ofstream f(path); f << "qry=ping\n"; }
    ASSERT_EQ(chmod(path.c_str(), 0620), 0);
}
void make_foreign(const std::string &path, const std::string &) {
    { std::ofstream f(path); f << "qry=ping\n"; }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
}

class UnsafeConnectFile : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeConnectFile, RefusedByServerAndClient) {
    TempDir dir;
    std::string target = dir.file("target", "qry=ping\n");
    chmod(target.c_str(), 0600);
    std::string cf = dir.path() + "/connect";
    GetParam().make(cf, target);
    if (testing::Test::IsSkipped()) return;
    std::string before = slurp(cf);

    Controlled c({}, cf);
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    EXPECT_TRUE(c.server.proc.wait_for_err("check_connect_file: not using connect file " + cf, 10.0))
        << c.server.proc.err();
    EXPECT_EQ(slurp(cf), before);   // neither taken nor truncated nor answered

    TaveloProcess::Options o;
    o.env["TAVELO_SYNC_TIMEOUT"] = "0";
    RunResult r = run_tavelo({"-connect", cf, "-Q", "ping"}, o);
    EXPECT_EQ(r.exit.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("send_remote_cmd: not using connect file \"" + cf + "\""), std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(cf), before);
    EXPECT_EQ(slurp(target), "qry=ping\n");
    EXPECT_EQ(count_of(c.server.proc.err(), "not using connect file"), 1u) << c.server.proc.err();
    EXPECT_TRUE(c.server.stop().exited);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnsafeConnectFile,
                         ::testing::Values(UnsafeCase{"symlink", make_symlink},
                                           UnsafeCase{"group_writable", make_group_writable},
                                           UnsafeCase{"other_owner", make_foreign}),
                         [](const auto &info) { return std::string(info.param.name); });

// A connect file made for a server is private to its user.
TEST(RemoteControlServer, ConnectFileIsCreatedPrivate) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    struct stat st;
    ASSERT_EQ(lstat(c.cf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(c.server.stop().exited);
}

}  // namespace

namespace {

// The screen keywords as a viewer sees them.
TEST(RemoteControlScreen, ZeroResetScaleAndClip) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    LiveViewer v(c.server.port);
    ASSERT_TRUE(v.ok());
    // The server measures the link with round trips, so the viewer keeps
    // answering while a client waits for its reply line.
    auto ask = [&](std::vector<std::string> w) {
        w.insert(w.begin(), {"-connect", c.cf});
        TaveloProcess p(w);
        v.pump_until([&] { return p.out().find('\n') != std::string::npos; }, 20.0);
        p.wait(10);
        return p.out();
    };
    ASSERT_TRUE(v.pump_until([&] { return v.at(15, 15) == 0x404040; }, 10.0));

    // zero: blanks a rectangle of the server's copy (the next poll puts the
    // source's pixels back).
    EXPECT_EQ(ask({"-R", "zero:10,10,20,20", "-sync"}), "ack=1\n");
    EXPECT_TRUE(c.server.proc.wait_for_err("zeroing rect: 10,10,20,20", 5.0));
    EXPECT_EQ(ask({"-R", "zero:10,10", "-sync"}), "ack=1\n");
    EXPECT_EQ(count_of(c.server.proc.err(), "zeroing rect"), 1u);
    EXPECT_EQ(ask({"-R", "reset", "-sync"}), "ack=1\n");

    EXPECT_EQ(ask({"-Q", "scale"}), "ans=scale:\n");
    EXPECT_EQ(ask({"-R", "scale:1/2", "-sync"}), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.width() == 32 && v.height() == 24; }, 10.0))
        << v.width() << "x" << v.height() << "\n" << c.server.proc.err();
    EXPECT_EQ(ask({"-Q", "scale,scaled_x,scaled_y"}),
              "ans=scale:1/2,aro=scaled_x:32,aro=scaled_y:24\n");
    EXPECT_EQ(ask({"-R", "scale:", "-sync"}), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.width() == 64; }, 10.0)) << c.server.proc.err();

    // A new clip rebuilds; the same size moved inside the display only shifts.
    EXPECT_EQ(ask({"-R", "clip:32x24+0+0", "-sync"}), "ack=1\n");
    EXPECT_TRUE(v.pump_until([&] { return v.width() == 32 && v.height() == 24; }, 10.0))
        << v.width() << "x" << v.height() << "\n" << c.server.proc.err();
    EXPECT_EQ(ask({"-Q", "clip,cdpy_x,coff_x"}), "ans=clip:32x24+0+0,aro=cdpy_x:32,aro=coff_x:0\n");
    EXPECT_EQ(ask({"-R", "clip:32x24+16+8", "-sync"}), "ack=1\n");
    EXPECT_EQ(ask({"-Q", "clip,coff_x,coff_y"}),
              "ans=clip:32x24+16+8,aro=coff_x:16,aro=coff_y:8\n");
    EXPECT_TRUE(c.server.stop().exited);
}

}  // namespace

namespace {

struct FileCase {
    const char *name;
    const char *line;    // what another program leaves in the file
    const char *reply;   // what the server writes back ("" = nothing)
    const char *logged;  // the server's log line for it
};

// What the server makes of a line left in its connect file: only the first
// word travels, replies and blank lines run nothing.
TEST(RemoteControlServer, LinesLeftInTheFile) {
    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    const FileCase cases[] = {
        {"first word only", "qry=ping:My Desk\n", "ans=ping:My:Zdesk\n", "read connect file: qry=ping:My"},
        {"leading blanks", "  \tqry=noflashcmap\tjunk\n", "ans=noflashcmap:1\n",
         "read connect file: qry=noflashcmap"},
        {"a reply runs nothing", "ans=ping:desk\n", "", "read connect file: ans=ping:desk"},
        {"blank line", "   \n", "", nullptr},
    };
    for (const FileCase &k : cases) {
        { std::ofstream f(c.cf); f << k.line; }
        bool seen_reply = !*k.reply, emptied = false;
        for (int n = 0; n < 1000 && !(seen_reply && emptied); n++) {
            std::string now = slurp(c.cf);
            if (now == k.reply) seen_reply = true;
            if (seen_reply && now.empty()) emptied = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(seen_reply) << k.name << "\n" << c.server.proc.err();
        EXPECT_TRUE(emptied) << k.name << ": " << slurp(c.cf);
        if (k.logged) EXPECT_NE(c.server.proc.err().find(k.logged), std::string::npos) << k.name;
    }
    EXPECT_EQ(count_of(c.server.proc.err(), "remote_cmd: warning unknown"), 0u);
    EXPECT_TRUE(c.server.stop().exited);
}

}  // namespace

namespace {

// A line that is no request is a host list: the server connects out to it.
TEST(RemoteControlServer, HostListInTheFileConnectsOut) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    Controlled c;
    ASSERT_TRUE(c.server.ready()) << c.server.proc.err();
    { std::ofstream f(c.cf); f << where << "\n"; }
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << c.server.proc.err();
    int in = accept(fd, nullptr, nullptr);
    EXPECT_GE(in, 0);
    char banner[12] = {};
    if (in >= 0) {
        EXPECT_EQ(read(in, banner, sizeof banner), 12);
        close(in);
    }
    close(fd);
    EXPECT_EQ(std::string(banner, 4), "RFB ");
    EXPECT_TRUE(c.server.proc.wait_for_err("read connect file: " + where, 5.0));
    EXPECT_EQ(slurp(c.cf), "");
    EXPECT_TRUE(c.server.stop().exited);
}

}  // namespace

namespace {

// Without -connect the server makes its own private file under /tmp, which
// the client finds by the user name and which is gone once the server ends.
TEST(RemoteControlServer, DefaultConnectFile) {
    TempDir dir;
    std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\x40'));
    TaveloProcess::Options o;
    o.env["USER"] = "tavelo-rc-" + std::to_string(getpid());
    std::string cf = "/tmp/tavelo-macosx-remote." + o.env["USER"];
    PortServer s({"-listen", "127.0.0.1", "-forever"}, {"-rawfb", "map:" + fb + "@64x48x32"}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_NE(s.proc.err().find("MacOS X: set -connect file to " + cf), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(cf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    RunResult q = run_tavelo({"-Q", "flashcmap"}, o);
    EXPECT_EQ(q.out, "ans=flashcmap:0\n") << q.err;
    RunResult r = run_tavelo({"-R", "shutdown", "-sync"}, o);
    EXPECT_EQ(r.out, "ack=1\n") << r.err;
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited && e.status == 0) << s.proc.err();
    EXPECT_NE(lstat(cf.c_str(), &st), 0);
    unlink(cf.c_str());
}

}  // namespace
