// What the server undoes when a signal ends it: the mDNS publisher is
// stopped, the Unix-domain socket file and the default rendezvous file are
// removed, and the console's dim and sleep settings are put back. SIGINT
// ends in order (status 0), the others with status 2; all of them clean up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

struct SignalCase {
    const char *name;
    int sig;
    int status;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

const SignalCase kSignals[] = {
    {"sigint", SIGINT, 0},
    {"sigterm", SIGTERM, 2},
    {"sighup", SIGHUP, 2},
    {"sigquit", SIGQUIT, 2},
};

// A console stand-in with its power settings, and a stand-in mDNS publisher
// on the PATH that notes its arguments and the request to stop.
struct Scene {
    TempDir dir;
    std::string standin = dir.path() + "/standin";
    std::string publisher_log = dir.path() + "/bin/avahi-publish.log";
    std::string sock = dir.path() + "/sock";
    TaveloProcess::Options opts;

    Scene() {
        mkdir(standin.c_str(), 0700);
        std::ofstream(standin + "/commands") << "size 160 120\npower dim 10\npower sleep 30\n";
        mkdir((dir.path() + "/bin").c_str(), 0700);
        std::string p = dir.file("bin/avahi-publish",
                                 "#!/bin/sh\necho \"$@\" >> " + publisher_log +
                                     "\ntrap 'echo TERM >> " + publisher_log +
                                     "; exit 0' TERM\nwhile :; do /bin/sleep 0.1; done\n");
        chmod(p.c_str(), 0700);
        opts.env["TAVELO_STANDIN_DIR"] = standin;
        opts.env["PATH"] = dir.path() + "/bin:/usr/bin:/bin";
    }
    std::string power() const { return slurp(standin + "/power"); }
};

// The rendezvous file the server announced it made.
std::string connect_file(const std::string &err) {
    const std::string key = "MacOS X: set -connect file to ";
    size_t at = err.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    return err.substr(from, err.find('\n', from) - from);
}

class SignalCleanUp : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalCleanUp, UndoesWhatWouldOutliveTheServer) {
    const SignalCase &c = GetParam();
    Scene scene;
    PortServer s({"-listen", "127.0.0.1"},
                 {"-forever", "-nopw", "-unixsock", scene.sock, "-avahi", "-macnodim",
                  "-macnosleep"},
                 scene.opts);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(fetch_frame(s.port).ok) << s.proc.err();
    const std::string rendezvous = connect_file(s.proc.err());
    ASSERT_EQ(rendezvous.rfind("/tmp/tavelo-macosx-remote.", 0), 0u) << s.proc.err();
    EXPECT_TRUE(path_exists(rendezvous));
    EXPECT_TRUE(path_exists(scene.sock));
    EXPECT_NE(scene.power().find("dim 0\n"), std::string::npos) << scene.power();
    EXPECT_NE(scene.power().find("sleep 0\n"), std::string::npos) << scene.power();
    ASSERT_TRUE(wait_until([&] { return !slurp(scene.publisher_log).empty(); }, 5))
        << s.proc.err();

    s.proc.signal(c.sig);
    ExitInfo e = s.proc.wait(15);
    ASSERT_TRUE(e.exited) << s.proc.err();
    EXPECT_EQ(e.status, c.status) << s.proc.err();
    EXPECT_FALSE(path_exists(scene.sock)) << "Unix socket file left behind";
    EXPECT_FALSE(path_exists(rendezvous)) << "rendezvous file left behind";
    EXPECT_NE(scene.power().find("dim 10\n"), std::string::npos) << scene.power();
    EXPECT_NE(scene.power().find("sleep 30\n"), std::string::npos) << scene.power();
    // The publisher was told to stop and has been reaped, not left running.
    EXPECT_NE(slurp(scene.publisher_log).find("TERM\n"), std::string::npos)
        << slurp(scene.publisher_log);
    EXPECT_NE(s.proc.err().find("kill_avahi_pid: "), std::string::npos) << s.proc.err();
}

// Under -unixsockonly the socket stands in for the TCP listener; its file
// goes as well.
TEST_P(SignalCleanUp, RemovesTheSocketThatReplacesTheTcpListener) {
    const SignalCase &c = GetParam();
    Scene scene;
    TaveloProcess p({"-rfbport", std::to_string(free_loopback_port()), "-forever", "-nopw",
                     "-unixsockonly", scene.sock},
                    scene.opts);
    ASSERT_TRUE(p.wait_for_err("Listening on Unix Socket: " + scene.sock, 15)) << p.err();
    ASSERT_TRUE(fetch_frame_at(scene.sock, 0).ok) << p.err();
    p.signal(c.sig);
    ExitInfo e = p.wait(15);
    ASSERT_TRUE(e.exited) << p.err();
    EXPECT_EQ(e.status, c.status) << p.err();
    EXPECT_FALSE(path_exists(scene.sock)) << p.err();
    EXPECT_NE(p.err().find("deleting unix sock: " + scene.sock), std::string::npos) << p.err();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalCleanUp, ::testing::ValuesIn(kSignals),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
