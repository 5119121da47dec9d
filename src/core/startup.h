// Start-up of the server process: the raw pre-scan, the merged argument
// list, the option loop and the consolidation steps that follow it.
#pragma once

#include <string>
#include <utility>
#include <vector>

// The local start-up state that the option loop, the consolidation steps and
// the server bring-up share.
struct StartupState {
    static constexpr int VNC_SLOTS = 2048;
    char *argv_vnc[VNC_SLOTS] = {};    // words for the server library
    int argc_vnc = 1;
    bool inetd_in_args = false;        // some raw argument is exactly -inetd
    int got_passwd = 0;
    int pw_loc = -1;
    int got_viewpasswd = 0;
    int vpw_loc = -1;
    int got_passwdfile = 0;
    int got_rfbauth = 0;
    int got_localhost = 0;
    int nopw = 0;
    int got_gui_pw = 0;
    char *gui_str = nullptr;
    char *remote_cmd = nullptr;
    char *query_cmd = nullptr;
    char *query_match = nullptr;
    int query_retries = 0;
    double query_delay = 0.5;
    int remote_sync = 0;
    int bg = 0;
    int got_desktop = 0;
    int got_rfbwait = 0;
    int got_httpdir = 0;
    int got_http = 0;
    int http_oneport_msg = 0;
    char *rfbport_str = nullptr;
    int rfbport_loc = -1;
    int ssl_opt_count = 0;
    int got_noxrandr = 0;
    int ncache_beta_kept = 0;
    int got_wait = 0;                  // -wait appeared
    int got_defer = 0;                 // -defer appeared
    int got_deferupdate = 0;           // -deferupdate appeared
    int saved_use_xdamage = 1;         // use_xdamage before the source is settled
    char *rc_file_arg = nullptr;       // -rc FILE from the raw scan
    // The option rows the loop matched, in order: the row's word and the
    // word as given (they differ for the rows that match a prefix).
    std::vector<std::pair<std::string, std::string>> options_seen;
};

// Scans of the raw command line (the loop supervisor, -appshare,
// -users =NAME, -printgui, -norc, -QD, -rc).
void startup_raw_scan(int argc, char **argv, StartupState &st);
// The first option read whose subsystem this build does not have and that
// guards access or promises encryption; nullptr when there is none.
const char *unbuilt_option(const StartupState &st);
// Ends start-up with one line and status 1 when such an option was read.
void refuse_unbuilt_options(const StartupState &st);
// Environment defaults, the log file and the other settings that come
// first after the option loop, up to the remote-control client mode.
void startup_consolidate_early(StartupState &st);
// The rules that tie settings together, applied once after all options.
void startup_consolidate_late(StartupState &st);
// Server bring-up and hand-over to the main loop.
[[noreturn]] void startup_bring_up(StartupState &st);
// Appends a copy of word to argv_vnc ("too many arguments." beyond 1023).
void add_vnc_arg(StartupState &st, const char *word);
