// Remote-control keywords: the RFB and HTTP ports, the HTTP service and its
// directory, the library's sharing flags, the desktop name, debug levels,
// the Mac console settings, a spare tuning value, turning remote control
// off, the GUI's client-information socket, a no-op, the passwords of the
// GUI's tray mode and tray embedding. These are the last keywords a command
// can reach.

#include <openssl/rand.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "connections/settings.h"
#include "control/control.h"
#include "control/keyword_rules.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/settings.h"
#include "platform/settings.h"

namespace {

// ---- ports and the web service -----------------------------------------------------------

constexpr int kDefaultRfbPort = 5900;

void kw_rfbport(KeywordCall &c) {
    int cur = screen ? screen->port : kDefaultRfbPort;
    if (c.query) {
        answer_value(c, fmt("%d", cur));
        return;
    }
    reset_rfbport(cur, atoi(c.value));
}

bool http_listening() {
    return (screen && screen->httpListenSock >= 0) || ipv6_http_fd >= 0;
}

void kw_http(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", screen && screen->httpListenSock >= 0 ? 1 : 0));
        return;
    }
    if (http_listening()) {
        rfbLog("already listening for http connections.\n");
        return;
    }
    rfbLog("turning on listening for http connections.\n");
    if (check_httpdir()) http_connections(1, false);
}

void kw_nohttp(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", screen && screen->httpListenSock >= 0 ? 0 : 1));
        return;
    }
    if (!http_listening()) {
        rfbLog("already not listening for http connections.\n");
        return;
    }
    rfbLog("turning off listening for http connections.\n");
    if (check_httpdir()) http_connections(0);
}

void kw_httpport(KeywordCall &c) {
    int cur = screen ? screen->httpPort : 0;
    if (c.query) {
        answer_value(c, fmt("%d", cur));
        return;
    }
    reset_httpport(cur, atoi(c.value));
}

// The directory is served to anyone who reaches the HTTP port: while remote
// control is limited to safe requests it is not changed.
void kw_httpdir(KeywordCall &c) {
    if (c.query) {
        answer_value(c, http_dir ? http_dir : "");
        return;
    }
    if (safe_remote_only) {
        rfbLog("unsafe httpdir: %s (allowed only with -unsafe)\n", c.value);
        return;
    }
    if (!strcmp(http_dir ? http_dir : "", c.value)) {
        rfbLog("no change in httpdir: %s\n", c.value);
        return;
    }
    // The old text is freed only once the service no longer points at it.
    char *old = http_dir;
    http_dir = strdup(c.value);
    http_connections(0);
    free(old);
    if (*http_dir) http_connections(1, false);
}

// ---- the library's sharing flags -----------------------------------------------------------

// An on/off word of a screen field; before the screen exists it reads as off.
template <rfbBool rfbScreenInfo::*Field, bool On>
void screen_flag(KeywordCall &c) {
    if (c.query) {
        bool set = screen && (screen->*Field);
        answer_value(c, fmt("%d", set == On ? 1 : 0));
        return;
    }
    rfbLog("%s", c.row.log);
    if (screen) screen->*Field = On ? TRUE : FALSE;
}

template <rfbBool rfbScreenInfo::*Field, bool On>
RemoteKeyword screen_flag_row(const char *w, const char *log) {
    RemoteKeyword r = kw_custom(w, KwMatch::Word, screen_flag<Field, On>);
    r.log = log;
    return r;
}

// A viewer's thread may still be sending the old name: it is freed at the
// next change, not at once.
char *retired_name = nullptr;

void kw_desktop(KeywordCall &c) {
    if (c.query) {
        answer_value(c, rfb_desktop_name ? rfb_desktop_name : "");
        return;
    }
    free(retired_name);
    retired_name = rfb_desktop_name;
    rfb_desktop_name = strdup(c.value);
    if (screen) screen->desktopName = rfb_desktop_name;
    rfbLog("remote_cmd: setting desktop name to %s\n", rfb_desktop_name);
}

// ---- remote control, the GUI socket, no-op ----------------------------------------------

