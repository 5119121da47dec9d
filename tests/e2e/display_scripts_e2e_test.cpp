// The embedded display-creating and display-finding scripts, taken from
// the real binary's -print forms and run under dash against a real Xvfb:
// the create road starts a protected X server and prints its display and
// cookie; the find road finds that display again, or skips it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace {

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a shell command line, reading its standard output (bounded by the
// command itself: every road of the scripts ends).
Ran sh(const std::string &cmd) {
    Ran r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

std::string first_line(const std::string &s) {
    return s.substr(0, s.find('\n'));
}

bool have(const char *prog) {
    return sh(std::string("command -v ") + prog + " >/dev/null 2>&1").status == 0;
}

// A display number with neither a lock file nor a socket, so that the
// scripts start from a number no other X server uses.
int unused_display() {
    for (int n = 300 + getpid() % 400; n < 1000; n++) {
        std::string k = std::to_string(n);
        if (!path_exists("/tmp/.X" + k + "-lock") && !path_exists("/tmp/.X11-unix/X" + k) &&
            !path_exists("/tmp/.X" + std::to_string(n + 1) + "-lock"))
            return n;
    }
    return -1;
}

std::vector<std::string> cmdline_of(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> words;
    std::string w;
    while (std::getline(f, w, '\0')) words.push_back(w);
    return words;
}

// The scripts as the binary prints them, and an X server made by the
// create road, stopped at the end.
class DisplayScripts : public ::testing::Test {
protected:
    TempDir dir;
    std::string find_sh, create_sh;
    int xpid = -1;
    int display = -1;

    void SetUp() override {
        if (!have("Xvfb") || !have("xauth") || !have("xdpyinfo") || !have("dash"))
            GTEST_SKIP() << "needs Xvfb, xauth, xdpyinfo and dash";
        RunResult f = run_tavelo({"-display", "WAIT:cmd=FINDDISPLAY-print"});
        RunResult c = run_tavelo({"-display", "WAIT:cmd=FINDCREATEDISPLAY-print"});
        ASSERT_EQ(f.exit.status, 0);
        ASSERT_EQ(c.exit.status, 0);
        find_sh = dir.file("find.sh", f.out);
        create_sh = dir.file("create.sh", c.out);
    }
    void TearDown() override {
        if (xpid > 0) {
            kill(xpid, SIGTERM);
            for (int k = 0; k < 50 && kill(xpid, 0) == 0; k++) usleep(100 * 1000);
            kill(xpid, SIGKILL);
        }
    }
    // The environment the scripts run in: a home of the test's own.
    std::string env(const std::string &extra) const {
        return "env -i PATH=/usr/bin:/bin HOME=" + dir.path() + " USER=root " + extra + " ";
    }
    // Creates a 320x240 Xvfb display from number first on.
    Ran create(int first, const std::string &extra = "") {
        Ran r = sh(env("FD_GEOM=320x240x24 FD_PROG=true TAVELO_CREATE_STARTING_DISPLAY_NUMBER=" +
                       std::to_string(first) + " TAVELO_CREATE_MAX_DISPLAYS=3 " + extra) +
                   "dash " + create_sh + " Xvfb 2>/dev/null");
        std::string line = first_line(r.out);
        if (line.rfind("DISPLAY=:", 0) == 0) {
            display = atoi(line.c_str() + 9);
            std::string lock = slurp("/tmp/.X" + std::to_string(display) + "-lock");
            xpid = atoi(lock.c_str());
        }
        return r;
    }
    Ran find(const std::string &extra, const std::string &args = "") const {
        return sh(env(extra) + "dash " + find_sh + " " + args + " 2>/dev/null");
    }
};

TEST_F(DisplayScripts, TheCreateRoadStartsAProtectedServerAndPrintsItsCookie) {
    int first = unused_display();
    ASSERT_GT(first, 0);
    Ran r = create(first);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(first_line(r.out), "DISPLAY=:" + std::to_string(first));
    EXPECT_GT(r.out.size(), first_line(r.out).size() + 1) << "no authority data after the DISPLAY line";
    ASSERT_GT(xpid, 0);

    // The server checks cookies and takes no TCP clients.
    std::vector<std::string> words = cmdline_of(xpid);
    std::string auth;
    bool nolisten_tcp = false;
    for (size_t k = 0; k + 1 < words.size(); k++) {
        if (words[k] == "-auth") auth = words[k + 1];
        if (words[k] == "-nolisten" && words[k + 1] == "tcp") nolisten_tcp = true;
    }
    EXPECT_TRUE(nolisten_tcp);
    ASSERT_FALSE(auth.empty());
    struct stat sb;
    ASSERT_EQ(stat(auth.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << auth;

    // The printed cookie opens the display at the asked size; nothing else does.
    std::string cookie = dir.file("cookie", r.out.substr(first_line(r.out).size() + 1));
    std::string xa = dir.path() + "/printed.xauth";
    ASSERT_EQ(sh("xauth -f " + xa + " merge " + cookie + " 2>/dev/null").status, 0);
    std::string dpy = ":" + std::to_string(display);
    Ran info = sh("XAUTHORITY=" + xa + " xdpyinfo -display " + dpy + " 2>/dev/null");
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("320x240 pixels"), std::string::npos);
    EXPECT_NE(sh("XAUTHORITY=/dev/null xdpyinfo -display " + dpy + " >/dev/null 2>&1").status, 0);
}

TEST_F(DisplayScripts, AStaleLockIsClearedAndItsNumberUsed) {
    int first = unused_display();
    ASSERT_GT(first, 0);
    std::string lock = "/tmp/.X" + std::to_string(first) + "-lock";
    {
        std::ofstream f(lock);
        f << "    999999\n";   // no such process
    }
    Ran r = create(first);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(first_line(r.out), "DISPLAY=:" + std::to_string(first));
    if (xpid <= 0) unlink(lock.c_str());
}

struct FindCase {
    const char *name;
    std::string skip;      // TAVELO_SKIP_DISPLAY; "N" stands for the display
    bool negate;
    bool found;
};
void PrintTo(const FindCase &c, std::ostream *os) { *os << c.name; }

std::string with_display(std::string s, int n) {
    for (size_t at = s.find('N'); at != std::string::npos; at = s.find('N')) s.replace(at, 1, std::to_string(n));
    for (size_t at = s.find('M'); at != std::string::npos; at = s.find('M')) s.replace(at, 1, std::to_string(n - 1));
    for (size_t at = s.find('P'); at != std::string::npos; at = s.find('P')) s.replace(at, 1, std::to_string(n + 1));
    return s;
}

class FindRoad : public DisplayScripts, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindRoad, FindsTheCreatedDisplayUnlessSkipped) {
    int first = unused_display();
    ASSERT_GT(first, 0);
    ASSERT_EQ(create(first).status, 0);
    const FindCase &c = GetParam();
    std::string extra = "TAVELO_SKIP_DISPLAY=" + with_display(c.skip, display);
    if (c.negate) extra += " TAVELO_SKIP_DISPLAY_NEGATE=1";
    // Other X servers of this machine may be listed too; only ours counts.
    Ran all = find(extra + " FIND_DISPLAY_ALL=1");
    std::string ours = "DISPLAY=:" + std::to_string(display) + "\n";
    EXPECT_EQ(all.out.find(ours) != std::string::npos, c.found) << all.out;

    Ran one = find(extra, "-n");
    if (c.found) {
        // Ours is the only display in this home's authority, so it is chosen.
        EXPECT_EQ(one.status, 0);
        EXPECT_EQ(first_line(one.out), "DISPLAY=:" + std::to_string(display) + ",XPID=" + std::to_string(xpid))
            << sh("ps wwaux | grep -e Xvfb -e ':" + std::to_string(display) + "'").out;
        EXPECT_EQ(one.out.find('\n'), one.out.size() - 1) << "-n printed authority data";
    }
    if (!c.found) {
        EXPECT_EQ(one.status, 1);
        EXPECT_EQ(one.out, c.skip == "all" ? "" : "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Skips, FindRoad,
    ::testing::Values(FindCase{"no_skip", "", false, true},
                      FindCase{"skipped_by_number", ":N", false, false},
                      FindCase{"skipped_by_range", "M-P", false, false},
                      FindCase{"other_range", "0-2", false, true},
                      FindCase{"negated_list_holds_it", "0,N", true, true},
                      FindCase{"negated_list_lacks_it", "0-2", true, false},
                      FindCase{"all", "all", false, false}),
    [](const ::testing::TestParamInfo<FindCase> &i) { return std::string(i.param.name); });

TEST_F(DisplayScripts, WithoutAProcessLineTheLockFileNamesTheServer) {
    int first = unused_display();
    ASSERT_GT(first, 0);
    ASSERT_EQ(create(first).status, 0);
    std::string bin = dir.path() + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    dir.file("bin/ps", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod((bin + "/ps").c_str(), 0700), 0);
    Ran one = find("PATH=" + bin + ":/usr/bin:/bin TAVELO_SKIP_DISPLAY_NEGATE=1 TAVELO_SKIP_DISPLAY=" +
                       std::to_string(display),
                   "-n");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(first_line(one.out), "DISPLAY=:" + std::to_string(display) + ",XPID=" + std::to_string(xpid));
}

TEST_F(DisplayScripts, TheFindRoadPrintsTheCookieThatOpensTheDisplay) {
    int first = unused_display();
    ASSERT_GT(first, 0);
    ASSERT_EQ(create(first).status, 0);
    Ran r = find("TAVELO_SKIP_DISPLAY_NEGATE=1 TAVELO_SKIP_DISPLAY=" + std::to_string(display));
    ASSERT_EQ(r.status, 0);
    std::string cookie = dir.file("found", r.out.substr(first_line(r.out).size() + 1));
    std::string xa = dir.path() + "/found.xauth";
    ASSERT_EQ(sh("xauth -f " + xa + " merge " + cookie + " 2>/dev/null").status, 0);
    EXPECT_EQ(sh("XAUTHORITY=" + xa + " xdpyinfo -display :" + std::to_string(display) + " >/dev/null 2>&1").status, 0);
}

}  // namespace
