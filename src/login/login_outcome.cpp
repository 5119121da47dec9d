// What follows the check of an on-screen login: the per-user options of the
// -unixpw list, accepting the viewer (switching the server to the user when
// asked), denying it, the progress pump and the user's preference line.

#include "login/login.h"
#include "login/login_text.h"

#include <rfb/rfb.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "platform/settings.h"
#include "ssl/settings.h"
#include "ssl/ssl.h"

namespace {

std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        size_t end = s.find(sep, start);
        if (end == std::string::npos) end = s.size();
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The options the list gives this user: those of the last "*" entry with
// options, then those of the last entry naming the user.
std::vector<std::string> options_for(const char *user) {
    std::string star, own;
    if (!unixpw_list) return {};
    const char *list = unixpw_list[0] == '!' ? unixpw_list + 1 : unixpw_list;
    for (const std::string &entry : split(list, ',')) {
        size_t colon = entry.find(':');
        if (colon == std::string::npos) continue;
        std::string name = entry.substr(0, colon);
        if (name == "*") star = entry.substr(colon + 1);
        else if (user && name == user) own = entry.substr(colon + 1);
    }
    std::vector<std::string> words;
    for (const std::string *opts : {&star, &own}) {
        if (opts->empty()) continue;
        for (const std::string &w : split(*opts, '+')) words.push_back(w);
    }
    return words;
}

void set_input(ClientData *cd, const char *letters) {
    set_input_letters(cd, letters);
}

// Applies the per-user options; false when one of them denies the login.
bool apply_user_options(rfbClientPtr cl, ClientData *cd, const char *user) {
    for (const std::string &w : options_for(user)) {
        if (w == "viewonly") {
            cl->viewOnly = TRUE;
            set_input(cd, "-");
        } else if (w == "fullaccess") {
            cl->viewOnly = FALSE;
            set_input(cd, "-");
        } else if (w.compare(0, 6, "input=") == 0) {
            set_input(cd, w.c_str() + 6);
        } else if (w == "deny") {
            cl->viewOnly = TRUE;
            return false;
        }
    }
    return true;
}

// The -users unixpw= switch target for the user, or "" for none.
std::string switch_target(const char *user) {
    const char *names = users_list + strlen("unixpw=");
    if (!*names) return std::string("+") + user;
    for (const std::string &n : split(names, ',')) {
        if (n == user) return std::string("+") + user;
    }
    return "";
}

// Switches the server to the user when -users unixpw= asks for it; false
// when a switch was due and failed.
bool switch_to_user(const char *user) {
    if (started_as_root != 1 || !users_list || strncmp(users_list, "unixpw=", 7)) return true;
    if (getuid() != 0 && geteuid() != 0) {
        rfbLog("unixpw_accept: unixpw= but not root\n");
        started_as_root = 2;
        return true;
    }
    const bool account = user && unix_user_ok(user);
    std::string target = account ? switch_target(user) : "";
    if (account && target.empty()) {
        rfbLog("unixpw_accept skipping switch to user: %s\n", user);
        return true;
    }
    if (account && switch_user(const_cast<char *>(target.c_str()), 0)) {
        rfbLog("unixpw_accept switched to user: %s\n", user);
        return true;
    }
    rfbLog("unixpw_accept failed to switch to user: %s\n", account ? user : "UNKNOWN");
    return false;
}

// The login is over: file transfer comes back as it was.
void end_login(int which) {
    unixpw_in_progress = 0;
    if (screen) screen->permitFileTransfer = unixpw_file_xfer_save;
    tightfilexfer = unixpw_tightvnc_xfer_save;
    if (tightfilexfer) {
        rfbLog("rfbRegisterTightVNCFileTransferExtension: %d\n", which);
        rfbRegisterTightVNCFileTransferExtension();
    }
    unixpw_client = nullptr;
}

void pause_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

const pthread_t main_thread = pthread_self();   // set while the program loads

// Under -threads a viewer's keys, and so a denial, arrive on that viewer's
// own input thread, the one that would read its next update request: while
// it waits there the picture with the denial cannot reach the viewer.
bool on_viewer_thread() { return use_threads && !pthread_equal(pthread_self(), main_thread); }

// When the main loop closes a viewer denied on its own thread; 0 for none.
std::atomic<double> deny_close_at{0.0};

}  // namespace

bool login_viewer_connected() {
    return screen && unixpw_client && unixpw_client.load()->sock >= 0;
}

int login_rfbPE(long usec) {
    if (!screen) return 0;
    int saved = unixpw_in_rfbPE;
    unixpw_in_rfbPE = 1;
    int r = rfbPE(usec);
    unixpw_in_rfbPE = saved;
    return r;
}

