// The key and pointer hooks, allowed-input letters, the remap and
// -pipeinput grammars and the stream's line formats, driven with viewer
// records of our own and the stream captured in a temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "input/input_lock.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "windows/settings.h"

namespace {

// A library client record with our record hung on it.
struct FakeViewer {
    // Both records are value-initialised, so pointers and flags that a test does not set start out
    // null or zero; the list code further down relies on that for next.
    rfbClientRec cl{};
    ClientData cd{};
    // The input text picks where a viewer's letters come from. "-" takes the server-wide letters
    // for its kind, while "_KB" or "=MC" carries letters of its own. The two prefixes part ways
    // when the defaults change: "_" text is overwritten for a settled client and "=" text stays.
    FakeViewer(int id, const char *input = "-", bool viewonly = false) {
        cd.client_id = id;
        // -1 marks a client whose login is not settled yet. Tests that want new defaults to reach
        // a viewer set this to 0 (normal) or 1 (view-only) first.
        cd.login_viewonly = -1;
        snprintf(cd.input, sizeof cd.input, "%s", input);
        // This pointer leads back into the same object, so a copied FakeViewer would still refer
        // to the cd of the one it was copied from. Keep viewers as named locals and hand them over
        // by address.
        cl.clientData = &cd;
        cl.viewOnly = viewonly ? TRUE : FALSE;
    }
    // Lets a test write &viewer where a hook wants the library's client pointer. The address of
    // the wrapper itself therefore has to be taken with std::addressof, as the link() caller does.
    rfbClientPtr operator&() { return &cl; }
};

// The order is fixed as K, M, B, C, F whatever order the flags were granted in, so expected
// strings must be written in that order too.
std::string letters(const AllowedInput &in) {
    std::string s;
    if (in.keystroke) s += 'K';
    if (in.motion) s += 'M';
    if (in.button) s += 'B';
    if (in.clipboard) s += 'C';
    if (in.files) s += 'F';
    return s;
}

// The stream goes to a temporary file for the length of a test; every
// setting the hooks read is put back to its default afterwards.
class HookTest : public ::testing::Test {
protected:
    // The hooks keep their state in globals that outlive a test, so each test begins by clearing
    // key and pointer history and by setting the switches it might inherit from an earlier one.
    void SetUp() override {
        reset_keyboard_state();
        reset_pointer_state();
        // tmpfile gives a file without a lasting name that disappears on fclose, so nothing is
        // left behind even when a test fails halfway.
        stream_ = tmpfile();
        pipeinput_fh = stream_;
        pipeinput_int = 0;
        // With tee off an event goes to the stream and does not take the display road as well,
        // which lets most tests here run without a display.
        pipeinput_tee = 0;
        view_only = 0;
        unixpw_in_progress = 0;
        skip_duplicate_key_events = skip_lockkeys = 0;
        max_keyrepeat_time = 0.0;
        scaling = 0;
        rotating = 0;
        dpy_x = 64;
        dpy_y = 48;
        cursor_x = cursor_y = 0;
        button_mask = 0;
        use_threads = 0;
        fb_copy_in_progress = 0;
        pointer_queued_sent = 0;
        // These strings come from the heap and are replaced by initialize_allowed_input. Freed and
        // set to null, they leave the built-in defaults in force: all letters for a normal viewer,
        // none for a view-only one.
        free(allowed_input_normal);
        free(allowed_input_view_only);
        allowed_input_normal = allowed_input_view_only = nullptr;
        initialize_remap(nullptr);
    }
    void TearDown() override {
        // The global is cleared before the file is closed so that no hook can be left holding a
        // closed stream.
        pipeinput_fh = nullptr;
        if (stream_) fclose(stream_);
        initialize_remap(nullptr);
        scaling = rotating = 0;
        use_threads = 0;
        view_only = 0;
    }
    // Returns everything written since the test began, newlines included, so a second call repeats
    // the earlier lines. The flush comes first because the hooks write through the same buffered
    // handle.
    std::vector<std::string> lines() {
        fflush(stream_);
        rewind(stream_);
        std::vector<std::string> out;
        // A line longer than 511 characters would come back as two entries, which would upset
        // tests that count lines.
        char buf[512];
        while (fgets(buf, sizeof buf, stream_)) out.emplace_back(buf);
        // Going back to the end makes later hook output append. C also demands a positioning call
        // when an update stream switches between reading and writing.
        fseek(stream_, 0, SEEK_END);
        return out;
    }
    FILE *stream_ = nullptr;
};

// ---- allowed input ----------------------------------------------------------------------

TEST(ShortKmbcf, FirstOccurrencesUpperCaseInOrder) {
    // Letters are upper-cased, repeats dropped and anything outside the five ignored, with first
    // appearance setting the order. "MMk" gives M, skips the second M, then adds K: "MK".
    const struct {
        const char *in, *out;
    } rows[] = {{"km", "KM"}, {"MMk", "MK"}, {"fcbmk", "FCBMK"}, {"xyz", ""}, {"", ""},
                {"_KB", "KB"}, {"kKkK", "K"}, {"b,m", "BM"}};
    for (const auto &r : rows) {
        char *s = short_kmbcf(r.in);
        EXPECT_STREQ(s, r.out) << r.in;
        // The result is a fresh heap string that belongs to the caller, even when it is empty.
        free(s);
    }
}

TEST(AllowedInput, InputTextSplitsIntoNormalAndViewOnlyLetters) {
    // The comma divides normal from view-only letters. No text at all, or an empty one, means
    // everything for normal clients; once there is any text, a missing half means no letters, as
    // with ",kmbcf".
    const struct {
        const char *input, *normal, *viewonly;
    } rows[] = {{nullptr, "KMBCF", ""}, {"", "KMBCF", ""}, {"km,b", "KM", "B"}, {"MMk", "MK", ""},
                {"KMB,", "KMB", ""},    {",kmbcf", "", "KMBCF"}};
    char *saved = allowed_input_str;
    for (const auto &r : rows) {
        allowed_input_str = const_cast<char *>(r.input);
        initialize_allowed_input();
        // A null char pointer must not be streamed into the failure message, hence the substitute
        // text.
        EXPECT_STREQ(allowed_input_normal, r.normal) << (r.input ? r.input : "(none)");
        EXPECT_STREQ(allowed_input_view_only, r.viewonly) << (r.input ? r.input : "(none)");
    }
    // Putting the text back is not enough: the two letter strings are derived from it and have to
    // be computed again.
    allowed_input_str = saved;
    initialize_allowed_input();
}

TEST(AllowedInput, LettersOfEachKindOfClient) {
    allowed_input_str = const_cast<char *>("KM,B");
    initialize_allowed_input();
    FakeViewer normal(1), viewonly(2, "-", true), own(3, "_KB"), pinned(4, "=MC");
    // The zeroed record has a null clientData. Such a client gets no letters, in contrast to no
    // client at all, which stands for the server's own input and gets all five.
    rfbClientRec bare{};
    const struct {
        const char *name;
        rfbClientPtr cl;
        const char *want;
    } rows[] = {{"no client", nullptr, "KMBCF"}, {"no record", &bare, ""},
                {"normal", &normal, "KM"},        {"view-only", &viewonly, "B"},
                {"own letters", &own, "KB"},      {"pinned", &pinned, "MC"}};
    for (const auto &r : rows) {
        // One call per row fills a fresh result, so letters granted to one client cannot leak into
        // the comparison for the next.
        AllowedInput in;
        get_allowed_input(r.cl, &in);
        EXPECT_EQ(letters(in), r.want) << r.name;
    }
    allowed_input_str = nullptr;
    initialize_allowed_input();
}

TEST(TrackModState, SetQueryAndCount) {
    // The arguments are keysym, down and set. With set TRUE a modifier's state is stored; with set
    // FALSE it is queried, and keysym 0 then asks how many modifiers are down. A keysym that is no
    // modifier answers 0 to a set and -1 to a query.
    EXPECT_EQ(track_mod_state(0xffe1, TRUE, TRUE), 1);    // Shift_L down
    EXPECT_EQ(track_mod_state(0xff7e, TRUE, TRUE), 1);    // Mode_switch down
    EXPECT_EQ(track_mod_state(0, FALSE, FALSE), 2);
    EXPECT_EQ(track_mod_state(0xffe1, FALSE, FALSE), 1);
    EXPECT_EQ(track_mod_state(0x61, TRUE, TRUE), 0);      // not a modifier
    EXPECT_EQ(track_mod_state(0x61, TRUE, FALSE), -1);
    // The low 16 bits equal Shift_L (0xffe1), so the test holds only while the whole keysym is
    // compared and not a truncated one.
    EXPECT_EQ(track_mod_state(0x100ffe1, TRUE, FALSE), -1);   // Unicode, not Shift_L
    // The table is shared by the whole process; both modifiers are let go so that the count
    // returns to 0 for later tests.
    track_mod_state(0xffe1, FALSE, TRUE);
    track_mod_state(0xff7e, FALSE, TRUE);
    EXPECT_EQ(track_mod_state(0, FALSE, FALSE), 0);
}

TEST(SkipCopyRect, NeverWithoutScaling) {
    scaling = 0;
    EXPECT_EQ(skip_cr_when_scaling("scroll"), 0);
    EXPECT_EQ(skip_cr_when_scaling("wireframe"), 0);
    // Skipping needs both conditions: scaling on and scaling_copyrect off. Without scaling the
    // answer is 0 for either kind of copy.
    scaling = 1;
    scaling_copyrect = 0;
    EXPECT_EQ(skip_cr_when_scaling("scroll"), 1);
    scaling_copyrect = 1;
    scaling = 0;
}

// ---- remap grammar ----------------------------------------------------------------------

struct RemapRow {
    // One node of the remap list without its link, so whole lists can be compared by value. When
    // isbtn is 1, to holds button digits and not a keysym: F1-Button13 is stored as 13 and later
    // clicks button 1, then button 3.
    rfbKeySym from, to;
    int isbtn;
};

// Keeps the list order, which matters because the first matching entry wins. It walks the live
// list without a lock, so call it while no other thread replaces the list.
std::vector<RemapRow> remaps() {
    std::vector<RemapRow> out;
    for (KeyRemap *r = keyremaps; r; r = r->next) out.push_back({r->from, r->to, r->isbtn});
    return out;
}

// Vector comparison in EXPECT_EQ needs this, and it has to live in the same namespace as RemapRow
// to be found by argument-dependent lookup.
bool operator==(const RemapRow &a, const RemapRow &b) {
    return a.from == b.from && a.to == b.to && a.isbtn == b.isbtn;
}
// GoogleTest picks this up when a comparison fails. The stream is set back to decimal before
// isbtn, because std::hex stays in effect until changed.
void PrintTo(const RemapRow &r, std::ostream *os) {
    *os << "{0x" << std::hex << r.from << " -> 0x" << r.to << std::dec << " btn " << r.isbtn << "}";
}

TEST(RemapGrammar, InlineListsAndDeadKeys) {
    LogCapture log;
    // Pairs may be parted by a comma, a blank or a tab. In "DEAD=ga" each letter chooses one
    // accent: g maps grave 0x60 to dead_grave 0xfe50, and a maps acute 0xb4 to dead_acute 0xfe51.
    // Letters without an accent, as in "DEAD=zq", add nothing.
    const struct {
        const char *spec;
        std::vector<RemapRow> want;
    } rows[] = {
        {"a-b,c-d", {{0x61, 0x62, 0}, {0x63, 0x64, 0}}},
        {"a-b c-d\td-e", {{0x61, 0x62, 0}, {0x63, 0x64, 0}, {0x64, 0x65, 0}}},
        {"F1-Button2", {{0xffbe, 2, 1}}},
        {"F1-Button13", {{0xffbe, 13, 1}}},
        {"F1-0x41", {{0xffbe, 0x41, 0}}},
        {"0x1000041-a", {{0x1000041, 0x61, 0}}},
        {"Caps_Lock-None", {{0xffe5, 0, 0}}},
        {"Caps_Lock-nosymbol", {{0xffe5, 0, 0}}},
        {"foo-bar,a-b", {{0x61, 0x62, 0}}},   // unknown names: that pair is skipped
        {"DEAD=ga", {{0x60, 0xfe50, 0}, {0xb4, 0xfe51, 0}}},
        {"DEAD=zq", {}},
        {"DEADLY", {}},
        {"", {}},
    };
    for (const auto &r : rows) {
        // Each call replaces the previous list. If it appended instead, the rows after the first
        // would show the pairs of earlier specs.
        initialize_remap(r.spec);
        EXPECT_EQ(remaps(), r.want) << r.spec;
    }
    initialize_remap("DEAD");
    EXPECT_EQ(remaps().size(), 12u);
    initialize_remap("DEAD=missing");
    EXPECT_EQ(remaps().size(), 12u);
    // The message shows "foo bar" although the spec said "foo-bar": the dash has been turned into
    // a blank by the time the pair is parsed.
    EXPECT_GE(count_lines("warning: skipping invalid remap line: foo bar\n"), 1u);
    initialize_remap(nullptr);
    EXPECT_TRUE(remaps().empty());
}

TEST(RemapGrammar, FileLinesWithCommentsAndDashes) {
    TempDir dir;
    // In a file either a blank or a dash separates the two names and leading blanks are ignored. A
    // '#' anywhere discards the whole line, so "e f # ..." yields no pair. DEAD lines work here as
    // well: o maps the degree sign 0xb0 to 0xfe58.
    std::string path = dir.file("remap.txt",
                                "# a comment line\n"
                                "   a b\n"
                                "c-d\n"
                                "e f # a pair with a comment is ignored\n"
                                "\n"
                                "DEAD=o\n"
                                "F2 Button3\n");
    LogCapture log;
    initialize_remap(path.c_str());
    EXPECT_EQ(remaps(), (std::vector<RemapRow>{
                            {0x61, 0x62, 0}, {0x63, 0x64, 0}, {0xb0, 0xfe58, 0}, {0xffbf, 3, 1}}));
    initialize_remap(nullptr);
}

TEST(RemapGrammar, FirstMatchOnlyAndNoChaining) {
    LogCapture log;
    // For 'a' the first entry gives 'b'. The result is not looked up again, so b-c does not turn
    // it into 'c', and the later a-z is not reached.
    initialize_remap("a-b,b-c,a-z");
    rfbKeySym k = 0x61;
    // The odd start value shows that a match writes isbtn even when the target is an ordinary key.
    int isbtn = 7;
    apply_remap(&k, &isbtn);
    EXPECT_EQ(k, 0x62u);
    EXPECT_EQ(isbtn, 0);
    k = 0x1000061;   // a Unicode keysym is no 'a'
    isbtn = 0;
    apply_remap(&k, &isbtn);
    EXPECT_EQ(k, 0x1000061u);
    initialize_remap(nullptr);
}

TEST(RemapGrammarDeathTest, BadSpecsEndTheProgram) {
    TempDir dir;
    std::string one_word = dir.file("bad.txt", "lonely\n");
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program; it
    // checks the exit code and matches the text against the child's error output. One word cannot
    // form a pair, and that is fatal here, unlike an unknown key name.
    EXPECT_EXIT(initialize_remap(one_word.c_str()), ::testing::ExitedWithCode(1),
                "remap: invalid line: lonely");
    EXPECT_EXIT(initialize_remap("/nonexistent/remap"), ::testing::ExitedWithCode(1),
                "remap: cannot open: /nonexistent/remap");
}

TEST(ButtonMap, ButtonCountAndLogLines) {
    LogCapture log;
    // No map means five buttons. A later map starts from five again, which is why "13-31" reports
    // 5 after "=7" had raised the count to 7.
    initialize_pointer_map(nullptr);
    EXPECT_EQ(num_buttons, 5);
    initialize_pointer_map("=7");
    EXPECT_EQ(num_buttons, 7);
    EXPECT_EQ(count_lines("warning: increasing number of mouse buttons from 5 to 7\n"), 1u);
    // Digits on the left are matched by position with those on the right: 1 goes to 3 and 3 goes
    // to 1.
    initialize_pointer_map("13-31");
    EXPECT_EQ(num_buttons, 5);
    EXPECT_EQ(count_lines("   button: 1 -> 3\n"), 1u);
    EXPECT_EQ(count_lines("   button: 3 -> 1\n"), 1u);
    // Button 1 is matched with "0", which is no button, and is skipped. Button 2 is matched with
    // the event list between the colons, where Button3 is accepted and the unknown key name is
    // dropped without spoiling the rest.
    initialize_pointer_map("12-0:Button3+nosuchkey:");
    EXPECT_EQ(count_lines("skipping invalid remap button \"0\" for button 1 from string \"12-0:Button3+nosuchkey:\"\n"),
              1u);
    EXPECT_EQ(count_lines("   event 1: button 3\n"), 1u);
    EXPECT_EQ(count_lines("buttonparse: ignoring unknown keysym: nosuchkey\n"), 1u);
}

// ---- pipeinput grammar and line formats --------------------------------------------------

TEST(PipeinputGrammar, OptionsAndTargets) {
    // The text before the first colon is a comma list of options, and later colons belong to the
    // target. An unknown word such as "foo" is removed along with its colon, but "UINPUT:" stays
    // because it is part of the target.
    const struct {
        const char *text;
        // any is set by recognised options other than tee and reopen too, as "key,keycodes:VID"
        // shows.
        bool tee, reopen, any;
        const char *target;
        // 0 stands for a shell command. "VID" has to match in full, so "VIDEO" is a command,
        // whereas "CONSOLE3" with its trailing number still counts as CONSOLE.
        int number;
    } rows[] = {
        {"cat > out", false, false, false, "cat > out", 0},
        {"tee:cat", true, false, true, "cat", 0},
        {"reopen,tee:cmd", true, true, true, "cmd", 0},
        {":cmd:with:colons", false, false, false, "cmd:with:colons", 0},
        {"foo:cmd", false, false, false, "cmd", 0},
        {"key,keycodes:VID", false, false, true, "VID", 1},
        {"VID", false, false, false, "VID", 1},
        {"VIDEO", false, false, false, "VIDEO", 0},
        {"CONSOLE", false, false, false, "CONSOLE", 2},
        {"tee:CONSOLE3", true, false, true, "CONSOLE3", 2},
        {"UINPUT:accel=4.0,reset=0", false, false, false, "UINPUT:accel=4.0,reset=0", 3},
        {"MACOSX", false, false, false, "MACOSX", 4},
        {"VNC", false, false, false, "VNC", 5},
    };
    for (const auto &r : rows) {
        PipeinputSpec s = parse_pipeinput_spec(r.text);
        EXPECT_EQ(s.tee, r.tee) << r.text;
        EXPECT_EQ(s.reopen, r.reopen) << r.text;
        EXPECT_EQ(s.any_option, r.any) << r.text;
        EXPECT_EQ(s.target, r.target) << r.text;
        EXPECT_EQ(pipeinput_target_of(s.target), r.number) << r.text;
    }
}

TEST(PipeinputLines, KeysymLines) {
    // The keysym is written in decimal, followed by its name, or by "null" when it has none.
    // 0x100ff08 is 16777216 + 65288 = 16842504 and must not be named after its low 16 bits.
    const struct {
        int client, down;
        rfbKeySym keysym;
        const char *want;
    } rows[] = {
        {3, 1, 0x61, "Keysym 3 1 97 a KeyPress\n"},
        {-2, 0, 0xff0d, "Keysym -2 0 65293 Return KeyRelease\n"},
        {0, 1, 0x20ac, "Keysym 0 1 8364 EuroSign KeyPress\n"},
        {1, 1, 0x1000041, "Keysym 1 1 16777281 null KeyPress\n"},
        {1, 0, 0x100ff08, "Keysym 1 0 16842504 null KeyRelease\n"},   // not BackSpace
        {1, 1, 0xffffff, "Keysym 1 1 16777215 VoidSymbol KeyPress\n"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(pipeinput_keysym_line(r.client, r.down, r.keysym), r.want);
}

TEST(PipeinputLines, PointerHints) {
    // Hints come from the bits that differ between the two masks, lowest button first. Going from
    // 8 to 16 clears bit 3 and sets bit 4, which reads as release of button 4 and press of button
    // 5.
    const struct {
        int mask, old;
        const char *hint;
    } rows[] = {
        {0, 0, "None"},
        {5, 5, "None"},
        {5, 0, "ButtonPress-1,ButtonPress-3"},
        {1, 3, "ButtonRelease-2"},
        {16, 8, "ButtonRelease-4,ButtonPress-5"},
        {32, 0, "None"},   // only bits above button 5 changed
        {0, 31, "ButtonRelease-1,ButtonRelease-2,ButtonRelease-3,ButtonRelease-4,ButtonRelease-5"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(pipeinput_pointer_line(4, 10, 20, r.mask, r.old),
                  "Pointer 4 10 20 " + std::to_string(r.mask) + " " + r.hint + "\n");
    }
}

TEST(PipeinputLines, HeaderIsCommentsEndingWithEndOfTop) {
    std::string h = pipeinput_header();
    // This stops the test on a short header; otherwise the unsigned subtraction below would wrap
    // round and substr would throw.
    ASSERT_GE(h.size(), 13u);
    EXPECT_EQ(h.substr(h.size() - 13), "# END_OF_TOP\n");
    size_t start = 0;
    while (start < h.size()) {
        EXPECT_EQ(h[start], '#') << h.substr(start, 40);
        // After the last line the newline found is the final character, so start becomes h.size()
        // and the loop ends.
        start = h.find('\n', start) + 1;
    }
}

// ---- the key hook ------------------------------------------------------------------------

TEST_F(HookTest, KeysymLineNumbersByClientAndLetters) {
    // A negative number tells the reader of the stream that the viewer lacks the letter for this
    // event. The line is written all the same, so the decision is left to the reading command.
    FakeViewer full(7), nokeys(8, "_MB"), vo(9, "-", true);
    keyboard(TRUE, 0x61, &full);
    keyboard(TRUE, 0x62, &nokeys);
    keyboard(TRUE, 0x63, &vo);   // view-only letters are empty by default
    keyboard(TRUE, 0x64, nullptr);
    // The server-wide switch outweighs the viewer's own letters: the viewer that was 7 above is
    // now written as -7.
    view_only = 1;
    keyboard(FALSE, 0x61, &full);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Keysym 7 1 97 a KeyPress\n", "Keysym -8 1 98 b KeyPress\n",
                           "Keysym -9 1 99 c KeyPress\n", "Keysym 0 1 100 d KeyPress\n",
                           "Keysym -7 0 97 a KeyRelease\n"}));
}

TEST_F(HookTest, ZeroKeysymIsLoggedAndDropped) {
    LogCapture log;
    // The counter includes events that are dropped, so it is compared with its value before the
    // call.
    int calls = got_keyboard_calls;
    keyboard(TRUE, 0, nullptr);
    EXPECT_EQ(count_lines("keyboard: skipping 0x0 keysym\n"), 1u);
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(got_keyboard_calls, calls + 1);
    // Starting from -1 shows that typing_rate writes the repeat count even when the history is
    // empty.
    int repeat = -1;
    EXPECT_EQ(typing_rate(1.0, &repeat), 0.0);   // no history entry was made
    EXPECT_EQ(repeat, 0);
}

TEST_F(HookTest, SkipDupsAndLockKeys) {
    // The second press equals the event before it and is dropped; the release differs and goes
    // through, leaving one line of each.
    skip_duplicate_key_events = 1;
    keyboard(TRUE, 0x61, nullptr);
    keyboard(TRUE, 0x61, nullptr);
    keyboard(FALSE, 0x61, nullptr);
    skip_duplicate_key_events = 0;
    keyboard(TRUE, 0xffb5, nullptr);   // KP_5 unchanged without -skip_lockkeys
    // Keypad keys are rewritten to the plain characters they would give with Num Lock on, so their
    // meaning no longer depends on the lock state of the display.
    skip_lockkeys = 1;
    keyboard(TRUE, 0xffb5, nullptr);   // now '5'
    keyboard(TRUE, 0xffae, nullptr);   // KP_Decimal becomes '.'
    keyboard(TRUE, 0xffe5, nullptr);   // Caps_Lock never arrives
    keyboard(TRUE, 0x100ffe5, nullptr);   // Unicode keysyms are not lock keys
    keyboard(TRUE, 0x100ffb5, nullptr);   // ... nor keypad digits
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Keysym 0 1 97 a KeyPress\n", "Keysym 0 0 97 a KeyRelease\n",
                           "Keysym 0 1 65461 KP_5 KeyPress\n", "Keysym 0 1 53 5 KeyPress\n",
                           "Keysym 0 1 46 period KeyPress\n",
                           "Keysym 0 1 16842725 null KeyPress\n",
                           "Keysym 0 1 16842677 null KeyPress\n"}));
}

