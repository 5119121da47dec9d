// The viewers: the new-client and client-gone hooks, the per-client record,
// the main loop's check of newly set-up viewers, and the small registry that
// remote control and the GUI use to list, change and close viewers.
#include <rfb/rfb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "framebuffer/fb_modes.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/macosx.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "ssl/settings.h"
#include "ssl/ssl.h"
#include "windows/settings.h"
#include "windows/windows.h"

namespace {

// Accepted clients, less those that left early under -once.
int accepted_client = 0;

// Holds clientMutex under -threads; release() lets a path that ends the
// program unlock first.
class ClientLock {
public:
    ClientLock() : held_(use_threads != 0) {
        if (held_) pthread_mutex_lock(&clientMutex);
    }
    ~ClientLock() { release(); }
    void release() {
        if (held_) pthread_mutex_unlock(&clientMutex);
        held_ = false;
    }
    ClientLock(const ClientLock &) = delete;
    ClientLock &operator=(const ClientLock &) = delete;
private:
    bool held_;
};

const char *host_of(rfbClientPtr cl) { return cl && cl->host ? cl->host : ""; }

ClientData *data_of(rfbClientPtr cl) {
    return cl ? static_cast<ClientData *>(__atomic_load_n(&cl->clientData, __ATOMIC_ACQUIRE)) : nullptr;
}

void replace_host(rfbClientPtr cl, const char *text) {
    rfbLog("renaming client->host from '%s' to '%s'\n", host_of(cl), text);
    free(cl->host);
    cl->host = strdup(text);
}

// The library names peers that are not TCP "" or "localhost"; the rules
// need the labels that tell a Unix socket, a socket pair and a plain
// descriptor apart.
void name_non_tcp_peer(rfbClientPtr cl) {
    if (cl->sock < 0) return;
    char *label = peer_label(cl->sock);
    if (!ipv6_ip(label) && !dotted_ip(label, 0) && strcmp(label, host_of(cl)) != 0) {
        replace_host(cl, label);
    }
    free(label);
}

ClientData *new_client_data() {
    auto *cd = static_cast<ClientData *>(calloc(1, sizeof(ClientData)));
    cd->username = strdup("");
    cd->unixname = strdup("");
    cd->client_port = -1;
    strcpy(cd->input, "-");
    cd->login_viewonly = -1;
    cd->login_time = time(nullptr);
    return cd;
}

// Called for every update request, which a viewer sends only in normal
// operation.
void note_normal_operation(rfbClientPtr cl, rfbFramebufferUpdateRequestMsg *) {
    if (ClientData *cd = data_of(cl)) __atomic_store_n(&cd->reached_normal, 1, __ATOMIC_RELAXED);
    // Under -nocursorshape the shape updates a viewer just asked for are
    // taken away before its first update is built, not a turn later.
    if (!cursor_shape_updates && (cl->enableCursorShapeUpdates || cl->enableCursorPosUpdates)) {
        disable_cursor_shape_updates(cl->screen);
    }
}

bool reached_normal(rfbClientPtr cl) {
    ClientData *cd = data_of(cl);
    return (cd && __atomic_load_n(&cd->reached_normal, __ATOMIC_RELAXED)) ||
           cl->state == rfbClientRec::RFB_NORMAL;
}

// The true-colour format announced to a viewer of an indexed-colour display.
void advertise_truecolor_to(rfbClientPtr cl) {
    rfbLog("advertising truecolor.\n");
    int max, gshift, bshift;
    if (bpp >= 24) max = 255, gshift = 8, bshift = 16;
    else if (bpp >= 16) max = 31, gshift = 5, bshift = 10;
    else max = 3, gshift = 2, bshift = 4;
    int bmax = getenv("ADVERT_BMSHIFT") ? max - 1 : max;
    auto set = [&](rfbPixelFormat &f) {
        f.trueColour = TRUE;
        f.redMax = static_cast<uint16_t>(max);
        f.greenMax = static_cast<uint16_t>(max);
        f.blueMax = static_cast<uint16_t>(bmax);
        f.redShift = 0;
        f.greenShift = static_cast<uint8_t>(gshift);
        f.blueShift = static_cast<uint8_t>(bshift);
    };
    if (use_threads) pthread_mutex_lock(&cl->updateMutex);
    set(cl->format);
    rfbSetTranslateFunction(cl);
    if (use_threads) pthread_mutex_unlock(&cl->updateMutex);
    set(screen->serverFormat);
    screen->displayHook = turn_off_truecolor_ad;
    turn_off_truecolor = 1;
}

void start_unix_login(rfbClientPtr cl) {
    unixpw_in_progress = 1;
    unixpw_login_viewonly = 0;
    unixpw_client = cl;
    unixpw_file_xfer_save = screen->permitFileTransfer;
    screen->permitFileTransfer = FALSE;
    unixpw_tightvnc_xfer_save = tightfilexfer;
    tightfilexfer = 0;
    rfbLog("rfbUnregisterTightVNCFileTransferExtension: 1\n");
    rfbUnregisterTightVNCFileTransferExtension();
    if (cl->viewOnly) {
        unixpw_login_viewonly = 1;
        cl->viewOnly = FALSE;   // it must be able to type its login
    }
    unixpw_last_try_time = time(nullptr) + 10;
    // A VeNCrypt Plain viewer sent its login in the protocol; the
    // desktop stays as it is.
    if (!unixpw_plain_login) unixpw_screen(1);
    unixpw_keystroke(0, 0, 1);
    if (!unixpw_in_rfbPE) rfbLog("new client: %s in non-unixpw_in_rfbPE.\n", host_of(cl));
}

void end_unix_login() {
    unixpw_in_progress = 0;
    screen->permitFileTransfer = unixpw_file_xfer_save;
    tightfilexfer = unixpw_tightvnc_xfer_save;
    if (tightfilexfer) {
        rfbLog("rfbRegisterTightVNCFileTransferExtension: 3\n");
        rfbRegisterTightVNCFileTransferExtension();
    }
    unixpw_client = nullptr;
    copy_screen();
}

void stop_gui() {
    if (gui_pid > 0) {
        rfbLog("killing gui_pid %d\n", gui_pid);
        kill(gui_pid, SIGTERM);
    }
}

void stop_ssl_helper(ClientData *cd) {
    if (!cd || cd->ssl_helper_pid <= 0) return;
    pid_t pid = cd->ssl_helper_pid;
    // The channel is closed by now: a helper ends by itself once it has
    // passed on the last bytes the server wrote (a refusal and its reason,
    // say). Stopping it at once would lose them; only one that lingers is
    // stopped.
    int status;
    bool ended = false;
    for (int k = 0; k < 20 && !ended; k++) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        ended = r == pid || (r < 0 && errno == ECHILD);
        if (!ended) usleep(10 * 1000);
    }
    if (!ended) {
        rfbLog("sending SIGTERM to ssl_helper_pid: %d\n", pid);
        kill(pid, SIGTERM);
        usleep(200 * 1000);
        waitpid(pid, &status, WNOHANG);
    }
    ssl_helper_pid(pid, -1);
}

