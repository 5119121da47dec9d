// The remote-control connect file: requests left by -remote and -connect
// are picked up from it once per main-loop turn.

#include "control/control.h"

#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "login/settings.h"

// Runs the pending request, or connects to the pending viewer list; replies
// read back from the file ("ans=", "aro=", "ack=") are dropped.
void send_client_connect() {
    if (!client_connect) return;
    char *pending = client_connect;
    client_connect = nullptr;
    if (!strncmp(pending, "cmd=", 4) || !strncmp(pending, "qry=", 4)) {
        char *reply = process_remote_cmd(pending, 0);
        free(reply);
    } else if (strncmp(pending, "ans=", 4) && strncmp(pending, "aro=", 4) &&
               strncmp(pending, "ack=", 4)) {
        reverse_connect(pending);
    }
    free(pending);
}

void check_connect_inputs() {
    if (unixpw_in_progress) return;
    send_client_connect();
    // Requests in the file are left for the interpreter to read; nothing is
    // taken out of it until they can be carried out.
}
