// -passwdfile as viewers meet it: real VNC-authenticating viewers against
// full-access and view-only entries of a plain, "read:", "rm:", "cmd:" and
// "custom:" source, with their keys watched through -pipeinput; and the
// one-shot login check of -unixpw on standard input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/throwaway_account.h"
#include "support/viewer.h"

namespace {

// A 32x16 raw framebuffer served under a -passwdfile source; viewer input goes
// to a command that writes it to a file.
struct PasswdServer {
    TempDir dir;
    std::string events = dir.path() + "/events.txt";
    int port = free_loopback_port();
    std::unique_ptr<TaveloProcess> proc;

    void start(const std::string &spec, std::vector<std::string> extra = {}) {
        std::string fb = dir.file("fb.raw", std::string(32 * 16 * 4, '\x40'));
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-shared", "-rawfb", "map:" + fb + "@32x16x32",
                                      "-pipeinput", "cat > " + events, "-passwdfile", spec};
        a.insert(a.end(), extra.begin(), extra.end());
        proc = std::make_unique<TaveloProcess>(a);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 15.0); }
    std::string file(const std::string &name, const std::string &text) {
        std::string p = dir.file(name, text);
        chmod(p.c_str(), 0600);
        return p;
    }

    // Whether the key this viewer typed reached the desktop: its KeyPress
    // line with a non-negative viewer number (a refused key is written with
    // the number negated, or not at all).
    bool key_accepted(ViewerSession &v, uint32_t keysym) {
        const std::regex re("Keysym (-?[0-9]+) 1 " + std::to_string(keysym) + " \\S+ KeyPress");
        for (int k = 0; k < 40; k++) {
            std::string text = slurp(events);
            std::smatch m;
            if (std::regex_search(text, m, re)) return std::stoi(m[1]) >= 0;
            v.pump(0.05);
        }
        return false;
    }
};

enum class Access { Full, ViewOnly, Refused };

const char *name_of(Access a) {
    return a == Access::Full ? "full" : a == Access::ViewOnly ? "view-only" : "refused";
}

// Connects with password, types keysym, and says what access it got.
Access access_with(PasswdServer &s, const std::string &password, uint32_t keysym) {
    ViewerSession v(s.port, 10.0, password);
    if (!v.ok()) return Access::Refused;
    v.key(keysym, true);
    v.key(keysym, false);
    // A full-access viewer's key shows up at once; give a refused one the
    // same time before deciding.
    return s.key_accepted(v, keysym) ? Access::Full : Access::ViewOnly;
}

struct Expect {
    std::string password;
    Access access;
};

void expect_access(PasswdServer &s, const std::vector<Expect> &rows, uint32_t &keysym) {
    for (const Expect &e : rows) {
        Access got = access_with(s, e.password, keysym++);
        EXPECT_EQ(name_of(got), std::string(name_of(e.access)))
            << "password '" << e.password << "'\n"
            << "events:\n" << slurp(s.events) << s.proc->err();
    }
}

TEST(PasswdFileViewers, PlainFileWithViewOnlyPart) {
    PasswdServer s;
    std::string f = s.file("pw", "# who may look\nfull0ne\nfull2two\n__BEGIN_VIEWONLY__\nl00kr\n");
    s.start(f);
    ASSERT_TRUE(s.ready()) << s.proc->err();
    uint32_t key = 'a';
    expect_access(s, {{"full0ne", Access::Full},
                      {"full2two", Access::Full},
                      {"l00kr", Access::ViewOnly},
                      {"wrong", Access::Refused},
                      {"# who may look", Access::Refused}},
                  key);
}

TEST(PasswdFileViewers, TwoLineFileMakesTheSecondViewOnlyAndRmRemovesIt) {
    PasswdServer s;
    std::string f = s.file("pw", "mainpw\nlookpw\n");
    s.start("rm:" + f);
    ASSERT_TRUE(s.ready()) << s.proc->err();
    EXPECT_FALSE(path_exists(f));
    uint32_t key = 'a';
    expect_access(s, {{"mainpw", Access::Full}, {"lookpw", Access::ViewOnly}}, key);
}

TEST(PasswdFileViewers, ReadFileChangesWhileServing) {
    PasswdServer s;
    std::string f = s.file("pw", "old1\nold2\nold3\n");
    s.start("read:" + f);
    ASSERT_TRUE(s.ready()) << s.proc->err();
    uint32_t key = 'a';
    expect_access(s, {{"old2", Access::Full}}, key);

    // Rewritten at once, within the same second as the first read.
    std::string tmp = s.file("pw.new", "new1\n__BEGIN_VIEWONLY__\nnew2\n");
    ASSERT_EQ(rename(tmp.c_str(), f.c_str()), 0);
    expect_access(s, {{"new1", Access::Full}, {"new2", Access::ViewOnly}, {"old2", Access::Refused}},
                  key);

    // A broken file: the viewer is refused, the server goes on, and a
    // mended file is taken again.
    s.file("pw", "# nothing here\n");
    expect_access(s, {{"new1", Access::Refused}}, key);
    EXPECT_NE(s.proc->err().find("problem reading: read:" + f), std::string::npos)
        << s.proc->err();
    s.file("pw", "mended\nx2\nx3\n");
    expect_access(s, {{"mended", Access::Full}}, key);
}

