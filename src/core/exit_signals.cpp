// How the server process ends: the orderly exit, the signal handler, the
// -sigpipe rules and the crash shell.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "platform/macosx.h"
#include "platform/platform.h"
#include "ssl/ssl.h"
#include "windows/windows.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// X protocol error names (inert in this build: nothing raises X errors).
int trapped_xerror = 0;
int trapped_xioerror = 0;
int trapped_getimage_xerror = 0;
int trapped_xerror_event = 0;
static const char *const xerrors[] = {
    "Success", "BadRequest", "BadValue", "BadWindow", "BadPixmap", "BadAtom",
    "BadCursor", "BadFont", "BadMatch", "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor", "BadGC", "BadIDChoice", "BadName", "BadLength",
    "BadImplementation", "unknown"};
static const int xerrors_max = 17;

const char *xerror_string(int code, bool have_event) {
    if (!have_event || code < 0 || code > xerrors_max) return xerrors[xerrors_max + 1];
    return xerrors[code];
}

// ---- writing from a signal handler: only write(2), no stdio ---------------------

namespace {

void put_str(const char *s) {
    ssize_t r = write(2, s, strlen(s));
    (void)r;
}

void put_int(long v) {
    char buf[24];
    int n = sizeof buf;
    bool neg = v < 0;
    unsigned long u = neg ? -static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    buf[--n] = '\0';
    do {
        buf[--n] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && n > 1);
    if (neg && n > 0) buf[--n] = '-';
    put_str(buf + n);
}

void unlink_flagfile() {
    if (rm_flagfile) unlink(rm_flagfile);
}

// Signals that come from the faulting instruction itself: the handler must
// not return to it, so these end the process from inside the handler.
bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT;
}

// A fatal signal waiting for the main thread's clean-up; set by the handler
// on whichever thread the signal reached.
std::atomic<int> pending_fatal_sig{0};

// The handler may interrupt a thread between a failing call and its look
// at errno; what the handler's own calls leave there must not reach it.
void signal_entry(int sig) {
    const int saved_errno = errno;
    interrupted(sig);
    errno = saved_errno;
}

void install(int sig, void (*fn)(int)) {
    struct sigaction sa {};
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;   // no SA_RESTART: a waiting select() returns at once
    sigaction(sig, &sa, nullptr);
}

}  // namespace

// ---- the orderly exit ------------------------------------------------------------------

void clean_icon_mode() {
    if (!icon_mode || !icon_mode_fh) return;
    fputs("quit\n", icon_mode_fh);
    fflush(icon_mode_fh);
    fclose(icon_mode_fh);
    icon_mode_fh = nullptr;
    if (icon_mode_file) {
        rfbLog("deleting icon_mode_file: %s\n", icon_mode_file);
        unlink(icon_mode_file);
        icon_mode_file = nullptr;
    }
}

namespace {

// Whether fd is a Unix-domain socket bound to path.
bool bound_to(int fd, const char *path) {
    if (fd < 0) return false;
    sockaddr_un a {};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return false;
    return a.sun_family == AF_UNIX && strncmp(a.sun_path, path, sizeof a.sun_path) == 0;
}

// The -unixsock file, whether the socket is a listener of its own or has
// taken the screen's place (-unixsockonly).
void remove_unix_socket() {
    if (!unix_sock || !strncmp(unix_sock, "fd=", 3)) return;
    if (unix_sock_fd >= 0) {
        rfbLog("deleting unix sock: %s\n", unix_sock);
        close(unix_sock_fd);
        unix_sock_fd = -1;
        unlink(unix_sock);
    } else if (unix_sock_only && screen && bound_to(screen->listenSock, unix_sock)) {
        rfbLog("deleting unix sock: %s\n", unix_sock);
        unlink(unix_sock);
    }
}

// Only the default rendezvous file is ours to remove.
void remove_connect_file() {
    if (client_connect_file &&
        strncmp(client_connect_file, "/tmp/tavelo-macosx-remote",
                strlen("/tmp/tavelo-macosx-remote")) == 0) {
        unlink(client_connect_file);
    }
}

}  // namespace

void clean_shm(int fast) {
    int rows = shm_clean_all(fast);
    if (rows > 0 && !quiet) rfbLog("deleted %d tile_row polling images.\n", rows);
}

