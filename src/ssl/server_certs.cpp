// The certificate tree (~/.vnc/certs or -ssldir) and what a TLS front end
// needs from it: openssl(1), self-signed server certificates made for one
// run or saved for later runs, the saved certificate named by "SAVE...",
// and the bundle of trusted viewer certificates for -sslverify.

#include "ssl/ssl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "ssl/handles.h"

using namespace ssl_handles;

namespace ssl_handles {

// Runs path through execv, which does no PATH search, so the caller passes a full name and repeats
// it as argv[0]. The result is -1 when fork fails; otherwise it is a wait status, which
// create_tmp_pem decodes with WIFEXITED and WEXITSTATUS. A program that cannot be started shows up
// as exit status 1.
int run_program(const std::string &path, const std::vector<std::string> &argv, ChildFds fds) {
    std::vector<char *> args;
    // The pointers refer to the strings inside argv, so argv must stay alive and unchanged until
    // execv has taken its copy.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Text still buffered here would otherwise come out after whatever the child prints.
    fflush(stdout);
    fflush(stderr);
    Child child(fork());
    if (child.pid() < 0) return -1;
    if (child.pid() == 0) {
        switch (fds) {
        case ChildFds::None:
            // The program starts without any standard streams and without the server's sockets, as
            // far as descriptors below 256 go.
            for (int fd = 0; fd < 256; fd++) close(fd);
            break;
        case ChildFds::StderrOnly:
            for (int fd = 0; fd < 256; fd++) {
                if (fd != 2) close(fd);
            }
            break;
        case ChildFds::Output: {
            int null = open("/dev/null", O_RDONLY);
            // Descriptor 0 becomes /dev/null so that the program cannot read the terminal or,
            // under -inetd, the viewer's connection. Standard output is that connection too in
            // this case, hence the switch to standard error. The loop below then closes the extra
            // descriptor that open returned.
            if (null >= 0) dup2(null, 0);
            if (inetd) dup2(2, 1);
            for (int fd = 3; fd < 256; fd++) close(fd);
            break;
        }
        }
        execv(path.c_str(), args.data());
        // _exit skips the exit handlers and stdio buffers copied from the server, which must not
        // run or be flushed a second time in the child.
        _exit(1);
    }
    return child.wait();
}

// Copies the first certificate of a PEM file, markers included, and stops at its END line. Nothing
// is written when the file cannot be opened or holds no certificate.
void copy_cert_lines(const char *pem, FILE *to) {
    UniqueFile in(fopen(pem, "r"));
    if (!in) return;
    char line[1024];
    bool inside = false;
    while (fgets(line, sizeof(line), in.get())) {
        if (strstr(line, "BEGIN CERTIFICATE")) inside = true;
        // Tested before the write, so a key header that turns up inside an unfinished certificate
        // block ends the copy unprinted. Key lines ahead of the certificate are skipped because
        // inside is still false.
        if (inside && strstr(line, "PRIVATE KEY")) break;
        if (inside) fputs(line, to);
        if (strstr(line, "END CERTIFICATE")) break;
    }
}

}  // namespace ssl_handles

namespace {

// Follows symbolic links, so a dangling link counts as absent, while a directory counts as
// present.
bool exists(const std::string &p) {
    struct stat sb;
    return stat(p.c_str(), &sb) == 0;
}

// Makes a directory of the tree unless it is there; false (logged) when it
// cannot be made or is something else.
bool ensure_dir(const std::string &path, mode_t mode) {
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0) {
        // A directory that is already there keeps its permissions; mode matters only for one made
        // below, where the umask narrows it further.
        if (S_ISDIR(sb.st_mode)) return true;
        rfbLog("not a directory: %s\n", path.c_str());
        return false;
    }
    rfbLog("creating dir: %s\n", path.c_str());
    if (mkdir(path.c_str(), mode) != 0) {
        rfbLog("could not create directory %s\n", path.c_str());
        rfbLogPerror("mkdir");
        return false;
    }
    return true;
}

