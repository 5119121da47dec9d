// Option words that choose the display or capture source and shape the
// picture: what each word stores, what it consumes, and how the words that
// act at once end the program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "support/option_run.h"

namespace {

// Built-in values of everything these words write, restored before each case.
void reset_display_settings() {
    use_dpy = nullptr;
    raw_fb_str = nullptr;
    shared = 0;
    got_findauth = 0;
    auth_file = nullptr;
    // The number that follows matters less than the start at 0: -N is a plain switch and raises it
    // to 1.
    display_N = 0;
    terminal_services_daemon = nullptr;
    rootshift = 0;
    subwin = 0;
    subwin_wait_mapped = 0;
    clip_str = nullptr;
    flash_cmap = 0;
    shift_cmap = 0;
    force_indexed_color = 0;
    advertise_truecolor = 0;
    advertise_truecolor_reset = 0;
    visual_str = nullptr;
    overlay = 0;
    // 1 is the middle value: -overlay_nocursor lowers it to 0 and -overlay_yescursor raises it to
    // 2, so both words are visible against the default.
    overlay_cursor = 1;
    cmap8to24 = 0;
    cmap8to24_str = nullptr;
    xform24to32 = 0;
    scale_str = nullptr;
    scale_cursor_str = nullptr;
    freeze_when_obscured = 0;
    // Settings that begin at 1, such as this one, xinerama and xrandr_maybe, are those that a -no
    // word switches off. Starting them at 0 would let those rows pass without the word doing
    // anything.
    using_shm = 1;
    flip_byte_order = 0;
    single_copytile = 0;
    use_solid_bg = 0;
    solid_str = nullptr;
    blackout_str = nullptr;
    xinerama = 1;
    xrandr = 0;
    xrandr_mode = nullptr;
    xrandr_maybe = 1;
    rotating_str = nullptr;
    pad_geometry = nullptr;
    nofb = 0;
    use_snapfb = 0;
    freqtab = nullptr;
    screen_blank = 60;
    // The sense of the first two is reversed from their words: -nofbpm and -nodpms set them to 1,
    // and -fbpm and -dpms bring them back to 0.
    watch_fbpm = watch_dpms = force_dpms = client_dpms = 0;
    no_ultra_dpms = no_ultra_ext = 0;
    macosx_nodimming = macosx_nosleep = macosx_noscreensaver = 0;
    macosx_wait_for_switch = 1;
    macosx_mouse_wheel_speed = 5;
    macosx_swap23 = macosx_resize = 1;
    macosx_icon_anim_time = 450;
    macosx_ncache_macmenu = macosx_us_kbd = macosx_no_opengl = macosx_no_rawfb = 0;
}

// The reset covers settings but not the environment. Tests that touch FINDAUTH_DISPLAY or
// TAVELO_REOPEN_DISPLAY therefore unset them at both ends, and a new test that uses a variable has
// to do the same.
class DisplayOptions : public ::testing::Test {
protected:
    void SetUp() override { reset_display_settings(); }
    void TearDown() override { reset_display_settings(); }
};

TEST_F(DisplayOptions, TextSettings) {
    // The last field lists the words that should reach the server library. Many words share
    // use_dpy, so the last one given wins. Optional values follow different rules: -8to24 and
    // -solid leave a next word that begins with a dash alone, and -solid then falls back to cyan4,
    // while -xrandr takes only a known mode and otherwise lets the word be read as an option. A
    // required value is taken whatever it looks like, as with --display -shared.
    const std::vector<TextCase> cases = {
        {{"-display", ":1"}, &use_dpy, ":1", {}},
        {{"--display", "-shared"}, &use_dpy, "-shared", {}},
        {{"-find"}, &use_dpy, "WAIT:cmd=FINDDISPLAY", {}},
        {{"-create"}, &use_dpy, "WAIT:cmd=FINDCREATEDISPLAY-Xvfb", {}},
        {{"-create_xsrv", "Xdummy,Xvfb"}, &use_dpy, "WAIT:cmd=FINDCREATEDISPLAY-Xdummy,Xvfb", {}},
        {{"-divoro"}, &use_dpy, "WAIT:cmd=FINDCREATEDISPLAY-Divoro", {}},
        {{"-divoro_xvfb"}, &use_dpy, "WAIT:cmd=FINDCREATEDISPLAY-Divoro,Xvfb", {}},
        {{"-xvnc"}, &use_dpy, "WAIT:cmd=FINDCREATEDISPLAY-Xvnc", {}},
        {{"--xvnc_redirect"}, &use_dpy, "WAIT:cmd=FINDCREATEDISPLAY-Xvnc.redirect", {}},
        {{"-redirect", "host:5901"}, &use_dpy, "WAIT:cmd=FINDDISPLAY-vnc_redirect=host 5901", {}},
        // Only the last colon becomes a blank.
        {{"-redirect", "[::1]:5901"}, &use_dpy, "WAIT:cmd=FINDDISPLAY-vnc_redirect=[::1] 5901", {}},
        {{"-redirect", "host"}, &use_dpy, "WAIT:cmd=FINDDISPLAY-vnc_redirect=host", {}},
        {{"-find", "-display", ":3"}, &use_dpy, ":3", {}},  // the last word wins
        {{"-auth", "/x/auth"}, &auth_file, "/x/auth", {}},
        {{"-xauth", "guess"}, &auth_file, "guess", {}},
        {{"-reflect", "host:1"}, &raw_fb_str, "vnc:host:1", {}},
        {{"-rawfb", "map:/dev/fb0@640x480x16"}, &raw_fb_str, "map:/dev/fb0@640x480x16", {}},
        {{"-rand"}, &raw_fb_str, "rand", {}},
        {{"-tsd", "cmd"}, &terminal_services_daemon, "cmd", {}},
        {{"-clip", "100x100+10+10"}, &clip_str, "100x100+10+10", {}},
        {{"-visual", "TrueColor"}, &visual_str, "TrueColor", {}},
        {{"-8to24", "nogetimage"}, &cmap8to24_str, "nogetimage", {}},
        {{"-8to24", "-shared"}, &cmap8to24_str, nullptr, {}},
        {{"-scale", "2/3"}, &scale_str, "2/3", {}},
        {{"-geometry", "800x600"}, &scale_str, "800x600", {}},
        {{"-scale_cursor", "1"}, &scale_cursor_str, "1", {}},
        {{"-solid"}, &solid_str, "cyan4", {}},
        {{"-solid", "-shared"}, &solid_str, "cyan4", {}},
        {{"-solid", "red"}, &solid_str, "red", {}},
        {{"-blackout", "10x10+0+0"}, &blackout_str, "10x10+0+0", {}},
        {{"-xrandr", "resize"}, &xrandr_mode, "resize", {}},
        {{"-xrandr", "newfbsize", "-shared"}, &xrandr_mode, "newfbsize", {}},
        // A word that is no mode is the next option word.
        {{"-xrandr", "bogus"}, &xrandr_mode, nullptr, {"bogus"}},
        {{"-xrandr", "-nevermind"}, &xrandr_mode, nullptr, {"-nevermind"}},
        {{"-xrandr"}, &xrandr_mode, nullptr, {}},
        {{"-rotate", "x"}, &rotating_str, "x", {}},
        {{"-padgeom", "1024x768"}, &pad_geometry, "1024x768", {}},
        {{"-padgeometry", "800x600"}, &pad_geometry, "800x600", {}},
        {{"-freqtab", "/etc/f"}, &freqtab, "/etc/f", {}},
    };
    check_text_cases(cases, reset_display_settings);
}

TEST_F(DisplayOptions, NumberSettings) {
    // Window ids may be hexadecimal or decimal: 0x120 is 256 + 32 = 288. -sid also sets rootshift,
    // and a later -id clears it again. A vnc: source turns sharing on and a file: source does not,
    // but a later -noshared still wins. For -advertise_truecolor the value only has to contain
    // reset, so noreset_please counts too. Rows that check shared after an optional value prove
    // that -shared was not swallowed.
    const std::vector<NumberCase> cases = {
        {{"-N"}, &display_N, 1},
        {{"-reflect", "h:1"}, &shared, 1},
        {{"-rawfb", "vnc:host:1"}, &shared, 1},
        {{"-rawfb", "file:/tmp/fb"}, &shared, 0},
        {{"-reflect", "h:1", "-noshared"}, &shared, 0},
        {{"-rawfb", "vnc:h:1", "--noshared"}, &shared, 0},
        {{"-id", "0x120"}, &subwin, 288},
        {{"-id", "4711"}, &subwin, 4711},
        {{"-id", "1"}, &rootshift, 0},
        {{"-sid", "0x10"}, &subwin, 16},
        {{"-sid", "0x10"}, &rootshift, 1},
        {{"-sid", "5", "-id", "6"}, &rootshift, 0},
        {{"-waitmapped"}, &subwin_wait_mapped, 1},
        {{"-flashcmap"}, &flash_cmap, 1},
        {{"-shiftcmap", "8"}, &shift_cmap, 8},
        {{"-notruecolor"}, &force_indexed_color, 1},
        {{"-advertise_truecolor"}, &advertise_truecolor, 1},
        {{"-advertise_truecolor", "reset"}, &advertise_truecolor_reset, 1},
        {{"-advertise_truecolor", "noreset_please"}, &advertise_truecolor_reset, 1},
        {{"-advertise_truecolor", "other"}, &advertise_truecolor_reset, 0},
        {{"-advertise_truecolor", "-shared"}, &shared, 1},
        {{"-overlay"}, &overlay, 1},
        {{"-overlay_nocursor"}, &overlay, 1},
        {{"-overlay_nocursor"}, &overlay_cursor, 0},
        {{"-overlay_yescursor"}, &overlay, 1},
        {{"-overlay_yescursor"}, &overlay_cursor, 2},
        {{"-8to24"}, &cmap8to24, 1},
        {{"-8to24", "-shared"}, &shared, 1},
        {{"-24to32"}, &xform24to32, 1},
        {{"-freeze_when_obscured"}, &freeze_when_obscured, 1},
        {{"-freeze_when_obscuredXYZ"}, &freeze_when_obscured, 1},
        {{"-noshm"}, &using_shm, 0},
        {{"-flipbyteorder"}, &flip_byte_order, 1},
        {{"-onetile"}, &single_copytile, 1},
        {{"-solid"}, &use_solid_bg, 1},
        {{"-solid", "-shared"}, &shared, 1},
        {{"-noxinerama"}, &xinerama, 0},
        {{"-noxinerama", "-xinerama"}, &xinerama, 1},
        {{"-xrandr"}, &xrandr, 1},
        {{"-xrandr", "exit"}, &xrandr, 1},
        {{"-xrandr", "default", "-shared"}, &shared, 1},
        {{"-xrandr", "-noxrandr"}, &xrandr, 0},
        {{"-noxrandr"}, &xrandr_maybe, 0},
        {{"-nofb"}, &nofb, 1},
        {{"-snapfb"}, &use_snapfb, 1},
        {{"-sb", "15"}, &screen_blank, 15},
        {{"-sb", "5x"}, &screen_blank, 5},
        {{"-sb", "none"}, &screen_blank, 0},
        {{"-nofbpm"}, &watch_fbpm, 1},
        {{"-nofbpm", "-fbpm"}, &watch_fbpm, 0},
        {{"-nodpms"}, &watch_dpms, 1},
        {{"-nodpms", "-dpms"}, &watch_dpms, 0},
        {{"-forcedpms"}, &force_dpms, 1},
        {{"-clientdpms"}, &client_dpms, 1},
        {{"-noserverdpms"}, &no_ultra_dpms, 1},
        {{"-noultraext"}, &no_ultra_ext, 1},
        {{"-macnodim"}, &macosx_nodimming, 1},
        {{"-macnosleep"}, &macosx_nosleep, 1},
        {{"-macnosaver"}, &macosx_noscreensaver, 1},
        {{"-macnowait"}, &macosx_wait_for_switch, 0},
        {{"-macwheel", "3"}, &macosx_mouse_wheel_speed, 3},
        {{"-macnoswap"}, &macosx_swap23, 0},
        {{"-macnoresize"}, &macosx_resize, 0},
        {{"-maciconanim", "100"}, &macosx_icon_anim_time, 100},
        {{"-macmenu"}, &macosx_ncache_macmenu, 1},
        {{"-macuskbd"}, &macosx_us_kbd, 1},
        {{"-macnoopengl"}, &macosx_no_opengl, 1},
        {{"-macnorawfb"}, &macosx_no_rawfb, 1},
    };
    // The reset matters between rows: -rawfb file:/tmp/fb expects shared to be 0 right after a row
    // that set it to 1.
    check_number_cases(cases, reset_display_settings);
}

TEST_F(DisplayOptions, StartUpFlags) {
    StartupState st;
    // -rand is more than a short form of -rawfb rand, since it also sets nopw. The second half
    // confirms that naming the source through -rawfb leaves nopw at 0.
    run_option_words({"-rand", "-noxrandr"}, st);
    EXPECT_EQ(st.nopw, 1);
    EXPECT_EQ(st.got_noxrandr, 1);

    StartupState plain;
    run_option_words({"-rawfb", "rand"}, plain);
    EXPECT_EQ(plain.nopw, 0);
}

TEST_F(DisplayOptions, AdvertiseTruecolorConsumesAnyValue) {
    StartupState st;
    // Both values are unknown words on purpose. Had either not been consumed, it would have been
    // passed on and would show up in vnc.
    auto vnc = run_option_words({"-advertise_truecolor", "whatever", "-8to24", "opts"}, st);
    EXPECT_TRUE(vnc.empty());
    EXPECT_EQ(advertise_truecolor_reset, 0);
    EXPECT_EQ(cmap8to24, 1);
}

TEST_F(DisplayOptions, FindauthTakesAnOptionalDisplay) {
    // The variable may come from the shell that runs the tests, and the null check below would
    // then fail for no reason.
    unsetenv("FINDAUTH_DISPLAY");
    StartupState st;
    // A next word that begins with a dash is not taken as the display, so -shared must still act
    // as an option.
    run_option_words({"-findauth", "-shared"}, st);
    EXPECT_EQ(got_findauth, 1);
    EXPECT_EQ(shared, 1);
    EXPECT_EQ(getenv("FINDAUTH_DISPLAY"), nullptr);

    StartupState st2;
    run_option_words({"-findauth", ":7"}, st2);
    ASSERT_NE(getenv("FINDAUTH_DISPLAY"), nullptr);
    EXPECT_STREQ(getenv("FINDAUTH_DISPLAY"), ":7");
    unsetenv("FINDAUTH_DISPLAY");
}

TEST_F(DisplayOptions, ReopenKeepsAnEarlierValue) {
    // An inherited value would be kept by -reopen, so the first run could not show the default of
    // 1.
    unsetenv("TAVELO_REOPEN_DISPLAY");
    StartupState st;
    run_option_words({"-reopen"}, st);
    ASSERT_NE(getenv("TAVELO_REOPEN_DISPLAY"), nullptr);
    EXPECT_STREQ(getenv("TAVELO_REOPEN_DISPLAY"), "1");

    // The last argument makes setenv overwrite the 1 left by the first run. The word must then
    // leave the 3 in place, since it writes only when nothing is set.
    setenv("TAVELO_REOPEN_DISPLAY", "3", 1);
    StartupState st2;
    run_option_words({"-reopen"}, st2);
    EXPECT_STREQ(getenv("TAVELO_REOPEN_DISPLAY"), "3");
    unsetenv("TAVELO_REOPEN_DISPLAY");
}

TEST_F(DisplayOptions, ValuesAreCopies) {
    StartupState st;
    run_option_words({"-display", ":5"}, st);
    ASSERT_NE(use_dpy, nullptr);
    // argv2 holds the program name at 0 and -display at 1, so index 2 is the value.
    EXPECT_NE(use_dpy, argv2[2]);
    // This turns the argument into :9 in place. If use_dpy pointed into the argument list, the
    // change would appear in it.
    argv2[2][1] = '9';
    EXPECT_STREQ(use_dpy, ":5");
}

// Words that end the program, run in a child; an exit handler reports what
// the word left in the environment and the settings.
void report_finder_state() {
    // Passing a null pointer for %s is undefined, so each value is replaced by a fixed text that
    // the patterns below can match.
    fprintf(stderr, "[dpy=%s user=%s all=%s]\n", use_dpy ? use_dpy : "(null)",
            getenv("TAVELO_USER") ? getenv("TAVELO_USER") : "(null)",
            getenv("FIND_DISPLAY_ALL") ? getenv("FIND_DISPLAY_ALL") : "(null)");
}

// Call this only inside EXPECT_EXIT: it never returns, and called directly it would end the whole
// test program.
void run_in_child(const std::vector<std::string> &words) {
    // Both variables are cleared first so that whatever the report prints was put there by the
    // word being tested.
    unsetenv("TAVELO_USER");
    unsetenv("FIND_DISPLAY_ALL");
    // The handler is registered before the loop starts, because the tested words end the process
    // inside run_option_words and code after that call would not run.
    atexit(report_finder_state);
    StartupState st;
    run_option_words(words, st);
    fprintf(stderr, "[loop ended]\n");
    // Status 99 marks a loop that returned. loop_stopped rejects just that status and accepts any
    // other ending, including death by a signal.
    exit(99);
}

using DisplayOptionsDeathTest = DisplayOptions;

// The finder decides the status; the option loop must not go on after it.
bool loop_stopped(int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 99; }

TEST_F(DisplayOptionsDeathTest, FinddpyTakesAnyNextWordAsTheUser) {
    // Unlike -findauth, this word takes -shared as its value, so the name ends up in TAVELO_USER.
    // The brackets and parentheses are escaped because the pattern is a regular expression.
    EXPECT_EXIT(run_in_child({"-finddpy", "-shared"}), loop_stopped,
                "\\[dpy=WAIT:cmd=FINDDISPLAY-run user=-shared all=\\(null\\)\\]");
}

TEST_F(DisplayOptionsDeathTest, FinddpyWithoutAUser) {
    // With no next word TAVELO_USER must stay unset and not become an empty string; the report
    // would print nothing after user= in that case.
    EXPECT_EXIT(run_in_child({"-finddpy"}), loop_stopped,
                "\\[dpy=WAIT:cmd=FINDDISPLAY-run user=\\(null\\) all=\\(null\\)\\]");
}

TEST_F(DisplayOptionsDeathTest, ListdpyWordsListAllDisplays) {
    // The word is recognised by its beginning, so any ending after -listdpy works, with one dash
    // or two. It differs from -finddpy by also setting FIND_DISPLAY_ALL to 1.
    for (const char *w : {"-listdpy", "-listdpyX", "--listdpy_all"}) {
        EXPECT_EXIT(run_in_child({w, "bob"}), loop_stopped,
                    "\\[dpy=WAIT:cmd=FINDDISPLAY-run user=bob all=1\\]") << w;
    }
}

TEST_F(DisplayOptionsDeathTest, FinddpyPrintsTheUserLine) {
    // Standard output is not seen by the death test; send it to standard error.
    auto body = [] {
        // The lambda runs in the child, so the parent's standard output is not redirected. The
        // call has to come first, as run_in_child does not return.
        dup2(2, 1);
        run_in_child({"-finddpy", "alice"});
    };
    EXPECT_EXIT(body(), loop_stopped, "TAVELO_USER=alice\n");
}

// started_as_root is the value set before the words are read, and status is the exit code expected
// from the child.
struct ExitCase {
    std::vector<std::string> words;
    int started_as_root;
    int status;
    const char *stderr_text;   // a regular expression
};

TEST_F(DisplayOptionsDeathTest, WindowIdErrors) {
    // Picking a window is refused for any nonzero started_as_root, which is why both 1 and 2
    // appear. With 0 the pick is attempted and fails later with a different message. The messages
    // name the word with one dash even when it was given with two.
    const ExitCase cases[] = {
        {{"-id", "pick"}, 1, 1, "unsafe: -id pick\n"},
        {{"-sid", "pick"}, 2, 1, "unsafe: -sid pick\n"},
        {{"--sid", "pick"}, 1, 1, "unsafe: -sid pick\n"},
        // Without an X display nothing can be picked.
        {{"-id", "pick"}, 0, 1, "invalid -id pick\n"},
        {{"-id", "zz"}, 0, 1, "invalid -id arg: zz\n"},
        {{"-sid", "root"}, 0, 1, "invalid -sid arg: root\n"},
        {{"-id"}, 0, 1, "not enough arguments for: -id\n"},
    };
    for (const auto &c : cases) {
        // started_as_root is assigned in the child, so the parent's copy keeps its value and needs
        // no reset between rows.
        EXPECT_EXIT(
            {
                started_as_root = c.started_as_root;
                StartupState st;
                run_option_words(c.words, st);
                exit(99);
            },
            ::testing::ExitedWithCode(c.status), c.stderr_text)
            << c.words[0];
    }
}

TEST_F(DisplayOptionsDeathTest, EveryRequiredValueIsChecked) {
    // Words whose value is optional are left out here and covered by the next test.
    const char *words[] = {"-display", "-create_xsrv", "-redirect", "-auth", "-xauth",
                           "-reflect", "-rawfb", "-tsd", "-id", "-sid", "-clip",
                           "-shiftcmap", "-visual", "-scale", "-geometry", "-scale_cursor",
                           "-blackout", "-rotate", "-padgeom", "-padgeometry", "-freqtab",
                           "-sb", "-macwheel", "-maciconanim"};
    for (const char *w : words) {
        std::string expected = std::string("not enough arguments for: ") + w + "\n";
        EXPECT_EXIT(
            {
                StartupState st;
                run_option_words({"-shared", w}, st);
                exit(99);
            },
            ::testing::ExitedWithCode(1), expected)
            << w;
    }
}

TEST_F(DisplayOptionsDeathTest, OptionalValuesAreNotRequired) {
    // Each word stands alone here, the situation in which a required value would end the program
    // with status 1.
    for (const char *w : {"-findauth", "-advertise_truecolor", "-8to24", "-solid", "-xrandr"}) {
        // Status 7 comes only from the exit call after the loop, so it proves that the loop
        // returned. The empty pattern matches whatever was printed, so messages are not checked.
        EXPECT_EXIT(
            {
                StartupState st;
                run_option_words({w}, st);
                exit(7);
            },
            ::testing::ExitedWithCode(7), "")
            << w;
    }
}

}  // namespace
