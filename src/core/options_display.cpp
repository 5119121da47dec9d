// Option words: display and capture source.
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

}  // namespace

const OptionRow display_options_rows[] = {
    call("-display", Takes::Req, opt_display),
    call("-findauth", Takes::Opt, opt_findauth),
    call("-rawfb", Takes::Req, opt_rawfb),
    call("-rand", Takes::None, opt_rand),
    req_str("-tsd", &terminal_services_daemon),
    flag_prefix("-freeze_when_obscured", &freeze_when_obscured, 1),
    flag("-nofb", &nofb, 1),
    flag("-snapfb", &use_snapfb, 1),
};
const OptionSection display_options = {display_options_rows, sizeof display_options_rows / sizeof display_options_rows[0]};
