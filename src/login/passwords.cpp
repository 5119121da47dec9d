// VNC passwords from -passwdfile: the reader of the password-file format,
// the installer that hands the list to the server library, the periodic
// re-reader of "read:" files, and the "custom:" checker hook.

#include "login/login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "framebuffer/settings.h"

namespace {

struct ReaderState {
    int limit = -1;          // most passwords kept from one source
    time_t last_mtime = 0;   // modification time of the file last read
    int reads_ok = 0;        // successful reads so far
};

ReaderState reader;

// Lists that must outlive their replacement until the screen stops using
// them: the previous passwd_list, and the three-entry list made here.
char **retired_list = nullptr;
char **installed_trio = nullptr;

bool starts_with(const char *s, const char *prefix) {
    return s && !strncmp(s, prefix, strlen(prefix));
}

bool all_space(const char *s) {
    for (; *s; s++) {
        if (!isspace(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

void wipe_free(char *s) {
    if (!s) return;
    strzero(s);
    free(s);
}

void free_list_wiped(char **list) {
    if (!list) return;
    for (char **e = list; *e; e++) wipe_free(*e);
    free(list);
}

// Frees the lists that the screen no longer refers to.
void release_unused_lists() {
    void *in_use = screen ? screen->authPasswdData : nullptr;
    if (retired_list && retired_list != in_use) {
        free_list_wiped(retired_list);
        retired_list = nullptr;
    }
}

// A password line of the file after the whole source was read.
char *trimmed(char *line) {
    if (!strcmp(line, "__EMPTY__")) return strdup("");
    if (char *comm = strstr(line, "__COMM__")) {
        return strndup(line, static_cast<size_t>(comm - line));
    }
    return strdup(line);
}

struct Source {
    const char *file = nullptr;
    bool remove_after = false;
    bool reread = false;
};

// Reads the password lines of f into list (room for reader.limit entries).
// Returns the count; *vo becomes the view-only index, -1 without a marker.
int read_lines(FILE *f, char **list, int *vo, bool debug) {
    char line[1024];
    int n = 0;
    *vo = -1;
    while (fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[--len] = '\0';
        if (!len || strstr(line, "__SKIP__") || starts_with(line, "__COMM__")) continue;
        if (!strcmp(line, "__BEGIN_VIEWONLY__")) {
            if (*vo < 0) *vo = n;
            continue;
        }
        if (line[0] == '#' || all_space(line)) continue;
        list[n++] = strdup(line);
        if (debug) fprintf(stderr, "read_passwds: begin_vo: %d\n", *vo);
        if (n >= reader.limit) {
            rfbLog("read_passwds: hit max passwd: %d\n", reader.limit);
            break;
        }
    }
    memset(line, 0, sizeof(line));
    return n;
}

}  // namespace

int read_passwds(char *passfile) {
    static int debug = -1;
    if (debug < 0) debug = getenv("DEBUG_PASSWDFILE") ? 1 : 0;
    if (reader.limit < 0) {
        const char *max = getenv("TAVELO_MAX_PASSWDS");
        reader.limit = max ? atoi(max) : 1000;
    }
    if (!passfile) return 0;

    Source src;
    src.file = passfile;
    if (starts_with(passfile, "rm:")) {
        src.file = passfile + 3;
        src.remove_after = true;
    } else if (starts_with(passfile, "read:")) {
        src.file = passfile + 5;
        src.reread = true;
        struct stat sb {};
        if (stat(src.file, &sb) == 0) {
            if (sb.st_mtime <= reader.last_mtime) return 1;  // unchanged
            reader.last_mtime = sb.st_mtime;
        }
    } else if (starts_with(passfile, "cmd:")) {
        // The command has to run with the viewer's RFB_* environment, which
        // is not available to this reader yet: the passwords in force stay.
        rfbLog("read_passwds: cmd: password commands are not available in this build.\n");
        return 1;
    } else if (starts_with(passfile, "custom:")) {
        return 1;
    }

    struct stat sb {};
    if (stat(src.file, &sb) == 0) {
        reader.limit = static_cast<int>(sb.st_size);
        reader.last_mtime = sb.st_mtime;
    }

    FILE *f = fopen(src.file, "r");
    if (!f) {
        rfbLog("cannot open passwdfile: %s\n", passfile);
        rfbLogPerror("fopen");
        if (src.remove_after) unlink(src.file);
        clean_up_exit(1);
    }
    int limit = reader.limit > 0 ? reader.limit : 0;
    char **list = static_cast<char **>(calloc(static_cast<size_t>(limit) + 1, sizeof(char *)));
    int vo = -1;
    int n = limit > 0 ? read_lines(f, list, &vo, debug) : 0;
    fclose(f);
    if (src.remove_after) unlink(src.file);

    if (n == 0) {
        rfbLog("cannot read a valid line from passwdfile: %s\n", passfile);
        free(list);
        if (reader.reads_ok == 0) clean_up_exit(1);
        return 0;
    }
    reader.reads_ok++;

    for (int i = 0; i < n; i++) {
        char *t = trimmed(list[i]);
        wipe_free(list[i]);
        list[i] = t;
    }
    begin_viewonly = vo;

    if (src.reread && reader.reads_ok >= 2 && viewonly_passwd) {
        wipe_free(viewonly_passwd);
        viewonly_passwd = nullptr;
    }

    if (vo < 0 && n == 2) {
        if (debug) fprintf(stderr, "read_passwds: linecount is 2.\n");
        wipe_free(viewonly_passwd);
        viewonly_passwd = strdup(list[1]);
        begin_viewonly = 1;
        char **pl = screen ? static_cast<char **>(screen->authPasswdData) : nullptr;
        if (pl && pl[0]) {
            // The old main password is wiped; its buffer is freed when it is
            // one of ours, else it stays (wiped) with the library's arguments.
            bool ours = pl == installed_trio || pl == retired_list || pl == passwd_list;
            if (ours) {
                wipe_free(pl[0]);
            } else {
                strzero(pl[0]);
            }
            pl[0] = strdup(list[0]);
        }
    }

    char **old = passwd_list;
    passwd_list = list;
    if (old) {
        if (screen && screen->authPasswdData == old) {
            if (retired_list && retired_list != old) free_list_wiped(retired_list);
            retired_list = old;
        } else {
            free_list_wiped(old);
        }
    }
    return 1;
}

void install_passwds() {
    if (!screen) return;
    if (viewonly_passwd) {
        char **cur = static_cast<char **>(screen->authPasswdData);
        if (!cur || !cur[0]) return;  // no main password to pair it with
        char **trio = static_cast<char **>(calloc(3, sizeof(char *)));
        trio[0] = strdup(cur[0]);
        trio[1] = strdup(viewonly_passwd);
        trio[2] = nullptr;
        char **previous = installed_trio;
        screen->authPasswdData = trio;
        screen->authPasswdFirstViewOnly = 1;
        installed_trio = trio;
        free_list_wiped(previous);
    } else if (passwd_list) {
        int n = 0;
        while (passwd_list[n]) n++;
        if (begin_viewonly < 0) begin_viewonly = n + 1;
        screen->authPasswdData = passwd_list;
        screen->authPasswdFirstViewOnly = begin_viewonly;
        free_list_wiped(installed_trio);
        installed_trio = nullptr;
    }
    release_unused_lists();
}

void check_new_passwds(int force) {
    static time_t last_try = 0;
    if (!starts_with(passwdfile, "read:") || unixpw_in_progress) return;
    if (force) last_try = 0;
    time_t now = time(nullptr);
    if (now <= last_try + 1) return;
    if (read_passwds(passwdfile)) install_passwds();
    last_try = now;
}

rfbBool custom_passwd_check(rfbClientPtr cl, const char *response, int len) {
    rfbLog("custom_passwd_check: len=%d\n", len);
    if (!starts_with(passwdfile, "custom:")) return FALSE;
    // The checker command runs with the viewer's RFB_* environment, which is
    // not available here yet: refuse rather than guess.
    return FALSE;
}
