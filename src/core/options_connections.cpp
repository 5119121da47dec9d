// Option words: connections, access and services.
#include <strings.h>

#include <algorithm>
#include <climits>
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


// Passed-on words whose value is the next word when there is one: the loop
// hands both to the server library after the handler has stepped over it.
const char *take_next(OptionCall &c) {
    const char *v = c.next();
    if (v) c.i++;
    return v;
}

void opt_noviewonly(OptionCall &) {
    view_only = 0;
    got_noviewonly = 1;
}

void opt_once(OptionCall &) {
    connect_once = 1;
    got_connect_once = 1;
}

void opt_http(OptionCall &c) { c.st.got_http = 1; }

void opt_http_ssl(OptionCall &c) {
    http_ssl = 1;
    c.st.got_http = 1;
    c.st.ssl_opt_count++;
}

void opt_httpdir(OptionCall &c) {
    http_dir = strdup(c.value);
    c.st.got_httpdir = 1;
}

void opt_httpport(OptionCall &c) {
    const char *v = take_next(c);
    if (v && !is_decimal(v)) {
        rfbLog("Invalid -httpport value: '%s'\n", v);
        clean_up_exit(1);
    }
}

void set_connect(const char *value) {
    if (strchr(value, '/') && !strstr(value, "repeater://")) {
        client_connect_file = strdup(value);
        create_connect_file(client_connect_file);
    } else {
        client_connect = strdup(value);
    }
}

void opt_connect(OptionCall &c) { set_connect(c.value); }

void opt_connect_or_exit(OptionCall &c) {
    set_connect(c.value);
    connect_or_exit = 1;
}

void opt_localhost(OptionCall &c) {
    allow_list = strdup("127.0.0.1");
    c.st.got_localhost = 1;
}

void opt_unixsock(OptionCall &c) {
    unix_sock = strdup(c.value);
    unix_sock0 = strdup(c.value);
}

// Only a Unix-domain socket: counts as an explicit TCP port of 0.
void opt_unixsockonly(OptionCall &c) {
    opt_unixsock(c);
    unix_sock_only = 1;
    got_rfbport = 1;
    got_rfbport_val = 0;
}

void opt_ipv6(OptionCall &) { ipv6_listen = 1; got_ipv6_listen = 1; }
void opt_no_ipv6(OptionCall &) { ipv6_listen = 0; got_ipv6_listen = 0; }

// A TCP port number; anything else would be cut to 16 bits by the library
// and listen on some other port than the one announced.
bool port_number(const char *v) {
    if (!is_decimal(v)) return false;
    int n = lenient_int(v);
    return n >= 0 && n <= 65535;
}

// -rfbport is passed on; an unusable value is replaced by -1 so that the
// server library fails loudly instead of listening somewhere unexpected.
// Under -inetd the port is never used and the value passes unchanged.
void opt_rfbport(OptionCall &c) {
    add_vnc_arg(c.st, c.word);
    const char *v = c.next();
    if (!v) return;
    c.i++;
    got_rfbport = 1;
    if (strcasecmp(v, "prompt") && strcasecmp(v, "auto") && !port_number(v) && !inetd) {
        rfbLog("Invalid -rfbport value: '%s'\n", v);
        rfbLog("setting it to '-1' to induce failure.\n");
        v = "-1";
    }
    c.st.rfbport_str = strdup(v);
    c.st.rfbport_loc = c.st.argc_vnc;
    got_rfbport_val = lenient_int(v);
    add_vnc_arg(c.st, v);
}

void opt_listen(OptionCall &c) {
    if (const char *v = take_next(c)) listen_str = strdup(v);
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

// Its value, being no option of ours, follows to the server library on its own.
void opt_rfbwait(OptionCall &c) { c.st.got_rfbwait = 1; }

void opt_alwaysshared(OptionCall &) { got_alwaysshared = 1; }
void opt_nevershared(OptionCall &) { got_nevershared = 1; }

// The library keeps the wait in milliseconds as an int: seconds beyond what
// that holds stop at its ends instead of wrapping into a negative wait that
// would drop every viewer.
void opt_readtimeout(OptionCall &c) {
    long long ms = static_cast<long long>(lenient_int(c.value)) * 1000;
    rfbMaxClientWait = static_cast<int>(std::clamp<long long>(ms, INT_MIN, INT_MAX));
}

void opt_chatwindow(OptionCall &c) {
    chat_window = 1;
    if (c.st.argc_vnc + 1 <= 1023) {
        if (!inetd) rfbLog("setting '-rfbversion 3.6' for -chatwindow.\n");
        add_vnc_arg(c.st, "-rfbversion");
        add_vnc_arg(c.st, "3.6");
    }
}

}  // namespace

