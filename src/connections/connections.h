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
