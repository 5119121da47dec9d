// Socket and address helpers used for every outgoing connection, every extra
// listening socket and every conversion between address texts and names.
// Every text returned is a fresh heap copy that the caller frees.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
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
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "login/settings.h"
#include "ssl/settings.h"

namespace {

// An unreachable host would otherwise hold the server in connect() for the
// system's SYN retry time (two minutes and more); nothing else runs meanwhile.
constexpr int kConnectTimeoutMs = 10000;

// Holds one descriptor and closes it when the scope ends, so each early return in the connect and
// listen code gives its socket back. Copying is deleted because two owners would close the same
// number twice, and by then the second close could hit an unrelated descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) close(fd_); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Hands the descriptor to the caller: the member becomes -1, so the destructor closes nothing.
    // A successful connect or listen has to return through this and not through get().
    int release() { int f = fd_; fd_ = -1; return f; }
private:
    int fd_;
};

// Owns a getaddrinfo() result. Pointers into the list, such as ai_addr, are valid only while this
// object lives, so the address loops keep it in the enclosing scope.
struct AddrInfo {
    addrinfo *list = nullptr;
    ~AddrInfo() { if (list) freeaddrinfo(list); }
};

// The steady clock is used so that a change of the system time can neither stretch nor cut short a
// timeout.
long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since).count());
}

// connect() that gives up after timeout_ms; the socket is left blocking as
// a plain connect() would leave it. 0 on success, -1 with errno set.
int connect_within(int fd, const sockaddr *addr, socklen_t len, int timeout_ms) {
    // The original flags are kept because they are put back at the end, on success and on failure
    // alike.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int rc = connect(fd, addr, len);
    // EINPROGRESS means the handshake goes on in the background. An immediate success or any other
    // error skips the wait and goes straight to restoring the flags.
    if (rc < 0 && errno == EINPROGRESS) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            // The remaining time is worked out anew on each pass, so signals that interrupt poll()
            // do not extend the limit. With a limit of 10000 ms and an interruption after 3000 ms,
            // the next poll() waits about 7000 ms.
            long left = timeout_ms - elapsed_ms(start);
            if (left <= 0) {
                errno = ETIMEDOUT;
                rc = -1;
                break;
            }
            pollfd p{fd, POLLOUT, 0};
            int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = ETIMEDOUT;
                rc = -1;
                break;
            }
            // A writable socket only says that the attempt has ended. SO_ERROR tells how: 0 for a
            // connection, otherwise the error that connect() would have reported.
            int err = 0;
            socklen_t elen = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
            if (err) {
                errno = err;
                rc = -1;
            } else {
                rc = 0;
            }
            break;
        }
    }
    // The fcntl() that restores the flags may overwrite errno, which callers print through
    // rfbLogPerror, so the value is carried across it.
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return rc;
}

// The IPv4 connection: the host is a dotted address or a name looked up
// for IPv4 (as the library's own connect does, whatever -nolookup says).
int connect_ipv4(const char *host, int port, int timeout_ms) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Numeric text is converted directly and only other text goes to the resolver. The AF_INET
    // hint is what makes the cast of the first result to sockaddr_in valid.
    if (!inet_aton(host, &a.sin_addr)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        AddrInfo res;
        if (getaddrinfo(host, nullptr, &hints, &res.list) != 0 || !res.list) {
            // getaddrinfo() reports failure through its return value, so errno is set here to give
            // the caller's error log a meaningful reason.
            errno = EHOSTUNREACH;
            return -1;
        }
        a.sin_addr = reinterpret_cast<sockaddr_in *>(res.list->ai_addr)->sin_addr;
    }
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (fd.get() < 0) return -1;
    if (connect_within(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a, timeout_ms) < 0) {
        return -1;
    }
    return fd.release();
}

// The mere presence of the variable counts, even with an empty value. The connect code then treats
// IPv4 as switched off, which lets the IPv6 path be exercised on a machine with working IPv4.
bool ipv4_failing_for_test(const char *what) {
    if (!getenv("IPV4_FAILS")) return false;
    rfbLog("TESTING: IPV4_FAILS for %s.\n", what);
    return true;
}

