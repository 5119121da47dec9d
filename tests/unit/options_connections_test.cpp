// Option words about viewers and the network: what each stores, which words
// reach the server library, and the values that end the program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
#include "core/core.h"
#include "support/log_capture.h"
#include "support/option_run.h"

namespace {

// Built-in values of everything these words write, restored around each case.
void reset_connection_settings() {
    view_only = 0;
    got_noviewonly = 0;
    shared = 0;
    // connect_once already starts at 1, so a lone -once does not change it. got_connect_once is
    // what tells a given -once from the default.
    connect_once = 1;
    got_connect_once = 0;
    first_conn_timeout = 0;
    inetd = 0;
    tightfilexfer = 0;
    got_ultrafilexfer = 0;
    http_ssl = 0;
    http_dir = nullptr;
    avahi = 0;
    // Text settings are set to null and not freed, so the reset assumes nothing about who owns the
    // text that a word left behind.
    client_connect = nullptr;
    client_connect_file = nullptr;
    connect_or_exit = 0;
    connect_proxy = nullptr;
    vnc_connect = 1;
    allow_list = nullptr;
    unix_sock = nullptr;
    unix_sock0 = nullptr;
    unix_sock_only = 0;
    got_rfbport = 0;
    // -1 means that no port was given. 0 could not mean that, because -rfbport 0 and -unixsockonly
    // both store 0 here.
    got_rfbport_val = -1;
    listen_str6 = nullptr;
    host_lookup = 1;
    ipv6_listen = 1;
    // got_ipv6_listen starts at 1 like ipv6_listen itself, so -no6 shows as a drop to 0 in both
    // and a later -6 as the return to 1.
    got_ipv6_listen = 1;
    noipv6 = 0;
    noipv4 = 0;
    auto_port = 0;
    listen_str = nullptr;
    rfb_desktop_name = nullptr;
    got_alwaysshared = 0;
    got_nevershared = 0;
    accept_cmd = nullptr;
    afteraccept_cmd = nullptr;
    gone_cmd = nullptr;
    no_external_cmds = 0;
    allowed_external_cmds = nullptr;
    deny_all = 0;
    // rfbMaxClientWait belongs to the server library and counts milliseconds, while -readtimeout
    // takes seconds. The 20000 here is a wait of 20 seconds.
    rfbMaxClientWait = 20000;
    ping_interval = 0;
    chat_window = 0;
    ssh_str = nullptr;
}

// The settings are globals that outlive a test, so they are reset on both sides of it: before, to
// start from known values, and after, so that later suites in the same program do not inherit
// them. A new word in the tables below needs its setting in reset_connection_settings too, or its
// value leaks into the next case.
class ConnectionOptions : public ::testing::Test {
protected:
    void SetUp() override { reset_connection_settings(); }
    void TearDown() override { reset_connection_settings(); }
};

TEST_F(ConnectionOptions, NumberSettings) {
    // Each row gives the words, the setting to look at and its expected value; a word that writes
    // several settings gets several rows. -unixsockonly, for instance, also marks the port as
    // given with value 0, while -unixsock leaves it at -1. For -readtimeout, 2147483 seconds is
    // 2147483000 ms and still fits an int whose maximum is 2147483647, but 2147484 seconds would
    // be 2147484000 ms and is held at INT_MAX. The negative row is held at INT_MIN in the same
    // way.
    const std::vector<NumberCase> cases = {
        {{"-viewonly"}, &view_only, 1},
        {{"-viewonly", "-noviewonly"}, &view_only, 0},
        {{"-noviewonly"}, &got_noviewonly, 1},
        {{"-shared"}, &shared, 1},
        {{"-shared", "-noshared"}, &shared, 0},
        {{"-forever", "-once"}, &connect_once, 1},
        {{"-once"}, &got_connect_once, 1},
        {{"-many"}, &connect_once, 0},
        {{"-forever"}, &connect_once, 0},
        {{"-forever"}, &got_connect_once, 0},
        {{"-timeout", "30"}, &first_conn_timeout, 30},
        {{"-inetd"}, &inetd, 1},
        {{"-tightfilexfer"}, &tightfilexfer, 1},
        {{"-tightfilexfer", "-notightfilexfer"}, &tightfilexfer, 0},
        {{"-ultrafilexfer"}, &got_ultrafilexfer, 1},
        {{"-http_ssl"}, &http_ssl, 1},
        {{"-avahi"}, &avahi, 1},
        {{"-mdns"}, &avahi, 1},
        {{"--zeroconf"}, &avahi, 1},
        {{"-coe", "host"}, &connect_or_exit, 1},
        {{"-connect_or_exit", "host"}, &connect_or_exit, 1},
        {{"-connect", "host"}, &connect_or_exit, 0},
        {{"-novncconnect"}, &vnc_connect, 0},
        {{"-novncconnect", "-vncconnect"}, &vnc_connect, 1},
        {{"-unixsockonly", "/tmp/s"}, &unix_sock_only, 1},
        {{"-unixsockonly", "/tmp/s"}, &got_rfbport, 1},
        {{"-unixsockonly", "/tmp/s"}, &got_rfbport_val, 0},
        {{"-unixsock", "/tmp/s"}, &unix_sock_only, 0},
        {{"-unixsock", "/tmp/s"}, &got_rfbport_val, -1},
        {{"-nolookup"}, &host_lookup, 0},
        {{"-no6"}, &ipv6_listen, 0},
        {{"-no6"}, &got_ipv6_listen, 0},
        {{"-no6", "-6"}, &ipv6_listen, 1},
        {{"-no6", "-6"}, &got_ipv6_listen, 1},
        {{"-noipv6"}, &noipv6, 1},
        {{"-noipv4"}, &noipv4, 1},
        {{"-autoport", "5950"}, &auto_port, 5950},
        {{"-deny_all"}, &deny_all, 1},
        {{"-nocmds"}, &no_external_cmds, 1},
        {{"-readtimeout", "5"}, &rfbMaxClientWait, 5000},
        {{"-readtimeout", "2s"}, &rfbMaxClientWait, 2000},
        // Beyond what the library's millisecond wait holds: its ends, never a wrap.
        {{"-readtimeout", "2147483"}, &rfbMaxClientWait, 2147483000},
        {{"-readtimeout", "2147484"}, &rfbMaxClientWait, INT_MAX},
        {{"-readtimeout", "99999999999"}, &rfbMaxClientWait, INT_MAX},
        {{"-readtimeout", "-2147484"}, &rfbMaxClientWait, INT_MIN},
        {{"-ping", "10"}, &ping_interval, 10},
    };
    // Rows depend on fresh defaults, so the reset goes along with the table: the row expecting
    // connect_or_exit to be 0 after -connect follows one that sets it to 1.
    check_number_cases(cases, reset_connection_settings);
}

TEST_F(ConnectionOptions, TextSettings) {
    // The two repeater rows belong together: the value contains slashes, yet it must land in
    // client_connect and leave client_connect_file null. -localhost replaces an earlier -allow
    // list instead of adding to it, and -gone takes its next word as the command even when that
    // word begins with a dash.
    const std::vector<TextCase> cases = {
        {{"-httpdir", "/srv/classes"}, &http_dir, "/srv/classes"},
        {{"-connect", "host:5500"}, &client_connect, "host:5500"},
        {{"-connect", "repeater://host:5900+ID:42"}, &client_connect, "repeater://host:5900+ID:42"},
        {{"-connect", "repeater://host:5900+ID:42"}, &client_connect_file, nullptr},
        {{"-coe", "a,b"}, &client_connect, "a,b"},
        {{"-proxy", "http://p:3128"}, &connect_proxy, "http://p:3128"},
        {{"-allow", "192.168.1.,10.0.0.1"}, &allow_list, "192.168.1.,10.0.0.1"},
        {{"-allow", "10.0.0.1", "-localhost"}, &allow_list, "127.0.0.1"},
        {{"-listen6", "::1"}, &listen_str6, "::1"},
        {{"-accept", "popup"}, &accept_cmd, "popup"},
        {{"-afteraccept", "cmd a"}, &afteraccept_cmd, "cmd a"},
        {{"-gone", "-shared"}, &gone_cmd, "-shared"},
        {{"-allowedcmds", "gone,accept"}, &allowed_external_cmds, "gone,accept"},
        {{"-ssh", "user@host:0"}, &ssh_str, "user@host:0"},
    };
    check_text_cases(cases, reset_connection_settings);
}

TEST_F(ConnectionOptions, StartUpFlags) {
    StartupState st;
    // The values /d and 100 are consumed by their own words, so neither is read as an option.
    run_option_words({"-http", "-localhost", "-httpdir", "/d", "-rfbwait", "100"}, st);
    EXPECT_EQ(st.got_http, 1);
    EXPECT_EQ(st.got_localhost, 1);
    EXPECT_EQ(st.got_httpdir, 1);
    EXPECT_EQ(st.got_rfbwait, 1);
    EXPECT_EQ(st.ssl_opt_count, 0);

    // A second StartupState is needed because the flags live in the struct: got_http is already 1
    // in the first one and would prove nothing about -http_ssl.
    StartupState ssl;
    run_option_words({"-http_ssl"}, ssl);
    // -http_ssl implies -http, and it also counts as an SSL option, which the plain HTTP words
    // above do not.
    EXPECT_EQ(ssl.got_http, 1);
    EXPECT_EQ(ssl.ssl_opt_count, 1);
}

TEST_F(ConnectionOptions, UnixSocketPathIsKeptTwice) {
    StartupState st;
    run_option_words({"-unixsock", "/tmp/tavelo.sock"}, st);
    ASSERT_NE(unix_sock, nullptr);
    ASSERT_NE(unix_sock0, nullptr);
    EXPECT_STREQ(unix_sock, "/tmp/tavelo.sock");
    EXPECT_STREQ(unix_sock0, "/tmp/tavelo.sock");
    // EXPECT_NE on two char pointers compares addresses, not text, so equal strings still pass as
    // long as they are separate copies.
    EXPECT_NE(unix_sock, unix_sock0);   // one may be rewritten without the other
}

TEST_F(ConnectionOptions, ConnectWithASlashIsAFileCreatedWhenMissing) {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal. The new directory is empty, which guarantees that cf does not
    // exist yet.
    char dir[] = "/tmp/tavelo-connect-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/cf";
    StartupState st;
    run_option_words({"-connect", file}, st);
    // The slash in the path sends the value to client_connect_file, and client_connect has to stay
    // null.
    EXPECT_EQ(client_connect, nullptr);
    EXPECT_EQ(str_or_null(client_connect_file), file);
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 0);

