// Start-up of the server process, from the raw command line to the main loop.
#include "core/startup.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "control/control.h"
#include "core/args.h"
#include "core/core.h"
#include "core/log_stamps.h"
#include "core/options.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/platform.h"
#include "ssl/ssl.h"
#include "windows/windows.h"

#include "core/one_shot_tools.h"

// Ends the process with status 1 whatever its arguments are, so startup_raw_scan never gets past a
// word that begins with -appshare.
void appshare_main(int, char **) {
    fprintf(stderr, "not compiled with X11\n");
    fflush(stdout);
    fflush(stderr);
    exit(1);
}

namespace {

// Compares whole words and ignores their position, so a word that is really the value of another
// option counts too. It works on the raw command line and can therefore answer before the option
// loop has run.
bool arg_present(int argc, char **argv, const char *word) {
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], word)) return true;
    }
    return false;
}

// -users =NAME as root switches before anything is read as that user.
void switch_user_at_start(int argc, char **argv) {
    // Zero means "not found": index 0 is the program name and is never examined. The first -users
    // on the line wins.
    int at = 0;
    for (int k = 1; k < argc && !at; k++) {
        if (!strcmp(argv[k], "-users")) at = k;
    }
    if (!at) return;
    if (at + 1 >= argc) {
        fprintf(stderr, "not enough arguments for: -users\n");
        exit(1);
    }
    const char *value = argv[at + 1];
    // Only the "=NAME" form is acted on here; with another form the function returns and the
    // process keeps its current user.
    if (value[0] != '=') return;
    // The leading "+" takes the place of "=". For "=bob.staff" the name becomes "+bob.staff",
    // user2group[0] keeps "bob.staff", and switch_user receives "+bob".
    std::string name = std::string("+") + (value + 1);
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        // Two zeroed slots, so the list of one entry ends with a null pointer. The copy has to be
        // taken before the resize below cuts off the group part.
        user2group = static_cast<char **>(calloc(2, sizeof(char *)));
        user2group[0] = strdup(name.c_str() + 1);
        name.resize(dot);
    }
    // Six characters are compared, so a name that merely starts with "guess" is refused as well.
    if (name.compare(0, 6, "+guess") == 0) {
        fprintf(stderr, "invalid user: %s\n", name.c_str() + 1);
        exit(1);
    }
    if (!switch_user(const_cast<char *>(name.c_str()), 0)) {
        fprintf(stderr, "Could not switch to user: %s\n", name.c_str() + 1);
        exit(1);
    }
    // The quiet and inetd settings are not parsed yet at this point, so the raw words are searched
    // instead.
    if (!arg_present(argc, argv, "-inetd") && !arg_present(argc, argv, "-quiet") &&
        !arg_present(argc, argv, "-q")) {
        fprintf(stderr, "Switched to user: %s\n", name.c_str() + 1);
    }
    // startup_raw_scan set this to 1 for a root start; 2 records that the switch to the other user
    // has succeeded, since each failure above ends the process.
    started_as_root = 2;
}

// Replaces every occurrence of key in s; true when something changed.
bool replace_all(std::string &s, const std::string &key, const std::string &with) {
    bool changed = false;
    // The search resumes behind the inserted text, so a replacement that itself contains the key
    // is not expanded again and the loop ends. The key must not be empty.
    for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + with.size())) {
        s.replace(at, key.size(), with);
        changed = true;
    }
    return changed;
}

