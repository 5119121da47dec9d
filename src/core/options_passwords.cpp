// Option words: passwords, logins and encryption.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/options.h"
#include "core/one_shot_tools.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "ssl/ssl.h"

namespace {

void opt_passwd(OptionCall &c) {
    c.st.got_passwd = 1;
    c.st.pw_loc = c.i;
}

void opt_viewpasswd(OptionCall &c) {
    viewonly_passwd = strdup(c.value);
    c.st.got_viewpasswd = 1;
    c.st.vpw_loc = c.i - 1;
}

void opt_rfbauth(OptionCall &c) { c.st.got_rfbauth = 1; }
void opt_nopw(OptionCall &c) { c.st.nopw = 1; }

void opt_enc(OptionCall &c) {
    // The tunnel is switched on before the value is looked for.
    use_openssl = 1;
    const char *v = c.next();
    if (!v) {
        fprintf(stderr, "not enough arguments for: %s\n", c.word);
        exit(1);
    }
    c.i++;
    enc_str = strdup(v);
}

// -storepasswd [PASSWORD] FILE: the two-word form writes the file here.
void opt_storepasswd(OptionCall &c) {
    int words = argc2 - (c.i + 1);
    if (words <= 1) store_homedir_passwd(words == 1 ? argv2[c.i + 1] : nullptr);
    const char *file = argv2[c.i + 2];
    if (words == 2 && rfbEncryptAndStorePasswd(argv2[c.i + 1], const_cast<char *>(file)) == 0) {
        fprintf(stderr, "stored passwd in file: %s\n", file);
        exit(0);
    }
    perror("storepasswd");
    fprintf(stderr, "-storepasswd failed for file: %s\n", file);
    exit(1);
}

void opt_unixpw_cmd(OptionCall &c) {
    unixpw = 1;
    unixpw_cmd = strdup(c.value);
    if (strstr(c.word, "_unsafe")) {
        set_env("UNIXPW_DISABLE_SSL", "1");
        set_env("UNIXPW_DISABLE_LOCALHOST", "1");
    }
}

void opt_unixpw(OptionCall &c) {
    unixpw = 1;
    if (strstr(c.word, "-unixpw_nis")) unixpw_nis = 1;
    if (c.value) {
        unixpw_list = strdup(c.value);
        if (unixpw_list[0] == '%') unixpw_one_shot_check(unixpw_list);
    }
    if (strstr(c.word, "_unsafe")) {
        set_env("UNIXPW_DISABLE_SSL", "1");
        set_env("UNIXPW_DISABLE_LOCALHOST", "1");
    }
}

void opt_nounixpw(OptionCall &) {
    unixpw = 0;
    unixpw_nis = 0;
    unixpw_list = nullptr;
    unixpw_cmd = nullptr;
}

}  // namespace

const OptionRow password_options_rows[] = {
    call("-passwd", Takes::None, opt_passwd, true),
    call("-viewpasswd", Takes::Req, opt_viewpasswd),
    call("-rfbauth", Takes::None, opt_rfbauth, true),
    call("-nopw", Takes::None, opt_nopw),
    call("-storepasswd", Takes::Custom, opt_storepasswd),
    call("-unixpw_cmd", Takes::Req, opt_unixpw_cmd),
    call("-unixpw_cmd_unsafe", Takes::Req, opt_unixpw_cmd),
    call_prefix("-unixpw", Takes::Opt, opt_unixpw),
    call_prefix("-nounixpw", Takes::None, opt_nounixpw),
    call("-enc", Takes::Custom, opt_enc),
    req_str("-ssldir", &ssl_certs_dir),
    req_str("-users", &users_list),
};
const OptionSection password_options = {password_options_rows, sizeof password_options_rows / sizeof password_options_rows[0]};
