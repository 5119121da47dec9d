// The external stunnel: it accepts TLS on the public VNC port and forwards
// plain data to the server library on an internal port.

#include "ssl/ssl.h"

#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <csignal>
#include <ctime>

#include "core/core.h"

void setup_stunnel(int port, int *argc, char **argv) {
    // Starting stunnel needs the server certificate from the certificate
    // tree, which this build cannot make yet; never serve plain VNC instead.
    rfbLogEnable(1);
    rfbLog("failed to start stunnel.\n");
    clean_up_exit(1);
}

void stop_stunnel() {
    if (stunnel_pid <= 0) return;
    kill(stunnel_pid, SIGTERM);
    usleep(150 * 1000);
    kill(stunnel_pid, SIGKILL);
    usleep(50 * 1000);
    waitpid(stunnel_pid, nullptr, WNOHANG);
    stunnel_pid = 0;
}

void check_stunnel() {
    static time_t last_check = 0;
    time_t now = time(nullptr);
    if (now <= last_check + 3) return;
    last_check = now;
    if (stunnel_pid <= 0) return;
    waitpid(stunnel_pid, nullptr, WNOHANG);
    if (kill(stunnel_pid, 0) == 0) return;
    waitpid(stunnel_pid, nullptr, WNOHANG);
    rfbLog("stunnel subprocess %d died.\n", static_cast<int>(stunnel_pid));
    stunnel_pid = 0;
    clean_up_exit(1);
}
