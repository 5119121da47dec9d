// The TLS helper process: one per TLS connection, forked by accept_openssl.
// It connects back to the server through the private channel, negotiates
// and does the TLS handshake, proves itself with the cookie, tells HTTPS
// requests from VNC viewers, and then only relays bytes.

#include "ssl/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "connections/connections.h"
#include "core/core.h"
#include "core/log_stamps.h"
#include "framebuffer/fb_modes.h"
#include "framebuffer/settings.h"
#include "framebuffer/tiles.h"
#include "ssl/tls_internal.h"

namespace tls_conn {
namespace {

// Sent when an HTTPS GET turns into a VNC connection through a reverse proxy: the same session
// stays open afterwards, so the reply keeps the connection alive. kCloseReply answers a mere
// check, after which the helper ends. Neither has a body; the blank line finishes it.
const char kKeepAliveReply[] =
    "HTTP/1.0 200 OK\r\nContent-Type: octet-stream\r\nConnection: Keep-Alive\r\n"
    "VNC-Server: tavelo\r\nPragma: no-cache\r\n\r\n";
const char kCloseReply[] =
    "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: octet-stream\r\n"
    "VNC-Server: tavelo\r\nPragma: no-cache\r\n\r\n";

// The library's own logger takes a lock that another thread of the server
// may have held at the fork; the helper logs without it, in the same form.
void helper_log(const char *format, ...) {
    char stamp[64];
    format_log_stamp(stamp, sizeof stamp);
    va_list args;
    va_start(args, format);
    fputs(stamp, stderr);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}

int pid() { return static_cast<int>(getpid()); }

// _exit skips the exit handlers and static destructors that the fork copied from the server. It
// also skips the flushing of stdio, which is therefore done by hand first.
[[noreturn]] void end(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

// The state of one helper, used in a fixed order: set_up opens the channel, ssl_init and handshake
// build the session, and after_handshake picks a relay that ends the process. With -enc,
// run_helper goes from set_up straight to sniff or relay_vnc.
struct Helper {
    const HelperArgs &a;
    int channel = -1;
    int viewer_in = -1, viewer_out = -1;
    // Taken at the end of set_up. The three-second limit in handshake counts from here, so time
    // spent on the negotiation before it counts too.
    double t0 = 0.0;
    // Zero means not negotiated. Any other value is sent to the server as the number in the
    // back-channel message.
    int vencrypt_selected = 0;
    int anontls_selected = 0;
    std::string peer;
    int peer_port = 0;

    // The common way out for a failed negotiation or handshake. The channel closes without a
    // cookie having been written, so the server gets nothing that could prove this connection.
    [[noreturn]] void exit_case_2() {
        if (channel >= 0) close(channel);
        channel = -1;
        rfbLog("SSL: ssl_helper[%d]: exit case 2 (ssl_init failed)\n", pid());
        end(1);
    }

    void write_channel(const std::string &s) {
        if (!write_all(channel, s.data(), s.size())) rfbLog("SSL: ssl_helper[%d]: channel write failed\n", pid());
    }

    // The viewer's data, through TLS, or straight from the socket with -enc none.
    int viewer_read(char *buf, int n) {
        if (!ssl) {
            for (;;) {
                ssize_t r = read(viewer_in, buf, static_cast<size_t>(n));
                // A signal must not look like a lost viewer, so the read is tried again. Otherwise
                // the result is used like that of SSL_read: above zero is data, and callers treat
                // zero or less as the end.
                if (r < 0 && errno == EINTR) continue;
                return static_cast<int>(r);
            }
        }
        return SSL_read(ssl, buf, n);
    }

    int viewer_write(const char *buf, int n) {
        if (!ssl) return write_all(viewer_out, buf, static_cast<size_t>(n)) ? n : -1;
        return SSL_write(ssl, buf, n);
    }

    void set_up();
    void ssl_init();
    void handshake();
    void record_certificate();
    [[noreturn]] void after_handshake();
    [[noreturn]] void sniff();
    [[noreturn]] void relay_vnc(const std::string &first);
    [[noreturn]] void relay_https(const std::string &request);
};

// Has to run before every other step: it replaces the inherited loggers, drops inherited
// descriptors and fills in the channel and viewer descriptors that the rest relies on.
void Helper::set_up() {
    rfbLog = helper_log;
    rfbErr = helper_log;
    unset_signals();
    // A viewer that went away ends the relay through its write error.
    signal(SIGPIPE, SIG_IGN);
    // Descriptors inherited from the server would keep its other connections open here after the
    // server closed its own copies. Descriptor 2 stays for the log, and 0 and 1 stay in inetd mode
    // because they are the viewer. An argument of -1 matches nothing.
    for (int fd = 0; fd < 256; fd++) {
        bool keep = fd == 2 || fd == a.viewer_sock || fd == a.chan_helper || fd == a.chan_server ||
                    (a.mode == OPENSSL_INETD && (fd == 0 || fd == 1));
        if (!keep) close(fd);
    }
    // Another thread of the server may have held the locks these take.
    if (!use_threads) {
        free_old_fb();
        free_tiles();
    }
    // With a socket pair the helper must give up its copy of the server's end, or it would never
    // see end of stream when the server closes. Without a pair it connects to the loopback port
    // instead.
    if (a.chan_helper >= 0) {
        if (a.chan_server >= 0) close(a.chan_server);
        channel = a.chan_helper;
    } else {
        channel = connect_tcp("127.0.0.1", a.loop_port);
        if (channel < 0) {
            rfbLog("SSL: ssl_helper[%d]: could not connect back to: %d\n", pid(), a.loop_port);
            rfbLog("SSL: ssl_helper[%d]: exit case 1 (no local vncsock)\n", pid());
            end(1);
        }
    }
    viewer_in = a.mode == OPENSSL_INETD ? 0 : a.viewer_sock;
    viewer_out = a.mode == OPENSSL_INETD ? 1 : a.viewer_sock;
    // The library would set this on a viewer's socket it owned: without it
    // the last record of an update waits for the viewer's delayed ACK.
    int one = 1;
    setsockopt(viewer_out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    t0 = dnow();
    dhret = a.dhret.empty() ? nullptr : strdup(a.dhret.c_str());
}

// The VNC negotiation works on the bare descriptors, so it has to finish before the session is
// attached to them and the handshake starts. Any failure leaves through exit_case_2, so returning
// means the handshake succeeded.
void Helper::ssl_init() {
    usleep(100 * 1000);
    int T = init_timeout_secs();
    // An hour without the variable being set can only be the repeater's default. Setting
    // SSL_INIT_TIMEOUT=3600 gives the same T but skips these lines.
    if (!getenv("SSL_INIT_TIMEOUT") && T == 3600) {
        rfbLog("SSL: ssl_init[%d]: detected 'repeater' in connect string.\n", pid());
        rfbLog("SSL: setting timeout to 1 hour: -env SSL_INIT_TIMEOUT=3600\n");
        rfbLog("SSL: use that option to set a different timeout value,\n");
        rfbLog("SSL: however note that with Windows UltraVNC repeater it\n");
        rfbLog("SSL: may timeout before your setting due to other reasons.\n");
    }
    // One limit for everything until the back-channel message: the
    // negotiation, the handshake and the first reads of the viewer's data.
    // The server stops a helper that overstays it anyway.
    signal(SIGALRM, ssl_timeout);
    // A T of zero or less arms no alarm. The relay functions switch it off again before they start
    // moving bytes.
    if (T > 0) alarm(static_cast<unsigned>(T));

    if (a.mode == OPENSSL_HTTPS) {
        rfbLog("SSL: ssl_helper[%d]: HTTPS mode, skipping check_vnc_tls_mode()\n", pid());
    } else if (!check_vnc_tls_mode(viewer_in, viewer_out, &vencrypt_selected, &anontls_selected)) {
        exit_case_2();
    }
    rfbLog("SSL: ssl_init[%d]: %d/%d initialization timeout: %d secs.\n", pid(), viewer_in, viewer_out, T);

    ssl = SSL_new(ctx);
    if (!ssl) {
        fprintf(stderr, "SSL_new failed\n");
        exit_case_2();
    }
    static const unsigned char sid[] = "tavelo SID";
    // The length 10 leaves out the terminating null. OpenSSL needs a context set on a server that
    // asks for client certificates, or attempts to resume a session fail.
    SSL_set_session_id_context(ssl, sid, 10);
    // A socket serves both directions with one call; in inetd mode reading and writing use
    // separate descriptors, so each is attached by itself.
    if (viewer_in == viewer_out) {
        if (!SSL_set_fd(ssl, viewer_in)) {
            fprintf(stderr, "SSL_set_fd failed\n");
            exit_case_2();
        }
    } else {
        if (!SSL_set_rfd(ssl, viewer_in)) {
            fprintf(stderr, "SSL_set_rfd failed\n");
            exit_case_2();
        }
        if (!SSL_set_wfd(ssl, viewer_out)) {
            fprintf(stderr, "SSL_set_wfd failed\n");
            exit_case_2();
        }
    }
    if (ssl_client_mode) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);

    char *host = get_remote_host(viewer_in);
    peer = host ? host : "unknown";
    // The name has been copied into peer, and the returned string belongs to this function. A null
    // result was replaced by "unknown"; peer and peer_port serve the log lines only.
    free(host);
    if (peer == "0.0.0.0" && openssl_last_ip) peer = openssl_last_ip;
    peer_port = get_remote_port(viewer_in);
    handshake();
}

// Repeats the TLS call until it succeeds, and returns only then. Every failure logs its reason and
// ends the process through exit_case_2.
void Helper::handshake() {
    const char *fn = ssl_client_mode ? "SSL_connect" : "SSL_accept";
    struct Ending { int code; int digit; };
    // These results end the attempt at once, without a retry. The digit just marks the cause at
    // the end of the log line, for example 3 for SSL_ERROR_SYSCALL.
    static const Ending endings[] = {{SSL_ERROR_WANT_READ, 1}, {SSL_ERROR_WANT_WRITE, 2},
                                     {SSL_ERROR_SYSCALL, 3}, {SSL_ERROR_ZERO_RETURN, 4}};
    for (;;) {
        int rc = ssl_client_mode ? SSL_connect(ssl) : SSL_accept(ssl);
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_NONE) break;
        for (const Ending &e : endings) {
            if (err != e.code) continue;
            rfbLog("SSL: ssl_helper[%d]: %s() failed for: %s:%d %d\n", pid(), fn, peer.c_str(), peer_port, e.digit);
            pr_ssl_info();
            exit_case_2();
        }
        // Other errors with a negative result are fatal too. A result of 0 goes on to the checks
        // below and, if none of them applies, to another try after 10 ms.
        if (rc < 0) {
            rfbLog("SSL: ssl_helper[%d]: %s() *FATAL: %d SSL FAILED\n", pid(), fn, rc);
            int lines = 0;
            // Each call removes one entry from OpenSSL's error queue. At most 102 are logged, so a
            // long queue cannot flood the log.
            while (unsigned long e = ERR_get_error()) {
                if (++lines > 102) break;
                rfbLog("SSL: %s\n", ERR_error_string(e, nullptr));
            }
            pr_ssl_info();
            exit_case_2();
        }
        BIO *rbio = SSL_get_rbio(ssl);
        const char *why = nullptr;
        if (dnow() > t0 + 3.0) why = "SSL: ssl_helper[%d]: timeout looping %s() fatal.\n";
        else if (!rbio) why = "SSL: ssl_helper[%d]: ssl BIO is null. fatal.\n";
        else if (BIO_eof(rbio)) why = "SSL: ssl_helper[%d]: ssl BIO is EOF. fatal.\n";
        if (why) {
            // The chosen text is itself the format. The two BIO messages take just the process id,
            // and printf ignores the extra argument.
            rfbLog(why, pid(), fn);
            pr_ssl_info();
            exit_case_2();
        }
        usleep(10 * 1000);
    }
    rfbLog(ssl_client_mode ? "SSL: ssl_helper[%d]: SSL_connect() succeeded for: %s:%d\n"
                           : "SSL: ssl_helper[%d]: SSL_accept() succeeded for: %s:%d\n",
           pid(), peer.c_str(), peer_port);
    pr_ssl_info();
    record_certificate();
}

void Helper::record_certificate() {
    // OpenSSL also reports X509_V_OK when the peer sent no certificate at all, which is why a null
    // certificate is still handled below.
    if (SSL_get_verify_result(ssl) != X509_V_OK) return;
    // With a path given, the file ends up holding either the single line NOCERT or the readable
    // text followed by the PEM block. Without one, the certificate goes to the log alone.
    FILE *out = a.certret.empty() ? nullptr : fopen(a.certret.c_str(), "w");
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) {
        rfbLog("SSL: ssl_helper[%d]: accepted client %s x509 peer cert is null\n", pid(), peer.c_str());
        if (out) fputs("NOCERT\n", out);
    } else {
        rfbLog("SSL: ssl_helper[%d]: accepted client %s x509 cert is:\n", pid(), peer.c_str());
        X509_print_ex_fp(stderr, cert, 0, XN_FLAG_MULTILINE);
        if (out) {
            X509_print_ex_fp(out, cert, 0, XN_FLAG_MULTILINE);
            // The certificate itself, for reading its subject's fields.
            PEM_write_X509(out, cert);
        }
        X509_free(cert);
    }
    if (out) fclose(out);
}

bool http_server_present() {
    if (!screen) return false;
    return (screen->httpListenSock >= 0 && screen->httpPort > 0) || ipv6_http_fd >= 0 ||
           screen->httpListenSock == -2;
}

// Sends each kind of connection to its relay. A negotiated VeNCrypt or anonymous TLS peer is
// already known to be a VNC viewer, so it is dealt with first and never sniffed.
void Helper::after_handshake() {
    struct Negotiated { int *selected; const char *field; };
    const Negotiated negotiated[] = {{&vencrypt_selected, "VENCRYPT"}, {&anontls_selected, "ANONTLS"}};
    for (const Negotiated &n : negotiated) {
        if (!*n.selected) continue;
        std::string m = std::string(kMarker) + "," + n.field + "=" + std::to_string(*n.selected) + "," + a.cookie;
        // The server reads at most a cookie's length, so the message is cut to that. With sub-type
        // 261 the text "TAVELO_BCK,VENCRYPT=261," takes 24 characters, and the cookie loses its
        // last 24. The uncut message contains the whole cookie, so this never pads.
        m.resize(a.cookie.size());
        write_channel(m);
        // The time limit covers the set-up alone; left running, it would interrupt a relay that
        // may last for hours.
        alarm(0);
        ssl_xfer(channel, viewer_in, viewer_out, 0, true);
        rfbLog("SSL: ssl_helper[%d]: exit case 7 (ssl_xfer done)\n", pid());
        usleep(50 * 1000);
        end(0);
    }
    if (!screen) {
        close(channel);
        end(1);
    }
    bool httpd = http_server_present();
    if (a.mode == OPENSSL_HTTPS && !httpd) {
        rfbLog("SSL: accept_openssl[%d]: no httpd socket for -https mode\n", pid());
        close(channel);
        rfbLog("SSL: ssl_helper[%d]: exit case 3 (no httpd sock)\n", pid());
        end(1);
    }
    // With no HTTP server there is nothing to tell apart, so the viewer is spared the sniffing
    // wait.
    if (!httpd) relay_vnc("");
    // Nothing has been read from the browser yet, hence the empty request; its bytes pass through
    // the relay later.
    if (a.mode == OPENSSL_HTTPS) relay_https("");
    sniff();
}

void Helper::relay_vnc(const std::string &first) {
    // Bytes that sniff already took from the viewer must follow the cookie directly, so that the
    // server finds them at the start of the viewer's stream. If "RF" was read, the rest of that
    // greeting arrives through the relay.
    write_channel(a.cookie + first);
    alarm(0);
    ssl_xfer(channel, viewer_in, viewer_out, 0, false);
    rfbLog("SSL: ssl_helper[%d]: exit case 7 (ssl_xfer done)\n", pid());
    usleep(50 * 1000);
    end(0);
}

}  // namespace