std::string with_hashes(const char *s) {
    std::string t = s ? s : "";
    for (char &c : t) {
        if (c == ':') c = '#';
    }
    return t;
}

// The port part of a client_match text: 1 to 199 and 0 stand for the
// viewer ports 5500 + N, a negative number for its absolute value.
int match_port(const char *text) {
    int n = atoi(text);
    if (n < 0) return -n;
    if (n == 0) return 5500;
    if (n < 200) return 5500 + n;
    return n;
}

void close_client(rfbClientPtr cl) {
    rfbCloseClient(cl);
    // A viewer with a thread of its own is freed by that thread once it sees
    // the closed connection; freeing it here would pull the record from
    // under it.
    if (!use_threads) rfbClientConnectionGone(cl);
}

}  // namespace

// A viewer's own thread (-threads) runs this hook as it ends, and nothing
// ever joins it: it gives its resources back by itself once it is done.
// Hooks run for a viewer from another thread leave its thread as it is.
void detach_own_thread(rfbClientPtr client) {
    if (use_threads && pthread_equal(pthread_self(), client->client_thread))
        pthread_detach(pthread_self());
}

enum rfbNewClientAction new_client(rfbClientPtr client) {
    // Under -threads a framebuffer rebuild may be running: the viewer is
    // taken in only once it is complete, so it never meets a freed buffer.
    wait_for_new_fb();
    ClientLock lock;
    last_input = last_event = time(nullptr);
    latest_client = client;
    name_non_tcp_peer(client);