// Builds the configuration for "openssl req". The six values must come in the order of keys, which
// is also the order of the prompts in create_tmp_pem. The encrypt_key setting does not lead to an
// encrypted key, because the command line there carries -nodes.
std::string self_signed_config(const std::string (&v)[6]) {
    std::string c = "[ req ]\n"
                    "prompt = no\n"
                    "default_bits = 2048\n"
                    "encrypt_key = yes\n"
                    "distinguished_name = req_dn\n"
                    "x509_extensions = cert_type\n"
                    "\n"
                    "[ req_dn ]\n";
    const char *keys[6] = {"countryName",      "localityName", "organizationalUnitName",
                           "organizationName", "commonName",   "emailAddress"};
    for (int i = 0; i < 6; i++) c += std::string(keys[i]) + "=" + v[i] + "\n";
    c += "\n"
         "[ cert_type ]\n"
         "nsCertType = server\n";
    return c;
}

// A stream on a fresh mkstemp file; the template is replaced by its name.
UniqueFile make_temp(std::string &tmpl) {
    // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkstemp(buf.data());
    if (fd < 0) return nullptr;
    tmpl = buf.data();
    FILE *f = fdopen(fd, "w");
    if (!f) {
        close(fd);
        unlink(tmpl.c_str());
    }
    return UniqueFile(f);
}

void could_not_open(const std::string &path) {
    rfbLog("could not open: %s\n", path.c_str());
    rfbLogPerror("fopen");
}

// Splits the saved copy of a new certificate: the whole file (key
// included) to the destination, the certificate lines also to the ".crt"
// file beside it and, unless quiet, to standard error.
bool save_certificate(const std::string &made, const std::string &dest) {
    std::string crt = dest;
    size_t slash = crt.rfind('/');
    // The search starts at the last slash, so a ".pem" in a directory name is left alone:
    // "/a.pem/server-x.pem" gives "/a.pem/server-x.crt". A name without a slash or without ".pem"
    // is refused before any file is made.
    size_t ext = slash == std::string::npos ? std::string::npos : crt.find(".pem", slash);
    if (ext == std::string::npos) {
        could_not_open(crt);
        return false;
    }
    crt.replace(ext, 4, ".crt");
    // This file receives certificate lines only and gets ordinary permissions. The destination
    // also holds the key and therefore goes through open_private_file.
    UniqueFile crt_out(fopen(crt.c_str(), "w"));
    if (!crt_out) {
        could_not_open(crt);
        return false;
    }
    int fd = open_private_file(dest.c_str());
    UniqueFile dest_out(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!dest_out) {
        if (fd >= 0) close(fd);
        could_not_open(dest);
        return false;
    }
    UniqueFile in(fopen(made.c_str(), "r"));
    if (!in) {
        could_not_open(made);
        // get_saved_pem tests only whether the file exists, so an empty destination left here
        // would be taken for a saved certificate on the next run.
        unlink(dest.c_str());
        unlink(crt.c_str());
        return false;
    }
    char line[1024];
    bool inside = false;
    while (fgets(line, sizeof(line), in.get())) {
        fputs(line, dest_out.get());
        // Set before the writes and cleared after them, so both marker lines are copied. Unlike
        // copy_cert_lines, the loop runs to the end of the file, since the destination needs the
        // key wherever it stands.
        if (strstr(line, "BEGIN CERTIFICATE")) inside = true;
        if (inside) {
            fputs(line, crt_out.get());
            if (!quiet) fputs(line, stderr);
        }
        if (strstr(line, "END CERTIFICATE")) inside = false;
    }
    return true;
}

