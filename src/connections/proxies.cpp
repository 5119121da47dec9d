// Outgoing connections through a chain of up to three proxies: SOCKS4/4a,
// SOCKS5, HTTP CONNECT, HTTP GET with a redirect, and an ssh tunnel as the
// first hop.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"

namespace {

// A proxy that accepts the connection and then says nothing, or trickles
// its answer a byte at a time, would hold the server for as long as it
// likes: the whole exchange with every hop of the chain gets this long.
constexpr int kProxyExchangeSeconds = 15;

// The end time is fixed once, at construction, so repeated waits share one budget instead of each
// getting a fresh one. With 15 seconds given and 14 used up, the next wait() polls for about 1000
// ms at most. The steady clock keeps a change of the system time from stretching or cutting the
// limit.
class Deadline {
public:
    explicit Deadline(int seconds)
        : end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)),
          seconds_(seconds) {}
    // Waits until sock is ready for events; false once the time is up.
    bool wait(int sock, short events) const {
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end_ - std::chrono::steady_clock::now()).count();
            // Tested before poll(), because a negative timeout would make poll() wait forever.
            // Less than a millisecond left truncates to 0 and counts as expired.
            if (left <= 0) {
                // Later waits on the same expired deadline fail silently, so one stalled chain
                // gives one log line.
                if (!expired_) rfbLog("proxy_connect: no answer within %d seconds.\n", seconds_);
                expired_ = true;
                return false;
            }
            pollfd p{sock, events, 0};
            // A timeout returns 0 and leads to another pass, which computes left again and records
            // the expiry there. A signal takes the same way, so interruptions do not extend the
            // limit.
            int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n != 0) return true;   // ready, or an error the next call will see
        }
    }
private:
    std::chrono::steady_clock::time_point end_;
    int seconds_;
    // Mutable because wait() is const and exchange points to a const Deadline, yet the expiry has
    // to be remembered for out_of_time().
    mutable bool expired_ = false;
public:
    bool expired() const { return expired_; }
};

// The exchange of the chain being connected; every read and write below
// waits on it.
const Deadline *exchange = nullptr;

// With no exchange set there is no limit: this returns true at once, and a following read waits as
// long as the socket lets it.
bool ready(int sock, short events) { return !exchange || exchange->wait(sock, events); }

// An answer cut short by the deadline is no answer, whatever its first
// bytes say: the rest of it would arrive in the viewer's stream.
bool out_of_time() { return exchange && exchange->expired(); }

