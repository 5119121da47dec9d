/*
 * Runs the binary as a forkpty child and talks to it through the master side of the terminal.
 * Output reaches out_ only when expect or wait calls pump, so nothing is collected between calls.
 * mark_ is the end of the last match, which makes successive expect calls move forward through the
 * output. master_ becomes -1 once the terminal is gone, and the methods that use it then stop
 * reading or writing.
 */
#include "support/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

PtySession::PtySession(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
                       const std::string &home) {
    struct winsize ws {};
    ws.ws_row = 50;
    ws.ws_col = 200;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("USER", ("tvpty" + std::to_string(getpid())).c_str(), 1);
        unsetenv("DISPLAY");
        for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        exec_tavelo(args);
    }
}

PtySession::~PtySession() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

void PtySession::pump(int timeout_ms) {
    if (master_ < 0) return;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return;
    char buf[4096];
    ssize_t n = read(master_, buf, sizeof buf);
    if (n > 0) out_.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        close(master_);  // EIO: every holder of the terminal is gone
        master_ = -1;
    }
}

bool PtySession::expect(const std::string &text, double seconds) {
    double until = now_s() + seconds;
    for (;;) {
        size_t at = out_.find(text, mark_);
        if (at != std::string::npos) {
            // With "ab ab" in out_, expecting "ab" twice moves mark_ to 2 and then to 5. A failed
            // call leaves it alone.
            mark_ = at + text.size();
            return true;
        }
        // Checked after the search, so text already collected still matches when the terminal has
        // closed.
        if (master_ < 0 || now_s() > until) return false;
        pump(100);
    }
}

void PtySession::send_line(const std::string &line) {
    if (master_ < 0) return;
    // Let a prompt that just appeared finish switching the terminal (echo
    // off for a passphrase) before the answer arrives.
    usleep(100 * 1000);
    // The Enter key sends a carriage return, which a terminal in its default mode turns into a
    // newline.
    std::string s = line + "\r";
    ssize_t off = 0;
    while (off < static_cast<ssize_t>(s.size())) {
        ssize_t n = write(master_, s.data() + off, s.size() - off);
        if (n <= 0) break;
        off += n;
    }
}

ExitInfo PtySession::wait(double seconds) {
    if (reaped_) return exit_;
    double until = now_s() + seconds;
    int status = 0;
    for (;;) {
        // Reading while waiting matters: a child that fills the terminal's buffer would block in
        // its write and never exit.
        pump(50);
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (now_s() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
    }
    reaped_ = true;
    // What was written just before the end.
    for (int i = 0; i < 20 && master_ >= 0; i++) pump(20);
    if (WIFEXITED(status)) {
        exit_.exited = true;
        exit_.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit_.signal = WTERMSIG(status);
    }
    return exit_;
}