// Expands the placeholders in the log file name and then points descriptor 2 at that file. The
// caller makes sure logfile is set. The "Expanded" messages are logged before the switch and so
// still go to the earlier stderr.
void open_logfile(const StartupState &st) {
    std::string name = logfile;
    bool announce = !quiet && !st.inetd_in_args;
    if (name.find("%VNCDISPLAY") != std::string::npos) {
        // A positive port is used as it is, zero gives 5900, and a negative one falls back to
        // auto_port if that is positive, otherwise to 5900. With -1 and an auto_port of 5950 on
        // host "box", the placeholder becomes "box:5950".
        int port = got_rfbport_val > 0 ? got_rfbport_val
                   : got_rfbport_val == 0 ? 5900
                   : auto_port > 0 ? auto_port : 5900;
        char *host = this_host();
        replace_all(name, "%VNCDISPLAY", std::string(host ? host : "") + ":" + std::to_string(port));
        free(host);
        if (announce) rfbLog("Expanded logfile to '%s'\n", name.c_str());
    }
    if (name.find("%HOME") != std::string::npos) {
        char *home = get_home_dir();
        replace_all(name, "%HOME", home ? home : "");
        free(home);
        if (announce) rfbLog("Expanded logfile to '%s'\n", name.c_str());
    }
    // The global takes over the expanded name, so later readers see the path that was really
    // opened.
    logfile = strdup(name.c_str());
    int flags = O_WRONLY | O_CREAT | (logfile_append ? O_APPEND : O_TRUNC);
    int fd = open(logfile, flags, 0666);
    if (fd < 0) {
        fprintf(stderr, "error opening logfile: %s\n", logfile);
        perror("open");
        exit(1);
    }
    if (dup2(fd, 2) < 0) {
        fprintf(stderr, "dup2 failed\n");
        perror("dup2");
        exit(1);
    }
    // If stderr was closed at start, open can return 2 itself; closing it then would close the log
    // just set up.
    if (fd > 2) close(fd);
}

// Chooses the default file through which a server and a remote-control client of the same user
// find each other. A display or a connect setting that is already given takes precedence, and
// nothing is changed.
void make_rendezvous_file(const StartupState &st) {
    if (use_dpy || client_connect_file || client_connect) return;
    char *user = get_user_name();
    std::string path = std::string("/tmp/tavelo-macosx-remote.") + (user ? user : "");
    free(user);
    if (!st.remote_cmd && !st.query_cmd) {
        // Server mode: a fresh file that only we can write, never one that
        // someone else placed there.
        unlink(path.c_str());
        // O_EXCL makes open fail if the path exists again after the unlink, a symbolic link
        // included. In that case client_connect_file stays null and no file is used.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            close(fd);
            client_connect_file = strdup(path.c_str());
        }
    } else {
        // A client only names the file and does not create or empty it, because it belongs to the
        // running server.
        client_connect_file = strdup(path.c_str());
    }
    if (client_connect_file && !st.inetd_in_args) {
        rfbLog("MacOS X: set -connect file to %s\n", client_connect_file);
    }
}

// Sends the remote command or query and ends the process with its status; it does not return. A
// negative retry count exits with 1 before anything is sent.
void remote_client_mode(StartupState &st) {
    if (st.query_retries < 0) exit(1);
    int status = 1;
    // query_retries counts the extra attempts, so a value of 2 allows three in total.
    for (int attempt = 0; attempt <= st.query_retries; attempt++) {
        int r = do_remote_query(st.remote_cmd, st.query_cmd, st.remote_sync, query_default);
        // Without a match string a zero return is enough. With one, the query result must also
        // contain it, otherwise the attempt counts as failed.
        if (r == 0 && (!st.query_match || (query_result && strstr(query_result, st.query_match)))) {
            status = 0;
            break;
        }
        // A query that worked but did not match returned 0, so it is turned into 1 to keep the
        // exit status a failure.
        status = r ? r : 1;
        // There is no pause after the last attempt. The delay is in seconds: 0.5 becomes 500000
        // microseconds.
        if (attempt < st.query_retries) {
            fprintf(stderr, "sleep: %.3f\n", st.query_delay);
            usleep_select(static_cast<long>(st.query_delay * 1000000.0));
        }
    }
    fflush(stderr);
    fflush(stdout);
    exit(status);
}

}  // namespace

void startup_raw_scan(int argc, char **argv, StartupState &st) {
    check_loop_mode(argc, argv, 0);
    for (int k = 1; k < argc; k++) {
        if (!strncmp(fold_dashes(argv[k]), "-appshare", 9)) appshare_main(argc, argv);
    }
    // Stores the current time in tavelo_start, from which dnowx measures.
    dtime0(&tavelo_start);
    st.inetd_in_args = arg_present(argc, argv, "-inetd");
    // Either the real or the effective id counts, so a set-uid start is treated as root too. The
    // switch comes before the user-dependent steps that follow.
    if (getuid() == 0 || geteuid() == 0) {
        started_as_root = 1;
        if (argc > 1) switch_user_at_start(argc, argv);
    }
    // Slot 0 holds the program name as in an ordinary argv, so words for the library are appended
    // from index 1.
    st.argv_vnc[0] = strdup(argv[0]);
    st.argc_vnc = 1;
    program_name = strdup(argv[0]);
    program_pid = getpid();
    solid_default = strdup(solid_default);
    make_cmdline(argc, argv);
    // Descriptor 0 is a valid socket number, so -1 marks the unused entries.
    for (int &s : icon_mode_socks) s = -1;
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "-printgui")) {
            fputs(get_gui_code(), stdout);
            fflush(stdout);
            exit(0);
        } else if (!strcmp(argv[k], "-norc")) {
            // -norc sets both flags, while -QD sets only rc_norc, so the two can still be told
            // apart later.
            got_norc = 1;
            rc_norc = 1;
        } else if (!strcmp(argv[k], "-QD")) {
            rc_norc = 1;
        } else if (!strcmp(argv[k], "-rc")) {
            if (k + 1 >= argc) {
                fprintf(stderr, "-rc option requires a filename\n");
                exit(1);
            }
            // This points into argv and is not a copy. If -rc appears more than once, the last one
            // wins.
            st.rc_file_arg = argv[k + 1];
        }
    }
}