    if (inetd && !inetd_client) {
        // Its departure ends the program even if it is refused below.
        inetd_client = client;
        client->clientGoneHook = client_gone;
    }
    clients_served++;

    if ((use_openssl || use_stunnel) && !ssl_initialized) {
        rfbLog("denying additional client: %s ssl not setup yet.\n", host_of(client));
        return RFB_CLIENT_REFUSE;
    }
    if (unixpw_in_progress) {
        rfbLog("denying additional client: %s during -unixpw login.\n", host_of(client));
        return RFB_CLIENT_REFUSE;
    }
    if (connect_once && screen && screen->dontDisconnect && screen->neverShared && !shared &&
        accepted_client) {
        rfbLog("denying additional client: %s:%d\n", host_of(client),
               get_remote_port(client->sock));
        return RFB_CLIENT_REFUSE;
    }
    if (ipv6_client_ip_str) replace_host(client, ipv6_client_ip_str);

    // A TLS viewer reaches the library through its helper's private channel;
    // its own address already passed the rules before the helper was made.
    bool proven_tls = use_openssl && openssl_last_helper_pid;
    if (!proven_tls && !check_access(client->host)) {
        rfbLog("denying client: %s does not match %s\n", host_of(client),
               allow_list ? allow_list : "(null)");
        return RFB_CLIENT_REFUSE;
    }

    ClientData *cd = new_client_data();
    if (use_openssl && openssl_last_helper_pid) {
        cd->ssl_helper_pid = openssl_last_helper_pid;
        openssl_last_helper_pid = 0;
    }
    // Under -threads the main loop walks the clients meanwhile: the record
    // is complete before it can find it.
    cd->client_id = clients_served;
    __atomic_store_n(&client->clientData, cd, __ATOMIC_RELEASE);

    if (!accept_client(client)) {
        rfbLog("denying client: %s local user rejected connection.\n", host_of(client));
        rfbLog("denying client: accept_cmd=\"%s\"\n", accept_cmd ? accept_cmd : "(null)");
        free_client_data(client);
        return RFB_CLIENT_REFUSE;
    }

    if (passwdfile) {
        if (!strncmp(passwdfile, "read:", 5) || !strncmp(passwdfile, "cmd:", 4)) {
            if (read_passwds(passwdfile) == 0) {
                // The passwords in force stay for everyone else; this viewer
                // cannot be checked against a list that could not be read.
                rfbLog("problem reading: %s\n", passwdfile);
                free_client_data(client);
                return RFB_CLIENT_REFUSE;
            }
            install_passwds();
        } else if (!strncmp(passwdfile, "custom:", 7) && screen) {
            screen->passwordCheck = custom_passwd_check;
        }
    }

    client->clientGoneHook = client_gone;
    client->clientFramebufferUpdateRequestHook = note_normal_operation;

    if (client_count > 0) speeds_net_rate_measured = speeds_net_latency_measured = 0;
    client_count++;
    time_t now = time(nullptr);
    last_keyboard_input = last_pointer_input = now;

    if (client_count == 1) {
        if (no_autorepeat && !view_only) autorepeat(0, 0);
        // The console's change reports steer the very first pass.
        if (macosx_console) macosxCG_refresh_callback_on();
        if (use_solid_bg) solid_bg(0);
    }
    if (pad_geometry) install_padded_fb(pad_geometry);

    last_new_client = dnow();
    accepted_client++;
    cd->rate_timer = dnow();
    rfbLog("incr accepted_client=%d for %s:%d  sock=%d\n", accepted_client, host_of(client),
           get_remote_port(client->sock), client->sock);
    last_client = static_cast<double>(now);

