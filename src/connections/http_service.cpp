// The HTTP service for the viewer applet (IPv4 through the server library,
// IPv6 through a listener of our own) and the moving of the HTTP and VNC
// ports of a running server.
#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "ssl/settings.h"
#include "ssl/ssl.h"

namespace {

// Any kind of file counts, a directory as much as a program. stat follows symbolic links, so a
// link whose target is gone counts as missing.
bool exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

// Only the presence of the variable matters: an empty value or "0" switches it on too.
bool ipv4_fails() { return getenv("IPV4_FAILS") != nullptr; }

// Takes the descriptor by reference and leaves -1 in it, so a second call on the same variable
// does nothing and cannot close a number that has since been reused.
void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The program file, from its own name: absolute as given, else in the
// current directory, else on the PATH.
std::string program_path(const char *prog) {
    // An absolute name is returned unchecked; the other candidates are tested with exists().
    if (prog[0] == '/') return prog;
    char cwd[1024];
    std::string cand = std::string(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/" + prog;
    if (exists(cand)) return cand;
    const char *slash = strrchr(prog, '/');
    const char *base = slash ? slash + 1 : prog;
    const char *path = getenv("PATH");
    std::string p = path ? path : "";
    size_t start = 0;
    // The <= lets the last element, which has no ':' after it, be handled and then ends the loop.
    // For "/usr/bin:/bin" (13 characters) start goes 0, 9, 14, and 14 > 13 stops it. An empty PATH
    // skips the loop.
    while (start <= p.size() && !p.empty()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        cand = p.substr(start, end - start) + "/" + base;
        if (exists(cand)) return cand;
        start = end + 1;
    }
    // Nothing was found: the last candidate tried is returned although it does not exist, so a
    // caller still gets a directory part to work from.
    return cand;
}

// Restores -listen6 at the end of the call that changed it.
struct Listen6Override {
    // Taken when the object is made, so it must be constructed before listen_str6 is changed by
    // other means.
    char *saved = listen_str6;
    bool active = false;
    void set(const char *v) {
        active = true;
        // The text is borrowed, not copied: with a string literal, listen_str6 must be neither
        // freed nor written to while the override is active.
        listen_str6 = const_cast<char *>(v);
    }
    ~Listen6Override() {
        if (active) listen_str6 = saved;
    }
};

}  // namespace

// The library's HTTP check also tests its IPv6 HTTP listener, and a missing
// one (-1) aborts the process in the descriptor-set macros; it is given the
// IPv4 listener a second time instead, so that the check stays sound while
// IPv6 connections are taken by our own listener.
void mirror_http_listener() {
    // Both fields then hold the same descriptor, which must be closed once only. Call this after
    // every change of httpListenSock, or the second field keeps a stale number.
    if (screen) screen->httpListen6Sock = screen->httpListenSock;
}

int check_httpdir() {
    // A directory that is already set is accepted as it stands, without a look at the disk.
    if (http_dir && *http_dir) return 1;
    const char *prog = program_name ? program_name : "tavelo";
    rfbLog("check_httpdir: trying to guess httpdir... %s\n", prog);
    std::string path = program_path(prog);
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) {
        rfbLog("check_httpdir: bad program path: %s\n", path.c_str());
        rfbLog("check_httpdir: *HTTP disabled*  Use -httpdir path\n");
        return 0;
    }
    std::string dir = path.substr(0, cut);
    // With enc_str set, only use_stunnel together with http_ssl selects the "/ssl" directory;
    // without it, any one of the three settings is enough.
    bool ssl = (use_stunnel && http_ssl) || (!enc_str && (use_openssl || use_stunnel || http_ssl));
    std::string sub = ssl ? "/ssl" : "";
    // The guess is relative to the program's directory: /usr/local/bin/tavelo gives
    // /usr/local/bin/../share/tavelo/classes. The shorter ../classes is tried next, and the fixed
    // system directories come last.
    std::string cand = dir + "/../share/tavelo/classes" + sub;
    if (!exists(cand)) cand = dir + "/../classes" + sub;
    if (exists(cand)) {
        rfbLog("check_httpdir: guessed directory:\n");
        rfbLog("   %s\n", cand.c_str());
        free(http_dir);
        // http_dir owns a heap copy, which is why the old value is freed first; screen->httpDir
        // later borrows this same pointer.
        http_dir = strdup(cand.c_str());
        return 1;
    }
    static const char *const with_ssl[] = {"/usr/local/share/tavelo/classes/ssl",
                                           "/usr/share/tavelo/classes/ssl"};
    static const char *const plain[] = {"/usr/local/share/tavelo/classes", "/usr/share/tavelo/classes"};
    for (const char *d : ssl ? with_ssl : plain) {
        if (exists(d)) {
            free(http_dir);
            http_dir = strdup(d);
            return 1;
        }
    }
    rfbLog("check_httpdir: bad guess:\n");
    rfbLog("   %s\n", cand.c_str());
    rfbLog("check_httpdir: *HTTP disabled*  Use -httpdir path\n");
    return 0;
}