TEST_F(HookTest, RepeatLimitSkipsAPressAndItsReleaseOnce) {
    // This first pair puts 'a' into the history; without it the limited press would have nothing
    // to count as a repeat of.
    keyboard(TRUE, 0x61, nullptr);
    keyboard(FALSE, 0x61, nullptr);
    max_keyrepeat_time = 0.5;
    keyboard(TRUE, 0x61, nullptr);    // skipped
    // The limit is used up by the press it was set for. The hook remembers that press so that its
    // release is withheld too, and no release without a press reaches the stream.
    EXPECT_EQ(max_keyrepeat_time, 0.0);
    keyboard(FALSE, 0x61, nullptr);   // its release too
    keyboard(TRUE, 0x61, nullptr);    // judged without a limit
    // The three lines are the first press, its release and the last press.
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(HookTest, AltBurstsAskForRefreshAndCopy) {
    LogCapture log;
    do_copy_screen = 0;
    for (int k = 0; k < 3; k++) keyboard(TRUE, 0xffe9, nullptr);   // auto-repeat: no releases
    EXPECT_EQ(count_lines("3*Alt_L, calling: refresh_screen(0)\n"), 0u);
    // Clears the presses counted so far, so the bursts below start from nothing.
    reset_keyboard_state();
    // The third press-and-release round asks for the refresh and the fourth sets do_copy_screen.
    // The fifth must not repeat either, hence the counts of exactly one.
    for (int k = 0; k < 5; k++) {
        keyboard(TRUE, 0xffe9, nullptr);
        keyboard(FALSE, 0xffe9, nullptr);
    }
    EXPECT_EQ(count_lines("3*Alt_L, calling: refresh_screen(0)\n"), 1u);
    EXPECT_EQ(count_lines("4*Alt_L, setting: do_copy_screen\n"), 1u);
    EXPECT_EQ(do_copy_screen, 1);
    do_copy_screen = 0;
    reset_keyboard_state();
    for (int k = 0; k < 3; k++) {   // a Unicode keysym is no Alt_L
        keyboard(TRUE, 0x100ffe9, nullptr);
        keyboard(FALSE, 0x100ffe9, nullptr);
    }
    // The captured log still holds the message from the five Alt_L rounds, so a count of 1 means
    // that the Unicode keysyms added none.
    EXPECT_EQ(count_lines("3*Alt_L, calling: refresh_screen(0)\n"), 1u);
}

TEST_F(HookTest, TypingRateCountsRepeatsOfTheNewestKey) {
    // Four presses give the rate of 4; releases are not counted. The newest key is 'a', pressed
    // three times in all, and the 'b' in between does not break the count.
    for (rfbKeySym k : {0x61, 0x62, 0x61, 0x61}) {
        keyboard(TRUE, k, nullptr);
        keyboard(FALSE, k, nullptr);
    }
    int repeat = 0;
    EXPECT_EQ(typing_rate(0.0, &repeat), 4.0);
    EXPECT_EQ(repeat, 3);
}

TEST_F(HookTest, KeyRemappedToButtonsClicksAtTheDisplayPosition) {
    LogCapture log;
    initialize_remap("F1-Button13");
    // Served at half size and turned: the pointer's place is kept in display
    // pixels, and the click must land there, not be transformed again.
    scaling = 1;
    // Half of the 64x48 display. Had the hook transformed the stored position again, 40,30 would
    // be doubled and then clamped to the display edge.
    scaled_x = 32;
    scaled_y = 24;
    rotating = 4;
    cursor_x = 40;
    cursor_y = 30;
    FakeViewer full(5);
    keyboard(TRUE, 0xffbe, &full);
    // The key's release writes nothing: the press alone produced both full clicks, which leaves
    // four lines.
    keyboard(FALSE, 0xffbe, &full);
    std::vector<std::string> got = lines();
    ASSERT_EQ(got.size(), 4u);
    // The mask is a bit set, so button 1 shows as 1 and button 3 as 4.
    EXPECT_EQ(got[0], "Pointer 5 40 30 1 ButtonPress-1\n");
    EXPECT_EQ(got[1], "Pointer 5 40 30 0 ButtonRelease-1\n");
    EXPECT_EQ(got[2], "Pointer 5 40 30 4 ButtonPress-3\n");
    EXPECT_EQ(got[3], "Pointer 5 40 30 0 ButtonRelease-3\n");
}

TEST_F(HookTest, UnixLoginKeepsKeysFromTheDisplay) {
    LogCapture log;
    FakeViewer other(3);
    // While a login is in progress, input from any viewer other than the one logging in is dropped
    // before it reaches the stream, for keys and pointer alike.
    unixpw_in_progress = 1;
    keyboard(TRUE, 0x61, &other);
    pointer_event(1, 5, 5, &other);
    unixpw_in_progress = 0;
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(count_lines("keyboard: skipping other client in unixpw\n"), 1u);
}

// ---- the pointer hook --------------------------------------------------------------------

TEST_F(HookTest, PointerLinesNumbersAndTransforms) {
    FakeViewer full(2), keys_only(6, "_K");
    pointer_event(10, 20, 0, &full);      // mask 10 = buttons 2 and 4
    // The line is written with a negative number and hints at releases, but the remembered mask
    // stays 10. That is why the next line from viewer 2 reports the same two releases again.
    pointer_event(0, 1, 1, &keys_only);   // neither M nor B
    scaling = 1;
    scaled_x = 32;
    scaled_y = 24;
    // Served coordinates are scaled up to the display: 10 * 64 / 32 = 20 and 5 * 48 / 24 = 10. The
    // edge point 32,24 would become 64,48 and is held to 63,47.
    pointer_event(0, 10, 5, &full);
    pointer_event(0, 32, 24, &full);      // the served edge is clamped
    pointer_event(1 << 31, 0, 0, &full);  // a flush is not written
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Pointer 2 20 0 10 ButtonPress-2,ButtonPress-4\n",
                           "Pointer -6 1 1 0 ButtonRelease-2,ButtonRelease-4\n",
                           "Pointer 2 20 10 0 ButtonRelease-2,ButtonRelease-4\n",
                           "Pointer 2 63 47 0 None\n"}));
}

