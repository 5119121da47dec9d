// Remote-control keywords for input handling, grabs, link speeds, injected
// events and the window requests: request in, reply and setting out.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "control/control.h"
#include "control/settings.h"
#include "core/settings.h"
#include "input/input.h"
#include "input/settings.h"
#include "ssl/settings.h"
#include "support/remote_steps.h"
#include "support/log_capture.h"
#include "windows/settings.h"

namespace {

// Puts back every setting the requests below may change; the text settings
// start unset and whatever a request left in them is freed.
class InputKeywords : public ::testing::Test {
protected:
    // The old text pointers move into saved_strs_ and the settings become null, so a request that
    // frees or replaces a text cannot touch the saved one.
    void SetUp() override {
        for (int *p : ints_) saved_ints_.push_back(*p);
        for (char **p : strs_) {
            saved_strs_.push_back(*p);
            *p = nullptr;
        }
    }
    void TearDown() override {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        for (size_t k = 0; k < strs_.size(); k++) {
            // The setting may hold a text that a request allocated, so it is freed before the old
            // pointer goes back. A null one needs no check.
            free(*strs_[k]);
            *strs_[k] = saved_strs_[k];
        }
        // The parsed letters and the link rates are derived from the texts, so both are worked out
        // again once the loops have put the texts back. Otherwise the next test would start with
        // the rules of this one.
        initialize_allowed_input();
        initialize_speeds();
    }

