// The rules that tie settings together, applied once after every option has
// been read and before the server comes up. Each forced change is logged
// where it is made; a failure ends the process with status 1.
#include "core/consistency.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/settings.h"
#include "connections/ssh_env.h"
#include "control/settings.h"
#include "core/core.h"
#include "core/help_text.h"
#include "connections/settings.h"
#include "control/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "ssl/settings.h"
#include "windows/settings.h"
#include "core/startup.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/fixscreen.h"
#include "framebuffer/settings.h"
#include "input/add_keysym.h"
#include "input/settings.h"
#include "login/login.h"
#include "ssl/ssl.h"
#include "windows/windows.h"

// Fills out with eight characters and a terminator, so the caller must supply nine bytes. When the
// random source fails, the characters gathered so far are wiped and false is returned; out must
// not be used then.
bool throwaway_vnc_password(char out[9]) {
    // Printable ASCII without the blank: 94 characters. Bytes at or above
    // 188 are drawn again so that every character is equally likely.
    constexpr int kChars = 94;
    int have = 0;
    unsigned char buf[32];
    while (have < 8) {
        if (RAND_bytes(buf, sizeof buf) != 1) {
            OPENSSL_cleanse(out, 9);
            return false;
        }
        for (unsigned char b : buf) {
            // Leaves only the inner loop; the outer condition then ends the search. When too many
            // bytes are rejected, another 32 are drawn and the characters already found are kept.
            if (have == 8) break;
            if (b >= 2 * kChars) continue;
            // The 94 characters run from "!" to "~": byte 0 gives "!", 93 gives "~", and 94 starts
            // again at "!".
            out[have++] = static_cast<char>('!' + b % kChars);
        }
    }
    out[8] = '\0';
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// Takes the groups out of a comma-separated user list. "bob.staff,nobody" gives the users
// "bob,nobody" and one group entry, "bob.staff", which keeps the user's name. Items without a dot
// add no entry, so positions in groups do not match positions in users_list. Empty items stay as
// empty items.
UserGroups split_user_groups(const std::string &list) {
    UserGroups out;
    size_t start = 0;
    bool first = true;
    while (true) {
        size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
        size_t dot = item.find('.');
        if (dot != std::string::npos) {
            size_t eq = item.find('=');
            // A mode word before "=" belongs to the user list but not to the group entry:
            // "lurk=bob.staff" gives the entry "bob.staff" and leaves "lurk=bob" among the users.
            // A leading "+" is dropped from the entry only.
            std::string group = eq == std::string::npos ? item : item.substr(eq + 1);
            if (!group.empty() && group[0] == '+') group.erase(0, 1);
            out.groups.push_back(group);
            // Cut only after the group entry has been taken, since that entry needs the part
            // behind the dot.
            item.resize(dot);
        }
        if (!first) out.users_list += ',';
        out.users_list += item;
        first = false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Decides whether the warning is due, not whether a password is really checked: nopw, inetd and a
// remote command count as well. A -passwdfile counts by itself only once passwd_list is loaded.
// The answer is used both by the rules here and at the end of bring-up.
bool running_without_password(const StartupState &st) {
    bool protected_somehow = st.got_passwd || st.got_rfbauth || (st.got_passwdfile && passwd_list) ||
                             st.query_cmd || st.remote_cmd || unixpw || st.got_gui_pw ||
                             ssl_verify || inetd || terminal_services_daemon || st.nopw;
    return !protected_somehow;
}

namespace {

// Follows symbolic links and also accepts a directory. Any stat failure, including a lack of
// permission, counts as absent.
bool file_exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// A null string gives false, so an unset passwdfile can be passed without a test.
bool starts_with(const char *s, const char *prefix) {
    return s && !strncmp(s, prefix, strlen(prefix));
}

// Callers also pass the position after an option, which can lie beyond the last word, hence the
// range test. The word is overwritten in place, so the other positions in argv2 do not move.
void wipe_argv2(int k) {
    if (argv2 && k >= 0 && k < argc2 && argv2[k]) strzero(argv2[k]);
}

// -usepw may add its words only while the server library's list is short.
void add_usepw_arg(StartupState &st, const char *word) {
    if (st.argc_vnc > 99) {
        rfbLog("-usepw: too many arguments for the server library.\n");
        exit(1);
    }
    add_vnc_arg(st, word);
}

// Runs this program with -storepasswd so the user can make ~/.vnc/passwd;
// true when it finished with status 0.
bool store_passwd_in_child() {
    const char *self = argv2 && argv2[0] ? argv2[0] : program_name;
    if (!self) return false;
    // Text still in the buffers is written before the child starts, so that it appears ahead of
    // the child's own output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        char *args[] = {const_cast<char *>(self), const_cast<char *>("-storepasswd"), nullptr};
        execvp(self, args);
        // Reached only when execvp fails. _exit skips the exit handlers and buffers inherited from
        // the parent, and status 1 makes the parent report failure.
        _exit(1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait without the child having ended, so only other errors
        // give up.
        if (errno != EINTR) return false;
    }
    // A child killed by a signal counts as a failure too, since it has no exit status of its own.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void use_home_passwords(StartupState &st) {
    // Any password source named explicitly takes precedence over -usepw. -viewpasswd is not among
    // those tested, so together with a found ~/.vnc/passwd it ends in check_password_conflicts.
    if (!usepw || st.got_rfbauth || st.got_passwd || st.got_passwdfile || unixpw) return;
    const char *home = getenv("HOME");
    if (!home) {
        rfbLog("HOME unset in -usepw mode.\n");
        exit(1);
    }
    std::string vnc_passwd = std::string(home) + "/.vnc/passwd";
    std::string passwd_file = std::string(home) + "/.vnc/passwdfile";
    bool rfbauth_here = false;
    if (file_exists(vnc_passwd)) {
        st.got_rfbauth = 1;
        rfbauth_here = true;
        if (!quiet) rfbLog("-usepw: found %s\n", vnc_passwd.c_str());
    } else if (file_exists(passwd_file)) {
        if (!quiet) rfbLog("-usepw: found %s\n", passwd_file.c_str());
        // Only the name is set here; set_up_passwords reads the file later.
        passwdfile = strdup(passwd_file.c_str());
        st.got_passwdfile = 1;
    } else if (store_passwd_in_child()) {
        st.got_rfbauth = 1;
        rfbauth_here = true;
    }
    if (rfbauth_here) {
        add_usepw_arg(st, "-rfbauth");
        add_usepw_arg(st, vnc_passwd.c_str());
    } else if (!st.got_passwdfile) {
        fprintf(stderr, "tavelo -usepw: could not find a password to use.\n");
        exit(1);
    }
}

// Must run before set_up_passwords, which sets got_passwd for a -passwdfile as well. Run
// afterwards, a lone -passwdfile would look like a conflict with -passwd.
void check_password_conflicts(StartupState &st) {
    if (st.got_rfbauth && (st.got_passwd || st.got_viewpasswd || st.got_passwdfile)) {
        fprintf(stderr, "option -rfbauth is incompatible with:\n");
        fprintf(stderr, "            -passwd, -viewpasswd, and -passwdfile\n");
        exit(1);
    }
    if (st.got_passwdfile && (st.got_passwd || st.got_viewpasswd)) {
        fprintf(stderr, "option -passwdfile is incompatible with:\n");
        fprintf(stderr, "            -passwd and -viewpasswd\n");
        exit(1);
    }
}

// A positive pw_loc is the position of the password option in argv2, and that word and the next
// are wiped. Otherwise a -passwdfile supplies the library's -passwd: a random one for the "cmd:"
// and "custom:" forms, or the first entry of the list that was read.
void set_up_passwords(StartupState &st) {
    if (st.pw_loc > 0) {
        // The server library already holds its copy in argv_vnc.
        wipe_argv2(st.pw_loc);
        wipe_argv2(st.pw_loc + 1);
    } else if (starts_with(passwdfile, "cmd:") || starts_with(passwdfile, "custom:")) {
        char pw[9];
        if (!throwaway_vnc_password(pw)) {
            rfbLog("could not make a random password for -passwdfile.\n");
            exit(1);
        }
        add_vnc_arg(st, "-passwd");
        add_vnc_arg(st, pw);
        OPENSSL_cleanse(pw, sizeof pw);
        // Not a position here, only a mark that a password exists: check_viewonly_password tests
        // for a negative value. It is set after the wiping branch has been passed, so it is not
        // used as an index.
        st.pw_loc = 100;
        st.got_passwd = 1;
    } else if (passwdfile) {
        if (read_passwds(passwdfile) && passwd_list && passwd_list[0]) {
            add_vnc_arg(st, "-passwd");
            add_vnc_arg(st, passwd_list[0]);
        }
        st.pw_loc = 100;
        st.got_passwd = 1;
    }
}

void check_viewonly_password(StartupState &st) {
    if (st.vpw_loc > 0) {
        wipe_argv2(st.vpw_loc);
        wipe_argv2(st.vpw_loc + 1);
    }
    // Relies on set_up_passwords having run: pw_loc is still negative only when neither -passwd
    // nor a password file was given.
    if (viewonly_passwd && st.pw_loc < 0) {
        rfbLog("-passwd must be supplied when using -viewpasswd\n");
        exit(1);
    }
}

void stir_random(StartupState &) {
    if (remote_direct) return;
    // Nothing reads these bytes; the calls serve only to advance the random source by a varying
    // number of draws. An rfac() of 0.5 gives n = 35.
    unsigned char bytes[64];
    int n = static_cast<int>(rfac() * 50) + 10;
    for (int k = 0; k < n; k++) rfbRandomBytes(bytes);
}

void warn_no_password(StartupState &st) {
    // Placed after set_up_passwords, which loads passwd_list and sets got_passwd; earlier, a
    // password file would still be reported as no password.
    if (running_without_password(st)) nopassword_warning_msg(st.got_localhost);
}

void apply_safer(StartupState &) {
    if (!more_safe) return;
    if (!quiet) {
        rfbLog("-safer mode:\n");
        rfbLog("   vnc_connect=0\n");
        rfbLog("   accept_remote_cmds=0\n");
        rfbLog("   safe_remote_only=1\n");
        rfbLog("   launch_gui=0\n");
    }
    // Assigned whatever the options said, so -safer wins over an explicit request for any of these
    // features.
    launch_gui = 0;
    vnc_connect = 0;
    safe_remote_only = 1;
    accept_remote_cmds = 0;
}

void apply_user_groups(StartupState &) {
    if (!users_list || !strchr(users_list, '.')) return;
    fprintf(stderr, "users_list: %s\n", users_list);
    UserGroups split = split_user_groups(users_list);
    // Each entry needs at least one dot in the text, so there are never more entries than
    // characters. The extra slot stays null from calloc and ends the list.
    user2group = static_cast<char **>(calloc(strlen(users_list) + 1, sizeof(char *)));
    size_t slot = 0;
    for (const std::string &g : split.groups) {
        user2group[slot++] = strdup(g.c_str());
        fprintf(stderr, "u2g: %s\n", g.c_str());
    }
    users_list = strdup(split.users_list.c_str());
    fprintf(stderr, "users_list: %s\n", users_list);
}

void check_ssl_options(StartupState &st) {
    // Runs before require_unixpw_encryption, which can switch SSL on by itself. A related option
    // without -ssl is therefore refused even under -unixpw.
    if (st.ssl_opt_count <= 0 || use_openssl) return;
    rfbLog("SSL: Error: you did not supply the '-ssl ...' option even\n");
    rfbLog("SSL: though you supplied one of these related options:\n");
    rfbLog("SSL:   -sslonly, -sslverify, -sslCRL, -vencrypt, -anontls,\n");
    rfbLog("SSL:   -dhparams, -https, -http_ssl, or -httpsredir.\n");
    rfbLog("SSL: Restart with, for example, '-ssl SAVE' on the cmd line.\n");
    rfbLog("SSL: See the '-ssl' tavelo -help description for more info.\n");
    if (!getenv("TAVELO_FORCE_NO_OPENSSL")) exit(1);
}

// The message is logged only when -localhost was not already given, but allow_list is replaced in
// either case. listen_rules later turns that address into a loopback listener when no -listen was
// given.
void force_localhost(StartupState &st, const char *message) {
    if (getenv("UNIXPW_DISABLE_LOCALHOST")) return;
    if (!st.got_localhost) rfbLog("%s", message);
    st.got_localhost = 1;
    allow_list = strdup("127.0.0.1");
}

// Unix logins send the user's password: they need an encrypted channel.
void require_unixpw_encryption(StartupState &st) {
    if (!unixpw) return;
    // Clears -stunnel quietly under -unixpw, so the refusal in inetd_rules is reached only without
    // -unixpw.
    if (inetd) use_stunnel = 0;
    if (!use_stunnel && !use_openssl) {
        // The first case that fits decides: the environment override, then an SSH session, then
        // built-in SSL, then stunnel. The first two add no encryption and restrict the server to
        // the local host instead. Under -inetd there is no stunnel case, so the process ends.
        if (getenv("UNIXPW_DISABLE_SSL")) {
            rfbLog("Skipping -ssl/-stunnel requirement due to\n");
            rfbLog("UNIXPW_DISABLE_SSL setting.\n");
            force_localhost(st, "Forcing -localhost mode.\n");
        } else if (have_ssh_env()) {
            const char *ssh = getenv("SSH_CONNECTION");
            if (!ssh) ssh = getenv("SSH_CLIENT");
            if (!ssh) ssh = "SSH_CONNECTION";
            fprintf(stderr, "\n");
            rfbLog("Skipping -ssl/-stunnel constraint in -unixpw mode,\n");
            rfbLog("assuming your SSH encryption is:\n");
            rfbLog("   %s\n", ssh);
            force_localhost(st, "Setting -localhost in SSH + -unixpw mode.\n");
            rfbLog("If you *actually* want SSL, restart with -ssl on the cmdline\n");
            if (!st.nopw) usleep_select(2000000);
        } else if (openssl_present()) {
            rfbLog("set -ssl in -unixpw mode.\n");
            use_openssl = 1;
        } else if (inetd) {
            rfbLog("could not set -ssl in -inetd + -unixpw mode.\n");
            exit(1);
        } else {
            rfbLog("set -stunnel in -unixpw mode.\n");
            use_stunnel = 1;
        }
        rfbLog("\n");
    }
    if (use_threads && !getenv("UNIXPW_THREADS")) {
        if (!quiet) {
            rfbLog("disabling -threads under -unixpw\n");
            rfbLog("\n");
        }
        // threads_rules comes later and sees threads as off, so it does not enable -xrandr on
        // their account.
        use_threads = 0;
    }
}

// stunnel reaches the server over the loopback interface.
void stunnel_localhost(StartupState &st) {
    // Follows require_unixpw_encryption, which may have just chosen stunnel. Unlike
    // force_localhost it leaves got_localhost unset; listen_rules looks at allow_list alone.
    if (!use_stunnel || st.got_localhost) return;
    if (getenv("STUNNEL_DISABLE_LOCALHOST") || getenv("UNIXPW_DISABLE_LOCALHOST")) return;
    if (!quiet) rfbLog("Setting -localhost in -stunnel mode.\n");
    allow_list = strdup("127.0.0.1");
}

void check_ssl_needs(StartupState &) {
    if (ssl_verify && !use_stunnel && !use_openssl) {
        rfbLog("-sslverify must be used with -ssl or -stunnel\n");
        exit(1);
    }
    // A negative port means that -https was not given.
    if (https_port_num >= 0 && !use_openssl) {
        rfbLog("-https must be used with -ssl\n");
        exit(1);
    }
}

void threads_rules(StartupState &st) {
    if (use_threads && !st.got_noxrandr) {
        xrandr = 1;
        if (!quiet) rfbLog("enabling -xrandr in -threads mode.\n");
    }
    if (use_threads && nofb && cursor_pos_updates) {
        if (!quiet) rfbLog("disabling -threads under -nofb -cursorpos\n");
        use_threads = 0;
    }
}

void clamp_numbers(StartupState &) {
    if (tile_fuzz < 1) tile_fuzz = 1;
    if (waitms < 0) waitms = 0;
    if (alpha_threshold < 0) alpha_threshold = 0;
    if (alpha_threshold > 256) alpha_threshold = 256;
    // Written so that a NaN also lands inside the range.
    if (!(alpha_frac >= 0.0)) alpha_frac = 0.0;
    if (alpha_frac > 1.0) alpha_frac = 1.0;
    // Blending takes precedence: a request to remove alpha is dropped when both are set.
    if (alpha_blend) alpha_remove = 0;
}

void exclusive_modes(StartupState &) {
    if (cmap8to24 && overlay) {
        if (!quiet) rfbLog("disabling -overlay in -8to24 mode.\n");
        overlay = 0;
    }
    if (tightfilexfer && view_only) {
        if (!quiet) rfbLog("setting -notightfilexfer in -viewonly mode.\n");
        tightfilexfer = 0;
    }
}

// Under -inetd the one viewer is the process's own standard input.
void inetd_rules(StartupState &st) {
    if (!inetd) return;
    shared = 0;
    connect_once = 1;
    // daemonize would point descriptor 0 at /dev/null, which would cut off the viewer.
    st.bg = 0;
    if (use_stunnel) {
        rfbLog("-stunnel cannot be used in -inetd mode.\n");
        exit(1);
    }
}

void http_rule(StartupState &st) { http_try_it = st.got_http; }

void flipbyte_warning(StartupState &) {
    if (flip_byte_order && using_shm && !quiet) {
        rfbLog("warning: -flipbyte order only works with -noshm\n");
    }
}

void copyrect_modes(StartupState &) {
    // Null is passed only when no mode was given, so an explicit choice is not overwritten. The
    // scroll mode is handled the same way.
    if (!wireframe_copyrect) set_wirecopyrect_mode(nullptr);
    if (!scroll_copyrect) set_scrollcopyrect_mode(nullptr);
    if (screen_fixup_str) parse_fixscreen();
    initialize_scroll_matches();
    initialize_scroll_term();
    initialize_max_keyrepeat();
}

// With client threads a slow viewer only blocks its own thread.
void threads_client_wait(StartupState &st) {
    // In milliseconds this is seven days, in effect no limit. An explicit -rfbwait is kept.
    if (use_threads && !st.got_rfbwait) rfbMaxClientWait = 604800000;
}

void nofb_rules(StartupState &st) {
    if (!nofb) return;
    set_nofb_params(0);
    // Has to happen before defer_arg, which copies defer_update into the library's arguments.
    if (!st.got_deferupdate && !st.got_defer) defer_update = defer_update_nofb;
    // A negative got_pointer_mode means that no mode was given.
    if (got_pointer_mode < 0) pointer_mode = 2;
}

void negative_ncache(StartupState &st) {
    // The sign is only a marker: -10 becomes a cache size of 10 with the tester message enabled.
    // INT_MIN has no positive counterpart in an int, so it becomes INT_MAX instead of overflowing.
    if (ncache < 0) {
        ncache_beta_tester = 1;
        ncache = ncache == INT_MIN ? INT_MAX : -ncache;
        if (st.got_http || st.got_httpdir) ncache = 0;
        else st.ncache_beta_kept = 1;
    }
    // Applies to positive sizes as well. ncache_beta_kept is left alone, so a negative request
    // still gets its message at the end of bring-up.
    if (subwin) ncache = 0;
}

void rawfb_rule(StartupState &) {
    if (raw_fb_str) set_raw_fb_params(0);
}

// The server library's defer time follows -defer unless it was given to
// the library directly.
void defer_arg(StartupState &st) {
    // The value passed here is the one the screen starts with; fast_read_pacing may lower it
    // later, directly on the screen.
    if (st.got_deferupdate) return;
    add_vnc_arg(st, "-deferupdate");
    add_vnc_arg(st, std::to_string(defer_update).c_str());
}

// Input debugging output must stay visible.
void debug_rules(StartupState &st) {
    // With a log file the output is kept anyway, so -bg and -q may stay.
    if ((debug_pointer || debug_keyboard) && !logfile && (st.bg || quiet)) {
        rfbLog("disabling -bg/-q under -debug_pointer/-debug_keyboard\n");
        st.bg = 0;
        quiet = 0;
    }
}

void keysym_table(StartupState &) { add_keysym(0); }

void listen_rules(StartupState &st) {
    if (!listen_str && allow_list && !strcmp(allow_list, "127.0.0.1")) {
        listen_str = strdup("localhost");
        add_vnc_arg(st, "-listen");
        add_vnc_arg(st, "localhost");
    }
    if (listen_str && (!strcmp(listen_str, "localhost") || !strcmp(listen_str, "127.0.0.1"))) {
        allow_list = strdup("127.0.0.1");
    }
}

using Rule = void (*)(StartupState &);

// In this order: each rule sees the settings the ones before it left.
const Rule rules[] = {
    use_home_passwords,
    check_password_conflicts,
    set_up_passwords,
    check_viewonly_password,
    stir_random,
    warn_no_password,
    apply_safer,
    apply_user_groups,
    check_ssl_options,
    require_unixpw_encryption,
    stunnel_localhost,
    check_ssl_needs,
    threads_rules,
    clamp_numbers,
    exclusive_modes,
    inetd_rules,
    http_rule,
    flipbyte_warning,
    copyrect_modes,
    threads_client_wait,
    nofb_rules,
    negative_ncache,
    rawfb_rule,
    defer_arg,
    debug_rules,
    keysym_table,
    listen_rules,
};

}  // namespace

// Rules return nothing: one that finds a fatal conflict ends the process itself, so the loop needs
// no error check. A new rule must go after those whose results it reads and before those that read
// its own. Run this once, since several rules append words to argv_vnc.
void startup_consolidate_late(StartupState &st) {
    for (Rule rule : rules) rule(st);
}