TEST_F(HookTest, FlushIsNotCounted) {
    int calls = got_pointer_calls;
    // The top bit alone marks a flush request, not a real button state, so it leaves the event
    // counter as it was.
    pointer_event(1 << 31, 0, 0, nullptr);
    EXPECT_EQ(got_pointer_calls, calls);
    pointer_event(0, 0, 0, nullptr);
    EXPECT_EQ(got_pointer_calls, calls + 1);
}

TEST_F(HookTest, DeferralQueueOnlyUnderThreads) {
    pipeinput_fh = nullptr;   // the display road
    FakeViewer full(1);
    // A framebuffer copy is the reason for holding events back, but it does so only when other
    // threads are running.
    fb_copy_in_progress = 1;
    pointer_event(1, 1, 1, &full);
    pointer_event(0, 2, 2, &full);
    EXPECT_EQ(pointer_queued_sent, 0);   // without threads nothing waits
    use_threads = 1;
    pointer_mode = 2;
    pointer_event(1, 3, 3, &full);
    pointer_event(0, 4, 4, &full);
    EXPECT_EQ(pointer_queued_sent, 0);   // both held
    // The copy must be over before the flush; the flush then sends both held events, and
    // pointer_queued_sent counts them.
    fb_copy_in_progress = 0;
    pointer_event(1 << 31, 0, 0, nullptr);
    EXPECT_EQ(pointer_queued_sent, 2);   // sent with the flush
    use_threads = 0;
}

