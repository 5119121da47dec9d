// Public surface of the client connections and network services subsystem.
#pragma once

#include <rfb/rfb.h>

#include "connections/settings.h"

enum { LR_UNSET = 0, LR_UNKNOWN = 1, LR_DIALUP = 2, LR_BROADBAND = 3, LR_LAN = 4 };

void check_new_clients();
int all_clients_initialized();
void measure_send_rates(int init);
int link_rate(int *latency, int *netrate);
void initialize_speeds();
void accept_tcp_clients();   // pending connections on the server's TCP sockets
void check_ipv6_listen(long usec);
void check_unix_sock(long usec);
int cmd_ok(const char *cmd);
void set_vnc_desktop_name();
int accept_client(rfbClientPtr client);   // the -accept popup for one viewer; 1 = let in
int check_httpdir();                      // 1 when a viewer applet directory was found
void http_connections(int on);

// ---- network utilities: address texts, socket queries, connects and listeners ----------
// Every char * result is a fresh heap copy that the caller frees.
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "connections/ssh_env.h"

char *host2ip(const char *host);                // NULL under -nolookup or on failure
char *ip2host(const char *ip);                  // "unknown" under -nolookup or on failure
char *raw2host(const char *raw, int len);
char *raw2ip(const char *raw);
char *ipv6_getnameinfo(const sockaddr *sa, socklen_t len);
char *ipv6_getipaddr(const sockaddr *sa, socklen_t len);
int get_port(int sock, int remote);             // -1 on error or for a socket without ports
int get_remote_port(int sock);
int get_local_port(int sock);
char *get_host(int sock, int remote);           // numeric address text, "unknown" on error
char *get_remote_host(int sock);
char *get_local_host(int sock);
int dotted_ip(const char *host, int partial);
int ipv6_ip(const char *host);
// Connected socket or -1: IPv4 first, then IPv6; every attempt is bounded in time.
int connect_tcp(const char *host, int port);
int connect_tcp_within(const char *host, int port, int timeout_ms);
int listen_tcp(int port, in_addr_t iface, int try6);   // iface in network order, 0 = any
int listen6(int port);
int find_free_port(int first, int last);        // 0 when none
int find_free_port6(int first, int last);
// "user@host" of a viewer by RFC 1413; the record's own user names, when it
// has them, are given as username (replaced by the result) and unixname.
char *ident_username(rfbClientPtr client);
char *ident_username_rec(rfbClientPtr client, char **username, const char *unixname);
char *ident_query(const char *host, int client_port, int server_port);
// The user from an ident reply, made safe for lists; "" when the reply has none.
std::string clean_ident_user(const std::string &reply);

// ---- IPv6 and Unix-domain listeners, mDNS, link speed, HTTP, announcements ----------------
// Label of a viewer that is not a TCP peer (a heap copy), NULL for TCP peers.
char *unix_peer_label(int sock);
int rfbListenOnUnixSocket(const char *path, rfbScreenInfoPtr s);   // listening socket or -1
int rfbAcceptUnixSocket(int listen_sock);
int listen_unix(const char *path);
int accept_unix(int listen_sock);
int listen6_within_listen(int port);   // listen6 kept to the -listen interface
void avahi_initialise();
void avahi_advertise(const char *name, const char *host, int port);
void avahi_reset();
void avahi_cleanup();
void kill_avahi_pid();
void measure_display_hook(rfbClientPtr cl);
int get_read_rate();
int get_net_rate();
int get_net_latency();
int get_cmp_rate();
int get_raw_rate();
const char *link_rate_name(int lr);
void rfb_http_init_sockets();
void mirror_http_listener();   // keeps the library's HTTP check away from a missing socket
void reset_httpport(int old_port, int new_port);
void reset_rfbport(int old_port, int new_port);
void announce(int port, int ssl, char *iface);
void announce_http(int port, int mode, char *iface, const char *extra);
void do_announce_http();
void do_mention_java_urls();
void rmflag_after_fork();   // the daemon after -bg takes over the -rmflag pid file
