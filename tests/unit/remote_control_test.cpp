// The remote-control interpreter: request in, one reply line out, through
// the real keyword table, and the settings the requests change.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/control.h"
#include "control/remote_keywords.h"
#include "core/help_text.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "support/remote_steps.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

// Puts back every setting a request below may change.
class Interpreter : public ::testing::Test {
protected:
    // Saves the integers in the order of ints_, which TearDown relies on to pair them up again.
    // The string settings are saved as pointers, not as copies of their text.
    void SetUp() override {
        for (int *p : ints_) saved_ints_.push_back(*p);
        saved_file_ = client_connect_file;
        saved_name_ = rfb_desktop_name;
        saved_visual_ = visual_str;
        saved_shut_down_ = shut_down;
        saved_damage_time_ = damage_time;
        saved_login_ = unixpw_in_progress;
        // Without a connect file the -privremote check has nothing to accept, so a test that needs
        // one must set it itself.
        client_connect_file = nullptr;
        // A null desktop name is what makes ping answer "unknown" in the tests below.
        rfb_desktop_name = nullptr;
    }
    // Runs even after a failed ASSERT. The pointers are overwritten and not freed, because the
    // tests point them at literals and at the buffers of local strings, which are already gone by
    // now.
    void TearDown() override {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        client_connect_file = saved_file_;
        rfb_desktop_name = saved_name_;
        visual_str = saved_visual_;
        shut_down = saved_shut_down_;
        damage_time = saved_damage_time_;
        unixpw_in_progress = saved_login_;
    }

    // Gives the reply as a string; the tests expect "(null)" when a request is refused or its
    // reply went to the connect file instead.
    static std::string ask(const std::string &request) { return remote_ask(request); }

private:
    // A test that changes another integer setting must add it here, or the new value leaks into
    // the tests that run after it in the same process.
    std::vector<int *> ints_ = {&flash_cmap, &force_indexed_color, &subwin_wait_mapped,
                                &overlay, &overlay_cursor, &accept_remote_cmds, &priv_remote,
                                &query_default, &damage_delay, &bpp,
                                &subwin, &rootshift, &safe_remote_only, &dpy_x, &cdpy_x};
    std::vector<int> saved_ints_;
    char *saved_file_ = nullptr, *saved_name_ = nullptr, *saved_visual_ = nullptr;
    sig_atomic_t saved_shut_down_ = 0;
    double saved_damage_time_ = 0;
    int saved_login_ = 0;
};

struct ReplyCase {
    const char *name;
    const char *request;
    const char *reply;
};

