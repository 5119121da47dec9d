// Tools that run while the options are read and end the program: the stored
// VNC password and the one-shot Unix login check.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "core/args.h"
#include "core/one_shot_tools.h"
#include "login/login.h"
#include "control/settings.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"
#include "windows/settings.h"

namespace {

bool read_line(char *buf, int size) {
    // A last line without a newline is accepted too: strcspn() then stops at the terminator and
    // the write changes nothing.
    if (!fgets(buf, size, stdin)) return false;
    buf[strcspn(buf, "\n")] = '\0';
    return true;
}

// The result is dropped on purpose: stty fails when standard input is no terminal, and a password
// piped in must still be read.
void run_quiet(const char *cmd) {
    int r = system(cmd);
    (void)r;
}

// Wipes a buffer that held a password before it goes out of scope.
struct Secret {
    char buf[32] = {};
    ~Secret() { memset(buf, 0, sizeof buf); }
};

enum class Answer { Read, TooLong, Failed };

// One answer of the password prompt, without its newline. A line that does
// not fit is refused whole: what is left of it must not become the next
// answer.
Answer read_password(Secret &s) {
    if (!fgets(s.buf, sizeof s.buf, stdin)) return Answer::Failed;
    size_t n = strcspn(s.buf, "\n");
    // Tested before the newline is overwritten. Fewer than 31 characters without a newline means
    // the input ended there, which still counts as a full answer.
    bool whole = s.buf[n] == '\n' || n + 1 < sizeof s.buf;
    s.buf[n] = '\0';
    if (whole) return Answer::Read;
    // The buffer is full with 31 characters. One more is read to tell a line of exactly 31,
    // followed by a newline or the end of input, from a longer one.
    int c = getc(stdin);
    if (c == EOF || c == '\n') return Answer::Read;
    return Answer::TooLong;
}

}  // namespace

// Turns the process into a supervisor that runs the server again and again. It returns only when
// no loop was asked for or when this is already the child; the supervisor itself leaves through
// exit().
void check_loop_mode(int argc, char **argv, int force) {
    int delay_ms = 2000, limit = 0;
    bool wanted = force != 0;
    for (int k = 1; k < argc; k++) {
        char *a = argv[k];
        if (a[0] == '-' && a[1] == '-') a++;
        if (strncmp(a, "-loop", 5) != 0) continue;
        // The option is cut at the comma so that the digit search below cannot take the limit for
        // the delay. "-loop300,5" gives a delay of 300 ms and a limit of 5; "-loop,5" keeps the
        // default delay.
        if (char *comma = strchr(a, ',')) {
            limit = atoi(comma + 1);
            *comma = '\0';
        }
        // Comes before the digit search, so a number in the option still replaces the 500 ms set
        // here.
        if (!strncmp(a, "-loopbg", 7)) {
            set_env("TAVELO_LOOP_MODE_BG", "1");
            delay_ms = 500;
        }
        wanted = true;
        if (const char *digit = strpbrk(a, "0123456789")) {
            delay_ms = atoi(digit);
            // A delay of 0 is raised to 20 ms, so there is always some pause between runs.
            if (delay_ms <= 0) delay_ms = 20;
        }
    }
    // The child is started with the same arguments and finds -loop in them again. The variable it
    // inherits makes it return here and go on as the server instead of supervising in turn.
    if (!wanted || getenv("TAVELO_LOOP_MODE")) return;
    set_env("TAVELO_LOOP_MODE", "1");
    // The supervisor lives as long as the server runs again and again: each
    // child starts from a private copy, and the secrets are wiped from the
    // arguments that process listings show for the supervisor itself.
    std::vector<char *> args;
    // Copied before the wipe below: execvp() needs the arguments as they were given, for every
    // run. The null pointer after them ends the list for it.
    for (int k = 0; k < argc; k++) args.push_back(strdup(argv[k]));
    args.push_back(nullptr);
    wipe_secret_args(argc, argv);
    for (int n = 1;;) {
        fprintf(stderr, "\n --- tavelo loop: %d ---\n\n", n);
        fflush(stderr);
        usleep_select(500 * 1000);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "could not fork\n");
            perror("fork");
            exit(1);
        }
        if (pid == 0) {
            // execvp() comes back only on failure. The child then exits, and the supervisor counts
            // that as a run like any other.
            execvp(args[0], args.data());
            exit(1);
        }
        fprintf(stderr, " --- tavelo loop: waiting for: %d\n\n", (int)pid);
        int status;
        // The status is not looked at, so a server that crashed and one that ended normally are
        // both started again.
        wait(&status);
        n++;
        // n already counts the next run: with a limit of 5 it reaches 6 after the fifth child, and
        // the loop ends. A limit of 0, also the result of text that is no number, means no end.
        if (limit > 0 && n > limit) {
            fprintf(stderr, "\n --- tavelo loop: did %d done. ---\n\n", limit);
            exit(0);
        }
        fprintf(stderr, "\n --- tavelo loop: sleeping %d ms ---\n\n", delay_ms);
        usleep_select(delay_ms * 1000L);
    }
}