void clean_up_exit(int status) {
    static int depth = 0;
    exit_flag = 1;
    if (depth++ > 2) exit(status);

    if (icon_mode) clean_icon_mode();
    clean_shm(0);
    stop_stunnel();
    if (use_openssl) ssl_helper_pid(0, 0);
    if (ssh_pid > 0) {
        kill(ssh_pid, SIGTERM);
        ssh_pid = 0;
    }
    kill_avahi_pid();   // the advertisement ends with the server
    remove_connect_file();
    if (macosx_console) macosxCG_fini();
    close_pipeinput();
    shutdown_uinput();
    remove_unix_socket();
    if (rm_flagfile) {
        unlink(rm_flagfile);
        rm_flagfile = nullptr;
    }
    exit(status);
}

// ---- signals -------------------------------------------------------------------------

// The handler itself only records and reports (async-signal-safe); the
// clean-up after a fatal signal runs on the main thread in
// check_pending_signal(), except for faults, which cannot be resumed.
void interrupted(int sig) {
    if (sig <= 0) return;
    exit_sig = sig;
    // One read-and-count, so that two signals reaching two threads at once
    // cannot both be taken for the first.
    const int before = exit_flag.fetch_add(1);
    if (before) {
        put_str("extra[");
        put_int(before);
        put_str("] signal: ");
        put_int(sig);
        put_str("\n");
        if (use_threads) {
            struct timespec ts {0, 250 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            unlink_flagfile();
            _exit(4);
        }
        if (before + 1 <= 2) return;
        unlink_flagfile();
        _exit(4);
    }
    put_str("caught signal: ");
    put_int(sig);
    put_str("\n");
    if (sig == SIGINT) {
        shut_down = 1;
        return;
    }
    if (is_fault_signal(sig)) {
        if (crash_debug && isatty(0)) crash_shell();
        unlink_flagfile();
        _exit(2);
    }
    pending_fatal_sig = sig;
}

bool fatal_signal_pending() { return pending_fatal_sig != 0; }

void check_pending_signal() {
    const int sig = pending_fatal_sig.exchange(0);
    if (!sig) return;
    bool shell = crash_debug && isatty(0);
    if (shell) crash_shell();
    if (icon_mode) clean_icon_mode();
    clean_shm(1);
    delete_added_keycodes(0);
    if (clear_mods == 1) clear_modifiers(0);
    else if (clear_mods == 2) clear_keys();
    else if (clear_mods == 3) { clear_keys(); clear_locks(); }
    if (no_autorepeat) autorepeat(1, 0);
    if (use_solid_bg) solid_bg(1);
    stop_stunnel();
    // What outlives the process unless it is undone: the advertisement,
    // the socket and rendezvous files, and the console's power settings.
    kill_avahi_pid();
    remove_unix_socket();
    remove_connect_file();
    if (macosx_console) macosxCGP_dim_shutdown();
    if (shell) crash_shell();
    unlink_flagfile();
    exit(2);
}

int known_sigpipe_mode(const char *s) {
    if (!s) return 0;
    if (!strcmp(s, "skip") || !strcmp(s, "ignore") || !strcmp(s, "exit")) return 1;
    return !strncmp(s, "ignore:", 7) || !strncmp(s, "exit:", 5);
}

void ignore_sigs(const char *list) {
    static const struct { const char *name; int sig; } names[] = {
        {"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"TRAP", SIGTRAP},
        {"ABRT", SIGABRT}, {"BUS", SIGBUS},   {"FPE", SIGFPE},   {"SEGV", SIGSEGV},
        {"PIPE", SIGPIPE}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
        {"CONT", SIGCONT}, {"STOP", SIGSTOP}, {"TSTP", SIGTSTP},
    };
    if (!list || !*list) return;
    char *copy = strdup(list);
    bool ignore = true;
    char *save = nullptr;
    for (char *tok = strtok_r(copy, ":,", &save); tok; tok = strtok_r(nullptr, ":,", &save)) {
        if (!strcmp(tok, "ignore")) ignore = true;
        else if (!strcmp(tok, "exit")) ignore = false;
        for (const auto &n : names) {
            if (strstr(tok, n.name)) install(n.sig, ignore ? SIG_IGN : signal_entry);
        }
    }
    free(copy);
}

void initialize_signals() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGBUS, SIGSEGV, SIGFPE}) {
        install(sig, signal_entry);
    }
    if (!sigpipe || !*sigpipe || !strcmp(sigpipe, "skip")) return;
    if (!strncmp(sigpipe, "ignore:", 7) || !strncmp(sigpipe, "exit:", 5)) {
        ignore_sigs(sigpipe);
    } else if (!strcmp(sigpipe, "ignore")) {
        install(SIGPIPE, SIG_IGN);
    } else if (!strcmp(sigpipe, "exit")) {
        rfbLog("initialize_signals: will exit on SIGPIPE\n");
        install(SIGPIPE, signal_entry);
    }
}

