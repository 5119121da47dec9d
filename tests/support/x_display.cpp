/*
 * Starts a private Xvfb, runs outside programs against it with a time limit, and cleans up the
 * processes afterwards. run_command is the base for send, screenshot and brightness: it forks,
 * gathers the output in a temporary file and leaves the waiting to reap. XDisplay's constructor
 * tries display numbers until its own Xvfb holds one, and its other methods pass that name on, so
 * ok() should be checked first. OrphanReaper works on the whole process, collecting children
 * whoever started them.
 */
#include "support/x_display.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Waits for pid within seconds; kills it when it overruns. Its status, or -1.
int reap(pid_t pid, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        // A program that exits with 3 gives 3; one ended by a signal gives -1, the same as an
        // overrun.
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0) return -1;
        if (Clock::now() >= end) {
            kill(pid, SIGKILL);
            // Blocks without a limit, which is fine after SIGKILL, and keeps the killed child from
            // staying a zombie.
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The pid an X server wrote into its lock file, or -1.
pid_t lock_pid(const std::string &path) {
    std::ifstream in(path);
    long pid = -1;
    // A lock file that is missing or still empty gives -1. Leading blanks, with which X servers
    // pad the number, are skipped by the extraction.
    if (!(in >> pid)) return -1;
    return static_cast<pid_t>(pid);
}

// Application and script come in through the environment, so they need no Tcl quoting. A failed
// send is printed as text with exit status 0, which leaves other statuses to mean that wish itself
// did not finish. Without the exit, wish would stay in its event loop.
const char *const kSendScript =
    "wm withdraw .\n"
    "if {[catch {send $env(TK_APP) $env(TK_SCRIPT)} r]} {puts \"ERR: $r\"; exit 0}\n"
    "puts $r\n"
    "exit 0\n";

}  // namespace

// The output goes to a file and not a pipe, so a talkative child cannot block on a full pipe while
// the parent only waits for it. argv must hold at least the program's name.
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env, double seconds) {
    CommandResult res;
    char tmpl[] = "/tmp/tavelo-cmd.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return res;
    // The open descriptor keeps the file usable, and nothing is left in /tmp even if the test
    // dies.
    unlink(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Skips the exit handlers and stdio buffers copied from the test process; the caller sees
        // 127 when the program could not be started.
        _exit(127);
    }
    if (pid > 0) res.status = reap(pid, seconds);
    // The child shares this descriptor's file offset, which now stands behind what it wrote.
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(n));
    close(fd);
    return res;
}

// The first number tried depends on the pid, so parallel tests tend to start apart: pid 1234 gives
// 20 + 34 = 54, then 61, 68 and so on below 1000. Each candidate gets up to ten seconds.
XDisplay::XDisplay() {
    char tmpl[] = "/tmp/tavelo-x.XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    std::ofstream(dir_ + "/send.tcl") << kSendScript;
    // A display number whose lock and socket are free; the lock Xvfb takes
    // settles a race with another test.
    for (int n = 20 + static_cast<int>(getpid() % 300); n < 1000 && !ok_; n += 7) {
        std::string num = std::to_string(n);
        if (exists("/tmp/.X" + num + "-lock") || exists("/tmp/.X11-unix/X" + num)) continue;
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execlp("Xvfb", "Xvfb", (":" + num).c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end) {
            // Ours only when the lock names our Xvfb: another test may have
            // taken the number a moment earlier.
            if (exists("/tmp/.X11-unix/X" + num) && lock_pid("/tmp/.X" + num + "-lock") == pid_) {
                ok_ = true;
                break;
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                // This Xvfb has ended and been reaped, so its pid may be reused and must not be
                // signalled later. The outer loop goes on to the next number.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ok_) name_ = ":" + num;
        else if (pid_ > 0) {
            // Still running but not ready in time: it has to go before pid_ is overwritten by the
            // next fork.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
}

XDisplay::~XDisplay() {
    if (pid_ > 0) {
        // SIGTERM lets Xvfb remove its lock and socket; reap turns to SIGKILL after five seconds.
        kill(pid_, SIGTERM);
        reap(pid_, 5.0);
    }
    // Longer than "/tmp/" alone, so an empty dir_ from a failed mkdtemp is passed over. The script
    // goes first because rmdir takes only an empty directory.
    if (dir_.size() > 5) {
        unlink((dir_ + "/send.tcl").c_str());
        rmdir(dir_.c_str());
    }
}

std::string XDisplay::send(const std::string &app, const std::string &script, double seconds) const {
    CommandResult r = run_command({"wish", dir_ + "/send.tcl"},
                                  {{"DISPLAY", name_}, {"TK_APP", app}, {"TK_SCRIPT", script}}, seconds);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (r.status != 0) return "ERR: (send did not finish) " + out;
    return out;
}

bool XDisplay::send_until(const std::string &app, const std::string &script, const std::string &want,
                          double seconds) const {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        // An "ERR: " answer simply counts as not yet, so this also waits for an application that
        // is still starting. The deadline is checked between tries, so the last one can overrun it
        // by about five seconds.
        if (send(app, script, 5) == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool XDisplay::screenshot(const std::string &path) const {
    return run_command({"import", "-display", name_, "-window", "root", path}, {}, 20).status == 0;
}

double XDisplay::brightness(const std::string &png, int x, int y, int w, int h) {
    // Width 10 and height 20 at x 5, y 6 give "10x20+5+6".
    std::string geom = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
                       std::to_string(y);
    CommandResult r = run_command(
        {"convert", png, "-crop", geom, "+repage", "-colorspace", "Gray", "-format", "%[fx:mean]", "info:"},
        {}, 20);
    // -1 lies outside the 0 to 1 range, so a failed convert cannot pass for black.
    return r.status == 0 ? atof(r.out.c_str()) : -1;
}

OrphanReaper::OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// waitpid(-1) takes any child of the process, so a child that other code still wants to wait for
// loses its status here, and one that keeps running holds this up until the deadline.
OrphanReaper::~OrphanReaper() {
    for (pid_t p : pids_) {
        if (p > 0) kill(p, SIGTERM);
    }
    auto end = Clock::now() + std::chrono::seconds(10);
    // Every descendant that was left behind ends up as our child.
    for (;;) {
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        // ECHILD means no child is left, neither adopted nor direct; this is the normal way out.
        if (r < 0 && errno == ECHILD) break;
        if (Clock::now() >= end) {
            for (pid_t p : pids_) kill(p, SIGKILL);
            end = Clock::now() + std::chrono::seconds(2);
            pids_.clear();
            // Collects what the SIGKILL ended, including orphans handed over by it, for two
            // seconds at most.
            while (waitpid(-1, nullptr, WNOHANG) >= 0 && Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            break;
        }
        // Sleeps only when nothing was ready; after reaping one child it looks for the next at
        // once.
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}
