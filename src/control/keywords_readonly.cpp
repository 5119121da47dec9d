// The read-only query items, tested after every other keyword and answered
// only for queries, with "aro=": start-up choices, measured rates, the
// viewers, the display geometry and the pointer.

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "ssl/settings.h"

namespace {

// A -loop supervisor never serves, so it never answers either.
int never = 0;

// The %p conversion takes a void pointer, hence the cast. How the address is spelled is up to the
// C library, and it has meaning only inside this process.
void ro_display(KeywordCall &c) {
    // Every screen here is a raw framebuffer (the console is one too).
    answer_ro(c, fmt("rawfb:%p", static_cast<void *>(raw_fb_addr)));
}
void ro_vncdisplay(KeywordCall &c) { answer_ro(c, vnc_desktop_name); }
void ro_guess_desktop(KeywordCall &c) {
    char *d = guess_desktop();
    // A null guess is answered as an empty string, so the reply still holds a string and never a
    // null pointer.
    answer_ro(c, d ? d : "");
}
void ro_guess_dbus(KeywordCall &c) {
    char *d = dbus_session();
    // Null is handled as in ro_guess_desktop: the reply is then empty.
    answer_ro(c, d ? d : "");
}
void ro_http_url(KeywordCall &c) {
    if (!screen) answer_ro(c, "");
    else if (screen->httpListenSock >= 0)
        answer_ro(c, fmt("http://%s:%d", screen->thisHost, screen->httpPort));
    else answer_ro(c, "http_not_active");
}
// The path is given only when rc_rcfile is set and rc_rcfile_default is zero; in both other cases
// the answer is empty.
void ro_rc(KeywordCall &c) { answer_ro(c, rc_rcfile && !rc_rcfile_default ? rc_rcfile : ""); }
void ro_version(KeywordCall &c) { answer_ro(c, lastmod); }
// The rates and the latency come from functions, not from plain variables, so they need handlers
// of their own instead of an ro_int row. The call is made afresh for each query.
void ro_readrate(KeywordCall &c) { answer_ro(c, fmt("%d", get_read_rate())); }
void ro_netrate(KeywordCall &c) { answer_ro(c, fmt("%d", get_net_rate())); }
void ro_netlatency(KeywordCall &c) { answer_ro(c, fmt("%d", get_net_latency())); }
void ro_clients(KeywordCall &c) {
    // The list belongs to this function once list_clients returns it, so it is freed here, and
    // only after answer_ro has finished with the text.
    char *list = list_clients();
    answer_ro(c, list ? list : "");
    // Freeing a null pointer does nothing, so the case without a list needs no branch of its own.
    free(list);
}
void ro_pid(KeywordCall &c) { answer_ro(c, fmt("%d", static_cast<int>(getpid()))); }
// The count is shared with the viewers' threads, so it is read, not pointed at.
void ro_client_count(KeywordCall &c) { answer_ro(c, fmt("%d", client_count.load())); }
// load() takes one plain int out of the shared variable, which is what %d needs. The pointer
// position is read the same way, one coordinate for each query, so a mouse_x and a mouse_y asked
// one after the other can come from different moments.
void ro_button_mask(KeywordCall &c) { answer_ro(c, fmt("%d", button_mask.load())); }
void ro_mouse_x(KeywordCall &c) { answer_ro(c, fmt("%d", cursor_x.load())); }
void ro_mouse_y(KeywordCall &c) { answer_ro(c, fmt("%d", cursor_y.load())); }
// Serves both "rootwin" and "pointer_root", so the two items cannot disagree.
void ro_rootwin(KeywordCall &c) { answer_ro(c, fmt("0x%lx", rootwin)); }
// The pointer cannot be asked for: no grabs, no position, no buttons.
void ro_grab_state(KeywordCall &c) { answer_ro(c, "-1,-1"); }
void ro_pointer_pos(KeywordCall &c) { answer_ro(c, "-1,-1"); }
// Stands in for one coordinate: "pointer_x" and "pointer_y" each get the -1 that "pointer_pos"
// gives as a pair.
void ro_minus_one(KeywordCall &c) { answer_ro(c, "-1"); }
void ro_one(KeywordCall &c) { answer_ro(c, "1"); }
void ro_pointer_mask(KeywordCall &c) { answer_ro(c, "0x0"); }
// Passwords are never shown.
void ro_secret(KeywordCall &c) { answer_ro(c, "N/A"); }

// Rows made with ro_int, ro_str and ro_dbl hold the address of a variable, so that variable has to
// live as long as the table; values that need a call, a lock-free read or formatting go through
// ro_custom. Several names may share one source, as "auth" and "xauth" do, or "logfile" and "o". A
// new item that would reveal a password belongs with ro_secret, not in an ro_str row.
const RemoteKeyword rows[] = {
    ro_custom("display", ro_display),
    ro_custom("vncdisplay", ro_vncdisplay),
    ro_int("icon_mode", &icon_mode),
    ro_int("autoport", &auto_port),
    ro_int("loop", &never),
    ro_int("loopbg", &never),
    ro_str("desktopname", &rfb_desktop_name),
    ro_custom("guess_desktop", ro_guess_desktop),
    ro_custom("guess_dbus", ro_guess_dbus),
    ro_custom("http_url", ro_http_url),
    ro_str("auth", &auth_file),
    ro_str("xauth", &auth_file),
    ro_str("users", &users_list),
    ro_int("rootshift", &rootshift),
    ro_int("clipshift", &clipshift),
    ro_str("scale_str", &scale_str),
    ro_int("scaled_x", &scaled_x),
    ro_int("scaled_y", &scaled_y),
    ro_int("scale_numer", &scale_numer),
    ro_int("scale_denom", &scale_denom),
    ro_dbl("scale_fac_x", &scale_fac_x),
    ro_dbl("scale_fac_y", &scale_fac_y),
    ro_int("scaling_blend", &scaling_blend),
    ro_int("scaling_nomult4", &scaling_nomult4),
    ro_int("scaling_pad", &scaling_pad),
    ro_int("scaling_interpolate", &scaling_interpolate),
    ro_int("inetd", &inetd),
    ro_int("privremote", &priv_remote),
    ro_int("unsafe", &safe_remote_only, true),
    ro_int("safer", &more_safe),
    ro_int("nocmds", &no_external_cmds),
    ro_str("passwdfile", &passwdfile),
    ro_int("unixpw", &unixpw),
    ro_int("unixpw_nis", &unixpw_nis),
    ro_str("unixpw_list", &unixpw_list),
    ro_int("ssl", &use_openssl),
    ro_str("ssl_pem", &openssl_pem),
    ro_str("sslverify", &ssl_verify),
    ro_int("stunnel", &use_stunnel),
    ro_str("stunnel_pem", &stunnel_pem),
    ro_int("https", &https_port_num),
    ro_int("httpsredir", &https_port_redir),
    ro_int("usepw", &usepw),
    ro_int("using_shm", &using_shm, true),
    ro_str("logfile", &logfile),
    ro_str("o", &logfile),
    ro_str("flag", &flagfile),
    ro_str("rmflag", &rm_flagfile),
    ro_custom("rc", ro_rc),
    ro_int("norc", &got_norc),
    ro_custom("h", ro_version),
    ro_custom("help", ro_version),
    ro_custom("V", ro_version),
    ro_custom("version", ro_version),
    ro_custom("lastmod", ro_version),
    ro_int("bg", &opts_bg),
    ro_str("sigpipe", &sigpipe),
    ro_int("threads", &use_threads),
    ro_custom("readrate", ro_readrate),
    ro_custom("netrate", ro_netrate),
    ro_custom("netlatency", ro_netlatency),
    ro_str("pipeinput", &pipeinput_str),
    ro_custom("clients", ro_clients),
    ro_custom("client_count", ro_client_count),
    ro_custom("pid", ro_pid),
    ro_int("ext_xtest", &xtest_present),
    ro_int("ext_xtrap", &xtrap_present),
    ro_int("ext_xrecord", &xrecord_present),
    ro_int("ext_xkb", &xkb_present),
    ro_int("ext_xshm", &xshm_present),
    ro_int("ext_xinerama", &xinerama_present),
    ro_int("ext_overlay", &overlay_present),
    ro_int("ext_xfixes", &xfixes_present),
    ro_int("ext_xdamage", &xdamage_present),
    ro_int("ext_xrandr", &xrandr_present),
    ro_custom("rootwin", ro_rootwin),
    ro_int("num_buttons", &num_buttons),
    ro_custom("button_mask", ro_button_mask),
    ro_custom("mouse_x", ro_mouse_x),
    ro_custom("mouse_y", ro_mouse_y),
    ro_custom("grab_state", ro_grab_state),
    ro_custom("pointer_pos", ro_pointer_pos),
    ro_custom("pointer_x", ro_minus_one),
    ro_custom("pointer_y", ro_minus_one),
    ro_custom("pointer_same", ro_one),
    ro_custom("pointer_root", ro_rootwin),
    ro_custom("pointer_mask", ro_pointer_mask),
    ro_int("bpp", &bpp),
    ro_int("depth", &depth),
    ro_int("indexed_color", &indexed_color),
    ro_int("dpy_x", &dpy_x),
    ro_int("dpy_y", &dpy_y),
    ro_int("wdpy_x", &wdpy_x),
    ro_int("wdpy_y", &wdpy_y),
    ro_int("off_x", &off_x),
    ro_int("off_y", &off_y),
    ro_int("cdpy_x", &cdpy_x),
    ro_int("cdpy_y", &cdpy_y),
    ro_int("coff_x", &coff_x),
    ro_int("coff_y", &coff_y),
    ro_custom("rfbauth", ro_secret),
    ro_custom("passwd", ro_secret),
    ro_custom("viewpasswd", ro_secret),
};

}  // namespace

// The rows are private to this file, and this group is how other code reaches them. The count is
// worked out from the array, so a row can be added or removed without another edit.
const KeywordGroup readonly_keywords = {rows, sizeof rows / sizeof rows[0]};