// The variable overrides everything, and text that is not a number gives 0, hence no wait.
// Otherwise, 12 seconds after an HTTPS request whose GET named VncViewer the window is 5 seconds,
// after another GET 10. Beyond 30 seconds it is 4 in inetd mode and 2 elsewhere.
double sniff_window(int mode, double last_https, const std::string &last_get) {
    if (const char *v = getenv("TAVELO_HTTPS_VS_VNC_TIMEOUT")) return atoi(v);
    if (dnow() < last_https + 30) return last_get.find("VncViewer") != std::string::npos ? 5 : 10;
    return mode == OPENSSL_INETD ? 4 : 2;
}

namespace {

// Two bytes are enough to know GET, HEAD, POST or CONNECT from an RFB greeting, which starts with
// "RF".
bool is_http_start(const char *two) {
    static const char *const starts[] = {"GE", "HE", "PO", "CO"};
    for (const char *s : starts) {
        if (!strncmp(two, s, 2)) return true;
    }
    return false;
}

void Helper::sniff() {
    // A VNC viewer waits for the server's greeting; a browser speaks first.
    bool readable = ssl && SSL_pending(ssl) > 0;
    // The window bounds this wait itself; the limit on the reads that
    // follow starts afresh when the viewer has spoken.
    unsigned left = alarm(0);
    // Data the TLS layer has already taken off the socket would not wake the poll, so it counts as
    // readable without waiting.
    if (!readable) {
        double until = dnow() + sniff_window(a.mode, a.last_https, a.last_get);
        for (;;) {
            // Worked out again after each interrupted poll, so signals cannot stretch the window.
            int ms = static_cast<int>((until - dnow()) * 1000);
            if (ms <= 0) break;
            pollfd p{viewer_in, POLLIN, 0};
            int r = poll(&p, 1, ms);
            if (r < 0 && errno == EINTR) continue;
            readable = r > 0;
            break;
        }
    }
    if (!readable) relay_vnc("");
    int T = init_timeout_secs();
    if (T > 0 || left) alarm(T > 0 ? static_cast<unsigned>(T) : left);

    char buf[16385];
    int got = 0;
    // No more than two bytes are taken before the decision, so that little has to be handed on if
    // this is a VNC viewer. The loop is needed because a read may return just one.
    while (got < 2) {
        int n = viewer_read(buf + got, 2 - got);
        if (n <= 0) break;
        got += n;
    }
    if (got < 2) relay_vnc(std::string(buf, static_cast<size_t>(got > 0 ? got : 0)));
    buf[2] = '\0';
    if (!is_http_start(buf)) relay_vnc(std::string(buf, 2));
    // A single read, which may bring part of the request. The rest stays in the stream for the
    // relay, and a failed read leaves the two bytes already held.
    int n = viewer_read(buf + got, 16384 - got);
    if (n > 0) got += n;
    std::string request(buf, static_cast<size_t>(got));

    if (request.find("/request.https.vnc.connection") != std::string::npos) {
        rfbLog("Handling VNC request via https GET. [%d]\n", pid());
        rfbLog("-- %s\n", request.c_str());
        if (request.find("/reverse.proxy") != std::string::npos) {
            viewer_write(kKeepAliveReply, static_cast<int>(strlen(kKeepAliveReply)));
            std::string head;
            char c;
            // The proxy sends another request header after the reply. It is read byte by byte up
            // to its blank line, because anything taken beyond that would be missing from the VNC
            // stream that follows. The 8192 limit bounds a header that never ends.
            while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
                if (viewer_read(&c, 1) <= 0) break;
                head += c;
            }
        }
        relay_vnc("");
    }
    if (request.find("/check.https.proxy.connection") != std::string::npos) {
        rfbLog("Handling Check HTTPS request via https GET. [%d]\n", pid());
        rfbLog("-- %s\n", request.c_str());
        viewer_write(kCloseReply, static_cast<int>(strlen(kCloseReply)));
        if (ssl) SSL_shutdown(ssl);
        // The marker directly before the cookie has the form of https_message with neither port
        // nor request, so the server starts no VNC client for this check.
        write_channel(std::string(kMarker) + a.cookie);
        close(channel);
        rfbLog("SSL: ssl_helper[%d]: exit case 4 (check.https.proxy.connection)\n", pid());
        end(0);
    }
    relay_https(request);
}

