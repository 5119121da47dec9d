// The TLS and HTTPS listening ports and the main loop's polls of them.

#include "ssl/ssl.h"

#include <arpa/inet.h>
#include <sys/select.h>
#include <unistd.h>

#include <ctime>

#include <rfb/rfb.h>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "ssl/tls_internal.h"

namespace {

// A listening socket has a connection waiting (tested without waiting).
bool pending(int sock) {
    if (sock < 0 || sock >= FD_SETSIZE) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(sock, &fds);
    struct timeval tv {};
    return select(sock + 1, &fds, nullptr, nullptr, &tv) > 0 && FD_ISSET(sock, &fds);
}

struct Listener {
    int *sock;
    const char *message;
    int mode;
    double *next_ok;   // no accept on this socket before then
};

// Hands at most one waiting connection per socket to accept_openssl; a
// socket that just gave one waits half a second before it gives the next.
// Looking costs a zero-time test, so it is done at every turn: a new
// viewer is not kept waiting for the next half second.
void poll_listeners(const Listener *ls, int n) {
    for (int i = 0; i < n; i++) {
        if (dnow() < *ls[i].next_ok || !pending(*ls[i].sock)) continue;
        *ls[i].next_ok = dnow() + 0.5;
        rfbLog("%s", ls[i].message);
        accept_openssl(ls[i].mode, -1);
    }
}

double next_vnc = 0.0, next_vnc6 = 0.0, next_https = 0.0, next_https6 = 0.0;

void close_sock(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool port_asked_for() { return got_rfbport || got_ipv6_listen; }

}  // namespace

int openssl_port(int restart) {
    static int port = -1;
    if (!screen) {
        rfbLog("openssl_port: no screen!\n");
        clean_up_exit(1);
    }
    if (inetd) {
        ssl_initialized = 1;
        return 0;
    }
    if (ipv6_listen && screen->port <= 0) {
        if (got_rfbport) {
            screen->port = got_rfbport_val;
        } else {
            int first = auto_port > 0 ? auto_port : 5900;
            screen->port = find_free_port6(first, first + 200);
        }
        rfbLog("openssl_port: reset port from 0 => %d\n", screen->port);
    }
    if (restart) {
        port = screen->port;
    } else if (screen->listenSock >= 0 && screen->port > 0) {
        // Every viewer has to pass through a TLS process: the library must
        // not accept plain connections on the VNC port itself.
        port = screen->port;
        rfbShutdownSockets(screen);
    } else if (screen->port == 0 || (screen->port > 0 && ipv6_listen)) {
        port = screen->port;
    }
    in_addr_t iface = screen->listenInterface;
    close_sock(openssl_sock);
    close_sock(openssl_sock6);

    if (port < 0) {
        rfbLog("openssl_port: could not obtain listening port %d\n", port);
        if (!port_asked_for()) rfbLog("openssl_port: if this system is IPv6-only, use the -6 option\n");
        clean_up_exit(1);
    }
    int s4 = -1, s6 = -1;
    if (port > 0) {
        s4 = listen_tcp(port, iface, 0);
        if (ipv6_listen) s6 = listen6(port);
        if (s4 < 0 && s6 >= 0) {
            rfbLog("openssl_port: Info: listening on IPv6 only.\n");
        } else if (s4 < 0) {
            if (!port_asked_for() && !ipv6_listen)
                rfbLog("openssl_port: if this system is IPv6-only, use the -6 option\n");
            rfbLog("openssl_port: could not reopen port %d\n", port);
            if (!restart) clean_up_exit(1);
        }
    }
    rfbLog("openssl_port: listen on port/sock %d/%d\n", port, s4);
    if (ipv6_listen && port > 0) {
        if (s6 < 0) s6 = listen6(port);
        if (s6 < 0) {
            ipv6_listen = 0;
        } else {
            rfbLog("openssl_port: listen on port/sock %d/%d (ipv6)\n", port, s6);
            openssl_sock6 = s6;
        }
    }
    if (!quiet && s4 >= 0) announce(port, 1, nullptr);
    openssl_sock = s4;
    openssl_port_num = port;
    ssl_initialized = 1;
    return 0;
}

int https_port(int restart) {
    if (https_port_num < 0) return 0;
    if (!screen) {
        rfbLog("https_port: no screen!\n");
        clean_up_exit(1);
    }
    if (!screen->httpDir) return 0;
    in_addr_t iface = screen->listenInterface != htonl(INADDR_ANY) ? screen->listenInterface : 0;
    if (https_port_num == 0) {
        https_port_num = find_free_port(5801, 5851);
        if (https_port_num <= 0 && ipv6_listen) https_port_num = find_free_port6(5801, 5851);
        if (https_port_num <= 0) {
            rfbLog("https_port: could not find port %d\n", https_port_num);
            clean_up_exit(1);
        }
    }
    close_sock(https_sock);
    close_sock(https_sock6);
    int s4 = listen_tcp(https_port_num, iface, 0);
    if (s4 < 0) {
        rfbLog("https_port: could not open port %d\n", https_port_num);
        if (ipv6_listen) https_sock6 = listen6(https_port_num);
        if (https_sock6 < 0 && !restart) clean_up_exit(1);
        rfbLog("https_port: trying IPv6 only mode.\n");
    }
    rfbLog("https_port: listen on port/sock %d/%d\n", https_port_num, s4);
    https_sock = s4;
    if (ipv6_listen) {
        if (https_sock6 < 0) https_sock6 = listen6(https_port_num);
        if (https_sock6 >= 0) {
            rfbLog("https_port: listen on port/sock %d/%d (ipv6)\n", https_port_num, https_sock6);
        } else if (https_sock < 0) {
            rfbLog("https_port: could not listen on either IPv4 or IPv6.\n");
            if (!restart) clean_up_exit(1);
        }
    }
    return 0;
}

void check_openssl() {
    static time_t last_waitall = 0;
    if (!use_openssl) return;
    time_t now = time(nullptr);
    if (now > last_waitall + 120) {
        last_waitall = now;
        ssl_helper_pid(0, -2);
    }
    // Helpers still proving themselves are looked at every turn: none of
    // them may hold the loop while its peer takes its time.
    poll_pending_helpers();
    const Listener ls[] = {{&openssl_sock, "SSL: accept_openssl(OPENSSL_VNC)\n", OPENSSL_VNC, &next_vnc},
                           {&openssl_sock6, "SSL: accept_openssl(OPENSSL_VNC6)\n", OPENSSL_VNC6, &next_vnc6}};
    poll_listeners(ls, 2);
}

void check_https() {
    if (!use_openssl || (https_sock < 0 && https_sock6 < 0)) return;
    const Listener ls[] = {{&https_sock, "SSL: accept_openssl(OPENSSL_HTTPS)\n", OPENSSL_HTTPS, &next_https},
                           {&https_sock6, "SSL: accept_openssl(OPENSSL_HTTPS6)\n", OPENSSL_HTTPS6, &next_https6}};
    poll_listeners(ls, 2);
}

void tls_wake_fds(fd_set *fds, int *maxfd) {
    if (!use_openssl) return;
    auto add = [&](int fd) {
        if (fd < 0 || fd >= FD_SETSIZE) return;
        FD_SET(fd, fds);
        if (fd > *maxfd) *maxfd = fd;
    };
    double now = dnow();
    // A socket that may not give a connection yet would only end every
    // sleep at once.
    const struct { int fd; double next_ok; } socks[] = {
        {openssl_sock, next_vnc}, {openssl_sock6, next_vnc6}, {https_sock, next_https}, {https_sock6, next_https6}};
    for (const auto &l : socks) {
        if (now >= l.next_ok) add(l.fd);
    }
    pending_helper_fds(add);
}
