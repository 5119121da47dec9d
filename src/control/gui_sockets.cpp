// The GUI sockets and the tray file: up to 16 GUI connections send requests
// one per line and get one reply line each; the viewer list is pushed to
// them (and to the tray file) whenever it changes.

#include "control/control.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "login/settings.h"

namespace {

constexpr int GUI_SLOTS = 16;

// When each slot was last filled: a seventeenth GUI takes the oldest.
time_t start_time[GUI_SLOTS] = {};

// The slots are filled by the interpreter, which under -threads may run in
// a viewer's thread (a clipboard request), while the main loop reads and
// writes them. Recursive: a request read from a GUI socket may itself be
// "client_info_sock:".
std::recursive_mutex &slots_mutex() {
    static std::recursive_mutex m;
    return m;
}

// HOST:PORT:COOKIE, split at ":" with empty fields dropped.
bool parse_info_target(const char *target, std::string *host, int *port, std::string *cookie) {
    std::vector<std::string> fields;
    std::string f;
    for (const char *p = target;; p++) {
        if (*p == ':' || *p == '\0') {
            if (!f.empty()) fields.push_back(f);
            f.clear();
            if (!*p) break;
        } else {
            f += *p;
        }
    }
    if (fields.size() < 3) return false;
    char *end = nullptr;
    long n = strtol(fields[1].c_str(), &end, 10);
    if (!end || *end || n <= 0 || n > 65535) return false;
    *host = fields[0];
    *port = static_cast<int>(n);
    *cookie = fields[2];
    return true;
}

// How long a GUI may leave its data unread before it is dropped: the main
// loop writes to it, and a GUI that stopped reading must not stop the
// server with it.
constexpr int kGuiWriteMs = 2000;

// Writes all of data, going on after partial writes and interruptions,
// within kGuiWriteMs. A GUI that went away must not end the server with
// SIGPIPE: its write just fails and the caller drops the socket.
bool gui_write_all(int fd, const char *data, size_t len) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuiWriteMs);
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
            continue;
        }
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void drop_slot(int i) {
    close(icon_mode_socks[i]);
    icon_mode_socks[i] = -1;
}

bool is_request(const std::string &line) {
    return !line.compare(0, 4, "cmd=") || !line.compare(0, 4, "qry=");
}

