// The GUI sockets and the tray file: up to 16 GUI connections send requests
// one per line and get one reply line each; the viewer list is pushed to
// them (and to the tray file) whenever it changes.

#include "control/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "login/settings.h"

namespace {

constexpr int GUI_SLOTS = 16;

// Writes all of data, going on after partial writes and interruptions. A
// GUI that went away must not end the server with SIGPIPE: its write just
// fails and the caller drops the socket.
bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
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

// Answers the request lines of one read; false when the socket broke.
bool answer_lines(int sock, const char *buf) {
    const char *p = buf;
    while (*p) {
        size_t len = strcspn(p, "\r\n");
        std::string line(p, len);
        p += len;
        p += strspn(p, "\r\n");
        if (line.empty() || !is_request(line)) continue;
        char *reply = process_remote_cmd(&line[0], 1);
        bool ok = write_all(sock, reply ? reply : "", reply ? strlen(reply) : 0) &&
                  write_all(sock, "\n", 1);
        free(reply);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

void check_gui_inputs() {
    if (unixpw_in_progress) return;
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
        memset(buf, 0, sizeof(buf));
        ssize_t n = read(sock, buf, sizeof(buf) - 1);
        if (n <= 0) {
            drop_slot(i);
            continue;
        }
        if (!answer_lines(sock, buf)) drop_slot(i);
    }
}

void send_client_info(char *line) {
    if (!line || !*line) return;
    std::string text = line;
    text += '\n';
    if (icon_mode_fh) {
        fwrite(text.data(), 1, text.size(), icon_mode_fh);
        fflush(icon_mode_fh);
    }
    for (int i = 0; i < GUI_SLOTS; i++) {
        if (icon_mode_socks[i] < 0) continue;
        if (!write_all(icon_mode_socks[i], text.data(), text.size())) drop_slot(i);
    }
}