// Sends the whole buffer or fails. After false, part of the data may already be out, so callers
// give the hop up instead of sending again.
bool write_all(int sock, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        if (!ready(sock, POLLOUT)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
        // MSG_DONTWAIT is needed because poll() promises room for some bytes, not for len of them:
        // a blocking send could outlast the deadline. What did not fit goes back through ready().
        ssize_t n = send(sock, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one byte at a time up to max bytes; a read interrupted by a signal
// is repeated unless more than 100 reads have been made.
std::string read_bytes(int sock, size_t max, const char *stop_at = nullptr) {
    // Single-byte reads keep the stream position exact: whatever follows the reply belongs to the
    // next hop or to the viewer and must stay in the socket. A timeout, an end of stream and an
    // error all show only as a short result, so callers have to check its length or content.
    std::string got;
    int reads = 0;
    while (got.size() < max) {
        if (!ready(sock, POLLIN)) break;
        char c;
        ssize_t n = read(sock, &c, 1);
        ++reads;
        if (n < 0 && errno == EINTR && reads <= 100) continue;
        if (n <= 0) break;
        got += c;
        // The terminator stays in the result, which lets http_hop() tell a complete header from
        // one cut off at max.
        if (stop_at && got.find(stop_at) != std::string::npos) break;
    }
    return got;
}

// Puts the whole request into one buffer and judges the answer by its first two bytes. Returns 1
// or 0 and leaves sock open either way; proxy_connect() closes it on failure.
int socks4_hop(int sock, const std::string &host, int port) {
    unsigned char addr[4] = {0, 0, 0, 3};
    bool named = false;
    // The proxy makes the connection, so this means the proxy's own loopback, not that of this
    // machine.
    if (host == "localhost" || host == "127.0.0.1") {
        addr[0] = 127;
        addr[3] = 1;
    } else if (dotted_ip(host.c_str(), 0)) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        addr[0] = static_cast<unsigned char>(a);
        addr[1] = static_cast<unsigned char>(b);
        addr[2] = static_cast<unsigned char>(c);
        addr[3] = static_cast<unsigned char>(d);
    } else {
        named = true;
        if (host.size() > 256) {
            rfbLog("socks_proxy: hostname too long: %s\n", host.c_str());
            return 0;
        }
    }
    std::string req;
    req += '\x04';
    req += '\x01';
    // The port goes high byte first: 5900 is 0x170C and is sent as 0x17, 0x0C.
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    req.append(reinterpret_cast<char *>(addr), 4);
    req.append("nobody", 6);
    // The user id ends at a NUL, which the counted append above leaves out. In the SOCKS4a form
    // the host name needs a NUL of its own.
    req += '\0';
    if (named) {
        req += host;
        req += '\0';
    }
    const char *kind = named ? "SOCKS4a" : "SOCKS4 ";
    std::string reply;
    // A failed send leaves reply empty, so it ends in the same error line as a refused or missing
    // answer.
    if (write_all(sock, req.data(), req.size())) reply = read_bytes(sock, 8);
    // The first reply byte is 0 in SOCKS4, and 90 in the second means the request was granted.
    if (!out_of_time() && reply.size() >= 2 && reply[0] == 0 &&
        static_cast<unsigned char>(reply[1]) == 90) {
        rfbLog("%s connect OK to %s:%d sock=%d\n", kind, host.c_str(), port, sock);
        return 1;
    }
    rfbLog("%s error to %s:%d sock=%d\n", kind, host.c_str(), port, sock);
    return 0;
}

// Takes two round trips: first the login method is settled, then the connection is requested by
// host name, which leaves resolving the name to the proxy.
int socks5_hop(int sock, const std::string &host, int port) {
    // Version 5, one method offered, and that is method 0, no login. A proxy that insists on a
    // login answers with another method and fails the check below.
    const unsigned char greeting[3] = {5, 1, 0};
    if (!write_all(sock, greeting, 3)) return 0;
    unsigned char hs[2];
    // A timeout is given the value -1, so it takes the same error path as a failed read.
    ssize_t n = ready(sock, POLLIN) ? read(sock, hs, 2) : -1;
    if (n != 2) {
        rfbLog("socks5_proxy: read error: %d\n", static_cast<int>(n));
        return 0;
    }
    if (hs[0] != 5 || hs[1] != 0) {
        rfbLog("socks5_proxy: handshake error: %d %d\n", hs[0], hs[1]);
        return 0;
    }
    // The name's length travels in a single byte, so 255 is the longest that can be expressed.
    if (host.size() > 255) return 0;
    std::string req;
    req += '\x05';
    req += '\x01';
    // Appended as a char, this zero byte is kept; as a string literal it would add nothing. It is
    // the reserved field, and the 3 after it says that the address is a name.
    req += '\x00';
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
    req += static_cast<char>((port >> 8) & 0xff);
    req += static_cast<char>(port & 0xff);
    std::string reply;
    if (write_all(sock, req.data(), req.size())) reply = read_bytes(sock, 4);
    if (reply.size() == 4) {
        // The rest of the reply depends on its address type: 4 + 2 port bytes for IPv4, 16 + 2 for
        // IPv6, and a counted name otherwise. It has to be drained, or it would be taken for the
        // start of what the next hop or the viewer says.
        size_t more = 0;
        switch (reply[3]) {
            case 1: more = 6; break;
            case 3: {
                std::string len = read_bytes(sock, 1);
                // A name of 11 characters leaves 11 + 2 = 13 bytes to read. The unsigned cast
                // keeps lengths above 127 from turning negative where char is signed.
                more = len.empty() ? 0 : static_cast<unsigned char>(len[0]) + 2;
                break;
            }
            case 4: more = 18; break;
            default: break;
        }
        if (more) read_bytes(sock, more);
    }
    // Judged only after the tail was read, so a deadline that ran out in the tail rejects the hop
    // as well.
    if (!out_of_time() && reply.size() >= 3 && reply[0] == 5 && reply[1] == 0 && reply[2] == 0) {
        rfbLog("SOCKS5 connect OK to %s:%d sock=%d\n", host.c_str(), port, sock);
        return 1;
    }
    rfbLog("SOCKS5 error to %s:%d sock=%d\n", host.c_str(), port, sock);
    return 0;
}

bool send_http_line(int sock, const std::string &line, const std::string &logged) {
    rfbLog("http proxy: %s", logged.c_str());
    return write_all(sock, line.data(), line.size());
}

// "VNC-IP-Port: host:port" (looked for first) or "VNC-Host-Port: ..." in a
// GET reply names where the viewer really is.
void follow_get_redirect(const std::string &reply) {
    size_t at = reply.find("VNC-IP-Port: ");
    // skip is the length of the header name with its colon and blank, so rest starts at the host:
    // "VNC-IP-Port: viewer:5900" gives "viewer" and 5900.
    size_t skip = 13;
    if (at == std::string::npos) {
        at = reply.find("VNC-Host-Port: ");
        skip = 15;
    }
    if (at == std::string::npos) return;
    std::string rest = reply.substr(at + skip);
    size_t colon = rest.find(':');
    if (colon == std::string::npos) return;
    std::string host = rest.substr(0, colon);
    // atoi() stops at the first character that is no digit, so the line end and any headers after
    // it are ignored.
    int port = atoi(rest.c_str() + colon + 1);
    if (port <= 0) return;
    rfbLog("proxy GET reconnect to: %s:%d\n", host.c_str(), port);
    // The new socket is handed over through the shared pxy_get_sock. proxy_connect() puts it in
    // place of the proxy's socket when the hop succeeded and closes it when the hop failed.
    pxy_get_sock = connect_tcp(host.c_str(), port);
}

// Without get, path, proxy_host and proxy_port are unused and the proxy is asked for a tunnel.
// With get, the request is built from path, and the answer may name another address to connect to.
int http_hop(int sock, const std::string &host, int port, bool get, const std::string &path,
             const std::string &proxy_host, int proxy_port) {
    std::vector<std::pair<std::string, std::string>> lines;   // (sent, logged)
    if (!get) {
        std::string l1 = "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.1\r\n";
        std::string l2 = "Host: " + host + ":" + std::to_string(port) + "\r\n";
        lines.push_back({l1, l1});
        // The extra CR LF is the blank line that ends the request, so only the last line may carry
        // it. The logged copy leaves it out.
        lines.push_back({l2 + "\r\n", l2});
    } else {
        std::string first;
        // Text before "__END__" is sent as it stands, without the target: "/a?x=1__END__" asks for
        // "/a?x=1". Otherwise the target is appended directly, so the path must bring its own "?"
        // or "&": "/cgi?" becomes "/cgi?host=h&port=5900".
        size_t end = path.find("__END__");
        if (end != std::string::npos) {
            first = "GET " + path.substr(0, end) + " HTTP/1.1\r\n";
        } else {
            first = "GET " + path + "host=" + host + "&port=" + std::to_string(port) +
                    " HTTP/1.1\r\n";
        }
        // A GET is answered by the proxy itself, so Host names the proxy here, while for CONNECT
        // it names the target.
        std::string hostline = "Host: " + proxy_host + ":" + std::to_string(proxy_port) + "\r\n";
        lines.push_back({first, first});
        lines.push_back({"Connection: close\r\n", "Connection: close\r\n"});
        lines.push_back({hostline + "\r\n", hostline});
    }
    for (auto &l : lines) {
        if (!send_http_line(sock, l.first, l.second)) return 0;
    }
    // Reading stops right at the blank line, so tunnelled data behind it stays in the socket. A
    // header that does not end within 4096 bytes lacks the terminator and is refused.
    std::string reply = read_bytes(sock, 4096, "\r\n\r\n");
    bool ok = false;
    if (!out_of_time() && reply.find("\r\n\r\n") != std::string::npos &&
        reply.compare(0, 5, "HTTP/") == 0) {
        // Looking behind the first blank accepts any HTTP version: "HTTP/1.0 200 OK" passes,
        // "HTTP/1.1 407 Denied" does not.
        size_t blank = reply.find(' ');
        ok = blank != std::string::npos && reply.compare(blank + 1, 4, "200 ") == 0;
    }
    if (get) {
        fprintf(stderr, "%s\n", reply.c_str());
        follow_get_redirect(reply);
    }
    return ok ? 1 : 0;
}

// Gives argv as one line for the log and for require_cmd_ok(). run_argv() works from the vector
// itself, so the quoting here has no effect on the arguments it passes.
std::string shell_quoted_view(const std::vector<std::string> &argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) s += ' ';
        bool plain = !argv[i].empty() && argv[i].find_first_of(" '\"\\$`;&|<>()*?") ==
                                             std::string::npos;
        s += plain ? argv[i] : "'" + argv[i] + "'";
    }
    return s;
}

