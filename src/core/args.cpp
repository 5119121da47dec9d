// The rc file, the merged argument list and the wiping of secrets.
#include "core/args.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/startup.h"
#include "ssl/settings.h"

#include "core/one_shot_tools.h"
#include "core/options.h"

namespace {

constexpr int PIECE = 4096;    // fgets reads at most 4095 characters a piece
constexpr size_t WORD_MAX = 400;

void rstrip(std::string &s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
}

size_t skip_space(const std::string &s, size_t at) {
    while (at < s.size() && isspace(static_cast<unsigned char>(s[at]))) at++;
    return at;
}

// Cuts the piece at its first "#" that is not escaped as "\#".
void cut_comment(std::string &piece) {
    for (size_t k = 0; k < piece.size(); k++) {
        if (piece[k] == '#' && (k == 0 || piece[k - 1] != '\\')) {
            piece.erase(k);
            return;
        }
    }
}

// Drops the backslash of every "\#" in a value.
std::string unescape_hash(const std::string &v) {
    std::string out;
    for (size_t k = 0; k < v.size(); k++) {
        if (v[k] == '\\' && k + 1 < v.size() && v[k + 1] == '#') continue;
        out += v[k];
    }
    return out;
}

// Splits one complete logical line into its option word and value.
bool take_logical_line(const std::string &line, const std::string &piece, RcResult &r) {
    size_t end = 0;
    while (end < line.size() && !isspace(static_cast<unsigned char>(line[end]))) end++;
    if (end == 0) {
        r.kind = RcResult::Invalid;
        r.message = "invalid rcfile line: " + piece + "\n";
        return false;
    }
    bool more = end < line.size();
    if ((end >= WORD_MAX - 1 && more) || (end >= WORD_MAX && !more)) {
        r.kind = RcResult::Invalid;
        r.message = "invalid rcfile line: " + piece + "/" + line + "\n";
        return false;
    }
    std::string opt = line.substr(0, end);
    if (opt[0] != '-') opt.insert(0, "-");
    if (opt.size() > WORD_MAX) opt.resize(WORD_MAX);
    if (opt.compare(0, 5, "-loop") == 0 && !getenv("TAVELO_LOOP_MODE")) {
        r.kind = RcResult::LoopWord;
        return false;
    }
    r.words.push_back(opt);
    std::string value = line.substr(skip_space(line, end));
    if (!value.empty()) r.words.push_back(unescape_hash(value));
    return true;
}

}  // namespace

RcResult read_rc_words(FILE *fp, size_t accum_size) {
    RcResult r;
    std::string line;
    char buf[PIECE];
    while (fgets(buf, sizeof buf, fp)) {
        std::string piece(buf);
        cut_comment(piece);
        size_t n = piece.size();
        bool cont = n >= 2 && piece[n - 1] == '\n' && piece[n - 2] == '\\';
        if (cont) {
            piece.erase(n - 2);
            piece += ' ';
        } else {
            rstrip(piece);
        }
        std::string rest = piece.substr(skip_space(piece, 0));
        // The logical line never grows beyond the accumulator.
        size_t room = accum_size > line.size() + 1 ? accum_size - line.size() - 1 : 0;
        line += rest.substr(0, room);
        if (cont) continue;
        if (!line.empty() && !take_logical_line(line, rest, r)) return r;
        line.clear();
    }
    // A file that ends inside a continuation never completed its last
    // logical line: it is dropped, not taken half-read.
    return r;
}

void wipe_secret_args(int argc, char **argv) {
    bool pw_next = false, enc_next = false;
    int storepw_left = 0;   // words after -storepasswd still to look at
    bool unixpw_next = false;
    bool value_next = false;   // a secret value after a word that stays readable
    for (int k = 1; k < argc; k++) {
        char *arg = argv[k];
        const char *w = fold_dashes(arg);
        if (pw_next) {
            strzero(arg);
            pw_next = false;
            continue;
        }
        if (value_next) {
            strzero(arg);
            value_next = false;
            continue;
        }
        if (enc_next) {
            if (char *pw = strstr(arg, "pw=")) strzero(pw);
            enc_next = false;
            continue;
        }
        if (storepw_left == 2) {
            // "-storepasswd PASS FILE": the first of two words is the password.
            if (k + 1 < argc) strzero(arg);
            storepw_left = 0;
            continue;
        }
        if (unixpw_next) {
            // "-unixpw %user:pass" carries a password after the first ":".
            if (arg[0] == '%') {
                if (char *colon = strchr(arg, ':')) strzero(colon + 1);
            }
            unixpw_next = false;
            continue;
        }
        if (!strcmp(w, "-passwd") || !strcmp(w, "-viewpasswd")) {
            strzero(arg);
            pw_next = true;
        } else if (!strcmp(w, "-enc")) {
            enc_next = true;
        } else if (!strcmp(w, "-remote_prefix")) {
            // Whoever knows the prefix can run remote-control requests
            // through the clipboard: keep it out of process listings.
            value_next = true;
        } else if (!strcmp(w, "-remote") || !strcmp(w, "-R")) {
            // A request may carry the cookie of a GUI's private socket:
            // whoever reads it could pose as the server to that GUI.
            value_next = true;
        } else if (!strcmp(w, "-storepasswd")) {
            storepw_left = 2;
        } else if (!strncmp(w, "-unixpw", 7) && strncmp(w, "-unixpw_cmd", 11)) {
            unixpw_next = true;
        }
    }
}