    static std::string ask(const std::string &request) { return remote_ask(request); }

private:
    // A test that changes a setting missing from these lists leaves it changed for the tests after
    // it.
    std::vector<int *> ints_ = {&pointer_mode, &ui_skip, &all_input, &handle_events_eagerly,
                                &grab_kbd, &grab_ptr, &grab_always, &ungrab_both, &grab_local,
                                &ssl_timeout_secs, &debug_pointer, &debug_keyboard};
    std::vector<char **> strs_ = {&allowed_input_str, &speeds_str, &wmdt_str};
    std::vector<int> saved_ints_;
    std::vector<char *> saved_strs_;
};

struct Reply {
    const char *request;
    const char *reply;
};

TEST_F(InputKeywords, QueriesAndTheRequestsAnsweredAlike) {
    pointer_mode = 2;
    ui_skip = 10;
    all_input = 0;
    grab_always = 0;
    ssl_timeout_secs = 20;
    debug_pointer = 0;
    // The pointer_mode query ignores the value after its colon and still answers 2. In the window
    // requests the id= part is left out of the reply, a lookup without a result ends in NULL, and
    // set_xprop ends in a number: -1 here when name and value are both given, -2 when the value is
    // missing.
    const Reply cases[] = {
        {"qry=pm", "ans=pm:2"},
        {"qry=pointer_mode:7", "ans=pointer_mode:2"},
        {"qry=input_skip", "ans=input_skip:10"},
        {"qry=noallinput", "ans=noallinput:1"},
        {"qry=nograbalways", "ans=nograbalways:1"},
        {"qry=input", "ans=input:"},
        {"qry=ssltimeout", "ans=ssltimeout:20"},
        {"qry=nodp", "ans=nodp:1"},
        {"qry=client_input:a:K", "ans=client_input:N/A"},   // actions
        {"qry=keysym", "ans=keysym:N/A"},
        {"qry=sleep:1", "ans=sleep:N/A"},
        // the window requests answer commands and queries alike
        {"qry=get_xprop:WM_NAME", "ans=get_xprop:WM_NAME:NULL"},
        {"cmd=get_xprop:id=0x2a:WM_NAME", "ans=get_xprop:WM_NAME:NULL"},
        {"qry=get_xprop", "ans=get_xprop:N/A"},                // no ":": not this word
        {"cmd=set_xprop:WM_NAME:hello", "ans=set_xprop:WM_NAME:hello:-1"},
        {"qry=set_xprop:id=7:P:V", "ans=set_xprop:P:V:-1"},
        {"cmd=set_xprop:WM_NAME", "ans=set_xprop:WM_NAME:-2"},   // no value: nothing set
        {"qry=wininfo:+root", "ans=wininfo:+root:NULL"},
        {"cmd=wininfo:0x22", "ans=wininfo:0x22:NULL"},
        {"qry=wininfo", "ans=wininfo:N/A"},
    };
    for (const Reply &c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

struct Change {
    const char *request;
    int *setting;
    int expected;
};

TEST_F(InputKeywords, CommandsChangeTheirSettings) {
    pointer_mode = 2;
    // The order matters, because settings carry over from case to case. pointer_mode goes from 2
    // to 3, keeps 3 through 9, 0 and -1, then takes 4. nograbptr leaves grab_ptr at 0, so the 1
    // after grabalways is that command's doing.
    const Change cases[] = {
        {"cmd=pm:3", &pointer_mode, 3},
        {"cmd=pointer_mode:9", &pointer_mode, 3},   // out of range: unchanged
        {"cmd=pointer_mode:0", &pointer_mode, 3},   // modes count from 1
        {"cmd=pointer_mode:-1", &pointer_mode, 3},
        {"cmd=pointer_mode:4", &pointer_mode, 4},
        {"cmd=input_skip:5", &ui_skip, 5},
        {"cmd=input_skip:0", &ui_skip, 1},          // skipping none means every event counts
        {"cmd=grablocal:3", &grab_local, 3},
        {"cmd=ssltimeout:45", &ssl_timeout_secs, 45},
        {"cmd=grabkbd", &grab_kbd, 1},
        {"cmd=nograbptr", &grab_ptr, 0},
        {"cmd=grabalways", &grab_ptr, 1},           // takes both grabs along
        {"cmd=nograbalways", &grab_kbd, 0},
        {"cmd=ungrabboth", &ungrab_both, 1},
        {"cmd=dk", &debug_keyboard, 1},
        {"cmd=nodebug_keyboard", &debug_keyboard, 0},
    };
    for (const Change &c : cases) {
        // A refused value is acknowledged like an accepted one, so only the setting shows the
        // difference.
        EXPECT_EQ(ask(c.request), "ack=1") << c.request;
        EXPECT_EQ(*c.setting, c.expected) << c.request;
    }
}

TEST_F(InputKeywords, OutOfRangePointerModeSaysWhy) {
    LogCapture log;
    ask("cmd=pointer_mode:9");
    EXPECT_EQ(count_lines("remote_cmd: pointer_mode out of range: 1-4: 9\n"), 1u) << captured_log;
    // The line shows the value now in force, 1, not the 0 that was asked for.
    ask("cmd=input_skip:0");
    EXPECT_EQ(count_lines("remote_cmd: setting input_skip 1\n"), 1u) << captured_log;
}

TEST_F(InputKeywords, AllInputAndEagerInputExcludeEachOther) {
    // Eager handling starts on so that allinput has something to switch off; the second command
    // then does the same in the other direction.
    handle_events_eagerly = 1;
    all_input = 0;
    LogCapture log;
    ask("cmd=allinput");
    EXPECT_EQ(all_input, 1);
    EXPECT_EQ(handle_events_eagerly, 0);
    EXPECT_EQ(count_lines("disabled input_eagerly\n"), 1u) << captured_log;
    ask("cmd=input_eagerly");
    EXPECT_EQ(handle_events_eagerly, 1);
    EXPECT_EQ(all_input, 0);
    EXPECT_EQ(count_lines("disabled allinput\n"), 1u) << captured_log;
}

TEST_F(InputKeywords, InputLettersAreReappliedWhenTheyChange) {
    ask("cmd=input:km");
    EXPECT_STREQ(allowed_input_str, "km");
    ASSERT_NE(allowed_input_normal, nullptr);
    EXPECT_STREQ(allowed_input_normal, "KM");
    EXPECT_EQ(ask("qry=input"), "ans=input:km");
    ask("cmd=input:");   // empty: the defaults again
    EXPECT_EQ(allowed_input_str, nullptr);
    EXPECT_STREQ(allowed_input_normal, "KMBCF");
}

// Under -threads a viewer's thread reads the default letters while a
// request replaces them: it sees the old rules or the new, never freed text.
TEST_F(InputKeywords, ViewerThreadsReadTheLettersWhileTheyChange) {
    auto cd = std::make_unique<ClientData>();
    // The client's own letters are "-", so the lookup uses the default letters, the ones the
    // requests replace.
    snprintf(cd->input, sizeof cd->input, "-");
    rfbClientRec cl{};
    cl.clientData = cd.get();
    LogCapture log;
    // Comes before the thread starts. The built-in KMBCF allows keys, motion and buttons together,
    // which fits neither pattern below and would be counted as odd.
    ask("cmd=input:B");
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread viewer([&] {
        while (!stop) {
            AllowedInput in;
            get_allowed_input(&cl, &in);
            // The two lists have no letter in common, so a mixture of old and new shows up: K, M
            // and B together, or none of them, is neither pattern.
            bool km = in.keystroke && in.motion && !in.button;
            bool b = !in.keystroke && !in.motion && in.button;
            if (!km && !b) odd++;
        }
    });
    // Even rounds ask for B and odd ones for KM, so from round 1 on each request changes the
    // letters.
    for (int k = 0; k < 2000; k++) ask(k % 2 ? "cmd=input:KM" : "cmd=input:B");
    stop = true;
    viewer.join();
    EXPECT_EQ(odd.load(), 0);
}

TEST_F(InputKeywords, SpeedsAreReadAgain) {
    LogCapture log;
    ask("cmd=speeds:modem");
    EXPECT_STREQ(speeds_str, "modem");
    EXPECT_EQ(count_lines("remote_cmd: setting -speeds to:\n\t'modem'\n"), 1u) << captured_log;
    EXPECT_GT(speeds_net_rate, 0);
    ask("cmd=wmdt:gnome");
    EXPECT_EQ(ask("qry=wmdt"), "ans=wmdt:gnome");
}

struct Logged {
    const char *request;
    std::vector<const char *> lines;   // logged in this order
    const char *absent;                // never logged, or nullptr
};

// The injected events that reach no display here only log what they do;
// malformed ones stop early with their own line.
TEST_F(InputKeywords, InjectedEventsLogWhatTheyDo) {
    // Keycode 300 becomes 44, which is 300 - 256, while -7 is raised to 0 and not wrapped. ptr and
    // fakebuttonevent log their insert line first, so a short argument still leaves that line.
    // keysym refuses 0 like an unknown name, before any insert line.
    const Logged cases[] = {
        {"cmd=keycode:300,1", {"remote_cmd: insert keycode 44 down=1\n"}, nullptr},
        {"cmd=keycode:-7,0", {"remote_cmd: insert keycode 0 down=0\n"}, nullptr},
        {"cmd=keysym:bogus", {"remote_cmd: bad keysym: bogus\n"}, "insert keysym"},
        {"cmd=keysym:0,1", {"remote_cmd: bad keysym: 0\n"}, "insert keysym"},
        {"cmd=ptr:10",
         {"remote_cmd: insert pointer event: 10\n", "remote_cmd: bad ptr:x,y,mask\n"}, nullptr},
        {"cmd=fakebuttonevent:1", {"remote_cmd: insert fakebuttonevent: 1\n"},
         "XTestFakeButtonEvent"},
        {"cmd=fakebuttonevent:3,1",
         {"remote_cmd: insert fakebuttonevent: 3,1\n",
          "remote_cmd: XTestFakeButtonEvent(mb=3, down=1)\n"},
         nullptr},
        {"cmd=sleep:0.05", {"remote_cmd: sleeping: 0.05\n", "remote_cmd: done sleeping.\n"},
         nullptr},
    };
    for (const Logged &c : cases) {
        // A new capture for each case, so lines from the case before cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(ask(c.request), "ack=1") << c.request;
        ASSERT_GE(log_lines.size(), c.lines.size()) << c.request << "\n" << captured_log;
        // The search for each line goes on from where the last one was found, which checks the
        // order and lets other lines stand in between. Once a line is missing, the index is at the
        // end and the lines after it fail as well.
        size_t at = 0;
        for (const char *l : c.lines) {
            while (at < log_lines.size() && log_lines[at] != l) at++;
            EXPECT_LT(at, log_lines.size()) << c.request << ": " << l << "\n" << captured_log;
        }
        if (c.absent) EXPECT_EQ(captured_log.find(c.absent), std::string::npos) << c.request;
    }
}

}  // namespace
