// Password files (format, re-reading, installation into the screen), user
// switching, the end of a refused login and the WAIT and lurk entry points.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "support/log_capture.h"
#include "framebuffer/settings.h"
#include "login/login.h"

namespace {


// Copies a null-terminated list, so that results can be compared by content and outlive the next
// read. A null list gives an empty vector.
std::vector<std::string> list_of(char **list) {
    std::vector<std::string> v;
    for (char **e = list; e && *e; e++) v.emplace_back(*e);
    return v;
}

// A password file in a private directory, with a chosen modification time.
class PasswdFile : public ::testing::Test {
protected:
    // The screen is taken away so that a read here cannot replace the password of a screen left by
    // another test. The view-only state is set back to "none", which is a null password and an
    // index of -1. mkdtemp writes the final name into tmpl, hence the array.
    void SetUp() override {
        char tmpl[] = "/tmp/tavelo-passwd-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/pw";
        saved_screen_ = screen;
        screen = nullptr;
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
        begin_viewonly = -1;
    }
    // The file goes before its directory, since rmdir removes empty directories only. Tests that
    // set passwdfile must give it a heap copy, because it is freed here.
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        screen = saved_screen_;
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
        free(passwdfile);
        passwdfile = nullptr;
    }

    // A modification time later than any used so far in this process, far
    // ahead of the clock, so that no earlier read looks newer.
    static time_t later_mtime() {
        static time_t t = time(nullptr) + 1000000;
        return t += 10;
    }

    // Writes the file; a non-zero mtime becomes its modification time.
    void write(const std::string &text, time_t mtime = 0) {
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        chmod(path_.c_str(), 0600);  // as a password file should be
        // Done after fclose, as writing the file would set the time anew. Both entries are set
        // because utimes takes the access time first and the modification time second.
        if (mtime) {
            struct timeval tv[2] = {};
            tv[0].tv_sec = tv[1].tv_sec = mtime;
            utimes(path_.c_str(), tv);
        }
    }

    // Reads the test's file, with a prefix such as "rm:" or "read:" in front of its path. The
    // string exists just for the length of the call.
    int read(const std::string &prefix = "") {
        std::string spec = prefix + path_;
        return read_passwds(const_cast<char *>(spec.c_str()));
    }

    std::string dir_, path_;
    rfbScreenInfoPtr saved_screen_ = nullptr;
};

// The table pins how lines become passwords. A file of exactly two passwords and no marker is
// special: the second one becomes the view-only password. With three or more, the marker alone
// decides where view-only begins, and a second marker changes nothing.
TEST_F(PasswdFile, FormatRules) {
    struct Case {
        const char *text;
        std::vector<std::string> list;
        // Index of the first view-only password in the list, or -1 if there is none. With the
        // marker after two passwords it is 2, one past the last entry, so that neither of them is
        // view-only.
        int begin_vo;
        const char *viewonly;  // nullptr: none
    };
    // Text after __COMM__ is cut but the blank before it stays, so "__EMPTY__ " is no longer the
    // word for an empty password and is taken literally. In the same way "\r" stays part of a line
    // and hides the marker. In the last row the comment, the blank lines, the __SKIP__ line and
    // the pure __COMM__ line all drop out, leaving two passwords and thus the two-password rule.
    const Case cases[] = {
        {"one\ntwo\n", {"one", "two"}, 1, "two"},
        {"one\ntwo\n__BEGIN_VIEWONLY__\n", {"one", "two"}, 2, nullptr},
        {"__BEGIN_VIEWONLY__\none\ntwo\n", {"one", "two"}, 0, nullptr},
        {"a\nb\nc\n", {"a", "b", "c"}, -1, nullptr},
        {"a\n__BEGIN_VIEWONLY__\nb\n__BEGIN_VIEWONLY__\nc\n", {"a", "b", "c"}, 1, nullptr},
        {"__EMPTY__\nx\ny\n", {"", "x", "y"}, -1, nullptr},
        {"__EMPTY__ __COMM__ note\nx\ny\n", {"__EMPTY__ ", "x", "y"}, -1, nullptr},
        {"pw __COMM__ note\nx\ny\n", {"pw ", "x", "y"}, -1, nullptr},
        {"a\r\n__BEGIN_VIEWONLY__\r\nb\r\n", {"a\r", "__BEGIN_VIEWONLY__\r", "b\r"}, -1, nullptr},
        {"#comment\n  # not a comment\n \t \n\nx__SKIP__y\n__COMM__ note\nlast", {"  # not a comment", "last"}, 1,
         "last"},
    };
    for (const Case &c : cases) {
        // The read sets this password for some rows and leaves it alone for others, so the value
        // of the row before must be gone first.
        free(viewonly_passwd);
        viewonly_passwd = nullptr;
        write(c.text);
        ASSERT_EQ(read(), 1) << c.text;
        EXPECT_EQ(list_of(passwd_list), c.list) << c.text;
        EXPECT_EQ(begin_viewonly, c.begin_vo) << c.text;
        if (c.viewonly) {
            EXPECT_STREQ(viewonly_passwd, c.viewonly) << c.text;
        } else {
            EXPECT_EQ(viewonly_passwd, nullptr) << c.text;
        }
    }
}