TEST(ReflectTarget, ViewOnlyAndLettersApplyToTheMirroredServer) {
    allowed_input_str = nullptr;
    initialize_allowed_input();
    FakeViewer full(1), nokeys(2, "_MB"), motion(3, "_M"), buttons(4, "_B"), none(5, "_C");
    EXPECT_TRUE(reflect_key_allowed(&full));
    EXPECT_FALSE(reflect_key_allowed(&nokeys));
    view_only = 1;
    EXPECT_FALSE(reflect_key_allowed(&full));
    // These are passed by address and rewritten in place with what the mirrored server should get.
    // A false return means that nothing is to be forwarded.
    int m = 1, x = 9, y = 9;
    EXPECT_FALSE(reflect_pointer_fields(&full, &m, &x, &y));
    view_only = 0;

    // A viewer without motion rights is given this position in place of its own.
    cursor_x = 7;
    cursor_y = 8;
    m = 1, x = 30, y = 31;
    ASSERT_TRUE(reflect_pointer_fields(&full, &m, &x, &y));
    EXPECT_EQ(std::vector<int>({m, x, y}), std::vector<int>({1, 30, 31}));
    m = 4, x = 40, y = 41;   // buttons only: the pointer stays where it is
    ASSERT_TRUE(reflect_pointer_fields(&buttons, &m, &x, &y));
    EXPECT_EQ(std::vector<int>({m, x, y}), std::vector<int>({4, 7, 8}));
    // The 4 expected below was remembered from the buttons-only call above, so the order of these
    // calls matters.
    m = 2, x = 50, y = 51;   // motion only: the buttons stay as last forwarded
    ASSERT_TRUE(reflect_pointer_fields(&motion, &m, &x, &y));
    EXPECT_EQ(std::vector<int>({m, x, y}), std::vector<int>({4, 50, 51}));
    EXPECT_FALSE(reflect_pointer_fields(&none, &m, &x, &y));
    cursor_x = cursor_y = 0;
    // Drops the remembered button mask so that it does not carry over into the next test.
    reset_pointer_state();
}

