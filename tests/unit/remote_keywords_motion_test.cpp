// Remote-control keywords for the client-side cache, the wireframe outline
// and scroll detection: request in, reply and setting out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/control.h"
#include "framebuffer/settings.h"
#include "support/remote_steps.h"
#include "support/log_capture.h"
#include "windows/settings.h"
#include "windows/windows.h"

namespace {

// Puts back every setting the requests below may change; the text settings
// start unset and whatever a request left in them is freed.
class MotionKeywords : public ::testing::Test {
protected:
    // The values are saved in the order of the two pointer lists, and TearDown puts them back by
    // the same index. A setting that is not in a list, or saved by hand like the shade, would
    // carry over into later tests.
    void SetUp() override {
        for (int *p : ints_) saved_ints_.push_back(*p);
        for (char **p : strs_) {
            // Only the pointer is kept, not a copy of the text. Setting the variable to null
            // afterwards keeps the original out of reach of the free in TearDown and lets the
            // queries answer with their built-in defaults.
            saved_strs_.push_back(*p);
            *p = nullptr;
        }
        saved_shade_ = wireframe_shade;
    }
    void TearDown() override {
        for (size_t k = 0; k < ints_.size(); k++) *ints_[k] = saved_ints_[k];
        for (size_t k = 0; k < strs_.size(); k++) {
            // What is here now is null or text a request stored, and free accepts null. A test
            // must therefore not point one of these settings at a string literal.
            free(*strs_[k]);
            *strs_[k] = saved_strs_[k];
        }
        wireframe_shade = saved_shade_;
        // The match lists are built from the scroll texts, so this has to come after those are
        // restored. Otherwise the next test would match against the lists of this one.
        initialize_scroll_matches();
    }

