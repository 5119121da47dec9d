// External commands: the gate every kind passes, the runner of the -accept,
// -afteraccept, -gone and password commands with the RFB_* environment that
// tells them about the viewer, and the accept policy built on them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "platform/x11_layer.h"
#include "ssl/settings.h"

int cmd_ok(const char *cmd) {
    if (no_external_cmds) return 0;
    if (!cmd || !*cmd) return 0;
    if (!allowed_external_cmds) return 1;
    char **list = create_str_list(allowed_external_cmds);
    int ok = 0;
    for (char **p = list; p && *p && !ok; p++) ok = !strcmp(*p, cmd);
    for (char **p = list; p && *p; p++) free(*p);
    free(list);
    return ok;
}

namespace {

// The keyword of cmd_ok that admits each mode of run_user_command.
struct ModeGate {
    const char *mode;
    const char *keyword;
};
const ModeGate kModeGates[] = {
    {"accept", "accept"},           {"afteraccept", "afteraccept"},
    {"gone", "gone"},               {"cmd_verify", "unixpw"},
    {"read_passwds", "passwdfile"}, {"custom_passwd", "custom_passwd"},
};

bool mode_allowed(const char *mode) {
    if (no_external_cmds || !mode) return false;
    for (const ModeGate &g : kModeGates) {
        if (!strcmp(mode, g.mode)) return cmd_ok(g.keyword) != 0;
    }
    return false;
}

const char *const kStateNames[] = {"PROTOCOL_VERSION", "SECURITY_TYPE", "AUTHENTICATION",
                                   "INITIALISATION", "NORMAL"};

// The environment a command runs with: the server's own, with the RFB_*
// values of this run on top. It is built in the server and handed to
// exec, so the server's environment never takes the values in and nothing
// is left behind however many commands run.
class ChildEnv {
public:
    void set(const char *name, const std::string &value) { change(name, true, value); }
    void set(const char *name, long v) { set(name, std::to_string(v)); }
    void set_hex(const char *name, int v) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
        set(name, std::string(buf));
    }
    void unset(const char *name) { change(name, false, ""); }

