// Runs the real tavelo binary for end-to-end tests: arguments, environment,
// standard input, captured output, signals and a bounded wait for its exit.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct ExitInfo {
    bool exited = false;    // ended by exit() (else killed or still running)
    int status = -1;        // exit status when exited
    int signal = 0;         // terminating signal otherwise
};

class TaveloProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;   // added to (or replacing) ours
        std::vector<std::string> unset_env;
        std::string stdin_text;                   // fed through a file
        std::string home;                         // HOME for the child; a fresh dir if empty
    };

    TaveloProcess(const std::vector<std::string> &args, const Options &opts);
    explicit TaveloProcess(const std::vector<std::string> &args) : TaveloProcess(args, Options{}) {}
    ~TaveloProcess();  // kills (SIGKILL) and reaps a child that is still running
    TaveloProcess(const TaveloProcess &) = delete;
    TaveloProcess &operator=(const TaveloProcess &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &home() const { return home_; }
    std::string out() const;   // what it wrote to standard output so far
    std::string err() const;   // what it wrote to standard error so far
    // Waits until standard output (or error) contains text; false on time-out.
    bool wait_for_out(const std::string &text, double seconds) const;
    bool wait_for_err(const std::string &text, double seconds) const;
    void signal(int sig) const;
    // Waits for the child to end; a child still running after seconds is
    // killed, and the result says so (exited = false, signal = SIGKILL).
    ExitInfo wait(double seconds);
    // Reads the child's argument vector as the kernel shows it to ps.
    std::vector<std::string> cmdline() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string dir_, home_, out_path_, err_path_;
    std::string user_;   // a USER of its own for each run
};

// Runs tavelo to completion with a bounded wait.
struct RunResult {
    ExitInfo exit;
    std::string out, err;
};
RunResult run_tavelo(const std::vector<std::string> &args, const TaveloProcess::Options &opts,
                     double seconds = 20.0);
inline RunResult run_tavelo(const std::vector<std::string> &args, double seconds = 20.0) {
    return run_tavelo(args, TaveloProcess::Options{}, seconds);
}

// How many times needle occurs in text.
size_t count_of(const std::string &text, const std::string &needle);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();
// A TCP connection to port on 127.0.0.1, or -1 when nothing answers.
int connect_loopback_port(int port);
// In a forked child: becomes the tavelo binary with these arguments (127
// when it cannot).
[[noreturn]] void exec_tavelo(const std::vector<std::string> &args);

// tavelo on a free loopback port: "-rfbport PORT", the words that say how
// it listens, then the test's own words. ready() waits for its PORT= line;
// stop() ends it with SIGINT (bounded) and says how it ended.
struct PortServer {
    int port = free_loopback_port();
    TaveloProcess proc;
    PortServer(std::vector<std::string> lead, std::vector<std::string> extra,
               const TaveloProcess::Options &opts = {});
    bool ready(double seconds = 10.0) const;
    ExitInfo stop();
};

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return path_; }
    std::string file(const std::string &name, const std::string &content) const;
private:
    std::string path_;
};