    static std::string ask(const std::string &request) { return remote_ask(request); }

private:
    // The order here pairs each pointer with its saved value, so the list must not change between
    // SetUp and TearDown.
    std::vector<int *> ints_ = {
        &ncache, &ncache0, &ncache_copyrect, &ncache_wf_raises, &ncache_dt_change,
        &ncache_xrootpmap, &ncache_keep_anims, &ncache_old_wm, &ncache_pad, &ncdb, &wireframe,
        &wireframe_local, &got_wirecopyrect, &got_scrollcopyrect, &scrollcopyrect_min_area,
        &noxrecord, &use_xrecord, &dpy_y, &wireframe_lw};
    std::vector<char **> strs_ = {&wireframe_str, &wireframe_copyrect, &scroll_copyrect,
                                  &scroll_skip_str, &scroll_good_str, &scroll_key_list_str,
                                  &scroll_term_str, &max_keyrepeat_str, &scroll_copyrect_str,
                                  &screen_fixup_str};
    std::vector<int> saved_ints_;
    std::vector<char *> saved_strs_;
    // Kept apart because it is unsigned and does not fit the int list. The wireframe tuning writes
    // it when a mode string is read.
    unsigned int saved_shade_ = 0;
};

struct Reply {
    const char *request;
    const char *reply;
};

// Each reply repeats the word that was asked. A "no" word answers the negated flag, so
// ncache_copyrect 0 gives noncache_cr:1 and noxrecord 0 gives xrecord:1. For the on/off words,
// anything after a colon is dropped from the reply.
TEST_F(MotionKeywords, QueriesAnswerTheirSettings) {
    ncache = 12;
    ncache_xrootpmap = 1;
    ncache_copyrect = 0;
    wireframe = 1;
    noxrecord = 0;
    // SetUp left the text settings unset, so the wireframe_mode and scr_ rows show the built-in
    // defaults. A request that stored text earlier would change these answers.
    const Reply cases[] = {
        {"qry=ncache", "ans=ncache:12"},
        {"qry=noncache", "ans=noncache:0"},
        {"qry=ncache_size", "ans=ncache_size:12"},
        {"qry=noncache_cr", "ans=noncache_cr:1"},
        {"qry=ncrp", "ans=ncrp:0"},                   // answers as ncache_no_rootpixmap does
        {"qry=ncache_no_rootpixmap", "ans=ncache_no_rootpixmap:0"},
        {"qry=wireframe_mode", "ans=wireframe_mode:0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125"},
        {"qry=wf:", "ans=wf:1"},                      // the on/off state after the ":"
        {"qry=wireframe:junk", "ans=wireframe:1"},
        {"qry=wf", "ans=wf:1"},
        {"qry=nowfl", "ans=nowfl:0"},
        {"qry=scr_skip", "ans=scr_skip:##Soffice.bin,##StarOffice,##OpenOffice"},
        {"qry=scr_inc", "ans=scr_inc:##Nomatch"},
        {"qry=scr_keys", "ans=scr_keys:"},            // no built-in list
        {"qry=scr_term", "ans=scr_term:term"},
        {"qry=scr_keyrepeat", "ans=scr_keyrepeat:4-20"},
        {"qry=scr_parms", "ans=scr_parms:0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0"},
        {"qry=xrecord", "ans=xrecord:1"},
        {"qry=reset_record", "ans=reset_record:N/A"},
        {"qry=scrX", "ans=scrX:N/A"},                 // "scr" is a whole word for queries
    };
    for (const Reply &c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
}

// The rows go to dpy_y and the root-pixmap flag to ncache_xrootpmap before the request is sent,
// since a size has to fit the height of the display.
struct CacheSize {
    const char *name;
    int ncache, rows, rootpixmap;
    const char *request;
    int expected;
    const char *line;   // logged, or nullptr for nothing
};

// Only no-ops here: an accepted size rebuilds the framebuffer (the
// end-to-end tests watch a viewer get it). A size that cannot be served is
// cut to the largest that can; when that is the size in force, nothing
// else happens.
TEST_F(MotionKeywords, CacheSizesThatCannotBeServedAreCutToFit) {
    // Odd sizes go up to the next even one before the fit is checked. A request for 31 becomes 32,
    // which does not fit 1000 rows and is cut to 30, so the log names 32 and not 31.
    const CacheSize cases[] = {
        {"same size", 12, 480, 1, "cmd=ncache_size:12", 12, nullptr},
        {"odd raised to the same size", 12, 480, 1, "cmd=ncache_size:11", 12, nullptr},
        {"negative", 12, 480, 1, "cmd=ncache_size:-1", 12, nullptr},
        {"taller than a viewer is told", 30, 1000, 1, "cmd=ncache_size:32", 30,
         "remote_cmd: ncache 32 does not fit; using 30.\n"},
        {"odd raised past the height", 30, 1000, 0, "cmd=ncache_size:31", 30,
         "remote_cmd: ncache 32 does not fit; using 30.\n"},
        {"more bands than the region table", 62, 100, 1, "cmd=ncache_size:64", 62,
         "remote_cmd: ncache 64 does not fit; using 62.\n"},
    };
    // In each row the starting size equals the expected one. A new row has to keep to that, or the
    // request would really change the size and rebuild the framebuffer.
    for (const CacheSize &c : cases) {
        ncache = c.ncache;
        dpy_y = c.rows;
        ncache_xrootpmap = c.rootpixmap;
        // Two rows expect the very same log line exactly once, so each row needs a capture of its
        // own.
        LogCapture log;
        EXPECT_EQ(ask(c.request), "ack=1") << c.name;
        EXPECT_EQ(ncache, c.expected) << c.name;
        // A row without a line demands that the log does not mention ncache at all, which also
        // covers the negative size: it is dropped silently.
        if (c.line) EXPECT_EQ(count_lines(c.line), 1u) << c.name << "\n" << captured_log;
        else EXPECT_EQ(captured_log.find("ncache"), std::string::npos) << c.name << captured_log;
    }
}

TEST_F(MotionKeywords, CacheOnOffAndTuning) {
    ncache = 8;
    // Turning the cache off clears ncache but leaves this value, and a plain "cmd=ncache" takes
    // its size from it. With both at 8 the size goes 8, 0, 8.
    ncache0 = 8;
    LogCapture log;
    ask("cmd=noncache");
    EXPECT_EQ(ncache, 0);
    EXPECT_EQ(count_lines("remote_cmd: disabled ncache 0\n"), 1u) << captured_log;
    ask("cmd=ncache");   // back to the size the bands were made for
    EXPECT_EQ(ncache, 8);
    EXPECT_EQ(count_lines("remote_cmd: set ncache 8\n"), 1u);
    // A known start value is needed because the log line gives the old padding as well as the new
    // one.
    ncache_pad = 24;
    ask("cmd=ncache_pad:30");
    EXPECT_EQ(ncache_pad, 30);
    EXPECT_EQ(count_lines("remote_cmd: setting ncache_pad 24 to: 30\n"), 1u);
    ask("cmd=ncache_cr");
    EXPECT_EQ(count_lines("remote_cmd: set -ncache_cr 1\n"), 1u);
    ask("cmd=ncache_no_moveraise");
    EXPECT_EQ(ncache_wf_raises, 0);
    ask("cmd=noncache_keep_anims");
    EXPECT_EQ(ncache_keep_anims, 0);
    // With the flag already 0, neither of the last two requests has work to do, so the test needs
    // no framebuffer to rebuild.
    ncache_xrootpmap = 0;
    ask("cmd=ncrp");   // nothing to reset while root-pixmap caching is off
    EXPECT_EQ(count_lines("remote_cmd: resetting root pixmap.\n"), 0u);
    ask("cmd=ncache_no_rootpixmap");   // already off: no rebuild
    EXPECT_EQ(ncache_xrootpmap, 0);
}

TEST_F(MotionKeywords, WireframeStringIsKeptWhenTheValueIsEmpty) {
    wireframe = 0;
    LogCapture log;
    // A colon with nothing after it still switches the mode on, but stores no string, so the
    // built-in tuning stays in force.
    ask("cmd=wf:");
    EXPECT_EQ(wireframe, 1);
    EXPECT_EQ(wireframe_str, nullptr);
    EXPECT_EQ(count_lines("remote_cmd: enabling -wireframe mode.\n"), 1u) << captured_log;
    ask("cmd=nowf");
    EXPECT_EQ(wireframe, 0);
    // Giving a mode string also turns the wireframe back on after "nowf" cleared it, so no
    // separate "cmd=wf" is needed.
    ask("cmd=wireframe_mode:0x80");
    EXPECT_EQ(wireframe, 1);
    EXPECT_STREQ(wireframe_str, "0x80");
    // The shade is the first field of the mode string. A string that holds only "0x80" is enough
    // to set it.
    EXPECT_EQ(wireframe_shade, 0x80u);   // the tuning was read again
    EXPECT_EQ(ask("qry=wireframe_mode"), "ans=wireframe_mode:0x80");
}

TEST_F(MotionKeywords, CopyRectModesAreNormalisedAndAnsweredAsText) {
    LogCapture log;
    // Synonyms are stored under one name: "all" becomes "always" here, and "keyboard" becomes
    // "keys" below. The queries give back the stored name, not the word that was sent.
    ask("cmd=wcr:all");
    EXPECT_STREQ(wireframe_copyrect, "always");
    EXPECT_EQ(got_wirecopyrect, 1);
    EXPECT_EQ(count_lines("remote_cmd: changed -wirecopyrect mode to: always\n"), 1u);
    ask("cmd=nowcr");
    // Unlike the on/off settings, the "no" word is not negated in the answer. Both words report
    // the same mode text.
    EXPECT_EQ(ask("qry=nowcr"), "ans=nowcr:never");
    EXPECT_EQ(ask("qry=wirecopyrect"), "ans=wirecopyrect:never");
    ask("cmd=scr:keyboard");
    EXPECT_EQ(ask("qry=scr"), "ans=scr:keys");
    EXPECT_EQ(got_scrollcopyrect, 1);
    ask("cmd=noscr");
    EXPECT_EQ(ask("qry=noscrollcopyrect"), "ans=noscrollcopyrect:never");
    EXPECT_EQ(count_lines("remote_cmd: changed -scrollcopyrect mode to: never\n"), 1u);
}

TEST_F(MotionKeywords, ScrollListsReplaceTheirTextAndRebuild) {
    LogCapture log;
    ask("cmd=scr_skip:##Gimp");
    EXPECT_EQ(ask("qry=scr_skip"), "ans=scr_skip:##Gimp");
    EXPECT_EQ(count_lines("remote_cmd: changed -scr_skip to: ##Gimp\n"), 1u) << captured_log;
    // This has to be an ASSERT, since the next line reads the first entry of the list.
    ASSERT_NE(scroll_skip_all, nullptr);   // the match lists were built from it
    EXPECT_STREQ(scroll_skip_all[0], "##Gimp");
    ask("cmd=scr_skip:");   // an empty list answers the built-in one again
    EXPECT_EQ(ask("qry=scr_skip"), "ans=scr_skip:##Soffice.bin,##StarOffice,##OpenOffice");
    ask("cmd=scr_parms:");
    // The value is empty, so nothing stands between the option name and the full stop.
    EXPECT_EQ(count_lines("remote_cmd: set -scr_parms .\n"), 1u) << captured_log;
    EXPECT_EQ(got_scrollcopyrect, 1);
    ask("cmd=scr_area:500");
    EXPECT_EQ(scrollcopyrect_min_area, 500);
}

TEST_F(MotionKeywords, RecordSwitchesOnlyLogHere) {
    noxrecord = 0;
    // With RECORD off, "reset_record" has nothing to reset and only logs that, while the other two
    // requests just flip noxrecord.
    use_xrecord = 0;
    LogCapture log;
    ask("cmd=noxrecord");
    EXPECT_EQ(noxrecord, 1);
    EXPECT_EQ(count_lines("set noxrecord to: 1\n"), 1u) << captured_log;
    ask("cmd=xrecord");
    EXPECT_EQ(noxrecord, 0);
    ask("cmd=reset_record");
    EXPECT_EQ(count_lines("RECORD is disabled, not resetting.\n"), 1u) << captured_log;
}

}  // namespace