const char *const kSelfSignedWarning[] = {
    "This will NOT prevent Man-In-The-Middle attacks UNLESS you\n",
    "get the certificate information to the VNC viewers SSL\n",
    "tunnel configuration or you take the extra steps to sign it\n",
    "with a CA key. However, it will prevent passive network\n",
    "sniffing.\n",
    "\n",
    "The cert inside -----BEGIN CERTIFICATE-----\n",
    "                           ....\n",
    "                -----END CERTIFICATE-----\n",
    "printed below may be used on the VNC viewer-side to\n",
    "authenticate this server for this session.  See the -ssl\n",
    "help output and the FAQ for how to create a permanent\n",
    "server certificate.\n",
    "\n",
};

// The saved-certificate keywords, matched as prefixes in this order.
struct SaveKeyword {
    const char *word;
    int prompt;
    bool no_passphrase;
};
// "SAVE" has to stay last because it is a prefix of the other two. Placed first, it would match
// "SAVE_PROMPT" and leave "_PROMPT" as part of the file name.
const SaveKeyword kSaveKeywords[] = {
    {"SAVE_PROMPT", 1, false},
    {"SAVE_NOPROMPT", 0, true},
    {"SAVE", 0, false},
};

[[noreturn]] void invalid_save_string(const char *shown) {
    rfbLog("get_saved_pem: invalid save string: %s\n", shown);
    clean_up_exit(1);
}

}  // namespace