// The order matters: the rendezvous file is chosen before the client mode that needs it, and the
// log file is opened before the library arguments are logged. The function does not return after a
// findauth run, a cancelled port prompt or a remote command or query.
void startup_consolidate_early(StartupState &st) {
    if (!getenv("NO_LIBXCB_ALLOW_SLOPPY_LOCK")) set_env("LIBXCB_ALLOW_SLOPPY_LOCK", "1");
    const char *path = getenv("PATH");
    if (!path || !*path) set_env("PATH", "/bin:/usr/bin");

    if (got_findauth) {
        // The display must be saved in the environment before use_dpy is replaced by the search
        // command. FINDAUTH_DISPLAY is applied afterwards and so overrides it; if DISPLAY is still
        // empty, ":0" is used.
        if (use_dpy) set_env("DISPLAY", use_dpy);
        use_dpy = strdup("WAIT:cmd=FINDDISPLAY-run");
        const char *fd = getenv("FINDAUTH_DISPLAY");
        if (fd && *fd) set_env("DISPLAY", fd);
        const char *d = getenv("DISPLAY");
        set_env("TAVELO_SKIP_DISPLAY", d && *d ? d : ":0");
        set_env("TAVELO_SKIP_DISPLAY_NEGATE", "1");
        set_env("FIND_DISPLAY_XAUTHORITY_PATH", "1");
        set_env("FIND_DISPLAY_NO_SHOW_XAUTH", "1");
        set_env("FIND_DISPLAY_NO_SHOW_DISPLAY", "1");
        int zero = 0;
        wait_for_client(&zero, nullptr, 0);
        exit(0);
    }

    uname(&UT);
    // Keeps the value as the options left it, before later steps can change use_xdamage.
    st.saved_use_xdamage = use_xdamage;
    if (auto_port == 0 && getenv("AUTO_PORT")) auto_port = atoi(getenv("AUTO_PORT"));

    if (getenv("TAVELO_LOOP_MODE")) {
        // In loop mode TAVELO_LOOP_MODE_BG alone decides: whatever the options said, bg ends up
        // nonzero exactly when that variable is set.
        if (st.bg && !getenv("TAVELO_LOOP_MODE_BG")) {
            st.bg = 0;
            if (!quiet) fprintf(stderr, "disabling -bg in -loop mode\n");
        } else if (!st.bg) {
            st.bg = getenv("TAVELO_LOOP_MODE_BG") ? 1 : 0;
            if (st.bg && !quiet) fprintf(stderr, "enabling -bg in -loopbg mode\n");
        }
        if (inetd) {
            if (!quiet) fprintf(stderr, "disabling -inetd in -loop mode\n");
            inetd = 0;
        }
    }

    if (launch_gui && (st.query_cmd || st.remote_cmd)) {
        st.gui_str = nullptr;
        launch_gui = 0;
    }
    if (more_safe) launch_gui = 0;

    // Has to come before the client-mode test at the end of this function, which looks at
    // client_connect_file.
    make_rendezvous_file(st);

    if (st.rfbport_str && !strcasecmp(st.rfbport_str, "prompt")) {
        std::string opts = st.gui_str ? std::string(st.gui_str) + ",portprompt" : "portprompt";
        // -1 serves as the "no answer" mark. If it is still there after do_gui returns, the prompt
        // was cancelled.
        got_rfbport_val = -1;
        do_gui(const_cast<char *>(opts.c_str()), 0);
        if (got_rfbport_val == -1) {
            rfbLog("Port prompt indicated cancel.\n");
            clean_up_exit(1);
        }
        if (!st.inetd_in_args) rfbLog("Port prompt selected: %d\n", got_rfbport_val);
        // The recorded slot holds the port word for the library, so it is replaced by the chosen
        // number as text.
        if (st.rfbport_loc > 0) {
            free(st.argv_vnc[st.rfbport_loc]);
            st.argv_vnc[st.rfbport_loc] = strdup(std::to_string(got_rfbport_val).c_str());
        }
    }
    // Exported after the prompt so that the variable carries the final port.
    set_env("TAVELO_GOT_RFBPORT_VAL", std::to_string(got_rfbport_val).c_str());

    // The three words go in together or not at all: with argc_vnc at 1021 they fill slots 1021 to
    // 1023, the last ones add_vnc_arg accepts.
    if (got_ultrafilexfer && st.argc_vnc + 2 <= 1023) {
        add_vnc_arg(st, "-rfbversion");
        add_vnc_arg(st, "3.6");
        add_vnc_arg(st, "-permitfiletransfer");
    }

    if (launch_gui) {
        // One of these settings is enough to pass 0 instead of 1 as the second argument of do_gui.
        bool quick = st.got_passwd || st.got_rfbauth || (st.got_passwdfile && passwd_list) ||
                     st.query_cmd || st.remote_cmd || unixpw || st.got_gui_pw || ssl_verify ||
                     inetd || terminal_services_daemon || st.nopw;
        do_gui(st.gui_str, quick ? 0 : 1);
    }

    if (logfile) open_logfile(st);
    if (ipv6_listen && inetd) ipv6_listen = 0;
    // Under inetd, descriptor 2 may be the client's connection, where stray text would disturb the
    // protocol. A log file takes precedence, as open_logfile has already redirected stderr.
    if (inetd && quiet && !logfile) {
        int fd = open("/dev/null", O_WRONLY);
        if (fd >= 0) {
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
    }

    if (!quiet && !inetd) {
        if (st.http_oneport_msg) rfbLog("setting '-enc none' for -http_oneport mode.\n");
        for (int k = 1; k < st.argc_vnc; k++) {
            // The word after -passwd is the password itself.
            if (k > 1 && !strcmp(st.argv_vnc[k - 1], "-passwd")) continue;
            rfbLog("passing arg to libvncserver: %s\n", st.argv_vnc[k]);
        }
    }

    if ((st.remote_cmd || st.query_cmd) && (client_connect_file || query_default)) {
        remote_client_mode(st);
    }
}

namespace {

// Options whose subsystem this build does not have yet. Each of them guards
// access or promises encryption, and a server that went on without it would
// let viewers in unchecked or in the clear; start-up stops instead. A row
// goes once its subsystem is built. The words are those of the option rows.
const char *const kNotBuiltOptions[] = {
    // the terminal-services modes: Unix logins over TLS
    "-svc", "-service", "-svc_divoro", "-svc_divoro_xvfb", "-svc_xvnc", "-xdmsvc",
    "-xdm_service",
};

}  // namespace

// Compares the row's word, not the word as given, so options matched by prefix are caught too, and
// returns the user's spelling for the message. The pointer belongs to st.options_seen and is valid
// only while that list is unchanged.
const char *unbuilt_option(const StartupState &st) {
    for (const auto &[row, given] : st.options_seen) {
        for (const char *w : kNotBuiltOptions) {
            if (row == w) return given.c_str();
        }
    }
    return nullptr;
}

void refuse_unbuilt_options(const StartupState &st) {
    if (const char *word = unbuilt_option(st)) {
        fprintf(stderr, "%s is not available in this build\n", word);
        exit(1);
    }
}

int tavelo_main(int argc, char **argv) {
    init_log_stamps();   // before any thread can log
    // Static storage keeps the 2048 argument slots off the stack.
    static StartupState st;
    startup_raw_scan(argc, argv, st);
    build_argument_list(argc, argv, st);
    run_option_loop(st);
    // Must follow the option loop, which fills options_seen, and precede consolidation, which may
    // already open files, start the GUI or act as a client.
    refuse_unbuilt_options(st);
    startup_consolidate_early(st);
    startup_consolidate_late(st);
    startup_bring_up(st);
}