// Runs argv without a shell and waits for it; the exit status, or -1.
int run_argv(const std::vector<std::string> &argv) {
    // The pointers borrow the strings of argv, which must stay unchanged until the child has
    // called exec. argv must not be empty, since args[0] names the program. Building the list
    // before fork() spares the child any allocation.
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // As system() does: the status of this child must not be taken by a
    // SIGCHLD handler that reaps every child.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0) {
        // A signal mask survives exec, so without this the program would run with SIGCHLD blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp() failed. 127 is the shell's code for a command not found, and
        // _exit() keeps the child from running the parent's exit handlers or flushing its stdio
        // buffers a second time.
        _exit(127);
    }
    int status = -1;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Restored after waitpid() has the status, so a SIGCHLD still pending finds this child already
    // reaped.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts an ssh that forwards a local port to to_host:to_port and returns a socket connected to
// the local end, or -1. Hosts and ports are checked first because they become arguments of the
// command.
int ssh_first_hop(const ProxyHop &ssh, const std::string &to_host, int to_port) {
    for (const std::string *h : {&ssh.host, &to_host}) {
        if (!ssh_destination_ok(h->c_str())) {
            rfbLog("proxy_connect: refusing unsafe ssh host: %s\n", h->c_str());
            return -1;
        }
    }
    // The ssh port may be left out (0: ssh's own); the far end may not.
    const struct { int port, lowest; } ports[] = {{ssh.port, 0}, {to_port, 1}};
    for (const auto &p : ports) {
        if (p.port < p.lowest || p.port > 65535) {
            rfbLog("proxy_connect: refusing ssh port: %d\n", p.port);
            return -1;
        }
    }
    int local = find_free_port(7300, 8000);
    if (local == 0) return -1;
    const char *ssh_env = getenv("SSH");
    std::vector<std::string> argv;
    {
        // SSH may carry options of its own ("ssh -i key"): split at blanks,
        // no shell involved.
        std::istringstream words(ssh_env && *ssh_env ? ssh_env : "ssh");
        for (std::string w; words >> w;) argv.push_back(w);
        // An SSH variable of blanks alone passes the test above but yields no words, and
        // run_argv() needs a program name.
        if (argv.empty()) argv.push_back("ssh");
    }
    // With -f, ssh goes to the background just before it runs the remote command. That lets
    // run_argv() return after the login while the tunnel stays up.
    argv.push_back("-f");
    if (ssh.port > 0) {
        argv.push_back("-p");
        argv.push_back(std::to_string(ssh.port));
    }
    argv.push_back("-L");
    // Local port 7300 and target viewer:5900 give "7300:viewer:5900". The name is looked up on the
    // ssh host, not here.
    argv.push_back(std::to_string(local) + ":" + to_host + ":" + std::to_string(to_port));
    argv.push_back(ssh.host);
    // The remote command holds the session for 20 seconds, time enough for the connect below. ssh
    // then stays until the forwarded connection is closed.
    argv.push_back("sleep 20");
    std::string shown = shell_quoted_view(argv);
    require_cmd_ok("ssh", shown.c_str());
    close_exec_fds();
    fprintf(stderr, "\n");
    rfbLog("running: %s\n", shown.c_str());
    if (run_argv(argv) != 0) return -1;
    return connect_tcp("localhost", local);
}

}  // namespace

