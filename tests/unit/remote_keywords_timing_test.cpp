// The timing, power-saving, chat, polling and capture-source keywords
// through the real interpreter: request in, reply and log lines out, and
// the settings the commands leave behind.
#include <gtest/gtest.h>

#include <rfb/rfb.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/control.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "platform/platform.h"
#include "support/remote_steps.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

// Puts back every setting a request below may change.
class TimingKeywords : public ::testing::Test {
protected:
    // Values are saved by position: entry k of a saved list belongs to entry k of its pointer
    // list, and TearDown relies on that. Google Test builds a new fixture object for each test, so
    // the saved lists start empty here.
    void SetUp() override {
        for (int *p : ints_) saved_ints_.push_back(*p);
        for (double *p : dbls_) saved_dbls_.push_back(*p);
        // Only the pointer is kept, not a copy of the text. TearDown compares pointers to tell
        // whether a test has put its own string in place.
        saved_rawfb_ = raw_fb_str;
        saved_screen_ = screen;
        // The uinput values are reached through functions and not through variables, so they
        // cannot join the pointer lists and are saved one by one.
        saved_reset_ = get_uinput_reset();
        saved_always_ = get_uinput_always();
        // Without a screen, requests answer from the plain settings: defer, for example, reports
        // defer_update. A test that needs the library's fields calls make_screen.
        screen = nullptr;
    }
    void TearDown() override {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        for (size_t k = 0; k < dbls_.size(); k++) *dbls_[k] = saved_dbls_[k];
        // A test's own string is released here, which is why tests must set raw_fb_str with
        // strdup. When the pointer is still the saved one it must not be freed, because the next
        // line hands it back to the rest of the program.
        if (raw_fb_str != saved_rawfb_) free(raw_fb_str);
        raw_fb_str = saved_rawfb_;
        // The check is on own_screen_ and not on screen, so a screen that existed before the test
        // is never cleaned up here. It stays null in tests that did not call make_screen.
        if (own_screen_) rfbScreenCleanup(own_screen_);
        screen = saved_screen_;
        set_uinput_reset(saved_reset_);
        set_uinput_always(saved_always_);
    }

    static std::string ask(const std::string &request) { return remote_ask(request); }

    // A library screen that was never started: fields only, no sockets.
    void make_screen() {
        // With a zero argument count the library has no command line to parse. The numbers ask for
        // 8x8 pixels, 8 bits per sample, 3 samples and 4 bytes per pixel.
        int argc = 0;
        own_screen_ = rfbGetScreen(&argc, nullptr, 8, 8, 8, 3, 4);
        screen = own_screen_;
    }

private:
    // A setting that a new row changes has to be listed here, or its value carries over into later
    // tests of the same process. Order does not matter, since saving and restoring walk the same
    // list.
    std::vector<int *> ints_ = {&defer_update, &got_defer, &set_defer, &extra_fbur, &wait_bog,
                                &waitms, &rfbMaxClientWait, &take_naps, &screen_blank,
                                &watch_fbpm, &watch_dpms, &client_dpms, &force_dpms,
                                &no_ultra_dpms, &no_ultra_ext, &chat_window, &gaps_fill,
                                &grow_fill, &tile_fuzz, &use_snapfb, &safe_remote_only,
                                &saw_ultra_chat};
    std::vector<double *> dbls_ = {&wait_ui, &slow_fb, &xrefresh, &fs_frac};
    std::vector<int> saved_ints_;
    std::vector<double> saved_dbls_;
    char *saved_rawfb_ = nullptr;
    rfbScreenInfoPtr saved_screen_ = nullptr, own_screen_ = nullptr;
    int saved_reset_ = 0, saved_always_ = 0;
};

// The reply is compared as a whole, so it has to include the "ans=" or "ack=" prefix. The name is
// there to identify the row in a failure message.
struct ReplyCase {
    const char *name;
    const char *request;
    const char *reply;
};