    if (ncache) check_ncache(1, 0);

    if (advertise_truecolor && indexed_color && screen) advertise_truecolor_to(client);

    if (!unixpw) return RFB_CLIENT_ACCEPT;
    start_unix_login(client);
    return use_threads ? RFB_CLIENT_ACCEPT : RFB_CLIENT_ON_HOLD;
}

void turn_off_truecolor_ad(rfbClientPtr) {
    if (!turn_off_truecolor || !screen) return;
    rfbLog("turning off truecolor advertising.\n");
    rfbPixelFormat &f = screen->serverFormat;
    f.trueColour = FALSE;
    f.redMax = f.greenMax = f.blueMax = 0;
    f.redShift = f.greenShift = f.blueShift = 0;
    screen->displayHook = nullptr;
    turn_off_truecolor = 0;
}

void client_gone(rfbClientPtr client) {
    detach_own_thread(client);
    ClientLock lock;
    if (--client_count < 0) client_count = 0;
    speeds_net_rate_measured = speeds_net_latency_measured = 0;
    rfbLog("client_count: %d\n", client_count.load());
    last_client_gone = dnow();

    if (unixpw_in_progress && unixpw_client == client && screen) end_unix_login();

    if (client_count == 0) {
        if (no_autorepeat) autorepeat(1, 0);
        if (use_solid_bg) solid_bg(1);
        // Desktop animations are left alone in this build, so the cache has
        // nothing to restore here.
    }

    ClientData *cd = data_of(client);
    stop_ssl_helper(cd);
    // Control and Alt held down by this viewer on a Linux console are let go.
    console_client_gone();
    viewer_gone_from_pointer(client);

    if (gone_cmd && *gone_cmd) {
        if (!strncmp(gone_cmd, "popup", 5)) {
            char *userhost = cd ? ident_username_rec(client, &cd->username, cd->unixname)
                                : ident_username(client);
            int x = -64000, y = -64000;
            if (const char *pos = strpbrk(gone_cmd, "+-")) ugly_geom(const_cast<char *>(pos), &x, &y);
            const char *colon = strchr(gone_cmd, ':');
            int timeout = colon ? atoi(colon + 1) : 120;
            const char *mode = !strncmp(gone_cmd, "popupmouse", 10) ? "mouse_only"
                             : !strncmp(gone_cmd, "popupkey", 8)    ? "key_only"
                                                                    : "both";
            ugly_window(client->host, userhost, x, y, timeout, const_cast<char *>(mode), 0);
            free(userhost);
        } else {
            rfbLog("client_gone: using cmd: %s\n", host_of(client));
            run_user_command(gone_cmd, client, "gone", nullptr, 0, nullptr);
        }
    }

    bool was_normal = reached_normal(client);
    int state = client->state;
    free_client_data(client);

    if (inetd && client == inetd_client) {
        rfbLog("inetd viewer exited.\n");
        stop_gui();
        lock.release();
        clean_up_exit(0);
    }

    if (connect_once) {
        if (!was_normal && accepted_client) {
            rfbLog("connect_once: invalid password or early disconnect.  %d\n", state);
            rfbLog("connect_once: waiting for next connection.\n");
            if (--accepted_client < 0) accepted_client = 0;
            lock.release();
            if (connect_or_exit) clean_up_exit(1);
            return;
        }
        if (shared && client_count > 0) {
            rfbLog("connect_once: other shared clients still connected, not exiting.\n");
            return;
        }
        rfbLog("viewer exited.\n");
        if (client_connect || connect_or_exit) stop_gui();
        lock.release();
        clean_up_exit(0);
    }
    if (macosx_console && client_count == 0) macosxCG_refresh_callback_off();
}

void free_client_data(rfbClientPtr client) {
    ClientData *cd = data_of(client);
    if (!cd) return;
    free(cd->server_ip);
    free(cd->client_hostname);
    free(cd->username);
    free(cd->unixname);
    cd->server_ip = cd->client_hostname = cd->username = cd->unixname = nullptr;
    free(cd);
    client->clientData = nullptr;
}

