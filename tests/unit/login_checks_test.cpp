// The checks of a Unix login: input validation, the -unixpw list, the
// -unixpw_cmd command, crypt against the account database and su on a
// pseudo-terminal, and the dispatcher that picks one of them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "connections/connections.h"
#include "login/login.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/throwaway_account.h"

namespace {

// Saves and restores the settings the checks read.
class LoginChecks : public ::testing::Test {
protected:
    // After saving, everything is cleared, so a test starts with no command, no list, no NIS and
    // external commands allowed, and sets only what it needs. Derived fixtures must call this
    // first, as it also creates dir_.
    void SetUp() override {
        saved_cmd_ = unixpw_cmd;
        saved_nis_ = unixpw_nis;
        saved_list_ = unixpw_list;
        saved_client_ = unixpw_client;
        saved_nocmds_ = no_external_cmds;
        saved_allowed_ = allowed_external_cmds;
        unixpw_cmd = nullptr;
        unixpw_nis = 0;
        unixpw_list = nullptr;
        unixpw_client = nullptr;
        no_external_cmds = 0;
        allowed_external_cmds = nullptr;
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/tavelo-login-checks.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // GoogleTest calls this even when SetUp skipped the test, so the settings and the directory
    // are dealt with in that case too.
    void TearDown() override {
        unixpw_cmd = saved_cmd_;
        unixpw_nis = saved_nis_;
        unixpw_list = saved_list_;
        unixpw_client = saved_client_;
        no_external_cmds = saved_nocmds_;
        allowed_external_cmds = saved_allowed_;
        std::string rm = "rm -rf '" + dir_ + "'";
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
    }

    // A shell script in the private directory; its path.
    std::string script(const std::string &name, const std::string &body) {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded
        // above and the function leaves by hand.
        if (!f) return path;
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        // Without the execute bit the script could not be started by its path.
        chmod(path.c_str(), 0700);
        return path;
    }

    std::string dir_;
    std::string cmd_;  // keeps unixpw_cmd's text alive

    // unixpw_cmd points into cmd_, whose buffer may move on assignment. Change the command through
    // this function only, so the pointer is taken anew each time.
    void use_cmd(const std::string &cmd) {
        cmd_ = cmd;
        unixpw_cmd = &cmd_[0];
    }

private:
    // Only the pointers are kept, not copies of the texts behind them.
    char *saved_cmd_ = nullptr, *saved_list_ = nullptr, *saved_allowed_ = nullptr;
    int saved_nis_ = 0, saved_nocmds_ = 0;
    struct _rfbClientRec *saved_client_ = nullptr;
};

// The checks take writable strings and may alter them, so they get copies that are thrown away. A
// test that wants to see such a change has to call the check directly.
int check(int (*f)(char *, char *), const char *user, const char *pass) {
    std::string u = user, p = pass;
    return f(&u[0], &p[0]);
}

// The limit of 100 includes the terminator: 99 characters pass and 100 count as unterminated. A
// newline is accepted in a password but not in a user name.
TEST(InputChecks, Scheck) {
    struct Case {
        std::string text;
        const char *what;
        int ok;
        const char *log;
    };
    // The literal with \x01 is split in two because "ed" are hexadecimal digits and would
    // otherwise become part of the escape.
    const Case cases[] = {
        {"fred", "username", 1, ""},
        {"pass word\n", "password", 1, ""},
        {"fred\n", "username", 0, "scheck: invalid character in username.\n"},
        {"fr\x01" "ed", "username", 0, "scheck: invalid character in username.\n"},
        {"caf\xc3\xa9", "password", 0, "scheck: invalid character in password.\n"},
        {std::string(99, 'a'), "username", 1, ""},
        {std::string(100, 'a'), "username", 0, "scheck: unterminated string in username.\n"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(scheck(c.text.c_str(), 100, c.what), c.ok) << c.text;
        EXPECT_EQ(captured_log, c.log) << c.text;
    }
    LogCapture log;
    // Null is refused without a log line, unlike the other refusals.
    EXPECT_EQ(scheck(nullptr, 100, "username"), 0);
    EXPECT_EQ(captured_log, "");
}

// Names may be up to 32 characters long. A leading dash is refused because a program given the
// name could take it for an option, and blanks, ";", "/" and "$(" because they mean something to a
// shell or in a path.
TEST(InputChecks, PortableUserNames) {
    const struct {
        const char *name;
        int ok;
    } cases[] = {
        {"fred", 1},        {"a.b_c-d9", 1},    {"-rf", 0},         {"", 0},
        {"a b", 0},         {"a;b", 0},         {"a/b", 0},         {"$(id)", 0},
        {"fred\n", 0},      {"x:y", 0},
        {"abcdefghijabcdefghijabcdefghij12", 1},   // 32
        {"abcdefghijabcdefghijabcdefghij123", 0},  // 33
    };
    for (const auto &c : cases) EXPECT_EQ(portable_user_name(c.name), c.ok) << c.name;
    EXPECT_EQ(portable_user_name(nullptr), 0);
    // Unlike the check above, this one depends on the account existing: the second name is well
    // formed but belongs to nobody.
    EXPECT_EQ(unix_user_ok("root"), 1);
    EXPECT_EQ(unix_user_ok("no_such_user_for_tavelo"), 0);
}

// Entries match whole names, so "freddy" does not admit fred, and what follows a colon plays no
// part in the match. A leading "!" turns the list into one of exclusions: guest stays out of
// "!guest:x,*" in spite of the star.
TEST_F(LoginChecks, UserListAdmission) {
    struct Case {
        const char *list;
        const char *user;
        int ok;
    };
    const Case cases[] = {
        {"", "fred", 1},
        {"fred,wilma", "wilma", 1},
        {"fred,wilma", "barney", 0},
        {"fred:viewonly,*:input=KM", "barney", 1},
        {"freddy", "fred", 0},
        {"!guest", "guest", 0},
        {"!guest", "fred", 1},
        {"!guest:x,*", "guest", 0},
        {"!*", "fred", 1},
    };
    for (const Case &c : cases) {
        std::string list = c.list, user = c.user;
        unixpw_list = &list[0];
        LogCapture log;
        EXPECT_EQ(unixpw_list_match(&user[0]), c.ok) << c.list << " " << c.user;
        // For the empty list only the result is checked, not the log.
        if (*c.list) {
            EXPECT_EQ(captured_log, std::string("unixpw_list_match: ") + (c.ok ? "OK" : "fail") +
                                        " for '" + c.user + "'\n");
        }
    }
}

// The command records its input, arguments and environment, and accepts
// only the password "right".
class CommandCheck : public LoginChecks {
protected:
    void SetUp() override {
        LoginChecks::SetUp();
        std::string rec = dir_ + "/rec";
        use_cmd(script("judge", "cat > '" + rec + ".in'\n"
                                "echo \"$# $RFB_MODE $RFB_USERNAME\" > '" + rec + ".env'\n"
                                "sed -n 2p '" + rec + ".in' | grep -qx right"));
    }
    std::string recorded(const char *what) { return slurp(dir_ + "/rec." + what); }
};

TEST_F(CommandCheck, RightAndWrongPassword) {
    EXPECT_EQ(check(cmd_verify, "root", "right\n"), 1);
    EXPECT_EQ(recorded("in"), "root\nright\n");
    // With unixpw_client null there is no viewer to take a name from, so the environment says
    // unknown-user although root is being checked.
    EXPECT_EQ(recorded("env"), "0 cmd_verify unknown-user\n");
    EXPECT_EQ(check(cmd_verify, "nobody", "wrong"), 0);
    EXPECT_EQ(recorded("in"), "nobody\nwrong\n");  // the newline is added
}

TEST_F(CommandCheck, CommandSeesTheLoginViewersName) {
    rfbClientRec cl;
    memset(&cl, 0, sizeof cl);
    // No socket belongs to this record, and -1 keeps it from naming descriptor 0, which the memset
    // would leave.
    cl.sock = -1;
    ClientData cd;
    memset(&cd, 0, sizeof cd);
    // Allocated on the heap because the check replaces the name: it starts as "ident-name" and
    // must be "nobody" afterwards, and the test frees whatever is there at the end.
    cd.username = strdup("ident-name");
    cl.clientData = &cd;
    unixpw_client = &cl;
    EXPECT_EQ(check(cmd_verify, "nobody", "right"), 1);
    EXPECT_EQ(recorded("env"), "0 cmd_verify nobody\n");
    EXPECT_STREQ(cd.username, "nobody");
    free(cd.username);
}

// Each row carries one defect only: a leading dash, a blank, an unknown account, a control
// character in the password, or a list that excludes the user. Everything else in the row would be
// accepted.
TEST_F(CommandCheck, RefusedBeforeTheCommandRuns) {
    std::string list = "!nobody";
    const struct {
        const char *user;
        const char *pass;
        char *list;
    } cases[] = {
        {"-root", "right", nullptr},
        {"ro ot", "right", nullptr},
        {"no_such_user_for_tavelo", "right", nullptr},
        {"root", "ri\tght", nullptr},
        {"nobody", "right", &list[0]},
    };
    for (const auto &c : cases) {
        unixpw_list = c.list;
        // The record of an earlier row has to go first, or its presence would be taken for a run
        // of the command in this row.
        unlink((dir_ + "/rec.in").c_str());
        EXPECT_EQ(check(cmd_verify, c.user, c.pass), 0) << c.user;
        EXPECT_FALSE(path_exists(dir_ + "/rec.in")) << c.user << ": the command ran";
    }
    // With no command configured the answer is a refusal, even for a pair that was accepted
    // before.
    unixpw_cmd = nullptr;
    EXPECT_EQ(check(cmd_verify, "root", "right"), 0);
}

TEST_F(CommandCheck, CommandRunRequestsAndReturnsOutput) {
    use_cmd(script("runner", "read u; read p; [ \"$p\" = right ] || exit 1\n"
                             "echo \"run:$RFB_UNIXPW_CMD_RUN:$u\""));
    char out[64];
    // outlen carries the buffer's size in and the length of the output back, so it must be set
    // again before a call that needs the full room.
    int outlen = sizeof out;
    std::string u = "root", p = "right\n", c = "FINDDISPLAY";
    EXPECT_EQ(unixpw_cmd_run(&u[0], &p[0], &c[0], out, &outlen), 1);
    EXPECT_STREQ(out, "run:FINDDISPLAY:root\n");
    // Four characters for "run:", eleven for FINDDISPLAY, one colon, four for root and the newline
    // make 21; the terminator is not counted.
    EXPECT_EQ(outlen, 21);
    // After the run the variable is left empty, not removed, so getenv returns a string here and
    // not null.
    EXPECT_STREQ(getenv("RFB_UNIXPW_CMD_RUN"), "");
    outlen = 8;  // the output is cut to fit, terminated
    EXPECT_EQ(unixpw_cmd_run(&u[0], &p[0], &c[0], out, &outlen), 1);
    // Of the 8 bytes one goes to the terminator, which leaves 7 for the text.
    EXPECT_STREQ(out, "run:FIN");
    EXPECT_EQ(outlen, 7);
    p = "wrong\n";
    EXPECT_EQ(unixpw_cmd_run(&u[0], &p[0], &c[0], out, &outlen), 0);
    unsetenv("RFB_UNIXPW_CMD_RUN");
}

TEST_F(CommandCheck, UnderNoCmdsTheProgramEnds) {
    no_external_cmds = 1;
    // The check runs in a child process, so its exit with status 1 is observed without ending the
    // test program.
    EXPECT_EXIT(check(cmd_verify, "root", "right"), ::testing::ExitedWithCode(1),
                "cannot run external commands");
}

double seconds_for(int (*f)(char *, char *), const char *user, const char *pass, int *result) {
    // A steady clock is used so that a change of the system time cannot distort the measured
    // pause.
    auto t0 = std::chrono::steady_clock::now();
    *result = check(f, user, pass);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(CommandCheck, DispatcherLogsAndPausesAfterARefusal) {
    int ok = 0;
    LogCapture log;
    seconds_for(unixpw_verify, "root", "right\n", &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(count_lines("unixpw_verify: cmd_verify login for 'root' succeeded.\n"), 1u);
    double took = seconds_for(unixpw_verify, "no_such_user_for_tavelo", "right\n", &ok);
    EXPECT_EQ(ok, 0);
    // The log shows UNKNOWN in place of the name that was typed, which keeps a password entered at
    // the wrong prompt out of it.
    EXPECT_EQ(count_lines("unixpw_verify: cmd_verify login for 'UNKNOWN' failed.\n"), 1u);
    // Only the lower bound is tested, as a loaded machine can make the pause longer but not
    // shorter.
    EXPECT_GE(took, 2.9);
}

}  // namespace

namespace {

// su against a throwaway account.
class SuCheck : public LoginChecks {
protected:
    void SetUp() override {
        LoginChecks::SetUp();
        // GTEST_SKIP returns from SetUp and the test body is not run, so the account is made only
        // when all three conditions hold.
        if (geteuid() != 0) GTEST_SKIP() << "making an account needs root";
        if (!getpwnam("nobody")) GTEST_SKIP() << "no account nobody";
        if (access("/bin/su", X_OK) != 0 && access("/usr/bin/su", X_OK) != 0) {
            GTEST_SKIP() << "no su";
        }
        // The blank in the password shows that only the newline at the end is treated specially.
        account_ = std::make_unique<ThrowawayAccount>("s3cret pw");
        ASSERT_TRUE(account_->made()) << "useradd/chpasswd failed";
        user_ = account_->name();
    }
    void TearDown() override {
        // After a skip the pointer is still null and reset does nothing.
        account_.reset();
        LoginChecks::TearDown();
    }
    // Leaving out cmd or out passes a null pointer on to su_verify, which is different from an
    // empty string. rlen goes in as the buffer's size and comes back as the length used for the
    // result.
    int su(const std::string &pass, const char *cmd = nullptr, std::string *out = nullptr) {
        std::string u = user_, p = pass, c = cmd ? cmd : "";
        char rbuf[256] = {};
        int rlen = sizeof rbuf;
        int ok = su_verify(&u[0], &p[0], cmd ? &c[0] : nullptr, out ? rbuf : nullptr,
                           out ? &rlen : nullptr, 1);
        if (out) *out = std::string(rbuf, static_cast<size_t>(rlen));
        return ok;
    }
    // Processes the account still runs.
    int processes_left() {
        std::string c = "pgrep -u '" + user_ + "' >/dev/null";
        // pgrep exits with 0 when it finds a process, so the status is turned round: 1 means
        // something is still running.
        return system(c.c_str()) == 0 ? 1 : 0;
    }

    std::unique_ptr<ThrowawayAccount> account_;
    std::string user_;
};

TEST_F(SuCheck, RightAndWrongPassword) {
    EXPECT_EQ(su("s3cret pw\n"), 1);
    EXPECT_EQ(su("s3cret pw"), 1);  // with or without the newline
    EXPECT_EQ(su("wrong\n"), 0);
    EXPECT_EQ(su("s3cret p\n"), 0);
}

TEST_F(SuCheck, CommandOutputComesBackWithoutTheEcho) {
    std::string out;
    // The command runs on a pseudo-terminal, which turns each newline into "\r\n"; the expected
    // text below is written that way.
    EXPECT_EQ(su("s3cret pw\n", "echo \"hello $USER\"; id -un", &out), 1);
    // su ends its silent password line itself; the command's lines follow.
    EXPECT_EQ(out, "\r\nhello " + user_ + "\r\n" + user_ + "\r\n");
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    // The password is right here, but the command's own failure makes the whole check fail.
    EXPECT_EQ(su("s3cret pw\n", "exit 3", &out), 0);
}

TEST_F(SuCheck, RefusedNamesNeverReachSu) {
    const char *names[] = {"-c", "root;id", "no_such_user_for_tavelo", "a b"};
    for (const char *n : names) {
        std::string u = n, p = "s3cret pw\n";
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(su_verify(&u[0], &p[0], nullptr, nullptr, nullptr, 1), 0) << n;
        // A conversation with su takes over a second of typing alone.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  0.5)
            << n;
    }
    // The account itself, right password and all, when the list leaves it out.
    std::string list = "!" + user_;
    unixpw_list = &list[0];
    EXPECT_EQ(su("s3cret pw\n"), 0);
}

TEST_F(SuCheck, ACommandThatNeverEndsIsKilledAtTheLimit) {
    std::string out;
    // exec makes the shell become the sleep, which would go on for 300 seconds unless killed. A
    // command cut off at the limit counts as a refusal although the password was right and some
    // output had arrived.
    EXPECT_EQ(su("s3cret pw\n", "echo started; exec sleep 300", &out), 0);
    EXPECT_TRUE(wait_until([&] { return processes_left() == 0; }, 5))
        << "the command outlived the check";
}

// Neither a command nor NIS is set after SetUp, and in that state the dispatcher falls back on su.
TEST_F(SuCheck, DispatcherUsesSuByDefault) {
    LogCapture log;
    std::string u = user_, p = "s3cret pw\n";
    EXPECT_EQ(unixpw_verify(&u[0], &p[0]), 1);
    EXPECT_EQ(count_lines("unixpw_verify: su_verify login for '" + user_ + "' succeeded.\n"), 1u);
}

TEST_F(SuCheck, UnderNoCmdsTheProgramEnds) {
    no_external_cmds = 1;
    EXPECT_EXIT(su("s3cret pw\n"), ::testing::ExitedWithCode(1),
                "su_verify: cannot run external commands");
}

}  // namespace

namespace {

// crypt against the account database: the hash of a throwaway account is
// in the shadow file, behind "x".
class CryptCheck : public LoginChecks {
protected:
    void SetUp() override {
        LoginChecks::SetUp();
        // Root is needed both to make the account and to read its hash from the shadow file.
        if (geteuid() != 0) GTEST_SKIP() << "making an account needs root";
        account_ = std::make_unique<ThrowawayAccount>("n1s pass");
        ASSERT_TRUE(account_->made());
        user_ = account_->name();
    }
    void TearDown() override {
        account_.reset();
        LoginChecks::TearDown();
    }
    int crypt_check(const char *pass) { return check(crypt_verify, user_.c_str(), pass); }
    // Returns void because ASSERT_EQ requires it. The command's output is discarded, so the exit
    // status is the only sign of failure.
    void usermod(const std::string &how) {
        std::string c = "usermod " + how + " '" + user_ + "' >/dev/null 2>&1";
        ASSERT_EQ(system(c.c_str()), 0) << c;
    }

    std::unique_ptr<ThrowawayAccount> account_;
    std::string user_;
};

TEST_F(CryptCheck, RightWrongAndEmptyHashes) {
    // Confirms the premise of the test: the account entry holds only "x", so a success must have
    // used the shadow file.
    ASSERT_STREQ(getpwnam(user_.c_str())->pw_passwd, "x");
    EXPECT_EQ(crypt_check("n1s pass\n"), 1);
    EXPECT_EQ(crypt_check("n1s pass"), 1);
    EXPECT_EQ(crypt_check("n1s pas"), 0);
    EXPECT_EQ(crypt_check(""), 0);
    // Locking puts a "!" in front of the hash, after which no password can produce a match.
    usermod("-L");  // a locked hash
    EXPECT_EQ(crypt_check("n1s pass"), 0);
    // An empty hash field must not mean that any password, or none, will do; both are refused
    // below.
    usermod("-p ''");  // no hash at all
    EXPECT_EQ(crypt_check(""), 0);
    EXPECT_EQ(crypt_check("anything"), 0);
}

TEST_F(CryptCheck, NewlineIsRemovedInTheCallersString) {
    // Called directly, since check() would hand over copies and hide the change. The newline gives
    // way to a terminator, so the text read through c_str() ends after "pass".
    std::string u = user_, p = "n1s pass\n";
    EXPECT_EQ(crypt_verify(&u[0], &p[0]), 1);
    EXPECT_STREQ(p.c_str(), "n1s pass");
}

TEST_F(CryptCheck, DispatcherUsesCryptUnderNis) {
    // With no command set, this switch alone moves the dispatcher from su to crypt, and the log
    // line names the check that was used.
    unixpw_nis = 1;
    LogCapture log;
    std::string u = user_, p = "n1s pass\n";
    EXPECT_EQ(unixpw_verify(&u[0], &p[0]), 1);
    EXPECT_EQ(count_lines("unixpw_verify: crypt_verify login for '" + user_ + "' succeeded.\n"),
              1u);
}

}  // namespace
