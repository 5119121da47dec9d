// The external stunnel: it accepts TLS on the public VNC port and forwards
// plain data to the server library on an internal port.

#include "ssl/ssl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "ssl/handles.h"
#include "ssl/stunnel_parts.h"

using namespace ssl_handles;

// Builds the settings for a stunnel child process, starts it, and watches or stops it.
// setup_stunnel picks the port pairs and calls start_stunnel, which finds the program, settles the
// certificate files, asks the program its version, and forks. The child then execs stunnel with
// either a configuration text or version-3 arguments, both built before the fork. The parent keeps
// the child in the global stunnel_pid, where a value of 0 or less means no tunnel; check_stunnel
// and stop_stunnel act on that value. The server library's arguments are rewritten only after the
// tunnel has started.
std::string stunnel_config(const StunnelPorts &ports, const StunnelFiles &files, const std::string &listen_prefix) {
    std::string c = "foreground = yes\n"
                    "pid =\n"
                    "cert = " + files.pem + "\n";
    if (!files.crl.empty()) c += (files.crl_is_dir ? "CRLpath = " : "CRLfile = ") + files.crl + "\n";
    if (!files.verify.empty()) {
        c += (files.verify_is_dir ? "CApath = " : "CAfile = ") + files.verify + "\n";
        // Level 2 makes stunnel demand a peer certificate that checks out against the CA file or
        // directory named just above.
        c += "verify = 2\n";
    }
    // A leading semicolon is a comment in stunnel's syntax, so this line has no effect until the
    // semicolon is removed.
    c += ";debug = 7\n\n";
    // Lines above the first bracketed name are global or defaults for the services; accept and
    // connect have to follow a service header.
    c += "[tavelo_stunnel]\n";
    c += "accept = " + listen_prefix + std::to_string(ports.vnc) + "\n";
    c += "connect = " + std::to_string(ports.vnc_internal) + "\n";
    // Both HTTP ports must be set, because a service needs an accept side and a connect side.
    if (ports.http > 0 && ports.http_internal > 0) {
        c += "\n[tavelo_http]\n";
        c += "accept = " + listen_prefix + std::to_string(ports.http) + "\n";
        c += "connect = " + std::to_string(ports.http_internal) + "\n";
    }
    return c;
}

std::vector<std::string> stunnel3_args(const std::string &program, const StunnelPorts &ports,
                                       const StunnelFiles &files) {
    std::vector<std::string> a = {program, "-f", "-d", std::to_string(ports.vnc), "-r",
                                  std::to_string(ports.vnc_internal), "-P", "none", "-p", files.pem};
    if (!files.verify.empty()) {
        a.push_back(files.verify_is_dir ? "-a" : "-A");
        a.push_back(files.verify);
        a.push_back("-v");
        a.push_back("2");
    }
    return a;
}

int stunnel_major_version(const std::string &text) {
    for (size_t at = text.find("stunnel "); at != std::string::npos; at = text.find("stunnel ", at + 1)) {
        // The word must start the text, a line or a space-separated word, so a path such as
        // "/usr/bin/stunnel 5.1" is passed over and the search goes on.
        if (at > 0 && text[at - 1] != '\n' && text[at - 1] != ' ') continue;
        size_t p = at + 8;
        int major = 0;
        size_t digits = 0;
        // Reading at most four digits keeps the number far from int overflow. A longer run such as
        // "12345." stops in front of the 5, fails the dot test below, and is not taken as a
        // version.
        while (p < text.size() && isdigit(static_cast<unsigned char>(text[p])) && digits < 4) {
            major = major * 10 + (text[p] - '0');
            p++;
            digits++;
        }
        // The dot is required: "stunnel 5.68" gives 5, while "stunnel 5 on" gives nothing here and
        // the loop looks for a later match.
        if (digits > 0 && p < text.size() && text[p] == '.') return major;
    }
    return 0;
}