// A line is taken in pieces of at most 1023 characters, so 1500 characters become two passwords of
// 1023 and 477. With q and r the list has four entries, which keeps the two-password rule out of
// this test.
TEST_F(PasswdFile, LongLineGoesOnAsAFurtherLine) {
    std::string longline(1500, 'p');
    write(longline + "\nq\nr\n");
    ASSERT_EQ(read(), 1);
    std::vector<std::string> got = list_of(passwd_list);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], std::string(1023, 'p'));
    EXPECT_EQ(got[1], std::string(477, 'p'));
}

// The read must succeed and deliver the password before the file is gone, so the list and the
// file's absence are both checked.
TEST_F(PasswdFile, RemovePrefixDeletesTheFile) {
    write("secret\n");
    ASSERT_EQ(read("rm:"), 1);
    EXPECT_EQ(list_of(passwd_list), std::vector<std::string>{"secret"});
    struct stat sb;
    EXPECT_NE(stat(path_.c_str(), &sb), 0);
}

// The first read has to succeed, because without an earlier list a file with no passwords ends the
// program instead. Here the failed read returns 0 and the three old passwords stay in force.
TEST_F(PasswdFile, LaterReadWithoutPasswordsKeepsTheOldList) {
    write("a\nb\nc\n");
    ASSERT_EQ(read(), 1);
    write("# only a comment\n");
    LogCapture log;
    EXPECT_EQ(read("rm:"), 0);
    EXPECT_EQ(captured_log, "cannot read a valid line from passwdfile: rm:" + path_ + "\n");
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"a", "b", "c"}));
    struct stat sb;
    EXPECT_NE(stat(path_.c_str(), &sb), 0);  // removed even so
}