// Reports to the server, gives up the channel and then acts as an ordinary client of the built-in
// HTTP server. The request holds what sniff already read, or is empty when nothing was.
void Helper::relay_https(const std::string &request) {
    write_channel(https_message(request, a.cookie, https_port_redir));
    usleep(150 * 1000);
    close(channel);
    channel = -1;

    std::string addr = "127.0.0.1";
    in_addr_t li = screen->listenInterface;
    // A server bound to one particular address may not answer on loopback, so that address is
    // used. The "any" and "none" values keep 127.0.0.1.
    if (li != htonl(INADDR_ANY) && li != htonl(INADDR_NONE)) {
        char text[INET_ADDRSTRLEN] = "";
        in_addr ia{};
        ia.s_addr = li;
        if (inet_ntop(AF_INET, &ia, text, sizeof text) && text[0]) addr = text;
    }
    usleep(150 * 1000);
    int httpd = connect_tcp(addr.c_str(), screen->httpPort);
    if (httpd < 0) {
        rfbLog("Could not connect to httpd socket!\n");
        rfbLog("SSL: ssl_helper[%d]: exit case 5.\n", pid());
        end(1);
    }
    alarm(0);
    if (!request.empty()) {
        const char *extra = getenv("TAVELO_EXTRA_HTTPS_PARAMS");
        size_t at = request.find(" HTTP/");
        std::string out = request;
        // The extra text goes in at the end of the URL: "GET /a HTTP/1.1" with "?x=1" becomes "GET
        // /a?x=1 HTTP/1.1".
        if (extra && at != std::string::npos) out = request.substr(0, at) + extra + request.substr(at);
        write_all(httpd, out.data(), out.size());
    }
    // The 1 selects the waits for HTTP: 60 seconds of silence at first and 20 once the relay has
    // run for 70 seconds, unless ssl_timeout_secs is set.
    ssl_xfer(httpd, viewer_in, viewer_out, 1, false);
    rfbLog("SSL: ssl_helper[%d]: exit case 6 (https ssl_xfer done)\n", pid());
    end(0);
}

}  // namespace

