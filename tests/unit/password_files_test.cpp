// Password files beyond their line format: the warnings about readable files
// and look-alike passwords, re-reading a "read:" file on any change, keeping
// the passwords in force when a re-read fails, the "cmd:" source, and the
// "custom:" checker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "framebuffer/settings.h"
#include "login/login.h"
#include "support/files.h"
#include "support/log_capture.h"

namespace {

// Copies a null-terminated C list into strings, so tests compare contents and can print them. A
// null list gives an empty vector.
std::vector<std::string> list_of(char **list) {
    std::vector<std::string> v;
    for (char **e = list; e && *e; e++) v.emplace_back(*e);
    return v;
}

using Strings = std::vector<std::string>;

// Gives each test a directory of its own and known password globals. passwd_list is not reset, so
// a test has to read a source before it looks at the list.
class PasswordSources : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/tavelo-pwsrc-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/pw";
        saved_screen_ = screen;
        saved_passwdfile_ = passwdfile;
        saved_latest_ = latest_client;
        saved_nocmds_ = no_external_cmds;
        screen = nullptr;
        passwdfile = nullptr;
        latest_client = nullptr;
        no_external_cmds = 0;
        // The old text is heap memory owned by the global. Setting the pointer to null afterwards
        // keeps the next free from releasing it twice.
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
        begin_viewonly = -1;
    }
    void TearDown() override {
        // The directory name comes from the template above and contains no quote, so single quotes
        // are enough for the shell.
        std::string rm = "rm -rf '" + dir_ + "'";
        if (system(rm.c_str()) != 0) ADD_FAILURE() << rm;
        screen = saved_screen_;
        passwdfile = saved_passwdfile_;
        latest_client = saved_latest_;
        no_external_cmds = saved_nocmds_;
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
        begin_viewonly = -1;
    }

    // Writes path (the password file unless named) with a mode and, when
    // given, an exact modification time.
    void write(const std::string &text, mode_t mode = 0600, long sec = 0, long nsec = 0,
               const std::string &path = "") {
        const std::string &p = path.empty() ? path_ : path;
        FILE *f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        // Must come before utimensat: text flushed later would change the modification time again.
        fclose(f);
        // Sets the exact mode whatever the umask is, also on a file that already existed, whose
        // mode fopen leaves alone.
        chmod(p.c_str(), mode);
        // A sec of 0 means the file keeps its natural time.
        if (sec) {
            struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
        }
    }
    // The const_cast is there only because read_passwds takes a char pointer. Tests expect 1 when
    // the passwords are usable and 0 when a re-read is refused.
    int read(const std::string &spec) { return read_passwds(const_cast<char *>(spec.c_str())); }

    // A modification time later than any used before in this process.
    static long later_sec() {
        // Starts about 23 days ahead, so files written at the present time are always older. Each
        // call moves on by ten seconds, which keeps the stamps of separate writes distinct.
        static long t = time(nullptr) + 2000000;
        return t += 10;
    }

    std::string dir_, path_;

private:
    // What SetUp found in the globals. TearDown hands these back and frees none of them.
    rfbScreenInfoPtr saved_screen_ = nullptr;
    char *saved_passwdfile_ = nullptr;
    struct _rfbClientRec *saved_latest_ = nullptr;
    int saved_nocmds_ = 0;
};