// ---- the stream's command ------------------------------------------------------------------

TEST(PipeinputCommand, BrokenStreamClosesOrRestarts) {
    // Writing to a pipe whose reader is gone raises SIGPIPE, which by default would kill the test
    // program. Ignored, it turns into a write error that the code can act on.
    signal(SIGPIPE, SIG_IGN);
    LogCapture log;
    char *saved = pipeinput_str;
    raw_fb_str = nullptr;

    pipeinput_str = const_cast<char *>("exec 0<&-");   // stops reading at once
    initialize_pipeinput();
    ASSERT_NE(pipeinput_fh, nullptr);
    // Gives the shell time to close its end; until then writes would succeed into the pipe's
    // buffer.
    usleep(200000);
    int ok = 1;
    // The break may not show on the first write, so lines are sent until the stream goes null, at
    // most 50 times.
    for (int k = 0; k < 50 && pipeinput_fh; k++) {
        write_pipeinput_line("Keysym 0 1 97 a KeyPress\n");
        ok = pipeinput_fh ? 1 : 0;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(pipeinput_fh, nullptr);
    EXPECT_EQ(count_lines("closing -pipeinput pipe...\n"), 1u);

    TempDir dir;
    std::string out = dir.path() + "/again.txt";
    // head ends after one line, so a later write finds the pipe broken; the reopen option then
    // starts the command again in place of closing the stream.
    std::string cmd = "reopen:head -n 1 >> " + out;
    pipeinput_str = const_cast<char *>(cmd.c_str());
    initialize_pipeinput();
    ASSERT_NE(pipeinput_fh, nullptr);
    // The text is kept with its "reopen:" prefix.
    EXPECT_STREQ(pipeinput_opts, cmd.c_str());
    usleep(200000);
    // Stopping at the first restart message keeps the count at exactly one, since the restarted
    // head would end as well.
    for (int k = 0; k < 50 && !count_lines("restarting -pipeinput pipe...\n"); k++)
        write_pipeinput_line("Keysym 0 1 97 a KeyPress\n");
    EXPECT_EQ(count_lines("restarting -pipeinput pipe...\n"), 1u);
    EXPECT_NE(pipeinput_fh, nullptr);

    // cmd owns the text that pipeinput_str points to, so the pointer has to be moved away before
    // cmd goes out of scope.
    pipeinput_str = nullptr;
    initialize_pipeinput();   // closes the stream
    EXPECT_EQ(pipeinput_fh, nullptr);
    EXPECT_EQ(pipeinput_opts, nullptr);
    pipeinput_str = saved;
}

// A command that neither reads nor ends: events beyond what the pipe holds
// are dropped without waiting, and closing the stream ends the command.
TEST(PipeinputCommand, CommandThatNeverReadsHoldsNothingUp) {
    signal(SIGPIPE, SIG_IGN);
    LogCapture log;
    char *saved = pipeinput_str;
    raw_fb_str = nullptr;
    TempDir dir;
    std::string pid_file = dir.path() + "/pid";
    // The shell writes its own process id and then exec replaces it with sleep under that same id,
    // so the file names the very process that has to be gone later.
    std::string cmd = "echo $$ > " + pid_file + "; exec sleep 60";
    pipeinput_str = const_cast<char *>(cmd.c_str());
    initialize_pipeinput();
    ASSERT_NE(pipeinput_fh, nullptr);
    const std::string line = "Pointer 1 10 20 0 None\n";
    // 10000 lines of 23 bytes are 230000 bytes, well over the 64 KiB a Linux pipe holds by
    // default, so the pipe fills up for certain.
    for (int k = 0; k < 10000; k++) write_pipeinput_line(line.c_str());
    EXPECT_NE(pipeinput_fh, nullptr) << "a full pipe is no broken command";
    // Thousands of events are dropped but the warning appears once.
    EXPECT_EQ(count_lines("pipeinput: the command does not read its input: dropping input events.\n"),
              1u);
    pid_t pid = 0;
    // The command writes its id in its own time, so this polls for up to about two seconds. A file
    // that exists but is still empty leaves pid at 0 and is tried again.
    for (int k = 0; k < 100 && !pid; k++) {
        FILE *f = fopen(pid_file.c_str(), "r");
        if (f) {
            if (fscanf(f, "%d", &pid) != 1) pid = 0;
            fclose(f);
        }
        if (!pid) usleep(20000);
    }
    // Must hold before the kill below: pid 0 would address the test's own process group, and the
    // check would then succeed for the wrong process.
    ASSERT_GT(pid, 0);
    pipeinput_str = nullptr;
    initialize_pipeinput();   // closes the stream and ends the command
    EXPECT_EQ(pipeinput_fh, nullptr);
    // Signal 0 delivers nothing and merely asks whether the process exists. A child that has ended
    // but has not been waited for still exists, so closing the stream must reap it as well.
    EXPECT_NE(kill(pid, 0), 0) << "the command was left running";
    EXPECT_EQ(count_lines("pipeinput: the command did not end when its input was closed: stopping it.\n"),
              1u);
    pipeinput_str = saved;
}

}  // namespace

