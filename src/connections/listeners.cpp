// The listeners polled from the event pumps: the server's own TCP sockets,
// and the extra IPv6 and Unix-domain ones.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "connections/connections.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"

namespace {

// The library watches every viewer's socket with select(), which holds
// descriptors below FD_SETSIZE only: one beyond it ends the whole server.
// A connection whose descriptor would not fit is closed at once. A few
// below the limit stay free for what the server itself opens after it:
// a viewer thread's pipe under -threads, the HTTP connection, a command's
// pipes.
constexpr int kSpareDescriptors = 16;

// Connections still in their RFB handshake (version, security, password,
// initialisation). A crowd of peers that connect and then say nothing
// would otherwise take every descriptor there is; beyond this many a new
// connection is closed at once, and viewers get in again as they leave.
// A class of viewers that connect together must still all get in, and
// without -threads their handshakes all run at once.
constexpr int kMaxHandshakes = 256;

// Connections taken from one listener in one turn: a peer that connects
// and hangs up in a loop would otherwise keep the turn accepting, and the
// connections already gone would never be reaped.
constexpr int kAcceptsPerTurn = 16;

bool readable_now(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, 0};
    return select(fd + 1, &fds, nullptr, nullptr, &tv) > 0;
}

rfbClientPtr new_client_named(int sock, const char *name, bool start);
void close_if_open(int sock);

// The label of a viewer that is not a TCP peer (a heap copy); NULL for a
// TCP peer, which goes by its address.
char *unix_peer_label(int sock) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
        (peer.ss_family == AF_INET || peer.ss_family == AF_INET6)) {
        return nullptr;
    }
    return peer_label(sock);
}

int handshakes_in_progress() {
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl->sock >= 0 && cl->state != rfbClientRec::RFB_NORMAL) ++n;
    }
    rfbReleaseClientIterator(it);
    return n;
}

// Whether a connection just accepted may become a viewer; one that may not
// is closed here, with the reason in the log.
bool admit(int sock, const char *who) {
    if (!connection_fits(sock, who)) return false;
    int busy = handshakes_in_progress();
    if (busy >= kMaxHandshakes) {
        rfbLog("%s: closing connection fd=%d: %d connections are still in their handshake.\n",
               who, sock, busy);
        close(sock);
        return false;
    }
    return true;
}

void hand_to_server(int sock) {
    if (!admit(sock, "accept_tcp_clients")) return;
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        rfbLogPerror("accept_tcp_clients: fcntl");
        close(sock);
        return;
    }
    // The screen's listener is a Unix-domain one under -unixsockonly.
    if (char *label = unix_peer_label(sock)) {
        rfbLog("Got connection from client %s\n", "non-AF_INET-socket");
        if (!new_client_named(sock, label, true)) close_if_open(sock);
        free(label);
        return;
    }
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        rfbLogPerror("accept_tcp_clients: setsockopt");
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char host[INET6_ADDRSTRLEN] = "unknown";
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) == 0) {
        if (peer.ss_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, host, sizeof host);
        } else if (peer.ss_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, host, sizeof host);
        }
    }
    rfbLog("Got connection from client %s\n", host);
    // Under -threads the viewer gets its thread as the library's own
    // listener would give it one; without threads the flag changes nothing.
    create_new_client(sock, 1);
}

}  // namespace

bool connection_fits(int sock, const char *who) {
    if (sock < FD_SETSIZE - kSpareDescriptors) return true;
    rfbLog("%s: closing connection fd=%d: descriptors from %d on cannot be watched.\n", who, sock,
           FD_SETSIZE - kSpareDescriptors);
    close(sock);
    return false;
}

