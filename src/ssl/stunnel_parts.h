// The parts of the external stunnel front end that need no child process:
// its configuration text, its version-3 arguments, the program search and
// the port rewrite of the server library's arguments.
#pragma once

#include <string>
#include <vector>

struct StunnelPorts {
    int vnc = 0;            // public VNC port (TLS)
    int vnc_internal = 0;   // where the server library listens in the clear
    int http = 0;           // public HTTP port, 0 none
    int http_internal = 0;  // 0 none
};

struct StunnelFiles {
    std::string pem;            // certificate and key
    std::string crl;            // -sslCRL, "" none
    bool crl_is_dir = false;
    std::string verify;         // -sslverify, "" none
    bool verify_is_dir = false;
};

// The configuration file of stunnel 4 and later. listen_prefix is "" or an
// address followed by ":".
std::string stunnel_config(const StunnelPorts &ports, const StunnelFiles &files, const std::string &listen_prefix);

// The command line of stunnel 3, the program first.
std::vector<std::string> stunnel3_args(const std::string &program, const StunnelPorts &ports,
                                       const StunnelFiles &files);

// The major version in what "stunnel -version" printed ("stunnel 5.68 on
// ..."); 0 when it names none.
int stunnel_major_version(const std::string &text);

// The first "stunnel4", then "stunnel", in each directory of path followed
// by the usual sbin directories; "" when there is none.
std::string find_stunnel_program(const char *path);

// The value after the last "-rfbport" in the list, -1 when there is none.
int last_option_value(int argc, char **argv, const char *word);

// Points the server library at port: the value after the first "-rfbport"
// is replaced, or "-rfbport" and the port are appended (the list has room
// for two more; *argc grows by 2). True when they were appended.
bool point_library_at(int port, int *argc, char **argv);