// "::ffff:" followed by a complete dotted IPv4 address gives that address.
const char *v4_mapped_tail(const char *s) {
    if (strncmp(s, "::ffff:", 7) != 0 && strncmp(s, "::FFFF:", 7) != 0) return nullptr;
    return dotted_ip(s + 7, 0) ? s + 7 : nullptr;
}

// Strips the brackets of an IPv6 literal and whatever follows the closing one: "[::1]" and
// "[::1]:5900" both become "::1", while a plain host name comes back unchanged.
std::string unbracketed(const char *host) {
    std::string h = host;
    if (!h.empty() && h[0] == '[') h.erase(0, 1);
    size_t close_at = h.rfind(']');
    if (close_at != std::string::npos) h.erase(close_at);
    return h;
}

// Resolves the host and tries each address in turn until one connects; returns that descriptor, or
// -1. The lookup is for any family, so an IPv4 address can be used here too unless -noipv4 is set.
// The timeout applies to each attempt, not to the whole walk.
int connect_ipv6_step(const char *host, int port, int timeout_ms) {
    rfbLog("connect_tcp: trying IPv6 %s %d\n", host, port);
    std::string h = unbracketed(host);
    // Lets a request for the IPv4 loopback address reach a service that listens on the IPv6
    // loopback.
    if (h == "127.0.0.1") h = "::1";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    if (ipv6_ip(h.c_str())) {
        rfbLog("connect_tcp[ipv6]: setting AI_NUMERICHOST for %s\n", h.c_str());
        // With this flag the text is parsed as an address and no name service is asked, so a
        // literal cannot cause a DNS delay.
        hints.ai_flags |= AI_NUMERICHOST;
    }
    std::string service = std::to_string(port);
    AddrInfo res;
    int err = getaddrinfo(h.c_str(), service.c_str(), &hints, &res.list);
    if (err != 0) {
        rfbLog("connect_tcp[ipv6]: getaddrinfo[%d]: %s\n", err, gai_strerror(err));
        // One repeat after a tenth of a second covers a passing resolver failure; a second failure
        // ends the step.
        usleep(100 * 1000);
        err = getaddrinfo(h.c_str(), service.c_str(), &hints, &res.list);
        if (err != 0) {
            rfbLog("connect_tcp[ipv6]: getaddrinfo[%d]: %s\n", err, gai_strerror(err));
            return -1;
        }
    }
    for (addrinfo *ai = res.list; ai; ai = ai->ai_next) {
        if (noipv4) {
            if (ai->ai_family == AF_INET) {
                rfbLog("connect_tcp[ipv6]: skipping AF_INET address under -noipv4\n");
                continue;
            }
            if (ai->ai_family == AF_INET6 &&
                IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6 *>(ai->ai_addr)->sin6_addr)) {
                rfbLog("connect_tcp[ipv6]: skipping V4MAPPED address under -noipv4\n");
                continue;
            }
        }
        Fd fd(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (fd.get() < 0) {
            rfbLogPerror("connect_tcp[ipv6]: socket");
            continue;
        }
        // A heap copy, used for the log and for ipv6_client_ip_str. Each way out of this loop pass
        // from here on has to free it.
        char *numeric = ipv6_getipaddr(ai->ai_addr, ai->ai_addrlen);
        rfbLog("connect_tcp[ipv6]: trying sock=%d fam=%d proto=%d using %s\n", fd.get(),
               ai->ai_family, ai->ai_protocol, numeric);
        if (connect_within(fd.get(), ai->ai_addr, ai->ai_addrlen, timeout_ms) < 0) {
            rfbLogPerror("connect_tcp[ipv6]: connect");
            rfbLog("connect_tcp[ipv6]: trying again with IPV6_V6ONLY=0\n");
            int zero = 0;
            if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) < 0) {
                rfbLogPerror("connect_tcp[ipv6]: setsockopt IPV6_V6ONLY");
            }
            // A socket whose connect failed cannot be connected again; a
            // fresh one of the same kind takes the second attempt. The option
            // means nothing to an IPv4 socket, so for one the second attempt
            // would only wait out the same timeout again.
            Fd again(ai->ai_family == AF_INET6 ? socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol) : -1);
            if (again.get() >= 0) {
                setsockopt(again.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            }
            if (again.get() < 0 ||
                connect_within(again.get(), ai->ai_addr, ai->ai_addrlen, timeout_ms) < 0) {
                rfbLogPerror("connect_tcp[ipv6]: connect");
                free(numeric);
                continue;
            }
            // Puts the connected second socket under the number that fd owns, which closes the
            // failed first one. When again goes out of scope it closes only its own number, and
            // the connection stays open through fd.
            dup2(again.get(), fd.get());
        }
        rfbLog("connect_tcp[ipv6]: connect OK\n");
        // A non-empty value is kept, so later connections do not replace an address that is
        // already recorded. The old pointer is freed first because it may be an allocated empty
        // string.
        if (!ipv6_client_ip_str || !*ipv6_client_ip_str) {
            free(ipv6_client_ip_str);
            ipv6_client_ip_str = strdup(numeric);
        }
        free(numeric);
        return fd.release();
    }
    return -1;
}

}  // namespace