// Accepts only listed characters: letters, digits and the punctuation of host names, user@host and
// bracketed IPv6 with a scope. Null, empty text and a leading '-' are refused. The list is spelled
// out, so the locale does not change the answer.
int host_text_ok(const char *s) {
    if (!s || !*s || *s == '-') return 0;
    for (const char *p = s; *p; ++p) {
        if (!strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._:%@[]-", *p)) {
            return 0;
        }
    }
    return 1;
}

int ssh_destination_ok(const char *s) {
    if (!host_text_ok(s)) return 0;
    // ssh takes the host after the last '@': it is an argument of its own
    // to ssh's helpers (a proxy command), where a leading '-' is an option.
    const char *at = strrchr(s, '@');
    if (!at) return 1;
    // Both sides of the '@' must be there: "me@box" passes, while "@box", "me@" and "me@-x" are
    // refused.
    return at != s && at[1] && at[1] != '-';
}

// Splits the text at commas into at most three hops. Empty items and items without a usable port
// are skipped and do not count towards the three; null gives an empty chain.
std::vector<ProxyHop> parse_proxy_chain(const char *text) {
    std::vector<ProxyHop> hops;
    if (!text) return hops;
    std::string all = text;
    size_t pos = 0;
    while (pos <= all.size() && hops.size() < 3) {
        size_t comma = all.find(',', pos);
        std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos
                                                                       : comma - pos);
        // One past the end stops the loop, since pos == size() still stands for an empty last
        // item.
        pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
        if (item.empty()) continue;
        struct Scheme { const char *prefix; ProxyKind kind; };
        static const Scheme schemes[] = {
            {"socks://", ProxyKind::Socks4}, {"socks4://", ProxyKind::Socks4},
            {"socks5://", ProxyKind::Socks5}, {"http://", ProxyKind::HttpConnect},
            {"https://", ProxyKind::HttpConnect}, {"ssh://", ProxyKind::Ssh},
        };
        ProxyHop hop;
        hop.item = item;
        // An item without a known scheme, such as "proxy:8080", is an HTTP CONNECT proxy.
        hop.kind = ProxyKind::HttpConnect;
        std::string rest = item;
        for (const Scheme &s : schemes) {
            size_t n = strlen(s.prefix);
            if (item.compare(0, n, s.prefix) == 0) {
                hop.kind = s.kind;
                rest = item.substr(n);
                break;
            }
        }
        size_t colon = rest.find(':');
        hop.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            std::string after = rest.substr(colon + 1);
            hop.port = atoi(after.c_str());
            size_t slash = after.find('/');
            if (hop.kind == ProxyKind::HttpConnect && slash != std::string::npos) {
                hop.path = after.substr(slash);
                hop.kind = ProxyKind::HttpGet;
            }
        } else if (hop.kind != ProxyKind::Ssh) {
            size_t slash = hop.host.find('/');
            if (slash != std::string::npos) hop.host.erase(slash);
        }
        // Only ssh can do without a port, as it has a default of its own.
        if (hop.kind != ProxyKind::Ssh && hop.port < 1) continue;
        hops.push_back(hop);
    }
    return hops;
}

