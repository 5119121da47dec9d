// The WAIT mode's display step: runs the display-finding (or -creating)
// command for the viewer that logged in, as that user where it can, reads
// its reply and decides what the server may serve.
//
// This build cannot open an X display, so a reply is served only when it
// names a source the server can read itself (a -rawfb form or the console)
// and the user the viewer proved to be owns that source; an X display name
// is good only for relaying to that display's VNC server.

#include "login/login.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <rfb/rfb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "login/sessions.h"

namespace {

// Limits on a reply: run_capture keeps at most 1023 bytes of the first line, its newline included,
// and 16384 bytes after it. parse_display_reply applies kRestMax again, since a reply that came
// through su did not pass through run_capture.
constexpr size_t kFirstLineMax = 1023;
constexpr size_t kRestMax = 16384;
// Large enough for a full captured reply, 1023 + 16384 = 17407 bytes, plus the terminating null
// that do_run_cmd adds when it copies one in.
constexpr size_t kSuBufferSize = 18000;

// compare() clips its range to the string, so text shorter than the prefix simply fails to match.
bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool all_digits(const std::string &s) {
    // Empty text is not a number, which is what makes ":", ":1." and "vnc:host:" fail in the
    // callers.
    if (s.empty()) return false;
    for (char c : s) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// ":N" or ":N.S" after an optional host.
bool x_display_tail(const std::string &s) {
    if (s.empty() || s[0] != ':') return false;
    std::string n = s.substr(1);
    size_t dot = n.find('.');
    if (dot == std::string::npos) return all_digits(n);
    // ":1.0" leaves "1.0", which is split into "1" and "0"; both sides must be digits.
    return all_digits(n.substr(0, dot)) && all_digits(n.substr(dot + 1));
}

// Colons, slashes, spaces and quotes are all outside the accepted set, so a host that passes is
// one plain word. An IPv6 literal does not pass.
bool host_name_ok(const std::string &h) {
    if (h.empty() || h.size() > 255) return false;
    for (char c : h) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

// The path of a file-backed -rawfb form ("map:PATH@WxHxB..."), "" if none.
std::string rawfb_path(const std::string &name) {
    static const char *const file_forms[] = {"map:", "mmap:", "file:", "snap:"};
    for (const char *f : file_forms) {
        if (starts(name, f)) {
            std::string rest = name.substr(strlen(f));
            // "map:/tmp/fb@640x480x32" gives "/tmp/fb". Without an '@' the whole remainder is the
            // path, and with nothing before the '@' the result is "", which callers take as no
            // file form.
            return rest.substr(0, rest.find('@'));
        }
    }
    return "";
}

bool is_loopback(const std::string &host) {
    return host == "localhost" || starts(host, "127.") || host == "::1" || host.empty();
}

// The user has a login record at the console.
bool logged_in_at_console(uid_t uid) {
    struct passwd *pw = getpwuid(uid);
    if (!pw || !pw->pw_name) return false;
    // Copied because getpwuid returns storage that a later passwd lookup may overwrite.
    std::string name = pw->pw_name;
    bool found = false;
    setutxent();
    while (struct utmpx *u = getutxent()) {
        if (u->ut_type != USER_PROCESS) continue;
        // The record's fields have a fixed width and may lack a terminating null, so comparisons
        // are bounded by the field size. The length test stops a longer user name from matching on
        // its leading bytes alone.
        if (strncmp(u->ut_line, "console", sizeof u->ut_line) == 0 &&
            strncmp(u->ut_user, name.c_str(), sizeof u->ut_user) == 0 && name.size() <= sizeof u->ut_user) {
            found = true;
        }
    }
    endutxent();
    return found;
}

// started stays false when the pipe or fork failed, and got_line stays false when the command
// printed nothing. first keeps its newline if that fits the limit, so first + rest gives the
// output back in order.
struct Captured {
    bool started = false;
    bool got_line = false;
    std::string first, rest;
    int status = -1;   // exit status, -1 when it did not exit normally
};

// Runs argv with its standard output read back: the first line and what
// follows, within the reply's limits (the rest is read and dropped).
Captured run_capture(const std::vector<std::string> &args) {
    Captured c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    // The pointers borrow from args, which must stay unchanged until execv. Building the array
    // before the fork spares the child any allocation.
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return c;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        // If standard output was closed in the parent, the pipe itself may have got descriptor 1;
        // dup2 then changes nothing, and closing it would lose the output.
        if (fds[1] != 1) close(fds[1]);
        close(fds[0]);
        // An ignored signal stays ignored across exec, so the default is put back for the command
        // to end normally on a broken pipe.
        signal(SIGPIPE, SIG_DFL);
        execv(argv[0], argv.data());
        // Reached only when execv failed. _exit skips the parent's exit handlers and stdio
        // buffers, and 127 is the shell's own status for a command not found.
        _exit(127);
    }
    // The parent must drop its write end, or the read loop would never see end of file.
    close(fds[1]);
    c.started = true;
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the limit is still read so that the command does not block on a full pipe.
        // The test comes before the append, so the buffer can overshoot by part of one read; the
        // cuts below set the final sizes.
        if (all.size() < kFirstLineMax + 1 + kRestMax) all.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A command killed by a signal yields -1, which callers treat as a failure like any nonzero
    // status.
    c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    size_t nl = all.find('\n');
    if (!all.empty()) {
        c.got_line = true;
        c.first = all.substr(0, nl == std::string::npos ? all.size() : nl + 1);
        if (c.first.size() > kFirstLineMax) c.first.resize(kFirstLineMax);
        if (nl != std::string::npos) c.rest = all.substr(nl + 1, kRestMax);
    }
    return c;
}

// Keeps a value only when it cannot end the quoting it is put in.
std::string no_quote(std::string v, size_t max = 119) {
    // A value holding a single quote is dropped whole rather than escaped, so callers see it as
    // unset.
    if (v.find('\'') != std::string::npos) return "";
    if (v.size() > max) v.resize(max);
    return v;
}

std::string env_or_empty(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

// Owns one temporary script and unlinks it when it goes out of scope. A second write_text reuses
// the same path, so a command string built earlier stays valid: do_run_cmd builds create_cmd while
// the file still holds the find script, then swaps in the create script before running it. Copying
// the object would make two owners unlink one path.
struct ScriptFile {
    std::string path;
    ~ScriptFile() {
        if (!path.empty()) unlink(path.c_str());
    }
    // Writes text into the file, made private first and readable for the
    // user's shell only once it holds the whole script.
    bool write_text(const char *text, const char *fail_call) {
        if (path.empty()) {
            char tmpl[] = "/tmp/tavelo-find_display.XXXXXX";
            int fd = mkstemp(tmpl);
            if (fd < 0) {
                rfbLog("wait_for_client: open failed: %s\n", tmpl);
                rfbLogPerror(fail_call);
                return false;
            }
            path = tmpl;
            close(fd);
        }
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        if (fd < 0) {
            rfbLog("wait_for_client: open failed: %s\n", path.c_str());
            rfbLogPerror(fail_call);
            return false;
        }
        size_t len = strlen(text);
        // A short write counts as a failure, so a partly written script is reported to the caller
        // and not run.
        bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
        fchmod(fd, 0644);
        close(fd);
        return ok;
    }
};

// Login options, when they may be read at all.
std::string typed_options() {
    // Empty unless password login is on, options were typed and the environment does not forbid
    // them; callers then fall back to the environment.
    if (!unixpw || !keep_unixpw_opts || !*keep_unixpw_opts || getenv("TAVELO_NO_UNIXPW_OPTS")) return "";
    return keep_unixpw_opts;
}

std::string build_create_cmd(const std::string &script, const std::string &servers, const std::string &opts,
                             const std::string &user) {
    // With no login user no FD_ settings are passed on the command line; the script just gets the
    // server list.
    if (user.empty()) return "/bin/sh " + script + " " + servers;
    struct Value {
        const char *name;
        std::string value;
    };
    std::string why;
    // The geometry must stay first, because v[0] is logged below as such. Entries given as "" have
    // no typed option and can only come from the environment. FD_TAG is left empty when the
    // environment already has one, so that one wins over a typed tag.
    std::vector<Value> v = {
        {"FD_GEOM", opt_create_geom(opts)},
        {"FD_SESS", opt_create_session(opts)},
        {"FD_OPTS", ""},
        {"FD_EXTRA", ""},
        {"FD_PROG", ""},
        {"FD_XSRV", ""},
        {"FD_CUPS", opt_number(opts, "cups=")},
        {"FD_ESD", opt_number(opts, "esd=")},
        {"FD_NAS", ""},
        {"FD_SMB", ""},
        {"FD_TAG", getenv("FD_TAG") ? "" : opt_tag(opts, &why)},
        {"FD_XDMCP_IF", ""},
        {"FD_MIRVANE_RUN_AS_ROOT", ""},
    };
    if (!why.empty()) rfbLog("%s", why.c_str());
    if (!v[0].value.empty() && !quiet) rfbLog("set create display geom: %s\n", v[0].value.c_str());
    // A typed value comes first, then the environment, and the result goes through no_quote with
    // room for 249 characters in FD_EXTRA and 119 elsewhere. set_env also puts the final value
    // into this process's environment, even when it is empty.
    for (Value &x : v) {
        if (x.value.empty()) x.value = env_or_empty(x.name);
        x.value = no_quote(x.value, strcmp(x.name, "FD_EXTRA") == 0 ? 249 : 119);
        set_env(x.name, x.value.c_str());
    }
    std::string trace;
    std::string cdo = env_or_empty("CREATE_DISPLAY_OUTPUT");
    if (!cdo.empty() && cdo.find('\'') == std::string::npos) {
        trace = "CREATE_DISPLAY_OUTPUT='" + cdo + "'";
        if (trace.size() > 119) trace.resize(119);
    }
    // The result reads like env USER='ann' FD_GEOM='1024x768' ... /bin/sh SCRIPT SERVERS. The
    // single quotes hold because no_quote has emptied any value containing one.
    std::string cmd = "env USER='" + no_quote(user) + "'";
    for (const Value &x : v) cmd += std::string(" ") + x.name + "='" + x.value + "'";
    cmd += " " + trace + " /bin/sh " + script + " " + servers;
    return cmd;
}

// Only a warning: it returns silently at the first executable match and otherwise prints advice,
// and creation goes ahead either way.
void path_lookup(const char *prog) {
    std::string dirs = env_or_empty("PATH");
    dirs += ":/usr/X11R6/bin:/usr/bin/X11:/usr/openwin/bin:/usr/dt/bin:/opt/kde4/bin:/opt/kde3/bin:"
            "/opt/gnome/bin:/usr/bin:/bin:/usr/sfw/bin:/usr/local/bin";
    std::stringstream in(dirs);
    std::string d;
    while (std::getline(in, d, ':')) {
        if (d.empty()) continue;
        if (access((d + "/" + prog).c_str(), X_OK) == 0) return;
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "The program \"%s\" could not be found in PATH and standard locations.\n", prog);
    fprintf(stderr, "You probably need to install a package that provides the \"%s\" program.\n", prog);
    fprintf(stderr, "Without it FINDCREATEDISPLAY mode may not be able to create an X display.\n");
    fprintf(stderr, "\n");
}

void do_chvt(int vt) {
    char cmd[64];
    snprintf(cmd, sizeof cmd, "chvt %d >/dev/null 2>/dev/null &", vt);
    rfbLog("running: %s\n", cmd);
    if (system(cmd) == -1) rfbLogPerror("system");
    // chvt runs in the background, so this pause gives the terminal switch time to happen before
    // the caller goes on.
    sleep(2);
}

// The terminal of an X server, from the descriptors it holds open.
int vt_of_process(int pid, bool db) {
    // Descriptors 0 to 2 are skipped, as they are the standard streams and say nothing about the
    // server's own terminal.
    for (int k = 3; k <= 10; k++) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/%d/fd/%d", pid, k);
        // readlink does not terminate its result; the byte held back makes room for the null added
        // below.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) {
            if (db) fprintf(stderr, "%d -- %s\n", k, link);
            continue;
        }
        target[n] = '\0';
        if (db) fprintf(stderr, "%d -- %s -- %s\n", k, link, target);
        // "/dev/tty7" gives 7, while "/dev/tty", "/dev/tty0" and "/dev/ttyS0" are passed over.
        if (!strncmp(target, "/dev/tty", 8) && all_digits(target + 8) && atoi(target + 8) > 0) {
            return atoi(target + 8);
        }
    }
    return -1;
}

// Tells the viewer, when password login is in use, and then ends the process, so code after a call
// may rely on the tested condition. An empty argument leaves out the log line about a failed
// command.
[[noreturn]] void no_display_found(const std::string &why_cmd) {
    if (!why_cmd.empty()) rfbLog("wait_for_client: cmd failed: %s\n", why_cmd.c_str());
    if (unixpw) unixpw_msg("No DISPLAY found.", 3);
    clean_up_exit(1);
}

void wipe_kept(char *&s) {
    if (!s) return;
    // volatile keeps the compiler from dropping writes to memory that is about to be freed. The
    // pointer is taken by reference so the caller's copy becomes null too.
    volatile char *p = s;
    while (*p) *p++ = '\0';
    free(s);
    s = nullptr;
}

}  // namespace

