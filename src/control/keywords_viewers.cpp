// Remote-control keywords: what viewers may do, sharing and keeping
// connections, file transfer, the RFB version offered, refusing
// connections, mDNS, reverse connections and proxies, the host allow list,
// IPv4/IPv6 and the listening interface, and the accept, afteraccept and
// gone commands.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "control/control.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/framebuffer.h"
#include "login/settings.h"
#include "ssl/settings.h"
#include "ssl/ssl.h"

namespace {

// Either sign is enough: the spec may be set while no buffer is mapped yet, and a buffer may exist
// without its text.
bool raw_fb_in_use() { return raw_fb != nullptr || raw_fb_str != nullptr; }

// A text for the log and for comparing: an unset one reads as empty.
std::string text_of(const char *s) { return s ? s : ""; }

// ---- viewers and sharing --------------------------------------------------------------

void after_noviewonly(KeywordCall &) {
    // Leaving view-only mode lets input through again, so the settings that belong to a raw
    // framebuffer are looked at anew. The argument is 0 here, whereas kw_rawfb passes 1 to restore
    // them.
    if (raw_fb_in_use()) set_raw_fb_params(0);
}

void after_shared(KeywordCall &c) {
    if (!screen) return;
    // Both the shared and the noshared row end here, and the row's value, 1 or 0, tells them
    // apart. The library has two separate flags, which are set to opposite values so that they
    // cannot contradict each other.
    bool on = c.row.int_value != 0;
    screen->alwaysShared = on ? TRUE : FALSE;
    screen->neverShared = on ? FALSE : TRUE;
}

// The stored value is negative: the countdown starts at the main loop's
// next turn, not at the time the server was started.
void kw_timeout(KeywordCall &c) {
    if (c.query) {
        // The stored number is given with its sign, so right after a request for 30 the answer is
        // -30.
        answer_value(c, fmt("%d", first_conn_timeout));
        return;
    }
    long n = strtol(c.value, nullptr, 10);
    // The sign of the request does not matter: "30" and "-30" both store -30.
    if (n < 0) n = -n;
    // The limit has to come before the cast to int. A request for 3000000000 on a system with
    // 64-bit long becomes 2147483647, whose negative still fits.
    if (n > INT_MAX) n = INT_MAX;
    first_conn_timeout = -static_cast<int>(n);
    rfbLog("remote_cmd: set -timeout to %d\n", static_cast<int>(n));
}

void kw_tightfilexfer(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", tightfilexfer));
        return;
    }
    // A repeated request stops here, so the extension is registered once for each change from off
    // to on.
    if (tightfilexfer) return;
    rfbLog("remote_cmd: enabling -tightfilexfer for *NEW* clients.\n");
    tightfilexfer = 1;
    rfbLog("rfbRegisterTightVNCFileTransferExtension: 4\n");
    rfbRegisterTightVNCFileTransferExtension();
}

void kw_notightfilexfer(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !tightfilexfer));
        return;
    }
    // Unregistering is likewise tied to a real change from on to off, which keeps the calls paired
    // with those of kw_tightfilexfer.
    if (!tightfilexfer) return;
    rfbLog("remote_cmd: disabling -tightfilexfer for *NEW* clients.\n");
    tightfilexfer = 0;
    rfbLog("rfbUnregisterTightVNCFileTransferExtension: 2\n");
    rfbUnregisterTightVNCFileTransferExtension();
}

// The screen's own flag is the one record of this setting. Without a screen, transfer counts as
// not permitted.
bool ultra_permitted() { return screen && screen->permitFileTransfer; }

void kw_ultrafilexfer(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ultra_permitted() ? 1 : 0));
        return;
    }
    // With no screen there is no flag to set, so the request has no effect and nothing is logged.
    if (!screen || ultra_permitted()) return;
    rfbLog("remote_cmd: enabling -ultrafilexfer for clients.\n");
    screen->permitFileTransfer = TRUE;
}

void kw_noultrafilexfer(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ultra_permitted() ? 0 : 1));
        return;
    }
    if (!ultra_permitted()) return;
    rfbLog("remote_cmd: disabling -ultrafilexfer for clients.\n");
    screen->permitFileTransfer = FALSE;
}