int all_clients_initialized() {
    if (!screen) return 1;
    int ok = 1;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl->state != rfbClientRec::RFB_NORMAL) {
            ok = 0;
            break;
        }
    }
    rfbReleaseClientIterator(it);
    return ok;
}

int new_fb_size_clients(rfbScreenInfoPtr s) {
    if (!s) return 0;
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(s);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl->useNewFBSize) n++;
    }
    rfbReleaseClientIterator(it);
    return n;
}

void check_new_clients() {
    static int last_count = 0;
    static double last_mark = 0.0, last_grab = 0.0;
    static int grab_count = -1;

    // The main loop's -timeout reads how many viewers finished their handshake.
    if (screen) {
        int normal = 0;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (cl->state == rfbClientRec::RFB_NORMAL) {
                normal++;
                if (ClientData *cd = data_of(cl)) __atomic_store_n(&cd->reached_normal, 1, __ATOMIC_RELAXED);
            }
        }
        rfbReleaseClientIterator(it);
        client_normal_count = normal;
    }

    if (unixpw_in_progress) {
        unixpw_deny_due();
        if (!unixpw_in_progress) return;
        double now = dnow();
        if (last_mark == 0.0 || now > last_mark + 5) {
            mark_rect_as_modified(0, 0, 1, 1, 1);
            last_mark = now;
        }
        // The login viewer's own thread may end the login meanwhile.
        rfbClientPtr login = unixpw_client;
        if (login && login->viewOnly) {
            unixpw_login_viewonly = 1;
            login->viewOnly = FALSE;
        }
        if (time(nullptr) > unixpw_last_try_time + 45) {
            rfbLog("unixpw_deny: timed out waiting for reply.\n");
            unixpw_deny();
        }
        return;
    }

    if ((grab_kbd || grab_ptr) && !grab_always) {
        double now = dnow();
        if (client_count != grab_count || now > last_grab + 0.25) {
            grab_count = client_count;
            last_grab = now;
            // The grabs themselves need an X display; the lock keeps the
            // order the display code expects.
            pthread_mutex_lock(&x11Mutex);
            adjust_grabs(1, 1);
            pthread_mutex_unlock(&x11Mutex);
        }
    }

    if (client_count == last_count) return;
    if (!all_clients_initialized()) return;
    bool run_after = client_count > last_count && afteraccept_cmd && *afteraccept_cmd;
    last_count = client_count;

    if (!screen) return;
    if (client_count == 0) {
        send_client_info(const_cast<char *>("clients:none"));
        return;
    }

    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        client_set_net(cl);
        ClientData *cd = data_of(cl);
        if (!cd || cd->login_viewonly >= 0) continue;
        if (!cl->viewOnly) {
            __atomic_store_n(&cd->login_viewonly, 0, __ATOMIC_RELAXED);
            settle_default_letters(cd, false);
        } else {
            __atomic_store_n(&cd->login_viewonly, 1, __ATOMIC_RELAXED);
            // With letters of its own a view-only viewer's events must reach
            // the hooks, which then let through only those letters. Its own
            // thread may look at once: it must see the view-only mark (and
            // the letters) whenever it sees the library's flag cleared.
            if (settle_default_letters(cd, true))
                __atomic_store_n(&cl->viewOnly, FALSE, __ATOMIC_RELEASE);
        }
        if (run_after) run_user_command(afteraccept_cmd, cl, "afteraccept", nullptr, 0, nullptr);
    }
    rfbReleaseClientIterator(it);

    bool listener = icon_mode_fh != nullptr;
    for (int s : icon_mode_socks) listener = listener || s >= 0;
    if (listener) {
        char *list = list_clients();
        std::string line = std::string("clients:") + list;
        free(list);
        send_client_info(&line[0]);
    }
}

