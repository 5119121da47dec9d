// The record the program hangs on each viewer's library client record
// (clientData): its number, names, allowed-input letters, login state and
// rate-measurement fields.
#pragma once

#include <ctime>

struct ClientData {
    int client_id = 0;              // clients_served when it was accepted
    char *client_hostname = nullptr;
    char *username = nullptr;
    char *unixname = nullptr;
    int client_port = -1;
    int server_port = 0;
    char *server_ip = nullptr;
    char input[12] = "-";           // "-": the -input defaults apply
    int login_viewonly = -1;        // -1 not yet known, 0 full access, 1 view-only
    time_t login_time = 0;
    int ssl_helper_pid = 0;
    int saved_cursor_shape_updates = 0;
    int saved_cursor_pos_updates = 0;
    double rate_timer = 0.0;
    double send_rate = 0.0;
    double send_raw_rate = 0.0;
    double latency = 0.0;
    int bytes_sent_mark = 0;
    int raw_bytes_sent_mark = 0;
};
