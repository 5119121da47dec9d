// The -ssh reverse tunnel: reading its USER@HOST:DISPLAY text, the words ssh runs with, the
// refusals, and a run against a stand-in ssh that records its arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "core/ssh_tunnel.h"

namespace {

using Words = std::vector<std::string>;

// The number after the last colon outside brackets picks the remote port. 0 to 200 is a display
// and gets 5900 added, so 200 gives 6100; 201 is taken as a port as it stands, and a minus sign
// forces a port, so -80 gives 80. With no number the port is 5900. The sleep time is 300 unless
// +SECS follows, and values below 1 become 1.
TEST(SshSpec, ReadsHostPortsAndSleep) {
    struct Row { const char *spec; const char *host; bool has_port; int ssh_port; int remote; int secs; };
    const Row rows[] = {
        {"far:1", "far", false, 0, 5901, 300},
        {"far:22:1+60", "far", true, 22, 5901, 60},
        {"far:-80", "far", false, 0, 80, 300},
        {"far:5999", "far", false, 0, 5999, 300},
        {"me@far:0", "me@far", false, 0, 5900, 300},
        {"far:200", "far", false, 0, 6100, 300},
        {"far:201", "far", false, 0, 201, 300},
        {"far:1+0", "far", false, 0, 5901, 1},
        {"far:1+-5", "far", false, 0, 5901, 1},
        {"far:-65535", "far", false, 0, 65535, 300},
        {"far:65535:1", "far", true, 65535, 5901, 300},
        {"[2001:db8::1]:2222:3", "[2001:db8::1]", true, 2222, 5903, 300},
        {"far", "far", false, 0, 5900, 300},
    };
    for (const Row &r : rows) {
        SshTunnel t;
        std::string why;
        ASSERT_TRUE(parse_ssh_spec(r.spec, t, why)) << r.spec << ": " << why;
        EXPECT_EQ(t.userhost, r.host) << r.spec;
        EXPECT_EQ(t.has_ssh_port, r.has_port) << r.spec;
        // Without a port in the text the row's 0 is only a filler, so the field is compared only
        // when has_port is set.
        if (r.has_port) EXPECT_EQ(t.ssh_port, r.ssh_port) << r.spec;
        EXPECT_EQ(t.remote_port, r.remote) << r.spec;
        EXPECT_EQ(t.secs, r.secs) << r.spec;
    }
}

// Every row must both fail and give a reason. A leading dash would let ssh read the host as an
// option, and that holds for the part after "user@" too. A minus sign is accepted before the
// display number but not before the ssh port, so "far:-22:1" is refused.
TEST(SshSpec, RefusesHostTextThatCouldChangeTheCommand) {
    const char *refused[] = {
        "-oProxyCommand=touch /tmp/x:1", "far;id:1", "far id:1", "$(id)@far:1", "`id`:1",
        "far'x:1", "far\"x:1", "far|x:1", "far\nx:1", "far&x:1", ":1", "+60", "", "far/x:1",
        // The host after the user is an argument of its own to ssh.
        "u@-oFoo:1", "u@-oProxyCommand=id:1", "u@:1", "@far:1", "u@:22:1",
        // Ports ssh would read as 16 bits, or not at all.
        "far:2147483647", "far:-2147483648", "far:65536", "far:-65536", "far:201000",
        "far:0:1", "far:65536:1", "far:-22:1", "far:99999999999:1",
    };
    for (const char *spec : refused) {
        SshTunnel t;
        std::string why;
        EXPECT_FALSE(parse_ssh_spec(spec, t, why)) << spec;
        EXPECT_FALSE(why.empty()) << spec;
    }
}

// Checks the two forms of one command against each other. The argument list holds bare words, with
// "sleep 300" as a single word for the remote side, while the shown line adds the quotes and
// leaves blanks where -p would stand. A null or an empty ssh text both mean plain "ssh";
// "/usr/bin/ssh -C" is split into two words.
TEST(SshArgv, WordsAndLoggedLine) {
    struct Row { const char *spec; const char *ssh; Words argv; const char *shown; };
    const Row rows[] = {
        {"me@far:1", nullptr, {"ssh", "-f", "-R", "5901:localhost:5900", "me@far", "sleep 300"},
         "ssh -f       -R '5901:localhost:5900' 'me@far' 'sleep 300'"},
        {"far:22:1+60", "", {"ssh", "-f", "-p", "22", "-R", "5901:localhost:5900", "far", "sleep 60"},
         "ssh -f -p 22 -R '5901:localhost:5900' 'far' 'sleep 60'"},
        {"far:-80", "/usr/bin/ssh -C", {"/usr/bin/ssh", "-C", "-f", "-R", "80:localhost:5900", "far",
                                         "sleep 300"},
         "/usr/bin/ssh -C -f       -R '80:localhost:5900' 'far' 'sleep 300'"},
    };
    for (const Row &r : rows) {
        SshTunnel t;
        std::string why;
        ASSERT_TRUE(parse_ssh_spec(r.spec, t, why)) << r.spec;
        EXPECT_EQ(ssh_tunnel_argv(t, 5900, r.ssh), r.argv) << r.spec;
        EXPECT_EQ(ssh_tunnel_display(t, 5900, r.ssh), r.shown) << r.spec;
    }
}

// A stand-in ssh: records its words, and like ssh -f leaves a process with
// the same words running in the background.
class FakeSsh : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavelo-fake-ssh.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The first run writes its arguments, starts itself again with FAKE_SSH_BG set, notes that
        // pid and exits. The second run has the same command words and stays for up to 20 seconds,
        // which gives the tunnel code something to find; on TERM it also ends its own sleep. With
        // FAKE_SSH_FAIL the script exits 255 after writing argv but before starting a background
        // run.
        std::ofstream s(dir_ + "/ssh");
        s << "#!/bin/sh\n"
             "if [ -n \"$FAKE_SSH_BG\" ]; then\n"
             "  trap 'kill $c 2>/dev/null; exit 0' TERM\n"
             "  sleep 20 & c=$!; wait $c; exit 0\n"
             "fi\n"
             "printf '%s\\n' \"$@\" > \"$FAKE_SSH_DIR/argv\"\n"
             "[ -n \"$FAKE_SSH_FAIL\" ] && exit 255\n"
             "FAKE_SSH_BG=1 \"$0\" \"$@\" </dev/null >/dev/null 2>&1 &\n"
             "echo $! > \"$FAKE_SSH_DIR/bgpid\"\n"
             "exit 0\n";
        // Flushes the script to disk and drops the write handle; Linux refuses to execute a file
        // that is still open for writing.
        s.close();
        chmod((dir_ + "/ssh").c_str(), 0755);
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    struct Result {
        int status = -1;
        std::string err;
        // The pid the tunnel code remembered, as the child reported it; it stays 0 when the child
        // ended before reporting.
        int ssh_pid = 0;
        int bg_pid = 0;   // the background stand-in, as it recorded itself
    };