int https_request_port(const std::string &request, int port_redir) {
    auto number_at = [](const std::string &s, size_t at) {
        // Reading stops as soon as the value passes 65535, so long digit strings cannot overflow.
        // The result is 0 for no digits or a port out of range: "5801/x" gives 5801, "70000" gives
        // 0.
        long n = 0;
        size_t i = at;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && n <= 65535) n = n * 10 + (s[i++] - '0');
        return i > at && n >= 1 && n <= 65535 ? static_cast<int>(n) : 0;
    };
    int port = 443;
    size_t host = request.find("Host:");
    size_t eol = host == std::string::npos ? host : request.find('\n', host);
    if (eol != std::string::npos) {
        // The offset of 6 skips "Host: ", so "Host: box:5801" yields 5801. A Host line without its
        // newline is ignored, as it may have been cut short.
        for (size_t i = host + 6; i < eol; i++) {
            if (request[i] != ':') continue;
            if (int p = number_at(request, i + 1)) {
                port = p;
                // Any non-zero port_redir makes the Host port final. With 0, a PORT= or port=
                // value found below takes precedence over it.
                if (port_redir) return port;
                break;
            }
        }
    }
    for (const char *key : {"PORT=", "port="}) {
        size_t at = request.find(key);
        if (at == std::string::npos) continue;
        // Both keys are five characters long. A value that is not a valid port is passed over, and
        // the next key or the port found so far decides.
        if (int p = number_at(request, at + 5)) return p;
    }
    return port;
}

