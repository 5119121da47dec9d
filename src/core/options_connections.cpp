// Option words: connections, access and services.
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

}  // namespace

const OptionRow connection_options_rows[] = {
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
};
const OptionSection connection_options = {connection_options_rows, sizeof connection_options_rows / sizeof connection_options_rows[0]};
