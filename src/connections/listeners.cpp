// The listeners polled from the event pumps: the server's own TCP sockets,
// and the extra IPv6 and Unix-domain ones.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

#include "connections/connections.h"
#include "framebuffer/settings.h"

namespace {

bool readable_now(int fd) {
    if (fd < 0 || fd >= FD_SETSIZE) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(fd, &fds);
    timeval tv{0, 0};
    return select(fd + 1, &fds, nullptr, nullptr, &tv) > 0;
}

void hand_to_server(int sock) {
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        rfbLogPerror("accept_tcp_clients: fcntl");
        close(sock);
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
    rfbNewClient(screen, sock);
}

}  // namespace

// The library's own accept path counts every possible descriptor number
// (up to the open-file limit, 20000 and more on some machines) before each
// accept, which costs a viewer a tenth of a second per connection. The
// pending connections are taken here instead, with the same socket set-up.
void accept_tcp_clients() {
    if (!screen) return;
    for (int fd : {screen->listenSock, screen->listen6Sock}) {
        while (readable_now(fd)) {
            int sock = accept(fd, nullptr, nullptr);
            if (sock < 0) break;
            hand_to_server(sock);
        }
    }
}

// Before the first RFB byte the library waits 100 ms on every new viewer to
// see whether it speaks WebSockets first, and a VNC viewer never does: it
// waits for the server's version line. The wait is the library's, reached
// through its exported symbol, so this definition takes its place. A peer
// that has already sent something still gets the library's own check.
extern "C" rfbBool webSocketsCheck(rfbClientPtr cl) {
    using Check = rfbBool (*)(rfbClientPtr);
    static Check library_check = reinterpret_cast<Check>(dlsym(RTLD_NEXT, "webSocketsCheck"));
    char byte;
    ssize_t n = recv(cl->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 && library_check) return library_check(cl);
    return TRUE;
}

void check_ipv6_listen(long) {}
void check_unix_sock(long) {}