// The look-alike warning compares full-access passwords with view-only ones, not passwords of the
// same kind. With two lines and no marker the second is view-only, so "abcdefgh" and "abcdefghX"
// warn, while "abcdefgX" already differs in the eighth character. Any read bit for group or
// others, as in 0640 or 0604, brings the other warning.
TEST_F(PasswordSources, Warnings) {
    const std::string readable = "read_passwds: warning: " + path_ +
                                 " can be read by group or others.\n";
    const std::string alike = "agree in their first 8 characters";
    struct Case {
        const char *name;
        const char *text;
        mode_t mode;
        bool warn_readable;
        bool warn_alike;
    };
    const Case cases[] = {
        {"private", "a\nb\nc\n", 0600, false, false},
        {"group_readable", "a\nb\nc\n", 0640, true, false},
        {"world_readable", "a\nb\nc\n", 0604, true, false},
        {"alike_after_marker", "abcdefgh-full\n__BEGIN_VIEWONLY__\nabcdefgh-look\n", 0600, false,
         true},
        {"alike_two_lines", "abcdefgh\nabcdefghX\n", 0600, false, true},
        {"differ_in_eighth", "abcdefgh\nabcdefgX\n", 0600, false, false},
        {"all_view_only", "__BEGIN_VIEWONLY__\nabcdefgh\nabcdefgh\n", 0600, false, false},
        {"all_full_access", "abcdefgh\nabcdefgh\n__BEGIN_VIEWONLY__\n", 0600, false, false},
    };
    for (const Case &c : cases) {
        // A two-line file leaves a view-only password behind, which must not reach the next case.
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
        write(c.text, c.mode);
        LogCapture log;
        ASSERT_EQ(read(path_), 1) << c.name;
        EXPECT_EQ(captured_log.find(readable) != std::string::npos, c.warn_readable) << c.name;
        EXPECT_EQ(captured_log.find(alike) != std::string::npos, c.warn_alike) << c.name;
    }
}

// Each step changes one property and keeps the others, to show which of them triggers a re-read:
// the nanoseconds, the size (12 bytes down to 9) or the inode. In the first step the text differs
// but the stamp, size and inode match, so the old list stays and the read still returns 1.
TEST_F(PasswordSources, ReadFileIsReReadOnAnyChange) {
    const std::string spec = "read:" + path_;
    long t = later_sec();
    write("aaa\nbbb\nccc\n", 0600, t, 100);
    ASSERT_EQ(read(spec), 1);
    ASSERT_EQ(list_of(passwd_list), (Strings{"aaa", "bbb", "ccc"}));

    struct Step {
        const char *name;
        const char *text;
        long nsec;
        bool replace;  // a new file moved into place
        Strings expect;
    };
    const Step steps[] = {
        {"same_stamp", "xxx\nyyy\nzzz\n", 100, false, {"aaa", "bbb", "ccc"}},
        {"one_nanosecond_later", "ddd\neee\nfff\n", 101, false, {"ddd", "eee", "fff"}},
        {"size_only", "gg\nhh\nii\n", 101, false, {"gg", "hh", "ii"}},
        {"new_inode_only", "kk\nll\nmm\n", 101, true, {"kk", "ll", "mm"}},
    };
    for (const Step &s : steps) {
        if (s.replace) {
            std::string tmp = dir_ + "/pw.new";
            // Written beside the old file, which still exists and so keeps its inode number from
            // being reused. rename carries the modification time over, leaving the inode as the
            // only difference.
            write(s.text, 0600, t, s.nsec, tmp);
            ASSERT_EQ(rename(tmp.c_str(), path_.c_str()), 0);
        } else {
            // Opening with "w" truncates the file in place, so the inode stays the same.
            write(s.text, 0600, t, s.nsec);
        }
        ASSERT_EQ(read(spec), 1) << s.name;
        EXPECT_EQ(list_of(passwd_list), s.expect) << s.name;
    }
}

TEST_F(PasswordSources, FailedReReadKeepsThePasswordsInForce) {
    const std::string spec = "read:" + path_;
    write("one\ntwo\nthree\n", 0600, later_sec());
    ASSERT_EQ(read(spec), 1);
    // Keeps the address as well as the contents: a failed read must leave the very same list in
    // place, not an equal copy.
    char **kept = passwd_list;

    write("# all commented out\n", 0600, later_sec());
    {
        LogCapture log;
        EXPECT_EQ(read(spec), 0);
        EXPECT_EQ(read(spec), 0);  // still broken: refused again, logged once
        EXPECT_EQ(count_lines("cannot read a valid line from passwdfile: " + spec + "\n"), 1u);
    }
    EXPECT_EQ(passwd_list, kept);
    EXPECT_EQ(list_of(passwd_list), (Strings{"one", "two", "three"}));

    unlink(path_.c_str());  // gone: the server goes on with what it has
    {
        LogCapture log;
        EXPECT_EQ(read(spec), 0);
        EXPECT_EQ(count_lines("cannot open passwdfile: " + spec + "\n"), 1u);
    }
    EXPECT_EQ(list_of(passwd_list), (Strings{"one", "two", "three"}));

    // After two kinds of failure, a valid file is picked up again without a restart.
    write("four\nfive\nsix\n", 0600, later_sec());
    EXPECT_EQ(read(spec), 1);
    EXPECT_EQ(list_of(passwd_list), (Strings{"four", "five", "six"}));
}