// Answers the request lines of one read from the GUI in slot; false when
// the socket broke. A request may hand the slot to another GUI: what is
// left of the read is then dropped, never written to the new one.
bool answer_lines(int slot, const char *buf) {
    const int sock = icon_mode_socks[slot];
    const char *p = buf;
    while (*p) {
        size_t len = strcspn(p, "\r\n");
        std::string line(p, len);
        p += len;
        p += strspn(p, "\r\n");
        if (line.empty() || !is_request(line)) continue;
        char *reply = process_remote_cmd(&line[0], 1);
        if (icon_mode_socks[slot] != sock) {
            free(reply);
            return true;
        }
        bool ok = gui_write_all(sock, reply ? reply : "", reply ? strlen(reply) : 0) &&
                  gui_write_all(sock, "\n", 1);
        free(reply);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The numeric loopback addresses in an address list, IPv4 ones first. A
// GUI runs beside the server: its requests must not make the server connect
// out to another machine, so other addresses are left out.
std::vector<std::string> loopback_addresses(const addrinfo *list) {
    std::vector<std::string> v4, v6;
    for (const addrinfo *a = list; a; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        if (a->ai_family == AF_INET) {
            auto *in = reinterpret_cast<const sockaddr_in *>(a->ai_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) continue;
            inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
            v4.push_back(buf);
        } else if (a->ai_family == AF_INET6) {
            auto *in6 = reinterpret_cast<const sockaddr_in6 *>(a->ai_addr);
            if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
            inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
            v6.push_back(buf);
        }
    }
    std::vector<std::string> out;
    for (const auto *list_of : {&v4, &v6})
        for (const auto &a : *list_of)
            if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    return out;
}

void start_client_info_sock(const char *target) {
    if (!target) return;
    std::string host, cookie, addr;
    int port = 0;
    if (!parse_info_target(target, &host, &port, &cookie)) {
        rfbLog("malformed client_info_sock: %s\n", target);
        return;
    }
    std::vector<std::string> addrs;
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
            addrs = loopback_addresses(res);
            freeaddrinfo(res);
        }
    }
    if (addrs.empty()) {
        rfbLog("client_info_sock: refusing a host that is not this machine's loopback: %s\n",
               host.c_str());
        return;
    }
    // "localhost" may name ::1 before 127.0.0.1: the GUI listens on one of
    // them, so each is tried before the attempt is given up.
    int sock = -1;
    for (int round = 0; round < 2 && sock < 0; round++) {
        if (round) usleep_select(200 * 1000);
        for (size_t i = 0; i < addrs.size() && sock < 0; i++) sock = connect_tcp(addrs[i].c_str(), port);
    }
    if (sock < 0) {
        rfbLog("failed client_info_sock: %s:%d\n", host.c_str(), port);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(slots_mutex());
    int slot = -1;
    for (int i = 0; i < GUI_SLOTS && slot < 0; i++) {
        if (icon_mode_socks[i] < 0) slot = i;
    }
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < GUI_SLOTS; i++) {
            if (start_time[i] < start_time[slot]) slot = i;
        }
        // The GUI that held the slot is no longer served; its descriptor
        // would otherwise stay open for the life of the server.
        drop_slot(slot);
    }
    icon_mode_socks[slot] = sock;
    start_time[slot] = time(nullptr);
    char *list = list_clients();
    std::string greeting = "COOKIE:" + cookie + "\nnone\nnone\n" + (list ? list : "") + "\n";
    free(list);
    gui_write_all(sock, greeting.data(), greeting.size());
    rfbLog("client_info_sock to: %s:%d\n", host.c_str(), port);
}

void check_gui_inputs() {
    // A GUI that ended (or restarted itself) is reaped, and its pid is no
    // longer one to signal.
    if (gui_pid > 0 && waitpid(gui_pid, nullptr, WNOHANG) == gui_pid) gui_pid = 0;
    if (unixpw_in_progress) return;
    std::lock_guard<std::recursive_mutex> lock(slots_mutex());
    std::vector<struct pollfd> fds;
    std::vector<int> slots;
    for (int i = 0; i < GUI_SLOTS; i++) {
        if (icon_mode_socks[i] < 0) continue;
        fds.push_back({icon_mode_socks[i], POLLIN, 0});
        slots.push_back(i);
    }
    if (fds.empty()) return;
    if (poll(fds.data(), fds.size(), 0) <= 0) return;

    static char buf[65537];
    for (size_t k = 0; k < fds.size(); k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
        int i = slots[k];
        int sock = icon_mode_socks[i];
        // An earlier request of this pass gave the slot to another GUI.
        if (sock != fds[k].fd) continue;
        memset(buf, 0, sizeof(buf));
        ssize_t n = read(sock, buf, sizeof(buf) - 1);
        if (n <= 0) {
            drop_slot(i);
            continue;
        }
        if (!answer_lines(i, buf) && icon_mode_socks[i] == sock) drop_slot(i);
    }
}

void send_client_info(char *line) {
    if (!line || !*line) return;
    std::lock_guard<std::recursive_mutex> lock(slots_mutex());
    std::string text = line;
    text += '\n';
    if (icon_mode_fh) {
        fwrite(text.data(), 1, text.size(), icon_mode_fh);
        fflush(icon_mode_fh);
    }
    for (int i = 0; i < GUI_SLOTS; i++) {
        if (icon_mode_socks[i] < 0) continue;
        if (!gui_write_all(icon_mode_socks[i], text.data(), text.size())) drop_slot(i);
    }
}
