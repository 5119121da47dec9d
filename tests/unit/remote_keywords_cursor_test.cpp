// Remote-control keywords for key remapping, the bell, the selections, the
// cursor and the pointer: request in, reply and setting out, through the
// real keyword table.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connections/settings.h"
#include "core/settings.h"
#include "control/control.h"
#include "framebuffer/settings.h"
#include "input/cursor.h"
#include "input/input.h"
#include "input/settings.h"
#include "support/remote_steps.h"
#include "support/log_capture.h"

namespace {

// Puts back every setting the requests below may change; the text settings
// start unset and whatever a request left in them is freed.
class CursorKeywords : public ::testing::Test {
protected:
    void SetUp() override {
        for (int *p : ints_) saved_ints_.push_back(*p);
        for (double *p : dbls_) saved_dbls_.push_back(*p);
        for (char **p : strs_) {
            saved_strs_.push_back(*p);
            *p = nullptr;
        }
    }
    void TearDown() override {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        for (size_t k = 0; k < dbls_.size(); k++) *dbls_[k] = saved_dbls_[k];
        for (size_t k = 0; k < strs_.size(); k++) {
            free(*strs_[k]);
            *strs_[k] = saved_strs_[k];
        }
        initialize_remap(remap_file);
    }

    static std::string ask(const std::string &request) { return remote_ask(request); }

private:
    std::vector<int *> ints_ = {
        &no_autorepeat, &no_repeat_countdown, &nofb, &sound_bell, &watch_selection,
        &watch_primary, &watch_clipboard, &set_primary, &set_clipboard, &cursor_shape_updates,
        &cursor_pos_updates, &cursor_drag_changes, &show_cursor, &alt_arrow, &use_xfixes,
        &use_xdamage, &xdamage_max_area, &alpha_threshold, &alpha_remove, &alpha_blend,
        &use_xwarppointer, &always_inject, &show_dragging, &num_buttons, &show_multiple_cursors,
        &use_threads};
    std::vector<double *> dbls_ = {&xdamage_memory, &alpha_frac};
    std::vector<char **> strs_ = {&remap_file, &sel_direction, &multiple_cursors_mode,
                                  &pointer_remap};
    std::vector<int> saved_ints_;
    std::vector<double> saved_dbls_;
    std::vector<char *> saved_strs_;
};

struct Reply {
    const char *request;
    const char *reply;
};

TEST_F(CursorKeywords, QueriesAnswerTheirSettings) {
    no_autorepeat = 1;
    nofb = 0;
    sound_bell = 1;
    watch_selection = 1;
    alt_arrow = 3;
    alpha_frac = 0.33;
    xdamage_memory = 1.0;
    alpha_remove = 0;
    use_xwarppointer = 0;
    multiple_cursors_mode = strdup("most");
    const Reply cases[] = {
        {"qry=remap", "ans=remap:"},                 // unset text: empty
        {"qry=repeat", "ans=repeat:0"},              // "repeat" clears no_autorepeat
        {"qry=norepeat", "ans=norepeat:1"},
        {"qry=fb", "ans=fb:1"},
        {"qry=nofb", "ans=nofb:0"},
        {"qry=nobell", "ans=nobell:0"},
        {"qry=sendbell", "ans=sendbell:N/A"},        // an action
        {"qry=nosel", "ans=nosel:0"},
        {"qry=seldir:recv", "ans=seldir:"},          // cut after the ":"
        {"qry=cursor", "ans=cursor:most"},
        {"qry=arrow", "ans=arrow:3"},
        {"qry=xd_mem", "ans=xd_mem:1.000"},
        {"qry=alphafrac", "ans=alphafrac:0.330000"},
        {"qry=alpharemoveX", "ans=alpharemoveX:0"},  // these words are prefixes
        {"qry=noxwarp", "ans=noxwarp:1"},
        {"qry=fb:1", "ans=fb:1N/A"},                 // whole words take no value
        {"cmd=arrow", "ack=1"},                      // a valued command needs its ":"
    };
    for (const Reply &c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

struct Change {
    const char *request;
    int *setting;
    int expected;
};

TEST_F(CursorKeywords, CommandsChangeTheirSettings) {
    watch_selection = watch_primary = watch_clipboard = 0;
    alpha_blend = 0;
    alpha_remove = 1;
    const Change cases[] = {
        {"cmd=sel", &watch_primary, 1},              // all three selections follow "sel"
        {"cmd=nosel", &watch_clipboard, 0},
        {"cmd=setprimary", &set_primary, 1},
        {"cmd=nosetclipboard", &set_clipboard, 0},
        {"cmd=nocursorpos", &cursor_pos_updates, 0},
        {"cmd=cursor_drag", &cursor_drag_changes, 1},
        {"cmd=bell", &sound_bell, 1},                // kept on after the bell watch is set up
        {"cmd=nobell", &sound_bell, 0},
        {"cmd=norepeat", &no_autorepeat, 1},
        {"cmd=repeat", &no_autorepeat, 0},
        {"cmd=xwarppointer", &use_xwarppointer, 1},
        {"cmd=noxwarp", &use_xwarppointer, 0},
        {"cmd=always_inject", &always_inject, 1},
        {"cmd=nodragging", &show_dragging, 0},
        {"cmd=noxfixes", &use_xfixes, use_xfixes},   // no XFIXES: nothing changes
        {"cmd=noxdamage", &use_xdamage, use_xdamage},
        {"cmd=xd_area:-1", &xdamage_max_area, xdamage_max_area},
        {"cmd=xd_area:900", &xdamage_max_area, 900},
        {"cmd=alphablend", &alpha_remove, 0},        // blending takes the alpha removal off
        {"cmd=alphacut:999", &alpha_threshold, 256},
        {"cmd=alphacut:-5", &alpha_threshold, 0},
        {"cmd=arrow:4", &alt_arrow, 4},
    };
    for (const Change &c : cases) {
        EXPECT_EQ(ask(c.request), "ack=1") << c.request;
        EXPECT_EQ(*c.setting, c.expected) << c.request;
    }
    EXPECT_EQ(alpha_blend, 1);
}

TEST_F(CursorKeywords, RepeatCountdownIsReArmedUnlessOff) {
    for (int start : {-1, 0, 5}) {
        no_repeat_countdown = start;
        ask("cmd=norepeat");
        EXPECT_EQ(no_repeat_countdown, start < 0 ? start : 2) << start;
    }
}

TEST_F(CursorKeywords, TransparencyIsClampedAndUnchangedValuesAreQuiet) {
    LogCapture log;
    alpha_threshold = 240;
    ask("cmd=alphacut:999");
    EXPECT_EQ(count_lines("remote_cmd: setting alphacut 240 -> 256.\n"), 1u) << captured_log;
    EXPECT_EQ(count_lines("note: alphacut=256 leads to completely transparent cursors.\n"), 1u);
    ask("cmd=alphacut:300");   // 256 again: nothing to do
    EXPECT_EQ(count_lines("remote_cmd: setting alphacut 256 -> 256.\n"), 0u);
    ask("cmd=alphafrac:2.5");
    EXPECT_EQ(alpha_frac, 1.0);
    EXPECT_EQ(ask("qry=alphafrac"), "ans=alphafrac:1.000000");
    ask("cmd=alphafrac:nan");
    EXPECT_EQ(alpha_frac, 0.0);
    xdamage_memory = 1.0;
    EXPECT_EQ(ask("cmd=xd_mem:-1"), "ack=1");
    EXPECT_EQ(ask("cmd=xd_mem:nan"), "ack=1");
    EXPECT_EQ(xdamage_memory, 1.0);
    alpha_remove = 0;
    ask("cmd=noalpharemove");
    EXPECT_EQ(count_lines("remote_cmd: disable alpharemove\n"), 0u) << captured_log;
    ask("cmd=alpharemove");
    EXPECT_EQ(count_lines("remote_cmd: enable alpharemove\n"), 1u) << captured_log;
}

struct RemapStep {
    const char *request;
    const char *value;   // remap_file afterwards
    bool reloaded;       // the change was logged and the remapping reloaded
};

TEST_F(CursorKeywords, RemapListIsEditedItemByItem) {
    const RemapStep steps[] = {
        {"cmd=remap:+Super_R-Control_L", "Super_R-Control_L", true},
        {"cmd=remap:+Super_R-Control_L", "Super_R-Control_L", false},   // already there
        {"cmd=remap:+a-b", "Super_R-Control_L,a-b", true},
        {"cmd=remap:-a-b", "Super_R-Control_L", true},
        {"cmd=remap:-Super_R-Control_L", "", true},                    // no pair left
        {"cmd=remap:a-b,DEAD", "a-b,DEAD", true},                      // replaced whole
        {"cmd=remap:-a-b", "", true},                                  // no KEY-KEY pair left
        {"cmd=remap:x-y,z-w", "x-y,z-w", true},
    };
    for (const RemapStep &s : steps) {
        LogCapture log;
        EXPECT_EQ(ask(s.request), "ack=1");
        ASSERT_NE(remap_file, nullptr) << s.request;
        EXPECT_STREQ(remap_file, s.value) << s.request;
        EXPECT_EQ(count_lines("remote_cmd: changed -remap\n"), s.reloaded ? 1u : 0u) << s.request;
    }
    ASSERT_NE(keyremaps, nullptr);   // the last list is the one in force
    EXPECT_EQ(ask("qry=remap"), "ans=remap:x-y,z-w");
}

// A value that cannot be read as a remapping leaves the server running with
// the remapping it had.
TEST_F(CursorKeywords, UnreadableRemapIsRefused) {
    ask("cmd=remap:a-b");
    KeyRemap *kept = keyremaps;
    ASSERT_NE(kept, nullptr);
    for (const char *bad : {"cmd=remap:a-b,junk", "cmd=remap:junk", "cmd=remap:+junk"}) {
        LogCapture log;
        EXPECT_EQ(ask(bad), "ack=1") << bad;
        EXPECT_STREQ(remap_file, "a-b") << bad;
        EXPECT_EQ(keyremaps, kept) << bad;
        EXPECT_NE(captured_log.find("keeping the previous remapping"), std::string::npos)
            << bad << "\n" << captured_log;
    }
    free(remap_file);
    remap_file = nullptr;
    ask("cmd=remap:nofile");
    EXPECT_EQ(remap_file, nullptr);   // unset before, unset after
}

TEST_F(CursorKeywords, RemapFileCannotBeEditedItemByItem) {
    remap_file = strdup("/etc/tavelo.remap");
    LogCapture log;
    ask("cmd=remap:+a-b");
    EXPECT_STREQ(remap_file, "/etc/tavelo.remap");
    EXPECT_EQ(count_lines("remote_cmd: cannot use remap:+/-\n"), 1u) << captured_log;
    EXPECT_EQ(count_lines("in '-remap /etc/tavelo.remap' mode.\n"), 1u);
}

TEST_F(CursorKeywords, ShowCursorBringsBackTheModeThatNoneReplaced) {
    multiple_cursors_mode = strdup("most");
    show_cursor = 1;
    ask("cmd=cursor:none");
    EXPECT_STREQ(multiple_cursors_mode, "none");
    EXPECT_EQ(show_cursor, 0);
    LogCapture log;
    ask("cmd=show_cursor");
    EXPECT_STREQ(multiple_cursors_mode, "most");
    EXPECT_EQ(show_cursor, 1);
    EXPECT_EQ(count_lines("remote_cmd: changed -cursor mode to: most\n"), 1u) << captured_log;
    // A mode other than none turns a hidden cursor back on.
    ask("cmd=nocursor");
    EXPECT_EQ(show_cursor, 0);
    ask("cmd=cursor:arrow");
    EXPECT_EQ(show_cursor, 1);
    EXPECT_EQ(count_lines("remote_cmd: changed show_cursor to: 1\n"), 1u) << captured_log;
}

// The query hides the cursor as the command does, and neither answers a value.
TEST_F(CursorKeywords, SetNoCursorActsForQueriesToo) {
    LogCapture log;
    EXPECT_EQ(ask("qry=set_no_cursor"), "ack=1");
    EXPECT_EQ(ask("cmd=set_no_cursor"), "ack=1");
    EXPECT_EQ(count_lines("remote_cmd: calling set_no_cursor()\n"), 2u) << captured_log;
    for (const std::string &w : remote_query_words()) EXPECT_NE(w, "set_no_cursor");
}

TEST_F(CursorKeywords, ButtonMapAndSelectionDirectionAreStoredAndLogged) {
    LogCapture log;
    ask("cmd=buttonmap:3-2-1");
    EXPECT_STREQ(pointer_remap, "3-2-1");
    EXPECT_EQ(count_lines("remote_cmd: setting -buttonmap to:\n\t'3-2-1'\n"), 1u) << captured_log;
    EXPECT_EQ(num_buttons, 5);   // the map was read again
    ask("cmd=seldir:send");
    EXPECT_EQ(ask("qry=seldir"), "ans=seldir:send");
    EXPECT_EQ(count_lines("remote_cmd: setting -seldir to send\n"), 1u) << captured_log;
}

// Under -threads a viewer's thread checks clipboard text against the
// direction while a request replaces it.
TEST_F(CursorKeywords, ClipboardDirectionChangesWhileViewerThreadsRead) {
    use_threads = 1;
    LogCapture log;
    ask("cmd=seldir:recv");
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread viewer([&] {
        while (!stop) {
            if (!check_sel_direction("recv", "xcut_receive", "text", 4)) refused++;
        }
    });
    for (int k = 0; k < 2000; k++) ask(k % 2 ? "cmd=seldir:recv" : "cmd=seldir:recv,send");
    stop = true;
    viewer.join();
    EXPECT_EQ(refused.load(), 0);
}

// Under -threads a viewer's pointer events choose the cursor by the mode
// while a request replaces it.
TEST_F(CursorKeywords, CursorModeChangesWhileViewerThreadsChooseCursors) {
    use_threads = 1;
    show_cursor = 1;
    LogCapture log;
    ask("cmd=cursor:some");
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread viewer([&] {
        while (!stop) {
            int which = get_which_cursor();   // 2 while the mode is being set up
            if (which != 4 && which != 2) odd++;
        }
    });
    for (int k = 0; k < 2000; k++) ask(k % 2 ? "cmd=cursor:some" : "cmd=cursor:most");
    stop = true;
    viewer.join();
    EXPECT_EQ(odd.load(), 0);
}

}  // namespace