// ---- address and name conversions ------------------------------------------------------

char *host2ip(const char *host) {
    // Returns null, and not the text "unknown", when lookups are off or fail, so callers of this
    // conversion have to test the pointer before using it.
    if (!host_lookup || !host) return nullptr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    AddrInfo res;
    if (getaddrinfo(host, nullptr, &hints, &res.list) != 0 || !res.list) return nullptr;
    return raw2ip(reinterpret_cast<const char *>(
        &reinterpret_cast<sockaddr_in *>(res.list->ai_addr)->sin_addr));
}

// Takes the four bytes of an IPv4 address in network order. Disabled lookups or another length
// give "unknown", but an address without a name gives its dotted text.
char *raw2host(const char *raw, int len) {
    if (!host_lookup) return strdup("unknown");
    if (len != 4) return strdup("unknown");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    memcpy(&a.sin_addr, raw, 4);
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when no name exists instead of filling in the number, which
    // lets the code choose the fallback itself.
    if (getnameinfo(reinterpret_cast<sockaddr *>(&a), sizeof a, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        return strdup(name);
    }
    return raw2ip(raw);
}

char *raw2ip(const char *raw) {
    char text[INET_ADDRSTRLEN] = "unknown";
    inet_ntop(AF_INET, raw, text, sizeof text);
    return strdup(text);
}

// Unlike raw2host, an address that has no name gives "unknown" here and not the dotted text.
char *ip2host(const char *ip) {
    in_addr a{};
    if (!host_lookup || !ip || !inet_aton(ip, &a)) return strdup("unknown");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = a;
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr *>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return strdup("unknown");
    }
    return strdup(name);
}

// With no flags given, getnameinfo() falls back to the numeric address when there is no name, so
// "unknown" is left for -noipv6, a null address or a failed call.
char *ipv6_getnameinfo(const sockaddr *sa, socklen_t len) {
    char name[200];
    if (noipv6 || !sa || getnameinfo(sa, len, name, sizeof name, nullptr, 0, 0) != 0) {
        return strdup("unknown");
    }
    return strdup(name);
}

// NI_NUMERICHOST avoids any name lookup. For a link-local address the text can carry a scope
// suffix, as in "fe80::1%eth0", which ipv6_ip accepts.
char *ipv6_getipaddr(const sockaddr *sa, socklen_t len) {
    char text[NI_MAXHOST];
    if (noipv6 || !sa ||
        getnameinfo(sa, len, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
        return strdup("unknown");
    }
    return strdup(text);
}

// ---- socket queries -------------------------------------------------------------------

int get_port(int sock, int remote) {
    // sockaddr_storage has room for either family; which one was filled in is known only from
    // ss_family after the call. A nonzero remote asks for the peer's end, zero for our own, and
    // the port is returned in host byte order.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    int rc = remote ? getpeername(sock, sa, &len) : getsockname(sock, sa, &len);
    if (rc < 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(sa)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(sa)->sin6_port);
    return -1;   // a Unix-domain socket has no port
}

int get_remote_port(int sock) { return get_port(sock, 1); }
int get_local_port(int sock) { return get_port(sock, 0); }

// Gives the numeric address of one end of the socket without a name lookup. A failed query or a
// family other than IPv4 and IPv6, such as a Unix-domain socket, leaves "unknown".
char *get_host(int sock, int remote) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    auto *sa = reinterpret_cast<sockaddr *>(&ss);
    int rc = remote ? getpeername(sock, sa, &len) : getsockname(sock, sa, &len);
    if (rc < 0) return strdup("unknown");
    char text[INET6_ADDRSTRLEN] = "unknown";
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
    }
    return strdup(text);
}

