// mDNS advertisement of the RFB service through an external publisher
// (avahi-publish, dns-sd or mDNS found on the PATH), kept running for as
// long as the advertisement should last.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/settings.h"

namespace {

// The first existing publisher: PATH entries are tried in order, and in
// each entry the three names.
std::string find_publisher(const char *path) {
    static const char *const names[] = {"avahi-publish", "dns-sd", "mDNS"};
    std::string p = path;
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(start, end - start);
        for (const char *n : names) {
            std::string cand = dir + "/" + n;
            struct stat sb;
            if (stat(cand.c_str(), &sb) == 0) return cand;
        }
        start = end + 1;
    }
    return "";
}

std::vector<std::string> publisher_args(const std::string &prog, const std::string &name, int port) {
    if (prog.find("/avahi-publish") != std::string::npos) {
        return {prog, "-s", name, "_rfb._tcp", std::to_string(port)};
    }
    return {prog, "-R", name, "_rfb._tcp", ".", std::to_string(port)};
}

bool start_publisher(const std::string &prog, const std::string &name, int port) {
    std::vector<std::string> args = publisher_args(prog, name, port);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        rfbLogPerror("fork");
        avahi_pid = 0;
        return false;
    }
    if (pid == 0) {
        for (int fd = 3; fd < 256; fd++) close(fd);
        execv(argv[0], argv.data());
        _exit(1);
    }
    avahi_pid = pid;
    usleep(500 * 1000);
    waitpid(pid, nullptr, WNOHANG);
    if (kill(pid, 0) == 0) {
        if (!quiet) rfbLog("%s helper pid is: %d\n", prog.c_str(), static_cast<int>(pid));
        return true;
    }
    waitpid(pid, nullptr, WNOHANG);
    avahi_pid = 0;
    return false;
}

}  // namespace

void avahi_initialise() { rfbLog("avahi_initialise: no Avahi support at buildtime.\n"); }

void kill_avahi_pid() {
    if (avahi_pid <= 0) return;
    rfbLog("kill_avahi_pid: %d\n", avahi_pid);
    kill(avahi_pid, SIGTERM);
    // Reaped here so that no zombie is left; one that ignores the request
    // is killed after a second.
    for (int k = 0; k < 100; k++) {
        if (waitpid(avahi_pid, nullptr, WNOHANG) != 0) {
            avahi_pid = 0;
            return;
        }
        usleep(10 * 1000);
    }
    kill(avahi_pid, SIGKILL);
    waitpid(avahi_pid, nullptr, 0);
    avahi_pid = 0;
}

void avahi_advertise(const char *name, const char *, int port) {
    std::string service = name ? name : "";
    if (const char *e = getenv("TAVELO_AVAHI_NAME")) service = e;
    if (const char *e = getenv("TAVELO_AVAHI_PORT")) port = atoi(e) & 0xffff;
    // One advertisement at a time: a new one replaces the running publisher.
    kill_avahi_pid();
    const char *path = getenv("PATH");
    bool ok = false;
    if (!no_external_cmds && cmd_ok("zeroconf") && path) {
        std::string prog = find_publisher(path);
        if (prog.empty()) {
            rfbLog("Could not find an external avahi/zeroconf helper program.\n");
        } else {
            ok = start_publisher(prog, service, port);
        }
    }
    if (!ok) {
        rfbLog("avahi_advertise:  no Avahi support at buildtime.\n");
        avahi = 0;
    }
}

void avahi_reset() {
    kill_avahi_pid();
    rfbLog("avahi_reset: no Avahi support at buildtime.\n");
}

void avahi_cleanup() {
    kill_avahi_pid();
    rfbLog("avahi_cleanup: no Avahi support at buildtime.\n");
}