// Every way out of this function is an exit(), with status 0 only once the file has been written
// and found. It runs stty through the shell, hence the refusal when external commands are off.
void store_homedir_passwd(const char *path) {
    if (no_external_cmds || !cmd_ok("storepasswd")) {
        fprintf(stderr, "-nocmds cannot be used with -storepasswd\n");
        exit(1);
    }
    Secret p1, p2;
    fprintf(stderr, "Enter VNC password: ");
    run_quiet("stty -echo");
    Answer a = read_password(p1);
    // The second prompt appears only if the first answer was read whole; otherwise the first
    // result falls through to the checks below.
    if (a == Answer::Read) {
        fprintf(stderr, "\nVerify password:    ");
        a = read_password(p2);
    }
    if (a == Answer::Failed) {
        // Printed before stty runs, as system() may change errno.
        perror("fgets");
        run_quiet("stty echo");
        exit(1);
    }
    fprintf(stderr, "\n");
    // Echo comes back before any of the checks that can exit, or the user's shell would be left
    // without it.
    run_quiet("stty echo");
    if (a == Answer::TooLong) {
        fprintf(stderr, "** password too long: at most %d characters.\n",
                static_cast<int>(sizeof p1.buf) - 1);
        exit(1);
    }
    if (strcmp(p1.buf, p2.buf)) {
        fprintf(stderr, "** passwords differ.\n");
        exit(1);
    }
    // Two empty answers pass the comparison above, so they are caught here.
    if (!p1.buf[0]) {
        fprintf(stderr, "** no password supplied.\n");
        exit(1);
    }
    std::string file;
    if (path) {
        file = path;
    } else {
        const char *home = getenv("HOME");
        if (!home) {
            fprintf(stderr, "** $HOME not set.\n");
            exit(1);
        }
        std::string dir = std::string(home) + "/.vnc";
        struct stat sb;
        if (stat(dir.c_str(), &sb) != 0) {
            // Creates one level only: a missing home directory makes this fail and ends the
            // program.
            if (mkdir(dir.c_str(), 0755) != 0) {
                fprintf(stderr, "** could not create directory %s\n", dir.c_str());
                perror("mkdir");
                exit(1);
            }
        } else if (!S_ISDIR(sb.st_mode)) {
            fprintf(stderr, "** not a directory %s\n", dir.c_str());
            exit(1);
        }
        file = dir + "/passwd";
    }
    fprintf(stderr, "Write password to %s?  [y]/n ", file.c_str());
    char answer[64];
    if (!fgets(answer, sizeof answer, stdin)) {
        perror("fgets");
        exit(1);
    }
    // Only an answer that starts with n or N declines. An empty line means yes, while the end of
    // input ended the program above.
    if (answer[0] == 'n' || answer[0] == 'N') {
        fprintf(stderr, "not creating password.\n");
        exit(1);
    }
    if (rfbEncryptAndStorePasswd(p1.buf, const_cast<char *>(file.c_str())) != 0) {
        fprintf(stderr, "** error creating password: %s\n", file.c_str());
        perror("storepasswd");
        exit(1);
    }
    struct stat sb;
    // The file is looked up once more, so that success is reported only for one that is really
    // there.
    if (stat(file.c_str(), &sb) != 0) {
        fprintf(stderr, "** error creating password: %s\n", file.c_str());
        perror("stat");
        exit(1);
    }
    fprintf(stdout, "Password written to: %s\n", file.c_str());
    exit(0);
}

