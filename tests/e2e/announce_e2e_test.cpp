// What the server tells people and scripts once it listens: the desktop
// line, the PORT= line, the -flag and -rmflag files; and the mDNS
// advertisement through a publisher found on the PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

struct Server : PortServer {
    explicit Server(std::vector<std::string> extra, const TaveloProcess::Options &opts = {})
        : PortServer({"-localhost", "-forever"}, std::move(extra), opts) {}
    // The PORT= line comes before the -flag and -rmflag files are written;
    // a viewer served means the server is past the whole announcement.
    bool announced() { return ready() && fetch_frame(port).ok; }
};

TEST(Announce, DesktopLinePortLineFlagAndPidFiles) {
    TempDir d;
    std::string flag = d.path() + "/flag", pidf = d.path() + "/pid";
    Server s({"-flag", flag, "-rmflag", pidf});
    ASSERT_TRUE(s.announced()) << s.proc.err();
    EXPECT_EQ(s.proc.out(), "PORT=" + std::to_string(s.port) + "\n");
    int display = s.port >= 5900 ? s.port - 5900 : s.port;
    EXPECT_NE(s.proc.err().find("\nThe VNC desktop is:      "), std::string::npos) << s.proc.err();
    EXPECT_NE(s.proc.err().find(":" + std::to_string(display) + "\n"), std::string::npos);
    EXPECT_EQ(slurp(flag), "PORT=" + std::to_string(s.port) + "\n");
    EXPECT_EQ(slurp(pidf), std::to_string(s.proc.pid()) + "\n");
    ExitInfo e = s.stop();
    EXPECT_EQ(e.status, 0);
    EXPECT_FALSE(path_exists(pidf));      // the pid file lives as long as the server
    EXPECT_TRUE(path_exists(flag));
}

TEST(Announce, PidFilePrefixes) {
    struct Case {
        const char *prefix;
        bool preexisting;
        bool expect_pid;   // the file holds the server's pid while it runs
        bool expect_file;  // the file exists while it runs
    } cases[] = {
        {"", false, true, true},
        {"", true, false, true},          // a plain name that exists is left alone
        {"create:", true, true, true},    // rewritten even though it exists
        {"nocreate:", false, false, false},
    };
    for (const Case &c : cases) {
        TempDir d;
        std::string path = d.path() + "/pid";
        if (c.preexisting) d.file("pid", "old\n");
        Server s({"-rmflag", std::string(c.prefix) + path});
        ASSERT_TRUE(s.announced()) << s.proc.err();
        EXPECT_EQ(path_exists(path), c.expect_file) << c.prefix;
        if (c.expect_pid) EXPECT_EQ(slurp(path), std::to_string(s.proc.pid()) + "\n") << c.prefix;
        else if (c.preexisting) EXPECT_EQ(slurp(path), "old\n") << c.prefix;
        s.stop();
    }
}

TEST(Announce, FlagAndPidFilesAreNotWrittenThroughSymlinks) {
    TempDir d;
    std::string target = d.file("target", "keep me\n");
    std::string flag = d.path() + "/flag", pidf = d.path() + "/pid";
    ASSERT_EQ(symlink(target.c_str(), flag.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), pidf.c_str()), 0);
    Server s({"-flag", flag, "-rmflag", "create:" + pidf});
    ASSERT_TRUE(s.announced()) << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("could not open flag file: " + flag, 5)) << s.proc.err();
    EXPECT_EQ(slurp(target), "keep me\n");
    s.stop();
    EXPECT_EQ(slurp(target), "keep me\n");
}

TEST(Announce, PortLineOnStandardErrorWhenStdoutIsTheViewer) {
    TempDir d;
    // -unixsock fd=1 serves the viewer on standard output, so the port line
    // must keep out of it.
    int port = free_loopback_port();
    TaveloProcess p({"-rfbport", std::to_string(port), "-localhost", "-unixsock", "fd=1"});
    EXPECT_TRUE(p.wait_for_err("PORT=" + std::to_string(port) + "\n", 10)) << p.err();
    EXPECT_EQ(p.out().find("PORT="), std::string::npos) << p.out();
    p.signal(SIGINT);
    p.wait(10);
}

TEST(Announce, PidFileUnderBgNamesTheDaemon) {
    TempDir d;
    std::string pidf = d.path() + "/pid";
    int port = free_loopback_port();
    RunResult r = run_tavelo({"-rfbport", std::to_string(port), "-localhost", "-forever", "-bg",
                              "-rmflag", pidf}, 15);
    ASSERT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return path_exists(pidf); }, 5));
    int pid = 0;
    // The daemon rewrites the file right after it detaches.
    wait_until([&] { return atoi(slurp(pidf).c_str()) > 0 && kill(atoi(slurp(pidf).c_str()), 0) == 0; }, 5);
    pid = atoi(slurp(pidf).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kill(pid, 0), 0) << "the pid file names a process that is gone";
    kill(pid, SIGINT);
    EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }, 10));
    EXPECT_TRUE(wait_until([&] { return !path_exists(pidf); }, 5));
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