    // An existing file keeps its contents.
    FILE *f = fopen(file.c_str(), "w");
    // These are 10 bytes, newline included, which is the size expected after the second run. A run
    // that truncated the file would leave 0.
    fputs("host:5500\n", f);
    fclose(f);
    StartupState st2;
    // -coe is used this time to show that it treats a path as -connect does and also sets
    // connect_or_exit.
    run_option_words({"-coe", file}, st2);
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size, 10);
    EXPECT_EQ(connect_or_exit, 1);
    unlink(file.c_str());

    // A file that cannot be created is still the connect file.
    std::string missing = std::string(dir) + "/no/such/dir";
    // The parent directories do not exist, so creating the file fails. The path must still be
    // stored, and the option loop must return normally.
    StartupState st3;
    run_option_words({"-connect", missing}, st3);
    EXPECT_EQ(str_or_null(client_connect_file), missing);
    // rmdir removes only an empty directory, which is why cf was unlinked first. The failed
    // creation left nothing behind.
    rmdir(dir);
}

// words is the command line without the program name; vnc is what must reach the server library,
// in order and also without the program name.
struct PassCase {
    std::vector<std::string> words;
    std::vector<std::string> vnc;
};

TEST_F(ConnectionOptions, PassedOnWordsKeepTheirValueNext) {
    // A word the library knows is passed on together with its value, or alone when it comes last.
    // A double dash is reduced to one, as with --nevershared, and the unknown -x goes through
    // unchanged. Words handled entirely by this program, such as -shared, -ultrafilexfer and
    // -httpdir, leave no trace in the list.
    const PassCase cases[] = {
        {{"-httpport", "5800"}, {"-httpport", "5800"}},
        {{"-httpport", "-1"}, {"-httpport", "-1"}},
        {{"-httpport", ""}, {"-httpport", ""}},
        {{"-httpport"}, {"-httpport"}},
        {{"-listen", "127.0.0.1", "-shared"}, {"-listen", "127.0.0.1"}},
        {{"-listen"}, {"-listen"}},
        {{"-desktop", "my desk"}, {"-desktop", "my desk"}},
        {{"-desktop"}, {"-desktop"}},
        {{"-rfbwait", "5000"}, {"-rfbwait", "5000"}},
        {{"-alwaysshared"}, {"-alwaysshared"}},
        {{"--nevershared", "-x"}, {"-nevershared", "-x"}},
        {{"-rfbport"}, {"-rfbport"}},
        {{"-ultrafilexfer", "-httpdir", "/d"}, {}},
    };
    for (const auto &c : cases) {
        // This loop does not use the table helpers, so it has to restore the defaults itself
        // before each row.
        reset_connection_settings();
        StartupState st;
        auto vnc = run_option_words(c.words, st);
        EXPECT_EQ(vnc, c.vnc) << c.words[0];
    }
}