// Where the USER:PASSWORD entry of the one-shot check comes from.
static bool one_shot_entry(const char *value, std::string &entry) {
    char buf[1025];
    // Picks the source by the text of value. "%-" and "%stdin" read one USER:PASSWORD line and
    // "%stdin2" reads two lines, name first. "%env" takes UNIXPW, and "%" or "%%" prompts.
    // "%/path" and "%./path" read a file's first line; other text after the first character is the
    // entry itself.
    if (!strcmp(value, "%-") || !strcmp(value, "%stdin")) {
        if (!fgets(buf, sizeof buf, stdin)) return false;
        entry = buf;
    } else if (!strcmp(value, "%stdin2")) {
        char pw[1025];
        if (!read_line(buf, sizeof buf) || !read_line(pw, sizeof pw)) return false;
        // Neither part has a newline here; the caller adds the closing one.
        entry = std::string(buf) + ":" + pw;
        memset(pw, 0, sizeof pw);
    } else if (!strcmp(value, "%env")) {
        const char *e = getenv("UNIXPW");
        if (!e) return false;
        entry = e;
    } else if (!strcmp(value, "%%") || !strcmp(value, "%")) {
        fprintf(stdout, "username: ");
        fflush(stdout);
        if (!fgets(buf, 129, stdin)) return false;
        buf[strcspn(buf, "\n")] = '\0';
        entry = std::string(buf) + ":";
        fprintf(stdout, "password: ");
        fflush(stdout);
        run_quiet("stty -echo");
        // The outcome is kept until echo is back on, so a failed read does not leave the terminal
        // silent.
        bool ok = fgets(buf, 129, stdin) != nullptr;
        run_quiet("stty echo");
        fprintf(stdout, "\n");
        if (!ok) return false;
        entry += buf;
    } else if (value[1] == '/' || value[1] == '.') {
        // The name starts after the first character: "%/etc/x" opens /etc/x, and "%./x" opens ./x
        // in the current directory.
        FILE *f = fopen(value + 1, "r");
        if (!f) return false;
        bool ok = fgets(buf, sizeof buf, f) != nullptr;
        fclose(f);
        if (!ok) return false;
        entry = buf;
    } else {
        entry = value + 1;
    }
    memset(buf, 0, sizeof buf);
    return true;
}

// Ends the program with 0 for an accepted login, 1 for a refused one and 2 when no entry could be
// read or it has no colon.
void unixpw_one_shot_check(const char *value) {
    unixpw_list = nullptr;
    std::string entry;
    if (!one_shot_entry(value, entry)) exit(2);
    // Sources differ in whether they leave a newline, so one is added where it is missing.
    // "bob:pw" then becomes user "bob" and password "pw\n", and the verifiers get the password
    // with its newline.
    if (entry.empty() || entry.back() != '\n') entry += '\n';
    // The first colon splits the entry, so a password may contain colons but a user name may not.
    size_t colon = entry.find(':');
    if (colon == std::string::npos) exit(2);
    std::string user = entry.substr(0, colon);
    std::string pass = entry.substr(colon + 1);
    int ok;
    // unixpw_cmd comes first, then unixpw_nis; su is used when neither is set.
    if (unixpw_cmd) {
        ok = cmd_verify(const_cast<char *>(user.c_str()), const_cast<char *>(pass.c_str()));
    } else if (unixpw_nis) {
        ok = crypt_verify(const_cast<char *>(user.c_str()), const_cast<char *>(pass.c_str()));
    } else {
        ok = su_verify(const_cast<char *>(user.c_str()), const_cast<char *>(pass.c_str()),
                       getenv("UNIXPW_CMD"), nullptr, nullptr, 1);
    }
    std::fill(pass.begin(), pass.end(), '\0');
    std::fill(entry.begin(), entry.end(), '\0');
    // user is a copy of its own, so it can still be printed after entry has been zeroed.
    fprintf(stdout, "%s %s\n", ok ? "Y" : "N", user.c_str());
    fflush(stdout);
    exit(ok ? 0 : 1);
}

