// The server's half of a TLS connection: takes the connection, checks the
// peer, forks the helper that does the TLS work, waits (without holding the
// main loop) for the helper to prove itself with the cookie, and turns the
// proven channel into an ordinary LibVNCServer client.

#include "ssl/ssl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <openssl/rand.h>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "login/login.h"
#include "login/sessions.h"
#include "ssl/handles.h"
#include "ssl/tls_internal.h"

using ssl_handles::UniqueFd;

namespace {

// Carried from one connection to the next (helpers inherit them).
char *save_allow_once = nullptr;
time_t time_allow_once = 0;
std::string last_get;

// Extra seconds the server grants a helper beyond its own limits before it
// is stopped (the helper ends itself first when it can): the longest
// listening window of the VeNCrypt negotiation and a margin.
constexpr int kOverstaySecs = 25;

// One connection whose helper has not proven itself yet.
struct Connection {
    int mode = 0;
    pid_t pid = 0;
    UniqueFd channel;
    std::string cookie;
    std::string certret, dhret;   // temporary files, "" when absent
    std::string ip;
    double deadline = 0.0;
    // A VeNCrypt Plain viewer whose helper proved itself: the client is
    // made once its whole login has arrived, so that a viewer that goes
    // quiet inside the tunnel never holds the main loop.
    bool awaiting_login = false;
    int number = 0;
    // The login, taken off the channel before the client is made: the
    // library would take early bytes for a web-socket request.
    tls_conn::PlainLogin login;
};

std::vector<std::unique_ptr<Connection>> waiting;

bool debug_on() {
    const char *v = getenv("ACCEPT_OPENSSL_DEBUG");
    return v && atoi(v) != 0;
}

char *peer_text(int mode, int fd, const sockaddr_storage &addr, socklen_t len) {
    switch (mode) {
    case OPENSSL_VNC6:
    case OPENSSL_HTTPS6: {
        char *t = ipv6_getipaddr(reinterpret_cast<const sockaddr *>(&addr), len);
        return t ? t : strdup("unknown");
    }
    case OPENSSL_REVERSE:
        if (ipv6_client_ip_str) return strdup(ipv6_client_ip_str);
        return get_remote_host(fd);
    default:
        return get_remote_host(fd);
    }
}

int listen_socket_of(int mode) {
    switch (mode) {
    case OPENSSL_VNC: return openssl_sock;
    case OPENSSL_VNC6: return openssl_sock6;
    case OPENSSL_HTTPS: return https_sock;
    case OPENSSL_HTTPS6: return https_sock6;
    default: return -1;
    }
}

// A failure before any helper: -sslnofail (and inetd mode) end the program.
void give_up(int mode) {
    if (ssl_no_fail || mode == OPENSSL_INETD) clean_up_exit(1);
}

std::string make_temp(const char *tmpl) {
    std::string path = tmpl;
    mode_t old = umask(077);
    int fd = mkstemp(&path[0]);
    umask(old);
    if (fd < 0) return "";
    close(fd);
    return path;
}

// The whole file, removed afterwards; "" when it is empty or absent. A
// text beginning "NOCERT" says there is nothing.
std::string take_file(const std::string &path) {
    if (path.empty()) return "";
    std::string text;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd) {
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
    }
    unlink(path.c_str());
    if (text.compare(0, 6, "NOCERT") == 0) return "";
    return text;
}

void stop_helper(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, WNOHANG);
    // Recorded without socket: a later sweep reaps it if it is slow to go.
    ssl_helper_pid(pid, -2);
    ssl_helper_pid(pid, -1);
}