// The order of the tests matters: the raw source forms come before the X display form because they
// can look alike. "vnc:5" would otherwise read as display 5 on a host called vnc, whereas here it
// is a VNC server on host "5".
DisplayNameKind classify_display_name(const std::string &name) {
    if (name.empty()) return DisplayNameKind::Bad;
    if (name == "console") return DisplayNameKind::Console;
    if (!rawfb_path(name).empty()) return DisplayNameKind::RawFb;
    if (starts(name, "shm:") && name.size() > 4) return DisplayNameKind::RawFb;
    if (starts(name, "vnc:")) {
        std::string rest = name.substr(4);
        // The port is optional, but once a colon is present it must be followed by digits:
        // "vnc:host" and "vnc:host:1" pass, "vnc:host:" does not.
        size_t colon = rest.rfind(':');
        std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
        std::string port = colon == std::string::npos ? "" : rest.substr(colon + 1);
        if (!host_name_ok(host) || (colon != std::string::npos && !all_digits(port))) return DisplayNameKind::Bad;
        return DisplayNameKind::RawFb;
    }
    static const char *const generated[] = {"solid=", "swirl", "NULL", "ZERO", "NONE", "RAND", "null", "zero",
                                            "none", "rand"};
    for (const char *g : generated) {
        // A prefix is enough, so a generated form may carry further text such as a colour or a
        // size.
        if (starts(name, g)) return DisplayNameKind::RawFb;
    }
    // ":0" and "host:1.0" qualify, while "/tmp/x:0" fails on the slash in its host part.
    size_t colon = name.find(':');
    if (colon == std::string::npos) return DisplayNameKind::Bad;
    if (colon > 0 && !host_name_ok(name.substr(0, colon))) return DisplayNameKind::Bad;
    return x_display_tail(name.substr(colon)) ? DisplayNameKind::XDisplay : DisplayNameKind::Bad;
}

