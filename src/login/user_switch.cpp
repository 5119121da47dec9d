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
#include "ssl/ssl.h"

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

// Changes the process identity to the user. Supplementary groups are always
// replaced: a process that kept root's groups would keep root's access.
int switch_user_env(uid_t uid, gid_t gid, const UserInfo &u, int fb_mode) {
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