// Runs in a fresh process (no read has succeeded there yet), which gets the
// file to read from the environment that the test sets before the death test.
TEST(PasswdFileFirstRead, WithoutPasswordsEndsTheProgramAndStillRemovesTheFile) {
    // In this style the child starts the test program again and runs this test from the top,
    // rather than continuing from a copy of the parent's memory. That gives it a process in which
    // no password file has been read, whatever tests ran before in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char *const var = "TAVELO_TEST_FIRST_PASSWD_FILE";
    std::string path;
    std::string dir;
    // The child finds the variable set by its parent and uses the same file. Without this it would
    // create a file of its own, and the parent could not see whether the file was removed.
    if (const char *p = getenv(var)) {
        path = p;  // the re-run death test child
    } else {
        char tmpl[] = "/tmp/tavelo-passwd-first.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/pw";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("# nothing\n\n   \n", f);
        fclose(f);
        setenv(var, path.c_str(), 1);
    }
    std::string spec = "rm:" + path;
    EXPECT_EXIT(read_passwds(const_cast<char *>(spec.c_str())), ::testing::ExitedWithCode(1),
                "cannot read a valid line from passwdfile: rm:");
    // Cleared so that a repeated run in this process creates a new file instead of taking itself
    // for the child.
    unsetenv(var);
    struct stat sb;
    EXPECT_NE(stat(path.c_str(), &sb), 0);
    unlink(path.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
}

// The program ends with status 1, and its message gives the spec as it was passed, prefix
// included. The call runs in a child process, so the test program itself goes on.
TEST_F(PasswdFile, MissingFileEndsTheProgram) {
    std::string spec = "read:" + dir_ + "/none";
    EXPECT_EXIT(read_passwds(const_cast<char *>(spec.c_str())), ::testing::ExitedWithCode(1),
                "cannot open passwdfile: read:" + dir_ + "/none");
}

// With "read:" the modification time decides, not the content. The second write changes all three
// lines but keeps the time t, so the read returns 1 and leaves the list alone. The third write is
// dated 10 seconds later and is taken up.
TEST_F(PasswdFile, ReadFileIsReReadOnlyWhenItChanged) {
    time_t t = later_mtime();
    write("a\nb\nc\n", t);
    ASSERT_EQ(read("read:"), 1);
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"a", "b", "c"}));
    write("x\ny\nz\n", t);  // same modification time: taken as unchanged
    ASSERT_EQ(read("read:"), 1);
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"a", "b", "c"}));
    write("x\ny\nz\n", later_mtime());
    ASSERT_EQ(read("read:"), 1);
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"x", "y", "z"}));
}

// The argument 1 forces the look at the file that the main loop would take from time to time. A
// change that arrives during a login is not lost: the same file, untouched since, is read by the
// first call after the login has ended.
TEST_F(PasswdFile, MainLoopReReadFollowsForceAndLogin) {
    write("a\nb\nc\n", later_mtime());
    passwdfile = strdup(("read:" + path_).c_str());
    check_new_passwds(1);
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"a", "b", "c"}));
    write("d\ne\nf\n", later_mtime());
    unixpw_in_progress = 1;
    check_new_passwds(1);  // never during a login
    unixpw_in_progress = 0;
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"a", "b", "c"}));
    check_new_passwds(1);
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"d", "e", "f"}));
}

// Such a spec names a command and no file, so read_passwds reports success and the list from the
// earlier read stays as it was. The check then logs the length of the response it was given, 16
// bytes, and not its content.
TEST_F(PasswdFile, CustomAndCommandSpecsReadNothing) {
    write("a\nb\nc\n");
    ASSERT_EQ(read(), 1);
    char custom[] = "custom:/bin/false";
    EXPECT_EQ(read_passwds(custom), 1);
    EXPECT_EQ(list_of(passwd_list), (std::vector<std::string>{"a", "b", "c"}));
    passwdfile = strdup(custom);
    LogCapture log;
    EXPECT_FALSE(custom_passwd_check(nullptr, "0123456789abcdef", 16));
    EXPECT_EQ(captured_log, "custom_passwd_check: len=16\n");
}

// A screen that holds the main password the way the library's -passwd does.
class InstalledPasswords : public PasswdFile {
protected:
    // The base class clears the global screen, so this one is put in place afterwards. The main
    // password is a list of one entry whose first view-only index is 1, just past it. It is a heap
    // copy because reading a two-line file replaces it.
    void SetUp() override {
        PasswdFile::SetUp();
        int argc = 1;
        char arg0[] = "test";
        char *argv[] = {arg0, nullptr};
        s_ = rfbGetScreen(&argc, argv, 4, 4, 8, 3, 4);
        ASSERT_NE(s_, nullptr);
        main_pw_[0] = strdup("mainpw");
        main_pw_[1] = nullptr;
        s_->authPasswdData = main_pw_;
        s_->authPasswdFirstViewOnly = 1;
        screen = s_;
    }
    // The list is taken out first, because it is either this fixture's array or one made by the
    // login code and is not the screen's to keep. The base class then puts the former global
    // screen back.
    void TearDown() override {
        s_->authPasswdData = nullptr;
        rfbScreenCleanup(s_);
        PasswdFile::TearDown();
    }
    char **installed() const { return static_cast<char **>(s_->authPasswdData); }

