// Option words for passwords, logins and encryption: the settings each
// argument list reaches, the words handed to the server library, and the
// messages and statuses of the words that end the program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "support/option_run.h"
#include "core/options.h"
#include "core/startup.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "ssl/settings.h"

namespace {

// Gives every test in this file the same starting point, in the globals and in two environment
// variables. The tests call it before they parse, since a single word such as -svc changes several
// settings at once, and again when they finish.
void reset_settings() {
    use_openssl = 0;
    openssl_pem = nullptr;
    use_stunnel = 0;
    stunnel_pem = nullptr;
    ssl_verify = nullptr;
    ssl_crl = nullptr;
    ssl_certs_dir = nullptr;
    dhparams_file = nullptr;
    create_fresh_dhparams = 0;
    // 1 is the mode that "support" selects, so the cases that test for a change ask for never,
    // only or force, which give 0, 2 and 3.
    vencrypt_mode = 1;
    vencrypt_kx = 0;
    vencrypt_enable_plain_login = 0;
    anontls_mode = 1;
    enc_str = nullptr;
    ssl_timeout_secs = -1;
    ssl_no_fail = 0;
    // -1 stands for not given: a plain -https stores 0, which has to be distinguishable from no
    // -https at all.
    https_port_num = -1;
    https_port_redir = 0;
    unixpw = 0;
    unixpw_nis = 0;
    unixpw_list = nullptr;
    unixpw_cmd = nullptr;
    unixpw_system_greeter = 0;
    passwdfile = nullptr;
    viewonly_passwd = nullptr;
    users_list = nullptr;
    usepw = 0;
    use_dpy = nullptr;
    allow_list = nullptr;
    shared = 0;
    // Already 1, so a password misread as -once would not show here. got_connect_once is what
    // reveals it, while this one reveals a misread -forever.
    connect_once = 1;
    got_connect_once = 0;
    // The environment belongs to the whole process, so what the _unsafe words set would otherwise
    // still be there for the cases that expect it to be absent.
    unsetenv("UNIXPW_DISABLE_SSL");
    unsetenv("UNIXPW_DISABLE_LOCALHOST");
}

// Runs the option loop over words (the program name is added) and returns
// the words handed on to the server library.

struct SettingsCase {
    const char *name;
    std::vector<std::string> args;
    // Receives the StartupState because the results are split: settings are globals, while counts,
    // positions and got_ flags live in that state.
    std::function<void(const StartupState &)> check;
};

// Each case starts from reset settings, runs one argument list and checks both places where
// results land. All the words must be used up, so a value left unread fails the case even when the
// settings look right.
TEST(PasswordOptions, SettingsReached) {
    const SettingsCase cases[] = {
        {"ssl without value saves a certificate", {"-ssl"}, [](const StartupState &) {
             EXPECT_EQ(use_openssl, 1);
             EXPECT_EQ(str_or_null(openssl_pem), "SAVE");
         }},
        {"ssl TMP has no PEM", {"-ssl", "TMP"}, [](const StartupState &) {
             // TMP switches TLS on but stores no PEM name, in contrast to a bare -ssl, which
             // stores "SAVE".
             EXPECT_EQ(use_openssl, 1);
             EXPECT_EQ(openssl_pem, nullptr);
         }},
        {"ssl ADH is anonymous", {"-ssl", "ADH"}, [](const StartupState &) { EXPECT_EQ(str_or_null(openssl_pem), "ANON"); }},
        {"ssl ANONDH is anonymous", {"-ssl", "ANONDH"}, [](const StartupState &) { EXPECT_EQ(str_or_null(openssl_pem), "ANON"); }},
        {"ssl with a path", {"-ssl", "/etc/x.pem"}, [](const StartupState &) { EXPECT_EQ(str_or_null(openssl_pem), "/etc/x.pem"); }},
        {"ssl followed by an option", {"-ssl", "-shared"}, [](const StartupState &) {
             EXPECT_EQ(str_or_null(openssl_pem), "SAVE");
             EXPECT_EQ(shared, 1);
         }},
        {"nossl undoes ssl", {"-ssl", "-https", "-nossl"}, [](const StartupState &st) {
             EXPECT_EQ(use_openssl, 0);
             EXPECT_EQ(openssl_pem, nullptr);
             // -nossl writes -1000 over the count that -ssl and -https built up; it does not
             // subtract from it.
             EXPECT_EQ(st.ssl_opt_count, -1000);
         }},
        {"vencrypt support,nox509,plain", {"-vencrypt", "support,nox509,plain"}, [](const StartupState &st) {
             EXPECT_EQ(vencrypt_mode, 1);
             EXPECT_EQ(vencrypt_kx, 2);
             EXPECT_EQ(vencrypt_enable_plain_login, 1);
             EXPECT_EQ(create_fresh_dhparams, 0);
             // The count goes up once per option, not once per word in its comma list, so three
             // words still give 1.
             EXPECT_EQ(st.ssl_opt_count, 1);
         }},
        {"vencrypt never,nodh wins over nox509", {"-vencrypt", "never,nodh,nox509"}, [](const StartupState &) {
             // nodh alone would give 1 and nox509 alone 2. With both present the result is 1,
             // although nox509 comes last.
             EXPECT_EQ(vencrypt_mode, 0);
             EXPECT_EQ(vencrypt_kx, 1);
         }},
        {"vencrypt only,newdh", {"-vencrypt", "only,newdh"}, [](const StartupState &) {
             EXPECT_EQ(vencrypt_mode, 2);
             EXPECT_EQ(create_fresh_dhparams, 1);
         }},
        {"vencrypt noplain is not plain", {"-vencrypt", "force,plain", "-vencrypt", "force,noplain"},
         [](const StartupState &st) {
             // "noplain" contains "plain", so a bare substring search would switch the login on.
             // The first option sets it to 1 and the second has to clear it, while force gives
             // mode 3 both times.
             EXPECT_EQ(vencrypt_mode, 3);
             EXPECT_EQ(vencrypt_enable_plain_login, 0);
             EXPECT_EQ(st.ssl_opt_count, 2);
         }},
        {"anontls only,newdh", {"-anontls", "only,newdh"}, [](const StartupState &) {
             EXPECT_EQ(anontls_mode, 2);
             // -anontls and -vencrypt share this flag for newdh, but their modes are separate:
             // vencrypt_mode keeps its 1 below.
             EXPECT_EQ(create_fresh_dhparams, 1);
             EXPECT_EQ(vencrypt_mode, 1);
         }},
        {"sslonly", {"-sslonly"}, [](const StartupState &st) {
             EXPECT_EQ(vencrypt_mode, 0);
             EXPECT_EQ(anontls_mode, 0);
             EXPECT_EQ(st.ssl_opt_count, 1);
         }},
        {"ssl options count, stunnel resets the count",
         {"-dhparams", "/d", "-sslverify", "/v", "-sslCRL", "/c", "-stunnel", "-https", "-httpsredir"},
         [](const StartupState &st) {
             EXPECT_EQ(str_or_null(dhparams_file), "/d");
             EXPECT_EQ(str_or_null(ssl_verify), "/v");
             EXPECT_EQ(str_or_null(ssl_crl), "/c");
             // The first three options bring the count to 3, -stunnel sets it to -1000, then
             // -https and -httpsredir add one each: -998.
             EXPECT_EQ(st.ssl_opt_count, -998);
         }},
        {"stunnel without value", {"-stunnel"}, [](const StartupState &) {
             EXPECT_EQ(use_stunnel, 1);
             EXPECT_EQ(str_or_null(stunnel_pem), "SAVE");
         }},
        {"stunnel3 TMP", {"-stunnel3", "TMP"}, [](const StartupState &st) {
             EXPECT_EQ(use_stunnel, 3);
             EXPECT_EQ(stunnel_pem, nullptr);
             EXPECT_EQ(st.ssl_opt_count, -1000);
         }},
        {"stunnel with a path", {"-stunnel", "/s.pem"}, [](const StartupState &) { EXPECT_EQ(str_or_null(stunnel_pem), "/s.pem"); }},
        {"https picks a port", {"-https"}, [](const StartupState &st) {
             // 0 asks for a port to be picked; a number after -https would be stored instead.
             EXPECT_EQ(https_port_num, 0);
             EXPECT_EQ(st.got_http, 1);
             EXPECT_EQ(st.ssl_opt_count, 1);
         }},
        {"https with a port", {"-https", "8443"}, [](const StartupState &) { EXPECT_EQ(https_port_num, 8443); }},
        {"httpsredir without and with a port", {"-httpsredir"}, [](const StartupState &) { EXPECT_EQ(https_port_redir, -1); }},
        {"httpsredir 80", {"-httpsredir", "80"}, [](const StartupState &) { EXPECT_EQ(https_port_redir, 80); }},
        {"enc", {"-enc", "arc4:/k:pw=x"}, [](const StartupState &) {
             // -enc switches TLS on by itself, without -ssl, and keeps its value whole, colons
             // included.
             EXPECT_EQ(use_openssl, 1);
             EXPECT_EQ(str_or_null(enc_str), "arc4:/k:pw=x");
         }},
        {"http_oneport", {"-http_oneport"}, [](const StartupState &st) {
             EXPECT_EQ(use_openssl, 1);
             // -http_oneport goes through the same setting as -enc, with "none" as its value.
             EXPECT_EQ(str_or_null(enc_str), "none");
             EXPECT_EQ(st.http_oneport_msg, 1);
         }},
        {"tls odds and ends", {"-ssltimeout", "30", "-sslnofail", "-ssldir", "/certs"}, [](const StartupState &) {
             EXPECT_EQ(ssl_timeout_secs, 30);
             EXPECT_EQ(ssl_no_fail, 1);
             EXPECT_EQ(str_or_null(ssl_certs_dir), "/certs");
         }},
        {"sshxdmsvc is local and without TLS", {"-sshxdmsvc"}, [](const StartupState &st) {
             EXPECT_EQ(str_or_null(use_dpy), "WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp");
             EXPECT_EQ(str_or_null(allow_list), "127.0.0.1");
             EXPECT_EQ(st.got_localhost, 1);
             // The other service words switch on both TLS and the login, as the ServiceModes test
             // shows. This one does neither and restricts access to the local host instead.
             EXPECT_EQ(use_openssl, 0);
             EXPECT_EQ(unixpw, 0);
         }},
        {"unixpw_nis_unsafe", {"-unixpw_nis_unsafe"}, [](const StartupState &) {
             EXPECT_EQ(unixpw, 1);
             EXPECT_EQ(unixpw_nis, 1);
             EXPECT_EQ(unixpw_list, nullptr);
             // The _unsafe ending shows in the environment and not in a global: both variables are
             // set to "1", and the case below checks that the plain word leaves the first one
             // unset.
             EXPECT_EQ(str_or_null(getenv("UNIXPW_DISABLE_SSL")), "1");
             EXPECT_EQ(str_or_null(getenv("UNIXPW_DISABLE_LOCALHOST")), "1");
         }},
        {"unixpw with a list keeps the safeguards", {"-unixpw", "alice,bob"}, [](const StartupState &) {
             EXPECT_EQ(unixpw, 1);
             EXPECT_EQ(unixpw_nis, 0);
             EXPECT_EQ(str_or_null(unixpw_list), "alice,bob");
             EXPECT_EQ(getenv("UNIXPW_DISABLE_SSL"), nullptr);
         }},
        {"unixpw followed by an option", {"-unixpw", "-shared"}, [](const StartupState &) {
             // The list is optional, so a word with a dash is not taken as user names.
             EXPECT_EQ(unixpw_list, nullptr);
             EXPECT_EQ(shared, 1);
         }},
        {"unixpw_cmd before the prefix", {"-unixpw_cmd", "/bin/check"}, [](const StartupState &) {
             EXPECT_EQ(unixpw, 1);
             EXPECT_EQ(str_or_null(unixpw_cmd), "/bin/check");
             // -unixpw_cmd begins with -unixpw. Were the shorter word to match first, "/bin/check"
             // would end up here as a list of users.
             EXPECT_EQ(unixpw_list, nullptr);
             EXPECT_EQ(getenv("UNIXPW_DISABLE_SSL"), nullptr);
         }},
        {"unixpw_cmd_unsafe", {"-unixpw_cmd_unsafe", "/bin/check"}, [](const StartupState &) {
             EXPECT_EQ(str_or_null(unixpw_cmd), "/bin/check");
             EXPECT_EQ(str_or_null(getenv("UNIXPW_DISABLE_LOCALHOST")), "1");
         }},
        {"unixpw_system_greeter is its own word", {"-unixpw_system_greeter"}, [](const StartupState &) {
             EXPECT_EQ(unixpw_system_greeter, 1);
             // The same prefix danger: reading this word as -unixpw would switch the login on.
             EXPECT_EQ(unixpw, 0);
         }},
        {"nounixpw prefix clears", {"-unixpw_nis", "a", "-unixpw_cmd", "c", "-nounixpw_x"}, [](const StartupState &) {
             // Any fields set by the two words before it must be cleared again, and the ending
             // "_x" shows that -nounixpw is matched by its beginning.
             EXPECT_EQ(unixpw, 0);
             EXPECT_EQ(unixpw_nis, 0);
             EXPECT_EQ(unixpw_list, nullptr);
             EXPECT_EQ(unixpw_cmd, nullptr);
         }},
        {"password words", {"-viewpasswd", "-vp", "-passwdfile", "rm:/f", "-usepw", "-nopw", "-users", "=bob"},
         [](const StartupState &st) {
             // A view-only password may start with a dash: -vp is stored as the value and not read
             // as an option.
             EXPECT_EQ(str_or_null(viewonly_passwd), "-vp");
             EXPECT_EQ(st.got_viewpasswd, 1);
             // The position counts the program name as 0, so the first word is at 1.
             EXPECT_EQ(st.vpw_loc, 1);
             // The "rm:" in front stays part of the stored value; parsing does not split it off.
             EXPECT_EQ(str_or_null(passwdfile), "rm:/f");
             EXPECT_EQ(st.got_passwdfile, 1);
             EXPECT_EQ(usepw, 1);
             EXPECT_EQ(st.nopw, 1);
             EXPECT_EQ(str_or_null(users_list), "=bob");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        StartupState st;
        auto vnc = run_option_words(c.args, st);
        c.check(st);
        // No case in this table leaves words for the server library, so one check serves them all.
        EXPECT_TRUE(vnc.empty()) << "words passed on: " << vnc.size();
    }
    reset_settings();
}

// Each service word stands for a whole group of settings: wait for a client, require a login,
// serve over TLS with the "SAVE" certificate. The words differ only in the display command, which
// the table lists. -service is another name for -svc, and a double dash works as a single one.
TEST(PasswordOptions, ServiceModes) {
    struct Case { const char *word, *display; };
    const Case cases[] = {
        {"-svc", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb"},
        {"-service", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb"},
        {"-svc_divoro", "WAIT:cmd=FINDCREATEDISPLAY-Divoro"},
        {"-svc_divoro_xvfb", "WAIT:cmd=FINDCREATEDISPLAY-Divoro,Xvfb"},
        {"-svc_xvnc", "WAIT:cmd=FINDCREATEDISPLAY-Xvnc"},
        {"-xdmsvc", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp"},
        {"--xdm_service", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb.xdmcp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        // Without this, the login and TLS settings from the previous word would still be on and
        // the checks below could pass for a word that sets nothing.
        reset_settings();
        StartupState st;
        run_option_words({c.word}, st);
        EXPECT_EQ(str_or_null(use_dpy), c.display);
        EXPECT_EQ(unixpw, 1);
        EXPECT_EQ(str_or_null(users_list), "unixpw=");
        EXPECT_EQ(use_openssl, 1);
        EXPECT_EQ(str_or_null(openssl_pem), "SAVE");
    }
    reset_settings();
}

// The words the server library reads a value after keep that value with
// them, even when it looks like one of our options.
TEST(PasswordOptions, PassedOnWordsKeepTheirValue) {
    struct Case {
        std::vector<std::string> args, vnc;
        // Position of the password word in the argument list as typed, with the program name at 0,
        // or -1 when there is none. In "-alwaysshared -ssl -passwd x" it is 3, although -ssl is
        // removed from the list handed on.
        int pw_loc;
    };
    const Case cases[] = {
        {{"-passwd", "-once"}, {"-passwd", "-once"}, 1},
        {{"-shared", "--passwd", "-forever"}, {"-passwd", "-forever"}, 2},
        {{"-rfbauth", "-shared"}, {"-rfbauth", "-shared"}, -1},
        {{"-passwd"}, {"-passwd"}, 1},
        {{"-passwd", "pw", "-viewpasswd", "-ssl"}, {"-passwd", "pw"}, 1},
        {{"-deferupdate", "-once"}, {"-deferupdate", "-once"}, -1},
        // Words only the library knows follow the same rule; its flags do not
        // take a value.
        {{"-rfbwait", "-once"}, {"-rfbwait", "-once"}, -1},
        {{"-alwaysshared", "-ssl", "-passwd", "x"}, {"-alwaysshared", "-passwd", "x"}, 3},
    };
    for (const auto &c : cases) {
        std::string in;
        for (const auto &w : c.args) in += w + " ";
        SCOPED_TRACE(in);
        reset_settings();
        StartupState st;
        auto vnc = run_option_words(c.args, st);
        // The words come out in order and with a single dash: --passwd is handed on as -passwd.
        EXPECT_EQ(vnc, c.vnc);
        EXPECT_EQ(st.pw_loc, c.pw_loc);
        // This and the next check catch a password being run as an option. In "-passwd -once" the
        // second word is the password, so the flag for -once must stay 0.
        EXPECT_EQ(got_connect_once, 0) << "a password was read as -once";
        EXPECT_EQ(connect_once, 1) << "a password was read as -forever";
        // Only the -alwaysshared row has -ssl as an option. In the row with -viewpasswd, -ssl is
        // that word's value, so TLS must stay off.
        EXPECT_EQ(use_openssl, c.args[0] == "-alwaysshared" ? 1 : 0);
    }
    // A separate run for the got_ flags, with both password words present: the position recorded
    // is that of -passwd at 3, not that of -rfbauth at 1.
    StartupState st;
    run_option_words({"-rfbauth", "/f", "-passwd", "p"}, st);
    EXPECT_EQ(st.got_rfbauth, 1);
    EXPECT_EQ(st.got_passwd, 1);
    EXPECT_EQ(st.pw_loc, 3);
    reset_settings();
}

// With the value taken along, the option after the pair is read as usual.
TEST(PasswordOptions, OptionAfterThePassedOnPairIsRead) {
    reset_settings();
    StartupState st;
    auto vnc = run_option_words({"-passwd", "-once", "-shared"}, st);
    EXPECT_EQ(shared, 1);
    // -shared is used up by the option loop, so just the pair is left for the library.
    EXPECT_EQ(vnc, (std::vector<std::string>{"-passwd", "-once"}));
    reset_settings();
}

// An argument list that must end the program with this status and with stderr matching this
// pattern. An empty pattern accepts any output.
struct ExitCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *stderr_regex;
};

TEST(PasswordOptions, WordsThatEndTheProgram) {
    // In this style the child starts the test program afresh and runs this test up to the
    // statement in question, so it does not inherit threads or changed settings from tests that
    // ran earlier.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ExitCase cases[] = {
        {"vencrypt needs a mode word", {"-vencrypt", "nodh"}, 1, "invalid -vencrypt arg: nodh\n"},
        {"anontls needs a mode word", {"--anontls", "newdh"}, 1, "invalid -anontls arg: newdh\n"},
        {"vencrypt as last word", {"-vencrypt"}, 1, "not enough arguments for: -vencrypt\n"},
        {"enc as last word", {"-enc"}, 1, "not enough arguments for: -enc\n"},
        {"sslGenCert without type", {"-sslGenCert"}, 1,
         "Must be:\n          tavelo -sslGenCert server ...\nor        tavelo -sslGenCert client ...\n"},
        {"sslGenCert with a bad type", {"-sslGenCert", "ca", "x"}, 1, "Must be:\n"},
        // The tools reach a certificate tree that cannot be made: they end
        // before running anything, and never touch the real home.
        {"sslGenCert server without name reaches the tool",
         {"-ssldir", "/nonexistent/certs", "-sslGenCert", "server"}, 1, "could not create directory /nonexistent/certs"},
        {"sslGenCA takes no option as its directory", {"-ssldir", "/nonexistent/certs", "-sslGenCA", "-shared"}, 1,
         "could not create directory /nonexistent/certs"},
        {"sslEncKey reaches the tool", {"-ssldir", "/nonexistent/certs", "-sslEncKey", "/k.pem"}, 1,
         "could not find Cert dir\n"},
        {"sslCertInfo without a word ends", {"-sslCertInfo"}, 0, ""},
        {"sslDelCert without a word ends", {"-sslDelCert"}, 0, ""},
        {"sslScripts ends", {"-sslScripts", "-sigpipe", "bad"}, 0, ""},
        {"showrfbauth without a file ends", {"-showrfbauth"}, 0, ""},
        {"showrfbauth on a missing file", {"-showrfbauth", "/nonexistent/pw"}, 1,
         "showrfbauth: .*\nrfbDecryptPasswdFromFile failed: /nonexistent/pw\n"},
        {"storepasswd with three words", {"-storepasswd", "a", "b", "c"}, 1,
         "storepasswd: .*\n-storepasswd failed for file: b\n"},
        {"unixpw %env without UNIXPW", {"-unixpw", "%env"}, 2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With UNIXPW absent, "%env" has nothing to read, which is what the last case needs for
        // its status 2.
        unsetenv("UNIXPW");
        // If the option loop returns, the child prints a line and exits with 99. No case expects
        // that status, so a word that fails to end the program cannot pass by accident.
        EXPECT_EXIT(
            {
                StartupState st;
                run_option_words(c.args, st);
                fprintf(stderr, "loop ended\n");
                exit(99);
            },
            ::testing::ExitedWithCode(c.status), c.stderr_regex);
    }
}

// Checks the order of two effects: -enc turns TLS on first and only then finds its value missing.
// The setting changes in the child process, where the parent cannot see it, so an exit handler
// prints it to stderr for the pattern to match.
TEST(PasswordOptions, EncSwitchesTheTunnelOnBeforeTheValueIsMissed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            reset_settings();
            atexit([] { fprintf(stderr, "use_openssl=%d\n", use_openssl); });
            StartupState st;
            run_option_words({"-enc"}, st);
        },
        ::testing::ExitedWithCode(1), "use_openssl=1");
}

// Round trip through the file: a child process stores the password and ends, then this process
// reads it back with the library's own function. It does not ask for the "threadsafe" style: a
// child that started the test afresh would make a directory of its own, and its message would name
// another file than the one expected here.
TEST(PasswordOptions, StorePasswdWritesAFileTheLibraryReadsBack) {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the six X in
    // place.
    char dir[] = "/tmp/tavelo-pw-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/passwd";
    // Returns once the child has ended, so the file is complete when it is read below. The message
    // has to name this very file, which ties the write to the right place.
    EXPECT_EXIT(
        {
            StartupState st;
            run_option_words({"-storepasswd", "s3cret", file}, st);
        },
        ::testing::ExitedWithCode(0), "stored passwd in file: " + file + "\n");
    // The library takes a plain char pointer, hence the cast.
    char *back = rfbDecryptPasswdFromFile(const_cast<char *>(file.c_str()));
    // Stops the test here when nothing could be read, before the comparison.
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, "s3cret");
    // The decrypted text is allocated by the library and belongs to the caller, so it is released
    // after its last use.
    free(back);
    // The file goes first, since rmdir removes only empty directories.
    unlink(file.c_str());
    rmdir(dir);
}

}  // namespace