const OptionRow connection_options_rows[] = {
    flag("-viewonly", &view_only, 1),
    call_int("-noviewonly", Takes::None, opt_noviewonly, &view_only),
    flag("-shared", &shared, 1),
    flag("-noshared", &shared, 0),
    call_int("-once", Takes::None, opt_once, &connect_once),
    flag("-many", &connect_once, 0),
    flag("-forever", &connect_once, 0),
    req_int("-timeout", &first_conn_timeout),
    flag("-inetd", &inetd, 1),
    flag("-tightfilexfer", &tightfilexfer, 1),
    flag("-notightfilexfer", &tightfilexfer, 0),
    flag("-ultrafilexfer", &got_ultrafilexfer, 1),
    call("-http", Takes::None, opt_http),
    call_int("-http_ssl", Takes::None, opt_http_ssl, &http_ssl),
    call_str("-httpdir", Takes::Req, opt_httpdir, &http_dir),
    call("-httpport", Takes::Custom, opt_httpport, true),
    flag("-avahi", &avahi, 1),
    flag("-mdns", &avahi, 1),
    flag("-zeroconf", &avahi, 1),
    call_str("-connect", Takes::Req, opt_connect, &client_connect),
    call_str("-connect_or_exit", Takes::Req, opt_connect_or_exit, &client_connect),
    call_str("-coe", Takes::Req, opt_connect_or_exit, &client_connect),
    req_str("-proxy", &connect_proxy),
    flag("-vncconnect", &vnc_connect, 1),
    flag("-novncconnect", &vnc_connect, 0),
    req_str("-allow", &allow_list),
    call_str("-localhost", Takes::None, opt_localhost, &allow_list),
    call_str("-unixsock", Takes::Req, opt_unixsock, &unix_sock),
    call_str("-unixsockonly", Takes::Req, opt_unixsockonly, &unix_sock),
    req_str("-listen6", &listen_str6),
    flag("-nolookup", &host_lookup, 0),
    call_int("-6", Takes::None, opt_ipv6, &ipv6_listen),
    call_int("-no6", Takes::None, opt_no_ipv6, &ipv6_listen),
    flag("-noipv6", &noipv6, 1),
    flag("-noipv4", &noipv4, 1),
    req_int("-autoport", &auto_port),
    call_int("-rfbport", Takes::Custom, opt_rfbport, &got_rfbport_val),
    call_str("-listen", Takes::Custom, opt_listen, &listen_str, true),
    call_str("-desktop", Takes::Custom, opt_desktop, &rfb_desktop_name),
    call("-rfbwait", Takes::None, opt_rfbwait, true),
    call_int("-alwaysshared", Takes::None, opt_alwaysshared, &got_alwaysshared, true),
    call_int("-nevershared", Takes::None, opt_nevershared, &got_nevershared, true),
    req_str("-accept", &accept_cmd),
    req_str("-afteraccept", &afteraccept_cmd),
    req_str("-gone", &gone_cmd),
    flag("-nocmds", &no_external_cmds, 1),
    req_str("-allowedcmds", &allowed_external_cmds),
    flag("-deny_all", &deny_all, 1),
    call_int("-readtimeout", Takes::Req, opt_readtimeout, &rfbMaxClientWait),
    req_int("-ping", &ping_interval),
    call_int("-chatwindow", Takes::None, opt_chatwindow, &chat_window),
    req_str("-ssh", &ssh_str),
};
const OptionSection connection_options = {connection_options_rows, sizeof connection_options_rows / sizeof connection_options_rows[0]};
