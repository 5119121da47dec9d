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
#include <mutex>
#include <vector>

#include "core/core.h"

namespace {

struct Slot {
    pid_t pid = 0;  // 0 = free slot
    int sock = -1;  // -1 = none; other negative values are kept as given
};

// Starts with room for 256 helpers and grows: a helper that is not in the
// table could never be stopped.
struct HelperTable {
    std::vector<Slot> slots = std::vector<Slot>(256);
    bool first = true;
    bool db = false;
};

// Never destroyed: viewer threads that end while the process exits still
// take their helper out of it.
HelperTable &table = *new HelperTable;
// The main loop records helpers while viewer threads (-threads) take theirs
// out as their viewers go.
std::mutex table_mutex;

bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0;
}

// Reaps without waiting; true when the helper is reaped now or is no child
// of ours to reap (then its pid may already belong to someone else).
bool reap(pid_t pid, const char *label, const char *ret_label = "  waitret1=%d\n") {
    if (table.db && label) fprintf(stderr, "waitpid(%d)%s\n", static_cast<int>(pid), label);
    pid_t ret = waitpid(pid, nullptr, WNOHANG);
    if (table.db) fprintf(stderr, ret_label, static_cast<int>(ret));
    return ret == pid || (ret < 0 && errno == ECHILD);
}

void free_slot(Slot &s) {
    s = Slot{};
}

void record(pid_t pid, int sock) {
    bool found = false;
    Slot *empty = nullptr;
    for (auto &s : table.slots) {
        if (s.pid == pid) {
            s.sock = sock;
            found = true;
            // A helper still running keeps its slot until it is reaped, so
            // that a later sweep or the stop at exit can still reach it.
            if (sock == -1 && reap(pid, " 2")) free_slot(s);
        } else if (!empty && s.pid == 0) {
            empty = &s;
        }
    }
    if (found || sock == -1) return;
    if (!empty) {
        for (auto &s : table.slots) {
            if (s.pid && process_gone(s.pid)) {
                free_slot(s);
                if (!empty) empty = &s;
            }
        }
    }
    if (!empty) {
        table.slots.push_back(Slot{});
        empty = &table.slots.back();
    }
    empty->pid = pid;
    empty->sock = sock;
}

void stop_one(Slot &s) {
    if (s.sock >= 0) close(s.sock);
    s.sock = -1;
    if (kill(s.pid, SIGTERM) == 0) usleep(20 * 1000);
    bool gone = reap(s.pid, "");
    for (int k = 0; !gone && k < 10; k++) {
        usleep(100 * 1000);
        gone = reap(s.pid, nullptr, "  waitret2=%d\n");
    }
    // One that ignored SIGTERM stays recorded until it is reaped.
    if (gone) free_slot(s);
}

void visit_all(int sock) {
    for (auto &s : table.slots) {
        if (s.pid == 0) {
            s.sock = -1;
        } else if (process_gone(s.pid)) {
            free_slot(s);
        } else if (sock == -2) {
            if (reap(s.pid, "")) free_slot(s);
        } else {
            stop_one(s);
        }
    }
}

}  // namespace

int ssl_helper_pid(pid_t pid, int sock) {
    std::lock_guard<std::mutex> lock(table_mutex);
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