std::string find_stunnel_program(const char *path) {
    std::string list = path ? std::string(path) + ":/usr/sbin:/usr/local/sbin:/dist/sbin"
                            : std::string("/usr/sbin:/usr/local/sbin:/dist/sbin");
    size_t start = 0;
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        // The last entry has no colon, so the end of the list stands in for one. With "/bin:/sbin"
        // (10 characters) start goes 0, 5, 11, and 11 ends the loop.
        if (colon == std::string::npos) colon = list.size();
        std::string dir = list.substr(start, colon - start);
        start = colon + 1;
        for (const char *name : {"stunnel4", "stunnel"}) {
            std::string candidate = dir + "/" + name;
            struct stat sb;
            if (stat(candidate.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return candidate;
        }
    }
    return "";
}

// Later matches overwrite earlier ones, so "-rfbport 5901 -rfbport 5902" gives 5902. A word in
// last place has no value and is ignored, and a value that is not a number comes back as 0 through
// atoi, which is why callers test for more than 0.
int last_option_value(int argc, char **argv, const char *word) {
    int value = -1;
    if (!argv) return value;
    for (int i = 0; i + 1 < argc; i++) {
        if (argv[i] && argv[i + 1] && !strcmp(argv[i], word)) value = atoi(argv[i + 1]);
    }
    return value;
}

bool point_library_at(int port, int *argc, char **argv) {
    std::string p = std::to_string(port);
    for (int i = 0; i + 1 < *argc; i++) {
        if (argv[i] && argv[i + 1] && !strcmp(argv[i], "-rfbport")) {
            argv[i + 1] = strdup(p.c_str());
            return false;
        }
    }
    argv[(*argc)++] = strdup("-rfbport");
    argv[(*argc)++] = strdup(p.c_str());
    return true;
}

namespace {

bool is_dir(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

void sleep_ms(int ms) { usleep(static_cast<useconds_t>(ms) * 1000); }

// What the program prints for one argument, within a few seconds.
std::string program_says(const std::string &program, const char *arg) {
    int p[2];
    if (pipe(p) != 0) return "";
    UniqueFd rd(p[0]), wr(p[1]);
    fflush(stdout);
    fflush(stderr);
    Child child(fork());
    if (child.pid() < 0) return "";
    // The child must leave through execl or _exit, so that the destructors of the objects copied
    // by fork do not run in it.
    if (child.pid() == 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        dup2(wr.get(), 1);
        // Standard error joins the same pipe, so the version text is caught whichever stream the
        // program prints it on.
        dup2(wr.get(), 2);
        for (int fd = 3; fd < 256; fd++) close(fd);
        execl(program.c_str(), program.c_str(), arg, static_cast<char *>(nullptr));
        _exit(1);
    }
    // The parent has to drop its own write end, or read would never report end of file and the
    // loop would last until the deadline.
    wr.reset();
    std::string out;
    double until = dnow() + 5.0;
    char buf[512];
    // The size is tested before each read of up to 512 bytes, so the text can end slightly above
    // 16384. The time limit covers a program that keeps running without closing its output.
    while (out.size() < 16384 && dnow() < until) {
        struct pollfd pfd = {rd.get(), POLLIN, 0};
        int r = poll(&pfd, 1, 200);
        if (r < 0 && errno == EINTR) continue;
        // A poll timeout is no failure: every 200 ms the loop comes back to look at the deadline.
        if (r <= 0) continue;
        ssize_t n = read(rd.get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;  // the child is killed, if need be, and reaped by its owner
}

// The major version of the stunnel found: stunnel 4 and later know
// "-version", stunnel 3 "-V"; 0 when neither names one.
int stunnel_version_of(const std::string &program) {
    int v = stunnel_major_version(program_says(program, "-version"));
    if (v == 0) v = stunnel_major_version(program_says(program, "-V"));
    return v;
}

// When arg is given, msg serves as the format and must hold exactly one %s; without arg it is
// printed literally.
[[noreturn]] void stunnel_fatal(const char *msg, const char *arg = nullptr) {
    rfbLogEnable(1);
    if (arg) rfbLog(msg, arg);
    else rfbLog("%s", msg);
    clean_up_exit(1);
}

// In the child: the version-4 configuration goes into an anonymous file,
// handed to stunnel by its descriptor.
[[noreturn]] void exec_with_config(const std::string &program, const std::string &config) {
    FILE *f = tmpfile();
    if (!f) _exit(1);
    // The flush is needed because exec discards whatever still sits in the stdio buffer.
    if (fputs(config.c_str(), f) < 0 || fflush(f) != 0) _exit(1);
    int fd = fileno(f);
    // The file offset survives exec and stands at the end after writing; without the rewind
    // stunnel would read an empty configuration.
    if (lseek(fd, 0, SEEK_SET) != 0) _exit(1);
    if (getenv("STUNNEL_DEBUG")) {
        fprintf(stderr, "\nstunnel config contents:\n\n%s\n", config.c_str());
    }
    std::string fdnum = std::to_string(fd);
    execl(program.c_str(), program.c_str(), "-fd", fdnum.c_str(), static_cast<char *>(nullptr));
    _exit(1);
}

[[noreturn]] void exec_with_args(const std::vector<std::string> &args) {
    // The pointers refer to the strings inside args, which must stay alive and unchanged until
    // execv. The closing null marks the end of the list.
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(1);
}

}  // namespace

// Returns 1 with stunnel_pid set when the child is running after the start-up pauses, and 0 when
// no program is found, fork fails or the child has already ended. Problems with the certificate,
// verify or CRL files end the whole program instead. The call blocks for at least 750 ms once the
// child is forked.
int start_stunnel(int public_port, int internal_port, int http_port, int http_internal_port) {
    // Only one child is tracked, so an earlier one is stopped before its pid would be overwritten.
    stop_stunnel();

    std::string program = find_stunnel_program(getenv("PATH"));
    // STUNNEL_PROG replaces the search result without any test that the file exists.
    if (const char *p = getenv("STUNNEL_PROG")) program = p;
    if (program.empty()) return 0;

    if (no_external_cmds || !cmd_ok("stunnel")) {
        rfbLogEnable(1);
        rfbLog("start_stunnel: cannot run external commands in -nocmds mode:\n");
        rfbLog("   \"%s\"\n", program.c_str());
        rfbLog("   exiting.\n");
        clean_up_exit(1);
    }
    if (!quiet) {
        rfbLog("\n");
        rfbLog("starting ssl tunnel: %s  %d -> %d\n", program.c_str(), public_port, internal_port);
    }

    StunnelFiles files;
    bool temporary_pem = false;
    if (stunnel_pem && !strncmp(stunnel_pem, "SAVE", 4)) {
        char *saved = get_saved_pem(stunnel_pem, 1);
        if (!saved) stunnel_fatal("start_stunnel: could not create or open saved PEM.\n");
        files.pem = saved;
        free(saved);
    } else if (stunnel_pem) {
        files.pem = stunnel_pem;
    } else {
        char *made = create_tmp_pem(nullptr, 0);
        if (!made) stunnel_fatal("start_stunnel: could not create temporary, self-signed PEM.\n");
        files.pem = made;
        free(made);
        temporary_pem = true;
        if (getenv("TAVELO_SHOW_TMP_PEM")) {
            fprintf(stderr, "\n");
            UniqueFile in(fopen(files.pem.c_str(), "r"));
            if (in) appendfile(stderr, files.pem.c_str());
            fprintf(stderr, "\n");
        }
    }

    if (ssl_verify) {
        char *file = get_ssl_verify_file(ssl_verify);
        // The global takes over the resolved path, because the clean-up after the fork looks at
        // this name to recognise a temporary bundle.
        ssl_verify = file;
        if (!exists(ssl_verify)) stunnel_fatal("stunnel: %s does not exist.\n", ssl_verify);
        files.verify = ssl_verify;
        files.verify_is_dir = is_dir(files.verify);
    }
    if (ssl_crl) {
        if (!exists(ssl_crl)) stunnel_fatal("stunnel: %s does not exist.\n", ssl_crl);
        files.crl = ssl_crl;
        files.crl_is_dir = is_dir(files.crl);
    }

    // The command-line form suits stunnel 3 alone, and stunnel 4 and later
    // (Debian's stunnel4 is version 5) read only a configuration file: the
    // version of the program found decides, whichever option asked.
    int version = stunnel_version_of(program);
    // A detected version outranks the option: version 5 with use_stunnel 3 still gets a
    // configuration file. The option counts only when the version is unknown (0).
    bool version3 = version == 3 || (version == 0 && use_stunnel == 3);
    if (use_stunnel == 3 && !version3 && !quiet) {
        rfbLog("stunnel: %s is version %d: using a configuration file.\n", program.c_str(), version);
    }

    StunnelPorts ports{public_port, internal_port, http_port, http_internal_port};
    const char *listen = getenv("STUNNEL_LISTEN");
    std::string prefix = listen ? std::string(listen) + ":" : "";
    std::string config = stunnel_config(ports, files, prefix);
    std::vector<std::string> args3 = stunnel3_args(program, ports, files);

    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        stunnel_pid = 0;
        return 0;
    }
    if (pid == 0) {
        // Keeps the server's sockets and files out of stunnel. This must come before
        // exec_with_config, whose temporary file has to stay open across exec.
        for (int fd = 3; fd < 256; fd++) close(fd);
        if (version3) {
            if (!files.crl.empty()) {
                fprintf(stderr, "stunnel: stunnel3 does not support CRL. %s\n", files.crl.c_str());
                _exit(1);
            }
            exec_with_args(args3);
        }
        exec_with_config(program, config);
    }

    stunnel_pid = pid;
    sleep_ms(750);
    // Reaps a child that has already exited. As a zombie it would still answer signal 0, and the
    // kill test further down would take it for a running tunnel.
    waitpid(stunnel_pid, nullptr, WNOHANG);
    if (ssl_verify && strstr(ssl_verify, "/sslverify-tmp-load-")) {
        // stunnel has read the assembled bundle by now.
        sleep_ms(1000);
        unlink(ssl_verify);
    }
    if (temporary_pem) {
        // Stunnel opens the PEM by name, so the file must outlast its start-up. The pauses add up
        // to 2250 ms, or 3250 ms when a verify bundle was removed as well.
        sleep_ms(1500);
        unlink(files.pem.c_str());
    }
    if (kill(stunnel_pid, 0) != 0) {
        waitpid(stunnel_pid, nullptr, WNOHANG);
        stunnel_pid = 0;
        return 0;
    }
    if (!quiet) rfbLog("stunnel pid is: %d\n", static_cast<int>(stunnel_pid));
    return 1;
}

// Without argc and argv the ports come from the arguments and globals or from the search ranges,
// and no option list is rewritten. When a list is passed, it needs room for two more entries.
void setup_stunnel(int port, int *argc, char **argv) {
    auto failed = [] {
        rfbLogEnable(1);
        rfbLog("failed to start stunnel.\n");
        clean_up_exit(1);
    };
    bool have_list = argc && argv;
    int list_argc = have_list ? *argc : 0;
    char **list = have_list ? argv : nullptr;

    int pub = port;
    if (pub == 0) {
        int given = last_option_value(list_argc, list, "-rfbport");
        // An explicit port of 0 or less counts as not given and leads to the search.
        pub = given > 0 ? given : find_free_port(5900, 5999);
    }
    if (pub == 0) failed();

    // The public port may itself lie in the internal range: stunnel would
    // then be told to forward the port to itself.
    int internal = find_free_port(5950, 5999);
    // If pub is 5950 and the search also returns 5950, the second search covers 5951 to 5999. With
    // pub at 5999 nothing is left above it, so the result is 0 and the start fails.
    if (internal == pub) internal = pub < 5999 ? find_free_port(pub + 1, 5999) : 0;
    if (internal == 0) failed();

    int hpub = 0, hinternal = 0;
    if (https_port_num > 0) {
        hpub = https_port_num;
    } else {
        int given = last_option_value(list_argc, list, "-httpport");
        if (given > 0) hpub = given;
        else if (http_try_it) {
            // The HTTP port is sought in the hundred ports below the VNC port: for 5900 that is
            // 5800 to 5899.
            hpub = find_free_port(pub - 100, pub - 1);
            if (hpub == 0) failed();
        }
    }
    if (hpub > 0) {
        hinternal = find_free_port(5850, 5899);
        if (hinternal == hpub) hinternal = hpub < 5899 ? find_free_port(hpub + 1, 5899) : 0;
        if (hinternal == 0) failed();
        stunnel_http_port = hpub;
    }

    if (!start_stunnel(pub, internal, hpub, hinternal)) failed();

    if (have_list && point_library_at(internal, argc, argv)) {
        got_rfbport = 1;
        got_rfbport_val = internal;
    }
    stunnel_port = pub;
    ssl_initialized = 1;
}

// Asks with SIGTERM, allows 150 ms, then forces the end with SIGKILL. WNOHANG keeps the final reap
// from blocking, so the call takes about 200 ms, or returns at once when there is no child.
void stop_stunnel() {
    if (stunnel_pid <= 0) return;
    kill(stunnel_pid, SIGTERM);
    usleep(150 * 1000);
    kill(stunnel_pid, SIGKILL);
    usleep(50 * 1000);
    waitpid(stunnel_pid, nullptr, WNOHANG);
    stunnel_pid = 0;
}

void check_stunnel() {
    static time_t last_check = 0;
    time_t now = time(nullptr);
    // Limits the test to once in four seconds: after a check at second 100, calls up to 103 return
    // here and 104 checks again.
    if (now <= last_check + 3) return;
    last_check = now;
    if (stunnel_pid <= 0) return;
    // Reaping comes first, since a dead but unreaped child would still pass the kill test below.
    waitpid(stunnel_pid, nullptr, WNOHANG);
    if (kill(stunnel_pid, 0) == 0) return;
    waitpid(stunnel_pid, nullptr, WNOHANG);
    rfbLog("stunnel subprocess %d died.\n", static_cast<int>(stunnel_pid));
    // Cleared before leaving, so that a later stop_stunnel does not signal a pid that no longer
    // belongs to the child.
    stunnel_pid = 0;
    clean_up_exit(1);
}