namespace {

// A screen that is never started, with our viewer records linked in as
// its clients.
class ClientsOnScreen : public ::testing::Test {
protected:
    void SetUp() override {
        int argc = 1;
        char name[] = "tavelo";
        char *argv[] = {name, nullptr};
        // An 8x8 picture with 8 bits per sample, 3 samples and 4 bytes per pixel: just enough for
        // a valid screen to hang the clients on.
        s_ = rfbGetScreen(&argc, argv, 8, 8, 8, 3, 4);
        ASSERT_NE(s_, nullptr);
        // initialize_allowed_input reaches the connected clients through this global.
        screen = s_;
    }
    void TearDown() override {
        screen = nullptr;
        if (s_) {
            // The linked viewers are locals of the test body and are already destroyed at this
            // point, so the list must be detached before the library's cleanup can walk it.
            s_->clientHead = nullptr;
            rfbScreenCleanup(s_);
        }
        allowed_input_str = nullptr;
        initialize_allowed_input();
    }
    // Chains the records in the given order in both directions. The last one's next is still null
    // from its initialisation and ends the list. The viewers are borrowed and must outlive any
    // walk over the clients.
    void link(std::vector<FakeViewer *> viewers) {
        rfbClientPtr prev = nullptr;
        for (FakeViewer *v : viewers) {
            v->cl.sock = 1;   // the iterator passes over closed clients
            v->cl.screen = s_;
            v->cl.prev = prev;
            if (prev) prev->next = &v->cl;
            else s_->clientHead = &v->cl;
            prev = &v->cl;
        }
    }
    rfbScreenInfoPtr s_ = nullptr;
};

TEST_F(ClientsOnScreen, NewDefaultsReachSettledClientsOnly) {
    FakeViewer normal(1), vo(2, "-", true), pinned(3, "=K"), unsettled(4, "_M"), own(5, "_KB");
    // Settles the login of every viewer but unsettled, whose -1 keeps it out of the update.
    normal.cd.login_viewonly = 0;
    vo.cd.login_viewonly = 1;
    pinned.cd.login_viewonly = 0;
    own.cd.login_viewonly = 0;
    link({std::addressof(normal), std::addressof(vo), std::addressof(pinned),
          std::addressof(unsettled), std::addressof(own)});

    // Settled normal clients take the part before the comma and view-only ones the part after it.
    allowed_input_str = const_cast<char *>("KMB,M");
    initialize_allowed_input();
    EXPECT_STREQ(normal.cd.input, "KMB");
    EXPECT_STREQ(own.cd.input, "KMB");      // remote control's letters give way
    EXPECT_STREQ(vo.cd.input, "M");
    EXPECT_FALSE(vo.cl.viewOnly);           // its events must reach the hooks now
    EXPECT_STREQ(pinned.cd.input, "=K");
    EXPECT_STREQ(unsettled.cd.input, "_M");

    allowed_input_str = const_cast<char *>("KM,");   // no view-only letters
    initialize_allowed_input();
    // With no letters left for view-only clients the library's own flag is set again, undoing what
    // the "M" above had cleared.
    EXPECT_TRUE(vo.cl.viewOnly);
    EXPECT_STREQ(normal.cd.input, "KM");
}

}  // namespace

