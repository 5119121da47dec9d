// The certificate tools: the two embedded scripts that drive openssl(1) to
// make a certificate authority and certificates, and the options that run,
// show or delete them.

#include "ssl/ssl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "ssl/cert_tools.h"
#include "ssl/handles.h"

using namespace ssl_handles;

namespace {

using EnvList = std::vector<std::pair<std::string, std::string>>;

bool exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

bool same_word(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

void print_separator() {
    for (int i = 0; i < 54; i++) fputc('=', stdout);
    fputc('\n', stdout);
}

// The openssl(1) program, or the end of the program with status 1.
std::string openssl_or_exit() {
    char *bin = find_openssl_bin();
    if (!bin || !bin[0]) {
        free(bin);
        exit(1);
    }
    std::string s = bin;
    free(bin);
    return s;
}

// The script file is made with mkstemp, so it is the caller's own (mode
// 0600) and never one that somebody else put at a guessable name.
std::string write_script(const std::string &tmpl, const char *text) {
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        rfbLog("could not open: %s\n", tmpl.c_str());
        rfbLogPerror("fopen");
        return "";
    }
    UniqueFile f(fdopen(fd, "w"));
    if (!f) {
        close(fd);
        unlink(name.data());
        rfbLog("could not open: %s\n", name.data());
        rfbLogPerror("fopen");
        return "";
    }
    bool ok = fputs(text, f.get()) >= 0;
    if (fclose(f.release()) != 0) ok = false;
    if (!ok) {
        rfbLog("could not write: %s\n", name.data());
        unlink(name.data());
        return "";
    }
    return name.data();
}

// Runs a script with /bin/sh, given as an argument of its own, with these
// variables added to the environment of the shell only; its exit status
// (1 when it could not run or was ended by a signal).
int run_script(const std::string &script, const EnvList &env) {
    fflush(stdout);
    fflush(stderr);
    // Like system(): an interrupt at the terminal is the script's to handle,
    // and the program waits to clean up after it.
    struct sigaction ign {}, old_int {}, old_quit {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    Child child(fork());
    if (child.pid() == 0) {
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const char *argv[] = {"/bin/sh", script.c_str(), nullptr};
        execv("/bin/sh", const_cast<char **>(argv));
        _exit(127);
    }
    int status = child.pid() < 0 ? -1 : child.wait();
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    if (status < 0 || !WIFEXITED(status)) return 1;
    return WEXITSTATUS(status);
}

// Writes a script from its text into a private file of the template, runs
// it and deletes it; the script's status, or 1 when it could not be written.
int run_script_text(const std::string &tmpl, const char *text, const EnvList &env) {
    std::string path = write_script(tmpl, text);
    if (path.empty()) return 1;
    TempPath owned(path);
    return run_script(path, env);
}

// The root of the tree and its tmp directory, or the end with status 1.
std::string cert_root(const char *cdir, std::string *tmp) {
    char *t = nullptr;
    char *r = get_Cert_dir(cdir, &t);
    if (!r) {
        free(t);
        return "";
    }
    std::string root = r;
    if (tmp) *tmp = t ? t : "";
    free(r);
    free(t);
    return root;
}

// The certificate lines of a PEM file: each BEGIN ... END CERTIFICATE block.
bool read_cert_lines(const std::string &path, std::string *lines) {
    UniqueFile in(fopen(path.c_str(), "r"));
    if (!in) return false;
    char buf[4096];
    bool inside = false;
    while (fgets(buf, sizeof buf, in.get())) {
        if (!strncmp(buf, "-----BEGIN CERTIFICATE-----", 27)) inside = true;
        if (inside) *lines += buf;
        if (!strncmp(buf, "-----END CERTIFICATE-----", 25)) inside = false;
    }
    return true;
}

int count_cert_markers(FILE *in) {
    char buf[4096];
    int n = 0;
    while (fgets(buf, sizeof buf, in)) {
        if (!strncmp(buf, "-----BEGIN CERTIFICATE-----", 27) || !strncmp(buf, "-----END CERTIFICATE-----", 25)) n++;
    }
    return n;
}

[[noreturn]] void fopen_failed(const std::string &path) {
    rfbLog("sslEncKey: %s\n", path.c_str());
    rfbLogPerror("fopen");
    exit(1);
}

// -sslCertInfo LIST, LS, ALL, LL and LISTL: the tree's certificate files,
// found by find(1). The root goes inside single quotes and the program's
// path too, so neither can be read by the shell as anything but a word.
int list_tree(const std::string &root, CertListing kind) {
    std::string prog = program_name ? program_name : "";
    if (prog.empty() || prog.find(' ') != std::string::npos || prog.find('\'') != std::string::npos) {
        fprintf(stderr, "bad program name.\n");
        exit(1);
    }
    std::string cmd = cert_listing_command(root, prog, kind);
    if (cmd.empty()) {
        fprintf(stderr, "bad certdir char: %s\n", root.c_str());
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    int status = system(cmd.c_str());
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

std::string cert_listing_command(const std::string &root, const std::string &program, CertListing kind) {
    if (root.find('\'') != std::string::npos) return "";
    std::string cmd = "find '" + root + "' | egrep '/(CA|tmp|clients)$|\\.(crt|pem|key|req)$' | grep -v CA/newcerts";
    switch (kind) {
    case CertListing::Names:
        break;
    case CertListing::Long:
        cmd += " | xargs ls -ld ";
        break;
    case CertListing::All:
        cmd += " | egrep -v 'private/cakey.pem|(CA|tmp|clients)$' | xargs -n1 '" + program + "' -ssldir '" + root +
               "' -sslCertInfo 2>&1 ";
        break;
    }
    return cmd;
}

// The candidates tried for a certificate name that is not a file: the name
// as given, then with the endings that the mode can use, in the root, its
// clients directory and as a named server certificate.
std::string find_cert_file(const std::string &root, const std::string &name, int mode) {
    struct Candidate {
        const char *format;
        bool info, encrypt, remove;
    };
    static const Candidate kCandidates[] = {
        {"%s/%s", true, true, true},           {"%s/%s.crt", true, false, true},
        {"%s/%s.pem", true, true, true},       {"%s/%s.req", false, false, true},
        {"%s/%s.key", false, false, true},     {"%s/clients/%s", true, true, true},
        {"%s/clients/%s.crt", true, false, true}, {"%s/clients/%s.pem", true, true, true},
        {"%s/clients/%s.req", false, false, true}, {"%s/clients/%s.key", false, false, true},
        {"%s/server-%s", true, true, true},    {"%s/server-%s.crt", true, false, true},
        {"%s/server-%s.pem", true, true, true}, {"%s/server-%s.req", false, false, true},
        {"%s/server-%s.key", false, false, true},
    };
    if (exists(name)) return name;
    if (name.find("client") == std::string::npos && name.find('/') != std::string::npos) return "";
    for (const Candidate &c : kCandidates) {
        bool applies = mode == 0 ? c.encrypt : mode == 1 ? c.info : c.remove;
        if (!applies) continue;
        std::vector<char> buf(root.size() + name.size() + 32);
        snprintf(buf.data(), buf.size(), c.format, root.c_str(), name.c_str());
        if (exists(buf.data())) return buf.data();
    }
    return "";
}

std::string gencert_name(const char *nm) {
    if (!nm || !strcmp(nm, "SAVE")) return "";
    if (!strncmp(nm, "SAVE-", 5)) return nm + 5;
    return nm;
}

char *getsslscript(const char *cdir, const char *name, const char *script) {
    std::string openssl = openssl_or_exit();
    if (!name || !script) exit(1);
    std::string tmp;
    std::string root = cert_root(cdir, &tmp);
    if (root.empty()) exit(1);
    std::string path = write_script(tmp + "/" + name + "." + std::to_string(getpid()) + ".XXXXXX", script);
    if (path.empty()) exit(1);
    rfbLog("Using openssl:   %s\n", openssl.c_str());
    rfbLog("Using certs dir: %s\n", root.c_str());
    fprintf(stderr, "\n");
    set_env("BASE_DIR", root.c_str());
    set_env("OPENSSL", openssl.c_str());
    return strdup(path.c_str());
}

void sslScripts() {
    print_separator();
    fputs("genCA script for '-sslGenCA':\n\n", stdout);
    fputs(genCA, stdout);
    fputc('\n', stdout);
    print_separator();
    fputs("genCert script for '-sslGenCert', etc.:\n\n", stdout);
    fputs(genCert, stdout);
    fputc('\n', stdout);
}

int sslGenCA(char *cdir) {
    char *script = getsslscript(cdir, "genca", genCA);
    TempPath owned(script);
    free(script);
    return run_script(owned.path(), {});
}

int sslGenCert(char *ty, char *nm) {
    char *script = getsslscript(nullptr, "gencert", genCert);
    TempPath owned(script);
    free(script);
    return run_script(owned.path(), {{"TYPE", ty ? ty : ""}, {"NAME", gencert_name(nm)}});
}

int sslEncKey(char *path, int mode) {
    static int depth = 0;
    if (depth > 0 || !path) return 0;
    struct Depth {
        Depth() { depth++; }
        ~Depth() { depth--; }
    } guard;

    std::string openssl = openssl_or_exit();
    std::string root = cert_root(nullptr, nullptr);
    if (root.empty()) {
        fprintf(stderr, "could not find Cert dir\n");
        exit(1);
    }
    const std::string tmpl = "/tmp/tavelo-tmp.XXXXXX";
    EnvList env = {{"BASE_DIR", root}, {"OPENSSL", openssl}, {"TYPE", "server"}};

    std::string name = path;
    bool long_listing = same_word(path, "LL") || same_word(path, "LISTL");
    if (long_listing) name = "LIST";

    std::string file;
    if (!strncmp(name.c_str(), "SAVE", 4)) {
        char *saved = get_saved_pem(name.c_str(), 0);
        if (!saved) {
            fprintf(stderr, "could not find saved pem matching: %s\n", name.c_str());
            exit(1);
        }
        file = saved;
        free(saved);
    } else if (name == "CA") {
        file = root + "/CA/cacert.pem";
    } else if (mode == 1 && (same_word(name.c_str(), "LIST") || same_word(name.c_str(), "LS") ||
                             same_word(name.c_str(), "ALL"))) {
        CertListing kind = long_listing ? CertListing::Long
                           : same_word(name.c_str(), "ALL") ? CertListing::All
                                                            : CertListing::Names;
        return list_tree(root, kind);
    } else if (mode == 1 && (same_word(name.c_str(), "HASHON") || same_word(name.c_str(), "HASHOFF"))) {
        env.emplace_back(same_word(name.c_str(), "HASHON") ? "HASHON" : "HASHOFF", "1");
        return run_script_text(tmpl, genCert, env);
    } else {
        file = name;
    }

    std::string found = find_cert_file(root, file, mode);
    if (found.empty()) {
        errno = ENOENT;
        rfbLog("sslEncKey: %s\n", file.c_str());
        rfbLogPerror("stat");
        exit(1);
    }
    file = found;

    // Rewriting the key keeps only the key: the certificate that shared the
    // file is kept aside to be put back behind it.
    std::string cert_lines;
    if ((mode == 0 || mode == 2) && !read_cert_lines(file, &cert_lines)) fopen_failed(file);

    static const char *const kModeVariable[] = {"ENCRYPT_ONLY", "INFO_ONLY", "DELETE_ONLY"};
    env[0].second = "/no/such/dir";
    env.emplace_back(kModeVariable[mode < 0 || mode > 2 ? 0 : mode], file);
    int status = run_script_text(tmpl, genCert, env);

    if (mode == 0 && !cert_lines.empty()) {
        UniqueFile in(fopen(file.c_str(), "r"));
        if (!in) fopen_failed(file);
        if (count_cert_markers(in.get()) <= 1) {
            in.reset();
            UniqueFile out(fopen(file.c_str(), "a"));
            if (!out) fopen_failed(file);
            fputs(cert_lines.c_str(), out.get());
        }
    }
    return status;
}