    // The entries for exec, valid while this object lives unchanged.
    char *const *envp() {
        entries_.clear();
        for (char **e = environ; e && *e; ++e) {
            const char *eq = strchr(*e, '=');
            std::string name(*e, eq ? static_cast<size_t>(eq - *e) : strlen(*e));
            if (!find(name)) entries_.emplace_back(*e);
        }
        for (const Change &c : changes_) {
            if (c.keep) entries_.push_back(c.name + "=" + c.value);
        }
        pointers_.clear();
        for (std::string &e : entries_) pointers_.push_back(&e[0]);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

    // For the caller that runs its own command afterwards (mode "env").
    void apply_to_server() const {
        for (const Change &c : changes_) {
            if (c.keep) set_env(c.name.c_str(), c.value.c_str());
            else unsetenv(c.name.c_str());
        }
    }

private:
    struct Change {
        std::string name;
        bool keep;   // set to value; false: removed
        std::string value;
    };
    std::vector<Change> changes_;
    std::vector<std::string> entries_;
    std::vector<char *> pointers_;

    Change *find(const std::string &name) {
        for (Change &c : changes_) {
            if (c.name == name) return &c;
        }
        return nullptr;
    }
    void change(const char *name, bool keep, const std::string &value) {
        if (Change *c = find(name)) *c = Change{name, keep, value};
        else changes_.push_back(Change{name, keep, value});
    }
};

// Every run sets the whole RFB_* set it knows and removes the rest, so that
// no command sees the values of a viewer from an earlier run.
void export_client_env(rfbClientPtr client, const char *mode, ChildEnv &env) {
    ClientData *cd = client ? static_cast<ClientData *>(client->clientData) : nullptr;
    time_t now = time(nullptr);

    env.set_hex("RFB_CLIENT_ID", cd && cd->client_id ? cd->client_id : clients_served.load());
    env.set("RFB_CLIENT_IP", client && client->host && *client->host ? client->host
                                                                     : "unknown-host");
    env.set("RFB_TAVELO_PID", static_cast<long>(getpid()));
    if (client) {
        int st = client->state;
        env.set("RFB_STATE", st >= 0 && st <= 4 ? kStateNames[st] : "UNKNOWN");
    } else {
        env.unset("RFB_STATE");
    }
    env.set("RFB_SSL_CLIENT_CERT", certret_str ? certret_str : "");
    if (client) {
        int port = cd && cd->client_port > 0 ? cd->client_port : get_remote_port(client->sock);
        env.set("RFB_CLIENT_PORT", static_cast<long>(port));
    } else {
        env.unset("RFB_CLIENT_PORT");
    }
    env.set("RFB_MODE", mode ? mode : "");
    if (client) {
        if (cd && cd->server_ip) {
            env.set("RFB_SERVER_IP", cd->server_ip);
        } else {
            char *ip = get_local_host(client->sock);
            env.set("RFB_SERVER_IP", ip ? ip : "");
            free(ip);
        }
        int port = cd && cd->server_port > 0 ? cd->server_port : get_local_port(client->sock);
        env.set("RFB_SERVER_PORT", static_cast<long>(port));
    } else {
        env.unset("RFB_SERVER_IP");
        env.unset("RFB_SERVER_PORT");
    }
    env.set("RFB_LOGIN_VIEWONLY", static_cast<long>(cd ? cd->login_viewonly : -1));
    if (cd) {
        env.set("RFB_LOGIN_TIME", static_cast<long>(cd->login_time));
    } else {
        env.set("RFB_LOGIN_TIME", ">" + std::to_string(static_cast<long>(now)));
    }
    env.set("RFB_CURRENT_TIME", static_cast<long>(now));
    env.set("RFB_USERNAME", cd && cd->username && *cd->username ? cd->username : "unknown-user");
    if (raw_fb || macosx_console) env.set("DISPLAY", "rawfb");
    env.set("RFB_CLIENT_COUNT", static_cast<long>(client_count));
}

// DISPLAY as it was before the command, put back afterwards.
struct SavedDisplay {
    bool had = false;
    std::string value;
    SavedDisplay() {
        if (const char *d = getenv("DISPLAY")) {
            had = true;
            value = d;
        }
    }
    void restore() const {
        if (had) set_env("DISPLAY", value.c_str());
        else unsetenv("DISPLAY");
    }
};

// Ignores SIGINT and SIGQUIT and blocks SIGCHLD while the server waits for a
// command, so that a terminal interrupt meant for the command spares it.
class WaitSignals {
public:
    WaitSignals() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGINT, &ign, &old_int_);
        sigaction(SIGQUIT, &ign, &old_quit_);
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        sigprocmask(SIG_BLOCK, &chld, &old_mask_);
    }
    ~WaitSignals() { restore(); }
    void restore() {
        if (done_) return;
        done_ = true;
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGQUIT, &old_quit_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    void restore_in_child() {
        sigaction(SIGINT, &old_int_, nullptr);
        sigaction(SIGQUIT, &old_quit_, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    }
private:
    struct sigaction old_int_ {}, old_quit_ {};
    sigset_t old_mask_{};
    bool done_ = false;
};

void close_from_3() {
    for (int fd = 3; fd < 256; fd++) close(fd);
}

[[noreturn]] void exec_shell(const char *cmd, char *const *envp) {
    const char *argv[] = {"/bin/sh", "-c", cmd, nullptr};
    execve("/bin/sh", const_cast<char *const *>(argv), envp);
    _exit(1);
}

CommandResult result_of(int wstatus) {
    CommandResult r;
    if (WIFEXITED(wstatus)) {
        r.status = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        r.status = WTERMSIG(wstatus);
        r.signalled = true;
    }
    return r;
}

// A signal that ends the server ends the wait for a command too: the
// command is told to stop and the server finishes the signal at once,
// rather than when the command happens to end (an -accept popup might
// never). Only then are the command's decisions out of the way.
void finish_fatal_signal(pid_t pid) {
    if (!fatal_signal_pending()) return;
    // A command in a session of its own is stopped with everything it
    // started; otherwise, sharing the server's group, only itself.
    if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
    waitpid(pid, nullptr, WNOHANG);
    check_pending_signal();
}

CommandResult wait_child(pid_t pid) {
    int ws = 0;
    for (;;) {
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) return result_of(ws);
        if (r < 0 && errno != EINTR) return CommandResult{};
        finish_fatal_signal(pid);
        usleep_select(20 * 1000);
    }
}