// A stand-in publisher that records its arguments and its end.
std::string fake_publisher(const TempDir &d, const std::string &dir, const std::string &name,
                           bool stays) {
    mkdir((d.path() + "/" + dir).c_str(), 0700);
    std::string log = d.path() + "/" + dir + "/" + name + ".log";
    std::string body = "#!/bin/sh\necho \"$@\" >> " + log + "\n";
    if (stays) body += "trap 'echo TERM >> " + log + "; exit 0' TERM\nwhile :; do /bin/sleep 0.1; done\n";
    std::string p = d.file(dir + "/" + name, body);
    chmod(p.c_str(), 0700);
    return log;
}

TEST(Announce, AvahiPublisherFromThePathStoppedAtExit) {
    TempDir d;
    std::string log = fake_publisher(d, "bin", "avahi-publish", true);
    TaveloProcess::Options o;
    o.env["PATH"] = d.path() + "/bin:/usr/bin:/bin";
    Server s({"-avahi", "-desktop", "deskname"}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(wait_until([&] { return !slurp(log).empty(); }, 5));
    // The service is named after the display, host:N.
    std::string line = slurp(log);
    EXPECT_EQ(line.rfind("-s ", 0), 0u) << line;
    EXPECT_NE(line.find(" _rfb._tcp " + std::to_string(s.port) + "\n"), std::string::npos) << line;
    EXPECT_NE(s.proc.err().find("avahi-publish helper pid is: "), std::string::npos) << s.proc.err();
    s.stop();
    EXPECT_TRUE(wait_until([&] { return slurp(log).find("TERM") != std::string::npos; }, 5))
        << slurp(log);
}

TEST(Announce, AvahiSearchOrderEnvironmentAndFailures) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> publishers;   // dir, name
        std::string path_dirs;        // ':' separated, relative to the temp dir
        std::map<std::string, std::string> env;
        std::vector<std::string> extra;
        std::string expect_log;       // publisher log that must get a line ("" none)
        std::string expect_args;      // that line
        bool expect_failure;
    } cases[] = {
        // PATH entries come before names: dns-sd in the first entry wins.
        {{{"a", "dns-sd"}, {"b", "avahi-publish"}}, "a:b", {{"TAVELO_AVAHI_NAME", "classroom"},
          {"TAVELO_AVAHI_PORT", "70000"}}, {}, "a/dns-sd.log", "-R classroom _rfb._tcp . 4464\n", false},
        // Under -nocmds nothing is started.
        {{{"a", "avahi-publish"}}, "a", {}, {"-nocmds"}, "", "", true},
        // No publisher at all.
        {{}, "a", {}, {}, "", "", true},
    };
    for (const Case &c : cases) {
        TempDir d;
        mkdir((d.path() + "/a").c_str(), 0700);
        for (auto &p : c.publishers) fake_publisher(d, p.first, p.second, true);
        TaveloProcess::Options o;
        std::string path;
        std::stringstream ss(c.path_dirs);
        for (std::string dir; std::getline(ss, dir, ':');) path += (path.empty() ? "" : ":") + d.path() + "/" + dir;
        o.env = c.env;
        o.env["PATH"] = path;
        std::vector<std::string> args = {"-avahi"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Server s(args, o);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        if (!c.expect_log.empty()) {
            std::string log = d.path() + "/" + c.expect_log;
            EXPECT_TRUE(wait_until([&] { return !slurp(log).empty(); }, 5));
            EXPECT_EQ(slurp(log), c.expect_args);
        }
        bool failed = s.proc.err().find("avahi_advertise:  no Avahi support at buildtime.") != std::string::npos;
        EXPECT_EQ(failed, c.expect_failure) << s.proc.err();
        EXPECT_EQ(s.stop().status, 0);
    }
}

TEST(Announce, PublisherThatEndsAtOnceCountsAsFailure) {
    TempDir d;
    std::string log = fake_publisher(d, "bin", "avahi-publish", false);
    TaveloProcess::Options o;
    o.env["PATH"] = d.path() + "/bin";
    Server s({"-avahi"}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_NE(s.proc.err().find("avahi_advertise:  no Avahi support at buildtime."), std::string::npos)
        << s.proc.err();
    EXPECT_FALSE(slurp(log).empty());
    s.stop();
}

}  // namespace