TEST_F(ConnectionOptions, PassedOnWordsStillSetTheirSetting) {
    StartupState st;
    run_option_words({"-listen", "::1", "-alwaysshared", "-nevershared", "-desktop", "d"}, st);
    EXPECT_EQ(str_or_null(listen_str), "::1");
    EXPECT_EQ(got_alwaysshared, 1);
    EXPECT_EQ(got_nevershared, 1);
    EXPECT_EQ(str_or_null(rfb_desktop_name), "d");
    EXPECT_EQ(st.got_desktop, 1);

    // A trailing -rfbport is still passed on, as the table above shows, but with no value to read
    // it must leave both port settings untouched.
    StartupState last;
    run_option_words({"-rfbport"}, last);
    EXPECT_EQ(got_rfbport, 0);
    EXPECT_EQ(got_rfbport_val, -1);
}

TEST_F(ConnectionOptions, RfbportBadValueIsReplacedUnlessInetd) {
    // passed is the text the library must receive, val the number kept in got_rfbport_val, and
    // logged the count of log lines. The words prompt and Auto pass unchanged and store 0.
    // 4294972196 is 4294967296 + 4900, so cut to 32 or 16 bits it would look like port 4900; it
    // has to be refused before any cut. Under -inetd the text is left alone and nothing is logged,
    // and 59x stores its leading digits, 59.
    struct Case { std::vector<std::string> words; const char *passed; int val; size_t logged; };
    const Case cases[] = {
        {{"-rfbport", "59x"}, "-1", -1, 2},
        {{"-rfbport", "prompt"}, "prompt", 0, 0},
        {{"-rfbport", "Auto"}, "Auto", 0, 0},
        {{"-rfbport", "0"}, "0", 0, 0},
        {{"-rfbport", "65535"}, "65535", 65535, 0},
        // Numbers that are no TCP port: the library would cut them to 16 bits.
        {{"-rfbport", "-5"}, "-1", -1, 2},
        {{"-rfbport", "65536"}, "-1", -1, 2},
        {{"-rfbport", "99999"}, "-1", -1, 2},
        {{"-rfbport", "4294972196"}, "-1", -1, 2},
        // The port is never used under -inetd.
        {{"-inetd", "-rfbport", "59x"}, "59x", 59, 0},
        {{"-inetd", "-rfbport", "99999"}, "99999", 99999, 0},
    };
    for (const auto &c : cases) {
        reset_connection_settings();
        // The capture is opened inside the loop because the line count is per row: a refused value
        // logs two lines, and the next row may expect none.
        LogCapture log;
        StartupState st;
        auto vnc = run_option_words(c.words, st);
        // This must be an ASSERT, since vnc[1] is read right after it.
        ASSERT_EQ(vnc.size(), 2u) << c.passed;
        EXPECT_EQ(vnc[1], c.passed);
        EXPECT_EQ(str_or_null(st.rfbport_str), c.passed);
        // The position counts in the list for the library, where the program name is at 0 and
        // -rfbport at 1. It stays 2 in the -inetd rows because -inetd itself is not passed on.
        EXPECT_EQ(st.rfbport_loc, 2);
        EXPECT_EQ(got_rfbport, 1);
        EXPECT_EQ(got_rfbport_val, c.val) << c.passed;
        EXPECT_EQ(log_lines.size(), c.logged) << c.passed;
        if (c.logged) {
            // The message quotes the value as the user typed it, taken from words, whereas the
            // list already holds the -1 that replaced it.
            EXPECT_EQ(count_lines("Invalid -rfbport value: '" + c.words.back() + "'\n"), 1u)
                << c.words.back();
            EXPECT_EQ(count_lines("setting it to '-1' to induce failure.\n"), 1u);
        }
    }
}

