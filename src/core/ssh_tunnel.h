// The -ssh remote tunnel: an ssh client that listens on a remote machine and
// forwards to the server's port.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SshTunnel {
    std::string userhost;   // [user@]host
    bool has_ssh_port = false;
    int ssh_port = 0;
    int remote_port = 0;
    int secs = 300;         // how long the remote side keeps the forward
};

// Reads [user@]host[:sshport]:disp[+secs]. False, with the reason in why,
// when the host text holds characters outside letters, digits and
// ". _ : % @ [ ] -", is empty, begins with "-", has no host after the user
// or a host that begins with "-", or when a port is outside 1 to 65535.
bool parse_ssh_spec(const char *spec, SshTunnel &t, std::string &why);

// The words ssh runs with; ssh_cmd is the SSH setting ("ssh" when unset),
// split at blanks.
std::vector<std::string> ssh_tunnel_argv(const SshTunnel &t, int local_port, const char *ssh_cmd);

// The same command as one line, for the log.
std::string ssh_tunnel_display(const SshTunnel &t, int local_port, const char *ssh_cmd);

// Among our own user's processes, the one running argv (the pid nearest
// above our own wins); 0 when none.
pid_t find_tunnel_pid(const std::vector<std::string> &argv);

// Starts the tunnel or ends the program.
void ssh_remote_tunnel(const char *spec, int local_port);