char *get_remote_host(int sock) { return get_host(sock, 1); }
char *get_local_host(int sock) { return get_host(sock, 0); }

// ---- address-text tests ---------------------------------------------------------------

int dotted_ip(const char *host, int partial) {
    if (!host || !*host) return 0;
    if (host[0] < '0' || host[0] > '9') return 0;
    int dots = 0;
    for (const char *p = host; *p; ++p) {
        if (*p == '.') ++dots;
        else if (*p < '0' || *p > '9') return 0;
    }
    if (partial) return 1;
    char last = host[strlen(host) - 1];
    return (last >= '0' && last <= '9' && dots == 3) ? 1 : 0;
}

int ipv6_ip(const char *host) {
    if (!host) return 0;
    const char *p = host;
    if (*p == '[') ++p;
    // The mapped form is tested first because the dots in its IPv4 tail would be rejected by the
    // character loop below.
    if (strncmp(p, "::ffff:", 7) == 0 || strncmp(p, "::FFFF:", 7) == 0) {
        return v4_mapped_tail(p) ? 1 : 0;
    }
    int colons = 0, others = 0;
    // The scan stops at a scope suffix or closing bracket, so "[fe80::1%eth0]" is judged by
    // "fe80::1" alone.
    for (; *p && *p != '%' && *p != ']'; ++p) {
        if (!strchr(":abcdef0123456789", *p)) return 0;
        if (*p == ':') ++colons;
        else ++others;
    }
    // At least two colons keep "12:30" out, and at least one digit keeps out a bare "::". For
    // "::1" the counts are 2 and 1, so it is accepted.
    return (colons >= 2 && colons <= 8 && others > 0) ? 1 : 0;
}

// ---- connections and listeners ---------------------------------------------------------

int connect_tcp_within(const char *host, int port, int timeout_ms) {
    if (!host) return -1;
    if (port < 1 || port > 65535) {
        // A socket address holds 16 bits: a larger number would reach
        // another port than the one asked for.
        rfbLog("connect_tcp: invalid port: %s %d\n", host, port);
        return -1;
    }
    auto start = std::chrono::steady_clock::now();
    rfbLog("connect_tcp: trying:   %s %d\n", host, port);
    bool v4_off = noipv4 || ipv4_failing_for_test("connect_tcp");
    int sock = -1;
    if (!v4_off) {
        sock = connect_ipv4(host, port, timeout_ms);
        if (sock >= 0) return sock;
    }
    rfbLogPerror("connect_tcp: connection failed");
    // Only a quick failure is worth repeating. A refusal after 5 ms gets a second try, while an
    // attempt that used up the default 10000 ms does not double the wait.
    if (elapsed_ms(start) < 4000) {
        rfbLog("connect_tcp: re-trying %s %d\n", host, port);
        usleep(100 * 1000);
        if (!v4_off) {
            sock = connect_ipv4(host, port, timeout_ms);
            if (sock >= 0) return sock;
        }
        rfbLogPerror("connect_tcp: connection failed");
    }
    if (!noipv6) {
        sock = connect_ipv6_step(host, port, timeout_ms);
        if (sock >= 0) return sock;
    }
    if (!v4_off) {
        std::string h = unbracketed(host);
        if (const char *v4 = v4_mapped_tail(h.c_str())) {
            rfbLog("connect_tcp[ipv4]: trying fallback to IPv4 for %s\n", host);
            sock = connect_ipv4(v4, port, timeout_ms);
            if (sock >= 0) return sock;
            rfbLogPerror("connect_tcp[ipv4]: connection failed");
        }
    }
    return -1;
}

