// Option words: passwords, logins and encryption.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "core/core.h"
#include "core/options.h"
#include "core/one_shot_tools.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "login/login.h"
#include "ssl/ssl.h"

namespace {

// Common end of the one-shot tools: the tool's result becomes the exit status, and callers with
// nothing to report get 0. Being noreturn, it lets handlers end with it and skip advancing c.i.
[[noreturn]] void tool_done(int status = 0) {
    fflush(stdout);
    fflush(stderr);
    exit(status);
}

// Only the position of the word is noted and the password is not copied here, whereas
// opt_viewpasswd stores its value as well as the position.
void opt_passwd(OptionCall &c) {
    c.st.got_passwd = 1;
    c.st.pw_loc = c.at;
}

void opt_viewpasswd(OptionCall &c) {
    viewonly_passwd = strdup(c.value);
    c.st.got_viewpasswd = 1;
    c.st.vpw_loc = c.at;
}

void opt_passwdfile(OptionCall &c) {
    passwdfile = strdup(c.value);
    c.st.got_passwdfile = 1;
}

void opt_rfbauth(OptionCall &c) { c.st.got_rfbauth = 1; }
void opt_nopw(OptionCall &c) { c.st.nopw = 1; }

// -storepasswd [PASSWORD] FILE: the two-word form writes the file here.
void opt_storepasswd(OptionCall &c) {
    // Counts the words after the option: with c.i at 1 and argc2 at 4 there are two.
    int words = argc2 - (c.i + 1);
    // With no word or a single one, store_homedir_passwd takes over. It must not return, as the
    // code below would then report a failure.
    if (words <= 1) store_homedir_passwd(words == 1 ? argv2[c.i + 1] : nullptr);
    const char *file = argv2[c.i + 2];
    // Exactly two words are accepted, and 0 from the library means success. Three or more words
    // fall through to the error exit without writing anything.
    if (words == 2 && rfbEncryptAndStorePasswd(argv2[c.i + 1], const_cast<char *>(file)) == 0) {
        fprintf(stderr, "stored passwd in file: %s\n", file);
        exit(0);
    }
    perror("storepasswd");
    fprintf(stderr, "-storepasswd failed for file: %s\n", file);
    exit(1);
}

void opt_showrfbauth(OptionCall &c) {
    const char *file = c.next();
    // The result of show_rfbauth is the exit status; without a file the program just ends with 0.
    if (file) exit(show_rfbauth(file));
    tool_done();
}

// Reached only when the option word contains "_unsafe". The settings travel through the
// environment and not through a variable of the program.
void disable_login_safeguards() {
    set_env("UNIXPW_DISABLE_SSL", "1");
    set_env("UNIXPW_DISABLE_LOCALHOST", "1");
}

void opt_unixpw_cmd(OptionCall &c) {
    unixpw = 1;
    unixpw_cmd = strdup(c.value);
    // Two rows share this handler, so the word itself is examined to tell -unixpw_cmd_unsafe from
    // the plain form.
    if (strstr(c.word, "_unsafe")) disable_login_safeguards();
}

void opt_unixpw(OptionCall &c) {
    unixpw = 1;
    // The row matches by prefix, so the suffixes are picked out of the word and can combine:
    // "-unixpw_nis_unsafe" sets unixpw_nis here and also passes the "_unsafe" test below.
    if (strstr(c.word, "-unixpw_nis")) unixpw_nis = 1;
    if (c.value) {
        unixpw_list = strdup(c.value);
        // A value starting with "%" is input for the one-shot check and not a list of users.
        // unixpw_list is reset to null before the call, so the entry never stands as a list.
        if (unixpw_list[0] == '%') {
            char *entry = unixpw_list;
            unixpw_list = nullptr;
            unixpw_one_shot_check(entry);
        }
    }
    if (strstr(c.word, "_unsafe")) disable_login_safeguards();
}

// Drops the user list and the command along with both switches, so a -unixpw_cmd given earlier is
// undone as well.
void opt_nounixpw(OptionCall &) {
    unixpw = 0;
    unixpw_nis = 0;
    unixpw_list = nullptr;
    unixpw_cmd = nullptr;
}

// The terminal-services modes: a display to find or create, Unix logins
// and TLS with a saved certificate.
struct ServiceMode {
    const char *word;
    const char *display;
};
// Each word here also needs its row in password_options_rows, and each row using opt_service needs
// an entry here; a row without one would match nothing and leave every setting untouched.
const ServiceMode service_modes[] = {
    {"-svc", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb"},
    {"-service", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb"},
    {"-svc_divoro", "WAIT:cmd=FINDCREATEDISPLAY-Divoro"},
    {"-svc_divoro_xvfb", "WAIT:cmd=FINDCREATEDISPLAY-Divoro,Xvfb"},
    {"-svc_xvnc", "WAIT:cmd=FINDCREATEDISPLAY-Xvnc"},
    {"-xdmsvc", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp"},
    {"-xdm_service", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp"},
};

void opt_service(OptionCall &c) {
    for (const auto &m : service_modes) {
        // strcmp is nonzero on a difference, so this skips entries until the whole word is equal;
        // "-svc" therefore does not catch "-svc_xvnc".
        if (strcmp(c.word, m.word)) continue;
        use_dpy = strdup(m.display);
        unixpw = 1;
        users_list = strdup("unixpw=");
        use_openssl = 1;
        openssl_pem = strdup("SAVE");
        return;
    }
}

// The SSH variant: no TLS, connections from this host only.
void opt_sshxdmsvc(OptionCall &c) {
    use_dpy = strdup("WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp");
    allow_list = strdup("127.0.0.1");
    c.st.got_localhost = 1;
}

void opt_ssl(OptionCall &c) {
    use_openssl = 1;
    // No value means "SAVE", both anonymous spellings are stored as "ANON", and "TMP" becomes a
    // null openssl_pem. Anything else is kept as given. The comparisons are exact, so "tmp" in
    // lower case is kept as an ordinary value.
    if (!c.value) openssl_pem = strdup("SAVE");
    else if (!strcmp(c.value, "ADH") || !strcmp(c.value, "ANONDH")) openssl_pem = strdup("ANON");
    else if (!strcmp(c.value, "TMP")) openssl_pem = nullptr;
    else openssl_pem = strdup(c.value);
}

void opt_nossl(OptionCall &c) {
    use_openssl = 0;
    openssl_pem = nullptr;
    // The other TLS options add 1 to this counter each, so starting far below zero keeps it
    // negative however many of them follow. opt_stunnel relies on the same trick.
    c.st.ssl_opt_count = -1000;
}

// The four negotiation modes, looked for anywhere in the value in this order.
int negotiation_mode(const OptionCall &c) {
    // The index is the mode number: never 0, support 1, only 2, force 3. Reordering the words
    // would change what vencrypt_mode and anontls_mode hold.
    static const char *const words[] = {"never", "support", "only", "force"};
    for (int m = 0; m < 4; m++) {
        if (strstr(c.value, words[m])) return m;
    }
    fprintf(stderr, "invalid %s arg: %s\n", c.word, c.value);
    exit(1);
}

void opt_vencrypt(OptionCall &c) {
    c.st.ssl_opt_count++;
    vencrypt_mode = negotiation_mode(c);
    // "nodh" wins if both words are present, and with neither of them vencrypt_kx keeps its value.
    // For example, "force:nodh+noplain" gives mode 3, vencrypt_kx 1 and plain login off.
    if (strstr(c.value, "nodh")) vencrypt_kx = 1;
    else if (strstr(c.value, "nox509")) vencrypt_kx = 2;
    if (strstr(c.value, "newdh")) create_fresh_dhparams = 1;
    // "noplain" has to be tested first because it contains "plain"; in the other order it would
    // switch plain login on.
    if (strstr(c.value, "noplain")) vencrypt_enable_plain_login = 0;
    else if (strstr(c.value, "plain")) vencrypt_enable_plain_login = 1;
}

void opt_anontls(OptionCall &c) {
    c.st.ssl_opt_count++;
    anontls_mode = negotiation_mode(c);
    if (strstr(c.value, "newdh")) create_fresh_dhparams = 1;
}

// 0 is the "never" mode of negotiation_mode, so both negotiated forms are turned off, whatever
// earlier words chose.
void opt_sslonly(OptionCall &c) {
    c.st.ssl_opt_count++;
    vencrypt_mode = 0;
    anontls_mode = 0;
}

void opt_dhparams(OptionCall &c) {
    c.st.ssl_opt_count++;
    dhparams_file = strdup(c.value);
}

void opt_enc(OptionCall &c) {
    // The tunnel is switched on before the value is looked for.
    use_openssl = 1;
    // The row is Takes::Custom, so the test for a missing value and the step over it are both done
    // here.
    const char *v = c.next();
    if (!v) {
        fprintf(stderr, "not enough arguments for: %s\n", c.word);
        exit(1);
    }
    c.i++;
    enc_str = strdup(v);
}

void opt_http_oneport(OptionCall &c) {
    use_openssl = 1;
    enc_str = strdup("none");
    c.st.http_oneport_msg = 1;
}

void opt_sslverify(OptionCall &c) {
    c.st.ssl_opt_count++;
    ssl_verify = strdup(c.value);
}

void opt_sslcrl(OptionCall &c) {
    c.st.ssl_opt_count++;
    ssl_crl = strdup(c.value);
}

void opt_stunnel(OptionCall &c) {
    // strcmp gives 0 only for "-stunnel3", which selects 3; the plain "-stunnel" selects 1.
    use_stunnel = strcmp(c.word, "-stunnel3") ? 1 : 3;
    // Same mapping as in opt_ssl, except that there are no anonymous spellings: "ADH" would be
    // kept as an ordinary value.
    if (!c.value) stunnel_pem = strdup("SAVE");
    else if (!strcmp(c.value, "TMP")) stunnel_pem = nullptr;
    else stunnel_pem = strdup(c.value);
    c.st.ssl_opt_count = -1000;
}

void opt_https(OptionCall &c) {
    c.st.ssl_opt_count++;
    // 0 stands for a word given without a port, whereas opt_httpsredir uses -1 for that case.
    https_port_num = c.value ? lenient_int(c.value) : 0;
    c.st.got_http = 1;
}

void opt_httpsredir(OptionCall &c) {
    c.st.ssl_opt_count++;
    https_port_redir = c.value ? lenient_int(c.value) : -1;
}

// The certificate tools run at once and end the program.
void opt_sslgenca(OptionCall &c) {
    const char *dir = c.next();
    // A word starting with "-" is taken as another option and not as a directory, so sslGenCA gets
    // null, just as when nothing follows.
    if (dir && dir[0] == '-') dir = nullptr;
    tool_done(sslGenCA(dir ? strdup(dir) : nullptr));
}

void opt_sslgencert(OptionCall &c) {
    const char *type = c.next();
    // The type must be exactly "server" or "client"; anything else prints the usage and exits with
    // 1 before sslGenCert is called.
    if (!type || (strcmp(type, "server") && strcmp(type, "client"))) {
        fprintf(stderr, "Must be:\n");
        fprintf(stderr, "          tavelo -sslGenCert server ...\n");
        fprintf(stderr, "or        tavelo -sslGenCert client ...\n");
        exit(1);
    }
    // The name is the optional second word after the option, as in "-sslGenCert server web", so
    // its index is checked against argc2 before it is read.
    const char *name = c.i + 2 < argc2 ? argv2[c.i + 2] : nullptr;
    tool_done(sslGenCert(strdup(type), name ? strdup(name) : nullptr));
}

// -sslEncKey, -sslCertInfo and -sslDelCert: one tool in three modes.
void opt_sslenckey(OptionCall &c) {
    // Mode 1 is -sslCertInfo, 2 is -sslDelCert and 0 is the remaining word, -sslEncKey. Without a
    // path no tool runs and the exit status is 0.
    int mode = !strcmp(c.word, "-sslCertInfo") ? 1 : !strcmp(c.word, "-sslDelCert") ? 2 : 0;
    const char *path = c.next();
    tool_done(path ? sslEncKey(strdup(path), mode) : 0);
}

void opt_sslscripts(OptionCall &) {
    sslScripts();
    tool_done();
}

}  // namespace

// The prefix row for "-unixpw" also fits -unixpw_system_greeter, -unixpw_cmd and
// -unixpw_cmd_unsafe. Those rows stand above it, so a search from the top meets the exact word
// first; a new word with this beginning belongs above it too.
const OptionRow password_options_rows[] = {
    call("-passwd", Takes::None, opt_passwd, true),
    call_str("-viewpasswd", Takes::Req, opt_viewpasswd, &viewonly_passwd),
    call_str("-passwdfile", Takes::Req, opt_passwdfile, &passwdfile),
    call("-rfbauth", Takes::None, opt_rfbauth, true),
    call("-nopw", Takes::None, opt_nopw),
    flag("-usepw", &usepw, 1),
    call("-storepasswd", Takes::Custom, opt_storepasswd),
    call("-showrfbauth", Takes::Custom, opt_showrfbauth),
    req_str("-users", &users_list),
    flag("-unixpw_system_greeter", &unixpw_system_greeter, 1),
    call_str("-unixpw_cmd", Takes::Req, opt_unixpw_cmd, &unixpw_cmd),
    call_str("-unixpw_cmd_unsafe", Takes::Req, opt_unixpw_cmd, &unixpw_cmd),
    call_prefix("-unixpw", Takes::Opt, opt_unixpw),
    call_prefix("-nounixpw", Takes::None, opt_nounixpw),
    call_str("-svc", Takes::None, opt_service, &use_dpy),
    call_str("-service", Takes::None, opt_service, &use_dpy),
    call_str("-svc_divoro", Takes::None, opt_service, &use_dpy),
    call_str("-svc_divoro_xvfb", Takes::None, opt_service, &use_dpy),
    call_str("-svc_xvnc", Takes::None, opt_service, &use_dpy),
    call_str("-xdmsvc", Takes::None, opt_service, &use_dpy),
    call_str("-xdm_service", Takes::None, opt_service, &use_dpy),
    call_str("-sshxdmsvc", Takes::None, opt_sshxdmsvc, &use_dpy),
    call_int("-ssl", Takes::Opt, opt_ssl, &use_openssl),
    call_int("-nossl", Takes::None, opt_nossl, &use_openssl),
    call_int("-vencrypt", Takes::Req, opt_vencrypt, &vencrypt_mode),
    call_int("-anontls", Takes::Req, opt_anontls, &anontls_mode),
    call("-sslonly", Takes::None, opt_sslonly),
    call_str("-dhparams", Takes::Req, opt_dhparams, &dhparams_file),
    call_str("-enc", Takes::Custom, opt_enc, &enc_str),
    call_str("-http_oneport", Takes::None, opt_http_oneport, &enc_str),
    req_int("-ssltimeout", &ssl_timeout_secs),
    flag("-sslnofail", &ssl_no_fail, 1),
    req_str("-ssldir", &ssl_certs_dir),
    call_str("-sslverify", Takes::Req, opt_sslverify, &ssl_verify),
    call_str("-sslCRL", Takes::Req, opt_sslcrl, &ssl_crl),
    call_int("-stunnel", Takes::Opt, opt_stunnel, &use_stunnel),
    call_int("-stunnel3", Takes::Opt, opt_stunnel, &use_stunnel),
    call_int("-https", Takes::Opt, opt_https, &https_port_num),
    call_int("-httpsredir", Takes::Opt, opt_httpsredir, &https_port_redir),
    call("-sslGenCA", Takes::Custom, opt_sslgenca),
    call("-sslGenCert", Takes::Custom, opt_sslgencert),
    call("-sslEncKey", Takes::Custom, opt_sslenckey),
    call("-sslCertInfo", Takes::Custom, opt_sslenckey),
    call("-sslDelCert", Takes::Custom, opt_sslenckey),
    call("-sslScripts", Takes::Custom, opt_sslscripts),
};
const OptionSection password_options = {password_options_rows, sizeof password_options_rows / sizeof password_options_rows[0]};