// With a negative port_redir, "GET /x?PORT=5801 HTTP/1.1" becomes "TAVELO_BCKHP=5801,GET
// /x?PORT=5801 " and then the cookie. An empty request gives "TAVELO_BCKHP=443," and the cookie.
std::string https_message(const std::string &request, const std::string &cookie, int port_redir) {
    std::string m = kMarker;
    bool asks_port = request.find("PORT=") != std::string::npos || request.find("port=") != std::string::npos;
    if (port_redir < 0 || asks_port) m += "HP=" + std::to_string(https_request_port(request, port_redir)) + ",";
    size_t http = request.find("HTTP/");
    if (http != std::string::npos) m += request.substr(0, http);
    return m + cookie;
}

[[noreturn]] void run_helper(const HelperArgs &a) {
    // The values are matched to Helper's fields by position, so a new or moved field there has to
    // be changed here as well.
    Helper h{a, -1, -1, -1, 0.0, 0, 0, "", 0};
    h.set_up();
    if (enc_str) {
        // No TLS of our own: the cipher tunnel or the plain relay carries it.
        // Only the plain relay shows the viewer's first bytes as they are.
        if (http_server_present() && !strcmp(enc_str, "none")) h.sniff();
        h.relay_vnc("");
    }
    h.ssl_init();
    h.after_handshake();
}

}  // namespace tls_conn