TEST_F(Interpreter, RequestsAndTheirReplies) {
    // The starting values decide the expected replies: with 1 here, flashcmap answers 1 and
    // noflashcmap answers 0.
    flash_cmap = 1;
    // Stored the other way round from the word: 0 here means truecolor answers 1 and notruecolor
    // 0.
    force_indexed_color = 0;
    subwin_wait_mapped = 0;
    overlay = 0;
    subwin = 0;
    rootshift = 0;
    dpy_x = 640;
    // Settings answer with "ans=", read-only items with "aro=", and commands with "ack=1" even
    // when they are unknown or malformed. The reply repeats the item as sent, and a colon is added
    // before N/A only if the item has none: "foo" gives "foo:N/A", but "foo:bar" gives
    // "foo:barN/A".
    const ReplyCase cases[] = {
        // the frame
        {"empty query", "qry=", "ans=:N/A"},
        {"empty command", "cmd=", "ack=1"},
        {"malformed", "bogus", "ack=1"},
        {"unknown query", "qry=foo", "ans=foo:N/A"},
        {"unknown query with value", "qry=foo:bar", "ans=foo:barN/A"},
        {"unknown command", "cmd=foo", "ack=1"},
        // on/off words: the plain word answers the setting, the "no" word its negation
        {"flag query", "qry=flashcmap", "ans=flashcmap:1"},
        {"negated flag query", "qry=noflashcmap", "ans=noflashcmap:0"},
        {"inverted pair: truecolor", "qry=truecolor", "ans=truecolor:1"},
        {"inverted pair: notruecolor", "qry=notruecolor", "ans=notruecolor:0"},
        {"flag with a value is no flag", "qry=flashcmap:1", "ans=flashcmap:1N/A"},
        {"prefix word", "qry=waitmappedX", "ans=waitmappedX:0"},
        {"prefix no-word", "qry=nowaitmapped", "ans=nowaitmapped:1"},
        // valued words: queries by prefix, the item cut after its first ":"
        {"valued query", "qry=shiftcmap", "ans=shiftcmap:0"},
        {"valued query with colon", "qry=shiftcmap:", "ans=shiftcmap:0"},
        {"valued query with value", "qry=shiftcmap:99", "ans=shiftcmap:0"},
        {"window id in hex", "qry=id", "ans=id:0x0"},
        {"sid while id is served", "qry=sid", "ans=sid:0x0"},
        {"string setting unset", "qry=visual", "ans=visual:"},
        {"whole word for queries", "qry=clip", "ans=clip:"},
        {"clip with value is unknown", "qry=clipx", "ans=clipx:N/A"},
        {"scale is a whole word", "qry=scale", "ans=scale:"},
        {"valued command without colon", "cmd=shiftcmap", "ack=1"},
        {"= becomes :", "qry=shiftcmap=5", "ans=shiftcmap:0"},
        // actions
        {"action query", "qry=refresh", "ans=refresh:N/A"},
        {"colon-only query", "qry=zero:1", "ans=zero:1N/A"},
        {"colon-only needs colon", "qry=damagefb", "ans=damagefb:N/A"},
        {"close query", "qry=close", "ans=close:N/A"},
        {"copy-rect query", "qry=CR:1x1+0+0", "ans=CR:1x1+0+0N/A"},
        {"a comma makes a multi-item query", "qry=zero:1,2", "ans=zero:1N/A,ans=2:N/A"},
        {"bad copy-rect", "cmd=CR:junk", "ack=1"},
        {"stop query", "qry=stop", "ans=stop:N/A"},
        {"ping", "qry=ping", "ans=ping:unknown"},
        {"ping with text", "cmd=ping:hello", "ans=ping:hello:unknown"},
        {"pingx is no ping", "qry=pingx", "ans=pingx:N/A"},
        // multi-item queries
        {"two items", "qry=flashcmap,noflashcmap", "ans=flashcmap:1,ans=noflashcmap:0"},
        {"empty items vanish", "qry=,flashcmap,,", "ans=flashcmap:1"},
        // read-only items
        {"read-only int", "qry=client_count", "aro=client_count:0"},
        {"read-only negated", "qry=unsafe", "aro=unsafe:0"},
        {"read-only only as a whole word", "qry=passwd:x", "ans=passwd:xN/A"},
        {"secrets never shown", "qry=passwd", "aro=passwd:N/A"},
        {"pointer", "qry=pointer_pos", "aro=pointer_pos:-1,-1"},
        {"read-only as command is unknown", "cmd=pid", "ack=1"},
        {"extension", "qry=ext_xinerama", "aro=ext_xinerama:0"},
    };
    // The rows run in one process without a reset between them, so a new row whose command changes
    // a setting also changes what later rows see.
    for (const ReplyCase &c : cases) {
        EXPECT_EQ(ask(c.request), c.reply) << c.name << ": " << c.request;
    }
}

TEST_F(Interpreter, AnswersBuiltFromState) {
    rfb_desktop_name = const_cast<char *>("mydesk");
    // Ping is answered with "ans=" even when sent as a command, where other commands get "ack=1".
    EXPECT_EQ(ask("cmd=ping"), "ans=ping:mydesk");
    EXPECT_EQ(ask("qry=pid"), "aro=pid:" + std::to_string(getpid()));
    // Compares 18 characters, up to and including the decimal point, so the number of decimals is
    // left open.
    EXPECT_EQ(ask("qry=scale_fac_x").substr(0, 18), "aro=scale_fac_x:1.");
    EXPECT_EQ(ask("qry=rootwin"), "aro=rootwin:0x0");
    EXPECT_EQ(ask("qry=version"), std::string("aro=version:") + lastmod);
    EXPECT_EQ(ask("qry=V"), std::string("aro=V:") + lastmod);
}