// Viewers that connect later are offered this version.
void kw_rfbversion(KeywordCall &c) {
    if (c.query) {
        // Without a screen the answer is 3.8, the same form as the screen's own numbers.
        int major = screen ? screen->protocolMajorVersion : 3;
        int minor = screen ? screen->protocolMinorVersion : 8;
        answer_value(c, fmt("%d.%d", major, minor));
        return;
    }
    int major, minor;
    // Both numbers must be there: "3.8" is taken, while "3" scans one number and is refused with
    // the screen unchanged.
    if (sscanf(c.value, "%d.%d", &major, &minor) != 2) {
        rfbLog("remote_cmd: invalid rfbversion: %s\n", c.value);
        return;
    }
    if (screen) {
        screen->protocolMajorVersion = major;
        screen->protocolMinorVersion = minor;
    }
    rfbLog("remote_cmd: set rfbversion to: %d.%d\n", major, minor);
}

void kw_avahi(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", avahi));
        return;
    }
    rfbLog("remote_cmd: enable -avahi mDNS mode.\n");
    // The request is logged even when the mode is already on, but advertising a second time is
    // skipped.
    if (avahi) return;
    avahi = 1;
    // Initialising must come before advertising. The host name is allocated for this call and
    // freed below.
    avahi_initialise();
    char *host = this_host();
    // The port is cut to its low 16 bits, and 0 is advertised when there is no screen to ask.
    avahi_advertise(vnc_desktop_name, host, screen ? (screen->port & 0xffff) : 0);
    free(host);
}

void kw_noavahi(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !avahi));
        return;
    }
    rfbLog("remote_cmd: disable -avahi mDNS mode.\n");
    if (!avahi) return;
    avahi = 0;
    avahi_reset();
}

// ---- reverse connections and proxies -------------------------------------------------

void kw_connect(KeywordCall &c) { reverse_connect(c.value); }

bool is_none(const char *s) {
    static const char none[] = "none";
    // The array's size counts the closing zero, so one is taken off. With the lengths equal, the
    // loop below cannot run past the end of s.
    if (strlen(s) != sizeof none - 1) return false;
    for (size_t k = 0; none[k]; k++) {
        // The cast matters because tolower is undefined for negative values, which a plain char
        // above 127 can have. "None" and "NONE" match too.
        if (tolower(static_cast<unsigned char>(s[k])) != none[k]) return false;
    }
    return true;
}

bool has_ssh_hop(const char *chain) {
    // Looks at the whole chain, although kw_proxy has by then turned away chains with ssh after
    // the first hop.
    for (const ProxyHop &hop : parse_proxy_chain(chain)) {
        if (hop.kind == ProxyKind::Ssh) return true;
    }
    return false;
}

// An ssh hop runs the ssh program with the hop's host and a forward to the
// viewer: under the safe remote mode a request may not set that up. A
// chain with ssh past its first hop would end the server at the next
// reverse connection, so it is not stored at all.
void kw_proxy(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(connect_proxy));
        return;
    }
    const char *p = c.value;
    // Empty text and "none" both mean no proxy, so there is no chain to parse or to refuse.
    if (*p && !is_none(p)) {
        std::vector<ProxyHop> hops = parse_proxy_chain(p);
        // Counting starts at 1 because ssh is allowed as hop 0. A chain of an ssh hop and then a
        // web proxy passes this test; the reverse order is refused.
        for (size_t k = 1; k < hops.size(); k++) {
            if (hops[k].kind == ProxyKind::Ssh) {
                rfbLog("ssh:// proxy must be the first one\n");
                rfbLog("remote_cmd: not setting -proxy %s\n", p);
                return;
            }
        }
        if (safe_remote_only && has_ssh_hop(p)) {
            rfbLog("unsafe: %s\n", p);
            return;
        }
    }
    // The old proxy is released once every refusal is behind, so a rejected request leaves it in
    // use.
    free(connect_proxy);
    connect_proxy = nullptr;
    if (!*p || is_none(p)) {
        rfbLog("remote_cmd: disabled -proxy\n");
        return;
    }
    connect_proxy = strdup(p);
    rfbLog("remote_cmd: set -proxy %s\n", connect_proxy);
}

// ---- the allow list and the listening interface ---------------------------------------

bool is_loopback_list(const char *list) {
    // The whole list has to be one of these two texts. A longer list that contains one of them
    // does not count, nor does an unset list.
    return list && (!strcmp(list, "127.0.0.1") || !strcmp(list, "localhost"));
}

