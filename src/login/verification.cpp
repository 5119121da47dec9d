// Checks of a Unix user name and password: su on a pseudo-terminal, the
// password database with crypt, or an external command.

#include "login/login.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connections/connections.h"
#include "core/core.h"

namespace {

// A refused password costs this long before the next try, so that a viewer
// cannot run through a list of guesses at the speed of the check itself.
constexpr unsigned kRefusalPauseSec = 3;

// Name of the slave device of the pseudo-terminal opened last.
char slave_str[256];

bool is_portable_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

// The checks every method makes before anything uses the name or password.
bool inputs_acceptable(char *user, char *pass) {
    if (!scheck(user, 100, "username") || !scheck(pass, 100, "password")) return false;
    if (!unix_user_ok(user)) return false;
    return unixpw_list_match(user) != 0;
}

// Returns the copy of pass without its trailing newline (the caller wipes it).
std::string without_newline(const char *pass) {
    std::string p = pass;
    if (!p.empty() && p.back() == '\n') p.pop_back();
    return p;
}

void wipe(std::string &s) {
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

// The command's standard input: the name, a newline, the password and a
// newline unless the password already ends in one.
std::string command_input(const char *user, const char *pass) {
    std::string in = user;
    in += '\n';
    in += pass;
    if (!strchr(pass, '\n')) in += '\n';
    return in;
}

bool command_accepted(const CommandResult &r) { return !r.signalled && r.status == 0; }

}  // namespace

int scheck(const char *str, int bound, const char *what) {
    if (!str) return 0;
    bool password = what && !strcmp(what, "password");
    for (int i = 0; i < bound; i++) {
        unsigned char c = static_cast<unsigned char>(str[i]);
        if (c == '\0') return 1;
        if (c == '\n' && password) continue;
        if (c < 0x20 || c > 0x7e) {
            rfbLog("scheck: invalid character in %s.\n", what);
            return 0;
        }
    }
    rfbLog("scheck: unterminated string in %s.\n", what);
    return 0;
}

int portable_user_name(const char *user) {
    if (!user || !*user || user[0] == '-') return 0;
    size_t n = 0;
    for (const char *p = user; *p; p++, n++) {
        if (n >= 32 || !is_portable_name_char(*p)) return 0;
    }
    return 1;
}

int unix_user_ok(const char *user) {
    return portable_user_name(user) && getpwnam(user) != nullptr;
}

int cmd_verify(char *user, char *pass) {
    if (!unixpw_cmd || !*unixpw_cmd || !user || !pass) return 0;
    if (!inputs_acceptable(user, pass)) return 0;
    if (unixpw_client) {
        if (auto *cd = static_cast<ClientData *>(unixpw_client->clientData)) {
            // The command learns the name as RFB_USERNAME.
            free(cd->username);
            cd->username = strdup(user);
        }
    }
    std::string input = command_input(user, pass);
    CommandResult r = run_user_command_result(unixpw_cmd, unixpw_client, "cmd_verify", &input[0],
                                              static_cast<int>(input.size()), nullptr);
    wipe(input);
    return command_accepted(r) ? 1 : 0;
}

int unixpw_cmd_run(char *user, char *pass, char *cmd, char *out, int *outlen) {
    if (!unixpw_cmd || !*unixpw_cmd || !user || !pass) return 0;
    if (!inputs_acceptable(user, pass)) return 0;
    FILE *output = tmpfile();
    if (!output) {
        rfbLog("unixpw_cmd_run tmpfile() failed.\n");
        clean_up_exit(1);
    }
    std::string input = command_input(user, pass);
    set_env("RFB_UNIXPW_CMD_RUN", cmd ? cmd : "");
    CommandResult r = run_user_command_result(unixpw_cmd, unixpw_client, "cmd_verify", &input[0],
                                              static_cast<int>(input.size()), output);
    set_env("RFB_UNIXPW_CMD_RUN", "");
    wipe(input);
    if (out && outlen && *outlen > 0) {
        rewind(output);
        size_t got = fread(out, 1, static_cast<size_t>(*outlen - 1), output);
        out[got] = '\0';
        *outlen = static_cast<int>(got);
    }
    fclose(output);
    return command_accepted(r) ? 1 : 0;
}

int crypt_verify(char *user, char *pass) {
    if (!inputs_acceptable(user, pass)) return 0;
    struct passwd *pw = getpwnam(user);
    if (!pw) return 0;
    std::string stored = pw->pw_passwd ? pw->pw_passwd : "";
    if (stored == "x" && geteuid() == 0) {
        // The hash lives in the shadow file, which only root can read.
        struct spwd *sp = getspnam(user);
        stored = sp && sp->sp_pwdp ? sp->sp_pwdp : "";
    }
    size_t len = strlen(pass);
    if (len && pass[len - 1] == '\n') pass[len - 1] = '\0';
    // An account without a hash never verifies, whatever was typed.
    if (stored.empty()) return 0;

    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char *hash = crypt_r(pass, stored.c_str(), &data);
    bool ok = hash && *hash && *hash != '*' && strlen(hash) == stored.size() &&
              CRYPTO_memcmp(hash, stored.data(), stored.size()) == 0;
    OPENSSL_cleanse(&data, sizeof data);
    wipe(stored);
    return ok ? 1 : 0;
}

int su_verify(char *user, char *pass, char *cmd, char *rbuf, int *rbuf_l, int nodisplay) {
    // Refused until the pseudo-terminal conversation with su is in place.
    return 0;
}

int unixpw_verify(char *user, char *pass) {
    struct Method {
        const char *name;
        int (*check)(char *, char *);
    };
    auto su_login = [](char *u, char *p) { return su_verify(u, p, nullptr, nullptr, nullptr, 1); };
    Method m = unixpw_cmd ? Method{"cmd_verify", cmd_verify}
               : unixpw_nis ? Method{"crypt_verify", crypt_verify}
                            : Method{"su_verify", su_login};
    int ok = m.check(user, pass);
    rfbLog("unixpw_verify: %s login for '%s' %s.\n", m.name,
           user && unix_user_ok(user) ? user : "UNKNOWN", ok ? "succeeded" : "failed");
    fflush(stderr);
    if (!ok) sleep(kRefusalPauseSec);
    return ok;
}