struct ChangeCase {
    const char *request;
    // Points at the live global, so the loop reads the value as it stands after the command.
    int *setting;
    int expected;
};

// Order matters here: each row starts from what the row before left behind. The first values are
// the opposite of what the first command for each setting asks for, so flash_cmap goes 0, 1, 0 and
// force_indexed_color goes 1, 0, 1, and a command that did nothing would show.
TEST_F(Interpreter, CommandsChangeTheirSettings) {
    bpp = 32;   // truecolor then leaves the framebuffer alone
    flash_cmap = 0;
    force_indexed_color = 1;
    subwin_wait_mapped = 0;
    overlay_cursor = 1;
    // Starts at 1 so that nooverlay has something to turn off; the overlay row after it must then
    // find 0 and leave it.
    overlay = 1;
    const ChangeCase cases[] = {
        {"cmd=flashcmap", &flash_cmap, 1},
        {"cmd=noflashcmap", &flash_cmap, 0},
        {"cmd=truecolor", &force_indexed_color, 0},
        {"cmd=notruecolor", &force_indexed_color, 1},
        {"cmd=waitmapped", &subwin_wait_mapped, 1},
        {"cmd=nowaitmapped", &subwin_wait_mapped, 0},
        {"cmd=overlay_nocursor", &overlay_cursor, 0},
        {"cmd=nooverlay_nocursor", &overlay_cursor, 1},
        {"cmd=nooverlay", &overlay, 0},
        {"cmd=overlay", &overlay, 0},   // no overlay extension: nothing changes
        {"cmd=damagefb:7", &damage_delay, 7},
        {"cmd=damagefb:x", &damage_delay, 7},
    };
    for (const ChangeCase &c : cases) {
        // The refused overlay and the bad number in "damagefb:x" are acknowledged like the rest,
        // so only the check of the setting tells them apart.
        EXPECT_EQ(ask(c.request), "ack=1") << c.request;
        EXPECT_EQ(*c.setting, c.expected) << c.request;
    }
}

TEST_F(Interpreter, TruecolorRebuildsOnlyOnAChange) {
    bpp = 32;
    // Truecolor is already in force, so the first command changes nothing and must not reach the
    // rebuild step. The "not 8bpp" message shows when that step was reached.
    force_indexed_color = 0;
    LogCapture log;
    ask("cmd=truecolor");
    EXPECT_EQ(count_of(captured_log, "is not 8bpp"), 0u) << captured_log;
    ask("cmd=notruecolor");
    // The log is not emptied between the two commands, so a count of 1 covers both.
    EXPECT_EQ(count_of(captured_log, "  bpp(32) is not 8bpp, not resetting fb"), 1u) << captured_log;
}

TEST_F(Interpreter, PickIsRefusedWhileSafe) {
    safe_remote_only = 1;
    LogCapture log;
    // All three requests are acknowledged, so only the log shows that the picks were refused and
    // that "zz" failed to parse as a number.
    EXPECT_EQ(ask("cmd=id:pick"), "ack=1");
    EXPECT_EQ(ask("cmd=sid:pick"), "ack=1");
    EXPECT_EQ(ask("cmd=id:zz"), "ack=1");
    EXPECT_NE(captured_log.find("unsafe: '-id pick'"), std::string::npos) << captured_log;
    EXPECT_NE(captured_log.find("unsafe: '-sid pick'"), std::string::npos) << captured_log;
    EXPECT_NE(captured_log.find("-id: skipping incorrect hex/dec number: zz"), std::string::npos);
}