    // Runs the tunnel in a child whose PATH starts with the stand-in. The
    // child adopts the background process, stops it and reaps it.
    Result run(const char *spec, std::function<void()> before = [] {}) {
        Result res;
        FILE *errf = tmpfile();
        FILE *outf = tmpfile();
        // Text still in the stdio buffers would be copied into the child by fork and could be
        // printed twice.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            // When the first script exits, its background process is handed to this child instead
            // of init, which is what lets the waitpid loop below reap it.
            prctl(PR_SET_CHILD_SUBREAPER, 1);
            dup2(fileno(errf), 2);
            std::string path = dir_ + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
            setenv("PATH", path.c_str(), 1);
            setenv("FAKE_SSH_DIR", dir_.c_str(), 1);
            unsetenv("SSH");
            ssh_pid = 0;
            // Runs last before the call so that a test can override the setup above. Its changes
            // stay in the forked child, and the test process needs no restoring.
            before();
            ssh_remote_tunnel(spec, 5900);
            // Reached only if ssh_remote_tunnel returns. When it ends the program, the file stays
            // empty and the exit status tells the parent what happened.
            fprintf(outf, "%d\n", static_cast<int>(ssh_pid));
            fflush(outf);
            if (ssh_pid > 0) kill(ssh_pid, SIGTERM);
            // waitpid blocks until a child ends and gives -1 once none is left, which stops the
            // loop.
            for (int k = 0; k < 100 && waitpid(-1, nullptr, 0) > 0; k++) {}
            // Leaves without running the exit handlers and buffer flushes inherited from the test
            // process.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // Maps death by signal to 128 plus the signal number, as shells do, so a crash with signal
        // 11 shows as 139 and not as a normal exit.
        res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        res.err = slurp(errf);
        std::istringstream(slurp(outf)) >> res.ssh_pid;
        std::ifstream bg(dir_ + "/bgpid");
        bg >> res.bg_pid;
        return res;
    }