// Finds the uid that owns the listening TCP socket on a port by reading the kernel's tables, IPv4
// before IPv6, and returns the first match, or -1 when there is none. A table that cannot be
// opened just yields no lines.
long loopback_listener_uid(int port) {
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);   // heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr;
            long uid = -1;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid;
            if (state != "0A") continue;   // listening
            size_t colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            // The tables write ports in hexadecimal: a local address ending in ":170C" is port
            // 5900.
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port) return uid;
        }
    }
    return -1;
}

// Returns "" when the user may be served this source, otherwise the reason, which do_run_cmd logs.
// An X display is always refused here, so such a name is usable only when the caller skips this
// check for a redirect.
std::string source_refusal(const std::string &name, uid_t uid) {
    switch (classify_display_name(name)) {
    case DisplayNameKind::Bad:
        return "not a display name this server knows";
    case DisplayNameKind::XDisplay:
        return "an X display, which this build cannot open";
    case DisplayNameKind::Console:
        // A server without password login, serving its own uid, needs no login record; everyone
        // else must have one at the console.
        if (uid == geteuid() && !unixpw) return "";
        return logged_in_at_console(uid) ? "" : "the user is not logged in at the console";
    case DisplayNameKind::RawFb:
        break;
    }
    std::string path = rawfb_path(name);
    if (!path.empty()) {
        struct stat sb;
        if (stat(path.c_str(), &sb) != 0) return "no such file";
        // stat follows symbolic links, so it is the target's owner that counts.
        return sb.st_uid == uid ? "" : "a file the user does not own";
    }
    if (starts(name, "shm:")) {
        std::string id = name.substr(4);
        id = id.substr(0, id.find('@'));
        struct shmid_ds ds;
        // "shm:1234@800x600x32" leaves "1234". The digits test runs first, so text that is not an
        // id never reaches shmctl.
        if (!all_digits(id) || shmctl(atoi(id.c_str()), IPC_STAT, &ds) != 0) return "no such shared memory";
        return ds.shm_perm.uid == uid ? "" : "shared memory the user does not own";
    }
    if (starts(name, "vnc:")) {
        std::string rest = name.substr(4);
        size_t colon = rest.rfind(':');
        std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
        int n = colon == std::string::npos ? 0 : atoi(rest.c_str() + colon + 1);
        // Numbers below 200 are display numbers and larger ones are ports: 1 becomes 5901, 5901
        // stays as it is, and no number at all means 5900.
        int port = n < 200 ? 5900 + n : n;
        // A server elsewhere is reached as any viewer would reach it; one on
        // this machine must be the user's own, or the login would lend the
        // user what only its owner may see.
        if (!is_loopback(host)) return "";
        long owner = loopback_listener_uid(port);
        // The -1 must be caught before the cast below, which would turn it into a very large uid.
        if (owner < 0) return "no VNC server listens there";
        return static_cast<uid_t>(owner) == uid ? "" : "a VNC server the user does not run";
    }
    return "";   // a generated picture shows nothing of anyone's
}

