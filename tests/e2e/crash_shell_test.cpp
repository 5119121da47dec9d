// With -dbg a fatal signal offers the crash shell, but only to a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/process.h"

namespace {

// Reads from fd until text shows up in what was read (at or after from),
// or seconds pass.
bool read_until(int fd, std::string &seen, const std::string &text, double seconds,
                size_t from = 0) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The search covers everything gathered since from, so text split across two reads is still
    // found.
    while (seen.find(text, from) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the deadline be checked again even when the child stays
        // silent.
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        // On Linux, reading a pty master fails once the child's side is closed, so an error counts
        // as the end of output here.
        if (n <= 0) return seen.find(text, from) != std::string::npos;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST(CrashShell, NotOfferedWithoutATerminal) {
    int port = free_loopback_port();
    TaveloProcess p({"-dbg", "-forever", "-rfbport", std::to_string(port), "-listen", "127.0.0.1"});
    ASSERT_TRUE(p.wait_for_out("PORT=", 10)) << p.err();
    p.signal(SIGTERM);
    ExitInfo e = p.wait(10);
    ASSERT_TRUE(e.exited);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(p.err().find("crash shell"), std::string::npos) << p.err();
}

TEST(CrashShell, OfferedOnATerminalBeforeAndAfterTheCleanUp) {
    int port = free_loopback_port();
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string p = std::to_string(port);
        // The port makes the user name unique to this run, and the unlink below builds its path
        // from the same name.
        setenv("USER", ("tvtest-pty-" + p).c_str(), 1);
        setenv("HOME", "/nonexistent-tavelo-home", 1);  // no rc file
        execl(TAVELO_BINARY, TAVELO_BINARY, "-dbg", "-forever", "-rfbport", p.c_str(),
              "-listen", "127.0.0.1", static_cast<char *>(nullptr));
        // Reached only if execl fails; _exit keeps the forked copy of the test program from
        // running its exit handlers or flushing inherited buffers.
        _exit(127);
    }
    std::string seen;
    bool up = read_until(master, seen, "PORT=", 10);
    EXPECT_TRUE(up) << seen;
    kill(pid, SIGTERM);
    EXPECT_TRUE(read_until(master, seen, "crash> ", 10)) << seen;
    ASSERT_EQ(write(master, "q\n", 2), 2);
    // The shell comes back once more after the clean-up.
    size_t first = seen.find("*** Welcome to the tavelo crash shell! ***");
    EXPECT_TRUE(read_until(master, seen, "quiting.", 10)) << seen;
    // The first prompt is still in seen, so the second search starts at the quit message; from 0
    // it would succeed at once.
    size_t quit_at = seen.find("quiting.");
    EXPECT_TRUE(read_until(master, seen, "crash> ", 10, quit_at)) << seen;
    ASSERT_EQ(write(master, "q\n", 2), 2);
    int st = 0;
    // Waits up to 200 times 50 ms, about 10 seconds. Once the child is reaped here, the next
    // waitpid returns -1 rather than 0, so the kill is skipped and st keeps the exit status.
    for (int k = 0; k < 200 && waitpid(pid, &st, WNOHANG) == 0; k++) usleep(50 * 1000);
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    close(master);
    unlink(("/tmp/tavelo-macosx-remote.tvtest-pty-" + std::to_string(port)).c_str());
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(seen.find("caught signal: 15"), std::string::npos) << seen;
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
}

}  // namespace