void rfb_http_init_sockets() {
    if (!screen) return;
    // listenInterface is also what the RFB listeners use, so the loopback address is set only for
    // this call and the saved value is put back at the end.
    in_addr_t iface = screen->listenInterface;
    if (getenv("TAVELO_HTTP_LISTEN_LOCALHOST")) {
        rfbLog("http_connections: HTTP listen on localhost only. (not HTTPS)\n");
        screen->listenInterface = htonl(INADDR_LOOPBACK);
    }
    // IPv6 is served by a listener of our own: the one the library opens
    // next to its IPv4 listener is closed again at once.
    int http6 = screen->http6Port;
    // Worked out before the library call because http6Port is copied from it on the next line. A
    // VNC port of 5900 gives 5800.
    if (!screen->httpPort) screen->httpPort = screen->port - 100;
    screen->http6Port = screen->httpPort;
    rfbHttpInitSockets(screen);
    screen->http6Port = http6;
    // The two fields may be equal from an earlier mirror_http_listener(); closing then would take
    // the IPv4 listener away.
    if (screen->httpListen6Sock >= 0 && screen->httpListen6Sock != screen->httpListenSock) {
        close(screen->httpListen6Sock);
    }
    screen->httpListen6Sock = -1;
    if (noipv4 || ipv4_fails()) {
        if (ipv4_fails()) rfbLog("TESTING: IPV4_FAILS for rfb_http_init_sockets()\n");
        // The library call has opened an IPv4 listener even when none is wanted, so it is closed
        // afterwards. The mirroring has to follow this, so that it copies the final value.
        close_fd(screen->httpListenSock);
    }
    mirror_http_listener();
    screen->listenInterface = iface;
}

void http_connections(int on, bool fatal) {
    if (!screen) return;
    if (!on) {
        rfbLog("http_connections: turning off http service.\n");
        close_fd(screen->httpListenSock);
        mirror_http_listener();
        // A null httpDir marks the service as off: reset_httpport() then returns at once, and
        // webSocketsCheck() no longer waits for a browser's first bytes.
        screen->httpDir = nullptr;
        close_fd(ipv6_http_fd);
        return;
    }
    rfbLog("http_connections: turning on http service.\n");
    if (inetd && screen->httpPort == 0) {
        int port = find_free_port(5800, 5850);
        rfbLog("http_connections: port=%d.\n", port);
        // When no port in the range is free, httpPort stays 0 and rfb_http_init_sockets() derives
        // it from the VNC port.
        if (port) screen->httpPort = port;
    }
    // The library opens its HTTP sockets only while this flag is false, so it must be cleared
    // before each new attempt.
    screen->httpInitDone = FALSE;
    if (!check_httpdir()) return;
    screen->httpDir = http_dir;
    rfb_http_init_sockets();
    // Declared at function level so that the override lasts over both listen6_within_listen()
    // calls below and ends on every return.
    Listen6Override l6;
    if (getenv("TAVELO_HTTP_LISTEN_LOCALHOST")) l6.set("localhost");
    int fd6 = -1;
    if (screen->httpPort && screen->httpListenSock < 0) {
        rfbLog("http_connections: failed to listen on http port: %d\n", screen->httpPort);
        // Without an IPv4 listener the service survives only if an IPv6 one opens. The descriptor
        // is kept in fd6, so the block below does not try to bind the same port twice.
        if (!ipv6_listen || (fd6 = listen6_within_listen(screen->httpPort)) < 0) {
            if (fatal) clean_up_exit(1);
            rfbLog("http_connections: http service stays off.\n");
            screen->httpDir = nullptr;
            return;
        }
        rfbLog("http_connections: trying IPv6 only mode.\n");
    }
    if (ipv6_listen && screen->httpPort > 0) {
        if (fd6 < 0) fd6 = listen6_within_listen(screen->httpPort);
        close_fd(ipv6_http_fd);
        ipv6_http_fd = fd6;
        if (ipv6_http_fd >= 0) {
            rfbLog("http_connections: Listening %s on IPv6 port %d (socket %d)\n",
                   screen->httpListenSock < 0 ? "only" : "also", screen->httpPort, ipv6_http_fd);
        }
    }
}

