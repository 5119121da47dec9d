// The option chain. Rows are grouped as the manual groups the options
// (display and source, connections, passwords and logins, input, polling,
// logging and miscellany) and are compared in this order; the first match wins.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/options.h"
#include "core/one_shot_tools.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "ssl/ssl.h"

namespace {

// ---- display and capture source ------------------------------------------------

void opt_display(OptionCall &c) {
    if (strstr(c.value, "WAIT")) {
        const char *script = nullptr;
        if (strstr(c.value, "cmd=FINDDISPLAY-print")) script = find_display;
        else if (strstr(c.value, "cmd=FINDCREATEDISPLAY-print")) script = create_display;
        if (script) {
            fputs(script, stdout);
            fflush(stdout);
            exit(0);
        }
    }
    use_dpy = strdup(c.value);
}

void opt_findauth(OptionCall &c) {
    got_findauth = 1;
    if (c.value) set_env("FINDAUTH_DISPLAY", c.value);
}

void opt_rawfb(OptionCall &c) {
    raw_fb_str = strdup(c.value);
    if (strncmp(raw_fb_str, "vnc:", 4) == 0) shared = 1;
}

void opt_rand(OptionCall &c) {
    raw_fb_str = strdup("rand");
    c.st.nopw = 1;
}

// ---- connections, access and services ---------------------------------------------

void opt_once(OptionCall &) {
    connect_once = 1;
    got_connect_once = 1;
}

void opt_connect(OptionCall &c) {
    if (strchr(c.value, '/') && !strstr(c.value, "repeater://")) {
        client_connect_file = strdup(c.value);
        FILE *f = fopen(client_connect_file, "a");  // created empty when missing
        if (f) fclose(f);
    } else {
        client_connect = strdup(c.value);
    }
}

void opt_ipv6(OptionCall &) { ipv6_listen = 1; got_ipv6_listen = 1; }
void opt_no_ipv6(OptionCall &) { ipv6_listen = 0; got_ipv6_listen = 0; }

// -rfbport is passed on; an unusable value is replaced by -1 so that the
// server library fails loudly instead of listening somewhere unexpected.
void opt_rfbport(OptionCall &c) {
    add_vnc_arg(c.st, c.word);
    const char *v = c.next();
    if (!v) return;
    c.i++;
    got_rfbport = 1;
    if (strcasecmp(v, "prompt") && strcasecmp(v, "auto") && !is_decimal(v)) {
        if (!inetd) {
            rfbLog("Invalid -rfbport value: '%s'\n", v);
            rfbLog("setting it to '-1' to induce failure.\n");
        }
        v = "-1";
    }
    c.st.rfbport_str = strdup(v);
    c.st.rfbport_loc = c.st.argc_vnc;
    got_rfbport_val = lenient_int(v);
    add_vnc_arg(c.st, v);
}

void opt_desktop(OptionCall &c) {
    add_vnc_arg(c.st, c.word);
    const char *v = c.next();
    if (!v) return;
    c.i++;
    rfb_desktop_name = strdup(v);
    c.st.got_desktop = 1;
    add_vnc_arg(c.st, v);
}

// ---- passwords, logins and encryption ------------------------------------------------

void opt_passwd(OptionCall &c) {
    c.st.got_passwd = 1;
    c.st.pw_loc = c.i;
}

void opt_viewpasswd(OptionCall &c) {
    viewonly_passwd = strdup(c.value);
    c.st.got_viewpasswd = 1;
    c.st.vpw_loc = c.i - 1;
}

void opt_rfbauth(OptionCall &c) { c.st.got_rfbauth = 1; }
void opt_nopw(OptionCall &c) { c.st.nopw = 1; }

void opt_enc(OptionCall &c) {
    // The tunnel is switched on before the value is looked for.
    use_openssl = 1;
    const char *v = c.next();
    if (!v) {
        fprintf(stderr, "not enough arguments for: %s\n", c.word);
        exit(1);
    }
    c.i++;
    enc_str = strdup(v);
}

// -storepasswd [PASSWORD] FILE: the two-word form writes the file here.
void opt_storepasswd(OptionCall &c) {
    int words = argc2 - (c.i + 1);
    if (words <= 1) store_homedir_passwd(words == 1 ? argv2[c.i + 1] : nullptr);
    const char *file = argv2[c.i + 2];
    if (words == 2 && rfbEncryptAndStorePasswd(argv2[c.i + 1], const_cast<char *>(file)) == 0) {
        fprintf(stderr, "stored passwd in file: %s\n", file);
        exit(0);
    }
    perror("storepasswd");
    fprintf(stderr, "-storepasswd failed for file: %s\n", file);
    exit(1);
}

void opt_unixpw_cmd(OptionCall &c) {
    unixpw = 1;
    unixpw_cmd = strdup(c.value);
    if (strstr(c.word, "_unsafe")) {
        set_env("UNIXPW_DISABLE_SSL", "1");
        set_env("UNIXPW_DISABLE_LOCALHOST", "1");
    }
}

void opt_unixpw(OptionCall &c) {
    unixpw = 1;
    if (strstr(c.word, "-unixpw_nis")) unixpw_nis = 1;
    if (c.value) {
        unixpw_list = strdup(c.value);
        if (unixpw_list[0] == '%') unixpw_one_shot_check(unixpw_list);
    }
    if (strstr(c.word, "_unsafe")) {
        set_env("UNIXPW_DISABLE_SSL", "1");
        set_env("UNIXPW_DISABLE_LOCALHOST", "1");
    }
}

void opt_nounixpw(OptionCall &) {
    unixpw = 0;
    unixpw_nis = 0;
    unixpw_list = nullptr;
    unixpw_cmd = nullptr;
}

// ---- logging, remote control and miscellany -------------------------------------------

void opt_logfile(OptionCall &c) { logfile_append = 0; logfile = strdup(c.value); }
void opt_logappend(OptionCall &c) { logfile_append = 1; logfile = strdup(c.value); }
void opt_bg(OptionCall &c) { c.st.bg = 1; }
void opt_sync(OptionCall &c) { c.st.remote_sync = 1; }
void opt_debug_tiles(OptionCall &) { debug_tiles++; }
void opt_debug_grabs(OptionCall &) { debug_grabs++; }
void opt_xdamage(OptionCall &) { use_xdamage++; }

void opt_sigpipe(OptionCall &c) {
    if (!known_sigpipe_mode(c.value)) {
        fprintf(stderr, "invalid -sigpipe arg: %s, must be \"ignore\" or \"exit\"\n", c.value);
        exit(1);
    }
    sigpipe = strdup(c.value);
}

void opt_prog(OptionCall &c) {
    free(program_name);
    program_name = strdup(c.value);
}

void opt_gui(OptionCall &c) {
    launch_gui = 1;
    if (c.value) {
        c.st.gui_str = strdup(c.value);
        if (strstr(c.value, "setp")) c.st.got_gui_pw = 1;
    }
}

void quiet_unless_verbose_query() {
    if (!getenv("QUERY_VERBOSE")) quiet = 1;
}

void opt_remote(OptionCall &c) {
    const char *v = c.value[0] == '-' ? c.value + 1 : c.value;
    if (strcmp(v, "ping") == 0) {
        c.st.query_cmd = strdup(v);
    } else {
        const char *w = c.next();
        if (!strchr(v, ':') && w && w[0] != '-') {
            size_t n = strlen(v) + strlen(w) + 2;
            c.st.remote_cmd = static_cast<char *>(malloc(n));
            snprintf(c.st.remote_cmd, n, "%s:%s", v, w);
            c.i++;
        } else {
            c.st.remote_cmd = strdup(v);
        }
    }
    quiet_unless_verbose_query();
}

void opt_query(OptionCall &c) {
    c.st.query_cmd = strdup(c.value);
    quiet_unless_verbose_query();
}

void opt_query_default(OptionCall &c) {
    c.st.query_cmd = strdup(c.value);
    query_default = 1;
}

void opt_query_retries(OptionCall &c) {
    char *s = strdup(c.value);
    if (char *slash = strchr(s, '/')) {
        c.st.query_match = strdup(slash + 1);
        *slash = '\0';
    }
    if (char *colon = strchr(s, ':')) {
        c.st.query_delay = lenient_double(colon + 1);
        *colon = '\0';
    }
    c.st.query_retries = lenient_int(s);
    free(s);
}

void opt_version(OptionCall &) {
    printf("tavelo: %s\n", lastmod);
    fflush(stdout);
    exit(0);
}

// Words handled before the loop: stepped over here.
void skip_word(OptionCall &) {}
void skip_with_value(OptionCall &c) { c.i++; }

const OptionRow rows[] = {
    // display and capture source
    call("-display", Takes::Req, opt_display),
    call("-findauth", Takes::Opt, opt_findauth),
    call("-rawfb", Takes::Req, opt_rawfb),
    call("-rand", Takes::None, opt_rand),
    req_str("-tsd", &terminal_services_daemon),
    flag_prefix("-freeze_when_obscured", &freeze_when_obscured, 1),
    flag("-nofb", &nofb, 1),
    flag("-snapfb", &use_snapfb, 1),

    // connections, access and services
    flag("-shared", &shared, 1),
    flag("-noshared", &shared, 0),
    call("-once", Takes::None, opt_once),
    flag("-many", &connect_once, 0),
    flag("-forever", &connect_once, 0),
    req_int("-timeout", &first_conn_timeout),
    flag("-inetd", &inetd, 1),
    flag("-tightfilexfer", &tightfilexfer, 1),
    flag("-ultrafilexfer", &got_ultrafilexfer, 1),
    call("-connect", Takes::Req, opt_connect),
    call("-6", Takes::None, opt_ipv6),
    call("-no6", Takes::None, opt_no_ipv6),
    req_int("-autoport", &auto_port),
    call("-rfbport", Takes::Custom, opt_rfbport),
    call("-desktop", Takes::Custom, opt_desktop),
    flag("-nocmds", &no_external_cmds, 1),
    req_str("-allowedcmds", &allowed_external_cmds),

    // passwords, logins and encryption
    call("-passwd", Takes::None, opt_passwd, true),
    call("-viewpasswd", Takes::Req, opt_viewpasswd),
    call("-rfbauth", Takes::None, opt_rfbauth, true),
    call("-nopw", Takes::None, opt_nopw),
    call("-storepasswd", Takes::Custom, opt_storepasswd),
    call("-unixpw_cmd", Takes::Req, opt_unixpw_cmd),
    call("-unixpw_cmd_unsafe", Takes::Req, opt_unixpw_cmd),
    call_prefix("-unixpw", Takes::Opt, opt_unixpw),
    call_prefix("-nounixpw", Takes::None, opt_nounixpw),
    call("-enc", Takes::Custom, opt_enc),
    req_str("-ssldir", &ssl_certs_dir),
    req_str("-users", &users_list),

    // keyboard, pointer, cursor and clipboard
    flag("-allinput", &all_input, 1),
    flag("-input_eagerly", &handle_events_eagerly, 1),
    flag("-nodragging", &show_dragging, 0),
    flag("-nocursorshape", &cursor_shape_updates, 0),

    // polling, performance, window motion and caching
    call("-wait", Takes::Req, [](OptionCall &c) { waitms = lenient_int(c.value); c.st.got_wait = 1; }),
    call("-defer", Takes::Req, [](OptionCall &c) { defer_update = lenient_int(c.value); c.st.got_defer = 1; }),
    call("-deferupdate", Takes::None, [](OptionCall &c) { c.st.got_deferupdate = 1; }, true),
    req_int("-setdefer", &set_defer),
    req_int("-extra_fbur", &extra_fbur),
    req_dbl("-wait_ui", &wait_ui),
    flag("-nowait_bog", &wait_bog, 0),
    flag("-threads", &use_threads, 1),
    flag("-nothreads", &use_threads, 0),
    call("-xdamage", Takes::None, opt_xdamage),
    flag("-noxdamage", &use_xdamage, 0),

    // logging, remote control and miscellany
    call_prefix("-loop", Takes::None, skip_word),
    call_prefix("-appshare", Takes::None, skip_word),
    call("-o", Takes::Req, opt_logfile),
    call("-logfile", Takes::Req, opt_logfile),
    call("-oa", Takes::Req, opt_logappend),
    call("-logappend", Takes::Req, opt_logappend),
    flag("-q", &quiet, 1),
    flag("-quiet", &quiet, 1),
    flag("-v", &verbose, 1),
    flag("-verbose", &verbose, 1),
    call("-bg", Takes::None, opt_bg),
    call("-background", Takes::None, opt_bg),
    flag("-dbg", &crash_debug, 1),
    call("-sigpipe", Takes::Req, opt_sigpipe),
    call("-sig", Takes::Req, opt_sigpipe),
    req_str("-flag", &flagfile),
    req_str("-rmflag", &rm_flagfile),
    call("-prog", Takes::Req, opt_prog),
    call("-gui", Takes::Opt, opt_gui),
    call("-remote", Takes::Req, opt_remote),
    call("-R", Takes::Req, opt_remote),
    call("-r", Takes::Req, opt_remote),
    call("-remote-control", Takes::Req, opt_remote),
    call("-query", Takes::Req, opt_query),
    call("-Q", Takes::Req, opt_query),
    call("-query_retries", Takes::Req, opt_query_retries),
    call("-QD", Takes::Req, opt_query_default),
    call("-sync", Takes::None, opt_sync),
    flag("-safer", &more_safe, 1),
    call("-debug_tiles", Takes::None, opt_debug_tiles),
    call("-dbt", Takes::None, opt_debug_tiles),
    call("-debug_grabs", Takes::None, opt_debug_grabs),
    call("-V", Takes::None, opt_version),
    call("-version", Takes::None, opt_version),
    call("-rc", Takes::None, skip_with_value),
    call("-norc", Takes::None, skip_word),
    call("-env", Takes::None, skip_with_value),
};

}  // namespace

const OptionRow *option_table(size_t *count) {
    *count = sizeof rows / sizeof rows[0];
    return rows;
}