int connect_tcp(const char *host, int port) {
    return connect_tcp_within(host, port, kConnectTimeoutMs);
}

// Listens on IPv4 first and turns to IPv6 only if that gives no socket and try6, ipv6_listen and
// noipv6 all permit it. The interface is in network byte order, as the comparisons with htonl()
// show.
int listen_tcp(int port, in_addr_t iface, int try6) {
    if (port <= 0 || port > 65535) return -1;
    int fd = -1;
    if (noipv4) {
        // IPv4 is off: only the IPv6 retry below can give a socket.
    } else if (getenv("IPV4_FAILS")) {
        rfbLog("TESTING: IPV4_FAILS for listen_tcp: port=%d try6=%d\n", port, try6);
        rfbLogPerror("listen_tcp: listen failed");
    } else {
        fd = rfbListenOnTCPPort(port, iface);
        if (fd >= 0) return fd;
    }
    if (!try6 || !ipv6_listen || noipv6) return fd;
    // listen6 takes its address from the global listen_str6, so the setting is swapped for the
    // call and put back afterwards. Any return added between the two would leave the user's
    // setting changed.
    char *saved = listen_str6;
    if (iface == htonl(INADDR_LOOPBACK)) {
        static char localhost[] = "localhost";
        rfbLog("listen_tcp: retrying on IPv6 in6addr_loopback ...\n");
        listen_str6 = localhost;
        fd = listen6(port);
    } else if (iface == htonl(INADDR_ANY)) {
        rfbLog("listen_tcp: retrying on IPv6 in6addr_any ...\n");
        listen_str6 = nullptr;
        fd = listen6(port);
    }
    listen_str6 = saved;
    return fd;
}

int listen6(int port) {
    if (noipv6 || port <= 0 || port > 65535) return -1;
    Fd fd(socket(AF_INET6, SOCK_STREAM, 0));
    if (fd.get() < 0) {
        rfbLogPerror("listen6: socket");
        rfbLog("(Ignore the above error if this system is IPv4-only.)\n");
        return -1;
    }
    int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        rfbLogPerror("listen6: setsockopt SO_REUSEADDR");
        return -1;
    }
    // With IPV6_V6ONLY on, this socket takes no IPv4 traffic, so a separate IPv4 listener can hold
    // the same port.
    if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) < 0) {
        rfbLogPerror("listen6: setsockopt IPV6_V6ONLY");
        return -1;
    }
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(static_cast<uint16_t>(port));
    if (!listen_str6) {
        bool local_only = (allow_list && !strcmp(allow_list, "127.0.0.1")) ||
                          (listen_str && !strcmp(listen_str, "localhost"));
        sin6.sin6_addr = local_only ? in6addr_loopback : in6addr_any;
    } else if (!strcmp(listen_str6, "localhost") || !strcmp(listen_str6, "::1")) {
        sin6.sin6_addr = in6addr_loopback;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET6;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        if (ipv6_ip(listen_str6)) hints.ai_flags |= AI_NUMERICHOST;
        std::string service = std::to_string(port);
        AddrInfo res;
        bool found = false;
        if (getaddrinfo(listen_str6, service.c_str(), &hints, &res.list) == 0) {
            for (addrinfo *ai = res.list; ai; ai = ai->ai_next) {
                char *text = ipv6_getipaddr(ai->ai_addr, ai->ai_addrlen);
                rfbLog("listen6: checking: %s family: %d\n", text, ai->ai_family);
                if (!found && ai->ai_family == AF_INET6) {
                    // The whole structure is copied because the result also carries the port, from
                    // the service text, and the scope id, which a link-local address needs for
                    // bind(). The first IPv6 result wins; later ones are only logged.
                    memcpy(&sin6, ai->ai_addr, sizeof sin6);
                    rfbLog("listen6: using:    %s scope_id: %d\n", text,
                           static_cast<int>(sin6.sin6_scope_id));
                    found = true;
                }
                free(text);
            }
        }
        if (!found) {
            rfbLog("Invalid or Unsupported -listen6 string: %s\n", listen_str6);
            return -1;
        }
    }
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sin6), sizeof sin6) < 0) {
        rfbLogPerror("listen6: bind");
        return -1;
    }
    if (listen(fd.get(), 32) < 0) {
        rfbLogPerror("listen6: listen");
        return -1;
    }
    return fd.release();
}