// The library's own accept path counts every possible descriptor number
// (up to the open-file limit, 20000 and more on some machines) before each
// accept, which costs a viewer a tenth of a second per connection, and it
// hands on descriptors that its select() cannot hold. The pending
// connections are taken here instead, with the same socket set-up; under
// -threads too, where the main loop calls this each turn. The listeners are
// kept out of the descriptors the library selects on, so that it never
// accepts one itself; the pumps' sleeps watch them instead.
void accept_tcp_clients() {
    if (!screen) return;
    for (int fd : {screen->listenSock, screen->listen6Sock}) {
        if (fd >= 0 && fd < FD_SETSIZE) FD_CLR(fd, &screen->allFds);
    }
    if (nothing_arrived_just_now()) return;
    for (int fd : {screen->listenSock, screen->listen6Sock}) {
        for (int n = 0; n < kAcceptsPerTurn && readable_now(fd); ++n) {
            int sock = accept(fd, nullptr, nullptr);
            if (sock < 0) break;
            hand_to_server(sock);
        }
    }
}

// Under -threads every viewer has threads of their own, which the library
// starts once its event loop runs in the background. Its loop would also
// start a listener thread of its own that accepts on the screen's socket
// without looking at the descriptor it gets; accept_tcp_clients does that
// work from the main loop instead, so only the background mark is set.
void start_viewer_threads() {
    if (!screen) return;
    screen->backgroundLoop = TRUE;
    screen->pipe_notify_listener_thread[0] = -1;
    screen->pipe_notify_listener_thread[1] = -1;
}

// Before the first RFB byte the library waits 100 ms on every new viewer to
// see whether it speaks WebSockets first, and a VNC viewer never does: it
// waits for the server's version line. The wait is the library's, reached
// through its exported symbol, so this definition takes its place. A peer
// that has sent something gets the library's own check.
//
// A browser does speak first: noVNC, served from -httpdir, sends its
// WebSocket upgrade a moment after it connects. While the HTTP service is
// on, the first bytes are waited for as long as the library would wait;
// without it a VNC viewer is never kept waiting.
constexpr int kFirstBytesMs = 100;

namespace {

bool bytes_within(int sock, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now()).count();
        pollfd p{sock, POLLIN, 0};
        int n = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (n < 0 && errno == EINTR && left > 0) continue;
        if (n <= 0) return false;
        char byte;
        return recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }
}

}  // namespace

extern "C" rfbBool webSocketsCheck(rfbClientPtr cl) {
    using Check = rfbBool (*)(rfbClientPtr);
    static Check library_check = reinterpret_cast<Check>(dlsym(RTLD_NEXT, "webSocketsCheck"));
    bool web_viewers = cl->screen && cl->screen->httpDir;
    if (bytes_within(cl->sock, web_viewers ? kFirstBytesMs : 0) && library_check) {
        return library_check(cl);
    }
    return TRUE;
}

namespace {

// Puts a socket into non-blocking mode; false (and the error line) on failure.
bool set_nonblocking(int sock, const char *what) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        rfbLogPerror(what);
        return false;
    }
    return true;
}

// The library closes the descriptor of a client it refuses; a socket that
// is still open after a refusal is ours to close.
void close_if_open(int sock) {
    if (fcntl(sock, F_GETFD) >= 0) close(sock);
}

// Hands a connected descriptor to the library. The name the new-client hook
// (and the access rules) should see is passed in ipv6_client_ip_str for the
// duration of the call; the client keeps its own copy in host.
rfbClientPtr new_client_named(int sock, const char *name, bool start) {
    if (!screen) return nullptr;
    free(ipv6_client_ip_str);
    ipv6_client_ip_str = name ? strdup(name) : nullptr;
    rfbClientPtr cl = create_new_client(sock, start ? 1 : 0);
    free(ipv6_client_ip_str);
    ipv6_client_ip_str = nullptr;
    if (!cl) return nullptr;
    if (name && (!cl->host || strcmp(cl->host, name))) {
        free(cl->host);
        cl->host = strdup(name);
    }
    return cl;
}

}  // namespace

