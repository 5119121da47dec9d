// Start-up announcements: where to connect, for people (standard error)
// and for wrapper scripts (the PORT= lines, the -flag and -rmflag files).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "control/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "ssl/settings.h"

namespace {

// Both this and enc_mode are false while enc_str is null, so neither is the negation of the other;
// callers test the null case separately.
bool enc_none() { return enc_str && !strcmp(enc_str, "none"); }
bool enc_mode() { return enc_str && strcmp(enc_str, "none"); }

// The host to name: the interface when one was given, else this machine.
std::string announce_host(const char *iface) {
    // Null, an empty string and "any" name no single interface, so they fall through to the
    // machine's own name. If that is missing too, the result is empty and the announcers print
    // nothing.
    if (iface && *iface && strcmp(iface, "any")) return iface;
    char *h = this_host();
    std::string s = h ? h : "";
    free(h);
    return s;
}

// Files named on the command line are written without following a
// symbolic link planted at their path.
bool write_file_nofollow(const char *path, const std::string &text) {
    // O_NOFOLLOW guards only the last path component; links in parent directories are still
    // followed.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // A short write counts as failure, although the truncated file then stays behind with partial
    // text.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// lstat looks at the link itself, so even a dangling symbolic link counts as existing and
// write_pid_file leaves it alone unless "create:" was given.
bool path_exists(const char *path) {
    struct stat sb;
    return lstat(path, &sb) == 0;
}

bool rm_flagfile_written = false;   // the pid file is ours to rewrite

void write_port_lines() {
    FILE *out = stdout;
    // When the socket is descriptor 0 or 1, standard output may carry viewer traffic, so the port
    // lines go to standard error.
    if (unix_sock0 && (!strcmp(unix_sock0, "fd=0") || !strcmp(unix_sock0, "fd=1"))) out = stderr;
    fprintf(out, "PORT=%d\n", screen->port);
    // The stunnel port takes precedence: with port 5900 and stunnel_port 5901 the output is
    // PORT=5900, then SSLPORT=5901. With enc_str "none" and no stunnel port, only PORT is printed.
    if (stunnel_port) fprintf(out, "SSLPORT=%d\n", stunnel_port);
    else if (use_openssl && !enc_str) fprintf(out, "SSLPORT=%d\n", screen->port);
    else if (use_openssl && enc_mode()) fprintf(out, "ENCPORT=%d\n", screen->port);
    // Standard output is fully buffered on a pipe, so without the flush a waiting script would not
    // see the lines yet.
    fflush(out);
}

// The key here is SSL_PORT, unlike SSLPORT in write_port_lines, and it appears only for a stunnel
// port. Scripts depend on the exact spelling of each.
void write_flag_file() {
    if (!flagfile) return;
    std::string text = "PORT=" + std::to_string(screen->port) + "\n";
    if (stunnel_port) text += "SSL_PORT=" + std::to_string(stunnel_port) + "\n";
    if (!write_file_nofollow(flagfile, text)) rfbLog("could not open flag file: %s\n", flagfile);
}

void write_pid_file() {
    if (!rm_flagfile) return;
    bool create = false;
    if (!strncmp(rm_flagfile, "create:", 7)) {
        // The global itself moves past the prefix, "create:/tmp/f" becoming "/tmp/f", so that
        // rmflag_after_fork later opens the bare path. The pointer may no longer be the start of
        // its allocation and must not be freed.
        rm_flagfile += 7;
        create = true;
    }
    if (!strncmp(rm_flagfile, "nocreate:", 9)) {
        rm_flagfile += 9;
        return;
    }
    // Without "create:" an existing file is left untouched and rm_flagfile_written stays false,
    // which also stops the rewrite after the fork.
    if (create || !path_exists(rm_flagfile)) {
        rm_flagfile_written =
            write_file_nofollow(rm_flagfile, std::to_string(static_cast<int>(getpid())) + "\n");
    }
}

}  // namespace

void do_mention_java_urls() {
    if (quiet || !screen) return;
    if (screen->httpListenSock >= 0 && screen->httpPort) {
        rfbLog("\n");
        rfbLog("The URLs printed out below ('Java ... viewer URL') can\n");
        rfbLog("be used for Java enabled Web browser connections.\n");
        if (!stunnel_port && enc_none()) {
            rfbLog("\n");
            return;
        }
        if (use_openssl || stunnel_port) {
            static const char *const more[] = {
                "Here are some additional possibilities:\n",
                "\n",
                "https://host:port/proxy.vnc (MUST be used if Web Proxy used)\n",
                "\n",
                "https://host:port/ultra.vnc (Use UltraVNC Java Viewer)\n",
                "https://host:port/ultraproxy.vnc (Web Proxy with UltraVNC)\n",
                "https://host:port/ultrasigned.vnc (Signed UltraVNC Filexfer)\n",
                "\n",
                "Where you replace \"host:port\" with that printed below, or\n",
                "whatever is needed to reach the host e.g. Internet IP number\n",
                "\n",
                "Append ?GET=1 to a URL for faster loading or supply:\n",
                "-env TAVELO_EXTRA_HTTPS_PARAMS='?GET=1' to cmdline.\n",
            };
            for (const char *l : more) rfbLog("%s", l);
        }
    }
    rfbLog("\n");
}

void announce(int port, int ssl, char *iface) {
    std::string host = announce_host(iface);
    if (host.empty() || remote_direct || inetd) return;
    const char *label = "The VNC desktop is:     ";
    if (ssl && !enc_str) label = "The SSL VNC desktop is: ";
    else if (ssl && enc_mode()) label = "The ENC VNC desktop is: ";
    // Port 5901 becomes display 1, while 443 is below the base and stays 443.
    int display = port >= 5900 ? port - 5900 : port;
    // This overwrites the global name, so after a second call for the stunnel port that later name
    // is the one that remains.
    snprintf(vnc_desktop_name, sizeof vnc_desktop_name, "%s:%d", host.c_str(), display);
    if (avahi) {
        avahi_initialise();
        avahi_advertise(vnc_desktop_name, host.c_str(), port);
        usleep(1000 * 1000);
    }
    fprintf(stderr, "\n%s %s\n", label, vnc_desktop_name);
    if (quiet) return;
    // A viewer may read a small number after one colon as a display, so port 443 is also given as
    // host::443. From 6000 up the display form is unusual: 6001 shows as host:101, with the port
    // forms as aliases.
    if (port < 5900) {
        rfbLog("possible alias:    %s::%d\n", host.c_str(), port);
    } else if (port >= 6000) {
        rfbLog("possible aliases:  %s:%d, %s::%d\n", host.c_str(), port, host.c_str(), port);
    }
}

void announce_http(int port, int mode, char *iface, const char *extra) {
    const char *label;
    // This test comes before mode, so even a mode 1 call prints plain http when encryption is
    // "none" and stunnel is off.
    if (enc_none() && !use_stunnel) label = "Java viewer URL:         http";
    else if (mode == 1) label = "Java SSL viewer URL:     https";
    else if (mode == 2) label = "Java SSL viewer URL:     http";
    else label = "Java viewer URL:         http";
    std::string host = announce_host(iface);
    // The label's tail doubles as the URL scheme, so any new label must end in "http" or "https"
    // with nothing after it.
    bool plain_http = strcmp(label + strlen(label) - 5, "https") != 0;
    if (plain_http && getenv("TAVELO_HTTP_LISTEN_LOCALHOST")) host = "localhost";
    if (host.empty() || inetd) return;
    fprintf(stderr, "%s://%s:%d/%s\n", label, host.c_str(), port, extra ? extra : "");
}

void do_announce_http() {
    if (!screen || remote_direct) return;
    if (screen->httpListenSock < 0 && ipv6_http_fd < 0) return;
    if (!screen->httpPort) return;
    if (use_openssl && !enc_none()) {
        announce_http(screen->port, 1, listen_str, "   (single port)");
        if (https_port_num >= 0) announce_http(https_port_num, 1, listen_str, "");
        announce_http(screen->httpPort, 2, listen_str, "");
    } else if (!use_stunnel) {
        announce_http(screen->httpPort, 0, listen_str, "");
        // Mode 1 still yields an http URL here, because announce_http checks for "none" first.
        if (enc_none()) announce_http(screen->port, 1, nullptr, "   (single port)");
    } else {
        std::string extra = stunnel_port ? "?PORT=" + std::to_string(stunnel_port) : "";
        announce_http(screen->httpPort, 2, listen_str, extra.c_str());
        if (stunnel_http_port > 0) announce_http(stunnel_http_port, 1, nullptr, extra.c_str());
        if (enc_none()) {
            extra += "   (single port)";
            announce_http(stunnel_port, 1, nullptr, extra.c_str());
        }
    }
}

void set_vnc_desktop_name() {
    // This placeholder survives each early return below. Under inetd the name set next survives as
    // well, since announce returns before changing it.
    snprintf(vnc_desktop_name, sizeof vnc_desktop_name, "unknown");
    if (inetd) {
        char *h = this_host();
        snprintf(vnc_desktop_name, sizeof vnc_desktop_name, "%s/inetd-no-further-clients", h ? h : "");
        free(h);
    }
    if (remote_direct || !screen || !screen->port) return;
    // The hints speak of URLs "printed out below", so they must come before do_announce_http.
    do_mention_java_urls();
    announce(screen->port, use_openssl ? 1 : 0, listen_str);
    if (stunnel_port) announce(stunnel_port, 1, nullptr);
    do_announce_http();
    fflush(stderr);
    // Under inetd standard output is normally the viewer's connection, and port lines would
    // corrupt the protocol stream.
    if (!inetd) {
        write_port_lines();
        write_flag_file();
        write_pid_file();
    }
    fflush(stderr);
    fflush(stdout);
}

// After -bg the process that wrote the pid file has exited; the file must
// name the daemon that goes on serving (and that removes it at exit).
void rmflag_after_fork() {
    // The flag and the stripped path are inherited across the fork, so this relies on
    // write_pid_file having run in the parent first.
    if (!rm_flagfile || !rm_flagfile_written) return;
    write_file_nofollow(rm_flagfile, std::to_string(static_cast<int>(getpid())) + "\n");
}