// A port counts as free when it can be bound on all interfaces and then on loopback. Both probes
// are closed before returning, so the port is not reserved and the caller still has to handle a
// failing bind. Returns 0 when the range has none, which is also the result under -noipv4.
int find_free_port(int first, int last) {
    if (first < 1) first = 1024;
    if (last < 1 || last > 65530) last = 65530;
    for (int port = first; port <= last; ++port) {
        int any = listen_tcp(port, htonl(INADDR_ANY), 0);
        if (any < 0) continue;
        close(any);
        int local = listen_tcp(port, htonl(INADDR_LOOPBACK), 0);
        if (local < 0) continue;
        close(local);
        return port;
    }
    return 0;
}

// The same probe for IPv6, done once with the address that listen6 selects from the current
// settings. Under -noipv6 each probe fails and the result is 0.
int find_free_port6(int first, int last) {
    if (first < 1) first = 1024;
    if (last <= 0) last = 65530;
    for (int port = first; port <= last; ++port) {
        int fd = listen6(port);
        if (fd < 0) continue;
        close(fd);
        return port;
    }
    return 0;
}

// ---- the ident query ------------------------------------------------------------------

std::string clean_ident_user(const std::string &reply) {
    // The name follows the second colon after USERID. In "40000, 5900 : USERID : UNIX : joe" the
    // search skips the colon before USERID, passes the one after it and the one after UNIX, and
    // leaves " joe". A reply without these fields gives an empty string.
    size_t at = reply.find("USERID");
    if (at == std::string::npos) return "";
    size_t c1 = reply.find(':', at);
    if (c1 == std::string::npos) return "";
    size_t c2 = reply.find(':', c1 + 1);
    if (c2 == std::string::npos) return "";
    std::string user = reply.substr(c2 + 1);
    size_t start = user.find_first_not_of(" \t");
    user = start == std::string::npos ? "" : user.substr(start);
    size_t eol = user.find_first_of("\r\n");
    if (eol != std::string::npos) user.erase(eol);
    // The name goes into client lists and the RFB_* environment, where ':'
    // and ',' separate fields; a system type repeated before it is no name.
    while (user.compare(0, 5, "UNIX:") == 0) user.erase(0, 5);
    std::string clean;
    // The unsigned type matters: as a signed char, bytes of 0x80 and above would be negative and
    // fall under the 0x20 test, which would drop the letters of UTF-8 names.
    for (unsigned char c : user) {
        if (c == ':' || c == ',' || c < 0x20 || c == 0x7f) continue;
        clean += static_cast<char>(c);
    }
    // Trimming comes after the filter because removing a separator or control character can expose
    // a blank at the end. A name of blanks only becomes empty, which ident_query reports as
    // "unknown-user".
    size_t end = clean.find_last_not_of(" \t");
    clean.erase(end == std::string::npos ? 0 : end + 1);
    if (clean.size() > 24) clean.erase(24);
    return clean;
}