void kw_client_info_sock(KeywordCall &c) {
    if (!*c.value) return;
    start_client_info_sock(c.value);
}

void kw_noop(KeywordCall &) { rfbLog("remote_cmd: noop\n"); }

// ---- passwords of the tray GUI -------------------------------------------------------------

constexpr size_t kRandomPasswordLen = 16;

// A full-access password that nobody knows, so that only the view-only one
// works. Printable, so that the library's list (C strings) holds all of it.
bool random_password(char *out, size_t len) {
    size_t n = 0;
    for (int round = 0; round < 16 && n < len; round++) {
        unsigned char raw[64];
        if (RAND_bytes(raw, sizeof raw) != 1) return false;
        for (unsigned char b : raw) {
            // 188 = 2 x 94: taking only these keeps every character as likely.
            if (b < 188 && n < len) out[n++] = static_cast<char>('!' + b % 94);
        }
        OPENSSL_cleanse(raw, sizeof raw);
    }
    out[n] = '\0';
    return n == len;
}

// The lists made here; the previous one is freed at the next change, since a
// viewer's thread may still be checking a response against it.
char **tray_list = nullptr;
char **tray_retired = nullptr;

void wipe_list(char **list) {
    for (char **e = list; e && *e; e++) strzero(*e);
}

void free_list(char **list) {
    if (!list) return;
    for (char **e = list; *e; e++) free(*e);
    free(list);
}

bool screen_has_list() {
    return screen && screen->authPasswdData && screen->passwordCheck == rfbCheckPasswordByList;
}

// The old list's first full-access entry and its first view-only entry:
// the library counts entries from authPasswdFirstViewOnly on as view-only.
void old_entries(const char **full, const char **view) {
    *full = *view = nullptr;
    if (!screen_has_list()) return;
    char **list = static_cast<char **>(screen->authPasswdData);
    int n = 0;
    while (list[n]) n++;
    int first_vo = screen->authPasswdFirstViewOnly;
    if (first_vo > 0 && n > 0) *full = list[0];
    if (first_vo >= 0 && first_vo < n) *view = list[first_vo];
}

// Puts list (full-access entry, view-only entry, end) in place of the
// screen's; null means no password is asked for. The old list is wiped.
void install_tray_list(char **list) {
    char **old = screen_has_list() ? static_cast<char **>(screen->authPasswdData) : nullptr;
    // Index 1 is view-only: set first, so that a check running meanwhile
    // on the old list can only lose rights, never gain them.
    if (list) screen->authPasswdFirstViewOnly = 1;
    std::atomic_thread_fence(std::memory_order_release);
    screen->authPasswdData = list;
    std::atomic_thread_fence(std::memory_order_release);
    if (list) screen->passwordCheck = rfbCheckPasswordByList;
    wipe_list(old);
    free_list(tray_retired);
    tray_retired = nullptr;
    if (tray_list) {
        // Ours and no longer in use: the one the screen just left is kept
        // until the next change.
        wipe_list(tray_list);
        if (tray_list == old) tray_retired = tray_list;
        else free_list(tray_list);
    }
    tray_list = list;
}

void change_tray_password(KeywordCall &c, bool view) {
    if (!icon_mode) {
        // Outside the tray GUI these words are no keywords at all.
        rfbLog("remote_cmd: warning unknown\n");
        std::string shown = masked_request(c.item);
        if (shown.size() > 90) shown.resize(90);
        rfbLog("command \"%s\"\n", shown.c_str());
        return;
    }
    if (!screen) return;
    const char *full = nullptr, *vo = nullptr;
    old_entries(&full, &vo);
    char **list = static_cast<char **>(calloc(3, sizeof(char *)));
    if (!list) return;
    if (view) {
        char random[kRandomPasswordLen + 1];
        if (!full) {
            if (!random_password(random, kRandomPasswordLen)) {
                rfbLog("remote_cmd: no random bytes for the full access passwd; "
                       "view only passwd not changed.\n");
                free(list);
                return;
            }
            full = random;
        }
        list[0] = strdup(full);
        list[1] = *c.value ? strdup(c.value) : nullptr;
        OPENSSL_cleanse(random, sizeof random);
    } else {
        list[0] = strdup(c.value);
        list[1] = vo ? strdup(vo) : nullptr;
    }
    if (!view && !*c.value) {
        free_list(list);
        list = nullptr;
    }
    install_tray_list(list);
    rfbLog(view ? "remote_cmd: changed view only passwd.\n"
                : "remote_cmd: changed full access passwd.\n");
}

