// The remote-control keywords for reading the screen, the solid
// background, blackouts, Xinerama/XTRAP/RANDR, padding, quiet logging and
// the keyboard settings: request in, reply and log out, through the real
// interpreter, and the settings the commands change.
#include <gtest/gtest.h>

#include <memory>

#include "control/control.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "support/remote_steps.h"

namespace {

// Fixture that gives each test the same starting values for the global settings the keywords read
// and write. The saved members take their copies during construction, which comes before SetUp, so
// they hold the values from before the test. A test that changes a further setting has to add it
// to those copies.
class CaptureKeywords : public ::testing::Test {
protected:
    void SetUp() override {
        using_shm = 1;
        flip_byte_order = 0;
        xform24to32 = 0;
        single_copytile = 0;
        // Both numbers come back in the log line ScreenReading expects from noonetile,
        // "tile_shm_count=0 ntiles_x=3", so a change here has to be made there as well.
        tile_shm_count = 0;
        ntiles_x = 3;
        use_solid_bg = 0;
        xinerama = 1;
        xtrap_input = 0;
        xrandr = 0;
        xrandr_maybe = 1;
        quiet = 0;
        use_modifier_tweak = 1;
        got_nomodtweak = 0;
        use_xkb_modtweak = 0;
        watch_capslock = skip_lockkeys = sloppy_keys = skip_duplicate_key_events = 0;
        add_keysyms = 1;
        clear_mods = 0;
        // A 100 by 100 display holds both rectangles of BlackoutEdits: 20x5+50+50 reaches x 70 and
        // y 55.
        dpy_x = dpy_y = 100;
        // A raw source would turn settings off behind the requests' backs.
        raw_fb = nullptr;
        raw_fb_str = nullptr;
        main_fb = nullptr;   // a new blackout blanks this buffer when there is one
        accept_remote_cmds = 1;
        query_default = priv_remote = unixpw_in_progress = 0;
        client_connect_file = nullptr;
        // The texts are freed and left null, so the first query of a test finds no value and the
        // first change logs an empty old one. Freeing a null pointer does nothing, so an unset
        // text needs no check.
        for (char **p : {&solid_str, &blackout_str, &xrandr_mode, &rotating_str, &pad_geometry,
                         &skip_keycodes}) {
            free(*p);
            *p = nullptr;
        }
    }
    // The blackout regions follow blackout_str: built again from the
    // restored text, they are what they were before the test.
    void TearDown() override {
        // Must come first: ending the life of the saved settings puts them back, and the rebuild
        // below works from the restored blackout_str.
        saved_.reset();
        unixpw_in_progress = saved_login_;
        // Runs while main_fb is still the null pointer from SetUp. With the saved buffer already
        // back, building the regions could blank parts of it.
        initialize_blackouts_and_xinerama();
        main_fb = saved_main_fb_;
        raw_fb = saved_raw_fb_;
        raw_fb_str = saved_raw_fb_str_;
        // This and do_copy_screen are on the list in saved_ too. Writing them once more after the
        // rebuild gives the values from before the test the last word, whatever the rebuild did to
        // them.
        single_copytile = saved_copytile_;
        do_copy_screen = saved_copy_screen_;
    }

private:
    int saved_copytile_ = single_copytile, saved_copy_screen_ = do_copy_screen;
    char *saved_raw_fb_ = raw_fb, *saved_raw_fb_str_ = raw_fb_str, *saved_main_fb_ = main_fb;
    int saved_login_ = unixpw_in_progress;
    // Held by pointer so that TearDown can put the settings back at a chosen moment, before the
    // regions are rebuilt, and not only when the fixture is destroyed.
    std::unique_ptr<SavedSettings> saved_ = std::make_unique<SavedSettings>(
        std::vector<int *>{&using_shm, &flip_byte_order, &xform24to32, &single_copytile,
                           &tile_shm_count, &ntiles_x, &use_solid_bg, &xinerama, &xtrap_input,
                           &xrandr, &xrandr_maybe, &quiet, &use_modifier_tweak, &got_nomodtweak,
                           &use_xkb_modtweak, &watch_capslock, &skip_lockkeys, &sloppy_keys,
                           &skip_duplicate_key_events, &add_keysyms, &clear_mods, &dpy_x, &dpy_y,
                           &accept_remote_cmds, &query_default, &priv_remote,
                           &do_copy_screen},
        std::vector<char **>{&solid_str, &blackout_str, &xrandr_mode, &rotating_str,
                             &pad_geometry, &skip_keycodes, &client_connect_file});
};

TEST_F(CaptureKeywords, ScreenReading) {
    // The steps share their settings, so a reply depends on the commands before it. A "no" word
    // answers the opposite of the plain one: with shared memory in use, shm gives 1 and noshm 0.
    // The second flipbyteorder finds the order already flipped, and q and quiet are two names for
    // one setting.
    const RemoteStep steps[] = {
        {"qry=shm", "ans=shm:1"},
        {"qry=noshm", "ans=noshm:0"},
        // shared memory in use: a new byte order needs no rebuild
        {"cmd=flipbyteorder", "ack=1", "  using shm, not resetting fb\n"},
        {"qry=flipbyteorder", "ans=flipbyteorder:1"},
        {"cmd=flipbyteorder", "ack=1", "remote_cmd: turning on flipbyteorder mode.\n",
         "using shm"},
        {"cmd=noflipbyteorder", "ack=1", "  using shm, not resetting fb\n"},
        {"qry=noflipbyteorder", "ans=noflipbyteorder:1"},
        {"cmd=onetile", "ack=1", "remote_cmd: enable -onetile mode.\n"},
        {"qry=onetile", "ans=onetile:1"},
        {"cmd=noonetile", "ack=1", " this has no effect: tile_shm_count=0 ntiles_x=3\n"},
        {"qry=noonetile", "ans=noonetile:1"},
        {"cmd=noxinerama", "ack=1", "remote_cmd: disable xinerama mode. (if applicable).\n"},
        {"qry=xinerama", "ans=xinerama:0"},
        {"cmd=xinerama", "ack=1", "remote_cmd: enable xinerama mode. (if applicable).\n"},
        {"cmd=q", "ack=1", "remote_cmd: turning on quiet mode.\n"},
        {"qry=quiet", "ans=quiet:1"},
        {"qry=noquiet", "ans=noquiet:0"},
        {"cmd=noquiet", "ack=1", "remote_cmd: turning off quiet mode.\n"},
        {"qry=q", "ans=q:0"},
    };
    run_remote_steps(steps);
    EXPECT_EQ(flip_byte_order, 0);
    EXPECT_EQ(single_copytile, 0);
}

TEST_F(CaptureKeywords, NoshmWhenAlreadyOff) {
    using_shm = 0;
    const RemoteStep steps[] = {
        {"cmd=noshm", "ack=1", " already in noshm mode.\n"},
        {"qry=shm", "ans=shm:0"},
    };
    run_remote_steps(steps);
}

TEST_F(CaptureKeywords, SolidBackground) {
    // solid_str starts null, so the first change logs a blank old colour, and an empty value picks
    // cyan4. Giving a colour also turns the mode on. nosolid clears only the mode: the later
    // change to red still logs cyan4 as the old colour, and a bare solid brings red back.
    const RemoteStep steps[] = {
        {"qry=solid", "ans=solid:0"},
        {"cmd=solid_color:", "ack=1", "remote_cmd: solid  -> cyan4\n"},
        {"qry=solid_color", "ans=solid_color:cyan4"},
        {"qry=solid", "ans=solid:1"},
        {"cmd=nosolid", "ack=1", "remote_cmd: disable -solid mode\n"},
        {"qry=nosolid", "ans=nosolid:1"},
        {"cmd=solid_color:red", "ack=1", "remote_cmd: solid cyan4 -> red\n"},
        {"qry=solid", "ans=solid:1"},
        {"cmd=nosolid", "ack=1"},
        {"cmd=solid", "ack=1", "remote_cmd: enable -solid mode\n"},
        {"qry=solid_color", "ans=solid_color:red"},   // the colour set before stays
    };
    run_remote_steps(steps);
}

TEST_F(CaptureKeywords, SolidTakesTheDefaultColour) {
    const RemoteStep steps[] = {
        {"cmd=solid", "ack=1"},
        {"qry=solid_color", "ans=solid_color:cyan4"},
    };
    run_remote_steps(steps);
}

// A changed list rebuilds the regions; the same list again does not.
TEST_F(CaptureKeywords, BlackoutEdits) {
    // A leading + adds one rectangle and a leading - takes one out; the stored text drops that
    // sign and joins the entries with commas. The repeated request finds its rectangle already
    // listed, so the list holds one entry until 20x5+50+50 joins it.
    const RemoteStep steps[] = {
        {"cmd=blackout:+10x10+0+0", "ack=1", " to:   10x10+0+0\n"},
        {"cmd=blackout:+10x10+0+0", "ack=1", ""},
        {"cmd=blackout:+20x5+50+50", "ack=1", " from: 10x10+0+0\n"},
        {"qry=blackout", "ans=blackout:10x10+0+0,20x5+50+50"},
    };
    run_remote_steps(steps);
    EXPECT_EQ(blackouts, 2);
    const RemoteStep removing[] = {
        {"cmd=blackout:-10x10+0+0", "ack=1", "remote_cmd: changing -blackout\n"},
        {"qry=blackout", "ans=blackout:20x5+50+50"},
    };
    run_remote_steps(removing);
    EXPECT_EQ(blackouts, 1);
    // 20x5+50+50 was the second entry and now sits at index 0 with its left edge at 50, so the
    // array was filled again from the start and keeps no gap.
    EXPECT_EQ(blackr[0].x1, 50);
    // An empty value clears the whole list. Taking a rectangle out of an empty list is then no
    // change, and the count stays 0.
    const RemoteStep clearing[] = {
        {"cmd=blackout:", "ack=1", " to:   \n"},
        {"cmd=blackout:-1x1+0+0", "ack=1", ""},
    };
    run_remote_steps(clearing);
    EXPECT_EQ(blackouts, 0);
}

// Neither XTRAP nor RANDR exists here: the words keep their settings and say so.
TEST_F(CaptureKeywords, AbsentExtensions) {
    // The RANDR mode text and the on/off setting move separately. Plain xrandr leaves the setting
    // at 0, but xrandr_mode:resize stores its text and turns it to 1, while bogus stores nothing.
    // xrandr_mode:none turns it off and leaves newfbsize, the last real mode, as the text. xtrap
    // does become 1 without its extension, whereas xkb stays 0.
    const RemoteStep steps[] = {
        {"cmd=xtrap", "ack=1", "No XTEST or DEC-XTRAP protection"},
        {"qry=xtrap", "ans=xtrap:1"},
        {"cmd=xtrap", "ack=1", "remote_cmd: enable xtrap input mode.(if applicable).\n",
         "No XTEST"},
        {"cmd=noxtrap", "ack=1", "No XTEST or DEC-XTRAP protection"},
        {"qry=noxtrap", "ans=noxtrap:1"},
        {"cmd=xrandr", "ack=1", "remote_cmd: XRANDR ext. not present.\n"},
        {"qry=xrandr", "ans=xrandr:0"},
        {"cmd=xrandr_mode:bogus", "ack=1", "skipping unknown xrandr mode: bogus\n", "not present"},
        {"qry=xrandr_mode", "ans=xrandr_mode:"},
        {"cmd=xrandr_mode:resize", "ack=1", "remote_cmd: XRANDR ext. not present.\n"},
        {"qry=xrandr_mode", "ans=xrandr_mode:resize"},
        {"qry=xrandr", "ans=xrandr:1"},
        {"cmd=noxrandr", "ack=1", "remote_cmd: XRANDR ext. not present.\n"},
        {"qry=noxrandr", "ans=noxrandr:1"},
        {"cmd=xrandr_mode:newfbsize", "ack=1"},
        {"cmd=xrandr_mode:none", "ack=1", "remote_cmd: XRANDR ext. not present.\n"},
        {"qry=xrandr", "ans=xrandr:0"},
        {"qry=xrandr_mode", "ans=xrandr_mode:newfbsize"},
        {"cmd=xkb", "ack=1",
         "remote_cmd: cannot enable -xkb modtweak mode (not supported on X display)\n"},
        {"qry=xkb", "ans=xkb:0"},
        {"cmd=noxkb", "ack=1",
         "remote_cmd: cannot disable -xkb modtweak mode (not supported on X display)\n"},
        {"qry=noxkb", "ans=noxkb:1"},
    };
    run_remote_steps(steps);
    // SetUp put 1 here, so the 0 is the work of the commands above.
    EXPECT_EQ(xrandr_maybe, 0);
}

TEST_F(CaptureKeywords, PaddingAndRotationTexts) {
    // An unset text answers with nothing after the colon, not with N/A. No step sets a rotation,
    // so rotate stays empty.
    const RemoteStep steps[] = {
        {"qry=padgeom", "ans=padgeom:"},
        {"cmd=padgeom:640x480", "ack=1", "remote_cmd: set padgeom to: 640x480\n"},
        {"qry=padgeom", "ans=padgeom:640x480"},
        {"qry=rotate", "ans=rotate:"},
    };
    run_remote_steps(steps);
}

TEST_F(CaptureKeywords, KeyboardSettings) {
    // sloppy_keys is a level and not a switch, so at level 3 its "no" query gives 0, and
    // nosloppy_keys drops straight from 3 to 0. An empty skip_keycodes clears the list even though
    // it logs the xkb warning.
    const RemoteStep steps[] = {
        {"cmd=nomodtweak", "ack=1", "remote_cmd: enabling -nomodtweak mode.\n"},
        {"qry=modtweak", "ans=modtweak:0"},
        {"cmd=modtweak", "ack=1", "remote_cmd: enabling -modtweak mode.\n"},
        {"qry=nomodtweak", "ans=nomodtweak:0"},
        {"cmd=capslock", "ack=1", "remote_cmd: enabling -capslock mode\n"},
        {"qry=nocapslock", "ans=nocapslock:0"},
        {"cmd=nocapslock", "ack=1", "remote_cmd: disabling -capslock mode\n"},
        {"cmd=skip_lockkeys", "ack=1", "remote_cmd: enabling -skip_lockkeys mode\n"},
        {"qry=skip_lockkeys", "ans=skip_lockkeys:1"},
        {"cmd=noskip_lockkeys", "ack=1", "remote_cmd: disabling -skip_lockkeys mode\n"},
        {"cmd=skip_keycodes:94,95", "ack=1",
         "remote_cmd: setting xkb -skip_keycodes to:\n\t'94,95'\n"},
        {"qry=skip_keycodes", "ans=skip_keycodes:94,95"},
        {"cmd=skip_keycodes:", "ack=1", "remote_cmd: warning xkb not present\n"},
        {"qry=skip_keycodes", "ans=skip_keycodes:"},
        // every sloppy_keys raises the level once more
        {"cmd=sloppy_keys", "ack=1", "remote_cmd: set sloppy_keys to: 1\n"},
        {"cmd=sloppy_keys", "ack=1", "remote_cmd: set sloppy_keys to: 2\n"},
        {"cmd=sloppy_keys", "ack=1", "remote_cmd: set sloppy_keys to: 3\n"},
        {"qry=sloppy_keys", "ans=sloppy_keys:3"},
        {"qry=nosloppy_keys", "ans=nosloppy_keys:0"},
        {"cmd=nosloppy_keys", "ack=1", "remote_cmd: set sloppy_keys to: 0\n"},
        {"qry=sloppy_keys", "ans=sloppy_keys:0"},
        {"cmd=skip_dups", "ack=1", "remote_cmd: enabling -skip_dups mode\n"},
        {"qry=noskip_dups", "ans=noskip_dups:0"},
        {"cmd=noskip_dups", "ack=1", "remote_cmd: disabling -skip_dups mode\n"},
        {"cmd=noadd_keysyms", "ack=1", "remote_cmd: disabling -add_keysyms mode.\n"},
        {"qry=add_keysyms", "ans=add_keysyms:0"},
        {"cmd=add_keysyms", "ack=1", "remote_cmd: enabling -add_keysyms mode.\n"},
    };
    run_remote_steps(steps);
    // Still 1 although modtweak came later: that command turns use_modifier_tweak back on but does
    // not take this mark away.
    EXPECT_EQ(got_nomodtweak, 1);
    EXPECT_EQ(use_modifier_tweak, 1);
    EXPECT_EQ(add_keysyms, 1);
}

// One setting holds the three clearing modes; each word answers for its own.
TEST_F(CaptureKeywords, ClearingModes) {
    // Choosing one mode replaces the one before: after clear_all, clear_keys answers 0 again. A
    // "no" word ends whichever of the two modes is in force, so noclear_keys takes clear_mods off
    // and noclear_mods takes clear_keys off. clear_locks and keystate have no value to report, so
    // their queries answer N/A.
    const RemoteStep steps[] = {
        {"cmd=clear_keys", "ack=1", "remote_cmd: enabling -clear_keys mode.\n"},
        {"qry=clear_keys", "ans=clear_keys:1"},
        {"qry=clear_mods", "ans=clear_mods:0"},
        {"qry=noclear_mods", "ans=noclear_mods:1"},
        {"cmd=clear_all", "ack=1", "remote_cmd: doing clear_all action.\n"},
        {"qry=clear_keys", "ans=clear_keys:0"},
        {"qry=noclear_keys", "ans=noclear_keys:1"},
        {"qry=clear_all", "ans=clear_all:1"},
        {"cmd=clear_mods", "ack=1", "remote_cmd: enabling -clear_mods mode.\n"},
        {"qry=clear_mods", "ans=clear_mods:1"},
        {"qry=noclear_mods", "ans=noclear_mods:0"},
        {"cmd=noclear_keys", "ack=1", "remote_cmd: disabling -clear_keys mode.\n"},
        {"qry=clear_mods", "ans=clear_mods:0"},
        {"cmd=clear_keys", "ack=1"},
        {"cmd=noclear_mods", "ack=1", "remote_cmd: disabling -clear_mods mode.\n"},
        {"qry=clear_keys", "ans=clear_keys:0"},
        {"cmd=clear_locks", "ack=1", "remote_cmd: doing clear_locks action.\n"},
        {"qry=clear_locks", "ans=clear_locks:N/A"},
        {"qry=keystate", "ans=keystate:N/A"},
    };
    run_remote_steps(steps);
    EXPECT_EQ(clear_mods, 0);
}

}  // namespace