    rfbScreenInfoPtr s_ = nullptr;
    char *main_pw_[2] = {};
};

// The screen gets the very list that was read, not a copy, hence the comparison of pointers. An
// index of 4 lies beyond all three passwords, so none of them counts as view-only.
TEST_F(InstalledPasswords, ListWithoutViewOnlyPart) {
    write("a\nb\nc\n");
    ASSERT_EQ(read(), 1);
    install_passwds();
    EXPECT_EQ(installed(), passwd_list);
    EXPECT_EQ(s_->authPasswdFirstViewOnly, 4);  // one past the end
}

// One password stands before the marker, so index 1 is the first view-only one and covers both b
// and c.
TEST_F(InstalledPasswords, ListWithViewOnlyPart) {
    write("a\n__BEGIN_VIEWONLY__\nb\nc\n");
    ASSERT_EQ(read(), 1);
    install_passwds();
    EXPECT_EQ(list_of(installed()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s_->authPasswdFirstViewOnly, 1);
}

// The two steps share the work: the read itself puts "full" in place of the screen's main
// password, and the installation then builds the pair from that and the view-only password.
TEST_F(InstalledPasswords, TwoLineFileGivesMainAndViewOnlyPassword) {
    write("full\nlook\n");
    ASSERT_EQ(read(), 1);
    EXPECT_STREQ(main_pw_[0], "full");  // the screen's main password was replaced
    install_passwds();
    EXPECT_EQ(list_of(installed()), (std::vector<std::string>{"full", "look"}));
    EXPECT_EQ(s_->authPasswdFirstViewOnly, 1);
}

// A new two-entry list is built from the screen's existing main password and the view-only one,
// with the second entry marked view-only. The heap copy is freed by TearDown.
TEST_F(InstalledPasswords, SingleViewOnlyPasswordPairsWithTheMainOne) {
    passwd_list = nullptr;  // no list: only the single view-only password
    viewonly_passwd = strdup("peek");
    install_passwds();
    EXPECT_EQ(list_of(installed()), (std::vector<std::string>{"mainpw", "peek"}));
    EXPECT_EQ(s_->authPasswdFirstViewOnly, 1);
}

// ---- user switching -------------------------------------------------------------------------

TEST(UserSwitch, RefusedForms) {
    // The forms refused are unknown names, root by name and by number, an empty name, and guess=
    // without a user. The plain "nobody" does exist but lacks the plus sign that asks for a switch
    // at once, so nothing happens yet.
    const char *specs[] = {"+no_such_user_for_tavelo", "no_such_user_for_tavelo", "+root", "+0",
                           "+",  "guess=", "+guess=", "nobody"};
    for (const char *s : specs) {
        // switch_user takes a writable string, so each literal is copied first.
        std::string copy = s;
        EXPECT_EQ(switch_user(&copy[0], 0), 0) << s;
    }
    EXPECT_EQ(switch_user(nullptr, 0), 0);
}

// Exit status 0 when the process now runs as nobody with only the group gid
// and with USER, LOGNAME and HOME of that account.
int verify_now_nobody(gid_t gid) {
    // Runs in the child process after a switch. Each return value from 10 to 15 marks the check
    // that failed, while 9 is left to the callers for a switch that did not take place. Real and
    // effective ids are both compared, since a process that kept one of them as root could return
    // to it.
    struct passwd *pw = getpwnam("nobody");
    if (!pw || getuid() != pw->pw_uid || geteuid() != pw->pw_uid) return 10;
    if (getgid() != gid || getegid() != gid) return 11;
    gid_t groups[64];
    int n = getgroups(64, groups);
    for (int i = 0; i < n; i++) {
        if (groups[i] == 0) return 12;  // root's groups must be gone
    }
    const char *user = getenv("USER"), *logname = getenv("LOGNAME"), *home = getenv("HOME");
    if (!user || strcmp(user, "nobody") || !logname || strcmp(logname, "nobody")) return 13;
    if (!home || strcmp(home, pw->pw_dir)) return 14;
    if (started_as_root != 2) return 15;
    return 0;
}

// A one-entry USER.GROUP list.
char **group_list(const char *entry) {
    // calloc leaves the second slot null, which ends the list. It is used in child processes only,
    // which end soon after, so it is not freed.
    char **list = static_cast<char **>(calloc(2, sizeof(char *)));
    list[0] = strdup(entry);
    return list;
}

// Giving up root cannot be undone within a process, so each test here switches inside EXPECT_EXIT,
// whose child reports through its exit status. The test program itself stays root for the tests
// that follow.
class UserSwitchAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    }
};

