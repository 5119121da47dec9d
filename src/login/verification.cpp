// Checks of a Unix user name and password: su on a pseudo-terminal, the
// password database with crypt, or an external command.

#include "login/login.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/syscall.h>

#include "connections/connections.h"
#include "core/core.h"

namespace {

// A refused password costs this long before the next try, so that a viewer
// cannot run through a list of guesses at the speed of the check itself.
constexpr unsigned kRefusalPauseSec = 3;

// Name of the slave device of the pseudo-terminal opened last.
char slave_str[256];

bool is_portable_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

// The checks every method makes before anything uses the name or password.
bool inputs_acceptable(char *user, char *pass) {
    if (!scheck(user, 100, "username") || !scheck(pass, 100, "password")) return false;
    if (!unix_user_ok(user)) return false;
    return unixpw_list_match(user) != 0;
}

// Returns the copy of pass without its trailing newline (the caller wipes it).
std::string without_newline(const char *pass) {
    std::string p = pass;
    if (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
}

void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The command's standard input: the name, a newline, the password and a
// newline unless the password already ends in one.
std::string command_input(const char *user, const char *pass) {
    std::string in = user;
    in += '\n';
    in += pass;
    if (!strchr(pass, '\n')) in += '\n';
    return in;
}

bool command_accepted(const CommandResult &r) { return !r.signalled && r.status == 0; }

}  // namespace

int scheck(const char *str, int bound, const char *what) {
    if (!str) return 0;
    bool password = what && !strcmp(what, "password");
    for (int i = 0; i < bound; i++) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        if (c == '\0') return 1;
        if (c == '\n' && password) continue;
        if (c < 0x20 || c > 0x7e) {
            rfbLog("scheck: invalid character in %s.\n", what);
            return 0;
        }
    }
    rfbLog("scheck: unterminated string in %s.\n", what);
    return 0;
}

int portable_user_name(const char *user) {
    if (!user || !*user || user[0] == '-') return 0;
    size_t n = 0;
    for (const char *p = user; *p; p++, n++) {
        if (n >= 32 || !is_portable_name_char(*p)) return 0;
    }
    return 1;
}

int unix_user_ok(const char *user) {
    return portable_user_name(user) && getpwnam(user) != nullptr;
}

int cmd_verify(char *user, char *pass) {
    if (!unixpw_cmd || !*unixpw_cmd || !user || !pass) return 0;
    if (!inputs_acceptable(user, pass)) return 0;
    if (unixpw_client) {
        if (auto *cd = static_cast<ClientData *>(unixpw_client.load()->clientData)) {
            // The command learns the name as RFB_USERNAME.
            free(cd->username);
            cd->username = strdup(user);
        }
    }
    std::string input = command_input(user, pass);
    CommandResult r = run_user_command_result(unixpw_cmd, unixpw_client, "cmd_verify", &input[0],
                                              static_cast<int>(input.size()), nullptr);
    wipe(input);
    return command_accepted(r) ? 1 : 0;
}

int unixpw_cmd_run(char *user, char *pass, char *cmd, char *out, int *outlen) {
    if (!unixpw_cmd || !*unixpw_cmd || !user || !pass) return 0;
    if (!inputs_acceptable(user, pass)) return 0;
    FILE *output = tmpfile();
    if (!output) {
        rfbLog("unixpw_cmd_run tmpfile() failed.\n");
        clean_up_exit(1);
    }
    std::string input = command_input(user, pass);
    set_env("RFB_UNIXPW_CMD_RUN", cmd ? cmd : "");
    CommandResult r = run_user_command_result(unixpw_cmd, unixpw_client, "cmd_verify", &input[0],
                                              static_cast<int>(input.size()), output);
    set_env("RFB_UNIXPW_CMD_RUN", "");
    wipe(input);
    if (out && outlen && *outlen > 0) {
        rewind(output);
        size_t got = fread(out, 1, static_cast<size_t>(*outlen - 1), output);
        out[got] = '\0';
        *outlen = static_cast<int>(got);
    }
    fclose(output);
    return command_accepted(r) ? 1 : 0;
}

