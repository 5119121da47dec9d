// An Xvfb display of a test's own, and the tools that look at it: Tk's send
// to drive a Tk program by its widget names, and screenshots.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// A command run to its end with a bounded wait (killed when it overruns).
struct CommandResult {
    int status = -1;     // exit status, -1 when killed or not run
    std::string out;     // standard output and error together
};
CommandResult run_command(const std::vector<std::string> &argv,
                          const std::map<std::string, std::string> &env, double seconds);

class XDisplay {
public:
    XDisplay();    // starts Xvfb on a display number nothing uses
    ~XDisplay();   // ends it and reaps it
    XDisplay(const XDisplay &) = delete;
    XDisplay &operator=(const XDisplay &) = delete;
    bool ok() const { return ok_; }
    const std::string &name() const { return name_; }   // ":N"

    // Runs script in the Tk application app (by Tk's send); its result,
    // or "ERR: " and the error. Waits at most seconds.
    std::string send(const std::string &app, const std::string &script, double seconds = 20) const;
    // Asks app until its answer to script is want, within seconds.
    bool send_until(const std::string &app, const std::string &script, const std::string &want,
                    double seconds) const;
    // A screenshot of the whole screen as a PNG file; false when it failed.
    bool screenshot(const std::string &path) const;
    // The mean brightness (0 black .. 1 white) of a rectangle of a PNG.
    static double brightness(const std::string &png, int x, int y, int w, int h);

private:
    pid_t pid_ = -1;
    bool ok_ = false;
    std::string name_, dir_;
};

// Makes this test process adopt the orphans of its children (a GUI that the
// server forked outlives it) and reaps them at destruction, killing what is
// still running after a bounded wait.
class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    void adopt(pid_t pid) { pids_.push_back(pid); }   // to be ended at destruction
private:
    std::vector<pid_t> pids_;
};