// Replaces the allow list, logging the change when there is one.
void set_allow_list(char *fresh) {
    // Takes over fresh, which must come from malloc or be null. The old text is copied for the
    // log, and the new pointer is in place before the old memory is freed, so allow_list does not
    // point at freed memory.
    std::string old = text_of(allow_list);
    char *gone = allow_list;
    allow_list = fresh;
    if (old != text_of(allow_list)) {
        rfbLog("remote_cmd: modified allow_list:\n");
        rfbLog(" from: \"%s\"\n", old.c_str());
        rfbLog(" to:   \"%s\"\n", text_of(allow_list).c_str());
    }
    free(gone);
}

void kw_allow(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(allow_list));
        return;
    }
    if (unixpw) {
        rfbLog("remote_cmd: cannot change allow in -unixpw\n");
        return;
    }
    // A slash marks the setting as a file name and not a list of hosts, so there is no list here
    // to edit.
    if (allow_list && strchr(allow_list, '/')) {
        rfbLog("remote_cmd: cannot use allow:host\n");
        rfbLog("in '-allow %s' mode.\n", allow_list);
        return;
    }
    // The edits split their list in place: they get a copy, so that the
    // list in use stays whole until the new one replaces it.
    std::string work = text_of(allow_list);
    const char *list = c.value;
    char *fresh;
    // A leading '+' adds to the list, a leading '-' removes from it, and anything else replaces
    // it. With "hosta" in use, "+hostb" edits a copy of "hosta", while a plain "hostb" drops
    // hosta.
    if (*list == '+') fresh = add_item(&work[0], list + 1);
    else if (*list == '-') fresh = delete_item(&work[0], list + 1);
    else fresh = strdup(list);
    set_allow_list(fresh);
}

// Closes and opens the listening ports again on the same numbers, so that
// a new interface or IPv6 choice takes effect.
void reopen_listeners() {
    if (!screen) return;
    // The first argument is the old port and is given as -1, not as the current number. Passing
    // the same number twice could look like no change at all, and the sockets would stay as they
    // are.
    reset_rfbport(-1, screen->port);
    reset_httpport(-1, screen->httpPort);
}

void kw_no6(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !ipv6_listen));
        return;
    }
    // Nothing is closed when the choice is already in force, so a repeated request does not
    // disturb the listeners.
    if (!ipv6_listen) return;
    // The choice has to be stored before the listeners are opened again, as they take it up at
    // that moment.
    ipv6_listen = 0;
    rfbLog("disabling -6 IPv6 listening mode.\n");
    reopen_listeners();
    if (screen && https_port_num > 0) https_port(1);
}

void kw_6(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ipv6_listen));
        return;
    }
    if (ipv6_listen) return;
    ipv6_listen = 1;
    rfbLog("enabling -6 IPv6 listening mode.\n");
    reopen_listeners();
    // The HTTPS port is not covered by reopen_listeners, so it is opened again separately when one
    // is configured.
    if (screen && https_port_num > 0) https_port(1);
}

void set_listen_str(const char *s) {
    char *gone = listen_str;
    // The copy is made before the old string is freed, so s may even point into the old
    // listen_str. Null clears the setting.
    listen_str = s ? strdup(s) : nullptr;
    free(gone);
}

void kw_localhost(KeywordCall &c) {
    if (c.query) {
        // The answer is judged by the allow list and not by the interface, so a list changed
        // through kw_allow alters it as well.
        answer_value(c, fmt("%d", is_loopback_list(allow_list) ? 1 : 0));
        return;
    }
    // The allow list, listen_str and the screen's interface all describe the same choice and are
    // changed together, before the ports are opened again. Otherwise the sockets would come back
    // on the old interface.
    set_allow_list(strdup("127.0.0.1"));
    set_listen_str("localhost");
    if (screen) screen->listenInterface = htonl(INADDR_LOOPBACK);
    rfbLog("listening on loopback network only.\n");
    rfbLog("allow list is: '%s'\n", text_of(allow_list).c_str());
    reopen_listeners();
}

