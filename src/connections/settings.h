// Global settings and state of the client connections subsystem.
#pragma once

inline int client_count = 0;           // viewers connected now
inline int clients_served = 0;         // viewers ever accepted
inline int client_normal_count = 0;    // viewers in normal protocol state
inline double last_new_client = 0.0;   // when the last viewer connected
inline double last_client = 0.0;
inline int got_rfbport = 0;            // -rfbport appeared
inline int got_rfbport_val = -1;       // its value, -1 when none
inline int ipv6_listen = 0;            // -6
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

// ---- access rules set by other options ---------------------------------------------------
inline char *allow_list = nullptr;     // -allow, -localhost, -sshxdmsvc
