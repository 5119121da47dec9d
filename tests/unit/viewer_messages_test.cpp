// The clipboard direction filter, the UTF-8 folding of extended-clipboard
// text, the chat helper's password and the X event pacing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "connections/settings.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/platform.h"
#include "support/log_capture.h"

namespace {

// One row of the direction table. A null seldir stands for the setting left unset, and each row
// gives both the return value and the exact decision line expected in the log.
struct SelCase {
    const char *seldir;
    int debug;
    const char *dir;
    int allowed;
    const char *decision;   // the logged decision, "" for none
};

TEST(SelectionDirection, SeldirAndDebugDecide) {
    // Debug output can be asked for by the word debug in the setting or by debug_sel. The word
    // alone blocks neither direction, while "send,debug" still refuses a recv: it returns 0 and
    // logs the refusal.
    const SelCase cases[] = {
        {nullptr, 0, "recv", 1, ""},
        {nullptr, 0, "send", 1, ""},
        {"send", 0, "recv", 0, ""},
        {"send", 0, "send", 1, ""},
        {"recv", 0, "recv", 1, ""},
        {"send,debug", 0, "recv", 0, "lbl: NOT recv-ing it.\n"},
        {"debug", 0, "recv", 1, "lbl: recv-ing it.\n"},
        {"debug", 0, "send", 1, "lbl: send-ing it.\n"},
        {"recv", 1, "send", 0, "lbl: NOT send-ing it.\n"},
        {nullptr, 1, "recv", 1, "lbl: recv-ing it.\n"},
    };
    for (const auto &c : cases) {
        // The setting gets a heap copy because it is released with free at the end of each row.
        sel_direction = c.seldir ? strdup(c.seldir) : nullptr;
        debug_sel = c.debug;
        // Two rows expect the same "lbl: recv-ing it." line, so the count of exactly 1 depends on
        // every row starting with an empty capture.
        LogCapture log;
        EXPECT_EQ(check_sel_direction(c.dir, "lbl", "some text", 9), c.allowed)
            << (c.seldir ? c.seldir : "(unset)") << " " << c.dir;
        if (*c.decision) {
            EXPECT_EQ(count_lines(c.decision), 1u) << captured_log;
            // The text is logged for refused transfers too, not only for those let through.
            EXPECT_EQ(count_lines("lbl: 'some text'\n"), 1u) << captured_log;
        } else {
            // Without debug even a refusal is silent: "send" with a recv returns 0 and logs
            // nothing.
            EXPECT_TRUE(log_lines.empty()) << captured_log;
        }
        free(sel_direction);
        sel_direction = nullptr;
    }
    // The last row leaves debug_sel at 1, which would make later tests log.
    debug_sel = 0;
}

TEST(SelectionDirection, DebugShowsAtMost39Characters) {
    sel_direction = strdup("debug");
    LogCapture log;
    std::string text(60, 'a');
    check_sel_direction("recv", "lbl", text.c_str(), static_cast<int>(text.size()));
    // Of the 60 characters only 39 may appear between the quotes. The closing quote in the
    // expected line makes a 40th character fail the match.
    EXPECT_EQ(count_lines("lbl: '" + std::string(39, 'a') + "'\n"), 1u) << captured_log;
    // The length argument bounds the text, not the terminator: with 3 of the 6 characters passed,
    // only abc is shown.
    check_sel_direction("recv", "lbl", "abcdef", 3);
    EXPECT_EQ(count_lines("lbl: 'abc'\n"), 1u) << captured_log;
    free(sel_direction);
    sel_direction = nullptr;
}

// Two-byte sequences that fit are folded by joining their bits: c3 a9 gives 3 * 64 + 0x29 = 0xe9.
// A character beyond Latin-1 becomes a single question mark however many bytes it took, so the
// three bytes e2 82 ac give one. After a bad continuation the offending byte is kept as text of
// its own, hence "a?(".
TEST(ExtendedClipboard, Utf8FoldsToLatin1) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xe9"},
        {"\xc2\xa0\xc3\xbf", "\xa0\xff"},
        {"\xe2\x82\xac", "?"},              // beyond Latin-1
        {"\xf0\x9f\x98\x80x", "?x"},        // four bytes
        {"a\xffz", "a?z"},                  // not UTF-8
        {"a\xc3", "a?"},                    // cut short
        {"a\xc3(", "a?("},                  // bad continuation
        {std::string("ab\0cd", 5), "ab"},   // ends at the terminator
    };
    for (const auto &c : cases) {
        // Data and size are passed separately so that the row with an embedded NUL really hands
        // over all 5 bytes; its output must still stop after "ab".
        EXPECT_EQ(utf8_to_latin1(c.in.data(), static_cast<int>(c.in.size())), c.out) << c.in;
    }
}