// The command sees RFB_MODE set to read_passwds, and its first output line becomes a password like
// any other. The marker line is not stored but sets begin_viewonly to 2, the index of "look".
TEST_F(PasswordSources, CommandOutputIsTheList) {
    std::string script = dir_ + "/list.sh";
    // Mode 0700, because the shell has to execute this file.
    write("#!/bin/sh\necho \"$RFB_MODE\"\necho second\necho __BEGIN_VIEWONLY__\necho look\n", 0700,
          0, 0, script);
    std::string spec = "cmd:" + script;
    ASSERT_EQ(read(spec), 1);
    EXPECT_EQ(list_of(passwd_list), (Strings{"read_passwds", "second", "look"}));
    EXPECT_EQ(begin_viewonly, 2);
}

TEST_F(PasswordSources, FailingCommandEndsTheProgram) {
    // The command prints a usable password before it fails, so this shows that the exit status
    // decides. The program ends with 1, not with the command's 4.
    EXPECT_EXIT(read("cmd:echo pw; exit 4"), ::testing::ExitedWithCode(1),
                "run_user_command command failed: echo pw; exit 4");
    // Set in the parent; the child process of the next check inherits it.
    no_external_cmds = 1;
    EXPECT_EXIT(read("cmd:echo pw"), ::testing::ExitedWithCode(1),
                "cannot run external commands");
}

// The limit comes from the environment once, at the first call: a fresh
// process re-runs this test with the variable set.
TEST(PasswordCommandLimit, EnvironmentCapsTheList) {
    // In this style the child starts the test binary afresh and runs this test up to the
    // EXPECT_EXIT, so the limit has not been read yet there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("TAVELO_MAX_PASSWDS", "2", 1);
    // Three lines against a limit of 2 leave p1 and p2, and p2 then counts as the view-only
    // password. The codes 10, 11 and 12 tell which check failed in the child.
    EXPECT_EXIT(
        {
            char spec[] = "cmd:printf 'p1\\np2\\np3\\n'";
            if (read_passwds(spec) != 1) _exit(10);
            if (list_of(passwd_list) != Strings{"p1", "p2"}) _exit(11);
            if (!viewonly_passwd || strcmp(viewonly_passwd, "p2")) _exit(12);  // two lines
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "read_passwds: hit max passwd: 2");
    // Later tests and the commands they start would otherwise inherit the limit.
    unsetenv("TAVELO_MAX_PASSWDS");
}

class CustomChecker : public PasswordSources {
protected:
    void SetUp() override {
        PasswordSources::SetUp();
        memset(&cl_, 0, sizeof cl_);
        cl_.sock = -1;
        // The challenge holds 0xa0 to 0xaf and the response 1 to 16. No byte occurs in both, so
        // swapped parts would show, and the response contains a newline (10), so the data cannot
        // be treated as lines.
        for (int i = 0; i < CHALLENGESIZE; i++) cl_.authChallenge[i] = static_cast<uint8_t>(0xa0 + i);
        for (int i = 0; i < CHALLENGESIZE; i++) response_[i] = static_cast<char>(i + 1);
        record_ = dir_ + "/seen";
    }
    void TearDown() override {
        // Has to precede the base TearDown, which overwrites passwdfile with the saved pointer and
        // would lose this copy.
        free(passwdfile);
        PasswordSources::TearDown();
    }
    // A heap copy, because TearDown releases it with free.
    void use(const std::string &checker) { passwdfile = strdup(("custom:" + checker).c_str()); }

    rfbClientRec cl_;
    char response_[CHALLENGESIZE];
    std::string record_;
};

// The checker saves its standard input and then adds RFB_MODE. The input is "16", a newline and
// two blocks of 16 bytes, 35 bytes in all.
TEST_F(CustomChecker, GetsLengthChallengeAndResponse) {
    use("cat > '" + record_ + "'; echo \"$RFB_MODE\" >> '" + record_ + "'");
    EXPECT_TRUE(custom_passwd_check(&cl_, response_, CHALLENGESIZE));
    std::string expect = "16\n";
    // Lengths are given because these bytes are not null-terminated.
    expect.append(reinterpret_cast<char *>(cl_.authChallenge), CHALLENGESIZE);
    expect.append(response_, CHALLENGESIZE);
    EXPECT_EQ(slurp(record_), expect + "custom_passwd\n");
}

// Covers a non-zero exit status, death by a signal, a response of the wrong length and a null
// client. In the first two, cat reads all the input first, so the refusal comes from how the
// checker ended.
TEST_F(CustomChecker, RefusalsOfTheChecker) {
    use("cat > '" + record_ + "'; exit 1");
    EXPECT_FALSE(custom_passwd_check(&cl_, response_, CHALLENGESIZE));
    EXPECT_TRUE(path_exists(record_));
    unlink(record_.c_str());
    use("cat > '" + record_ + "'; kill -9 $$");
    EXPECT_FALSE(custom_passwd_check(&cl_, response_, CHALLENGESIZE));
    // Without this the last check would find the file of the earlier run.
    unlink(record_.c_str());
    // This checker would succeed if started, so both refusals below must come from the arguments.
    use("cat > '" + record_ + "'");
    EXPECT_FALSE(custom_passwd_check(&cl_, response_, 8));  // not a VNC response
    EXPECT_FALSE(custom_passwd_check(nullptr, response_, CHALLENGESIZE));
    EXPECT_FALSE(path_exists(record_)) << "the checker ran";
}

}  // namespace

