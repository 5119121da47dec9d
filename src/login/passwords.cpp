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
#include <algorithm>
#include <climits>
#include <mutex>
#include <ctime>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"

namespace {

// What identifies one version of a password file: a rewrite within the
// same second, or a file moved into its place, is a change too.
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    bool operator==(const FileStamp &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

FileStamp stamp_of(const struct stat &sb) {
    FileStamp f;
    f.dev = sb.st_dev;
    f.ino = sb.st_ino;
    f.size = sb.st_size;
    f.mtime = sb.st_mtim;
    return f;
}

struct ReaderState {
    int cmd_limit = -1;      // most passwords kept from a "cmd:" source
    std::string read_file;   // the "read:" file last read successfully
    FileStamp read_stamp;    // its version then
    bool failed = false;     // its last re-read failed at failed_stamp
    FileStamp failed_stamp;
    int reads_ok = 0;        // successful reads so far
};

ReaderState reader;

// Under -threads a connecting viewer re-reads the list in the library's
// listening thread while the main loop re-reads it on its own turn.
std::mutex lists_mutex;

// Lists and strings replaced while a viewer thread may still be checking a
// response against them: each is wiped and freed one installation later.
std::vector<char **> retired_lists;
std::vector<char *> retired_strings;
std::vector<char **> retiring_lists;
std::vector<char *> retiring_strings;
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

void retire_list(char **list) {
    if (list) retiring_lists.push_back(list);
}

// Frees what was retired before the previous installation: no check can
// still be running against it.
void release_retired() {
    for (char **l : retired_lists) free_list_wiped(l);
    for (char *s : retired_strings) wipe_free(s);
    retired_lists.swap(retiring_lists);
    retired_strings.swap(retiring_strings);
    retiring_lists.clear();
    retiring_strings.clear();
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
    const char *file = nullptr;   // nullptr for a command's output
    bool remove_after = false;
    bool reread = false;
};

// Reads the password lines of f, at most limit of them. Returns the lines;
// *vo becomes the view-only index, -1 without a marker.
std::vector<char *> read_lines(FILE *f, int limit, int *vo, bool debug) {
    char line[1024];
    std::vector<char *> kept;
    *vo = -1;
    while (limit > 0 && fgets(line, sizeof(line), f)) {
        size_t len = strlen(line);
        if (len && line[len - 1] == '\n') line[--len] = '\0';
        if (!len || strstr(line, "__SKIP__") || starts_with(line, "__COMM__")) continue;
        if (!strcmp(line, "__BEGIN_VIEWONLY__")) {
            if (*vo < 0) *vo = static_cast<int>(kept.size());
            continue;
        }
        if (line[0] == '#' || all_space(line)) continue;
        kept.push_back(strdup(line));
        if (debug) fprintf(stderr, "read_passwds: begin_vo: %d\n", *vo);
        if (static_cast<int>(kept.size()) >= limit) {
            rfbLog("read_passwds: hit max passwd: %d\n", limit);
            break;
        }
    }
    memset(line, 0, sizeof(line));
    return kept;
}

// The standard output of a "cmd:" command, ready to be read from its start.
FILE *command_output(const char *cmd) {
    FILE *out = tmpfile();
    if (!out) {
        rfbLog("run_user_command tmpfile() failed: %s\n", cmd);
        clean_up_exit(1);
    }
    int rc = run_user_command(const_cast<char *>(cmd), latest_client, "read_passwds", nullptr, 0,
                              out);
    if (rc != 0) {
        rfbLog("run_user_command command failed: %s\n", cmd);
        fclose(out);
        clean_up_exit(1);
    }
    rewind(out);
    return out;
}

void warn_if_others_can_read(const char *file, const struct stat &sb) {
    if (sb.st_mode & (S_IRGRP | S_IROTH)) {
        rfbLog("read_passwds: warning: %s can be read by group or others.\n", file);
    }
}

// VNC authentication compares only the first 8 characters: a view-only
// password that agrees there with a full-access one, listed earlier and so
// tried first, lets its holder in with full access.
void warn_if_alike(char *const *list, int n, int vo) {
    if (vo < 0 || vo >= n) return;
    for (int v = vo; v < n; v++) {
        for (int f = 0; f < vo; f++) {
            if (!strncmp(list[v], list[f], 8)) {
                rfbLog("read_passwds: warning: view-only password %d and full-access password %d"
                       " agree in their first 8 characters, all that VNC authentication"
                       " compares: it gives full access.\n",
                       v + 1, f + 1);
                return;
            }
        }
    }
}

}  // namespace

int read_passwds(char *passfile) {
    std::lock_guard<std::mutex> hold(lists_mutex);
    static int debug = -1;
    if (debug < 0) debug = getenv("DEBUG_PASSWDFILE") ? 1 : 0;
    if (reader.cmd_limit < 0) {
        const char *max = getenv("TAVELO_MAX_PASSWDS");
        reader.cmd_limit = max ? atoi(max) : 1000;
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
    } else if (starts_with(passfile, "cmd:")) {
        src.file = nullptr;
        src.reread = true;
    } else if (starts_with(passfile, "custom:")) {
        return 1;
    }

    // A "read:" file read before is read again only when it changed; while
    // it stays broken, the passwords in force stay and newcomers are refused.
    bool rereading = src.file && src.reread && reader.reads_ok > 0 && reader.read_file == src.file;
    int limit = reader.cmd_limit;
    FILE *f = nullptr;
    FileStamp stamp;
    if (src.file) {
        struct stat sb {};
        bool have_stat = stat(src.file, &sb) == 0;
        if (have_stat) {
            stamp = stamp_of(sb);
            if (rereading && stamp == reader.read_stamp) return 1;  // unchanged
            if (rereading && reader.failed && stamp == reader.failed_stamp) return 0;
            limit = static_cast<int>(std::min<off_t>(sb.st_size, INT_MAX));
        }
        f = fopen(src.file, "r");
        if (!f) {
            if (!rereading || !(reader.failed && reader.failed_stamp == stamp)) {
                rfbLog("cannot open passwdfile: %s\n", passfile);
                rfbLogPerror("fopen");
            }
            if (src.remove_after) unlink(src.file);
            if (!rereading) clean_up_exit(1);
            reader.failed = true;
            reader.failed_stamp = stamp;
            return 0;
        }
        if (have_stat) warn_if_others_can_read(src.file, sb);
    } else {
        f = command_output(passfile + 4);
    }

    int vo = -1;
    std::vector<char *> kept = read_lines(f, limit, &vo, debug);
    fclose(f);
    if (src.remove_after) unlink(src.file);

    if (kept.empty()) {
        rfbLog("cannot read a valid line from passwdfile: %s\n", passfile);
        if (reader.reads_ok == 0) clean_up_exit(1);
        if (rereading) {
            reader.failed = true;
            reader.failed_stamp = stamp;
        }
        return 0;
    }
    reader.reads_ok++;
    if (src.file && src.reread) {
        reader.read_file = src.file;
        reader.read_stamp = stamp;
        reader.failed = false;
    }

    int n = static_cast<int>(kept.size());
    char **list = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
    for (int i = 0; i < n; i++) {
        list[i] = trimmed(kept[i]);
        wipe_free(kept[i]);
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
            // The entry is swapped, not rewritten, for a check that may be
            // reading it; the old text is wiped later. A main password that
            // came from the library's arguments is not ours to free.
            char *old = pl[0];
            pl[0] = strdup(list[0]);
            bool ours = pl == installed_trio || pl == passwd_list;
            for (char **l : retired_lists) ours = ours || pl == l;
            for (char **l : retiring_lists) ours = ours || pl == l;
            if (ours) {
                retiring_strings.push_back(old);
            } else {
                strzero(old);
            }
        }
    }
    warn_if_alike(list, n, begin_viewonly);