int rfbListenOnUnixSocket(const char *path, rfbScreenInfoPtr s) {
    if (s) {
        if (s->socketState != RFB_SOCKET_READY) {
            rfbLog("rfbScreen is not in RFB_SOCKET_READY state.\n");
            return -1;
        }
        if (s->inetdSock >= 0) {
            rfbLog("Cannot have inetdSock and listenSock simultaneously.\n");
            return -1;
        }
    }
    // 104 bytes with the terminating zero: the smallest socket address any
    // of our platforms has, so that a path that works here works everywhere.
    constexpr size_t max_path = 103;
    sockaddr_un addr{};
    if (!path || !*path || strlen(path) > max_path) {
        rfbLog("rfbListenOnUnixSocket: invalid filename '%s'.\n", path ? path : "null");
        return -1;
    }
    // An old socket left at the path is replaced; anything else there (a
    // file, a directory, a symbolic link) is somebody's data and stays.
    struct stat sb;
    if (lstat(path, &sb) == 0) {
        if (!S_ISSOCK(sb.st_mode)) {
            rfbLog("rfbListenOnUnixSocket: refusing to replace non-socket file '%s'.\n", path);
            return -1;
        }
        unlink(path);
    }
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    if (sock < 0) {
        rfbLogPerror("rfbListenOnUnixSocket: socket failed");
        return -1;
    }
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    // Only the owner may connect: the socket file is made without group or
    // other permissions.
    mode_t old_mask = umask(077);
    int rc = bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old_mask);
    if (rc < 0) {
        rfbLogPerror("rfbListenOnUnixSocket: bind failed");
        close(sock);
        return -1;
    }
    if (listen(sock, 32) < 0) {
        rfbLogPerror("rfbListenOnUnixSocket: listen failed");
        close(sock);
        unlink(path);
        return -1;
    }
    if (!s) return sock;
    if (s->listenSock >= 0) {
        FD_CLR(s->listenSock, &s->allFds);
        close(s->listenSock);
        rfbLog("Switched to listening on Unix Socket: %s\n", path);
    } else {
        rfbLog("Listening on Unix Socket: %s\n", path);
    }
    s->listenSock = sock;
    FD_SET(sock, &s->allFds);
    if (s->maxFd < sock) s->maxFd = sock;
    return sock;
}

int rfbAcceptUnixSocket(int listen_sock) {
    int sock = accept(listen_sock, nullptr, nullptr);
    if (sock < 0) rfbLogPerror("rfbAcceptUnixSocket: accept failed");
    return sock;
}

int listen_unix(const char *path) {
    int fd = rfbListenOnUnixSocket(path, nullptr);
    rfbLog("listening on unix socket: %s fd=%d\n", path ? path : "null", fd);
    return fd;
}

int accept_unix(int listen_sock) {
    int fd = rfbAcceptUnixSocket(listen_sock);
    rfbLog("accept_unix: rfbAcceptUnixSocket(%d) returned fd=%d\n", listen_sock, fd);
    return fd;
}

namespace {

// One IPv6 connection accepted and set up like the library sets up its own;
// -1 when it could not be (the connection is dropped).
int accept_ipv6(int listen_fd, char **ip) {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    int sock = accept(listen_fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (sock < 0) {
        rfbLogPerror("check_ipv6_listen: accept");
        return -1;
    }
    if (!set_nonblocking(sock, "check_ipv6_listen: fcntl")) {
        close(sock);
        return -1;
    }
    int one = 1;
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
        rfbLogPerror("check_ipv6_listen: setsockopt");
        close(sock);
        return -1;
    }
    if (ip) *ip = ipv6_getipaddr(reinterpret_cast<sockaddr *>(&addr), len);
    return sock;
}

void ipv6_rfb_connection() {
    char *ip = nullptr;
    int sock = accept_ipv6(ipv6_listen_fd, &ip);
    if (sock < 0) return;
    if (!admit(sock, "check_ipv6_listen")) {
        free(ip);
        return;
    }
    if (!ip) ip = strdup("unknown");
    // Under -threads the viewer gets its own thread, as one on the IPv4
    // listener does; without threads the flag changes nothing.
    rfbClientPtr cl = new_client_named(sock, ip, true);
    if (!cl) {
        close_if_open(sock);
    } else {
        // The hook has already named the client by this text.
        rfbLog("ipv6 client: old client name: '%s'\n", cl->host);
        rfbLog("ipv6 client: %s\n", cl->host);
    }
    free(ip);
}

void ipv6_http_connection() {
    int sock = accept_ipv6(ipv6_http_fd, nullptr);
    if (sock < 0) return;
    rfbLog("check_ipv6_listen: setting httpSock to %d\n", sock);
    screen->httpSock = sock;
    if (screen->httpListenSock < 0) {
        rfbLog("check_ipv6_listen: no httpListenSock, calling rfbHttpCheckFds()\n");
        screen->httpListenSock = ipv6_http_fd;
        mirror_http_listener();
        rfbHttpCheckFds(screen);
        screen->httpListenSock = -1;
        mirror_http_listener();
    }
}

}  // namespace