char *list_clients() {
    if (!screen) return strdup("");
    int n = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        client_set_net(cl);
        n++;
    }
    rfbReleaseClientIterator(it);

    std::string out;
    out.reserve(static_cast<size_t>(n) * 1000 + 1000);
    it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        ClientData *cd = data_of(cl);
        if (!cd) continue;
        if (!cd->username || !*cd->username) {
            free(ident_username_rec(cl, &cd->username, cd->unixname));
        }
        const char *user = cd->username ? cd->username : "";
        if (!strncmp(user, "UNIX:", 5)) user += 5;
        char entry[1000];
        snprintf(entry, sizeof entry, "0x%x:%s:%d:%s:%s:%s:%s:%d:%ld",
                 static_cast<unsigned>(cd->client_id), with_hashes(cl->host).c_str(),
                 cd->client_port, user,
                 cd->unixname && *cd->unixname ? cd->unixname : "none",
                 with_hashes(cd->client_hostname).c_str(), cd->input, cd->login_viewonly,
                 static_cast<long>(cd->login_time));
        if (!out.empty()) out += ",";
        out += entry;
    }
    rfbReleaseClientIterator(it);
    return strdup(out.c_str());
}

rfbClientPtr *client_match(const char *str) {
    const int count = client_count;
    const size_t room = static_cast<size_t>(count > 0 ? count : 0) + 10;
    auto *found = static_cast<rfbClientPtr *>(calloc(room, sizeof(rfbClientPtr)));
    if (!screen || !str) return found;
    size_t n = 0;
    const size_t limit = room - 1;

    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    if (!strncmp(str, "0x", 2)) {
        unsigned long id = 0;
        if (sscanf(str, "0x%lx", &id) != 1) {
            rfbLog("skipping invalid client hex id: %s\n", str);
        } else {
            while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
                ClientData *cd = data_of(cl);
                if (cd && static_cast<unsigned long>(cd->client_id) == id && n < limit) {
                    found[n++] = cl;
                }
            }
        }
        rfbReleaseClientIterator(it);
        return found;
    }

    std::string host = str;
    int port = -1;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && !ipv6_ip(str)) {
        std::string p = host.substr(colon + 1);
        host.erase(colon);
        if (!p.empty() && p != "-" && is_decimal(p.c_str())) {
            port = match_port(p.c_str());
        }
    }
    bool literal = ipv6_ip(str) || dotted_ip(str, 0);
    bool logged = false;
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        std::string want = literal ? std::string(str) : host;
        if (!literal) {
            char *ip = host2ip(host.c_str());
            if (!ip) {
                if (!logged) rfbLog("skipping bad lookup: \"%s\"\n", host.c_str());
                logged = true;
                free(ip);
                break;
            }
            rfbLog("lookup: %s -> %s port=%d\n", host.c_str(), ip, port);
            want = ip;
            free(ip);
        }
        if (!cl->host || want != cl->host) continue;
        if (port >= 0) {
            ClientData *cd = data_of(cl);
            int have = cd && cd->client_port > 0 ? cd->client_port : get_remote_port(cl->sock);
            if (have != port) continue;
        }
        if (n < limit) found[n++] = cl;
    }
    rfbReleaseClientIterator(it);
    return found;
}

void close_all_clients() {
    if (!screen) return;
    // Closing frees the client, so the list is taken before the first close.
    std::vector<rfbClientPtr> all;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) all.push_back(cl);
    rfbReleaseClientIterator(it);
    for (rfbClientPtr cl : all) close_client(cl);
}

void close_clients(const char *str) {
    if (!screen || !str) return;
    if (!strcmp(str, "all") || !strcmp(str, "*")) {
        close_all_clients();
        return;
    }
    rfbClientPtr *list = client_match(str);
    for (rfbClientPtr *p = list; *p; ++p) close_client(*p);
    free(list);
}

void set_client_input(const char *str) {
    if (!screen || !str) return;
    const char *colon = strrchr(str, ':');
    if (!colon) return;
    std::string who(str, static_cast<size_t>(colon - str));
    char *kmbcf = short_kmbcf(colon + 1);
    std::string letters = std::string("_") + (kmbcf ? kmbcf : "");
    free(kmbcf);
    rfbClientPtr *list = client_match(who.c_str());
    for (rfbClientPtr *p = list; *p; ++p) {
        set_input_letters(data_of(*p), letters.c_str());
    }
    free(list);
}