int open_private_file(const char *path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the key
    // is not written to the link's target. O_CLOEXEC keeps the descriptor out of programs started
    // later.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // A file that was already there keeps its old mode through O_CREAT:
    // narrow it before a single byte of the key goes in.
    if (fchmod(fd, 0600) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The root is cdir if given, then -ssldir, then ~/.vnc/certs. Missing directories are made on the
// way. Both results are separate allocations that the caller frees, and *tmp_dir is set only on
// success.
char *get_Cert_dir(const char *cdir, char **tmp_dir) {
    std::string root;
    if (cdir) {
        root = cdir;
    } else if (ssl_certs_dir) {
        root = ssl_certs_dir;
    } else {
        char *h = get_home_dir();
        if (!h) return nullptr;
        std::string home = h;
        free(h);
        // mkdir makes one level at a time, so parents come before children. A root from cdir or
        // -ssldir gets no such help: its parent directory must already exist.
        for (const char *suffix : {"/.vnc", "/.vnc/certs", "/.vnc/certs/CA"}) {
            if (!ensure_dir(home + suffix, 0755)) return nullptr;
        }
        root = home + "/.vnc/certs";
    }
    struct Sub {
        const char *suffix;
        mode_t mode;
    };
    // The empty suffix is the root itself and must come first. "/tmp" is closed to other users;
    // get_ssl_verify_file builds its bundles there.
    const Sub subs[] = {{"", 0755}, {"/CA", 0755}, {"/tmp", 0700}};
    for (const auto &s : subs) {
        if (!ensure_dir(root + s.suffix, s.mode)) return nullptr;
    }
    if (tmp_dir) *tmp_dir = strdup((root + "/tmp").c_str());
    return strdup(root.c_str());
}

// Tries the directories of PATH first and then the fixed list. With PATH=/opt/bin the candidates
// are /opt/bin/openssl, /usr/bin/openssl and so on; the first one that exists and is not a
// directory is returned as a new string.
char *find_openssl_bin() {
    const char *path = getenv("PATH");
    const char *extra = ":/usr/bin:/bin:/usr/sbin:/usr/local/bin:/usr/local/sbin:/usr/sfw/bin";
    if (!path) {
        fprintf(stderr, "could not find openssl(1) program in PATH. (null)\n");
        return nullptr;
    }
    std::string list = std::string(path) + extra;
    size_t start = 0;
    // The last entry has no colon after it, so colon becomes list.size() and start then passes the
    // end, which stops the loop.
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        std::string candidate = list.substr(start, colon - start) + "/openssl";
        struct stat sb;
        if (stat(candidate.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) return strdup(candidate.c_str());
        start = colon + 1;
    }
    fprintf(stderr, "could not find openssl(1) program in PATH.\n");
    fprintf(stderr, "PATH=%s\n", path);
    fprintf(stderr, "(also checked: %s)\n", extra);
    return nullptr;
}

// Asks on standard error and reads one line from standard input. An empty or blank reply yields a
// copy of the default *in, which itself stays untouched and owned by the caller. End of input ends
// the program.
char *get_input(const char *tag, char **in) {
    if (!tag || !in || !*in) return nullptr;
    fprintf(stderr, "%s:\n     [%s] ", tag, *in);
    fflush(stderr);
    char line[1024];
    if (!fgets(line, sizeof(line), stdin)) {
        rfbLog("could not read stdin!\n");
        rfbLogPerror("fgets");
        clean_up_exit(1);
    }
    if (char *nl = strrchr(line, '\n')) *nl = '\0';
    const char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '\0') return strdup(*in);
    return strdup(line);
}

// With a path, makes a 365-day certificate, saves it there and returns a copy of path. With
// nullptr, makes a 30-day one and returns the name of a file in /tmp holding both key and
// certificate. Failures return nullptr; only a failed read at a prompt ends the program.
char *create_tmp_pem(const char *path, int prompt) {
    struct utsname ut = UT;
    if (!ut.sysname[0]) uname(&ut);  // openssl refuses an empty field
    std::string v[6];
    v[0] = "AU";
    v[1] = ut.sysname;
    char buf[1100];
    snprintf(buf, sizeof(buf), "%s-%f", ut.nodename, dnow());
    v[2] = buf;
    v[3] = "tavelo";
    snprintf(buf, sizeof(buf), path ? "tavelo-SELF-SIGNED-CERT-%d" : "tavelo-SELF-SIGNED-TEMPORARY-CERT-%d",
             static_cast<int>(getpid()));
    v[4] = buf;
    v[5] = "tavelo@server.nowhere";
    for (auto &s : v) {
        // 1023 characters is also the longest reply that get_input can read into its 1024-byte
        // buffer.
        if (s.size() > 1023) s.resize(1023);
    }

    if (no_external_cmds || !cmd_ok("ssl")) {
        rfbLog("create_tmp_pem: cannot run external commands.\n");
        return nullptr;
    }
    rfbLog("\n");
    rfbLog(path ? "Creating a self-signed PEM certificate...\n"
                : "Creating a temporary, self-signed PEM certificate...\n");
    rfbLog("\n");
    for (const char *line : kSelfSignedWarning) rfbLog("%s", line);

    char *bin = find_openssl_bin();
    if (!bin) return nullptr;
    std::string openssl = bin;
    free(bin);

    // Under -inetd standard input is the viewer's connection: nothing may be
    // asked there, so the defaults stand.
    if (prompt && !inetd) {
        fprintf(stderr, "\nReply to the following prompts to set your Certificate parameters.\n");
        fprintf(stderr, "(press Enter to accept the default in [...], or type in the value you want)\n\n");
        const char *labels[6] = {"CountryName",        "LocalityName", "OrganizationalUnitName",
                                 "OrganizationalName", "CommonName",   "EmailAddress"};
        for (int i = 0; i < 6; i++) {
            char *cur = strdup(v[i].c_str());
            char *got = get_input(labels[i], &cur);
            if (got) v[i] = got;
            free(got);
            free(cur);
            if (v[i].size() > 1023) v[i].resize(1023);
        }
    }

    std::string cnf_name = "/tmp/tavelo-cnf.XXXXXX";
    std::string pem_name = "/tmp/tavelo-pem.XXXXXX";
    UniqueFile cnf = make_temp(cnf_name);
    if (!cnf) return nullptr;
    // Must follow make_temp, which replaces the X's of the template with the real name.
    TempPath cnf_path(cnf_name);
    UniqueFile pem = make_temp(pem_name);
    if (!pem) return nullptr;
    TempPath pem_path(pem_name);
    std::string text = self_signed_config(v);
    bool written = fputs(text.c_str(), cnf.get()) >= 0;
    // fputs may only have filled the buffer, so a full disk can first show at fclose. Closing also
    // puts the whole configuration in the file before openssl reads it; release() prevents a
    // second close.
    if (fclose(cnf.release()) != 0) written = false;
    pem.reset();
    if (!written) return nullptr;

    // -out and -keyout name the same file, so key and certificate end up in one PEM file.
    int status = run_program(openssl,
                             {openssl, "req", "-new", "-x509", "-nodes", "-days", path ? "365" : "30",
                              "-config", cnf_name, "-out", pem_name, "-keyout", pem_name},
                             ChildFds::None);
    // Covers a failed fork, death by a signal and any nonzero exit, including the 1 from a failed
    // execv.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return nullptr;

    if (path && !save_certificate(pem_name, path)) return nullptr;

    char *again = find_openssl_bin();
    std::string shower = again ? again : "openssl";
    free(again);
    fprintf(stderr, "\n");
    // The status is ignored: the certificate is already made, and this only displays it.
    run_program(shower, {shower, "x509", "-text", "-in", pem_name}, ChildFds::Output);
    fprintf(stderr, "\n");

    if (path) return strdup(path);
    // The caller goes on using this file, hence keep(). A saved certificate, returned above, has
    // its own copy, and the temporary one is left to pem_path.
    return strdup(pem_path.keep().c_str());
}

// Turns a save string into a file of the certificate tree. "SAVE" means server.pem, and
// "SAVE_PROMPT-web" leaves rest as "-web", giving server-web.pem. A missing file is created only
// if create is set, else the result is nullptr. A null or malformed string ends the program.
char *get_saved_pem(const char *string, int create) {
    if (!string) {
        rfbLog("get_saved_pem: save string is null.\n");
        clean_up_exit(1);
    }
    const SaveKeyword *kw = nullptr;
    for (const auto &k : kSaveKeywords) {
        if (!strncmp(string, k.word, strlen(k.word))) {
            kw = &k;
            break;
        }
    }
    if (!kw) invalid_save_string(string);
    const char *rest = string + strlen(kw->word);
    // Without a slash in rest, the name cannot lead out of the certificate directory.
    if (strchr(rest, '/')) invalid_save_string(rest);
    if (kw->no_passphrase) set_env("GENCERT_NOPROMPT", "1");

    char *tmp = nullptr;
    char *root = get_Cert_dir(nullptr, &tmp);
    if (!root) {
        rfbLog("get_saved_pem: could not find Cert dir.\n");
        clean_up_exit(1);
    }
    std::string path = std::string(root) + "/server" + rest + ".pem";
    free(root);
    free(tmp);

    if (!exists(path)) {
        if (!create) return nullptr;
        if (inetd || opts_bg) set_env("GENCERT_NOPROMPT", "1");
        char *made = create_tmp_pem(path.c_str(), kw->prompt);
        // A new saved key is offered a passphrase, except where nobody can
        // be asked (standard input is the viewer's under -inetd).
        if (made && !getenv("TAVELO_SSL_NO_PASSPHRASE") && !inetd && !opts_bg) sslEncKey(made, 0);
        return made;
    }
    if (!quiet) {
        rfbLog("\n");
        rfbLog("Using SSL Certificate:\n");
        fprintf(stderr, "\n");
        // The saved file also holds the private key, so only its certificate lines may be shown.
        copy_cert_lines(path.c_str(), stderr);
        fprintf(stderr, "\n");
    }
    return strdup(path.c_str());
}

// Returns 1 on success and 0, logged, on failure. The output stays open at its new end, so
// repeated calls join files one after another.
int appendfile(FILE *out, const char *infile) {
    if (!infile) {
        rfbLog("appendfile: null infile.\n");
        return 0;
    }
    if (!out) {
        rfbLog("appendfile: null out handle.\n");
        return 0;
    }
    UniqueFile in(fopen(infile, "r"));
    if (!in) {
        rfbLog("appendfile: %s\n", infile);
        rfbLogPerror("fopen");
        return 0;
    }
    char line[1024];
    while (fgets(line, sizeof(line), in.get())) fputs(line, out);
    return 1;
}

// Accepts the name of an existing file or a comma-separated list of "CA", "clients" and single
// client names, which it joins into one bundle in the tree's tmp directory. Any failure exits with
// status 1, so callers get no nullptr for a missing certificate.
char *get_ssl_verify_file(const char *str_in) {
    if (!str_in) {
        rfbLog("get_ssl_verify_file: no filename\n");
        exit(1);
    }
    // This test comes first, so a file called "CA" in the current directory takes precedence over
    // the keyword.
    if (exists(str_in)) return strdup(str_in);

    char *tmp = nullptr;
    char *r = get_Cert_dir(nullptr, &tmp);
    if (!r) {
        rfbLog("get_ssl_verify_file: invalid cert-dir.\n");
        exit(1);
    }
    std::string root = r, tmpdir = tmp;
    free(r);
    free(tmp);

    char name[4200];
    // The six X's must stay at the end of the name, because mkstemp rejects a template without
    // them.
    snprintf(name, sizeof(name), "%s/sslverify-tmp-load-%d.crts.XXXXXX", tmpdir.c_str(),
             static_cast<int>(getpid()));
    // mkstemp makes the bundle 0600, and it is written through that same
    // descriptor: it is never readable by others, not even for a moment.
    int fd = mkstemp(name);
    if (fd < 0) {
        rfbLog("get_ssl_verify_file: %s\n", name);
        rfbLogPerror("mkstemp");
        exit(1);
    }
    UniqueFile out(fdopen(fd, "w"));
    if (!out) {
        close(fd);
        rfbLog("get_ssl_verify_file: %s\n", name);
        rfbLogPerror("fopen");
        exit(1);
    }
    std::string bundle = name;
    // exit does not destroy local objects, so the half-written bundle is closed and removed by
    // hand. It does not return, and the code after each call relies on that.
    auto fail = [&]() {
        out.reset();
        unlink(bundle.c_str());
        exit(1);
    };
    int count = 0;
    auto add = [&](const std::string &file) {
        if (!appendfile(out.get(), file.c_str())) fail();
        rfbLog("sslverify: loaded %s\n", file.c_str());
        count++;
    };

    std::string list = str_in;
    size_t start = 0;
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        // Advanced before the empty-item test; otherwise the continue would examine the same item
        // forever. "CA,,bob" thus yields "CA" and "bob".
        start = comma + 1;
        if (item.empty()) continue;
        if (item == "CA") {
            add(root + "/CA/cacert.pem");
        } else if (item == "clients") {
            std::string dir = root + "/clients";
            DIR *d = opendir(dir.c_str());
            if (!d) {
                rfbLog("get_ssl_verify_file: %s\n", dir.c_str());
                rfbLogPerror("opendir");
                fail();
            }
            std::vector<std::string> names;
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                size_t at = n.find(".crt");
                // The first ".crt" must also be the end of the name. "bob.crt" passes, as 3 + 4 is
                // its length 7; "bob.crt.old" does not, as its length is 11.
                if (at == std::string::npos || at + 4 != n.size() || n.size() > 512) continue;
                names.push_back(n);
            }
            closedir(d);
            for (const auto &n : names) add(dir + "/" + n);
        } else {
            if (item.size() > 512) fail();
            std::string with_ext = root + "/clients/" + item + ".crt";
            // "bob" means clients/bob.crt if that exists, otherwise clients/bob. If neither is
            // there, add ends the program.
            add(exists(with_ext) ? with_ext : root + "/clients/" + item);
        }
    }
    // Closed and checked before the name is handed out, so a bundle whose last write failed is
    // removed instead of being used with certificates cut off.
    if (fclose(out.release()) != 0) {
        unlink(bundle.c_str());
        exit(1);
    }
    rfbLog("sslverify: using %d client certs in\n", count);
    rfbLog("sslverify: %s\n", bundle.c_str());
    return strdup(bundle.c_str());
}
