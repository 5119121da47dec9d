// The running server: it listens, serves a picture, announces its port,
// hides secrets from process listings and ends on signals and -timeout.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// Runs real server processes on the loopback address and judges them from outside, by fetched
// pictures, captured standard error, exit status and the files left on disk. A test builds a
// Server, checks ready() before it uses the port or sends a signal, then collects the exit with
// wait(). Tests whose server ends by its own -timeout may go straight to wait(). Each test has its
// own process and temporary directory, so no state passes between them. The helper here counts a
// failed stat as an absent file, whatever the reason.
bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Starts a server on a free loopback port and waits for its PORT= line.
struct Server : PortServer {
    explicit Server(std::vector<std::string> extra, const TaveloProcess::Options &opts = {})
        : PortServer({"-listen", "127.0.0.1"}, std::move(extra), opts) {}
};

TEST(ServerRun, ServesTheConsoleDesktopToAViewer) {
    Server s({"-forever", "-desktop", "e2e-desk"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ViewerFrame f = fetch_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    // The simulated console's built-in desktop.
    EXPECT_EQ(f.width, 1024);
    EXPECT_EQ(f.height, 768);
    EXPECT_EQ(f.desktop_name, "e2e-desk");
    EXPECT_EQ(f.at(900, 5), 0xeeeeeeu);        // the menu bar
    EXPECT_EQ(f.at(300, 200), 0xffffffu);      // inside the front window
    // A second viewer after the first left: -forever keeps serving.
    ViewerFrame g = fetch_frame(s.port);
    EXPECT_TRUE(g.ok) << g.error;
    // With -forever the departure of both viewers does not end the server, so the test has to stop
    // it; SIGINT is the signal that gives status 0.
    s.proc.signal(SIGINT);
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

TEST(ServerRun, UnknownWordsReachTheServerLibrary) {
    // -listen is not ours: it is passed on and logged as such.
    Server s({"-forever"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_NE(s.proc.err().find("passing arg to libvncserver: -listen"), std::string::npos);
    EXPECT_NE(s.proc.err().find("passing arg to libvncserver: 127.0.0.1"), std::string::npos);
    s.proc.signal(SIGINT);
    s.proc.wait(10);
}

// Neither a process listing nor the commands the server starts (through
// TAVELO_CMDLINE) see the passwords or the remote-control prefix.
TEST(ServerRun, SecretsAreWipedFromTheProcessArguments) {
    // Declared before the server, so it is destroyed after it: the directory outlives the process
    // that writes into it.
    TempDir dir;
    const std::string seen = dir.path() + "/cmdline";
    // The command writes its environment variable to the file, then cat keeps reading, so the pipe
    // the server feeds stays open. One password option is spelled with two dashes to cover that
    // form too.
    Server s({"-forever", "-passwd", "topsecret", "--viewpasswd", "viewsecret",
              "-remote_prefix", "prefixsecret", "-pipeinput",
              "printenv TAVELO_CMDLINE > " + seen + "; cat > /dev/null"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    std::vector<std::string> argv = s.proc.cmdline();
    std::string listed;
    // Joined into one string so that a single search covers every word of the listing.
    for (const auto &w : argv) listed += w + " ";
    std::string child;
    // The command runs alongside the server, and the shell creates the file before printenv fills
    // it. The file is therefore reopened until a line can be read, at most 100 times 50 ms, or 5
    // s.
    for (int k = 0; k < 100 && child.empty(); k++) {
        std::ifstream f(seen);
        std::getline(f, child);
        if (child.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // An empty string would pass all the "not found" checks below, so it has to be ruled out
    // first.
    ASSERT_FALSE(child.empty()) << s.proc.err();
    for (const char *secret : {"topsecret", "viewsecret", "prefixsecret"}) {
        EXPECT_EQ(listed.find(secret), std::string::npos) << secret << " in: " << listed;
        EXPECT_EQ(child.find(secret), std::string::npos) << secret << " in: " << child;
    }
    // These two show that the variable really holds the command line, and that the prefix was
    // replaced by {{}} while its option word stayed.
    EXPECT_NE(child.find("-forever"), std::string::npos) << child;
    EXPECT_NE(child.find("-remote_prefix {{}}"), std::string::npos) << child;
    EXPECT_EQ(s.proc.err().find("topsecret"), std::string::npos) << "password logged";
    s.proc.signal(SIGINT);
    s.proc.wait(10);
}

TEST(ServerRun, PasswordIsRequiredByTheServer) {
    Server s({"-forever", "-passwd", "pw1234"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // The wrong password goes first, so the second fetch also shows that a refused viewer does not
    // stop the server.
    EXPECT_FALSE(fetch_frame(s.port, 5.0, "wrong").ok);
    EXPECT_TRUE(fetch_frame(s.port, 5.0, "pw1234").ok);
    s.proc.signal(SIGINT);
    s.proc.wait(10);
}

TEST(ServerRun, TimeoutWithoutViewersEndsInOrder) {
    TempDir dir;
    std::string flag = dir.file("rmflag", "x");
    // Without a viewer this server ends by itself after a second, so the test waits for the exit
    // and needs no signal.
    Server s({"-timeout", "1", "-rmflag", flag});
    ExitInfo e = s.proc.wait(15);
    ASSERT_TRUE(e.exited) << s.proc.err();
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(s.proc.err().find("No client after 1 secs.\n"), std::string::npos) << s.proc.err();
    EXPECT_FALSE(exists(flag)) << "-rmflag file left behind";
}

// A connection that never finishes the RFB handshake does not satisfy
// -timeout: the server gives up three seconds later.
TEST(ServerRun, TimeoutWithAStalledViewerEndsInOrder) {
    Server s({"-timeout", "1"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    // A bare TCP connection: nothing is ever sent on it, so the handshake cannot finish.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ExitInfo e = s.proc.wait(20);
    // Closed only after the server has ended; closing earlier would show it a viewer that left
    // instead of one that stalls.
    close(fd);
    ASSERT_TRUE(e.exited) << s.proc.err();
    EXPECT_EQ(e.status, 0);
    // The 4 is the 1 s of -timeout plus the three further seconds.
    EXPECT_NE(s.proc.err().find("No valid client after 4 secs.\n"), std::string::npos)
        << s.proc.err();
}

TEST(ServerRun, SigintIsAnOrderlyExit) {
    Server s({"-forever"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    s.proc.signal(SIGINT);
    ExitInfo e = s.proc.wait(10);
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    // The newline belongs to the search: without it, signal 20 would match as well.
    EXPECT_NE(s.proc.err().find("caught signal: 2\n"), std::string::npos) << s.proc.err();
}

TEST(ServerRun, OtherFatalSignalsExitTwoAndRemoveTheFlagFile) {
    // Every signal ends its server, so each round needs a new process and a new flag file.
    for (int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
        TempDir dir;
        std::string flag = dir.file("rmflag", "x");
        Server s({"-forever", "-rmflag", flag});
        ASSERT_TRUE(s.ready()) << s.proc.err();
        s.proc.signal(sig);
        ExitInfo e = s.proc.wait(10);
        ASSERT_TRUE(e.exited) << "signal " << sig;
        EXPECT_EQ(e.status, 2) << "signal " << sig;
        EXPECT_NE(s.proc.err().find("caught signal: " + std::to_string(sig) + "\n"),
                  std::string::npos) << s.proc.err();
        EXPECT_FALSE(exists(flag)) << "signal " << sig;
    }
}

TEST(ServerRun, SigpipeListsIgnoreOrMakeSignalsFatal) {
    // A keyword holds for the names after it until the next keyword: HUP and INT are ignored, USR1
    // is fatal.
    Server s({"-forever", "-sigpipe", "ignore:HUP,INT,exit:USR1"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    s.proc.signal(SIGHUP);
    s.proc.signal(SIGINT);
    // Time for a wrongly handled signal to take effect; a fetch made at once could succeed just
    // before the server ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fetch_frame(s.port, 5.0).ok) << "server stopped by an ignored signal";
    s.proc.signal(SIGUSR1);
    ExitInfo e = s.proc.wait(10);
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.status, 2);
    EXPECT_NE(s.proc.err().find("caught signal: " + std::to_string(SIGUSR1)), std::string::npos);
}

TEST(ServerRun, DefaultRemoteControlFileIsMadeAndRemoved) {
    Server s({"-forever"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    std::string err = s.proc.err();
    const std::string key = "MacOS X: set -connect file to ";
    size_t at = err.find(key);
    ASSERT_NE(at, std::string::npos) << err;
    // The path runs from the end of the key to the end of that line. With the key at 10, its 30
    // characters and a newline at 70, it starts at 40 and is 70 - 10 - 30 = 30 long.
    std::string path = err.substr(at + key.size(), err.find('\n', at) - at - key.size());
    ASSERT_EQ(path.rfind("/tmp/tavelo-macosx-remote.", 0), 0u) << path;
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone. It is checked while the server runs, since the exit removes the file.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    s.proc.signal(SIGINT);
    s.proc.wait(10);
    EXPECT_FALSE(exists(path));
}

TEST(ServerRun, UserConnectFileSurvivesTheExit) {
    TempDir dir;
    std::string path = dir.path() + "/connect";
    Server s({"-timeout", "1", "-connect", path});
    ExitInfo e = s.proc.wait(15);
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
    // The test never creates this file, so finding it shows both that the server made it and that
    // it did not remove it.
    EXPECT_TRUE(exists(path));
}

TEST(ServerRun, LogFileTakesTheLogWithHomeExpanded) {
    TaveloProcess::Options opts;
    TempDir home;
    // Has to be set before the server is built, as the process gets its options at construction.
    opts.home = home.path();
    Server s({"-timeout", "1", "-o", "%HOME/tavelo.log"}, opts);
    ExitInfo e = s.proc.wait(15);
    ASSERT_TRUE(e.exited);
    std::ifstream f(home.path() + "/tavelo.log");
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("No client after 1 secs."), std::string::npos) << log;
    // The notice about the expanded name is expected on standard error, while the later log lines
    // go to the file.
    EXPECT_NE(s.proc.err().find("Expanded logfile to '" + home.path() + "/tavelo.log'"),
              std::string::npos) << s.proc.err();
}

}  // namespace