CommandResult run_plain(const char *cmd, bool own_session, ChildEnv &env) {
    char *const *envp = env.envp();
    WaitSignals sigs;
    pid_t pid = fork();
    if (pid == 0) {
        sigs.restore_in_child();
        close_from_3();
        if (own_session) setsid();
        exec_shell(cmd, envp);
    }
    if (pid < 0) {
        sigs.restore();
        fprintf(stderr, "could not fork\n");
        rfbLogPerror("fork");
        // system() takes the server's own environment: the values go
        // there for this one command.
        SavedDisplay display;
        env.apply_to_server();
        int ws = system(cmd);
        display.restore();
        if (ws == -1) return CommandResult{};
        return result_of(ws);
    }
    CommandResult r = wait_child(pid);
    return r;
}

[[noreturn]] void popen_failed(const char *cmd) {
    rfbLog("popen(%s) failed\n", cmd);
    rfbLogPerror("popen");
    clean_up_exit(1);
}

// Runs the command with the input on its standard input (when given) and
// its standard output copied to out_fd (when given). Input and output go
// through pipes, read and written together, so that a command that answers
// while it still reads cannot stall on a full pipe.
CommandResult run_piped(const char *cmd, const char *input, size_t len, int out_fd,
                        ChildEnv &env) {
    char *const *envp = env.envp();
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
    bool feed = input != nullptr, capture = out_fd >= 0;
    if ((feed && pipe(in_pipe) < 0) || (capture && pipe(out_pipe) < 0)) popen_failed(cmd);
    pid_t pid = fork();
    if (pid < 0) popen_failed(cmd);
    if (pid == 0) {
        if (feed) dup2(in_pipe[0], 0);
        if (capture) dup2(out_pipe[1], 1);
        close_from_3();
        exec_shell(cmd, envp);
    }
    if (feed) close(in_pipe[0]);
    if (capture) close(out_pipe[1]);
    int to = feed ? in_pipe[1] : -1, from = capture ? out_pipe[0] : -1;
    if (to >= 0) fcntl(to, F_SETFL, fcntl(to, F_GETFL) | O_NONBLOCK);
    // A command that does not read its input must not end the server.
    struct sigaction ign {}, old_pipe {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, &old_pipe);
    size_t sent = 0;
    if (to >= 0 && len == 0) {
        close(to);
        to = -1;
    }
    while (to >= 0 || from >= 0) {
        pollfd fds[2];
        int n = 0, ti = -1, fi = -1;
        if (to >= 0) {
            fds[n] = {to, POLLOUT, 0};
            ti = n++;
        }
        if (from >= 0) {
            fds[n] = {from, POLLIN, 0};
            fi = n++;
        }
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) {
                finish_fatal_signal(pid);
                continue;
            }
            break;
        }
        if (ti >= 0 && fds[ti].revents) {
            ssize_t w = write(to, input + sent, len - sent);
            if (w > 0) sent += static_cast<size_t>(w);
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent >= len) {
                close(to);
                to = -1;
            }
        }
        if (fi >= 0 && fds[fi].revents) {
            char buf[1024];
            ssize_t r = read(from, buf, sizeof buf);
            if (r > 0) {
                write_all(out_fd, buf, static_cast<size_t>(r));
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(from);
                from = -1;
            }
        }
    }
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    CommandResult r = wait_child(pid);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    return r;
}

}  // namespace

CommandResult run_user_command_result(char *cmd, rfbClientPtr client, const char *mode,
                                      char *input, int len, FILE *output) {
    ChildEnv env;
    client_set_net(client);
    export_client_env(client, mode, env);
    if (mode && !strcmp(mode, "env")) {
        env.apply_to_server();
        return CommandResult{1, false};
    }

    if (!mode_allowed(mode)) refuse_external_command(cmd ? cmd : "");
    rfbLog("running command:\n");
    if (!quiet) fprintf(stderr, "\n  %s\n\n", cmd);
    close_exec_fds();

    CommandResult r;
    if (!output && !input) {
        r = run_plain(cmd, mode && !strcmp(mode, "gone"), env);
    } else {
        if (output) fflush(output);
        r = run_piped(cmd, input, input && len > 0 ? static_cast<size_t>(len) : 0,
                      output ? fileno(output) : -1, env);
    }
    rfbLog("command returned: %d\n", r.status);
    return r;
}