TEST_F(Interpreter, UnknownCommandIsLoggedShort) {
    LogCapture log;
    std::string item(120, 'q');
    EXPECT_EQ(ask("cmd=" + item), "ack=1");
    EXPECT_NE(captured_log.find("remote_cmd: warning unknown"), std::string::npos);
    // The closing quote straight after the 90th character shows where the item was cut.
    EXPECT_NE(captured_log.find("command \"" + item.substr(0, 90) + "\""), std::string::npos);
    // Looks for 91 characters in the whole log, so no other message may print the long item
    // either.
    EXPECT_EQ(captured_log.find(item.substr(0, 91)), std::string::npos);
}

// Takes the guards one at a time, putting each setting back before the next, so that each refusal
// has a single cause. The log text confirms which guard spoke.
TEST_F(Interpreter, GuardsRefuseWithoutAReply) {
    LogCapture log;
    accept_remote_cmds = 0;
    EXPECT_EQ(ask("qry=ping"), "(null)");
    EXPECT_NE(captured_log.find("remote commands disabled: qry=ping"), std::string::npos);
    query_default = 1;   // -QD answers from this process's own settings
    EXPECT_EQ(ask("qry=ping"), "ans=ping:unknown");
    query_default = 0;
    accept_remote_cmds = 1;
    unixpw_in_progress = 1;
    EXPECT_EQ(ask("qry=ping"), "(null)");
    EXPECT_NE(captured_log.find("skip remote command: qry=ping unixpw_in_progress."), std::string::npos);
    unixpw_in_progress = 0;
    // -privremote without a connect file only its owner can reach: off for good.
    priv_remote = 1;
    EXPECT_EQ(ask("qry=ping"), "(null)");
    // This guard does more than refuse one request: it clears accept_remote_cmds.
    EXPECT_EQ(accept_remote_cmds, 0);
    EXPECT_NE(captured_log.find("** Disabling remote commands in -privremote mode."), std::string::npos);
    priv_remote = 0;
    // Turning priv_remote off again does not bring remote commands back, since accept_remote_cmds
    // stays 0.
    EXPECT_EQ(ask("qry=ping"), "(null)");
}

TEST_F(Interpreter, PrivremoteAcceptsAPrivateConnectFile) {
    TempDir dir;
    std::string path = dir.path() + "/cf";
    // The file must be made this way and not by a plain open, because the check depends on its
    // mode, which is 0600 when created here.
    create_connect_file(path.c_str());
    client_connect_file = const_cast<char *>(path.c_str());
    priv_remote = 1;
    EXPECT_EQ(ask("qry=ping"), "ans=ping:unknown");
    // Mode 0620 lets the group write. The mode is looked at again on each request, so a file
    // accepted a moment ago is now refused and remote commands go off.
    chmod(path.c_str(), 0620);
    EXPECT_EQ(ask("qry=ping"), "(null)");
    EXPECT_EQ(accept_remote_cmds, 0);
}

// A multi-item answer that would not fit the reply keeps what came before.
TEST_F(Interpreter, MultiItemOverflowKeepsTheAnswersSoFar) {
    std::string item(1000, 'a');
    std::string req = "qry=";
    // Each answer takes "ans=" + 1000 characters + ":N/A" = 1008, plus a comma, so 70 of them need
    // about 70600 characters. Only 64 fit below the 65534 limit, about 64600, which is why the
    // reply must also be longer than 60000.
    for (int k = 0; k < 70; k++) req += (k ? "," : "") + item + std::to_string(k % 10);
    LogCapture log;
    std::string reply = ask(req);
    EXPECT_LE(reply.size(), 65534u);
    EXPECT_GT(reply.size(), 60000u);
    EXPECT_EQ(reply.compare(0, 4 + 1000, "ans=" + item), 0);
    // The overflow is reported once for the whole request, not once for each item left out.
    EXPECT_EQ(count_of(captured_log, "overflow in process_remote_cmd: "), 1u);
    // Every item is cut to 1,000 characters: the digit after the a's is gone.
    EXPECT_EQ(reply.find("a0"), std::string::npos);
}