void unset_signals() {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGBUS, SIGSEGV, SIGFPE, SIGPIPE}) {
        install(sig, SIG_DFL);
    }
}

// Marks every descriptor above 2 close-on-exec, so that commands started
// afterwards never inherit a socket, whatever its number.
void close_exec_fds() {
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    auto mark = [](int fd) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    };
    if (DIR *d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (struct dirent *e = readdir(d)) {
            int fd = atoi(e->d_name);
            if (fd > 2 && fd != self) mark(fd);
        }
        closedir(d);
        return;
    }
    long max = sysconf(_SC_OPEN_MAX);
    for (int fd = 3; fd < (max > 0 ? max : 1024); fd++) mark(fd);
}

// ---- crash shell -------------------------------------------------------------------------

void initialize_crash_handler() {
    constexpr size_t N = 1000;
    const char *name = program_name ? program_name : "tavelo";
    int pid = static_cast<int>(program_pid);
    crash_stack_command1 = static_cast<char *>(calloc(N, 1));
    crash_stack_command2 = static_cast<char *>(calloc(N, 1));
    crash_debug_command = static_cast<char *>(calloc(N, 1));
    snprintf(crash_stack_command1, 501,
             "echo where > /tmp/gdb.%d; env PATH=$PATH:/usr/local/bin:/usr/sfw/bin:/usr/bin "
             "gdb -x /tmp/gdb.%d -batch -n %s %d; rm -f /tmp/gdb.%d",
             pid, pid, name, pid, pid);
    snprintf(crash_stack_command2, 501, "pstack %d", pid);
    snprintf(crash_debug_command, 501, "gdb %s %d", name, pid);
}

void crash_shell_help() {
    fprintf(stderr, "\n");
    fprintf(stderr, "   *** Welcome to the tavelo crash shell! ***\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "PROGRAM: %s  PID: %d\n", program_name ? program_name : "", (int)program_pid);
    fprintf(stderr, "\n");
    fprintf(stderr, "POSSIBLE DEBUGGER COMMAND:\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "  %s\n", crash_debug_command ? crash_debug_command : "");
    fprintf(stderr, "\n");
    fprintf(stderr, "Press \"q\" to quit.\n");
    fprintf(stderr, "Press \"h\" or \"?\" for this help.\n");
    fprintf(stderr, "Press \"s\" to try to run some commands to show a stack trace (gdb/pstack).\n");
    fprintf(stderr, "\n");
    fprintf(stderr, "Anything else is passed to -Q query function.\n");
    fprintf(stderr, "\n");
}

static void crash_run_stack_commands() {
    if (no_external_cmds || !cmd_ok("crash")) {
        fprintf(stderr, "\nno_external_cmds=%d\n", no_external_cmds);
        return;
    }
    for (const char *c : {crash_stack_command1, crash_stack_command2}) {
        if (!c) continue;
        char cmd[1100];
        snprintf(cmd, sizeof cmd, "sh -c '(%s) &'", c);
        fprintf(stderr, "\nrunning:\n\t%s\n\n", cmd);
        int r = system(cmd);
        (void)r;
        sleep(1);
    }
}

void crash_shell() {
    char line[1000];
    crash_shell_help();
    fprintf(stderr, "\ncrash> ");
    while (fgets(line, sizeof line, stdin)) {
        char *s = lblanks(line);
        char *nl;
        while ((nl = strchr(s, '\n'))) memmove(nl, nl + 1, strlen(nl));
        if (!strcmp(s, "q")) {
            fprintf(stderr, "quiting.\n");
            return;
        }
        if (!strcmp(s, "h") || !strcmp(s, "?")) {
            crash_shell_help();
        } else if (!strcmp(s, "s")) {
            crash_run_stack_commands();
        } else {
            char qry[1000];
            snprintf(qry, sizeof qry, "qry=%s", s);
            char *res = process_remote_cmd(qry, 1);
            fprintf(stderr, "\n\nresult:\n%s\n", res ? res : "");
            free(res);
        }
        fprintf(stderr, "crash> ");
    }
}