TEST(ChatHelper, PasswordIsFreshRandomLettersAndDigits) {
    std::set<std::string> seen;
    for (int k = 0; k < 20; k++) {
        char pw[9];
        // Filling the buffer with non-zero bytes means that a terminator found at index 8 must
        // have been written by the call.
        memset(pw, 'z', sizeof pw);
        ASSERT_EQ(make_chat_helper_passwd(pw, sizeof pw), 1);
        std::string s = pw;
        EXPECT_EQ(s.size(), 8u);
        // The cast is needed because isalnum is undefined for negative values, which a plain char
        // may hold.
        for (char ch : s) EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch))) << s;
        seen.insert(s);
    }
    // The set drops duplicates, so a size of 20 means that no two draws were equal.
    EXPECT_EQ(seen.size(), 20u) << "passwords repeat";
    char small[4];
    // The size counts the terminator: 4 bytes give 3 characters.
    ASSERT_EQ(make_chat_helper_passwd(small, sizeof small), 1);
    EXPECT_EQ(strlen(small), 3u);
    // One byte has room for the terminator only, so no password can be made and the call reports
    // 0.
    EXPECT_EQ(make_chat_helper_passwd(small, 1), 0);
}

// Each attempt spoils one condition and leaves the earlier ones met: the client, then a missing
// address, a foreign address, and last the response itself. One capture covers the whole test, so
// each message must appear once in total.
TEST(ChatHelper, OnlyTheHelperFromLoopbackWithItsPasswordLogsIn) {
    rfbClientRec helper{}, other{};
    chat_window_client = &helper;
    strcpy(chat_helper_passwd, "Ab3dEf9h");
    for (int k = 0; k < CHALLENGESIZE; k++) helper.authChallenge[k] = static_cast<uint8_t>(k * 7);
    unsigned char good[CHALLENGESIZE];
    // rfbEncryptBytes works in place, so the challenge is copied first and the client keeps the
    // original that the check compares against.
    memcpy(good, helper.authChallenge, CHALLENGESIZE);
    rfbEncryptBytes(good, chat_helper_passwd);
    const char *resp = reinterpret_cast<const char *>(good);
    char loop[] = "127.0.0.1", far[] = "10.1.2.3";
    LogCapture log;

    // The other client gets the same challenge, and below it the loopback address, so only its
    // identity can be the cause of the refusal.
    memcpy(other.authChallenge, helper.authChallenge, CHALLENGESIZE);
    other.host = loop;
    EXPECT_FALSE(password_check_chat_helper(&other, resp, CHALLENGESIZE));
    EXPECT_EQ(count_lines("invalid client during chat_helper login\n"), 1u);

    helper.host = nullptr;
    EXPECT_FALSE(password_check_chat_helper(&helper, resp, CHALLENGESIZE));
    EXPECT_EQ(count_lines("empty cl->host during chat_helper login\n"), 1u);

    helper.host = far;
    EXPECT_FALSE(password_check_chat_helper(&helper, resp, CHALLENGESIZE));
    EXPECT_EQ(count_lines("invalid cl->host during chat_helper login: 10.1.2.3\n"), 1u);

    helper.host = loop;
    unsigned char bad[CHALLENGESIZE];
    memcpy(bad, good, CHALLENGESIZE);
    // A single flipped bit is enough to spoil the response.
    bad[0] ^= 1;
    EXPECT_FALSE(password_check_chat_helper(&helper, reinterpret_cast<const char *>(bad), CHALLENGESIZE));
    // The bytes are right here but the length is one short, which must be refused as well.
    EXPECT_FALSE(password_check_chat_helper(&helper, resp, CHALLENGESIZE - 1));
    EXPECT_TRUE(password_check_chat_helper(&helper, resp, CHALLENGESIZE));
    // Counted after the two refusals above, so neither of them may have logged an acceptance.
    EXPECT_EQ(count_lines("chat_helper login accepted\n"), 1u);

    // Once the password is wiped nothing logs in any more.
    chat_helper_passwd[0] = '\0';
    // Client, address and response are the ones accepted a moment ago; only the emptied password
    // differs.
    EXPECT_FALSE(password_check_chat_helper(&helper, resp, CHALLENGESIZE));
    // The helper lives on this test's stack, so the global pointer must not outlive it.
    chat_window_client = nullptr;
}

