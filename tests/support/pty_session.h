// Runs the real tavelo binary on a pseudo-terminal, as a user at a terminal
// runs an interactive tool: what it (and the programs it starts, openssl's
// passphrase prompts included) writes is read back, and answers are typed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.h"

class PtySession {
public:
    // env is added to ours; HOME is home, USER a name of its own.
    PtySession(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
               const std::string &home);
    ~PtySession();  // kills (SIGKILL) and reaps a child still running
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    // Waits until text appears after what earlier calls matched; false on
    // time-out.
    bool expect(const std::string &text, double seconds = 20.0);
    // Types a line and Enter.
    void send_line(const std::string &line);
    // Waits for the end (killing it after seconds), reading all it wrote.
    ExitInfo wait(double seconds = 30.0);
    const std::string &output() const { return out_; }

private:
    void pump(int timeout_ms);
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    ExitInfo exit_;
    std::string out_;
    size_t mark_ = 0;
};