int pconnect(int sock, const char *host, int port, ProxyKind kind, const char *path,
             const char *proxy_host, int proxy_port) {
    // Cleared first, so a value of 0 or more afterwards can only come from this hop's redirect.
    pxy_get_sock = -1;
    std::string h = host ? host : "";
    switch (kind) {
        case ProxyKind::Socks4: return socks4_hop(sock, h, port);
        case ProxyKind::Socks5: return socks5_hop(sock, h, port);
        case ProxyKind::HttpConnect: return http_hop(sock, h, port, false, "", "", 0);
        case ProxyKind::HttpGet:
            return http_hop(sock, h, port, true, path ? path : "", proxy_host ? proxy_host : "",
                            proxy_port);
        case ProxyKind::Ssh: return 1;   // the tunnel already leads to the next point
    }
    return 0;
}

// Connects to the first hop, then has each proxy open the way to the next and the last one to
// host:port. For the chain A,B it connects to A, asks A for B, then asks B for the target. Returns
// a socket the caller owns, or -1.
int proxy_connect(const char *host, int port) {
    if (!connect_proxy) return -1;
    std::vector<ProxyHop> hops = parse_proxy_chain(connect_proxy);
    for (size_t i = 0; i < hops.size(); ++i) {
        if (i == 0) fprintf(stderr, "\n");
        rfbLog("proxy_connect[%d]: %s\n", static_cast<int>(i + 1), hops[i].item.c_str());
        // ssh makes its own connection from this machine and cannot run over a socket that earlier
        // hops opened.
        if (i > 0 && hops[i].kind == ProxyKind::Ssh) {
            rfbLog("ssh:// proxy must be the first one\n");
            clean_up_exit(1);
        }
    }
    if (hops.empty()) return -1;
    int sock = -1;
    if (hops[0].kind == ProxyKind::Ssh) {
        // A lone ssh hop tunnels straight to the target; otherwise the tunnel ends at the second
        // proxy. Either way pconnect() has nothing left to say for the ssh hop.
        bool direct = hops.size() == 1;
        sock = ssh_first_hop(hops[0], direct ? host : hops[1].host, direct ? port : hops[1].port);
    } else {
        sock = connect_tcp(hops[0].host.c_str(), hops[0].port);
    }
    if (sock < 0) return -1;
    rfbLog("opened socket to proxy: %s:%d\n", hops[0].host.c_str(), hops[0].port);
    // One deadline for the talk with every hop, however the bytes come.
    Deadline deadline(kProxyExchangeSeconds);
    // Clears exchange on every way out of the function. Being declared after deadline, watch is
    // destroyed before it, so the pointer never outlives its object. The clock starts only here,
    // so the time for connecting or for the ssh login is not counted.
    struct Watch {
        explicit Watch(const Deadline &d) { exchange = &d; }
        ~Watch() { exchange = nullptr; }
    } watch(deadline);
    for (size_t i = 0; i < hops.size(); ++i) {
        bool last = i + 1 == hops.size();
        const char *next_host = last ? host : hops[i + 1].host.c_str();
        int next_port = last ? port : hops[i + 1].port;
        int ok = pconnect(sock, next_host, next_port, hops[i].kind, hops[i].path.c_str(),
                          hops[i].host.c_str(), hops[i].port);
        if (!ok) {
            close(sock);
            if (pxy_get_sock >= 0) close(pxy_get_sock);
            pxy_get_sock = -1;
            return -1;
        }
        // After a redirect the old proxy connection is of no more use; later hops and the caller
        // go on with the new socket.
        if (pxy_get_sock >= 0) {
            close(sock);
            sock = pxy_get_sock;
            pxy_get_sock = -1;
        }
    }
    return sock;
}