std::string masked_cmdline(int argc, char *const *argv) {
    // Commands the server starts see the line as a process listing shows
    // it: the same words are wiped from a copy first.
    std::vector<std::vector<char>> copies;
    for (int k = 0; k < argc; k++) copies.emplace_back(argv[k], argv[k] + strlen(argv[k]) + 1);
    std::vector<char *> words;
    for (auto &c : copies) words.push_back(c.data());
    wipe_secret_args(argc, words.data());
    std::string s;
    for (int k = 1; k < argc; k++) {
        if (k > 1) s += ' ';
        if (words[k][0] == '-') s += words[k];
        else s += std::string("{{") + words[k] + "}}";
    }
    return s;
}

void make_cmdline(int argc, char **argv) {
    program_cmdline = strdup(masked_cmdline(argc, argv).c_str());
}

static void append_argv2(const char *word) {
    argv2[argc2++] = strdup(word);
    if (argc2 > ARGV2_SLOTS - 1) {
        fprintf(stderr, "too many rcfile options\n");
        exit(1);
    }
}

static FILE *open_rc_file(StartupState &st) {
    rc_rcfile = strdup("");
    if (rc_norc) return nullptr;
    if (st.rc_file_arg) {
        free(rc_rcfile);
        rc_rcfile = strdup(st.rc_file_arg);
        FILE *fp = fopen(rc_rcfile, "r");
        if (!fp) {
            fprintf(stderr, "could not open rcfile: %s\n", rc_rcfile);
            perror("fopen");
            exit(1);
        }
        return fp;
    }
    char *home = get_home_dir();
    if (!home) return nullptr;
    std::string path(home, strnlen(home, 500));
    free(home);
    path += "/.tavelorc";
    FILE *fp = fopen(path.c_str(), "r");
    if (fp) {
        free(rc_rcfile);
        rc_rcfile = strdup(path.c_str());
        rc_rcfile_default = 1;
    }
    return fp;
}

static void read_rc_file(FILE *fp, int argc, char **argv) {
    struct stat sb;
    if (fstat(fileno(fp), &sb) != 0) {
        fprintf(stderr, "problem with %s\n", rc_rcfile);
        perror("fstat");
        exit(1);
    }
    size_t accum = static_cast<size_t>(sb.st_size) + 1;
    if (accum < 1024) accum = 1024;
    RcResult r = read_rc_words(fp, accum);
    fclose(fp);
    if (r.kind == RcResult::Invalid) {
        fputs(r.message.c_str(), stderr);
        exit(1);
    }
    for (const auto &w : r.words) append_argv2(w.c_str());
    if (r.kind == RcResult::LoopWord) {
        check_loop_mode(argc, argv, 1);
        exit(0);
    }
}

void build_argument_list(int argc, char **argv, StartupState &st) {
    FILE *fp = open_rc_file(st);
    argv2 = static_cast<char **>(calloc(ARGV2_SLOTS, sizeof(char *)));
    argc2 = 0;
    append_argv2(argv[0]);
    if (fp) read_rc_file(fp, argc, argv);
    for (int k = 1; k < argc; k++) append_argv2(argv[k]);
    wipe_secret_args(argc, argv);
    run_early_passes();
}

void run_early_passes() {
    for (int k = 1; k < argc2; k++) {
        const char *w = fold_dashes(argv2[k]);
        bool ssldir = !strcmp(w, "-ssldir"), env = !strcmp(w, "-env");
        if (!ssldir && !env) continue;
        if (k + 1 >= argc2) {
            fprintf(stderr, "not enough arguments for: %s\n", w);
            exit(1);
        }
        const char *v = argv2[++k];
        if (ssldir) {
            ssl_certs_dir = strdup(v);
            continue;
        }
        const char *eq = strchr(v, '=');
        if (!eq) {
            fprintf(stderr, "no -env '=' found: %s\n", v);
            exit(1);
        }
        std::string name(v, eq - v);
        set_env(name.c_str(), eq + 1);
    }
}
