// Global settings and state of the client connections subsystem.
#pragma once

#include <atomic>

// Under -threads the viewers' own threads (and the library's listener)
// change these while the main loop reads them: they are atomic.
inline std::atomic<int> client_count{0};          // viewers connected now
inline std::atomic<int> clients_served{0};        // viewers ever accepted
inline std::atomic<int> client_normal_count{0};   // viewers in normal protocol state
inline std::atomic<double> last_new_client{0.0};  // when the last viewer connected
inline double last_client = 0.0;
inline int got_rfbport = 0;            // -rfbport appeared
inline int got_rfbport_val = -1;       // its value, -1 when none
inline int ipv6_listen = 1;            // -6; on by default, -no6 clears
inline int got_ipv6_listen = 1;
inline int ipv6_listen_fd = -1;
inline char *client_connect = nullptr; // -connect
inline char *rm_flagfile = nullptr;    // -rmflag
inline char *flagfile = nullptr;       // -flag
inline char *unix_sock = nullptr;      // -unixsock
inline int unix_sock_fd = -1;
inline int no_external_cmds = 0;       // -nocmds
inline char *allowed_external_cmds = nullptr;  // -allowedcmds
inline int connect_once = 1;           // cleared by -forever
inline int shared = 0;                 // -shared
inline int got_connect_once = 0;       // -once given explicitly
inline char *rfb_desktop_name = nullptr;  // -desktop
// ---- connection, access and service options ----
inline int display_N = 0;                  // -N: port 5900 + display number
inline int view_only = 0;                  // -viewonly
inline int got_noviewonly = 0;             // -noviewonly
inline int http_ssl = 0;                   // -http_ssl
inline char *http_dir = nullptr;           // -httpdir
inline int avahi = 0;                      // -avahi, -mdns, -zeroconf
inline int connect_or_exit = 0;            // -connect_or_exit, -coe
inline char *connect_proxy = nullptr;      // -proxy
inline int vnc_connect = 1;                // -novncconnect clears
inline char *allow_list = nullptr;         // -allow, -localhost
inline char *unix_sock0 = nullptr;         // -unixsock as given
inline int unix_sock_only = 0;             // -unixsockonly
inline char *listen_str6 = nullptr;        // -listen6
inline int host_lookup = 1;                // -nolookup clears
inline int noipv6 = 0;                     // -noipv6
inline int noipv4 = 0;                     // -noipv4
inline char *listen_str = nullptr;         // -listen
inline int got_alwaysshared = 0;           // -alwaysshared
inline int got_nevershared = 0;            // -nevershared
inline char *accept_cmd = nullptr;         // -accept
inline char *afteraccept_cmd = nullptr;    // -afteraccept
inline char *gone_cmd = nullptr;           // -gone
inline int deny_all = 0;                   // -deny_all
inline int ping_interval = 0;              // -ping seconds
inline int chat_window = 0;                // -chatwindow

// ---- link speeds given on the command line -------------------------------------------------
inline char *speeds_str = nullptr;     // -speeds rd,bw,lat

// ---- set while the settings are made consistent -------------------------------------------
inline int http_try_it = 0;                // the HTTP server is tried at start-up
inline int ipv6_http_fd = -1;             // the IPv6 HTTP listener
inline int speeds_read_rate_measured = 0;  // read rate measured at start-up, MB/s; 0 = not measured

// ---- network utilities and reverse connections --------------------------------------------
inline char *ipv6_client_ip_str = nullptr;  // numeric address of the last IPv6 connect_tcp
inline int pxy_get_sock = -1;               // redirect socket learnt from an HTTP GET proxy

// ---- viewer lifecycle and access rules ------------------------------------------------------
inline std::atomic<double> last_client_gone{0.0};   // when the last viewer left
inline struct _rfbClientRec *latest_client = nullptr;  // the viewer last offered to new_client
inline struct _rfbClientRec *inetd_client = nullptr;   // the -inetd viewer; its leaving ends us
inline int turn_off_truecolor = 0;               // the -advertise_truecolor lie waits to be undone
inline char *allow_once = nullptr;               // one-shot -allow entry from remote control
// Cached by the getters on any thread, cleared as viewers come and go.
inline std::atomic<int> speeds_net_rate_measured{0};     // measured network rate, KB/s; 0 = not yet
inline std::atomic<int> speeds_net_latency_measured{0};  // measured latency, ms; 0 = not yet

// ---- listeners, mDNS, link speeds and announcements -----------------------------------------
inline char vnc_desktop_name[256] = "unknown";  // host:N of the announced display
inline int avahi_pid = 0;                   // the running mDNS publisher, 0 = none
inline int measure_speeds = 1;              // per-viewer rate measurement on
inline int speeds_read_rate = 0;            // -speeds read rate, bytes/s; 0 = not given
inline int speeds_net_rate = 0;             // -speeds network rate, bytes/s; 0 = not given
inline int speeds_net_latency = 0;          // -speeds latency, ms; 0 = not given