TEST_F(UserSwitchAsRoot, PlusNameSwitchesAtOnce) {
    gid_t gid = getpwnam("nobody")->pw_gid;
    EXPECT_EXIT(
        {
            started_as_root = 1;
            char spec[] = "+nobody";
            if (switch_user(spec, 0) != 1) _exit(9);
            _exit(verify_now_nobody(gid));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UserSwitchAsRoot, NumericUid) {
    // The uid and gid are copied out here because getpwnam returns a shared record that a later
    // lookup, such as the one in the check, may overwrite.
    struct passwd *pw = getpwnam("nobody");
    std::string spec = "+" + std::to_string(pw->pw_uid);
    gid_t gid = pw->pw_gid;
    EXPECT_EXIT(
        {
            started_as_root = 1;
            if (switch_user(&spec[0], 0) != 1) _exit(9);
            _exit(verify_now_nobody(gid));
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UserSwitchAsRoot, GroupFromUserToGroupEntry) {
    // The group must differ from the account's own to prove that the entry is used. Group 0 is
    // ruled out because verify_now_nobody takes it for a leftover of root.
    struct group *gr = getgrnam("daemon");
    if (!gr || gr->gr_gid == 0) GTEST_SKIP() << "no group daemon";
    gid_t gid = gr->gr_gid;
    // The expected output is a regular expression, so the parentheses around the number are
    // escaped.
    std::string expect = "user2uid: using group daemon \\(" + std::to_string(gid) + "\\) for nobody";
    EXPECT_EXIT(
        {
            user2group = group_list("nobody.daemon");
            unsetenv("TAVELO_SINGLE_GROUP");
            char spec[] = "+nobody";
            if (switch_user(spec, 0) != 1) _exit(9);
            _exit(verify_now_nobody(gid));
        },
        ::testing::ExitedWithCode(0), expect);
}

// A misspelt group must not fall back to the account's own group: the program ends with status 1.
// The _exit(9) is reached only if switch_user returns after all.
TEST_F(UserSwitchAsRoot, UnknownGroupEndsTheProgram) {
    EXPECT_EXIT(
        {
            user2group = group_list("nobody.no_such_group_for_tavelo");
            char spec[] = "+nobody";
            switch_user(spec, 0);
            _exit(9);
        },
        ::testing::ExitedWithCode(1), "Invalid group: no_such_group_for_tavelo");
}

// The users are tried in order: the first does not exist, so the second is used, and the log names
// it. Both carry the plus sign, without which no switch would happen at this point.
TEST_F(UserSwitchAsRoot, MainLoopRetrySwitchesToTheFirstUserThatWorks) {
    EXPECT_EXIT(
        {
            started_as_root = 1;
            users_list = strdup("+no_such_user_for_tavelo,+nobody");
            check_switched_user();
            _exit(verify_now_nobody(getpwnam("nobody")->pw_gid));
        },
        ::testing::ExitedWithCode(0), "try_to_switch_users: now \\+nobody");
}

// The child first becomes nobody by itself, the group before the user because setgid needs the
// root rights that setuid gives away. The retry then finds that it cannot switch, and sets
// started_as_root to 2 so that it is not tried over and over.
TEST_F(UserSwitchAsRoot, MainLoopRetryGivesUpWhenNotRoot) {
    EXPECT_EXIT(
        {
            struct passwd *pw = getpwnam("nobody");
            if (setgid(pw->pw_gid) || setuid(pw->pw_uid)) _exit(9);
            started_as_root = 1;
            users_list = strdup("+nobody");
            check_switched_user();
            _exit(started_as_root == 2 ? 0 : 10);
        },
        ::testing::ExitedWithCode(0), "try_to_switch_users: not root");
}

// The value 1 means that a switch is still due, and both calls must leave it so. Without a list
// there is no user to try, and during a login the process must not change its user under the
// viewer.
TEST(UserSwitch, RetryDoesNothingDuringALoginOrWithoutAList) {
    int saved = started_as_root;
    char *saved_list = users_list;
    started_as_root = 1;
    users_list = nullptr;
    check_switched_user();
    EXPECT_EQ(started_as_root, 1);
    users_list = const_cast<char *>("+no_such_user_for_tavelo");
    unixpw_in_progress = 1;
    check_switched_user();
    EXPECT_EQ(started_as_root, 1);
    unixpw_in_progress = 0;
    started_as_root = saved;
    users_list = saved_list;
}

// ---- login end, WAIT and lurk ----------------------------------------------------------------

TEST(LoginScreen, DenyEndsTheLoginAndRestoresFileTransfer) {
    // Without a screen and a viewer the denial has nothing to draw on and nobody to disconnect,
    // yet the state must still be ended and the file transfer setting put back from 0 to 1.
    rfbScreenInfoPtr saved = screen;
    screen = nullptr;
    unixpw_in_progress = 1;
    unixpw_denied = 0;
    unixpw_client = nullptr;
    unixpw_tightvnc_xfer_save = 1;
    tightfilexfer = 0;
    {
        LogCapture log;
        unixpw_deny();
        const std::string head = "unixpw_deny: 0, 1\nrfbRegisterTightVNCFileTransferExtension: 2\n";
        EXPECT_EQ(captured_log.substr(0, head.size()), head);  // the library logs on after it
    }
    // The extension stays registered in the library for the whole process, so it is taken out
    // again for the tests that follow.
    rfbUnregisterTightVNCFileTransferExtension();
    EXPECT_EQ(unixpw_in_progress, 0);
    EXPECT_EQ(unixpw_denied, 1);
    EXPECT_EQ(tightfilexfer, 1);
    EXPECT_EQ(unixpw_client, nullptr);

    unixpw_keystroke(0, 0, 1);  // a new login starts undenied
    EXPECT_EQ(unixpw_denied, 0);
    tightfilexfer = 0;
    unixpw_tightvnc_xfer_save = 0;
    screen = saved;
}

// A missing display and an ordinary one such as ":0" return 0 at once, before the null arguments
// could matter. For a WAIT display with a command, no_external_cmds makes the program end; that
// case runs in a child, so its settings do not reach other tests.
TEST(WaitMode, OnlyWaitDisplaysWait) {
    char *saved = use_dpy;
    use_dpy = nullptr;
    EXPECT_EQ(wait_for_client(nullptr, nullptr, 0), 0);
    use_dpy = const_cast<char *>(":0");
    EXPECT_EQ(wait_for_client(nullptr, nullptr, 0), 0);
    use_dpy = saved;
    EXPECT_EXIT(
        {
            use_dpy = const_cast<char *>("WAIT:cmd=FINDDISPLAY-run");
            no_external_cmds = 1;
            int zero = 0;
            wait_for_client(&zero, nullptr, 0);
            _exit(5);
        },
        ::testing::ExitedWithCode(1), "wait_for_client external cmds not allowed: WAIT:cmd=FINDDISPLAY-run");
}

// The bad list ends the program with status 1 before the loop starts, so the call needs a child
// process.
TEST(Lurk, ListMustBeginWithLurk) {
    char bad[] = "bob,fred";
    EXPECT_EXIT(lurk_loop(bad), ::testing::ExitedWithCode(1), "");
}

}  // namespace