// Turns a command's output into a name, an optional terminal or process id, and authority data.
// Whenever it returns early ok is not set, and r.line holds the offending line if one was
// isolated, for the caller's log.
DisplayReply parse_display_reply(const std::string &raw, bool through_su) {
    DisplayReply r;
    std::string out = raw;
    if (through_su) {
        std::string cleaned;
        for (size_t k = 0; k < out.size(); k++) {
            // Output through su has terminal line endings, so a carriage return is removed only
            // where a newline follows; a lone one is kept as data.
            if (out[k] == '\r' && k + 1 < out.size() && out[k + 1] == '\n') continue;
            cleaned += out[k];
        }
        out = cleaned;
        // Login messages may precede the reply, so everything before the line with the first
        // "DISPLAY=" is dropped. That line must still begin with it: "$ DISPLAY=:1" is found here
        // but rejected below.
        size_t at = out.find("DISPLAY=");
        if (at == std::string::npos) return r;
        size_t line_start = out.rfind('\n', at);
        out = out.substr(line_start == std::string::npos ? 0 : line_start + 1);
    }
    size_t nl = out.find('\n');
    std::string line = out.substr(0, nl);
    if (line.size() > 1024) line.resize(1024);
    std::string rest = nl == std::string::npos ? "" : out.substr(nl + 1);
    if (rest.size() > kRestMax) rest.resize(kRestMax);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    r.line = line;
    if (!starts(line, "DISPLAY=")) return r;
    std::string name = line.substr(8);
    // ":0,VT=7" gives the name ":0" and terminal 7; ",XPID=" is looked at only when there is no
    // ",VT=". Text that is not a number becomes -1. The suffix has to be cut before the name is
    // classified, or its tail would not parse as a display.
    size_t vt = name.find(",VT=");
    size_t xp = name.find(",XPID=");
    if (vt != std::string::npos) {
        r.vt = all_digits(name.substr(vt + 4)) ? atoi(name.c_str() + vt + 4) : -1;
        name.resize(vt);
    } else if (xp != std::string::npos) {
        r.xpid = all_digits(name.substr(xp + 6)) ? atoi(name.c_str() + xp + 6) : -1;
        name.resize(xp);
    }
    if (classify_display_name(name) == DisplayNameKind::Bad) return r;
    r.name = name;
    // What follows the first line is either a path to an authority file or the raw authority data
    // itself, which may contain null bytes and is therefore kept by length.
    if (starts(rest, "XAUTHORITY=")) {
        std::string file = rest.substr(11);
        file = file.substr(0, file.find_first_of("\r\n"));
        r.has_auth_file = true;
        r.auth_file = file;
    } else {
        r.raw_auth = rest;
    }
    r.ok = true;
    return r;
}

