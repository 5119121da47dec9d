// Option words: logging, remote control and miscellany.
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

void opt_logfile(OptionCall &c) { logfile_append = 0; logfile = strdup(c.value); }
void opt_logappend(OptionCall &c) { logfile_append = 1; logfile = strdup(c.value); }
void opt_bg(OptionCall &c) { c.st.bg = 1; }
void opt_sync(OptionCall &c) { c.st.remote_sync = 1; }
void opt_debug_tiles(OptionCall &) { debug_tiles++; }
void opt_debug_grabs(OptionCall &) { debug_grabs++; }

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

}  // namespace

const OptionRow misc_options_rows[] = {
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
const OptionSection misc_options = {misc_options_rows, sizeof misc_options_rows / sizeof misc_options_rows[0]};
