// Public surface of remote control and the GUI: the request interpreter,
// its transports (connect file, GUI sockets), the -remote/-query client, and
// the launcher of the embedded Tk GUI.
#pragma once

#include "control/settings.h"

// Runs one "cmd=..." or "qry=..." request; with stringonly the answer is a
// newly allocated string that the caller frees.
char *process_remote_cmd(char *request, int stringonly);
void check_connect_inputs();
void send_client_connect();   // runs or connects to what -connect or the file left pending
void check_gui_inputs();
// Writes one line (a newline is appended) to the tray file and GUI sockets.
void send_client_info(char *line);
const char *get_gui_code();
void do_gui(char *opts, int delay);
// Sends -remote / -query to the running server and prints the reply; 0 on
// success, non-zero on failure.
int do_remote_query(char *remote, char *query, int sync, int query_default);
void check_black_fb();
