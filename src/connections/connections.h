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
void start_viewer_threads(); // -threads: the library gives each viewer its threads
// false, with the connection closed and a log line, when the descriptor is
// beyond what the library's select() can watch.
bool connection_fits(int sock, const char *who);
void check_ipv6_listen(long usec);
void check_unix_sock(long usec);
int cmd_ok(const char *cmd);
// Ends the program (status 1) with the -nocmds message naming the command.
[[noreturn]] void refuse_external_command(const char *shown);
// Ends the program that way unless commands of this kind may run.
void require_cmd_ok(const char *kind, const char *shown);
void set_vnc_desktop_name();
int accept_client(rfbClientPtr client);   // the -accept popup for one viewer; 1 = let in
int check_httpdir();                      // 1 when a viewer applet directory was found
// With `fatal`, a port that cannot be had ends the program (start-up asked
// for it); otherwise the service stays off and the server goes on.
void http_connections(int on, bool fatal = true);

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

// ---- viewers: the per-client record, the hooks and the registry ----------------------------
#include <cstdio>
#include <ctime>

// Hung on every accepted viewer's clientData from new_client to client_gone.
struct ClientData {
    int client_id;                  // clients_served when it was accepted; shown as 0x%x
    char *client_hostname;          // reverse lookup of the address, or "unknown"
    char *username;                 // ident user, or "UNIX:"+name after a Unix login
    char *unixname;                 // Unix login name
    int client_port;                // peer port; -1 until known
    int server_port;                // local port; 0 until known
    char *server_ip;                // local address text, or "unknown"
    char input[12];                 // allowed-input letters; "-" = the defaults
    int login_viewonly;             // -1 unknown, 0 full access, 1 view-only
    time_t login_time;              // when it was accepted
    int ssl_helper_pid;             // its TLS process, 0 none
    int saved_cursor_shape_updates;
    int saved_cursor_pos_updates;
    double rate_timer;              // start of the send-rate measurement
    double send_rate;               // bytes/s to the viewer; <= 0 = not measured
    double send_raw_rate;           // raw-equivalent bytes/s
    double latency;                 // round trip, seconds
    int bytes_sent_mark;
    int raw_bytes_sent_mark;
    // Set once the viewer asked for its first framebuffer update (normal
    // operation). The library's state cannot tell afterwards: under -threads
    // every closed client ends in RFB_SHUTDOWN, a failed password included.
    // Set on the viewer's own thread under -threads and read on others:
    // only through __atomic loads and stores.
    int reached_normal;
    // Since when (dnow) an update has waited for the viewer's socket to take
    // more; 0 while it takes what it is sent.
    double unwritable_since;
};

enum rfbNewClientAction new_client(rfbClientPtr client);
void client_gone(rfbClientPtr client);
// Every gone hook calls this first: a viewer's own thread (-threads) is
// never joined, so it lets its resources go as it ends.
void detach_own_thread(rfbClientPtr client);
void free_client_data(rfbClientPtr client);
void turn_off_truecolor_ad(rfbClientPtr client);
int new_fb_size_clients(rfbScreenInfoPtr s);
void close_all_clients();
rfbClientPtr *client_match(const char *str);   // NULL-terminated; the caller frees the array
void close_clients(const char *str);
void set_client_input(const char *str);
char *list_clients();                          // allocated; "" without a screen

// ---- access rules ---------------------------------------------------------------------------
int check_access(const char *addr);            // 1 allow, 0 deny
// The name a viewer on this descriptor goes by: its numeric address for TCP,
// else "NON_SOCKET", the bound socket path, "UNNAMED_AF_UNIX",
// "NAMEFAIL_AF_UNIX" or "UNKNOWN_AF". Allocated.
char *peer_label(int sock);

// ---- external commands and the accept policy -------------------------------------------------
struct CommandResult {
    int status = -1;        // exit code, signal number, or -1 when it could not be run
    bool signalled = false; // the command was ended by a signal
};
int run_user_command(char *cmd, rfbClientPtr client, const char *mode, char *input, int len,
                     FILE *output);
CommandResult run_user_command_result(char *cmd, rfbClientPtr client, const char *mode,
                                      char *input, int len, FILE *output);
void set_child_info();
void client_set_net(rfbClientPtr client);
void ugly_geom(char *p, int *x, int *y);
int ugly_window(char *addr, char *userhost, int x, int y, int timeout, char *mode, int accept);
int adjust_grabs(int grab, int quiet);

// ---- reverse connections and proxy chains ------------------------------------------------
#include <vector>

// Connects to each viewer of a target list ("host[:port]", "repeater=ID+host",
// "pre=STR+host", "preNNN=STR+host", "repeater://host+ID"; separated by
// ", \t\r\n") and makes each connection a client.
void reverse_connect(const char *str);
rfbClientPtr create_new_client(int sock, int start_thread);
// The bytes to send before the RFB exchange; NULL (len 0) when none.
char *get_repeater_string(const char *str, int *len);
void reverse_connect_timeout(int sig);
// The viewer port of a host text: after the last ':', 0-19 mean 5500+N,
// negative numbers their absolute value, none 5500. host gets the rest.
int reverse_host_port(const std::string &text, std::string *host);

enum class ProxyKind { Socks4, Socks5, HttpConnect, HttpGet, Ssh };
struct ProxyHop {
    std::string item;    // as written in -proxy
    ProxyKind kind = ProxyKind::HttpConnect;
    std::string host;    // for ssh: [USER@]HOST
    int port = 0;        // 0 for ssh: its default port
    std::string path;    // HTTP GET only, with its leading '/'
};
std::vector<ProxyHop> parse_proxy_chain(const char *text);   // the hops that are used (<= 3)
int proxy_connect(const char *host, int port);
int pconnect(int sock, const char *host, int port, ProxyKind kind, const char *path,
             const char *proxy_host, int proxy_port);
// 1 when a host or user text may be handed to a command: only
// [A-Za-z0-9._:%@[]-] and not starting with '-'.
int host_text_ok(const char *s);
// 1 when a [USER@]HOST text may be given to ssh: host_text_ok, a user (when
// there is an '@') and a host after it, and a host that does not start with '-'.
int ssh_destination_ok(const char *s);

// ---- IPv6 and Unix-domain listeners, mDNS, link speed, HTTP, announcements ----------------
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