// No client is passed to the hooks, so the login check has to come before any use of it.
TEST(ViewerHooks, DuringALoginTheKeyboardLedHookSkips) {
    unixpw_in_progress = 1;
    LogCapture log;
    EXPECT_EQ(get_keyboard_led_state_hook(nullptr), 0);
    EXPECT_EQ(count_lines("get_keyboard_led_state_hook: unixpw_in_progress, skipping.\n"), 1u);
    kbd_release_all_keys(nullptr);
    EXPECT_EQ(count_lines("kbd_release_all_keys: unixpw_in_progress, skipping.\n"), 1u);
    xcut_receive(const_cast<char *>("text"), 4, nullptr);
    EXPECT_EQ(count_lines("xcut_receive: unixpw_in_progress, skipping.\n"), 1u);
    unixpw_in_progress = 0;
}

// The row mixes two clocks: now and last_check are fractional seconds, last_key and now_sec whole
// ones.
struct KeyStateCase {
    int clients, login;
    double now, last_check;
    time_t last_key, now_sec;
    int due;
};

// The pacing reads the viewer count, the login state and whether a raw
// source is served; each test starts from a display-backed server with
// none of them set, and leaves them as it found them.
class XEventChecks : public ::testing::Test {
protected:
    void SetUp() override {
        client_count = 0;
        unixpw_in_progress = 0;
        raw_fb = nullptr;
    }
    void TearDown() override {
        client_count = saved_clients_;
        unixpw_in_progress = saved_login_;
        raw_fb = saved_raw_fb_;
    }

private:
    // These initializers run when the fixture is built, before SetUp overwrites the globals.
    int saved_clients_ = client_count, saved_login_ = unixpw_in_progress;
    char *saved_raw_fb_ = raw_fb;
};

TEST_F(XEventChecks, KeyStateRefreshPacing) {
    // Both limits are strict. A last check at 90.0 is exactly 10 s old and not due, at 89.9 it is
    // 10.1 s old and due. A key at 97 is 3 s old and still holds the refresh back, at 96 it no
    // longer does.
    const KeyStateCase cases[] = {
        {1, 0, 100.0, 80.0, 10, 100, 1},
        {0, 0, 100.0, 80.0, 10, 100, 0},    // no viewers
        {1, 1, 100.0, 80.0, 10, 100, 0},    // a login runs
        {1, 0, 100.0, 90.0, 10, 100, 0},    // 10 s not yet passed
        {1, 0, 100.0, 89.9, 10, 100, 1},
        {1, 0, 100.0, 80.0, 97, 100, 0},    // a key 3 s ago
        {1, 0, 100.0, 80.0, 96, 100, 1},
    };
    for (const auto &c : cases) {
        client_count = c.clients;
        unixpw_in_progress = c.login;
        EXPECT_EQ(keycode_state_due(c.now, c.last_check, c.last_key, c.now_sec), c.due)
            << c.clients << " " << c.login << " " << c.last_check << " " << c.last_key;
    }
}

TEST_F(XEventChecks, NeutralAnswers) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    get_prop(buf, sizeof buf);
    // The whole buffer must be zeroed, not just its first byte.
    for (char ch : buf) EXPECT_EQ(ch, '\0');
    unsetenv("TAVELO_AVOID_WINDOWS");
    EXPECT_EQ(guess_dm_gone(0, 90), 0);   // no screen
    // The same call now answers 1, so the variable alone changes the result. It is unset again
    // because the environment is shared with later tests.
    setenv("TAVELO_AVOID_WINDOWS", "never", 1);
    EXPECT_EQ(guess_dm_gone(0, 90), 1);
    unsetenv("TAVELO_AVOID_WINDOWS");
}

}  // namespace