// Runs the find command, falls back to the create command if asked to, parses the reply, checks
// that the user owns the source, and then sets the globals the server starts from. It returns 0
// only when no user matches the client certificate and 1 on success; other failures end the
// process.
int do_run_cmd(const char *cmd_in, char *saved_users, int db) {
    std::string cmd = cmd_in;
    char *peer = nullptr;
    if (users_list && !strncmp(users_list, "sslpeer=", 8)) {
        peer = get_usslpeer();
        if (!peer) return 0;
    }
    if (getenv("DEBUG_RUN_CMD")) db = 1;

    set_env("TAVELO_PROG", program_name ? program_name : "tavelo");
    if (rfbClientPtr viewer = newest_viewer_still_here()) {
        run_user_command(const_cast<char *>(""), viewer, "env", nullptr, 0, nullptr);
    }

    // "FINDDISPLAY-Xvnc.redirect" and the like find with the built-in script too.
    bool builtin = starts(cmd, "FINDDISPLAY") || starts(cmd, "FINDCREATEDISPLAY");
    // True only when builtin is true as well, so the script file and create_cmd exist wherever
    // creation is attempted.
    bool creating = starts(cmd, "FINDCREATEDISPLAY");
    bool greeter = unixpw_system_greeter_active == 2;
    ScriptFile script;
    std::string find_cmd = cmd, create_cmd;
    bool uses_xdmcp = false;
    if (builtin) {
        // The environment switch swaps in a script that only fails, which forces the creation
        // path.
        const char *text = getenv("TAVELO_FINDDISPLAY_ALWAYS_FAILS") ? "#!/bin/sh\necho _FAIL_\nexit 1\n" : find_display;
        if (!script.write_text(text, "mkstemp")) clean_up_exit(1);
        std::string opts = typed_options();
        std::string login_user = keep_unixpw_user ? keep_unixpw_user : "";
        if (creating) {
            std::string servers = server_list_of(cmd);
            uses_xdmcp = servers.find("xdmcp") != std::string::npos;
            create_cmd = build_create_cmd(script.path, servers, opts, login_user);
            if (db) fprintf(stderr, "create_cmd: %s\n", create_cmd.c_str());
        }
        // The skip list comes from the environment, is replaced by a typed one, and is finally
        // overridden by "all" for the greeter, so that no existing display is picked.
        std::string skip = env_or_empty("TAVELO_SKIP_DISPLAY");
        std::string tag;
        if (!opts.empty()) {
            std::string nd = opt_skip_list(opts);
            if (!nd.empty()) {
                skip = nd;
                if (!quiet) rfbLog("set TAVELO_SKIP_DISPLAY: %s\n", skip.c_str());
            }
            std::string why;
            tag = getenv("FD_TAG") ? no_quote(env_or_empty("FD_TAG")) : opt_tag(opts, &why);
            if (!why.empty()) rfbLog("%s", why.c_str());
            if (!tag.empty() && !quiet) rfbLog("set FD_TAG: %s\n", tag.c_str());
        }
        if (greeter) {
            if (!keep_unixpw_user) clean_up_exit(1);
            skip = "all";
        }
        skip = no_quote(skip);
        std::string output_part;
        std::string fdo = env_or_empty("FIND_DISPLAY_OUTPUT");
        if (!fdo.empty() && fdo.find('\'') == std::string::npos) {
            output_part = " FIND_DISPLAY_OUTPUT='" + fdo + "' ";
            if (output_part.size() > 119) output_part.resize(119);
        }
        find_cmd = "env TAVELO_SKIP_DISPLAY='" + skip + "'" + (tag.empty() ? "" : " FD_TAG='" + tag + "'") + " " +
                   output_part + " /bin/sh " + script.path;
    }

    rfbLog("wait_for_client: running: %s\n", find_cmd.c_str());
    for (const char *prog : {"Xvfb", "Xvnc", "Mirvane"}) {
        // create_cmd is empty unless creating, so nothing is looked up for a plain find.
        if (create_cmd.find(prog) != std::string::npos) path_lookup(prog);
    }

    // The user whose source may be served.
    std::string owner_name = peer ? peer : "";
    std::string out;
    bool through_su = false;
    if (!unixpw || unixpw_nis) {
        close_exec_fds();
        std::vector<std::string> args = {"/bin/sh", "-c", find_cmd};
        std::string as_user = peer ? peer : (unixpw_nis && keep_unixpw_user ? keep_unixpw_user : "");
        // Only root can su without a password. Otherwise the command runs as the server's own
        // user, yet owner_name still names the viewer's user, so ownership is judged against that
        // user.
        if (!as_user.empty() && (getuid() == 0 || geteuid() == 0)) {
            // The name is one word for su, never read by a shell.
            args = {"/bin/su", "-", as_user, "-c", find_cmd};
        }
        if (!as_user.empty()) owner_name = as_user;
        Captured c = run_capture(args);
        if (!c.started) {
            rfbLog("wait_for_client: cmd failed: %s\n", find_cmd.c_str());
            rfbLogPerror("popen");
            clean_up_exit(1);
        }
        if (db) fprintf(stderr, "res=%d n=%d\n", c.status, static_cast<int>(c.first.size() + c.rest.size()));
        // Failure is not fatal by itself: without creation, whatever was printed still goes to the
        // parser, and only a command that printed nothing ends the process here.
        bool failed = c.status != 0;
        if (failed) rfbLog("wait_for_client: find display cmd failed.\n");
        if (failed && creating) {
            if (!script.write_text(create_display, "fopen")) clean_up_exit(1);
            findcreatedisplay = 1;
            rfbLog("wait_for_client: FINDCREATEDISPLAY cmd: %s\n", create_cmd.c_str());
            c = run_capture({"/bin/sh", "-c", create_cmd});
            if (db) fprintf(stderr, "c-res=%d n=%d line: '%s'\n", c.status,
                            static_cast<int>(c.first.size() + c.rest.size()), c.first.c_str());
        }
        if (!c.got_line) {
            rfbLog("wait_for_client: read failed: %s\n", find_cmd.c_str());
            rfbLogPerror("fgets");
            clean_up_exit(1);
        }
        out = c.first + c.rest;
    } else {
        through_su = true;
        std::vector<char> buf(kSuBufferSize, '\0');
        // n goes in as the buffer's capacity and comes back as the reply's length, which is why it
        // is reset before the create command runs.
        int n = static_cast<int>(buf.size());
        bool found = false;
        // The greeter leaves found false on purpose, so control drops into the creation branch
        // below.
        if (greeter) {
            rfbLog("unixpw_system_greeter: forcing find display failure.\n");
        } else if (keep_unixpw_user && keep_unixpw_pass) {
            owner_name = keep_unixpw_user;
            if (unixpw_cmd) {
                found = unixpw_cmd_run(keep_unixpw_user, keep_unixpw_pass, &find_cmd[0], buf.data(), &n);
            } else {
                found = su_verify(keep_unixpw_user, keep_unixpw_pass, &find_cmd[0], buf.data(), &n, builtin ? 1 : 0);
            }
            if (db) fprintf(stderr, "res=%d n=%d\n", found ? 1 : 0, n);
        }
        if (!found) {
            rfbLog("wait_for_client: find display cmd failed.\n");
            if (!creating || !keep_unixpw_user) no_display_found(find_cmd);
            if (!script.write_text(create_display, "fopen")) clean_up_exit(1);
            findcreatedisplay = 1;
            n = static_cast<int>(buf.size());
            owner_name = keep_unixpw_user;
            // Three ways to create: through the configured command, through su when the server is
            // not root, or directly when it is root or serving the greeter.
            if (unixpw_cmd && !greeter) {
                found = unixpw_cmd_run(keep_unixpw_user, keep_unixpw_pass, &create_cmd[0], buf.data(), &n);
            } else if (getuid() != 0 && geteuid() != 0 && !greeter) {
                found = su_verify(keep_unixpw_user, keep_unixpw_pass, &create_cmd[0], buf.data(), &n, 1);
            } else {
                if (greeter) {
                    rfbLog("unixpw_system_greeter: not trying su_verify() to run\n");
                    rfbLog("unixpw_system_greeter: create display command.\n");
                }
                rfbLog("wait_for_client: running: %s\n", create_cmd.c_str());
                Captured c = run_capture({"/bin/sh", "-c", create_cmd});
                if (!c.started) rfbLog("wait_for_client: popen failed: %s\n", create_cmd.c_str());
                else if (!c.got_line) rfbLog("wait_for_client: read failed: %s\n", create_cmd.c_str());
                found = c.started && c.got_line && c.status == 0;
                std::string got = c.first + c.rest;
                n = static_cast<int>(got.size() < buf.size() - 1 ? got.size() : buf.size() - 1);
                memcpy(buf.data(), got.data(), static_cast<size_t>(n));
                buf[static_cast<size_t>(n)] = '\0';
                // This reply came over a pipe, not a terminal, so the parser must not look for
                // login noise or rewrite line endings.
                through_su = false;
            }
            if (db) fprintf(stderr, "c-res=%d n=%d\n", found ? 1 : 0, n);
            // A copy is needed because keep_unixpw_user is wiped and freed at the end of this
            // function.
            if (found && uses_xdmcp && !greeter) xdmcp_insert = strdup(keep_unixpw_user);
        }
        if (!found) no_display_found(find_cmd);
        out.assign(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
    }

    DisplayReply reply = parse_display_reply(out, through_su);
    if (db) fprintf(stderr, "line1: '%s'\n", reply.line.c_str());
    if (!reply.ok) {
        rfbLog("wait_for_client: bad reply '%s'\n", reply.line.c_str());
        if (unixpw) unixpw_msg("No DISPLAY found.", 3);
        clean_up_exit(1);
    }
    // ":0,VT=8" switches to terminal 8. With no usable number the X server's process id is used to
    // find one, within the narrower range 7 to 12.
    if (reply.vt >= 7 && reply.vt <= 15) {
        do_chvt(reply.vt);
    } else if (reply.vt < 0 && reply.xpid >= 1) {
        int vt = vt_of_process(reply.xpid, db != 0);
        if (vt >= 7 && vt <= 12) do_chvt(vt);
    }

    // With a redirect the name only tells where to relay, so the ownership check is skipped and an
    // X display name is acceptable.
    if (!vnc_redirect) {
        // Only a source this build reads itself, and only the user's own.
        uid_t uid = geteuid();
        if (!owner_name.empty()) {
            struct passwd *pw = getpwnam(owner_name.c_str());
            if (!pw) no_display_found("");
            uid = pw->pw_uid;
        }
        std::string why = greeter && reply.name == "console" ? "the greeter never leads to the console"
                                                              : source_refusal(reply.name, uid);
        if (!why.empty()) {
            rfbLog("wait_for_client: not serving '%s': %s.\n", reply.name.c_str(), why.c_str());
            no_display_found("");
        }
        raw_fb_str = strdup(reply.name.c_str());
    }
    use_dpy = strdup(reply.name.c_str());
    if (db) fprintf(stderr, "line1=%s\n", use_dpy);

    if (reply.has_auth_file) {
        auth_file = strdup(reply.auth_file.c_str());
    } else if (!reply.raw_auth.empty()) {
        // Raw bytes without a terminator; xauth_raw_len is their only bound.
        xauth_raw_data = static_cast<char *>(malloc(reply.raw_auth.size()));
        memcpy(xauth_raw_data, reply.raw_auth.data(), reply.raw_auth.size());
        xauth_raw_len = static_cast<int>(reply.raw_auth.size());
        if (db) fprintf(stderr, "xauth_raw_len: %d\n", xauth_raw_len);
    }

    // Must come before peer is freed and before the kept login name and password are wiped.
    do_try_switch(peer, saved_users);
    free(peer);

    if (unixpw) {
        if (keep_unixpw_user && keep_unixpw_pass) {
            wipe_kept(keep_unixpw_user);
            wipe_kept(keep_unixpw_pass);
        }
        keep_unixpw = 0;
        std::string msg = std::string(findcreatedisplay ? "Created DISPLAY " : "Using DISPLAY ") + use_dpy;
        // The status text is held to 29 characters: "Created DISPLAY " takes 16, leaving 13 for
        // the name.
        if (msg.size() > 29) msg.resize(29);
        unixpw_msg(msg.c_str(), 2);
    }
    return 1;
}