void reset_httpport(int old_port, int new_port) {
    if (!screen || !screen->httpDir) return;
    if (inetd) {
        rfbLog("reset_httpport: cannot set httpport: %d in inetd.\n", new_port);
        return;
    }
    if (new_port < 0) {
        rfbLog("reset_httpport: invalid httpport: %d\n", new_port);
        return;
    }
    // Passing -1 as old_port gets past this test, so the listeners are reopened even on the port
    // already in use; the log then shows the new port on both sides of the arrow.
    if (new_port == old_port) {
        rfbLog("reset_httpport: unchanged httpport: %d\n", new_port);
        return;
    }
    close_fd(screen->httpListenSock);
    mirror_http_listener();
    screen->httpPort = new_port;
    screen->httpInitDone = FALSE;
    rfbLog("reset_httpport: setting httpport %d -> %d.\n", old_port == -1 ? new_port : old_port, new_port);
    if (noipv4 || ipv4_fails()) {
        if (ipv4_fails()) rfbLog("TESTING: IPV4_FAILS for reset_httpport()\n");
    } else if (new_port) {
        // Not called for port 0, which it would turn into the VNC port minus 100. Port 0 therefore
        // leaves both HTTP listeners closed.
        rfb_http_init_sockets();
    }
    if (new_port && screen->httpListenSock < 0) {
        rfbLog("reset_httpport: failed to listen on http port: %d\n", new_port);
    }
    close_fd(ipv6_http_fd);
    if (ipv6_listen && new_port > 0) {
        ipv6_http_fd = listen6_within_listen(new_port);
        rfbLog("reset_httpport: ipv6_http_fd: %d  port: %d\n", ipv6_http_fd, new_port);
    }
}

// Closes the RFB listeners and opens them again on `port`; true when at
// least one of them listens afterwards.
static bool relisten_rfb(int port) {
    if (screen->listenSock >= 0) {
        // Must come before the close and the -1: the macro needs the valid number, and a closed
        // number left in the set would make select() fail.
        FD_CLR(screen->listenSock, &screen->allFds);
        close(screen->listenSock);
        screen->listenSock = -1;
    }
    if (noipv4 || ipv4_fails()) {
        if (ipv4_fails()) rfbLog("TESTING: IPV4_FAILS for reset_rfbport()\n");
    } else {
        int s = listen_tcp(port, screen->listenInterface, 0);
        if (s >= 0) {
            // select() looks only at descriptors up to maxFd, so it is raised for a higher number;
            // it is not lowered when a listener closes.
            if (s > screen->maxFd) screen->maxFd = s;
            FD_SET(s, &screen->allFds);
            screen->listenSock = s;
        }
    }
    close_fd(ipv6_listen_fd);
    if (ipv6_listen && port > 0) {
        ipv6_listen_fd = listen6_within_listen(port);
        rfbLog("reset_rfbport: ipv6_listen_fd: %d  port: %d\n", ipv6_listen_fd, port);
    }
    return screen->listenSock >= 0 || ipv6_listen_fd >= 0;
}

void reset_rfbport(int old_port, int new_port) {
    if (inetd) {
        rfbLog("reset_rfbport: cannot set rfbport: %d in inetd.\n", new_port);
        return;
    }
    if (!screen) {
        rfbLog("reset_rfbport: no screen.\n");
        return;
    }
    if (new_port < 0) {
        rfbLog("reset_rfbport: invalid rfbport: %d\n", new_port);
        return;
    }
    if (new_port == old_port) {
        rfbLog("reset_rfbport: unchanged rfbport: %d\n", new_port);
        return;
    }
    rfbLog("reset_rfbport: setting rfbport %d -> %d.\n", old_port == -1 ? new_port : old_port, new_port);
    screen->port = new_port;
    // With TLS the listeners are openssl_sock and openssl_sock6, reopened by openssl_port(), so
    // relisten_rfb() and the return to the old port are not used here.
    if (use_openssl) {
        openssl_port(1);
        if (openssl_sock >= 0 || openssl_sock6 >= 0) set_vnc_desktop_name();
        else rfbLog("reset_rfbport: warning could not listen on port: %d\n", screen->port);
        if (https_port_num >= 0) https_port(1);
        return;
    }
    if (relisten_rfb(screen->port)) {
        set_vnc_desktop_name();
        return;
    }
    rfbLog("reset_rfbport: warning could not listen on port: %d\n", screen->port);
    // A port that cannot be had must not leave the server reachable nowhere:
    // go back to the one it listened on before.
    if (old_port > 0 && old_port != new_port) {
        screen->port = old_port;
        if (relisten_rfb(old_port)) {
            rfbLog("reset_rfbport: staying on rfbport %d.\n", old_port);
            set_vnc_desktop_name();
        }
    }
}