namespace {

// Forks a child that only tries the ident port, so that a host that never
// answers costs the server at most about 1.6 s. true when the query may go on.
bool ident_port_answers(const char *host) {
    pid_t pid = fork();
    // Without a child there is no probe, so the query goes ahead and relies on its own timeouts.
    if (pid < 0) return true;
    if (pid == 0) {
        // The child inherits the server's signal handlers; the default actions are restored so
        // that they do not run here and the parent's SIGTERM ends the child.
        signal(SIGHUP, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        int fd = connect_ipv4(host, 113, kConnectTimeoutMs);
        if (fd < 0) {
            std::string h = unbracketed(host);
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            AddrInfo res;
            if (getaddrinfo(h.c_str(), "113", &hints, &res.list) == 0) {
                for (addrinfo *ai = res.list; ai && fd < 0; ai = ai->ai_next) {
                    int s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
                    if (s < 0) continue;
                    if (connect_within(s, ai->ai_addr, ai->ai_addrlen, kConnectTimeoutMs) == 0) {
                        fd = s;
                    } else {
                        close(s);
                    }
                }
            }
        }
        // The exit status is the answer: 0 for a connection, 1 for none. _exit() skips the exit
        // handlers and buffered output inherited from the server, which must not run twice.
        _exit(fd < 0 ? 1 : 0);
    }
    int status = 0;
    usleep(100 * 1000);
    pid_t got = waitpid(pid, &status, WNOHANG);
    // Zero means the child is still running. A quick answer costs only the first 100 ms; otherwise
    // one further wait of 1500 ms follows.
    if (got == 0) {
        usleep(1500 * 1000);
        got = waitpid(pid, &status, WNOHANG);
    }
    if (got == 0) {
        rfbLog("ident_username: set block=1 (hung)\n");
        kill(pid, SIGTERM);
        usleep(100 * 1000);
        // This wait blocks until the terminated child is collected, so no zombie remains.
        waitpid(pid, &status, 0);
        return false;
    }
    if (got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        rfbLog("ident_username: set refused=1 (exit)\n");
        return false;
    }
    return true;
}

}  // namespace

// Every failure yields a heap copy of "unknown-user" and never null, so callers can compare and
// free the result without a test.
char *ident_query(const char *host, int client_port, int server_port) {
    if (!host || !ident_port_answers(host)) return strdup("unknown-user");
    Fd fd(connect_tcp(host, 113));
    if (fd.get() < 0) {
        rfbLog("ident_username: could not connect to ident: %s:%d\n", host, 113);
        return strdup("unknown-user");
    }
    char request[64];
    // The port on the queried host comes first, then ours: a client at port 40000 connected to
    // 5900 gives "40000, 5900" and a line end.
    int n = snprintf(request, sizeof request, "%d, %d\r\n", client_port, server_port);
    if (write(fd.get(), request, n) != n) return strdup("unknown-user");
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 3000) <= 0) return strdup("unknown-user");
    // There is only one read(), so after the first bytes arrive a short pause lets the rest of the
    // line come in.
    usleep(250 * 1000);
    char reply[128];
    ssize_t got = read(fd.get(), reply, 127);
    if (got <= 0) return strdup("unknown-user");
    // The reply has no terminating zero, so the string is built from the byte count.
    std::string user = clean_ident_user(std::string(reply, got));
    return strdup(user.empty() ? "unknown-user" : user.c_str());
}

// Builds "user@host" for a client. A non-empty *username is reused without a network query;
// otherwise the answer is stored there, replacing and freeing the old string, so it must be null
// or heap-allocated.
char *ident_username_rec(rfbClientPtr client, char **username, const char *unixname) {
    char *user = nullptr;
    if (username && *username && **username) {
        user = strdup(*username);
    } else {
        user = ident_query(client->host, get_remote_port(client->sock),
                           get_local_port(client->sock));
        if (username) {
            free(*username);
            *username = strdup(user);
        }
    }
    // The Unix name stands in only for an unknown user and only in the returned text; *username
    // keeps "unknown-user", so later calls with it do not query again.
    if (!strcmp(user, "unknown-user") && unixname && *unixname) {
        free(user);
        user = strdup(unixname);
    }
    // With unixpw active and an address recorded in openssl_last_ip, the host part comes from that
    // address instead of client->host. ip2host gives "unknown" when there is no name, as in
    // "joe@unknown".
    const char *addr = (unixpw && openssl_last_ip) ? openssl_last_ip : client->host;
    char *name = ip2host(addr);
    std::string result = std::string(user) + "@" + name;
    free(user);
    free(name);
    return strdup(result.c_str());
}

char *ident_username(rfbClientPtr client) {
    // With no place to store the name, each call runs the ident query again and can block for its
    // full duration.
    return ident_username_rec(client, nullptr, nullptr);
}