// Settings are written directly first and then read through the interpreter, so a wrong reply
// points at the query and not at a command that set the value.
TEST_F(TimingKeywords, QueriesAnswerTheirSettings) {
    defer_update = 20;
    wait_ui = 2.0;
    wait_bog = 1;
    // The variable holds milliseconds and the keyword speaks in seconds: 20000 is answered as
    // readtimeout:20.
    rfbMaxClientWait = 20000;
    // Zero here means that fbpm answers 1 and nofbpm answers 0, so the variable runs against the
    // plain word. The next setting does the same for serverdpms.
    watch_fbpm = 0;
    no_ultra_dpms = 0;
    chat_window_client = nullptr;
    fs_frac = 0.75;
    screen_blank = 60;
    // Heap memory is needed because TearDown passes a replaced raw_fb_str to free.
    raw_fb_str = strdup("map:/tmp/fb@64x48x32");
    set_uinput_reset(250);
    // A valued keyword drops what follows its colon, so deferupdate:99 still answers 20. A flag
    // does not: nap:1 is no known word, and the whole text comes back with N/A behind it. The last
    // row shows that a valued command without a value is still acknowledged.
    const ReplyCase cases[] = {
        {"valued int before the screen exists", "qry=defer", "ans=defer:20"},
        {"alias, item cut after its colon", "qry=deferupdate:99", "ans=deferupdate:20"},
        {"two decimals", "qry=wait_ui", "ans=wait_ui:2.00"},
        {"negative word of a pair", "qry=nowait_bog", "ans=nowait_bog:0"},
        {"read timeout in seconds", "qry=readtimeout", "ans=readtimeout:20"},
        {"inverted pair: fbpm", "qry=fbpm", "ans=fbpm:1"},
        {"inverted pair: nofbpm", "qry=nofbpm", "ans=nofbpm:0"},
        {"serverdpms negates", "qry=serverdpms", "ans=serverdpms:1"},
        {"no chat window attached", "qry=chaton", "ans=chaton:0"},
        {"chatoff negates chaton", "qry=chatoff", "ans=chatoff:1"},
        {"six decimals", "qry=fs", "ans=fs:0.750000"},
        {"screen_blank alias", "qry=sb:5", "ans=sb:60"},
        {"source text", "qry=rawfb", "ans=rawfb:map:/tmp/fb@64x48x32"},
        {"uinput read back", "qry=uinput_reset", "ans=uinput_reset:250"},
        {"no screen, no slices", "qry=progressive", "ans=progressive:0"},
        {"a flag takes no value", "qry=nap:1", "ans=nap:1N/A"},
        {"valued command without colon", "cmd=wait", "ack=1"},
    };
    for (const ReplyCase &c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.name;
}

// The command and the query may be different words for one setting, as with screen_blank and sb,
// or opposite words, as with dpms and nodpms. A null logged text skips the log check.
struct ChangeCase {
    const char *command;
    const char *query;
    const char *reply;   // the query's reply after the command
    const char *logged;  // a line the command logs
};

// The rows share their state and run in order, so a row may depend on the one before. For example
// wait:-5 leaves 0, and the next row then expects "0 -> 35" in the log. Moving or inserting a row
// can break those old-to-new texts.
TEST_F(TimingKeywords, CommandsChangeTheirSettings) {
    // The starting values below are the left-hand sides of the expected log lines: wait_ui logs
    // "2.00 -> 1.00", wait "20 -> 0" and tile_fuzz "2 -> 4".
    wait_ui = 2.0;
    slow_fb = 0.0;
    waitms = 20;
    rfbMaxClientWait = 20000;
    wait_bog = 1;
    take_naps = 1;
    screen_blank = 60;
    watch_fbpm = 0;
    watch_dpms = 1;
    tile_fuzz = 2;
    gaps_fill = 4;
    // Out-of-range input is pulled to a limit and not refused: wait_ui goes to 1 for zero or less,
    // while wait, defer and gaps go to 0 when negative. The setdefer keyword is different and
    // keeps its -1. For readtimeout, 99999999 seconds becomes 2147483647 ms, which reads back as
    // 2147483 whole seconds. The row wait=35 shows that '=' separates a value as well as ':'.
    const ChangeCase cases[] = {
        {"cmd=wait_ui:0", "qry=wait_ui", "ans=wait_ui:1.00",
         "remote_cmd: setting wait_ui factor 2.00 -> 1.00"},
        {"cmd=wait_ui:-3", "qry=wait_ui", "ans=wait_ui:1.00", nullptr},
        {"cmd=wait_ui:2.5", "qry=wait_ui", "ans=wait_ui:2.50", nullptr},
        {"cmd=slow_fb:-1", "qry=slow_fb", "ans=slow_fb:0.00",
         "remote_cmd: setting slow_fb factor 0.00 -> 0.00"},
        {"cmd=xrefresh:1.5", "qry=xrefresh", "ans=xrefresh:1.50", "setting xrefresh delay"},
        {"cmd=wait:-5", "qry=wait", "ans=wait:0", "remote_cmd: setting wait 20 -> 0 ms."},
        {"cmd=wait=35", "qry=wait", "ans=wait:35", "remote_cmd: setting wait 0 -> 35 ms."},
        {"cmd=readtimeout:5", "qry=readtimeout", "ans=readtimeout:5",
         "remote_cmd: setting rfbMaxClientWait 20000 -> 5000 msec."},
        {"cmd=readtimeout:-2", "qry=readtimeout", "ans=readtimeout:0",
         "remote_cmd: setting rfbMaxClientWait 5000 -> 0 msec."},
        // Too many seconds for the library's int of milliseconds: the most it holds.
        {"cmd=readtimeout:99999999", "qry=readtimeout", "ans=readtimeout:2147483", nullptr},
        {"cmd=defer:-7", "qry=defer", "ans=defer:0", "remote_cmd: setting defer to 0 ms."},
        {"cmd=setdefer:-1", "qry=setdefer", "ans=setdefer:-1",
         "remote_cmd: setting set_defer to -1"},
        {"cmd=extra_fbur:3", "qry=extra_fbur", "ans=extra_fbur:3",
         "remote_cmd: setting extra_fbur to 3"},
        {"cmd=nowait_bog", "qry=wait_bog", "ans=wait_bog:0", "remote_cmd: setting wait_bog to 0"},
        {"cmd=nonap", "qry=nap", "ans=nap:0", "remote_cmd: turning off nap mode."},
        {"cmd=screen_blank:-1", "qry=sb", "ans=sb:0", "setting screen_blank 60 -> 0 sec."},
        {"cmd=sb:30", "qry=screen_blank", "ans=screen_blank:30",
         "remote_cmd: setting screen_blank 0 -> 30 sec."},
        {"cmd=nofbpm", "qry=fbpm", "ans=fbpm:0", "remote_cmd: turning on -nofbpm mode."},
        {"cmd=dpms", "qry=nodpms", "ans=nodpms:0", "remote_cmd: turning off -nodpms mode."},
        {"cmd=clientdpms", "qry=clientdpms", "ans=clientdpms:1", "turning on -clientdpms mode."},
        {"cmd=forcedpms", "qry=noforcedpms", "ans=noforcedpms:0", "turning on -forcedpms mode."},
        {"cmd=noserverdpms", "qry=serverdpms", "ans=serverdpms:0",
         "turning on -noserverdpms mode."},
        {"cmd=noultraext", "qry=ultraext", "ans=ultraext:0", "turning on -noultraext mode."},
        {"cmd=chatwindow", "qry=nochatwindow", "ans=nochatwindow:0",
         "remote_cmd: enabling the local chat window."},
        {"cmd=fs:0.5", "qry=fs", "ans=fs:0.500000", "remote_cmd: setting -fs frac to 0.500000"},
        {"cmd=gaps:-3", "qry=gaps", "ans=gaps:0", "remote_cmd: setting gaps_fill 4 -> 0."},
        {"cmd=grow:7", "qry=grow", "ans=grow:7", "remote_cmd: setting grow_fill"},
        {"cmd=fuzz:4", "qry=fuzz", "ans=fuzz:4", "remote_cmd: setting tile_fuzz 2 -> 4."},
        {"cmd=uinput_reset:300", "qry=uinput_reset", "ans=uinput_reset:300",
         "set_uinput_reset: 300"},
        {"cmd=uinput_always:1", "qry=uinput_always", "ans=uinput_always:1",
         "set_uinput_always: 1"},
        {"cmd=chatoff", "qry=chaton", "ans=chaton:0", "remote_cmd: turning local chat window off."},
    };
    for (const ChangeCase &c : cases) {
        // The capture spans both the command and the query of its row. The check below looks for a
        // substring, so other lines around the expected one do no harm.
        LogCapture log;
        EXPECT_EQ(ask(c.command), "ack=1") << c.command;
        EXPECT_EQ(ask(c.query), c.reply) << c.command;
        if (c.logged) EXPECT_NE(captured_log.find(c.logged), std::string::npos)
            << c.command << "\n" << captured_log;
    }
}

// Once a screen exists, the query reads the screen's field and not the setting. The two start
// apart, at 5 and 20, so the reply shows which one was used; the command then has to write 12 to
// both.
TEST_F(TimingKeywords, DeferReachesTheLibraryScreen) {
    make_screen();
    screen->deferUpdateTime = 5;
    defer_update = 20;
    // Cleared first, so that the 1 checked below can only come from the command.
    got_defer = 0;
    EXPECT_EQ(ask("qry=defer"), "ans=defer:5");   // what viewers get
    EXPECT_EQ(ask("cmd=deferupdate:12"), "ack=1");
    EXPECT_EQ(screen->deferUpdateTime, 12);
    EXPECT_EQ(defer_update, 12);
    EXPECT_EQ(got_defer, 1);

    // Starting at zero and clamping -4 to 0 keeps the height unchanged, which is why the second
    // command logs "0 -> 16".
    screen->progressiveSliceHeight = 0;
    LogCapture log;
    EXPECT_EQ(ask("cmd=progressive:-4"), "ack=1");
    EXPECT_EQ(screen->progressiveSliceHeight, 0);
    EXPECT_EQ(ask("cmd=progressive:16"), "ack=1");
    EXPECT_EQ(screen->progressiveSliceHeight, 16);
    EXPECT_EQ(ask("qry=progressive"), "ans=progressive:16");
    EXPECT_NE(captured_log.find("remote_cmd: setting progressive 0 -> 16."), std::string::npos);
}

// A snapshot mode already in force is no reason to rebuild the framebuffer
// (here there is none to rebuild: a rebuild would not survive).
TEST_F(TimingKeywords, SnapfbRebuildsOnlyOnAChange) {
    use_snapfb = 1;
    LogCapture log;
    EXPECT_EQ(ask("cmd=snapfb"), "ack=1");
    EXPECT_NE(captured_log.find("remote_cmd: turning on snapfb mode."), std::string::npos);
    // The setting is changed by hand because a command that really switched the mode would start
    // the rebuild this test has to avoid.
    use_snapfb = 0;
    EXPECT_EQ(ask("cmd=nosnapfb"), "ack=1");
    EXPECT_EQ(use_snapfb, 0);
}

// A refused request gets the same "ack=1" as an accepted one, so the log line is what tells them
// apart. Both refusal tests use this row type.
struct RefusedCase {
    const char *request;
    const char *logged;
};

// While remote control is limited to safe requests, a new capture source
// (a command to run, a device, any file) is refused and nothing changes:
// the source, the framebuffer, the server itself.
TEST_F(TimingKeywords, UnsafeSourcesAreRefused) {
    safe_remote_only = 1;
    // A known source is put in place so that a refusal has something to leave alone; the rows
    // compare against this exact text.
    raw_fb_str = strdup("map:/tmp/fb@64x48x32");
    // The first row asks for a command, the second for a file and the third for another server.
    // The map: row uses the same kind of source as the current one and is still refused, as the
    // path differs.
    const RefusedCase cases[] = {
        {"cmd=rawfb:setup:touch /tmp/never", "unsafe rawfb setup: setup:touch /tmp/never"},
        {"cmd=rawfb:map:/etc/passwd@8x8x32", "unsafe rawfb: map:/etc/passwd@8x8x32"},
        {"cmd=rawfb:vnc:127.0.0.1:1", "unsafe rawfb: vnc:127.0.0.1:1"},
    };
    for (const RefusedCase &c : cases) {
        LogCapture log;
        EXPECT_EQ(ask(c.request), "ack=1") << c.request;
        EXPECT_NE(captured_log.find(c.logged), std::string::npos) << captured_log;
        // This text must be missing from the log as a sign that no switch to the new source was
        // begun.
        EXPECT_EQ(captured_log.find("hang on tight"), std::string::npos) << captured_log;
        EXPECT_STREQ(raw_fb_str, "map:/tmp/fb@64x48x32") << c.request;
    }
    EXPECT_EQ(ask("qry=rawfb"), "ans=rawfb:map:/tmp/fb@64x48x32");
}

// With -unsafe a new file source is taken only when it can be served: a
// missing or short file, or a spec without a usable geometry, would end
// the server in the middle of the rebuild.
TEST_F(TimingKeywords, FileSourcesThatCannotBeServedAreRefused) {
    safe_remote_only = 0;
    raw_fb_str = strdup("map:/tmp/fb@64x48x32");
    TempDir dir;
    // A picture of 8x8 pixels at 32 bits needs 8 * 8 * 4 = 256 bytes. The file gets 255, one
    // short, to test the exact limit.
    std::string shorter = dir.file("short.raw", std::string(8 * 8 * 4 - 1, 'x'));
    // Three prefixes, one of them with a leading '+', lead to the same missing path and the same
    // message. The last two rows fail on the geometry instead: one has no depth, the other a width
    // of zero.
    const RefusedCase cases[] = {
        {"cmd=rawfb:map:/nonexistent/fb@8x8x32", "rawfb: cannot open /nonexistent/fb"},
        {"cmd=rawfb:+file:/nonexistent/fb@8x8x32", "rawfb: cannot open /nonexistent/fb"},
        {"cmd=rawfb:snap:/nonexistent/fb@8x8x32", "rawfb: cannot open /nonexistent/fb"},
        {"cmd=rawfb:map:/tmp/fb@8x8", "rawfb: invalid source"},
        {"cmd=rawfb:map:/tmp/fb@0x8x32", "rawfb: invalid source"},
    };
    // The row keeps a bare pointer into this string, so the string has to live as long as rows
    // does. It cannot stand in the table above because the temporary path is known only at run
    // time.
    std::string short_req = "cmd=rawfb:map:" + shorter + "@8x8x32";
    std::vector<RefusedCase> rows(std::begin(cases), std::end(cases));
    rows.push_back({short_req.c_str(), "is 255 bytes, shorter than the 256 its geometry needs"});
    for (const RefusedCase &c : rows) {
        LogCapture log;
        EXPECT_EQ(ask(c.request), "ack=1") << c.request;
        EXPECT_NE(captured_log.find(c.logged), std::string::npos) << c.request << "\n" << captured_log;
        EXPECT_EQ(captured_log.find("hang on tight"), std::string::npos) << captured_log;
        EXPECT_STREQ(raw_fb_str, "map:/tmp/fb@64x48x32") << c.request;
    }
}

// A zero acceleration is logged twice, once as the attempt and once as invalid, and then dropped.
TEST_F(TimingKeywords, UinputAccelKeepsItsValueOnABadOne) {
    // The fixture does not save this value, so the test reads it first and expects the same reply
    // at the end.
    std::string before = ask("qry=uinput_accel");
    LogCapture log;
    EXPECT_EQ(ask("cmd=uinput_accel:0"), "ack=1");
    EXPECT_NE(captured_log.find("set_uinput_accel: 0"), std::string::npos) << captured_log;
    EXPECT_NE(captured_log.find("invalid UINPUT accel= option: 0"), std::string::npos);
    EXPECT_EQ(ask("qry=uinput_accel"), before);
}

}  // namespace
