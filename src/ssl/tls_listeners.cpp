// The TLS and HTTPS listening ports and the main loop's polls of them.

#include "ssl/ssl.h"

#include <sys/select.h>
#include <unistd.h>

#include <ctime>

#include <rfb/rfb.h>

#include "core/core.h"
#include "framebuffer/settings.h"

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
};

// Hands at most one waiting connection per socket to accept_openssl, no
// more often than every half second.
void poll_listeners(double &last_check, const Listener *ls, int n) {
    double now = dnow();
    if (now < last_check + 0.5) return;
    last_check = now;
    for (int i = 0; i < n; i++) {
        if (!pending(*ls[i].sock)) continue;
        rfbLog("%s", ls[i].message);
        accept_openssl(ls[i].mode, -1);
    }
}

}  // namespace

int openssl_port(int restart) {
    if (!screen) {
        rfbLog("openssl_port: no screen!\n");
        clean_up_exit(1);
    }
    if (inetd) return 0;
    // Every viewer has to pass through a TLS process: the library must not
    // accept plain connections on the VNC port itself.
    if (!restart && screen->listenSock >= 0 && screen->port > 0) rfbShutdownSockets(screen);
    rfbLog("openssl_port: TLS listening is not available in this build; not listening on port %d.\n",
           screen->port);
    return 0;
}

int https_port(int restart) {
    if (https_port_num < 0) return 0;
    if (!screen) {
        rfbLog("https_port: no screen!\n");
        clean_up_exit(1);
    }
    if (!screen->httpDir) return 0;
    rfbLog("https_port: HTTPS listening is not available in this build.\n");
    return 0;
}

void check_openssl() {
    static double last_check = 0.0;
    static time_t last_waitall = 0;
    if (!use_openssl) return;
    time_t now = time(nullptr);
    if (now > last_waitall + 120) {
        last_waitall = now;
        ssl_helper_pid(0, -2);
    }
    const Listener ls[] = {{&openssl_sock, "SSL: accept_openssl(OPENSSL_VNC)\n", OPENSSL_VNC},
                           {&openssl_sock6, "SSL: accept_openssl(OPENSSL_VNC6)\n", OPENSSL_VNC6}};
    poll_listeners(last_check, ls, 2);
}

void check_https() {
    static double last_check = 0.0;
    if (!use_openssl || (https_sock < 0 && https_sock6 < 0)) return;
    const Listener ls[] = {{&https_sock, "SSL: accept_openssl(OPENSSL_HTTPS)\n", OPENSSL_HTTPS},
                           {&https_sock6, "SSL: accept_openssl(OPENSSL_HTTPS6)\n", OPENSSL_HTTPS6}};
    poll_listeners(last_check, ls, 2);
}

void accept_openssl(int mode, int sock) {
    // No TLS process can be started yet: a connection handed over (a reverse
    // connection) cannot be served and is closed rather than left hanging.
    if (sock >= 0) close(sock);
}
