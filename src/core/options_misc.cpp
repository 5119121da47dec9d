// Option words: logging, remote control and miscellany.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/help_text.h"
#include "core/options.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "windows/windows.h"

namespace {


// Differs from opt_logappend only in the append flag. Both set the flag and the name, so the last
// such word decides both.
void opt_logfile(OptionCall &c) { logfile_append = 0; logfile = strdup(c.value); }
void opt_logappend(OptionCall &c) { logfile_append = 1; logfile = strdup(c.value); }

void opt_bg(OptionCall &c) {
    opts_bg = 1;
    c.st.bg = 1;
}

void opt_sigpipe(OptionCall &c) {
    // An unknown mode ends the program before anything is stored, so this handler never puts an
    // unchecked word in sigpipe.
    if (!known_sigpipe_mode(c.value)) {
        fprintf(stderr, "invalid -sigpipe arg: %s, must be \"ignore\" or \"exit\"\n", c.value);
        exit(1);
    }
    sigpipe = strdup(c.value);
}

void opt_prog(OptionCall &c) {
    // The old name is freed first, so program_name must be null or come from malloc or strdup;
    // pointing it at a string literal elsewhere would break this call.
    free(program_name);
    program_name = strdup(c.value);
}

void opt_gui(OptionCall &c) {
    launch_gui = 1;
    // The value is optional: without one the GUI is still launched and gui_str stays as it was.
    // "setp" is looked for anywhere in the value, not as a whole word.
    if (c.value) {
        c.st.gui_str = strdup(c.value);
        if (strstr(c.value, "setp")) c.st.got_gui_pw = 1;
    }
}

// A remote-control client prints only the reply, unless asked to talk.
void quiet_unless_verbose_query() {
    // Only the presence of the variable counts, so even an empty QUERY_VERBOSE prevents the
    // change. An earlier -q stays in force either way, as quiet is never cleared here.
    if (!getenv("QUERY_VERBOSE")) quiet = 1;
}

void opt_remote(OptionCall &c) {
    // One leading "-" is dropped, so "-nap" and "nap" name the same command.
    const char *v = c.value[0] == '-' ? c.value + 1 : c.value;
    // "ping" is stored as a query and not as a command, and it takes no second word.
    if (strcmp(v, "ping") == 0) {
        c.st.query_cmd = strdup(v);
    } else {
        const char *w = c.next();
        // Joins the two-word form: "scale" followed by "3/4" becomes "scale:3/4". A value that
        // already has a ":" stands alone, and so does one followed by a word starting with "-",
        // which is left as the next option.
        if (!strchr(v, ':') && w && w[0] != '-') {
            // The 2 covers the ":" and the terminator: "scale" and "3/4" need 5 + 3 + 2 = 10
            // bytes.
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

// Unlike -query, this leaves quiet alone and sets query_default.
void opt_query_default(OptionCall &c) {
    c.st.query_cmd = strdup(c.value);
    query_default = 1;
}

// N[:DELAY][/MATCH]
void opt_query_retries(OptionCall &c) {
    // The value is cut up in a private copy, so the argument itself stays whole; query_match gets
    // its own copy and outlives the free below.
    char *s = strdup(c.value);
    // The "/" must be handled before the ":", because the match text may hold a colon. "5:1.5/a:b"
    // gives match "a:b", then delay 1.5, then 5 retries; in "5/a:b" the colon is cut off with the
    // match and sets no delay.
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

void opt_sync(OptionCall &c) { c.st.remote_sync = 1; }
void opt_nosync(OptionCall &c) { c.st.remote_sync = 0; }

// Seconds to sleep for an A-B range value: a random point between the two
// ends; a value that holds no two numbers means the number after the "-".
double sleepin_range_seconds(const char *v) {
    int a = 0, b = 0;
    double da = 0.0, db = 0.0;
    // Whole numbers are tried first. "1.5-3" fails here, since %d stops at the ".", and is then
    // read as two doubles. "-7" fails both scans, because its "-" is taken as a sign, and the
    // fallback returns 7.
    if (sscanf(v, "%d-%d", &a, &b) == 2) {
        da = a;
        db = b;
    } else if (sscanf(v, "%lf-%lf", &da, &db) != 2) {
        return lenient_double(strchr(v, '-') + 1);
    }
    // Lets the ends come in either order: "20-10" is treated as "10-20", and an rfac() of 0.25
    // then gives 12.5 seconds.
    if (da > db) std::swap(da, db);
    return da + rfac() * (db - da);
}

// Holds start-up for a while, so that a display or a desktop session can
// settle before the server looks at it.
void opt_sleepin(OptionCall &c) {
    const bool debug = getenv("DEBUG_SLEEPIN") != nullptr;
    // Without a "-" the value is a plain count of whole seconds and no random choice is made.
    if (!strchr(c.value, '-')) {
        int n = lenient_int(c.value);
        if (debug) fprintf(stderr, "sleepin: %d secs\n", n);
        // The L suffix makes the multiplication run in long; in a 32-bit int it would overflow
        // from 2148 seconds on.
        if (n > 0) usleep_select(n * 1000000L);
        return;
    }
    double t = sleepin_range_seconds(c.value);
    if (debug) fprintf(stderr, "sleepin: %f secs\n", t);
    // A value beyond what a long holds would make the conversion undefined.
    long usec = t * 1e6 >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(t * 1e6);
    // A range such as "0-0" yields zero, and then there is no sleep at all.
    if (usec > 0) usleep_select(usec);
}

void show_help(OptionCall &) { print_help(0); }
void show_option_list(OptionCall &) { print_help(1); }
void show_license(OptionCall &) { print_license(); }

void opt_version(OptionCall &) {
    printf("tavelo: %s\n", lastmod);
    fflush(stdout);
    exit(0);
}

// Words handled before the loop: stepped over here.
void skip_word(OptionCall &) {}
// The -rc and -env rows are declared Takes::None although a value follows each word, so the step
// over that value has to happen here.
void skip_with_value(OptionCall &c) { c.i++; }

}  // namespace

// Short and long spellings are separate rows that share a handler or variable, so a change to one,
// such as -o, usually belongs in its twin -logfile too. Rows made with call carry no variable;
// their handlers write to c.st, act at once or do nothing.
const OptionRow misc_options_rows[] = {
    call_str("-o", Takes::Req, opt_logfile, &logfile),
    call_str("-logfile", Takes::Req, opt_logfile, &logfile),
    call_str("-oa", Takes::Req, opt_logappend, &logfile),
    call_str("-logappend", Takes::Req, opt_logappend, &logfile),
    flag("-q", &quiet, 1),
    flag("-quiet", &quiet, 1),
    flag("-noquiet", &quiet, 0),
    flag("-v", &verbose, 1),
    flag("-verbose", &verbose, 1),
    call_int("-bg", Takes::None, opt_bg, &opts_bg),
    call_int("-background", Takes::None, opt_bg, &opts_bg),
    flag("-dbg", &crash_debug, 1),
    flag("-nodbg", &crash_debug, 0),
    call_str("-sigpipe", Takes::Req, opt_sigpipe, &sigpipe),
    call_str("-sig", Takes::Req, opt_sigpipe, &sigpipe),
    req_str("-flag", &flagfile),
    req_str("-rmflag", &rm_flagfile),
    req_str("-tag", &tag_str),
    call_str("-prog", Takes::Req, opt_prog, &program_name),
    call_int("-gui", Takes::Opt, opt_gui, &launch_gui),
    call("-remote", Takes::Req, opt_remote),
    call("-R", Takes::Req, opt_remote),
    call("-r", Takes::Req, opt_remote),
    call("-remote-control", Takes::Req, opt_remote),
    call("-query", Takes::Req, opt_query),
    call("-Q", Takes::Req, opt_query),
    call("-query_retries", Takes::Req, opt_query_retries),
    call_int("-QD", Takes::Req, opt_query_default, &query_default),
    call("-sync", Takes::None, opt_sync),
    call("-nosync", Takes::None, opt_nosync),
    req_str("-remote_prefix", &remote_prefix),
    flag("-noremote", &accept_remote_cmds, 0),
    flag("-yesremote", &accept_remote_cmds, 1),
    flag("-unsafe", &safe_remote_only, 0),
    flag("-privremote", &priv_remote, 1),
    flag("-safer", &more_safe, 1),
    call("-sleepin", Takes::Req, opt_sleepin),
    incr("-debug_pointer", &debug_pointer),
    incr("-dp", &debug_pointer),
    incr("-debug_keyboard", &debug_keyboard),
    incr("-dk", &debug_keyboard),
    incr("-debug_xdamage", &debug_xdamage),
    incr("-debug_tiles", &debug_tiles),
    incr("-dbt", &debug_tiles),
    incr("-debug_grabs", &debug_grabs),
    incr("-debug_sel", &debug_sel),
    incr("-debug_scroll", &debug_scroll),
    incr("-ds", &debug_scroll),
    incr("-debug_wireframe", &debug_wireframe),
    incr("-dwf", &debug_wireframe),
    incr("-debug_ncache", &ncdb),
    incr("-grab_buster", &grab_buster),
    flag("-nograb_buster", &grab_buster, 0),
    call("-h", Takes::None, show_help),
    call("-help", Takes::None, show_help),
    call("-?", Takes::None, show_option_list),
    call("-opts", Takes::None, show_option_list),
    call("-V", Takes::None, opt_version),
    call("-version", Takes::None, opt_version),
    call("-license", Takes::None, show_license),
    call("-copying", Takes::None, show_license),
    call("-warranty", Takes::None, show_license),
    call("-rc", Takes::None, skip_with_value),
    call("-norc", Takes::None, skip_word),
    call("-env", Takes::None, skip_with_value),
    call_prefix("-loop", Takes::None, skip_word),
    call_prefix("-appshare", Takes::None, skip_word),
};
const OptionSection misc_options = {misc_options_rows, sizeof misc_options_rows / sizeof misc_options_rows[0]};