int run_user_command(char *cmd, rfbClientPtr client, const char *mode, char *input, int len,
                     FILE *output) {
    return run_user_command_result(cmd, client, mode, input, len, output).status;
}

void set_child_info() {
    set_env("TAVELO_PID", std::to_string(getpid()).c_str());
    if (program_name) set_env("TAVELO_PROG", program_name);
    if (program_cmdline) set_env("TAVELO_CMDLINE", program_cmdline);
    set_env("TAVELO_RAWFB_STR", raw_fb_str ? raw_fb_str : "");
}

void client_set_net(rfbClientPtr client) {
    if (!client) return;
    rfbLog("client useCopyRect: %s %d\n", client->host ? client->host : "", client->useCopyRect);
    auto *cd = static_cast<ClientData *>(client->clientData);
    if (!cd || cd->client_port >= 0) return;
    double start = dnow();
    int port = get_remote_port(client->sock);
    if (port < 0) return;
    cd->client_port = port;
    cd->server_port = get_local_port(client->sock);
    free(cd->server_ip);
    cd->server_ip = get_local_host(client->sock);
    free(cd->client_hostname);
    cd->client_hostname = ip2host(client->host);
    rfbLog("client_set_net: %s  %.4f\n", client->host ? client->host : "", dnow() - start);
}

void ugly_geom(char *p, int *x, int *y) {
    if (!p) return;
    static const char *const kForms[] = {"+%d+%d", "+%d-%d", "-%d+%d", "-%d-%d"};
    static const int kSigns[][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};
    for (int i = 0; i < 4; i++) {
        int a, b;
        if (sscanf(p, kForms[i], &a, &b) == 2) {
            *x = kSigns[i][0] * a;
            *y = kSigns[i][1] * b;
            return;
        }
    }
}

// The popup window belongs to the X11 layer, which this build does not have.
int ugly_window(char *, char *, int, int, int, char *, int) {
    if (raw_fb) return 0;
    nox11_exit(1);
}

int adjust_grabs(int grab, int) { return grab; }

