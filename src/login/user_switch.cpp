// Switching the server process from root to an ordinary Unix user (-users),
// the main loop's retry of a pending switch, and the "lurk=" waiting mode.
//
// Without an X display only the forms that switch at once ("+" and a name
// or a numeric uid) can succeed: every other form first proves that the user
// can open the display, which never works here.

#include "login/login.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "login/sessions.h"
#include "ssl/ssl.h"

#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

extern char **environ;

namespace {

struct UserInfo {
    long uid = -1;
    gid_t gid = 0;
    std::string name;
    std::string home;
    bool has_name = false;
};

bool all_digits(const char *s) {
    for (; *s; s++) {
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

// Resolves a -users name (or decimal uid); a USER.GROUP entry of user2group
// for it chooses the group. An unknown group ends the program.
UserInfo user2uid(const char *name) {
    static std::set<std::string> logged;  // user2group entries already reported
    UserInfo u;
    bool group_given = false;
    size_t nlen = strlen(name);
    for (char **e = user2group; e && *e; e++) {
        if (strncmp(*e, name, nlen) || (*e)[nlen] != '.') continue;
        const char *group = *e + nlen + 1;
        struct group *gr = getgrnam(group);
        if (!gr) {
            rfbLog("Invalid group: %s\n", group);
            clean_up_exit(1);
        }
        u.gid = gr->gr_gid;
        group_given = true;
        if (logged.insert(*e).second) {
            rfbLog("user2uid: using group %s (%d) for %s\n", group, static_cast<int>(gr->gr_gid), name);
        }
    }
    struct passwd *pw;
    if (all_digits(name)) {
        u.uid = atol(name);
        pw = getpwuid(static_cast<uid_t>(u.uid));
    } else {
        pw = getpwnam(name);
    }
    if (!pw) return u;
    u.uid = pw->pw_uid;
    if (!group_given) u.gid = pw->pw_gid;
    u.name = pw->pw_name ? pw->pw_name : "";
    u.home = pw->pw_dir ? pw->pw_dir : "";
    u.has_name = true;
    return u;
}

// A readable XAUTHORITY stays; one the new user cannot read is renamed
// in place to XAUTHORIT_, so that X clients do not trip over it.
void disable_unreadable_xauthority() {
    const char *xa = getenv("XAUTHORITY");
    if (!xa || access(xa, R_OK) == 0) return;
    for (char **e = environ; e && *e; e++) {
        if (!strncmp(*e, "XAUTHORITY=", 11)) (*e)[9] = '_';
    }
}

// Changes the process identity to the user. Root's supplementary groups go
// first: a process that kept them would keep root's access through them.
int switch_user_env(uid_t uid, gid_t gid, const UserInfo &u, int fb_mode) {
    if (setgroups(0, nullptr) != 0 && geteuid() == 0) {
        rfbLogPerror("setgroups");
        return 0;
    }
    bool groups_done = false;
    if (getpwuid(uid) && !getenv("TAVELO_SINGLE_GROUP")) {
        if (setgid(gid) != 0 || initgroups(u.name.c_str(), gid) != 0) {
            rfbLogPerror("initgroups");
        } else {
            groups_done = true;
        }
        endgrent();
    }
    if (!groups_done) {
        if (setgid(gid) != 0) return 0;
        if (setgroups(1, &gid) != 0) return 0;
    }
    if (setuid(uid) != 0) return 0;
    // A switch that could be undone is no switch: the saved ids must be gone.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0)) {
        rfbLog("switch_user: could still regain root after switching to %s.\n", u.name.c_str());
        clean_up_exit(1);
    }

    disable_unreadable_xauthority();
    set_env("USER", u.name.c_str());
    set_env("LOGNAME", u.name.c_str());
    set_env("HOME", u.home.c_str());
    return 1;
}

}  // namespace

int switch_user(char *user, int fb_mode) {
    ssl_helper_pid(0, -2);
    if (!user) return 0;
    bool now = false;
    if (*user == '+') {
        now = true;
        user++;
    }
    if (!strncmp(user, "guess=", 6)) return 0;  // needs the served X display

    UserInfo u = user2uid(user);
    if (u.uid == 0 || u.uid == -1 || u.gid == 0) return 0;  // never root or group 0
    if (!now) return 0;  // the display test needs an X display
    int ok = switch_user_env(static_cast<uid_t>(u.uid), u.gid, u, fb_mode);
    if (ok) started_as_root = 2;
    return ok;
}

void check_switched_user() {
    static time_t last_try = 0;
    static time_t sched_switched_user = 0;
    static bool did_solid = false;

    if (unixpw_in_progress) return;
    time_t now = time(nullptr);

    if (started_as_root == 1 && users_list) {
        if (getuid() != 0 && geteuid() != 0) {
            rfbLog("try_to_switch_users: not root\n");
            started_as_root = 2;
        } else if (!last_try || now > last_try + 2) {
            last_try = now;
            if (!strncmp(users_list, "guess=", 6)) {
                if (switch_user(users_list, 1)) {
                    started_as_root = 2;
                    rfbLog("try_to_switch_users: now %s\n", users_list);
                }
            } else {
                char *copy = strdup(users_list);
                char *save = nullptr;
                for (char *e = strtok_r(copy, ",", &save); e; e = strtok_r(nullptr, ",", &save)) {
                    if (switch_user(e, 1)) {
                        started_as_root = 2;
                        rfbLog("try_to_switch_users: now %s\n", e);
                        break;
                    }
                }
                free(copy);
            }
        }
        if (started_as_root == 2) {
            sched_switched_user = now;
            did_solid = false;
        }
    }

    if (sched_switched_user && !did_solid) {
        bool root_solid = solid_str && !strncmp(solid_str, "root:", 5);
        if (now >= sched_switched_user + 15 || (root_solid && now >= sched_switched_user + 3)) {
            if (use_solid_bg && client_count) solid_bg(0);
            did_solid = true;
            sched_switched_user = 0;
        }
    }
}

void lurk_loop(char *str) {
    if (!str || strncmp(str, "lurk=", 5)) exit(1);
    rfbLog("lurking for logins using: '%s'\n", str);
    // A logged-in user's display would have to be opened to switch to that
    // user; no display can be opened here, so the wait never ends.
    for (;;) {
        if (shut_down) clean_up_exit(0);
        sleep(3);
    }
}

namespace {

// The text of one entry of a certificate's subject, "" when absent or when
// it holds anything but plain text.
std::string subject_entry(X509_NAME *subject, int nid) {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) return "";
    ASN1_STRING *data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char *utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return "";
    std::string v(reinterpret_cast<char *>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    if (v.find('\0') != std::string::npos) return "";
    return v;
}

bool listed_after(const char *list, size_t skip, const std::string &name) {
    std::string items = strlen(list) > skip ? list + skip : "";
    size_t start = 0;
    while (start <= items.size()) {
        size_t end = items.find(',', start);
        if (end == std::string::npos) end = items.size();
        if (items.compare(start, end - start, name) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

char *get_usslpeer() {
    // Only a certificate the TLS process verified reaches certret_str; its
    // subject is read from the certificate itself, never from printed text.
    if (!certret_str) return nullptr;
    const char *pem = strstr(certret_str, "-----BEGIN CERTIFICATE-----");
    if (!pem) return nullptr;
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) return nullptr;
    std::string name;
    X509_NAME *subject = X509_get_subject_name(cert);
    if (subject) {
        if (getenv("TAVELO_SSLPEER_CN")) {
            name = subject_entry(subject, NID_commonName);
        } else {
            std::string mail = subject_entry(subject, NID_pkcs9_emailAddress);
            size_t at = mail.find('@');
            // The whole local part or nothing: "fred.smith" is never "fred".
            if (at != std::string::npos && mail.find('@', at + 1) == std::string::npos) name = mail.substr(0, at);
        }
    }
    X509_free(cert);
    if (name.empty() || !portable_user_name(name.c_str())) return nullptr;
    rfbLog("sslpeer unix username extracted from x509 cert: %s\n", name.c_str());
    if (strcmp(users_list, "sslpeer=") != 0 && !listed_after(users_list, 8, name)) {
        rfbLog("sslpeer cannot determine user: %s\n", name.c_str());
        return nullptr;
    }
    return strdup(name.c_str());
}

void do_try_switch(const char *peer, char *saved) {
    if (unixpw_system_greeter_active == 2) {
        rfbLog("unixpw_system_greeter: not trying switch to user '%s'\n", peer ? peer : "");
        return;
    }
    if (peer) {
        std::string target = std::string("+") + peer;
        if (switch_user(&target[0], 0)) {
            rfbLog("sslpeer switched to user: %s\n", peer);
        } else {
            rfbLog("sslpeer failed to switch to user: %s\n", peer);
        }
        return;
    }
    if (!saved || !keep_unixpw_user) return;
    users_list = saved;
    std::string user = keep_unixpw_user;
    if (!strcmp(saved, "unixpw=") || listed_after(saved, 7, user)) {
        std::string target = "+" + user;
        if (switch_user(&target[0], 0)) {
            rfbLog("unixpw_accept switched to user: %s (drc)\n", user.c_str());
        } else {
            rfbLog("unixpw_accept failed to switch to user: %s (drc)\n", user.c_str());
        }
    } else {
        rfbLog("unixpw_accept skipping switch to user: %s (drc)\n", user.c_str());
    }
}