    char **old = passwd_list;
    passwd_list = list;
    retire_list(old);
    return 1;
}

void install_passwds() {
    std::lock_guard<std::mutex> hold(lists_mutex);
    if (!screen) return;
    if (viewonly_passwd) {
        char **cur = static_cast<char **>(screen->authPasswdData);
        if (!cur || !cur[0]) return;  // no main password to pair it with
        if (cur == installed_trio && cur[1] && !strcmp(cur[1], viewonly_passwd)) {
            return;  // already in force
        }
        char **trio = static_cast<char **>(calloc(3, sizeof(char *)));
        trio[0] = strdup(cur[0]);
        trio[1] = strdup(viewonly_passwd);
        trio[2] = nullptr;
        char **previous = installed_trio;
        screen->authPasswdData = trio;
        screen->authPasswdFirstViewOnly = 1;
        installed_trio = trio;
        retire_list(previous);
    } else if (passwd_list) {
        int n = 0;
        while (passwd_list[n]) n++;
        if (begin_viewonly < 0) begin_viewonly = n + 1;
        screen->authPasswdData = passwd_list;
        screen->authPasswdFirstViewOnly = begin_viewonly;
        retire_list(installed_trio);
        installed_trio = nullptr;
    } else {
        return;
    }
    // A list still installed is not released, however it got retired.
    for (char **&l : retiring_lists) {
        if (l == screen->authPasswdData || l == passwd_list) l = nullptr;
    }
    retiring_lists.erase(std::remove(retiring_lists.begin(), retiring_lists.end(), nullptr),
                         retiring_lists.end());
    release_retired();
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
    // The checker is given the challenge this viewer was sent: a response
    // of any other size than the challenge's is not a VNC response.
    if (!cl || !response || len != CHALLENGESIZE) return FALSE;
    std::string input = std::to_string(len) + "\n";
    input.append(reinterpret_cast<const char *>(cl->authChallenge), CHALLENGESIZE);
    input.append(response, static_cast<size_t>(len));
    CommandResult r = run_user_command_result(passwdfile + 7, cl, "custom_passwd", &input[0],
                                              static_cast<int>(input.size()), nullptr);
    OPENSSL_cleanse(&input[0], input.size());
    return !r.signalled && r.status == 0 ? TRUE : FALSE;
}