void check_ipv6_listen(long) {
    if (!ipv6_listen || noipv6 || !screen) return;
    if (ipv6_listen_fd < 0 && ipv6_http_fd < 0) return;
    bool rfb_ready = !nothing_arrived_just_now() && readable_now(ipv6_listen_fd);
    bool http_ready = screen->httpSock < 0 && readable_now(ipv6_http_fd);
    if (rfb_ready) ipv6_rfb_connection();
    if (http_ready) ipv6_http_connection();
}

void check_unix_sock(long) {
    if (!unix_sock) return;
    if (unix_sock_fd < 0) {
        if (strncmp(unix_sock, "fd=", 3)) return;   // the screen's own listener is the Unix one
        int fd = !strcmp(unix_sock, "fd=0") ? 0 : atoi(unix_sock + 3);
        if (fd < 0 || (fd == 0 && strcmp(unix_sock, "fd=0"))) {
            rfbLog("invalid fd=n unixsock: %s\n", unix_sock);
            clean_up_exit(1);
        }
        rfbLog("unixsock: connecting to client on preexisting fd=%d\n", fd);
        rfbLog("unixsock: F_GETFL(%d):  0x%x\n", fd, fcntl(fd, F_GETFL));
        char *label = unix_peer_label(fd);
        rfbClientPtr cl = new_client_named(fd, label, true);
        free(label);
        if (!cl) {
            rfbLog("unixsock: error creating fd=%d client.\n", fd);
            clean_up_exit(1);
        }
        free(unix_sock);
        unix_sock = nullptr;
        return;
    }
    if (nothing_arrived_just_now() || !readable_now(unix_sock_fd)) return;
    int sock = accept_unix(unix_sock_fd);
    if (sock < 0 || !admit(sock, "check_unix_sock")) return;
    if (!set_nonblocking(sock, "check_unix_sock: fcntl")) {
        close(sock);
        return;
    }
    char *label = unix_peer_label(sock);
    rfbClientPtr cl = new_client_named(sock, label, true);
    free(label);
    if (!cl) {
        close_if_open(sock);
        return;
    }
    rfbLog("unix sock client: %s\n", cl->host ? cl->host : "");
}

// -listen names an IPv4 interface; an IPv6 listener on every interface
// next to it would open the server far wider than asked. The loopback
// interface has an IPv6 twin; any other address has none that we could
// know, so there is no IPv6 listener unless -listen6 names one.
int listen6_within_listen(int port) {
    if (listen_str6 && *listen_str6) return listen6(port);
    // -listen reaches the server library, which keeps it as the interface.
    in_addr_t iface = screen ? ntohl(screen->listenInterface) : INADDR_ANY;
    bool named = listen_str && *listen_str && strcmp(listen_str, "any");
    bool loopback = (named && !strcmp(listen_str, "localhost")) || (iface >> 24) == 127;
    if (loopback) {
        char *saved = listen_str6;
        listen_str6 = const_cast<char *>("localhost");
        int fd = listen6(port);
        listen_str6 = saved;
        return fd;
    }
    if (iface != INADDR_ANY) {
        char text[INET_ADDRSTRLEN] = "";
        in_addr a{htonl(iface)};
        inet_ntop(AF_INET, &a, text, sizeof text);
        rfbLog("-listen %s: no IPv6 listener (use -listen6 to give one).\n", text);
        return -1;
    }
    return listen6(port);
}
