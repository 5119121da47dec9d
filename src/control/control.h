// Public surface of remote control and the GUI: the request interpreter,
// its transports (connect file, GUI sockets), the -remote/-query client, and
// the launcher of the embedded Tk GUI.
#pragma once

#include <string>
#include <vector>

#include "control/settings.h"

// Runs one "cmd=..." or "qry=..." request; with stringonly the answer is a
// newly allocated string that the caller frees, else it goes to the connect
// file. Refused requests and scripts give nullptr.
char *process_remote_cmd(char *request, int stringonly);
void check_connect_inputs();
void send_client_connect();   // runs or connects to what -connect or the file left pending
void check_gui_inputs();
// "client_info_sock:HOST:PORT:COOKIE": connects to a GUI on this machine's
// loopback and serves requests from it; the oldest of 16 GUIs gives way.
void start_client_info_sock(const char *target);
// The numeric loopback addresses of an address list, IPv4 ones first.
std::vector<std::string> loopback_addresses(const struct addrinfo *list);
// Writes one line (a newline is appended) to the tray file and GUI sockets.
void send_client_info(char *line);
const char *get_gui_code();
void do_gui(char *opts, int delay);
// Sends -remote / -query to the running server and prints the reply; 0 on
// success, non-zero on failure.
int do_remote_query(char *remote, char *query, int sync, int query_default);
// Sends one request line through the connect file; with query or wait it
// waits for the reply and prints it. 0 on success, 1 on failure.
int send_remote_cmd(const char *request, int query, int wait);
void check_black_fb();
void if_8bpp_do_new_fb();

// Comma lists edited at run time (the list is split in place; the caller
// owns the result).
char *add_item(char *list, const char *item);
char *delete_item(char *list, const char *item);

// The keywords as -help lists them, from the keyword table: every command
// word ("word", or "word:" for one that takes a value), the words a query
// answers with "ans=", and the read-only items answered with "aro=".
std::vector<std::string> remote_command_words();
std::vector<std::string> remote_query_words();
std::vector<std::string> remote_readonly_words();

// A request as it may be logged: the values of passwords are masked.
std::string masked_request(const char *request);

// The connect file reaches only its owner: a regular file of ours that
// neither group nor others may write. 1 when so, else 0.
int remote_control_access_ok();
// Creates the connect file empty (mode 0600) when it does not exist yet.
void create_connect_file(const char *path);
// Replaces the connect file's content with text; false (and a log line)
// when the file is missing or unsafe.
bool write_connect_file(const char *text);