TEST(PasswdFileViewers, CommandSourceRunsForEachViewer) {
    PasswdServer s;
    std::string count = s.dir.path() + "/runs";
    s.start("cmd:echo run >> " + count + "; printf 'cmdfull\\ncmdlook\\n'");
    ASSERT_TRUE(s.ready()) << s.proc->err();
    uint32_t key = 'a';
    expect_access(s, {{"cmdfull", Access::Full}, {"cmdlook", Access::ViewOnly}, {"x", Access::Refused}},
                  key);
    EXPECT_EQ(slurp(count), "run\nrun\nrun\n");
}

TEST(PasswdFileViewers, CustomCheckerDecides) {
    struct Case {
        const char *checker;
        Access access;
    };
    const Case cases[] = {
        // Exactly the length line, the challenge and the response arrive.
        {"[ \"$(head -c 3)\" = 16 ] && [ $(wc -c) = 32 ]", Access::Full},
        {"cat > /dev/null; exit 1", Access::Refused},
    };
    for (const Case &c : cases) {
        PasswdServer s;
        s.start(std::string("custom:") + c.checker);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        uint32_t key = 'a';
        expect_access(s, {{"anything", c.access}}, key);
    }
}

// Under -threads viewers authenticate in their own threads while the list
// they are checked against is re-read and replaced: every viewer with the
// password that stays gets in, and the server lives on.
TEST(PasswdFileViewers, ReReadWhileThreadedViewersAuthenticate) {
    PasswdServer s;
    std::string f = s.file("pw", "stay1\nrot0\n");
    s.start("read:" + f, {"-threads"});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 1; !done && k < 2000; k++) {
            std::string tmp = s.file("pw.new", "stay1\nrot" + std::to_string(k) + "\n");
            rename(tmp.c_str(), f.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    int in = 0;
    const int kViewers = 12;
    std::vector<std::thread> viewers;
    std::atomic<int> ok{0};
    for (int v = 0; v < kViewers; v++) {
        viewers.emplace_back([&] {
            ViewerSession vs(s.port, 15.0, "stay1");
            if (vs.ok()) ok++;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    for (std::thread &t : viewers) t.join();
    done = true;
    writer.join();
    in = ok.load();
    EXPECT_EQ(in, kViewers) << s.proc->err();
    ExitInfo e = s.proc->wait(0.2);
    EXPECT_FALSE(e.exited) << "the server ended:\n" << s.proc->err();
}

// The one-shot check: USER:PASSWORD on standard input, "Y USER" or
// "N USER" on standard output, exit status 0 or 1.
TEST(OneShotLoginCheck, CommandJudges) {
    TempDir dir;
    std::string judge = dir.file("judge", "#!/bin/sh\nread u; read p; [ \"$p\" = 'ri ght' ]\n");
    chmod(judge.c_str(), 0700);
    struct Case {
        const char *entry;
        const char *out;
        int status;
    };
    const Case cases[] = {
        {"root:ri ght\n", "Y root\n", 0},
        {"root:wrong\n", "N root\n", 1},
        {"-x:ri ght\n", "N -x\n", 1},
    };
    for (const Case &c : cases) {
        TaveloProcess::Options o;
        o.stdin_text = c.entry;
        RunResult r = run_tavelo({"-unixpw_cmd", judge, "-unixpw", "%stdin"}, o);
        EXPECT_TRUE(r.exit.exited) << c.entry;
        EXPECT_EQ(r.exit.status, c.status) << c.entry << r.err;
        EXPECT_EQ(r.out, c.out) << c.entry;
        EXPECT_EQ(r.err.find("ri ght"), std::string::npos) << "the password was shown";
    }
}

// su (-unixpw) and crypt (-unixpw_nis) against a throwaway account.
TEST(OneShotLoginCheck, SuAndCryptWithAThrowawayAccount) {
    if (geteuid() != 0) GTEST_SKIP() << "making an account needs root";
    ThrowawayAccount acct("0ne-sh0t pw");
    ASSERT_TRUE(acct.made());
    for (const char *option : {"-unixpw", "-unixpw_nis"}) {
        for (const auto &[pass, out, status] :
             std::vector<std::tuple<std::string, std::string, int>>{
                 {acct.password(), "Y " + acct.name() + "\n", 0},
                 {"bad", "N " + acct.name() + "\n", 1}}) {
            TaveloProcess::Options o;
            o.stdin_text = acct.name() + ":" + pass + "\n";
            RunResult r = run_tavelo({option, "%stdin"}, o, 40.0);
            EXPECT_EQ(r.exit.status, status) << option << " " << pass << "\n" << r.err;
            EXPECT_EQ(r.out, out) << option << " " << pass;
        }
    }
}

}  // namespace