int crypt_verify(char *user, char *pass) {
    if (!inputs_acceptable(user, pass)) return 0;
    struct passwd *pw = getpwnam(user);
    if (!pw) return 0;
    std::string stored = pw->pw_passwd ? pw->pw_passwd : "";
    if (stored == "x" && geteuid() == 0) {
        // The hash lives in the shadow file, which only root can read.
        struct spwd *sp = getspnam(user);
        stored = sp && sp->sp_pwdp ? sp->sp_pwdp : "";
    }
    size_t len = strlen(pass);
    if (len && pass[len - 1] == '\n') pass[len - 1] = '\0';
    // An account without a hash never verifies, whatever was typed.
    if (stored.empty()) return 0;

    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *hash = crypt_r(pass, stored.c_str(), &data);
    bool ok = hash && *hash && *hash != '*' && strlen(hash) == stored.size() &&
              CRYPTO_memcmp(hash, stored.data(), stored.size()) == 0;
    OPENSSL_cleanse(&data, sizeof data);
    wipe(stored);
    return ok ? 1 : 0;
}

namespace {

using Clock = std::chrono::steady_clock;

// Time limits of the su conversation: its first byte, its prompt, and what
// follows the password until su ends.
constexpr int kSyncSec = 10;
constexpr int kPromptSec = 10;
constexpr int kDrainSec = 15;
constexpr useconds_t kByteGapUsec = 100 * 1000;
constexpr int kDrainDefaultLimit = 65536;

struct Deadline {
    Clock::time_point end;
    explicit Deadline(int sec) : end(Clock::now() + std::chrono::seconds(sec)) {}
    int ms_left() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    bool passed() const { return Clock::now() >= end; }
};

enum class Got { Byte, End, Timeout };

// Waits for the descriptor to be readable within at most ms milliseconds.
Got wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
        r = poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Got::Timeout;
    if (r < 0) return Got::End;
    return Got::Byte;
}

Got read_byte(int fd, char *c, const Deadline &d) {
    for (;;) {
        Got w = wait_readable(fd, d.ms_left());
        if (w != Got::Byte) return w;
        ssize_t n = read(fd, c, 1);
        if (n == 1) return Got::Byte;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return Got::End;  // end of file, or EIO once the terminal's slave side is closed
    }
}

// Keeps SIGCHLD from a handler that reaps every child while su runs, so
// that its status stays ours.
class HeldSigchld {
public:
    HeldSigchld() {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGCHLD);
        sigprocmask(SIG_BLOCK, &s, &old_);
    }
    ~HeldSigchld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    HeldSigchld(const HeldSigchld &) = delete;
    HeldSigchld &operator=(const HeldSigchld &) = delete;
    const sigset_t &old() const { return old_; }

private:
    sigset_t old_;
};

// The su child and the terminal's master side. Whatever way the
// conversation ends, the master is closed once and the child is ended and
// reaped.
class SuChild {
public:
    explicit SuChild(int master) : master_(master) {}
    ~SuChild() {
        kill_child();
        close_master();
    }
    SuChild(const SuChild &) = delete;
    SuChild &operator=(const SuChild &) = delete;