TEST_F(Interpreter, StopSetsTheFlagAndAnswers) {
    shut_down = 0;
    EXPECT_EQ(ask("cmd=stop"), "ack=1");
    EXPECT_EQ(shut_down, 1);
    // Cleared so that the next check proves shutdown sets the flag by itself. Neither command ends
    // the process; they only raise the flag and reply.
    shut_down = 0;
    EXPECT_EQ(ask("cmd=shutdown"), "ack=1");
    EXPECT_EQ(shut_down, 1);
}

// A file that cannot be opened reads as an empty string, just like an empty file, so compare with
// text that is not empty.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Scripts: pieces split at ";", only the last one's reply is delivered.
TEST_F(Interpreter, ScriptsRunTheirPiecesInOrder) {
    TempDir dir;
    std::string path = dir.path() + "/cf";
    create_connect_file(path.c_str());
    client_connect_file = const_cast<char *>(path.c_str());
    flash_cmap = 0;
    bpp = 32;
    force_indexed_color = 1;
    // Spaces around a piece are dropped, the empty piece between ";;" is skipped, and a piece
    // without a prefix runs as a command. The reply goes to the connect file, hence "(null)" here.
    EXPECT_EQ(ask("cmd=script: cmd=flashcmap ; truecolor;;qry=flashcmap"), "(null)");
    EXPECT_EQ(flash_cmap, 1);
    EXPECT_EQ(force_indexed_color, 0);
    EXPECT_EQ(slurp(path), "ans=flashcmap:1\n");

    // A file script: "#" comments go; a line end is no separator.
    std::string script = dir.file("s", "noflashcmap ; # off\nqry=noflashcmap\nnotruecolor\n");
    // With the comment gone, two pieces remain: "noflashcmap", and the query together with the
    // line below it.
    EXPECT_EQ(ask("cmd=script:file=" + script), "(null)");
    EXPECT_EQ(flash_cmap, 0);
    EXPECT_EQ(force_indexed_color, 0);   // "qry=noflashcmap\nnotruecolor" is one piece
    // The whole joined text is taken as one unknown item, so it answers N/A. The file holds just
    // this answer: a new reply replaces the old one.
    EXPECT_EQ(slurp(path), "ans=noflashcmap\nnotruecolor:N/A\n");

    LogCapture log;
    EXPECT_EQ(ask("cmd=script:file=" + dir.path() + "/missing"), "(null)");
    EXPECT_NE(captured_log.find("reading script from file"), std::string::npos) << captured_log;
    EXPECT_EQ(slurp(path), "ans=noflashcmap\nnotruecolor:N/A\n");   // no reply of its own
}

TEST_F(Interpreter, ScriptsRunningScriptsStopAtALimit) {
    TempDir dir;
    std::string a = dir.path() + "/a";
    // The script runs itself: without a limit this would never end.
    { std::ofstream f(a); f << "script:file=" << a << "\n"; }
    LogCapture log;
    EXPECT_EQ(ask("cmd=script:file=" + a), "(null)");
    // Only the innermost run meets the limit, and the outer runs have no pieces left, so the
    // message appears once.
    EXPECT_EQ(count_of(captured_log, "scripts nested deeper than"), 1u) << captured_log;
}