void unixpw_accept(char *user) {
    rfbClientPtr cl = unixpw_client;
    if (!cl) {
        rfbLog("apply_opts: unixpw_client is NULL\n");
        clean_up_exit(1);
    }
    auto *cd = static_cast<ClientData *>(cl->clientData);
    if (!cd) rfbLog("apply_opts: no ClientData\n");
    if (cd && user) {
        free(cd->unixname);
        cd->unixname = strdup(user);
        rfbLog("apply_opts: set unixname to: %s\n", unix_user_ok(user) ? user : "UNKNOWN");
    }
    if (unixpw_list && !apply_user_options(cl, cd, user)) {
        unixpw_deny();
        return;
    }
    if (!use_stunnel) ssl_helper_pid(0, -2);

    if (accept_cmd && !strncmp(accept_cmd, "popup", 5)) {
        if (use_dpy && !strncmp(use_dpy, "WAIT:", 5)) {
            // The WAIT mode asks once the display is there.
            cl->onHold = TRUE;
        } else if (!accept_client(cl)) {
            unixpw_deny();
            return;
        }
    }
    if (!switch_to_user(user)) {
        // Going on under the server's own identity would hand the viewer
        // someone else's session.
        unixpw_deny();
        return;
    }
    if (unixpw_login_viewonly) cl->viewOnly = TRUE;

    end_login(1);
    mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
    if (macosx_console) refresh_screen(1);
}

void unixpw_deny() {
    rfbLog("unixpw_deny: %d, %d\n", unixpw_denied.load(), unixpw_in_progress.load());
    const int was_in_progress = unixpw_in_progress;
    if (!unixpw_denied && unixpw_plain_login) {
        unixpw_denied = 1;   // a VeNCrypt Plain viewer has no screen to read it on
    } else if (!unixpw_denied) {
        unixpw_denied = 1;
        login_cursor_down(2);
        login_draw_at_cursor("Permission denied.");
        unixpw_mark();
        if (on_viewer_thread()) {
            deny_close_at = dnow() + 2.5;
            return;
        }
        for (int k = 0; k < 5 && login_viewer_connected(); k++) {
            login_rfbPE(-1);
            login_rfbPE(-1);
            pause_ms(500);
        }
    }
    if (on_viewer_thread()) {
        // Already denied; the main loop closes it.
        if (deny_close_at == 0.0) deny_close_at = dnow();
        return;
    }
    deny_close_at = 0.0;
    // Only closed here: the library may still be inside this viewer's key
    // message, so its event loop lets the viewer go once that is over.
    if (unixpw_client && unixpw_client.load()->sock >= 0) rfbCloseClient(unixpw_client);

    // The client-gone hook has ended the login already when the viewer left
    // while "Permission denied." was shown.
    if (was_in_progress && !unixpw_in_progress && !unixpw_client) return;
    end_login(2);
    if (screen) copy_screen();
}

void unixpw_deny_due() {
    double at = deny_close_at;
    if (at == 0.0) return;
    if (!unixpw_in_progress || !unixpw_client) {
        deny_close_at = 0.0;   // the viewer left on its own meanwhile
        return;
    }
    if (dnow() >= at) unixpw_deny();
}

void progress_skippy() {
    if (!login_viewer_connected()) return;
    int latency = get_net_latency();
    if (latency < 100) latency = 100;
    if (latency > 300) latency = 300;
    set_login_skip_keys(true);
    for (int pass = 0; pass < 5; pass++) {
        login_rfbPE(pass == 2 ? latency * 1000L : -1);
        pause_ms(10);
    }
    set_login_skip_keys(false);
    pause_ms(50);
}

void check_unixpw_userprefs() {
    const char *prefs = getenv("FD_USERPREFS");
    if (!prefs || !keep_unixpw_user || !keep_unixpw_opts) return;
    if (strchr(prefs, '/')) return;
    struct passwd *pw = getpwnam(keep_unixpw_user);
    if (!pw || !pw->pw_dir) return;
    const uid_t owner = pw->pw_uid;
    std::string path = std::string(pw->pw_dir) + "/" + prefs;

    // Only the user's own file counts, and never one a link points at:
    // a link could make the server read some other file for the user.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat sb;
    if (fd >= 0 && (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != owner)) {
        close(fd);
        fd = -1;
        errno = EPERM;
    }
    if (fd < 0) {
        rfbLog("could not read user prefs %s\n", path.c_str());
        rfbLogPerror("fopen");
        return;
    }
    char line[1024] = {};
    ssize_t n = 0;
    while (n < 1023) {
        ssize_t r = read(fd, line + n, 1023 - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += r;
        if (memchr(line, '\n', n)) break;
    }
    close(fd);
    line[n] = '\0';
    line[strcspn(line, "\n")] = '\0';
    line[strcspn(line, "\r")] = '\0';
    rfbLog("read user prefs %s: %s\n", path.c_str(), line);
    std::string opts = std::string(keep_unixpw_opts) + "," + (line[0] == '#' ? "" : line);
    strzero(keep_unixpw_opts);
    free(keep_unixpw_opts);
    keep_unixpw_opts = strdup(opts.c_str());
}