void kw_nolocalhost(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", is_loopback_list(allow_list) ? 0 : 1));
        return;
    }
    // Under unixpw this widening of access is refused, before any of the three settings is
    // touched.
    if (unixpw) {
        rfbLog("remote_cmd: cannot change localhost in -unixpw\n");
        return;
    }
    // An empty list replaces the loopback one, so is_loopback_list no longer matches and a query
    // for nolocalhost answers 1.
    set_allow_list(strdup(""));
    set_listen_str(nullptr);
    if (screen) screen->listenInterface = htonl(INADDR_ANY);
    rfbLog("listening on ALL network interfaces.\n");
    rfbLog("allow list is: '%s'\n", text_of(allow_list).c_str());
    reopen_listeners();
}

// The IPv4 interface (network order) an address text names; false when
// it names none.
bool listen_interface(const char *addr, in_addr_t *out) {
    // The tests run from fixed words to numeric addresses to names, so that a name lookup is the
    // last resort.
    if (!*addr || !strcmp(addr, "any")) {
        *out = htonl(INADDR_ANY);
        return true;
    }
    if (!strcmp(addr, "localhost")) {
        *out = htonl(INADDR_LOOPBACK);
        return true;
    }
    in_addr a{};
    if (inet_pton(AF_INET, addr, &a) == 1) {
        *out = a.s_addr;
        return true;
    }
    // Names are resolved if host_lookup is on; otherwise they count as invalid. The result is
    // allocated here and may be null, which free accepts.
    char *ip = host_lookup ? host2ip(addr) : nullptr;
    bool ok = ip && inet_pton(AF_INET, ip, &a) == 1;
    free(ip);
    if (ok) *out = a.s_addr;
    return ok;
}

void kw_listen(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(listen_str));
        return;
    }
    if (unixpw) {
        rfbLog("remote_cmd: cannot change listen in -unixpw\n");
        return;
    }
    const char *addr = c.value;
    std::string old = text_of(listen_str);
    // An unset listen_str reads as empty, so an empty request in that state is not a change.
    bool changed = old != addr;
    if (changed) {
        rfbLog("remote_cmd: modified listen_str:\n");
        rfbLog(" from: \"%s\"\n", old.c_str());
        rfbLog(" to:   \"%s\"\n", addr);
    }
    in_addr_t iface = 0;
    // The address is settled before anything is stored. The change may already have been logged by
    // then, but the settings and the sockets stay as they were.
    if (!listen_interface(addr, &iface)) {
        // listen_str keeps its old value and nothing listens elsewhere.
        rfbLog("invalid listen string: %s\n", addr);
        return;
    }
    set_listen_str(addr);
    if (screen) screen->listenInterface = iface;
    // The allow list follows the interface when the text changed, so that a loopback list does not
    // shut out the hosts a wider interface would reach. Repeating the same address leaves a list
    // edited since then alone.
    if (changed) {
        bool loopback = iface == htonl(INADDR_LOOPBACK);
        if (!loopback && is_loopback_list(allow_list)) {
            rfbLog("re-setting -allow list to all hosts for non-loopback listening.\n");
            free(allow_list);
            allow_list = nullptr;
        } else if (loopback && !is_loopback_list(allow_list)) {
            rfbLog("setting -allow list to 127.0.0.1\n");
            free(allow_list);
            allow_list = strdup("127.0.0.1");
        }
    }
    rfbLog("allow list is: '%s'\n", text_of(allow_list).c_str());
    // The ports are opened again even for an unchanged address, so repeating a request renews the
    // sockets.
    reopen_listeners();
}

// ---- commands run for viewers --------------------------------------------------------

// Under the safe remote mode only the built-in popup (or nothing) may be
// set: any other value is a command the server would run.
void store_command(KeywordCall &c, char **target, bool popup_ok) {
    if (c.query) {
        answer_value(c, text_of(*target));
        return;
    }
    const char *cmd = c.value;
    // The first five characters decide, so a popup with options after the word passes too.
    // popup_ok is false for afteraccept, where just the empty value passes in the limited mode.
    bool allowed = !*cmd || (popup_ok && !strncmp(cmd, "popup", 5));
    if (safe_remote_only && !allowed) {
        rfbLog("unsafe: %s\n", cmd);
        return;
    }
    // The new command is in place before the old one is freed. An empty value is stored as an
    // empty string, not as null.
    char *gone = *target;
    *target = strdup(cmd);
    free(gone);
}

void kw_accept(KeywordCall &c) { store_command(c, &accept_cmd, true); }
void kw_afteraccept(KeywordCall &c) { store_command(c, &afteraccept_cmd, false); }
void kw_gone(KeywordCall &c) { store_command(c, &gone_cmd, true); }