TEST_F(ConnectionOptions, ChatwindowAsksForProtocolVersionEachTime) {
    LogCapture log;
    StartupState st;
    // The repeat is deliberate: nothing checks whether the pair is already in the list, so two
    // words give two pairs and two log lines.
    auto vnc = run_option_words({"-chatwindow", "-chatwindow"}, st);
    EXPECT_EQ(chat_window, 1);
    EXPECT_EQ(vnc, (std::vector<std::string>{"-rfbversion", "3.6", "-rfbversion", "3.6"}));
    EXPECT_EQ(count_lines("setting '-rfbversion 3.6' for -chatwindow.\n"), 2u);

    // Without this the two lines from the first run would still be there when the log is expected
    // to be empty. Under -inetd the pair is added silently.
    log_lines.clear();
    StartupState quiet_st;
    vnc = run_option_words({"-inetd", "-chatwindow"}, quiet_st);
    EXPECT_EQ(vnc, (std::vector<std::string>{"-rfbversion", "3.6"}));
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(ConnectionOptions, ChatwindowAddsNothingWhenTheListIsFull) {
    LogCapture log;
    StartupState st;
    st.argv_vnc[0] = strdup("tavelo");
    // The array is static because the global argv2 keeps pointing at it after the test returns.
    static char *slots[ARGV2_SLOTS];
    argv2 = slots;
    argc2 = 0;
    argv2[argc2++] = strdup("tavelo");
    argv2[argc2++] = strdup("-chatwindow");
    // The pair needs two places and 1024 is the limit: 1023 + 2 would exceed it, so neither word
    // is added, while 1022 + 2 in the second half just fits.
    st.argc_vnc = 1023;
    run_option_loop(st);
    EXPECT_EQ(chat_window, 1);
    EXPECT_EQ(st.argc_vnc, 1023);
    EXPECT_TRUE(log_lines.empty());

    StartupState room;
    room.argc_vnc = 1022;
    // argv2 and argc2 still hold the same -chatwindow, so this run differs from the first only in
    // the starting count.
    run_option_loop(room);
    EXPECT_EQ(room.argc_vnc, 1024);
}

using ConnectionOptionsDeathTest = ConnectionOptions;

// The suite name ends in DeathTest, which makes GoogleTest run it ahead of the ordinary suites;
// the alias keeps the same fixture.
TEST_F(ConnectionOptionsDeathTest, HttpportNeedsADecimalValue) {
    // One leading minus is accepted, as the passed-on case -1 shows, but --1 has two and is
    // refused.
    for (const char *v : {"abc", "58x", "--1"}) {
        std::string expected = std::string("Invalid -httpport value: '") + v + "'\n";
        // The block runs in a child process. exit(99) is reached only if the option loop returns,
        // and then the check for status 1 fails.
        EXPECT_EXIT(
            {
                StartupState st;
                run_option_words({"-httpport", v}, st);
                exit(99);
            },
            ::testing::ExitedWithCode(1), expected)
            << v;
    }
}

TEST_F(ConnectionOptionsDeathTest, EveryRequiredValueIsChecked) {
    // These words must have a value. -httpport, -listen, -desktop and -rfbport are not in the list
    // because they are passed on even when they come last.
    const char *words[] = {"-timeout", "-httpdir", "-connect", "-connect_or_exit", "-coe",
                           "-proxy", "-allow", "-unixsock", "-unixsockonly", "-listen6",
                           "-autoport", "-accept", "-afteraccept", "-gone", "-allowedcmds",
                           "-readtimeout", "-ping", "-ssh"};
    for (const char *w : words) {
        // The text is used as a regular expression, which works unescaped because the option words
        // hold only letters, digits, dashes and underscores.
        std::string expected = std::string("not enough arguments for: ") + w + "\n";
        EXPECT_EXIT(
            {
                StartupState st;
                run_option_words({"-shared", w}, st);
                exit(99);
            },
            ::testing::ExitedWithCode(1), expected)
            << w;
    }
}

}  // namespace
