// The command gate, the command runner with its statuses, input, output and
// RFB_* environment, and the accept policy with its action lines.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "framebuffer/settings.h"
#include "ssl/settings.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

// With no list every keyword passes unless it is empty or null. With a list the keyword must equal
// a whole item, case included: "acc" and "afteraccept" both fail against "accept". The no-commands
// switch wins over a list that names the keyword.
TEST(CmdOk, NocmdsAndTheAllowedList) {
    struct Row {
        int nocmds;
        const char *allowed;
        const char *keyword;
        int expect;
    };
    const Row rows[] = {
        {0, nullptr, "accept", 1},
        {0, nullptr, "anything", 1},
        {0, nullptr, "", 0},
        {0, nullptr, nullptr, 0},
        {1, nullptr, "accept", 0},
        {1, "accept,gone", "accept", 0},
        {0, "accept,gone", "gone", 1},
        {0, "accept,gone", "afteraccept", 0},
        {0, "accept,gone", "Accept", 0},
        {0, "accept,gone", "acc", 0},
        {0, "gone", "accept", 0},
    };
    // Both settings are process-wide, so the values found here are put back after the last row.
    int save_no = no_external_cmds;
    char *save_allowed = allowed_external_cmds;
    for (const Row &r : rows) {
        no_external_cmds = r.nocmds;
        allowed_external_cmds = r.allowed ? strdup(r.allowed) : nullptr;
        EXPECT_EQ(cmd_ok(r.keyword), r.expect)
            << "nocmds=" << r.nocmds << " allowed=" << (r.allowed ? r.allowed : "(none)")
            << " keyword=" << (r.keyword ? r.keyword : "(null)");
    }
    no_external_cmds = save_no;
    allowed_external_cmds = save_allowed;
}

// A client record as the library would hand it over, without a connection.
struct FakeClient {
    // Zeroed memory makes every field that a test does not set read as 0 or null.
    rfbClientRec *cl = static_cast<rfbClientRec *>(calloc(1, sizeof(rfbClientRec)));
    explicit FakeClient(const char *host, int state = rfbClientRec::RFB_PROTOCOL_VERSION) {
        cl->host = strdup(host);
        cl->sock = -1;
        // The cast names the field's type through the field itself, because the library declares
        // that enumeration without a name.
        cl->state = static_cast<decltype(cl->state)>(state);
    }
    // free_client_data is handed the record, so it has to run before the record is freed.
    ~FakeClient() {
        free_client_data(cl);
        free(cl->host);
        free(cl);
    }
};

// Splits each line at its first '=', so a value may hold more of them. Lines without one are
// skipped, and a file that cannot be opened gives an empty map.
std::map<std::string, std::string> read_env(const std::string &path) {
    std::map<std::string, std::string> env;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

// Opens the command gate before each test, so that a switch or list left by another test cannot
// refuse a command here. The log capture is a member and is therefore new for each test.
class Commands : public ::testing::Test {
protected:
    LogCapture log;
    void SetUp() override {
        no_external_cmds = 0;
        allowed_external_cmds = nullptr;
    }
};

TEST_F(Commands, StatusIsTheExitCodeOrTheSignal) {
    struct Row {
        const char *cmd;
        int status;
        bool signalled;
    };
    // A signal's number is reported bare, so a kill by 9 and an "exit 9" share the status 9 and
    // only the flag separates them. 127 is the shell's own status for a command it cannot find.
    const Row rows[] = {
        {"exit 0", 0, false},
        {"exit 2", 2, false},
        {"exit 255", 255, false},
        {"kill -9 $$", 9, true},
        {"kill -15 $$", 15, true},
        {"/nonexistent/tavelo-no-such-command", 127, false},
    };
    for (const Row &r : rows) {
        // The runner takes a writable char pointer, which a string literal cannot give, so the
        // text is copied first.
        std::string cmd = r.cmd;
        CommandResult res = run_user_command_result(&cmd[0], nullptr, "gone", nullptr, 0, nullptr);
        EXPECT_EQ(res.status, r.status) << r.cmd;
        EXPECT_EQ(res.signalled, r.signalled) << r.cmd;
        // The plain form returns the status alone, without the flag, and must agree with the full
        // result.
        EXPECT_EQ(run_user_command(&cmd[0], nullptr, "gone", nullptr, 0, nullptr), r.status)
            << r.cmd;
    }
    EXPECT_GE(count_lines("command returned: 9\n"), 1u);
}

TEST_F(Commands, InputReachesTheCommandThroughAPipe) {
    FILE *out = tmpfile();
    ASSERT_NE(out, nullptr);
    // The command tests its own standard input and answers differently when it is not a pipe, so
    // input passed through a file would show up as wrong output.
    std::string cmd = "if [ -p /dev/stdin ]; then tr a-z A-Z; else echo not-a-pipe; fi";
    char input[] = "hello there\n";
    int rc = run_user_command(&cmd[0], nullptr, "read_passwds", input, strlen(input), out);
    EXPECT_EQ(rc, 0);
    // The stream stands wherever the writing left it, so it must go back to the start before it is
    // read.
    rewind(out);
    char buf[256] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n), "HELLO THERE\n");
    fclose(out);
}