TEST_F(Interpreter, RepliesGoToASafeConnectFileOnly) {
    TempDir dir;
    std::string path = dir.path() + "/cf";
    create_connect_file(path.c_str());
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    client_connect_file = const_cast<char *>(path.c_str());
    // The function takes a char *, so each request is a writable array of its own and not a string
    // literal.
    char req[] = "qry=flashcmap";
    // With 0 as the second argument the reply is written to the connect file and nullptr comes
    // back; with 1 the caller gets the reply and must free it.
    EXPECT_EQ(process_remote_cmd(req, 0), nullptr);
    EXPECT_EQ(slurp(path), "ans=flashcmap:" + std::to_string(flash_cmap) + "\n");

    // The old text is written after the mode change, so finding it unchanged below proves the
    // reply was withheld, not merely lost.
    chmod(path.c_str(), 0666);
    { std::ofstream f(path); f << "old\n"; }
    LogCapture log;
    char req2[] = "qry=flashcmap";
    EXPECT_EQ(process_remote_cmd(req2, 0), nullptr);
    EXPECT_EQ(slurp(path), "old\n");
    EXPECT_NE(captured_log.find("group or others may write it"), std::string::npos) << captured_log;

    std::string link = dir.path() + "/link";
    std::string target = dir.file("target", "kept\n");
    // The target itself has a private mode, so the link is the only reason left for the refusal.
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    client_connect_file = const_cast<char *>(link.c_str());
    char req3[] = "qry=flashcmap";
    EXPECT_EQ(process_remote_cmd(req3, 0), nullptr);
    EXPECT_EQ(slurp(target), "kept\n");
    EXPECT_NE(captured_log.find("symbolic link"), std::string::npos) << captured_log;
}

// Adding an item that is already there leaves one copy of it, so "a,b,b,c" plus "b" gives "a,b,c",
// but duplicates of other items stay. Deleting takes out every copy. Empty items are dropped:
// ",a,,b," plus "a" gives "a,b".
TEST(RemoteLists, AddAndDeleteItems) {
    struct Case {
        const char *list;   // nullptr: no list
        const char *item;
        const char *added;
        const char *deleted;
    } cases[] = {
        {nullptr, "a", "a", ""},
        {"", "a", "a", ""},
        {"a,b,b,c", "b", "a,b,c", "a,c"},
        {"a,b,b,c", "d", "a,b,b,c,d", "a,b,b,c"},
        {",a,,b,", "a", "a,b", "b"},
        {"a", "a", "a", ""},
    };
    for (const Case &c : cases) {
        // Each function gets its own writable copy, so neither can see what the other did to the
        // list.
        std::string l1 = c.list ? c.list : "", l2 = l1;
        char *a = add_item(c.list ? &l1[0] : nullptr, c.item);
        // Deleting from a null list, or deleting the last item, gives an empty string and not
        // null.
        char *d = delete_item(c.list ? &l2[0] : nullptr, c.item);
        EXPECT_STREQ(a, c.added) << (c.list ? c.list : "(null)") << " + " << c.item;
        EXPECT_STREQ(d, c.deleted) << (c.list ? c.list : "(null)") << " - " << c.item;
        // Both results belong to the caller and are released with free.
        free(a);
        free(d);
    }
}

TEST(RemoteLog, PasswordsAreMasked) {
    // The mask is eight stars whatever the length of the value, so "Zq7" and "Zq7secret" look the
    // same. Inside a script it stops at the ";", which keeps the next piece readable.
    const std::pair<const char *, const char *> cases[] = {
        {"cmd=passwd:Zq7secret", "cmd=passwd:********"},
        {"cmd=viewpasswd:Zq7secret", "cmd=viewpasswd:********"},
        {"cmd=passwd=Zq7secret", "cmd=passwd=********"},
        {"cmd=script:passwd:Zq7;qry=ping", "cmd=script:passwd:********;qry=ping"},
        {"qry=passwd", "qry=passwd"},
        {"cmd=shared", "cmd=shared"},
    };
    for (const auto &[in, out] : cases) EXPECT_EQ(masked_request(in), out) << in;
}

TEST(RemoteLog, LoggedRequestsHideSecrets) {
    // This test does not use the fixture, so it must put the setting back itself.
    int saved = accept_remote_cmds;
    // A refused request is logged as well, so that path has to mask the value too.
    accept_remote_cmds = 0;
    LogCapture log;
    char req[] = "cmd=passwd:Zq7secret";
    EXPECT_EQ(process_remote_cmd(req, 1), nullptr);
    accept_remote_cmds = saved;
    char req2[] = "cmd=viewpasswd:Zq7secret,more";
    free(process_remote_cmd(req2, 1));
    EXPECT_EQ(captured_log.find("Zq7secret"), std::string::npos) << captured_log;
    EXPECT_NE(captured_log.find("passwd:********"), std::string::npos) << captured_log;
}

