// Plain byte relays between two sockets, one process per direction, for
// the unencrypted front end, redirection to another VNC server and the
// hand-over of a viewer to a found display; and the alarm that cuts a
// hanging accept on the loopback fallback socket.

#include "ssl/ssl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kChunk = 8192;

// Writes a whole chunk: partial writes go on, EINTR retries, EAGAIN waits
// until the socket takes more. The result of the failing write, or the
// length when all of it went.
ssize_t write_chunk(int fd, const char *buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        // send() keeps a vanished peer from killing the relay with SIGPIPE;
        // a descriptor that is no socket is written plainly.
        ssize_t w = send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (w < 0 && errno == ENOTSOCK) w = write(fd, buf + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
            continue;
        }
        return w;
    }
    return static_cast<ssize_t>(len);
}

int debug_level() {
    const char *v = getenv("TAVELO_DEBUG_RAW_XFER");
    return v ? atoi(v) : 1;
}

// Waits a little for a partner told to stop, then makes sure of it.
void end_partner(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 20; i++) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        usleep(50 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

void relay_one_way(int local, int remote, RelayWay way, int level) {
    bool to_remote = way == RelayWay::ToRemote;
    int from = to_remote ? local : remote;
    int to = to_remote ? remote : local;
    char buf[kChunk];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{from, POLLIN, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) return;
        if (level > 1) {
            fwrite(buf, 1, static_cast<size_t>(n), stderr);
            fflush(stderr);
        }
        ssize_t w = write_chunk(to, buf, static_cast<size_t>(n));
        if (w == n) continue;
        // The other side cannot take data any more: this direction is over.
        if (level) {
            int e = errno;
            if (to_remote) {
                rfbLog("raw_xfer bad write:  %d -> %d | %d/%d  errno=%d\n", local, remote,
                       static_cast<int>(w), static_cast<int>(n), e);
            } else {
                rfbLog("raw_xfer bad write:  %d <- %d | %d/%d errno=%d\n", local, remote,
                       static_cast<int>(w), static_cast<int>(n), e);
            }
        }
        return;
    }
}

int raw_xfer(int csock, int s_in, int s_out) {
    pid_t parent = getpid();
    int level = debug_level();
    fflush(stdout);
    fflush(stderr);
    if (level > 1) {
        // Whatever is relayed shows on standard error, never on standard
        // output (under -inetd that is the viewer).
        fprintf(stderr, "raw_xfer: WARNING: TAVELO_DEBUG_RAW_XFER=%d shows every relayed byte, "
                        "passwords included, in the clear on standard error.\n", level);
        fflush(stderr);
    }
    pid_t pid = fork();
    if (pid < 0) exit(1);
    if (pid > 0) {
        if (level) rfbLog("raw_xfer start: %d -> %d/%d\n", csock, s_in, s_out);
        relay_one_way(csock, s_out, RelayWay::ToRemote, level);
        usleep(250 * 1000);
        end_partner(pid);
        if (level) rfbLog("raw_xfer done:  %d -> %d\n", csock, s_out);
    } else {
        usleep(50 * 1000);
        if (level) rfbLog("raw_xfer start: %d <- %d\n", csock, s_in);
        relay_one_way(csock, s_in, RelayWay::ToLocal, level);
        usleep(250 * 1000);
        kill(parent, SIGTERM);
        waitpid(parent, nullptr, WNOHANG);
        if (level) rfbLog("raw_xfer done:  %d <- %d\n", csock, s_in);
    }
    close(csock);
    if (s_in != s_out) close(s_in);
    return close(s_out);
}

void csock_timeout(int sig) {
    rfbLog("sig: %d, csock_timeout.\n", sig);
    if (csock_timeout_sock >= 0) {
        close(csock_timeout_sock);
        csock_timeout_sock = -1;
    }
}