// Reads the back-channel message: as many bytes as the cookie has (every
// form of the message has at least that many), before the deadline.
std::string read_message(int fd, size_t want, double deadline) {
    std::string got;
    char buf[256];
    while (got.size() < want) {
        int ms = static_cast<int>((deadline - dnow()) * 1000);
        if (ms <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = read(fd, buf, want - got.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) rfbLogPerror("read");
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// The browser fetched a file through the helper: the built-in HTTP server
// answers it meanwhile, and with -httpsredir the applet page it sends must
// name the outside port the browser used.
void after_https(Connection &c, const std::string &msg) {
    double wait_time = 15.0;
    if (const char *w = getenv("TAVELO_HTTPS_DOWNLOAD_WAIT_TIME")) wait_time = atof(w);
    rfbLog("SSL: BUT WAIT! HTTPS for helper process[%d] succeeded. Good.\n", c.pid);
    if (c.mode != OPENSSL_HTTPS) {
        last_https = dnow();
        last_get = msg.substr(0, 100);
    }
    if (msg.find("VncViewer.class") != std::string::npos) {
        static const char *const lines[] = {
            "SSL: WARNING CLIENT ASKED FOR NONEXISTENT 'VncViewer.class'\n",
            "SSL: USER NEEDS TO MAKE SURE THE JAVA PLUGIN IS INSTALLED\n",
            "SSL: AND WORKING PROPERLY (e.g. a test-java-plugin page.)\n",
            "SSL: AND/OR USER NEEDS TO **RESTART** HIS WEB BROWSER.\n",
            "SSL: SOMETIMES THE BROWSER 'REMEMBERS' FAILED APPLET DOWN-\n",
            "SSL: LOADS AND RESTARTING IT IS THE ONLY WAY TO FIX THINGS.\n",
        };
        const char *stars = "***********************************************************\n";
        rfbLog("\n");
        rfbLog("helper[%d]:\n", c.pid);
        rfbLog("%s", stars);
        for (const char *l : lines) rfbLog("%s", l);
        rfbLog("%s", stars);
        rfbLog("\n");
    }
    ssl_helper_pid(c.pid, -2);

    auto wait_for_helper = [&]() {
        double start = dnow();
        while (dnow() < start + wait_time) {
            rfbPE(10000);
            usleep(10 * 1000);
            waitpid(c.pid, nullptr, WNOHANG);
            if (kill(c.pid, 0) != 0) {
                rfbLog("SSL: helper[%d] pid finished\n", c.pid);
                break;
            }
        }
        return dnow() - start;
    };

    if (https_port_redir && screen) {
        int save = screen->port;
        int port = save;
        if (https_port_redir > 0) {
            port = https_port_redir;
        } else {
            size_t hp = msg.find("HP=");
            int guess = 0;
            if (hp != std::string::npos && sscanf(msg.c_str() + hp, "HP=%d,", &guess) == 1 && guess > 0)
                port = guess;
        }
        screen->port = port;
        if (port != save) rfbLog("SSL: -httpsredir guess port: %d  helper[%d]\n", port, c.pid);
        double dt = wait_for_helper();
        rfbLog("SSL: guessing child helper[%d] https finished. dt=%.6f\n", c.pid, dt);
        for (int i = 0; i < 3; i++) rfbPE(10000);
        screen->port = save;
        ssl_helper_pid(0, -2);
        if (c.mode == OPENSSL_INETD) clean_up_exit(1);
        return;
    }
    if (c.mode != OPENSSL_INETD) {
        ssl_helper_pid(0, -2);
        return;
    }
    if (screen) {
        if (screen->port == 0) {
            if (const char *p = getenv("TAVELO_INETD_PORT")) screen->port = atoi(p);
            else if (get_local_port(0) > 0) screen->port = get_local_port(0);
        }
        rfbLog("SSL: screen->port %d for helper[%d]\n", screen->port, c.pid);
    }
    double dt = wait_for_helper();
    rfbLog("SSL: OPENSSL_INETD guessing child helper[%d] https finished. dt=%.6f\n", c.pid, dt);
    for (int i = 0; i < 3; i++) rfbPE(10000);
    ssl_helper_pid(0, -2);
    clean_up_exit(1);
}

void name_client(rfbClientPtr cl, const Connection &c) {
    if ((c.mode == OPENSSL_VNC6 || (c.mode == OPENSSL_REVERSE && ipv6_ip(c.ip.c_str()))) && !c.ip.empty()) {
        if (cl->host) {
            rfbLog("accept_openssl: old client name: '%s'\n", cl->host);
            free(cl->host);
        }
        cl->host = strdup(c.ip.c_str());
        rfbLog("accept_openssl: new client name: '%s'\n", cl->host);
    }
    if (c.mode == OPENSSL_INETD) {
        inetd_client = cl;
        cl->clientGoneHook = client_gone;
    }
    if (!c.ip.empty() && c.ip[0] >= '0' && c.ip[0] <= '9') {
        rfbLog("accept_openssl: renaming client '%s' -> '%s'\n", cl->host ? cl->host : "", c.ip.c_str());
        free(cl->host);
        cl->host = strdup(c.ip.c_str());
    }
}

const char *vencrypt_auth_type(int subtype) {
    switch (subtype) {
    case 257: case 260: return "None";
    case 258: case 261: return "Vnc";
    case 259: case 262: return "Plain";
    default: return nullptr;
    }
}

// The helper's message has arrived (or its channel ended): judge it and,
// when it is proven, make the LibVNCServer client.
void make_client(Connection &c, tls_conn::Verdict v, int number);

// An over-long Plain login is answered without a client: the library would
// take the rest of it for a web-socket request.
bool refused_early(Connection &c) {
    if (!c.login.too_long) return false;
    tls_conn::refuse_long_plain_login(c.channel.get());
    c.channel.reset();   // the helper sends the reply on and ends
    return true;
}
void wait_and_finish(std::unique_ptr<Connection> c);
bool overstayed(Connection &c);

void finish(std::unique_ptr<Connection> cp) {
    Connection &c = *cp;
    if (c.awaiting_login) {
        tls_conn::take_plain_login(c.channel.get(), &c.login);
        if (refused_early(c)) return;
        make_client(c, tls_conn::Verdict::VeNCrypt, c.number);
        return;
    }
    std::string msg = read_message(c.channel.get(), c.cookie.size(), c.deadline);

    // The certificate of the viewer about to be made a client.
    free(certret_str);
    certret_str = nullptr;
    std::string cert = take_file(c.certret);
    if (!cert.empty()) certret_str = strdup(cert.c_str());
    std::string dh = take_file(c.dhret);
    if (!dh.empty() && !new_dh_params) {
        fprintf(stderr, "dhret_str[%d]:\n%s\n", static_cast<int>(dh.size()), dh.c_str());
        new_dh_params = strdup(dh.c_str());
    }

    int number = 0;
    tls_conn::Verdict v = tls_conn::judge_message(msg, c.cookie, &number);
    if (v == tls_conn::Verdict::VeNCrypt)
        rfbLog("SSL: VENCRYPT mode=%d accepted. helper[%d]\n", number, c.pid);
    if (v == tls_conn::Verdict::AnonTls)
        rfbLog("SSL: ANONTLS mode=%d accepted. helper[%d]\n", number, c.pid);
    if (v == tls_conn::Verdict::Https || v == tls_conn::Verdict::Failed) {
        rfbLog("SSL: accept_openssl: cookie from ssl_helper[%d] FAILED. %d\n", c.pid,
               static_cast<int>(msg.size()));
        c.channel.reset();
        if (v == tls_conn::Verdict::Https) {
            after_https(c, msg);
            return;
        }
        stop_helper(c.pid);
        give_up(c.mode);
        return;
    }

    const char *type = v == tls_conn::Verdict::VeNCrypt ? vencrypt_auth_type(number) : nullptr;
    if (type && strcmp(type, "Plain") == 0) {
        c.awaiting_login = true;
        c.number = number;
    }
    if (c.awaiting_login && !tls_conn::plain_login_arrived(c.channel.get())) {
        c.deadline = dnow() + tls_conn::init_timeout_secs();
        if (c.mode == OPENSSL_INETD || c.mode == OPENSSL_REVERSE) {
            wait_and_finish(std::move(cp));
        } else {
            waiting.push_back(std::move(cp));
        }
        return;
    }
    if (c.awaiting_login) tls_conn::take_plain_login(c.channel.get(), &c.login);
    if (refused_early(c)) return;
    make_client(c, v, number);
}

void make_client(Connection &c, tls_conn::Verdict v, int number) {
    rfbLog("SSL: handshake with helper process[%d] succeeded.\n", c.pid);
    openssl_last_helper_pid = c.pid;
    ssl_helper_pid(c.pid, c.channel.get());
    if (vnc_redirect_take_channel(c.channel.get())) {
        c.channel.release();   // relayed to another VNC server, not served
        return;
    }
    // A Plain viewer's login is taken from the protocol, from the moment
    // the client is made until its authentication is over.
    struct PlainLogin {
        explicit PlainLogin(bool on) { unixpw_plain_login = on ? 1 : 0; }
        ~PlainLogin() { unixpw_plain_login = 0; }
    } plain_login(c.awaiting_login);
    rfbClientPtr cl = create_new_client(c.channel.get(), 0);
    openssl_last_helper_pid = 0;
    if (!cl) {
        rfbLog("SSL: accept_openssl: rfbNewClient failed.\n");
        c.channel.reset();
        stop_helper(c.pid);
        give_up(c.mode);
        return;
    }
    c.channel.release();   // the client owns it now
    name_client(cl, c);
    bool closed = false;
    if (v == tls_conn::Verdict::VeNCrypt) {
        cl->protocolMajorVersion = 3;
        cl->protocolMinorVersion = 8;
        const char *type = vencrypt_auth_type(number);
        if (!type) {
            rfbLog("finish_vencrypt_auth: unknown sub-type: %d\n", number);
            rfbCloseClient(cl);
            closed = true;
        } else if (!(c.awaiting_login ? tls_conn::finish_plain_login(cl, c.login) : finish_auth(cl, type))) {
            rfbCloseClient(cl);
            closed = true;
        }
    } else if (v == tls_conn::Verdict::AnonTls) {
        cl->protocolMajorVersion = 3;
        cl->protocolMinorVersion = 8;
        rfbAuthNewClient(cl);
    }
    if (use_threads && !closed && cl->sock >= 0) rfbStartOnHoldClient(cl);
    progress_client();
}

// The connection's helper gets until its deadline; a blocking caller
// (inetd, a reverse connection) waits for it here.
void wait_and_finish(std::unique_ptr<Connection> c) {
    pollfd p{c->channel.get(), POLLIN, 0};
    for (;;) {
        int ms = static_cast<int>((c->deadline - dnow()) * 1000);
        if (ms <= 0) break;
        if (c->awaiting_login) {
            // Bytes of a login may trickle in: look again in short steps.
            if (tls_conn::plain_login_arrived(c->channel.get())) break;
            poll(&p, 1, ms < 50 ? ms : 50);
            continue;
        }
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (c->awaiting_login && !tls_conn::plain_login_arrived(c->channel.get())) {
        overstayed(*c);
        return;
    }
    finish(std::move(c));
}

bool overstayed(Connection &c) {
    if (dnow() < c.deadline) return false;
    if (c.awaiting_login)
        rfbLog("SSL: accept_openssl: VeNCrypt Plain login via helper[%d] did not arrive in time; stopping it.\n", c.pid);
    else
        rfbLog("SSL: accept_openssl: helper[%d] did not finish in time; stopping it.\n", c.pid);
    stop_helper(c.pid);
    take_file(c.certret);
    take_file(c.dhret);
    return true;
}

}  // namespace

namespace tls_conn {

std::string make_cookie() {
    unsigned char rb[6] = {};
    RAND_bytes(rb, sizeof rb);
    char buf[256];
    snprintf(buf, sizeof buf, "RB=%d%d%d%d%d%d/%f%f/%p", rb[0], rb[1], rb[2], rb[3], rb[4], rb[5],
             dnowx(), tavelo_start, static_cast<void *>(rb));
    return buf;
}

Verdict judge_message(const std::string &got, const std::string &cookie, int *number) {
    *number = 0;
    bool marked = got.compare(0, sizeof(kMarker) - 1, kMarker) == 0;
    if (marked && got.size() == cookie.size()) {
        size_t rb = got.find("RB=");
        if (rb != std::string::npos && cookie.compare(0, got.size() - rb, got, rb) == 0) {
            struct Field { const char *name; Verdict v; };
            const Field fields[] = {{"VENCRYPT=", Verdict::VeNCrypt}, {"ANONTLS=", Verdict::AnonTls}};
            for (const Field &f : fields) {
                size_t at = got.find(f.name);
                if (at == std::string::npos) continue;
                int n = atoi(got.c_str() + at + strlen(f.name));
                if (n != 0) {
                    *number = n;
                    return f.v;
                }
            }
        }
    }
    if (got == cookie) return Verdict::Plain;
    return marked ? Verdict::Https : Verdict::Failed;
}

int init_timeout_secs() {
    if (const char *s = getenv("SSL_INIT_TIMEOUT")) return atoi(s);
    if (client_connect && strstr(client_connect, "repeater")) return 3600;
    return 20;
}

}  // namespace tls_conn

void accept_openssl(int mode, int sock) {
    static bool first = true;
    openssl_last_helper_pid = 0;
    if (first) {
        last_get.clear();
        first = false;
    }
    if (mode == OPENSSL_INETD) ssl_initialized = 1;

    // 1. The connection.
    UniqueFd conn;
    sockaddr_storage addr{};
    socklen_t alen = sizeof addr;
    if (mode == OPENSSL_INETD) {
        // standard input and output stay where they are
    } else if (mode == OPENSSL_REVERSE) {
        if (sock < 0) {
            rfbLog("SSL: accept_openssl: connection failed\n");
            give_up(mode);
            return;
        }
        conn.reset(sock);
    } else {
        int ls = listen_socket_of(mode);
        int fd = ls < 0 ? -1 : accept(ls, reinterpret_cast<sockaddr *>(&addr), &alen);
        if (fd < 0) {
            rfbLog("SSL: accept_openssl: accept connection failed\n");
            rfbLogPerror("accept");
            give_up(mode);
            return;
        }
        conn.reset(fd);
    }
    int vfd = mode == OPENSSL_INETD ? 0 : conn.get();
    free(openssl_last_ip);
    openssl_last_ip = peer_text(mode, vfd, addr, alen);
    if (debug_on()) fprintf(stderr, "accept_openssl: sock: %d\n", vfd);

    // 2. -allowonce: one more connection within 30 seconds may pass too
    // (a browser fetching the applet and then connecting with it).
    if (allow_once) {
        free(save_allow_once);
        save_allow_once = strdup(allow_once);
        time_allow_once = time(nullptr);
    } else if (save_allow_once) {
        if (!getenv("TAVELO_NO_SSL_ALLOW_TWICE") && time(nullptr) < time_allow_once + 30) {
            allow_once = save_allow_once;
            save_allow_once = nullptr;
            rfbLog("SSL: Permitting 30 sec grace period for allowonce.\n");
            rfbLog("SSL: Set TAVELO_NO_SSL_ALLOW_TWICE=1 to disable.\n");
        }
        free(save_allow_once);
        save_allow_once = nullptr;
        time_allow_once = 0;
    }
    if (!check_access(openssl_last_ip)) {
        rfbLog("SSL: accept_openssl: denying client %s\n", openssl_last_ip);
        rfbLog("SSL: accept_openssl: does not match -allow or other reason.\n");
        conn.reset();
        give_up(mode);
        return;
    }

    // 3. The private channel to the helper.
    int pair[2] = {-1, -1};
    UniqueFd loop_listen;
    int loop_port = 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        rfbLogPerror("socketpair");
        rfbLog("accept_openssl: socketpair failed, using INADDR_LOOPBACK socket\n");
        loop_port = find_free_port(20000, 22000);
        if (!loop_port && ipv6_listen) {
            rfbLog("SSL: accept_openssl: seeking IPv6 port.\n");
            loop_port = find_free_port6(20000, 22000);
            rfbLog("SSL: accept_openssl: IPv6 port: %d\n", loop_port);
        }
        if (!loop_port) {
            rfbLog("SSL: accept_openssl: could not find open port.\n");
            if (mode == OPENSSL_INETD) clean_up_exit(1);
            give_up(mode);
            return;
        }
        loop_listen.reset(listen_tcp(loop_port, htonl(INADDR_LOOPBACK), 1));
        if (!loop_listen) {
            rfbLog("SSL: accept_openssl: could not listen on port %d.\n", loop_port);
            give_up(mode);
            return;
        }
    } else {
        rfbLog("accept_openssl: using socketpair: %d %d\n", pair[0], pair[1]);
        // Room for a good part of an update in the channel: the server and
        // the helper then take turns less often.
        int room = 1 << 20;
        for (int fd : pair) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        }
    }
    UniqueFd server_end(pair[0]), helper_end(pair[1]);

    auto c = std::make_unique<Connection>();
    c->mode = mode;
    c->cookie = tls_conn::make_cookie();
    c->ip = openssl_last_ip ? openssl_last_ip : "";
    rfbLog(mode == OPENSSL_INETD ? "SSL: (inetd) spawning helper process to handle: %s:%d\n"
                                 : "SSL: spawning helper process to handle: %s:%d\n",
           openssl_last_ip, get_remote_port(vfd));

    free(certret_str);
    certret_str = nullptr;
    c->certret = make_temp("/tmp/tavelo-certret.XXXXXX");
    c->dhret = make_temp("/tmp/tavelo-dhret.XXXXXX");

    // 4. The helper.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        rfbLog("SSL: accept_openssl: could not fork.\n");
        rfbLogPerror("fork");
        take_file(c->certret);
        take_file(c->dhret);
        if (mode == OPENSSL_INETD) clean_up_exit(1);
        give_up(mode);
        return;
    }
    if (pid == 0) {
        tls_conn::HelperArgs a;
        a.mode = mode;
        a.viewer_sock = mode == OPENSSL_INETD ? -1 : conn.release();
        a.chan_helper = helper_end.release();
        a.chan_server = server_end.release();
        a.loop_port = loop_port;
        a.cookie = c->cookie;
        a.certret = c->certret;
        a.dhret = c->dhret;
        a.last_https = last_https;
        a.last_get = last_get;
        tls_conn::run_helper(a);
    }
    c->pid = pid;
    rfbLog("SSL: helper for peerport %d is pid %d: \n", get_remote_port(vfd), pid);
    if (debug_on()) fprintf(stderr, "accept_openssl: helper pid %d\n", pid);
    // Recorded at once, so that the server's exit stops it whatever happens.
    ssl_helper_pid(pid, -2);
    conn.reset();
    helper_end.reset();
    c->deadline = dnow() + tls_conn::init_timeout_secs() +
                  tls_conn::sniff_window(mode, last_https, last_get) + kOverstaySecs;

    if (loop_listen) {
        pollfd p{loop_listen.get(), POLLIN, 0};
        int fd = poll(&p, 1, 20 * 1000) > 0 ? accept(loop_listen.get(), nullptr, nullptr) : -1;
        loop_listen.reset();
        server_end.reset(fd);
    }
    if (!server_end) {
        rfbLog("SSL: accept_openssl: connection from ssl_helper[%d] FAILED.\n", pid);
        rfbLogPerror("accept");
        stop_helper(pid);
        take_file(c->certret);
        take_file(c->dhret);
        if (mode == OPENSSL_INETD || ssl_no_fail) clean_up_exit(1);
        return;
    }
    c->channel = std::move(server_end);
    if (debug_on()) fprintf(stderr, "accept_openssl: channel %d\n", c->channel.get());

    if (mode == OPENSSL_INETD || mode == OPENSSL_REVERSE) {
        wait_and_finish(std::move(c));
        return;
    }
    waiting.push_back(std::move(c));
}

void poll_pending_helpers() {
    for (size_t i = 0; i < waiting.size();) {
        Connection &c = *waiting[i];
        pollfd p{c.channel.get(), POLLIN, 0};
        bool ready = c.awaiting_login ? tls_conn::plain_login_arrived(c.channel.get()) : poll(&p, 1, 0) > 0;
        if (!ready && !overstayed(c)) {
            i++;
            continue;
        }
        std::unique_ptr<Connection> done = std::move(waiting[i]);
        waiting.erase(waiting.begin() + static_cast<long>(i));
        if (ready) finish(std::move(done));
    }
}

void pending_helper_fds(const std::function<void(int)> &add) {
    // A login that is partly in would wake every sleep at once; the loop
    // looks at those every turn anyway.
    for (const auto &c : waiting)
        if (!c->awaiting_login) add(c->channel.get());
}