// Every row's word is reachable: no earlier row takes an item meant for it.
TEST(RemoteTable, EveryWordReachesItsOwnRow) {
    size_t n = 0;
    const RemoteKeyword *rows = remote_keyword_table(&n);
    // Keeps an empty or badly cut table from passing, as the loop would then have little or
    // nothing to check.
    ASSERT_GT(n, 100u);
    for (size_t k = 0; k < n; k++) {
        for (bool query : {true, false}) {
            std::string item = rows[k].word;
            // Some rows match only with a value, so the bare word is tried first and then the word
            // with ":1". If neither matches, the row does not serve this kind of request and is
            // skipped.
            if (!keyword_matches(rows[k], item.c_str(), query)) item += ":1";
            if (!keyword_matches(rows[k], item.c_str(), query)) continue;
            // Looks only at earlier rows, because the first match wins. A prefix row "ab" placed
            // before a row "abc", for example, would take each request meant for "abc".
            for (size_t j = 0; j < k; j++) {
                if (!keyword_matches(rows[j], item.c_str(), query)) continue;
                // The valued "id", "sid" and "zero" rows share their word with
                // rows of another form on purpose.
                if (!strcmp(rows[j].word, rows[k].word)) break;
                ADD_FAILURE() << (query ? "qry=" : "cmd=") << item << " is taken by row "
                              << rows[j].word << " before row " << rows[k].word;
                break;
            }
        }
    }
}

}  // namespace

namespace {

// What -help lists is what a server answers: every listed query word gets
// its value, every read-only item its "aro=" answer, and the help text
// shows every word of the table.
TEST(RemoteTable, HelpListsWhatTheServerAnswers) {
    for (const std::string &w : remote_query_words()) {
        std::string req = "qry=" + w;
        // Needs a writable buffer, hence &req[0]; the answer is owned by the test and copied
        // before it is freed.
        char *ans = process_remote_cmd(&req[0], 1);
        ASSERT_NE(ans, nullptr) << w;
        std::string a = ans;
        free(ans);
        // The 5 counts "ans=" and the colon after the word.
        EXPECT_EQ(a.compare(0, 5 + w.size(), "ans=" + w + ":"), 0) << a;
        EXPECT_EQ(a.find("N/A"), std::string::npos) << a;
    }
    // N/A is allowed here, unlike above: a read-only item such as passwd answers "aro=passwd:N/A"
    // so as not to show its value.
    for (const std::string &w : remote_readonly_words()) {
        std::string req = "qry=" + w;
        char *ans = process_remote_cmd(&req[0], 1);
        ASSERT_NE(ans, nullptr) << w;
        EXPECT_EQ(std::string(ans).compare(0, 5 + w.size(), "aro=" + w + ":"), 0) << ans;
        free(ans);
    }
    std::string help = help_text();
    size_t at = help.find("The following -remote/-R commands are supported:\n");
    ASSERT_NE(at, std::string::npos);
    size_t end = help.find("The vncconnect", at);
    ASSERT_NE(end, std::string::npos);
    // Cuts the help down to the command list, so a word mentioned elsewhere in the text does not
    // count as listed.
    std::string listed = help.substr(at, end - at);
    const std::string indent(23, ' ');
    for (const std::string &w : remote_command_words()) {
        // The line ends on both sides make the word stand alone on its line; a longer word that
        // merely contains it does not match.
        EXPECT_NE(listed.find("\n" + indent + w + "\n"), std::string::npos) << w;
    }
    EXPECT_NE(help.find(indent + "ans= ping id sid "), std::string::npos);
    EXPECT_NE(help.find(indent + "aro= display vncdisplay "), std::string::npos);
}

}  // namespace