    int master() const { return master_; }
    void set_pid(pid_t pid) { pid_ = pid; }
    void close_master() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Reaps the child if it has ended; true then, with its status kept.
    bool reaped() {
        if (pid_ <= 0) return true;
        pid_t r = waitpid(pid_, &status_, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            gone_ = r == pid_;
            pid_ = -1;
            return true;
        }
        return false;
    }
    // Waits up to the deadline for the child to end.
    bool wait_until(const Deadline &d) {
        while (!reaped()) {
            if (d.passed()) return false;
            usleep(20 * 1000);
        }
        return true;
    }
    // Ends su and whatever it started in its session.
    void kill_child() {
        if (pid_ <= 0) return;
        close_master();
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (wait_until(Deadline(1))) return;
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    // The child exited by itself with status 0.
    bool succeeded() const { return gone_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool gone_ = false;
};

const char *first_existing(const char *a, const char *b) {
    if (access(a, X_OK) == 0) return a;
    if (access(b, X_OK) == 0) return b;
    return nullptr;
}

// The environment su starts with: the server's, in the C locale with a
// plain shell, and with DISPLAY and XAUTHORITY hidden when asked.
std::vector<std::string> su_environment(bool nodisplay) {
    static const char *const kReplaced[] = {"LC_ALL", "LANG", "SHELL"};
    std::vector<std::string> env;
    for (char **e = environ; e && *e; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const char *r : kReplaced) replaced = replaced || name == r;
        if (replaced) continue;
        if (nodisplay && (name == "DISPLAY" || name == "XAUTHORITY")) {
            entry[name.size() - 1] = '_';  // DISPLA_, XAUTHORIT_
        }
        env.push_back(entry);
    }
    env.push_back("LC_ALL=C");
    env.push_back("LANG=C");
    env.push_back("SHELL=/bin/sh");
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (std::string &s : v) p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// In the child: the slave becomes the controlling terminal and the standard
// descriptors, root is given up for nobody, and su is run. Only calls that
// are safe after fork in a threaded process.
[[noreturn]] void become_su(const char *slave, uid_t uid, gid_t gid, bool have_nobody,
                            char *const *argv, char *const *envp, const sigset_t &mask,
                            long open_max) {
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (setsid() < 0) {
        perror("setsid");
        _exit(1);
    }
    int fd = open(slave, O_RDWR);
    if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(1);
    if (fd > 2) close(fd);
    // None of the server's sockets or files may reach su or the command.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (long d = 3; d < open_max; d++) close(static_cast<int>(d));
    }
    ioctl(0, TIOCSCTTY, 0);
    if (chdir("/") != 0) _exit(1);
    if (have_nobody) {
        if (setgroups(1, &gid) != 0 && errno != EPERM) _exit(1);
        if (setregid(gid, gid) != 0 && geteuid() == 0) _exit(1);
        if (setreuid(uid, uid) != 0 && geteuid() == 0) _exit(1);
    }
    if (getuid() == 0 || geteuid() == 0) _exit(1);
    if (write(2, "C", 1) != 1) _exit(1);
    execve(argv[0], argv, envp);
    _exit(1);
}

// The prompt su writes, compared without white space and case.
bool read_prompt(int master, const Deadline &d) {
    static const char kPrompt[] = "password:";
    size_t have = 0;
    while (have < sizeof kPrompt - 1) {
        char c;
        if (read_byte(master, &c, d) != Got::Byte) return false;
        if (isspace(static_cast<unsigned char>(c))) continue;
        if (tolower(static_cast<unsigned char>(c)) != kPrompt[have]) return false;
        have++;
    }
    return true;
}

// Types the password a byte at a time, as a person would: su may throw
// away what arrives before it has set up the terminal.
bool type_password(int master, const std::string &pw) {
    usleep(kByteGapUsec);
    for (char c : pw) {
        ssize_t n;
        do {
            n = write(master, &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) return false;
        usleep(kByteGapUsec);
    }
    return true;
}

// What su and its command write after the password, until su ends (or its
// terminal closes) or the deadline: up to limit bytes are kept in out, the
// rest is read and dropped so that the child never blocks on a full
// terminal. False when the deadline passed first.
bool drain(SuChild &su, std::string *out, size_t limit, const Deadline &d) {
    char buf[512];
    for (;;) {
        int ms = std::min(d.ms_left(), 100);
        Got w = wait_readable(su.master(), ms);
        if (w == Got::Timeout) {
            if (d.passed()) return false;
            if (su.reaped()) {
                // Ended while holding the terminal open through something it
                // left behind: what is there now is all there is.
                if (wait_readable(su.master(), 0) != Got::Byte) return true;
            }
            continue;
        }
        ssize_t n = w == Got::Byte ? read(su.master(), buf, sizeof buf) : 0;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return true;
        if (out && out->size() < limit) {
            out->append(buf, std::min(static_cast<size_t>(n), limit - out->size()));
        }
    }
}

// Drops the terminal's echo of the password from the front of the output:
// one leading space, the password, and up to four CR or LF bytes after it.
void drop_echo(std::string &out, const std::string &pw) {
    size_t at = 0;
    if (!out.empty() && out[0] == ' ') at = 1;
    if (!pw.empty() && out.compare(at, pw.size(), pw) == 0) {
        at += pw.size();
        for (int k = 0; k < 4 && at < out.size() && (out[at] == '\r' || out[at] == '\n'); k++) {
            at++;
        }
    }
    out.erase(0, at);
}

}  // namespace

char *get_pty(int *fd) {
    *fd = -1;
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) return nullptr;
    if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, slave_str, sizeof slave_str) != 0) {
        close(m);
        return nullptr;
    }
    tcflush(m, TCIOFLUSH);
    *fd = m;
    return slave_str;
}