TEST_F(Commands, LargeInputAndOutputDoNotStall) {
    // More than a pipe holds in both directions at once.
    std::string data;
    // This comes to 428,890 bytes, against the 64 KiB a Linux pipe holds by default. As cat writes
    // while it reads, a runner that sent all the input before taking any output would block, with
    // cat blocked on the other side.
    for (int i = 0; i < 40000; i++) data += "line " + std::to_string(i) + "\n";
    FILE *out = tmpfile();
    std::string cmd = "cat";
    int rc = run_user_command(&cmd[0], nullptr, "custom_passwd", &data[0],
                              static_cast<int>(data.size()), out);
    EXPECT_EQ(rc, 0);
    rewind(out);
    std::string got;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0) got.append(buf, n);
    // Sizes are compared first, and the contents as a plain bool, so that a mismatch does not
    // print hundreds of kilobytes.
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    fclose(out);
}

TEST_F(Commands, InputWithoutOutputAndACommandThatDoesNotRead) {
    std::string cmd = "exit 3";
    // The command exits without reading, so most of these 300,000 bytes have nowhere to go and the
    // write meets a closed pipe. Neither that nor the null output may hide the exit status 3.
    std::string data(300000, 'x');
    EXPECT_EQ(run_user_command(&cmd[0], nullptr, "cmd_verify", &data[0],
                               static_cast<int>(data.size()), nullptr),
              3);
}

TEST_F(Commands, EnvironmentDescribesTheClientAndNothingElse) {
    TempDir d;
    const std::string file = d.path() + "/env";
    std::string cmd = "env > " + file;

    FakeClient c("10.1.2.3", rfbClientRec::RFB_NORMAL);
    // Zeroed like the client record, so what is not set below stays 0 or null. It goes to
    // free_client_data when the fake client ends.
    auto *cd = static_cast<ClientData *>(calloc(1, sizeof(ClientData)));
    cd->client_id = 7;
    cd->client_port = 5555;
    cd->server_port = 5900;
    cd->server_ip = strdup("10.0.0.1");
    cd->username = strdup("alice");
    cd->unixname = strdup("");
    cd->login_viewonly = 1;
    cd->login_time = 1300000000;
    strcpy(cd->input, "-");
    c.cl->clientData = cd;
    ASSERT_EQ(run_user_command(&cmd[0], c.cl, "afteraccept", nullptr, 0, nullptr), 0);
    auto e = read_env(file);
    // The id is written in hexadecimal with its prefix, unlike the ports, which are decimal.
    EXPECT_EQ(e["RFB_CLIENT_ID"], "0x7");
    EXPECT_EQ(e["RFB_CLIENT_IP"], "10.1.2.3");
    EXPECT_EQ(e["RFB_TAVELO_PID"], std::to_string(getpid()));
    EXPECT_EQ(e["RFB_STATE"], "NORMAL");
    EXPECT_EQ(e["RFB_CLIENT_PORT"], "5555");
    EXPECT_EQ(e["RFB_MODE"], "afteraccept");
    EXPECT_EQ(e["RFB_SERVER_IP"], "10.0.0.1");
    EXPECT_EQ(e["RFB_SERVER_PORT"], "5900");
    EXPECT_EQ(e["RFB_LOGIN_VIEWONLY"], "1");
    EXPECT_EQ(e["RFB_LOGIN_TIME"], "1300000000");
    EXPECT_EQ(e["RFB_USERNAME"], "alice");
    // Presence is all that is asked of these two. The check uses count because indexing the map
    // would add the missing key.
    EXPECT_TRUE(e.count("RFB_SSL_CLIENT_CERT"));
    EXPECT_TRUE(e.count("RFB_CURRENT_TIME"));

    // A run without a client leaves nothing of the last one behind.
    unlink(file.c_str());
    // The file of the first run was removed just before, so what is read next can only come from
    // this run.
    ASSERT_EQ(run_user_command(&cmd[0], nullptr, "gone", nullptr, 0, nullptr), 0);
    e = read_env(file);
    EXPECT_EQ(e["RFB_CLIENT_IP"], "unknown-host");
    EXPECT_EQ(e["RFB_USERNAME"], "unknown-user");
    EXPECT_EQ(e["RFB_LOGIN_VIEWONLY"], "-1");
    EXPECT_EQ(e["RFB_LOGIN_TIME"].substr(0, 1), ">");
    EXPECT_EQ(e["RFB_MODE"], "gone");
    for (const char *gone : {"RFB_STATE", "RFB_CLIENT_PORT", "RFB_SERVER_IP", "RFB_SERVER_PORT"}) {
        EXPECT_EQ(e.count(gone), 0u) << gone;
    }
}