    // The script writes "$@", one word per line, so the program name itself is missing and the
    // expected lists begin with "-f".
    Words recorded_argv() const {
        std::ifstream in(dir_ + "/argv");
        Words w;
        for (std::string l; std::getline(in, l);) w.push_back(l);
        return w;
    }
    bool ran() const { return access((dir_ + "/argv").c_str(), F_OK) == 0; }

    static std::string slurp(FILE *f) {
        std::string s;
        // Parent and child share the file offset across fork, so it stands at the end of what the
        // child wrote. The file is closed below, so each one can be read only once.
        rewind(f);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        return s;
    }

    std::string dir_;
};

TEST_F(FakeSsh, RunsSshWithWordsAndRemembersTheBackgroundProcess) {
    Result r = run("me@far:22:1+5");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(recorded_argv(), (Words{"-f", "-p", "22", "-R", "5901:localhost:5900", "me@far", "sleep 5"}));
    EXPECT_NE(r.err.find("running: ssh -f -p 22 -R '5901:localhost:5900' 'me@far' 'sleep 5'\n"),
              std::string::npos) << r.err;
    ASSERT_GT(r.bg_pid, 0);
    // The pid the code worked out must be that of the process left in the background, not of the
    // ssh call that has already exited.
    EXPECT_EQ(r.ssh_pid, r.bg_pid);
    EXPECT_NE(r.err.find("guessed ssh pid=" + std::to_string(r.bg_pid) + ", will terminate it on exit.\n"),
              std::string::npos) << r.err;
}

TEST_F(FakeSsh, ShellTextInTheHostIsRefusedBeforeAnythingRuns) {
    for (const char *spec : {"far;touch${IFS}pwned:1", "-oProxyCommand=id:1", "$(id):1",
                             "u@-oProxyCommand=id:1", "far:2147483647"}) {
        Result r = run(spec);
        EXPECT_EQ(r.status, 1) << spec << "\n" << r.err;
        EXPECT_NE(r.err.find("-ssh: refusing the tunnel:"), std::string::npos) << r.err;
        EXPECT_FALSE(ran()) << spec;
    }
}

TEST_F(FakeSsh, NoExternalCommandsEndsWithoutRunningSsh) {
    Result r = run("far:1", [] { no_external_cmds = 1; });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot run external commands in -nocmds mode:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("   \"ssh -f       -R '5901:localhost:5900' 'far' 'sleep 300'\"\n"),
              std::string::npos) << r.err;
    EXPECT_FALSE(ran());
}

TEST_F(FakeSsh, FailingSshEndsTheProgram) {
    Result r = run("far:1", [] { setenv("FAKE_SSH_FAIL", "1", 1); });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ssh remote listen failed.\n"), std::string::npos) << r.err;
    // Tells this ending apart from a refusal, which gives status 1 too but never starts ssh.
    EXPECT_TRUE(ran());
}

// Only our own user's processes can be taken for the tunnel.
TEST(SshPid, OtherUsersProcessesAreIgnored) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const Words words = {"sleep", "37.5"};
    auto start = [](uid_t uid) {
        pid_t pid = fork();
        if (pid == 0) {
            // setuid must come before exec so that the sleep already belongs to the other user
            // when its words become visible.
            if (uid != geteuid() && setuid(uid) != 0) _exit(1);
            execlp("sleep", "sleep", "37.5", static_cast<char *>(nullptr));
            _exit(1);
        }
        return pid;
    };
    // Until exec the child still shows the test program's command line, so a search made too early
    // would miss it. Waits at most 200 times 10 ms, about 2 seconds.
    auto wait_started = [&](pid_t pid) {
        // The child shows our words once exec has happened.
        for (int k = 0; k < 200; k++) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
            std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (s.rfind("sleep", 0) == 0) return;
            usleep(10000);
        }
    };
    pid_t theirs = start(65534);
    ASSERT_GT(theirs, 0);
    wait_started(theirs);
    // The other user's process runs alone at this point, so 0 shows that matching words are not
    // enough. The second search, with both running, must pick ours.
    EXPECT_EQ(find_tunnel_pid(words), 0);
    pid_t ours = start(geteuid());
    ASSERT_GT(ours, 0);
    wait_started(ours);
    EXPECT_EQ(find_tunnel_pid(words), ours);
    for (pid_t p : {theirs, ours}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

}  // namespace