namespace {

// A "read:" file rewritten between every shape while installed in a screen
// whose main password came from the library's arguments, as at start-up.
TEST_F(PasswordSources, ReReadsInstallEveryShapeInTurn) {
    int argc = 1;
    char arg0[] = "test";
    char *argv[] = {arg0, nullptr};
    rfbScreenInfoPtr s = rfbGetScreen(&argc, argv, 4, 4, 8, 3, 4);
    ASSERT_NE(s, nullptr);
    char *start = strdup("startpw");
    char *from_args[2] = {start, nullptr};
    // The array lives on this stack, and its entry is replaced as passwords are installed.
    s->authPasswdData = from_args;
    screen = s;
    const std::string spec = "read:" + path_;
    struct Shape {
        const char *text;
        Strings installed;
        int first_view_only;
    };
    // Two lines make index 1 view-only. Three lines without a marker give 4, past the last index
    // 2, so none is view-only. With the marker the value is the index of the first password after
    // it.
    const Shape shapes[] = {
        {"a1\nb1\n", {"a1", "b1"}, 1},
        {"c1\nb1\n", {"c1", "b1"}, 1},
        {"c1\nd1\n", {"c1", "d1"}, 1},
        {"c1\nd1\ne1\n", {"c1", "d1", "e1"}, 4},
        {"f1\ng1\n", {"f1", "g1"}, 1},
        {"h1\n__BEGIN_VIEWONLY__\ni1\nj1\n", {"h1", "i1", "j1"}, 1},
        {"h1\n__BEGIN_VIEWONLY__\ni1\nj1\n", {"h1", "i1", "j1"}, 1},  // unchanged
    };
    long t = later_sec();
    for (const Shape &sh : shapes) {
        // Every write gets a newer stamp, so even the repeated text is read and installed again.
        write(sh.text, 0600, t += 10);
        ASSERT_EQ(read(spec), 1) << sh.text;
        install_passwds();
        EXPECT_EQ(list_of(static_cast<char **>(s->authPasswdData)), sh.installed) << sh.text;
        EXPECT_EQ(s->authPasswdFirstViewOnly, sh.first_view_only) << sh.text;
    }
    EXPECT_STREQ(start, "");  // the replaced main password was wiped
    // Installing wiped this text but did not free it, so it is released here, apart from the entry
    // that took its place in from_args.
    free(start);
    free(from_args[0]);
    // Cleared before the cleanup, so that the screen no longer refers to memory this test owns.
    s->authPasswdData = nullptr;
    rfbScreenCleanup(s);
    screen = nullptr;
}

}  // namespace
