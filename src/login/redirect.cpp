// Relaying the one waiting viewer to another VNC server: the server does no
// VNC itself, it accepts the viewer (plain or through its TLS front end),
// connects to the target and copies bytes both ways until either side ends.

#include "login/login.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "login/sessions.h"
#include "ssl/ssl.h"

namespace {

void vnc_redirect_timeout(int) {
    static const char msg[] = "timeout: no clients connected.\n";
    ssize_t ignored = write(2, msg, sizeof msg - 1);
    (void)ignored;
    _exit(0);
}

// Serves the Java viewer's downloads while the VNC port waits for the viewer.
pid_t start_http_keeper() {
    if (!screen || screen->httpListenSock < 0) return 0;
    pid_t pid = fork();
    if (pid < 0) {
        // Without a keeper the viewer can still connect; only the downloads
        // are gone.
        rfbLogPerror("fork");
        return 0;
    }
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        if (screen->listenSock >= 0) close(screen->listenSock);
        screen->listenSock = -1;
        for (;;) {
            rfbHttpCheckFds(screen);
            usleep(10 * 1000);
        }
    }
    close(screen->httpListenSock);
    // -2 tells the TLS process that an HTTP server exists.
    screen->httpListenSock = -2;
    usleep(500 * 1000);
    return pid;
}

void stop_http_keeper(pid_t pid) {
    if (pid <= 0) return;
    rfbLog("wait_for_client: kill TERM: %d\n", static_cast<int>(pid));
    kill(pid, SIGTERM);
    for (int k = 0; k < 2; k++) {
        sleep(1);
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) return;
    }
    // A keeper that ignored SIGTERM must not outlive the relay.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

bool relay_pending = false;   // accept_openssl is handing over a channel
volatile int relay_server_fd = -1;

// The relay's other half tells this one with SIGTERM that the viewer has
// gone: the server side is shut down, so that the read waiting on it ends
// and this process, too, leaves through the orderly exit.
void relay_term(int) {
    if (relay_server_fd >= 0) shutdown(relay_server_fd, SHUT_RDWR);
}

// The TLS front end shakes hands in a process of its own; its plain
// channel arrives when the server looks at its listeners and helpers.
void accept_tls_viewer() {
    while (vnc_redirect_sock < 0) {
        if (shut_down) clean_up_exit(0);
        check_openssl();
        usleep(10 * 1000);
    }
}

}  // namespace

bool vnc_redirect_take_channel(int fd) {
    if (!vnc_redirect || !relay_pending) return false;
    vnc_redirect_sock = fd;
    return true;
}

void vnc_redirect_loop(char *early, int *early_n) {
    *early_n = 0;
    if (unixpw) {
        rfbLog("wait_for_client: -unixpw and Xvnc.redirect not allowed\n");
        clean_up_exit(1);
    }
    if (client_connect) {
        rfbLog("wait_for_client: -connect and Xvnc.redirect not allowed\n");
        clean_up_exit(1);
    }
    relay_pending = true;
    if (inetd) {
        if (use_openssl) {
            accept_openssl(OPENSSL_INETD, -1);
        } else {
            // The inetd connection itself is the viewer's stream.
            vnc_redirect_sock = dup(0);
        }
    } else {
        pid_t keeper = start_http_keeper();
        int timeout = first_conn_timeout < 0 ? -first_conn_timeout : first_conn_timeout;
        if (timeout) {
            signal(SIGALRM, vnc_redirect_timeout);
            alarm(static_cast<unsigned>(timeout));
        }
        if (!use_openssl) {
            if (!screen || screen->listenSock < 0) {
                rfbLog("wait_for_client: Xvnc.redirect not listening... sock=%d port=%d\n",
                       screen ? screen->listenSock : -1, screen ? screen->port : -1);
                clean_up_exit(1);
            }
            vnc_redirect_sock = accept(screen->listenSock, nullptr, nullptr);
        } else {
            accept_tls_viewer();
        }
        alarm(0);
        stop_http_keeper(keeper);
    }
    if (vnc_redirect_sock < 0) {
        relay_pending = false;
        rfbLog("wait_for_client: vnc_redirect failed.\n");
        clean_up_exit(1);
    }
    if (use_openssl && !inetd) {
        // A viewer that only fetched the certificate leaves at once; the
        // real connection follows.
        usleep(300 * 1000);
        pollfd p{vnc_redirect_sock, POLLIN, 0};
        int n = poll(&p, 1, 200);
        rfbLog("wait_for_client: vnc_redirect nfds: %d\n", n);
        if (n > 0) {
            ssize_t got = read(vnc_redirect_sock, early, 1);
            if (got == 1) {
                *early_n = 1;
            } else {
                close(vnc_redirect_sock);
                vnc_redirect_sock = -1;
                rfbLog("wait_for_client: waiting for 2nd connection (Fetch Cert?)\n");
                relay_pending = true;
                accept_tls_viewer();
                if (vnc_redirect_sock < 0) {
                    relay_pending = false;
                    rfbLog("wait_for_client: vnc_redirect failed.\n");
                    clean_up_exit(1);
                }
            }
        }
    }
    relay_pending = false;
}

void do_vnc_redirect(const std::string &host, int port, int early_n, const char *early) {
    int s = -1;
    for (int k = 0; k < 20 && s < 0; k++) {
        s = connect_tcp(host.c_str(), port);
        if (s < 0) {
            rfbLog("wait_for_client: ...\n");
            usleep(500 * 1000);
        }
    }
    if (s < 0) {
        rfbLog("wait_for_client: could not connect to a VNC Server at %s:%d\n", host.c_str(), port);
        clean_up_exit(1);
    }
    if (early_n > 0 && write(s, early, static_cast<size_t>(early_n)) != early_n) {
        rfbLogPerror("write");
    }
    rfbLog("wait_for_client: switching control to VNC Server at %s:%d\n", host.c_str(), port);
    relay_server_fd = s;
    struct sigaction sa {};
    sa.sa_handler = relay_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    raw_xfer(s, vnc_redirect_sock, vnc_redirect_sock);
}