int su_verify(char *user, char *pass, char *cmd, char *rbuf, int *rbuf_l, int nodisplay) {
    rfbLog("su_verify: '%s' for %s.\n", user && unix_user_ok(user) ? user : "UNKNOWN",
           cmd ? "command" : "login");
    fflush(stderr);
    if (!inputs_acceptable(user, pass)) return 0;
    if (no_external_cmds || !cmd_ok("unixpw")) {
        rfbLog("su_verify: cannot run external commands.\n");
        clean_up_exit(1);
    }
    const char *su = first_existing("/bin/su", "/usr/bin/su");
    if (!su) {
        rfbLogPerror("existence /bin/su");
        return 0;
    }
    const char *harmless = first_existing("/usr/bin/true", "/bin/true");
    std::string command = cmd && *cmd ? cmd : harmless ? harmless : "";
    if (command.empty()) {
        rfbLogPerror("existence /bin/true");
        return 0;
    }

    int master = -1;
    const char *slave = get_pty(&master);
    if (!slave) {
        rfbLogPerror("get_pty failed.");
        return 0;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    SuChild child(master);

    // Everything the child needs is prepared here: after fork it may only
    // make calls that are safe in a threaded process.
    struct passwd *nb = getpwnam("nobody");
    uid_t nobody_uid = nb ? nb->pw_uid : 0;
    gid_t nobody_gid = nb ? nb->pw_gid : 0;
    std::vector<std::string> args = {su};
    if (cmd) args.push_back("-");
    args.insert(args.end(), {user, "-c", command});
    std::vector<std::string> env = su_environment(nodisplay != 0);
    std::vector<char *> argv = pointers(args), envp = pointers(env);
    std::string slave_name = slave;
    long open_max = sysconf(_SC_OPEN_MAX);
    if (open_max <= 0 || open_max > 65536) open_max = 65536;

    HeldSigchld held;
    pid_t pid = fork();
    if (pid < 0) {
        rfbLogPerror("fork");
        return 0;
    }
    if (pid == 0) {
        become_su(slave_name.c_str(), nobody_uid, nobody_gid, nb != nullptr, argv.data(),
                  envp.data(), held.old(), open_max);
    }
    child.set_pid(pid);

    char sync;
    if (read_byte(master, &sync, Deadline(kSyncSec)) != Got::Byte) return 0;
    if (!read_prompt(master, Deadline(kPromptSec))) return 0;

    std::string pw = pass;
    if (pw.empty() || pw.back() != '\n') pw += '\n';
    bool typed = type_password(master, pw);
    wipe(pw);
    if (!typed) return 0;

    bool keep = rbuf && rbuf_l && *rbuf_l > 0;
    size_t limit = keep ? static_cast<size_t>(*rbuf_l - 1) : kDrainDefaultLimit;
    std::string out;
    Deadline drain_end(kDrainSec);
    if (!drain(child, keep ? &out : nullptr, limit, drain_end)) return 0;
    if (!child.wait_until(drain_end)) return 0;
    child.close_master();

    if (keep) {
        std::string typed_pw = without_newline(pass);
        drop_echo(out, typed_pw);
        wipe(typed_pw);
        memcpy(rbuf, out.data(), out.size());
        rbuf[out.size()] = '\0';
        *rbuf_l = static_cast<int>(out.size());
        wipe(out);
    }
    return child.succeeded() ? 1 : 0;
}

int unixpw_verify(char *user, char *pass) {
    struct Method {
        const char *name;
        int (*check)(char *, char *);
    };
    auto su_login = [](char *u, char *p) { return su_verify(u, p, nullptr, nullptr, nullptr, 1); };
    Method m = unixpw_cmd ? Method{"cmd_verify", cmd_verify}
               : unixpw_nis ? Method{"crypt_verify", crypt_verify}
                            : Method{"su_verify", su_login};
    int ok = m.check(user, pass);
    rfbLog("unixpw_verify: %s login for '%s' %s.\n", m.name,
           user && unix_user_ok(user) ? user : "UNKNOWN", ok ? "succeeded" : "failed");
    fflush(stderr);
    if (!ok) sleep(kRefusalPauseSec);
    return ok;
}