namespace {

TEST_F(HookTest, NoptrBlackoutsHoldButtonsInsideTheirRectangles) {
    LogCapture log;
    pipeinput_fh = nullptr;   // the display road
    FakeViewer full(1);
    // The fields are the left, top, right and bottom edges, and both ends belong to the rectangle:
    // 20,20 is held while 21,20 passes.
    blackr[0] = {10, 10, 20, 20};
    blackouts = 1;
    blackout_ptr = 1;
    debug_pointer = 1;
    // Serves as the marker for an event that got through: a held button leaves it at 0, an
    // accepted one stamps it.
    last_pointer_input = 0;
    pointer_event(1, 20, 20, &full);   // the corner itself is inside
    EXPECT_EQ(last_pointer_input, 0);
    EXPECT_EQ(count_lines("pointer(): blackout_ptr skipping x=20 y=20 in rectangle 10,10 20,20\n"),
              1u);
    pointer_event(1, 21, 20, &full);
    EXPECT_NE(last_pointer_input, 0);
    debug_pointer = 0;
    blackouts = blackout_ptr = 0;
}

TEST_F(HookTest, TeeAlsoTakesTheDisplayRoad) {
    FakeViewer full(1);
    // Without tee the event stops at the stream, so the modifier table does not learn that Shift
    // is down.
    keyboard(TRUE, 0xffe1, &full);   // Shift_L, written but not on the display road
    EXPECT_EQ(track_mod_state(0xffe1, FALSE, FALSE), 0);
    pipeinput_tee = 1;
    // The release is sent first so that the press after it is a real change; with tee on, both are
    // written and tracked, which makes three lines in all.
    keyboard(FALSE, 0xffe1, &full);
    keyboard(TRUE, 0xffe1, &full);
    EXPECT_EQ(track_mod_state(0xffe1, FALSE, FALSE), 1);
    EXPECT_EQ(lines().size(), 3u);
    // Lets go of Shift in the shared table so that later tests start without a held modifier.
    track_mod_state(0xffe1, FALSE, TRUE);
}

TEST_F(HookTest, SuperBurstsAskForDamageRecordingResetAndBlackScreen) {
    LogCapture log;
    // The rounds add up to one burst, and rounds three, four and five each trigger an action of
    // their own once.
    for (int k = 0; k < 5; k++) {
        keyboard(TRUE, 0xffeb, nullptr);
        keyboard(FALSE, 0xffeb, nullptr);
    }
    EXPECT_EQ(count_lines("3*Super_L, calling: set_xdamage_mark()\n"), 1u);
    EXPECT_EQ(count_lines("4*Super_L, calling: check_xrecord_reset()\n"), 1u);
    EXPECT_EQ(count_lines("5*Super_L, calling: push_black_screen(0)\n"), 1u);
}

}  // namespace