// In this mode the command must not run, which the file it would have created shows, and the call
// answers 1. The variables stay set in the calling process, where getenv finds them.
TEST_F(Commands, EnvModeOnlySetsTheEnvironment) {
    TempDir d;
    const std::string file = d.path() + "/never";
    std::string cmd = "touch " + file;
    EXPECT_EQ(run_user_command(&cmd[0], nullptr, "env", nullptr, 0, nullptr), 1);
    EXPECT_EQ(access(file.c_str(), F_OK), -1);
    EXPECT_STREQ(getenv("RFB_MODE"), "env");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapCounted = false;   // the sanitizer's allocator keeps no such count
#else
// mallinfo2 reports on glibc's own allocator, so its figures mean something only when that
// allocator serves the program.
constexpr bool kHeapCounted = true;
#endif

// -accept and -gone run a command for every viewer: a run must not leave
// anything behind in the server, neither heap nor environment.
TEST_F(Commands, RunsLeaveNothingBehindInTheServer) {
    if (!kHeapCounted) GTEST_SKIP() << "no heap count under the address sanitizer";
    FakeClient c("10.1.2.3", rfbClientRec::RFB_NORMAL);
    auto *cd = static_cast<ClientData *>(calloc(1, sizeof(ClientData)));
    cd->client_port = 5555;
    cd->server_port = 5900;
    cd->server_ip = strdup("10.0.0.1");
    cd->username = strdup("alice");
    strcpy(cd->input, "-");
    c.cl->clientData = cd;
    // The "env" mode leaves its variables in this process, and a test using it may have run
    // before. Clearing this one first makes the check at the end speak for these runs alone.
    unsetenv("RFB_CLIENT_IP");
    const char *display = getenv("DISPLAY");
    // Kept as a copy, since a pointer from getenv need not stay valid once the environment
    // changes.
    const std::string display_before = display ? display : "(unset)";
    auto run = [&](int n) {
        for (int k = 0; k < n; k++) {
            cd->client_id = k + 1;   // a new value every run, as for a new viewer
            std::string cmd = "exit 0";
            // A failed assertion here returns from the lambda only, and the test itself goes on.
            ASSERT_EQ(run_user_command(&cmd[0], c.cl, "gone", nullptr, 0, nullptr), 0);
            // The captured text sits on the same heap and would be counted as growth if it were
            // kept.
            log_lines.clear();
            captured_log.clear();
        }
    };
    run(5);   // the first runs may size buffers that stay
    size_t before = mallinfo2().uordblks;
    run(100);
    size_t after = mallinfo2().uordblks;
    // The allowance is about 20 bytes a run. Losing even one small string each time would pass it:
    // 100 blocks of 32 bytes are 3,200. The comparison guards the unsigned subtraction, which
    // would wrap if the heap had shrunk.
    EXPECT_LT(after > before ? after - before : 0, 2048u) << "heap grew by " << after - before;
    EXPECT_EQ(getenv("RFB_CLIENT_IP"), nullptr);
    display = getenv("DISPLAY");
    EXPECT_EQ(display ? display : "(unset)", display_before);
}

TEST(CommandsDeathTest, RefusedModesEndTheServer) {
    struct Row {
        int nocmds;
        const char *allowed;
        const char *mode;
    };
    // The last row has no list to refuse it, and cmd_ok passes any nonempty keyword in that case,
    // so the runner must also turn away modes it does not know. The message speaks of -nocmds in
    // every row, even where that switch is off.
    const Row rows[] = {
        {1, nullptr, "gone"},
        {0, "gone", "accept"},
        {0, "accept", "cmd_verify"},
        {0, nullptr, "no-such-mode"},
    };
    for (const Row &r : rows) {
        no_external_cmds = r.nocmds;
        allowed_external_cmds = r.allowed ? strdup(r.allowed) : nullptr;
        std::string cmd = "exit 0";
        EXPECT_EXIT(run_user_command(&cmd[0], nullptr, r.mode, nullptr, 0, nullptr),
                    ::testing::ExitedWithCode(1), "cannot run external commands in -nocmds mode:")
            << r.mode;
    }
    no_external_cmds = 0;
    allowed_external_cmds = nullptr;
}

// ---- accept policy ---------------------------------------------------------------------------

TEST_F(Commands, AcceptCommandsAndActionLines) {
    struct Row {
        const char *accept;
        int expect;
        bool viewonly;
        const char *line;   // a log line that must appear, or nullptr
    };
    // Without an action line, status 0 accepts and 1 rejects. With one, the status picks the
    // action: under "yes:0,no:*,view:3" a 3 accepts as view-only, and a 7 matches no number and
    // falls to the starred "no". Where nothing is starred, as with 5 under "yes:0,view:3", the
    // viewer is refused. The case number in the log is 1 for yes and 2 for no. A tab ends the
    // action line as well as a space does.
    const Row rows[] = {
        {nullptr, 1, false, nullptr},
        {"", 1, false, nullptr},
        {"exit 0", 1, false, "accept_client: accepted: 127.0.0.1\n"},
        {"exit 1", 0, false, "accept_client: rejected: 127.0.0.1\n"},
        {"yes:0,no:*,view:3 exit 0", 1, false, "accept_client: matched action is case=1 yes\n"},
        {"yes:0,no:*,view:3 exit 3", 1, true, "accept_client: viewonly: 127.0.0.1\n"},
        {"yes:0,no:*,view:3 exit 7", 0, false, "accept_client: default action is case=2 no\n"},
        {"yes:0,view:3 exit 5", 0, false, "no action match: yes:0,view:3 rc=5 set to no\n"},
        {"yes:0,view:3 exit 5", 0, false, "accept_client: no default action\n"},
        {"yes:*,no:1 exit 9", 1, false, "accept_client: default action is case=1 yes\n"},
        {"yes:0\texit 0", 1, false, "accept_client: matched action is case=1 yes\n"},
        // A killed command never picks an action, not even a default yes.
        {"yes:*,no:1 kill -9 $$", 0, false, "accept_client: command ended by signal 9\n"},
        {"yes:9 kill -9 $$", 0, false, "accept_client: rejected: 127.0.0.1\n"},
        // Popups need a display this build does not have: the viewer is refused.
        {"popup:30+10-20", 0, false, "accept_client: popup rejected: 127.0.0.1\n"},
    };
    char *save_raw = raw_fb;
    static char fb[4];
    raw_fb = fb;
    for (const Row &r : rows) {
        accept_cmd = r.accept ? strdup(r.accept) : nullptr;
        FakeClient c("127.0.0.1");
        c.cl->clientData = nullptr;
        // Each row expects its line exactly once, so lines from earlier rows must not be counted.
        log_lines.clear();
        EXPECT_EQ(accept_client(c.cl), r.expect) << (r.accept ? r.accept : "(none)");
        EXPECT_EQ(c.cl->viewOnly != 0, r.viewonly) << (r.accept ? r.accept : "(none)");
        if (r.line) EXPECT_EQ(count_lines(r.line), 1u) << r.accept << " wants " << r.line;
    }
    accept_cmd = nullptr;
    raw_fb = save_raw;
}

TEST_F(Commands, XmessageAsksWithTheAddressAsOneArgument) {
    // A stand-in xmessage records its arguments, one per line, and answers
    // with the status in the file "answer".
    TempDir d;
    // With one argument per line, an address split into words would show as extra lines.
    std::string script = d.file("xmessage",
                                "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " + d.path() +
                                    "/args\nexit $(cat " + d.path() + "/answer)\n");
    chmod(script.c_str(), 0755);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (d.path() + ":" + old_path).c_str(), 1);
    struct Row {
        int viewonly_setting;
        const char *answer;
        int expect;
        bool viewonly;
        const char *buttons;
    };
    // When the server is already view-only the third button is not offered, so an answer of 3
    // matches nothing and the viewer is refused, although the same answer accepts in the second
    // row.
    const Row rows[] = {
        {0, "0", 1, false, "yes:0,no:2,view-only:3"},
        {0, "3", 1, true, "yes:0,no:2,view-only:3"},
        {0, "2", 0, false, "yes:0,no:2,view-only:3"},
        {1, "0", 1, false, "yes:0,no:2"},
        {1, "3", 0, false, "yes:0,no:2"},
    };
    int save_view_only = view_only;
    for (const Row &r : rows) {
        view_only = r.viewonly_setting;
        d.file("answer", std::string(r.answer) + "\n");
        accept_cmd = strdup("xmessage");
        // An address text that a shell would act on must reach xmessage as it is.
        FakeClient c("10.0.0.1'; touch pwned; '`id`$(id)");
        EXPECT_EQ(accept_client(c.cl), r.expect) << r.answer;
        EXPECT_EQ(c.cl->viewOnly != 0, r.viewonly) << r.answer;
        std::ifstream in(d.path() + "/args");
        std::vector<std::string> args;
        std::string line;
        while (std::getline(in, line)) args.push_back(line);
        // The whole list is compared: four arguments, with the question and its quotes, backticks
        // and semicolons in the last one.
        std::vector<std::string> want = {"-buttons", r.buttons, "-center",
                                         "tavelo: accept connection from 10.0.0.1'; touch pwned; '`id`$(id)?"};
        EXPECT_EQ(args, want) << r.answer;
        // Without this, a row in which xmessage never ran would read the arguments of the row
        // before and could pass.
        unlink((d.path() + "/args").c_str());
    }
    // The name is relative, so a shell acting on the address would have left the file in the
    // directory the command ran in.
    EXPECT_NE(access("pwned", F_OK), 0);
    view_only = save_view_only;
    accept_cmd = nullptr;
    setenv("PATH", old_path.c_str(), 1);
}