void kw_passwd(KeywordCall &c) { change_tray_password(c, false); }
void kw_viewpasswd(KeywordCall &c) { change_tray_password(c, true); }

// ---- tray embedding ------------------------------------------------------------------------

void tray_embed(KeywordCall &c, int unembed) {
    unsigned long win = 0;
    if (!scan_hexdec(c.value, &win)) return;
    if (unembed) rfbLog("remote_cmd: will try to unembed 0x%lx out of the system tray.\n", win);
    else rfbLog("remote_cmd: will try to embed 0x%lx in the system tray.\n", win);
    tray_unembed = unembed;
    tray_request = win;
}
void kw_trayembed(KeywordCall &c) { tray_embed(c, 0); }
void kw_trayunembed(KeywordCall &c) { tray_embed(c, 1); }

// The on/off words of a debug level, then its valued form.
#define DEBUG_LEVEL(word, var, log)                                       \
    flag_log_value(word, &var, 1, false, log),                            \
        flag_log_value("no" word, &var, 0, true, log), kw_int(word, &var, log)

const RemoteKeyword rows[] = {
    kw_custom("rfbport", KwMatch::Valued, kw_rfbport),
    kw_custom("http", KwMatch::Word, kw_http),
    kw_custom("nohttp", KwMatch::Word, kw_nohttp),
    kw_custom("httpport", KwMatch::Valued, kw_httpport),
    kw_custom("httpdir", KwMatch::Valued, kw_httpdir),
    screen_flag_row<&rfbScreenInfo::httpEnableProxyConnect, true>("enablehttpproxy",
                                                                   "turning on enablehttpproxy.\n"),
    screen_flag_row<&rfbScreenInfo::httpEnableProxyConnect, false>(
        "noenablehttpproxy", "turning off enablehttpproxy.\n"),
    screen_flag_row<&rfbScreenInfo::alwaysShared, true>("alwaysshared", "turning on alwaysshared.\n"),
    screen_flag_row<&rfbScreenInfo::alwaysShared, false>("noalwaysshared",
                                                          "turning off alwaysshared.\n"),
    screen_flag_row<&rfbScreenInfo::neverShared, true>("nevershared", "turning on nevershared.\n"),
    screen_flag_row<&rfbScreenInfo::dontDisconnect, true>("dontdisconnect",
                                                           "turning on dontdisconnect.\n"),
    screen_flag_row<&rfbScreenInfo::dontDisconnect, false>("nodontdisconnect",
                                                            "turning off dontdisconnect.\n"),
    kw_custom("desktop", KwMatch::WordValued, kw_desktop),

    DEBUG_LEVEL("debug_xevents", debug_xevents, "set debug_xevents to: %d\n"),
    DEBUG_LEVEL("debug_xdamage", debug_xdamage, "set debug_xdamage to: %d\n"),
    DEBUG_LEVEL("debug_wireframe", debug_wireframe, "set debug_wireframe to: %d\n"),
    DEBUG_LEVEL("debug_scroll", debug_scroll, "set debug_scroll to: %d\n"),
    flag_log_value("debug_tiles", &debug_tiles, 1, false, "set debug_tiles to: %d\n"),
    flag_log_value("dbt", &debug_tiles, 1, false, "set debug_tiles to: %d\n"),
    flag_log_value("nodebug_tiles", &debug_tiles, 0, true, "set debug_tiles to: %d\n"),
    flag_log_value("nodbt", &debug_tiles, 0, true, "set debug_tiles to: %d\n"),
    kw_int("debug_tiles", &debug_tiles, "set debug_tiles to: %d\n"),
    flag_log_value("debug_grabs", &debug_grabs, 1, false, "set debug_grabs to: %d\n"),
    flag_log_value("nodebug_grabs", &debug_grabs, 0, true, "set debug_grabs to: %d\n"),
    flag_log_value("debug_sel", &debug_sel, 1, false, "set debug_sel to: %d\n"),
    flag_log_value("nodebug_sel", &debug_sel, 0, true, "set debug_sel to: %d\n"),
    flag_log_value("dbg", &crash_debug, 1, false, "set crash_debug to: %d\n"),
    flag_log_value("nodbg", &crash_debug, 0, true, "set crash_debug to: %d\n"),

    kw_flag("macnosaver", &macosx_noscreensaver, 1, false, "remote_cmd: turn on macnosaver.\n"),
    kw_flag("macsaver", &macosx_noscreensaver, 0, true, "remote_cmd: turn off macnosaver.\n"),
    kw_flag("nomacnosaver", &macosx_noscreensaver, 0, true, "remote_cmd: turn off macnosaver.\n"),
    kw_flag("macnowait", &macosx_wait_for_switch, 0, true,
            "remote_cmd: disable macosx_wait_for_switch.\n"),
    kw_flag("macwait", &macosx_wait_for_switch, 1, false,
            "remote_cmd: enable macosx_wait_for_switch.\n"),
    kw_flag("nomacnowait", &macosx_wait_for_switch, 1, false,
            "remote_cmd: enable macosx_wait_for_switch.\n"),
    kw_int("macwheel", &macosx_mouse_wheel_speed, "set macosx_mouse_wheel_speed to: %d\n"),
    kw_flag("macnoswap", &macosx_swap23, 0, true, "remote_cmd: disable macosx_swap23.\n"),
    kw_flag("macswap", &macosx_swap23, 1, false, "remote_cmd: enable macosx_swap23.\n"),
    kw_flag("nomacnoswap", &macosx_swap23, 1, false, "remote_cmd: enable macosx_swap23.\n"),
    kw_flag("macnoresize", &macosx_resize, 0, true, "remote_cmd: disable macosx_resize.\n"),
    kw_flag("macresize", &macosx_resize, 1, false, "remote_cmd: enable macosx_resize.\n"),
    kw_flag("nomacnoresize", &macosx_resize, 1, false, "remote_cmd: enable macosx_resize.\n"),
    kw_int("maciconanim", &macosx_icon_anim_time, "set macosx_icon_anim_time to: %d\n"),
    kw_flag("macmenu", &macosx_ncache_macmenu, 1, false,
            "remote_cmd: enable macosx_ncache_macmenu.\n"),
    kw_flag("macnomenu", &macosx_ncache_macmenu, 0, true,
            "remote_cmd: disable macosx_ncache_macmenu.\n"),
    kw_flag("nomacmenu", &macosx_ncache_macmenu, 0, true,
            "remote_cmd: disable macosx_ncache_macmenu.\n"),
    kw_flag("macuskbd", &macosx_us_kbd, 1, false, "remote_cmd: enable macosx_us_kbd.\n"),
    kw_flag("nomacuskbd", &macosx_us_kbd, 0, true, "remote_cmd: disable macosx_us_kbd.\n"),

    kw_int("hack", &hack_val, "set hack_val to: %d\n"),
    kw_flag("noremote", &accept_remote_cmds, 0, true, "remote_cmd: disabling remote commands.\n"),
    kw_action("client_info_sock", kw_client_info_sock, KwMatch::Prefix),
    kw_action("noop", kw_noop, KwMatch::Prefix),
    kw_action("passwd", kw_passwd, KwMatch::Colon),
    kw_action("viewpasswd", kw_viewpasswd, KwMatch::Colon),
    kw_action("trayembed", kw_trayembed, KwMatch::Valued),
    kw_action("trayunembed", kw_trayunembed, KwMatch::Valued),
};

#undef DEBUG_LEVEL

}  // namespace

const KeywordGroup ports_keywords = {rows, sizeof rows / sizeof rows[0]};
