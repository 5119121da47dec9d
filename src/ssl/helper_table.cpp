// The table of per-connection TLS processes and the sockets they feed: lets
// the server stop one when its viewer leaves, reap the ones that ended, and
// stop all of them when it exits.

#include "ssl/ssl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/core.h"

namespace {

constexpr int HELPER_SLOTS = 256;

struct HelperTable {
    pid_t pid[HELPER_SLOTS] = {};  // 0 = free slot
    int sock[HELPER_SLOTS] = {};   // -1 = none
    bool first = true;
    bool db = false;
};

HelperTable table;

bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0;
}

pid_t reap(pid_t pid, const char *label) {
    if (table.db) fprintf(stderr, "waitpid(%d)%s\n", static_cast<int>(pid), label);
    pid_t ret = waitpid(pid, nullptr, WNOHANG);
    if (table.db) fprintf(stderr, "  waitret1=%d\n", static_cast<int>(ret));
    return ret;
}

void free_slot(int i) {
    table.pid[i] = 0;
    table.sock[i] = -1;
}

void record(pid_t pid, int sock) {
    bool found = false;
    int empty = -1;
    for (int i = 0; i < HELPER_SLOTS; i++) {
        if (table.pid[i] == pid) {
            if (sock == -1) {
                reap(pid, " 2");
                table.pid[i] = 0;
            }
            table.sock[i] = sock;
            found = true;
        } else if (empty < 0 && table.pid[i] == 0) {
            empty = i;
        }
    }
    if (found || sock == -1) return;
    if (empty < 0) {
        for (int i = 0; i < HELPER_SLOTS; i++) {
            if (table.pid[i] && process_gone(table.pid[i])) {
                free_slot(i);
                if (empty < 0) empty = i;
            }
        }
    }
    if (empty < 0) return;  // full of live helpers: this one goes unrecorded
    table.pid[empty] = pid;
    table.sock[empty] = sock;
}

void stop_one(int i) {
    pid_t pid = table.pid[i];
    if (table.sock[i] >= 0) close(table.sock[i]);
    if (kill(pid, SIGTERM) == 0) usleep(20 * 1000);
    pid_t ret = reap(pid, "");
    for (int k = 0; ret != pid && k < 10; k++) {
        usleep(100 * 1000);
        ret = waitpid(pid, nullptr, WNOHANG);
        if (table.db) fprintf(stderr, "  waitret2=%d\n", static_cast<int>(ret));
    }
    free_slot(i);
}

void visit_all(int sock) {
    for (int i = 0; i < HELPER_SLOTS; i++) {
        if (table.pid[i] == 0) {
            table.sock[i] = -1;
        } else if (process_gone(table.pid[i])) {
            free_slot(i);
        } else if (sock == -2) {
            reap(table.pid[i], "");
        } else {
            stop_one(i);
        }
    }
}

}  // namespace

int ssl_helper_pid(pid_t pid, int sock) {
    if (table.first) {
        table = HelperTable{};
        table.first = false;
        table.db = getenv("SSL_HELPER_PID_DB") != nullptr;
    }
    if (pid < 0) return 0;  // never a process group: kill() would reach all of it
    if (pid) {
        if (table.db) fprintf(stderr, "ssl_helper_pid(%d, %d)\n", static_cast<int>(pid), sock);
        record(pid, sock);
    } else {
        visit_all(sock);
    }
    return 0;
}