TEST(AcceptDeathTest, AMalformedActionLineEndsTheServer) {
    // Four ways to be malformed: a status that is not a number, an unknown action, an action
    // without a status, and a negative status. Every command is "exit 0", so a lenient parser
    // would accept the viewer instead of ending the server.
    for (const char *bad : {"yes:0,no:x exit 0", "yes:0,maybe:1 exit 0", "yes:0,no exit 0",
                            "yes:0,no:-1 exit 0"}) {
        // Set in the parent; the child that EXPECT_EXIT starts sees the same value.
        accept_cmd = strdup(bad);
        FakeClient c("127.0.0.1");
        EXPECT_EXIT(accept_client(c.cl), ::testing::ExitedWithCode(1), "invalid action line: ")
            << bad;
    }
    accept_cmd = nullptr;
}

TEST(UglyGeom, PositionsAndTheirSigns) {
    struct Row {
        const char *text;
        int x, y;
    };
    // Each number needs its sign, and both must be there: "+10" alone gives -1, -1, not 10 with
    // the second missing. Negative offsets are ordinary results, as in "-5-7".
    const Row rows[] = {
        {"+10+20", 10, 20}, {"+10-20", 10, -20}, {"-5+7", -5, 7},
        {"-5-7", -5, -7},   {"junk", -1, -1},    {"+10", -1, -1},
    };
    for (const Row &r : rows) {
        // Starting from -1 means the unmatched rows hold whether the function leaves the two
        // values alone or sets them to -1 itself.
        int x = -1, y = -1;
        ugly_geom(const_cast<char *>(r.text), &x, &y);
        EXPECT_EQ(x, r.x) << r.text;
        EXPECT_EQ(y, r.y) << r.text;
    }
}

}  // namespace