// Unlike the tools above it returns its status, 0 or 1, and leaves the exit to the caller.
int show_rfbauth(const char *file) {
    char *pass = rfbDecryptPasswdFromFile(const_cast<char *>(file));
    if (!pass) {
        perror("showrfbauth");
        fprintf(stderr, "rfbDecryptPasswdFromFile failed: %s\n", file);
        return 1;
    }
    printf("rfbDecryptPasswdFromFile file: %s\n", file);
    printf("rfbDecryptPasswdFromFile pass: %s\n", pass);
    fflush(stdout);
    // The library hands out an allocated copy that belongs to the caller, so it is zeroed while
    // still valid and then freed.
    strzero(pass);
    free(pass);
    return 0;
}

namespace {

const char *const ncache_long_banner[] = {
    "Hello!  Exciting News!!",
    "",
    "You have been selected at random to beta-test the tavelo '-ncache' VNC",
    "client-side pixel caching feature!",
    "",
    "This scheme stores pixel data offscreen on the VNC viewer side for faster",
    "retrieval.  It should work with any VNC viewer.",
    "",
    "This method requires much testing and so we hope you will try it out and",
    "perhaps even report back your observations.  However, if you do not want",
    "to test or use the feature, run tavelo like this:",
    "",
    "    tavelo -noncache ...",
    "",
};

// Kept apart from the first half because the current -ncache value is printed between the two.
const char *const ncache_long_banner_end[] = {
    "",
    "The feature needs additional testing because we want to have tavelo",
    "performance enhancements on by default.  Otherwise, only a relative few",
    "would notice and use the -ncache option (e.g. the wireframe and scroll",
    "detection features are on by default).  A couple things to note:",
    "",
    "    1) It uses a large amount of RAM (on both viewer and server sides)",
    "",
    "    2) You can actually see the cached pixel data if you scroll down",
    "       to it in your viewer; adjust your viewer's size to hide it.",
    "",
    "More info: see the -ncache entry of tavelo -help",
    "",
    "waiting for connections:",
};

const char *const ncache_short_banner[] = {
    "Have you tried the tavelo '-ncache' VNC client-side pixel caching feature yet?",
    "",
    "The scheme stores pixel data offscreen on the VNC viewer side for faster",
    "retrieval.  It should work with any VNC viewer.  Try it by running:",
    "",
    "    tavelo -ncache 10 ...",
    "",
    "One can also add -ncache_cr for smooth 'copyrect' window motion.",
    "More info: see the -ncache entry of tavelo -help",
    "",
};

// The array length is deduced from the argument, so a banner can gain or lose lines without a
// count to update. An empty string prints a blank line.
template <size_t N> void print_lines(const char *const (&lines)[N]) {
    for (const char *l : lines) fprintf(stderr, "%s\n", l);
}

}  // namespace

void ncache_beta_tester_message() {
    // A raw framebuffer silences the message unless it is the Mac OS X console, which uses one as
    // well.
    if ((raw_fb_str && !macosx_console) || quiet || remote_direct || nofb) return;
    fprintf(stderr, "\n%s\n", std::string(78, '*').c_str());
    // A nonzero ncache gets the long text with its current value, zero gets the short invitation.
    // That second branch also sets ncache0 to 0, so the call does more than print.
    if (ncache) {
        fprintf(stderr, "\n");
        print_lines(ncache_long_banner);
        fprintf(stderr, "Your current setting is: -ncache %d\n", ncache);
        print_lines(ncache_long_banner_end);
    } else {
        print_lines(ncache_short_banner);
        ncache0 = 0;
    }
}

