// The -ssh reverse tunnel. ssh runs from an argument vector, never through
// a shell, so nothing in the host text can become a command; the process we
// remember for clean-up is looked for only among our own user's processes.
#include "core/ssh_tunnel.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"

namespace {

const char *ssh_or_default(const char *ssh_cmd) {
    return ssh_cmd && *ssh_cmd ? ssh_cmd : "ssh";
}

std::string base_name(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's argument words, empty when it cannot be read.
std::vector<std::string> proc_argv(const std::string &dir) {
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    size_t start = 0;
    while (start < raw.size()) {
        size_t nul = raw.find('\0', start);
        if (nul == std::string::npos) nul = raw.size();
        words.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
    return words;
}

// The process runs our command: its last words are ours after the program
// name, and the word before them names the same program (it may be an
// interpreter's script, or ssh found through PATH).
bool runs_command(const std::vector<std::string> &proc, const std::vector<std::string> &ours) {
    if (ours.empty() || proc.size() < ours.size()) return false;
    size_t off = proc.size() - ours.size();
    for (size_t k = 1; k < ours.size(); k++) {
        if (proc[off + k] != ours[k]) return false;
    }
    return base_name(proc[off]) == base_name(ours[0]);
}

}  // namespace

bool parse_ssh_spec(const char *spec, SshTunnel &t, std::string &why) {
    t = SshTunnel{};
    std::string s = spec ? spec : "";
    size_t plus = s.rfind('+');
    if (plus != std::string::npos) {
        t.secs = atoi(s.c_str() + plus + 1);
        if (t.secs <= 0) t.secs = 1;
        s.resize(plus);
    }
    long long disp = 0;
    long long ssh_port = 0;
    size_t colon = s.rfind(':');
    if (colon != std::string::npos) {
        disp = lenient_int(s.c_str() + colon + 1);
        s.resize(colon);
        colon = s.rfind(':');
        if (colon != std::string::npos) {
            t.has_ssh_port = true;
            ssh_port = lenient_int(s.c_str() + colon + 1);
            s.resize(colon);
        }
    }
    // Small numbers are display numbers, anything else a port.
    long long port = (disp >= 0 && disp <= 200) ? disp + 5900 : (disp < 0 ? -disp : disp);
    t.remote_port = port > INT_MAX ? INT_MAX : static_cast<int>(port);
    t.ssh_port = static_cast<int>(ssh_port);
    t.userhost = s;
    if (s.empty()) {
        why = "no host given";
        return false;
    }
    size_t at = s.rfind('@');
    std::string host = at == std::string::npos ? s : s.substr(at + 1);
    if (s[0] == '-' || (!host.empty() && host[0] == '-')) {
        why = "the host may not begin with \"-\"";
        return false;
    }
    if (!host_text_ok(s.c_str())) {
        why = "the host may only hold letters, digits and . _ : % @ [ ] -";
        return false;
    }
    if (!ssh_destination_ok(s.c_str())) {
        why = "no host given after the user";
        return false;
    }
    // ssh reads ports as 16 bits; a larger number would forward another port.
    if (port < 1 || port > 65535) {
        why = "the remote port must be from 1 to 65535";
        return false;
    }
    if (t.has_ssh_port && (ssh_port < 1 || ssh_port > 65535)) {
        why = "the ssh port must be from 1 to 65535";
        return false;
    }
    return true;
}

std::vector<std::string> ssh_tunnel_argv(const SshTunnel &t, int local_port, const char *ssh_cmd) {
    std::vector<std::string> argv;
    std::istringstream words(ssh_or_default(ssh_cmd));
    for (std::string w; words >> w;) argv.push_back(w);
    if (argv.empty()) argv.push_back("ssh");
    argv.push_back("-f");
    if (t.has_ssh_port) {
        argv.push_back("-p");
        argv.push_back(std::to_string(t.ssh_port));
    }
    argv.push_back("-R");
    argv.push_back(std::to_string(t.remote_port) + ":localhost:" + std::to_string(local_port));
    argv.push_back(t.userhost);
    argv.push_back("sleep " + std::to_string(t.secs));
    return argv;
}

std::string ssh_tunnel_display(const SshTunnel &t, int local_port, const char *ssh_cmd) {
    char buf[4096];
    const char *ssh = ssh_or_default(ssh_cmd);
    if (t.has_ssh_port) {
        snprintf(buf, sizeof buf, "%s -f -p %d -R '%d:localhost:%d' '%s' 'sleep %d'", ssh,
                 t.ssh_port, t.remote_port, local_port, t.userhost.c_str(), t.secs);
    } else {
        snprintf(buf, sizeof buf, "%s -f       -R '%d:localhost:%d' '%s' 'sleep %d'", ssh,
                 t.remote_port, local_port, t.userhost.c_str(), t.secs);
    }
    return buf;
}

pid_t find_tunnel_pid(const std::vector<std::string> &argv) {
    const pid_t self = getpid();
    const uid_t me = geteuid();
    DIR *proc = opendir("/proc");
    if (!proc) return 0;
    pid_t best = 0;
    long best_score = LONG_MAX;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        if (!end || *end || p <= 0 || p == self) continue;
        std::string dir = std::string("/proc/") + e->d_name;
        struct stat sb;
        if (stat(dir.c_str(), &sb) != 0 || sb.st_uid != me) continue;
        if (!runs_command(proc_argv(dir), argv)) continue;
        // Prefer the process started right after us.
        long score = p > self ? p - self : p - self + 32768;
        if (score < 0) score = 32768;
        if (score < best_score) {
            best_score = score;
            best = static_cast<pid_t>(p);
        }
    }
    closedir(proc);
    return best;
}

void ssh_remote_tunnel(const char *spec, int local_port) {
    SshTunnel t;
    std::string why;
    if (!parse_ssh_spec(spec, t, why)) {
        rfbLogEnable(1);
        rfbLog("-ssh: refusing the tunnel: %s.\n", why.c_str());
        clean_up_exit(1);
    }
    const char *ssh_cmd = getenv("SSH");
    std::string shown = ssh_tunnel_display(t, local_port, ssh_cmd);
    require_cmd_ok("ssh", shown.c_str());
    std::vector<std::string> words = ssh_tunnel_argv(t, local_port, ssh_cmd);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);

    close_exec_fds();
    fprintf(stderr, "\n");
    rfbLog("running: %s\n", shown.c_str());
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(1);
    }
    int status = 0;
    bool ok = pid > 0;
    while (ok && waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) ok = false;
    }
    if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        rfbLog("ssh remote listen failed.\n");
        clean_up_exit(1);
    }
    // The process ssh left in the background may still be starting (its
    // command line reads empty while it execs): look again for a moment.
    pid_t found = 0;
    for (int tries = 0; tries < 20 && found <= 0; tries++) {
        if (tries) usleep_select(50 * 1000);
        found = find_tunnel_pid(words);
    }
    if (found > 0) {
        ssh_pid = found;
        rfbLog("guessed ssh pid=%d, will terminate it on exit.\n", static_cast<int>(found));
    }
}