namespace {

// One action of an -accept action line: the status that selects it, and
// whether it is the default.
struct Action {
    const char *word;
    int rc = -1;        // -1 none given
    bool is_default = false;
};

bool non_negative_number(const char *s) {
    if (!*s) return false;
    for (const char *p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

// Reads "yes:0,no:*,view:3"; false on an item that is not WORD:* or WORD:N.
bool parse_actions(const char *line, Action acts[3]) {
    std::string text = line;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
        size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        std::string word = item.substr(0, colon), value = item.substr(colon + 1);
        Action *a = nullptr;
        for (int i = 0; i < 3; i++) {
            if (word.compare(0, strlen(acts[i].word), acts[i].word) == 0) {
                a = &acts[i];
                break;
            }
        }
        if (!a) return false;
        if (value == "*") a->is_default = true;
        else if (non_negative_number(value.c_str())) a->rc = atoi(value.c_str());
        else return false;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return true;
}

// 1 yes, 2 no, 3 view, 0 none: the first action whose status is rc, else
// the default.
int choose_action(const Action acts[3], int rc) {
    int def = 0;
    for (int i = 0; i < 3; i++) {
        if (acts[i].is_default) {
            def = i + 1;
            break;
        }
    }
    if (def) rfbLog("accept_client: default action is case=%d %s\n", def, acts[def - 1].word);
    else rfbLog("accept_client: no default action\n");
    for (int i = 0; i < 3; i++) {
        if (acts[i].rc == rc) {
            rfbLog("accept_client: matched action is case=%d %s\n", i + 1, acts[i].word);
            return i + 1;
        }
    }
    return def;
}

int accept_popup(rfbClientPtr client, const char *value, const char *host) {
    auto *cd = static_cast<ClientData *>(client->clientData);
    char *userhost = cd ? ident_username_rec(client, &cd->username, cd->unixname)
                        : ident_username(client);
    int timeout = 120;
    if (const char *colon = strchr(value, ':')) timeout = atoi(colon + 1);
    int x = -64000, y = -64000;
    if (const char *pos = strpbrk(value, "+-")) ugly_geom(const_cast<char *>(pos), &x, &y);
    const char *mode = !strncmp(value, "popupmouse", 10) ? "mouse_only"
                     : !strncmp(value, "popupkey", 8)    ? "key_only"
                                                         : "both";
    // There is never a display connection in this build.
    if (use_dpy && !strncmp(use_dpy, "WAIT:", 5)) {
        rfbLog("accept_client: warning allowing client under conditions:\n");
        rfbLog("  -display WAIT:, dpy == NULL, -accept popup.\n");
        rfbLog("   There will be another popup.\n");
        free(userhost);
        return 1;
    }
    rfbLog("accept_client: using builtin popup for: %s\n", host);
    int answer = ugly_window(const_cast<char *>(host), userhost, x, y, timeout,
                             const_cast<char *>(mode), 1);
    free(userhost);
    if (answer == 0) {
        rfbLog("accept_client: popup rejected: %s\n", host);
        return 0;
    }
    if (answer == 2) {
        rfbLog("accept_client: viewonly: %s\n", host);
        client->viewOnly = TRUE;
    }
    rfbLog("accept_client: popup accepted: %s\n", host);
    return 1;
}

}  // namespace

int accept_client(rfbClientPtr client) {
    const char *host = client->host && *client->host ? client->host : "unknown-host";
    if (!accept_cmd || !*accept_cmd) return 1;
    if (!strncmp(accept_cmd, "popup", 5)) return accept_popup(client, accept_cmd, host);

    std::string command, action;
    if (!strcmp(accept_cmd, "xmessage")) {
        // The address reaches xmessage through the environment, so that no
        // text of the viewer's ever becomes part of a shell line.
        if (view_only) {
            command = "xmessage -buttons yes:0,no:2 -center "
                      "\"tavelo: accept connection from $RFB_CLIENT_IP?\"";
        } else {
            command = "xmessage -buttons yes:0,no:2,view-only:3 -center "
                      "\"tavelo: accept connection from $RFB_CLIENT_IP?\"";
            action = "yes:0,no:*,view:3";
        }
    } else if (!strncmp(accept_cmd, "yes:", 4) && strpbrk(accept_cmd, " \t")) {
        const char *gap = strpbrk(accept_cmd, " \t");
        action.assign(accept_cmd, static_cast<size_t>(gap - accept_cmd));
        if (action.size() > 199) action.resize(199);
        command = gap;
    } else {
        command = accept_cmd;
    }

    rfbLog("accept_client: using cmd for: %s\n", host);
    CommandResult r = run_user_command_result(&command[0], client, "accept", nullptr, 0, nullptr);
    int rc = r.status;

    if (r.signalled) {
        // A command that was killed gave no answer, whatever its number.
        rfbLog("accept_client: command ended by signal %d\n", rc);
        rfbLog("accept_client: rejected: %s\n", host);
        return 0;
    }
    if (action.empty()) {
        if (rc == 0) {
            rfbLog("accept_client: accepted: %s\n", host);
            return 1;
        }
        rfbLog("accept_client: rejected: %s\n", host);
        return 0;
    }
    if (rc < 0) {
        rfbLog("accept_client: cannot use negative rc: %d, action %s\n", rc, action.c_str());
        rfbLog("accept_client: rejected: %s\n", host);
        return 0;
    }
    rfbLog("accept_client: process action line: %s\n", action.c_str());
    Action acts[3] = {{"yes"}, {"no"}, {"view"}};
    if (!parse_actions(action.c_str(), acts)) {
        rfbLogEnable(1);
        rfbLog("invalid action line: %s\n", action.c_str());
        clean_up_exit(1);
    }
    switch (choose_action(acts, rc)) {
    case 1:
        rfbLog("accept_client: accepted: %s\n", host);
        return 1;
    case 3:
        rfbLog("accept_client: viewonly: %s\n", host);
        client->viewOnly = TRUE;
        rfbLog("accept_client: accepted: %s\n", host);
        return 1;
    case 2:
        break;
    default:
        rfbLog("no action match: %s rc=%d set to no\n", action.c_str(), rc);
        break;
    }
    rfbLog("accept_client: rejected: %s\n", host);
    return 0;
}

void refuse_external_command(const char *shown) {
    rfbLogEnable(1);
    rfbLog("cannot run external commands in -nocmds mode:\n");
    rfbLog("   \"%s\"\n", shown);
    rfbLog("   exiting.\n");
    clean_up_exit(1);
}

void require_cmd_ok(const char *kind, const char *shown) {
    if (no_external_cmds || !cmd_ok(kind)) refuse_external_command(shown);
}
