// The remote-control connect file: requests left by -remote and -connect
// are picked up from it once per main-loop turn.

#include "control/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "login/settings.h"

namespace {

struct ConnectFileState {
    double last_time = 0.0;
    double delay = 0.5;
    int truncate_ok = 1;
    int first_warn = 1;
};

ConnectFileState cf;

// Takes the first word of the file's first line as the pending request and
// empties the file, so that the reply written later is all it holds.
void read_connect_file() {
    double now = dnow();
    if (cf.last_time == 0.0) {
        if (getenv("TAVELO_APPSHARE_ACTIVE")) cf.delay = 0.25;
        else cf.last_time = now;
    }
    if (now - cf.last_time < cf.delay) return;
    cf.last_time = now;
    if (!cf.truncate_ok) {
        if (access(client_connect_file, W_OK) != 0) return;
        cf.truncate_ok = 1;
    }
    struct stat st;
    if (stat(client_connect_file, &st) == 0 && st.st_size == 0) return;
    FILE *in = fopen(client_connect_file, "r");
    if (!in) {
        if (cf.first_warn) {
            rfbLog("check_connect_file: fopen failure: %s\n", client_connect_file);
            rfbLogPerror("fopen");
            cf.first_warn = 0;
        }
        return;
    }
    static char line[16384];
    char word[16384];
    if (fgets(line, sizeof line, in) && sscanf(line, "%16383s", word) == 1) {
        std::string w = word;
        if (w.size() > 38) rfbLog("read connect file: %s ...\n", w.substr(0, 38).c_str());
        else rfbLog("read connect file: %s\n", w.c_str());
        if (w == "cmd=stop" && dnowx() < 3.0) {
            rfbLog("ignoring stale cmd=stop\n");
        } else {
            free(client_connect);
            client_connect = strdup(w.c_str());
        }
    }
    fclose(in);
    FILE *out = fopen(client_connect_file, "w");
    if (out) {
        fclose(out);
    } else {
        rfbLog("check_connect_file: could not truncate %s, disabling checking.\n",
               client_connect_file);
        cf.truncate_ok = 0;
    }
}

}  // namespace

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
    if (client_connect_file) {
        read_connect_file();
        send_client_connect();
    }
}