namespace {

// Under -threads a viewer's thread remaps keys while remote control
// replaces the remap list: each key sees one whole list or the other.
TEST_F(HookTest, RemapListIsReplacedWhileViewersType) {
    LogCapture log;
    pipeinput_fh = nullptr;
    use_threads = 1;
    // The list must be in place before the thread starts, or its first lookups would find no entry
    // for 'a' and count as bad.
    initialize_remap("a-b");
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread typist([&] {
        for (int k = 0; k < 20000 && !stop; k++) {
            // Taken anew for each key and released at the end of the round, so the other thread
            // gets its chance to swap the list between keys.
            InputLock lock;
            rfbKeySym ks = 0x61;
            int isbtn = 0;
            apply_remap(&ks, &isbtn);
            // Both lists map 'a', one to 'b' and the other to 'c'. An unchanged 0x61 would mean
            // that the lookup hit an empty or half-built list.
            if (ks != 0x62 && ks != 0x63) bad++;
        }
    });
    for (int k = 0; k < 300; k++) initialize_remap(k % 2 ? "a-b,x-y" : "a-c,y-z");
    stop = true;
    // The thread has to be finished before bad is judged and before use_threads is switched off,
    // since its lookups run under the threaded setting.
    typist.join();
    EXPECT_EQ(bad, 0);
    use_threads = 0;
}

}  // namespace