// Several keywords lead to one variable or handler: once and noforever both store 1 in
// connect_once, lock stands for deny, and mdns and zeroconf stand for avahi. A change to one of
// them has to be made to its aliases too.
const RemoteKeyword rows[] = {
    kw_flag("viewonly", &view_only, 1, false, "remote_cmd: enable viewonly mode.\n"),
    kw_flag("noviewonly", &view_only, 0, true, "remote_cmd: disable viewonly mode.\n",
            after_noviewonly),
    kw_flag("shared", &shared, 1, false, "remote_cmd: enable sharing.\n", after_shared),
    kw_flag("noshared", &shared, 0, true, "remote_cmd: disable sharing.\n", after_shared),
    kw_flag("forever", &connect_once, 0, true, "remote_cmd: enable -forever mode.\n"),
    kw_flag("noforever", &connect_once, 1, false, "remote_cmd: disable -forever mode.\n"),
    kw_flag("once", &connect_once, 1, false, "remote_cmd: disable -forever mode.\n"),
    kw_custom("timeout", KwMatch::Valued, kw_timeout),
    kw_custom("tightfilexfer", KwMatch::Word, kw_tightfilexfer),
    kw_custom("notightfilexfer", KwMatch::Word, kw_notightfilexfer),
    kw_custom("ultrafilexfer", KwMatch::Word, kw_ultrafilexfer),
    kw_custom("noultrafilexfer", KwMatch::Word, kw_noultrafilexfer),
    kw_custom("rfbversion", KwMatch::Valued, kw_rfbversion),
    kw_flag("deny", &deny_all, 1, false, "remote_cmd: denying new connections.\n"),
    kw_flag("lock", &deny_all, 1, false, "remote_cmd: denying new connections.\n"),
    kw_flag("nodeny", &deny_all, 0, true, "remote_cmd: allowing new connections.\n"),
    kw_flag("unlock", &deny_all, 0, true, "remote_cmd: allowing new connections.\n"),
    kw_custom("avahi", KwMatch::Word, kw_avahi),
    kw_custom("mdns", KwMatch::Word, kw_avahi),
    kw_custom("zeroconf", KwMatch::Word, kw_avahi),
    kw_custom("noavahi", KwMatch::Word, kw_noavahi),
    kw_custom("nomdns", KwMatch::Word, kw_noavahi),
    kw_custom("nozeroconf", KwMatch::Word, kw_noavahi),
    kw_action("connect", kw_connect, KwMatch::Valued),
    kw_custom("proxy", KwMatch::Valued, kw_proxy),
    kw_str("allowonce", &allow_once, KwMatch::Valued, "remote_cmd: set allow_once %s\n"),
    kw_custom("allow", KwMatch::Valued, kw_allow),
    kw_flag("noipv6", &noipv6, 1, false,
            "remote_cmd: enabling -noipv6 mode for future sockets.\n"),
    kw_flag("ipv6", &noipv6, 0, true,
            "remote_cmd: disabling -noipv6 mode for future sockets.\n"),
    kw_flag("noipv4", &noipv4, 1, false,
            "remote_cmd: enabling -noipv4 mode for future sockets.\n"),
    kw_flag("ipv4", &noipv4, 0, true,
            "remote_cmd: disabling -noipv4 mode for future sockets.\n"),
    kw_custom("no6", KwMatch::Word, kw_no6),
    kw_custom("6", KwMatch::Word, kw_6),
    kw_custom("localhost", KwMatch::Word, kw_localhost),
    kw_custom("nolocalhost", KwMatch::Word, kw_nolocalhost),
    kw_custom("listen", KwMatch::Valued, kw_listen),
    kw_flag("lookup", &host_lookup, 1, false, "remote_cmd: enabling hostname lookup.\n"),
    kw_flag("nolookup", &host_lookup, 0, true, "remote_cmd: disabling hostname lookup.\n"),
    kw_custom("accept", KwMatch::Valued, kw_accept),
    kw_custom("afteraccept", KwMatch::Valued, kw_afteraccept),
    kw_custom("gone", KwMatch::Valued, kw_gone),
};

}  // namespace

// The group points into the static table above and does not copy it, and the count follows the
// table's size.
const KeywordGroup viewers_keywords = {rows, sizeof rows / sizeof rows[0]};
