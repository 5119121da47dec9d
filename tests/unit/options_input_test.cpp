// Option words for keyboard, pointer, cursor and clipboard: the settings
// each argument list reaches.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/core.h"
#include "support/option_run.h"
#include "core/options.h"
#include "core/startup.h"
#include "framebuffer/settings.h"
#include "input/input.h"

namespace {

// Puts the globals these tests look at back to fixed starting values. SettingsReached calls it
// before each case, because the option words write to globals and one case would otherwise colour
// the next, and once more after the loop for whatever test runs later in the same process.
void reset_settings() {
    allowed_input_str = nullptr;
    grab_kbd = grab_ptr = ungrab_both = grab_always = 0;
    use_modifier_tweak = 1;
    got_nomodtweak = 0;
    use_xkb_modtweak = 0;
    got_noxkb = 0;
    sloppy_keys = 0;
    // Starts at one, not zero, so a single -add_keysyms must give 2.
    add_keysyms = 1;
    clear_mods = 0;
    no_autorepeat = 1;
    // The cases that expect 2 after -norepeat rely on this value: it shows that no count was read.
    no_repeat_countdown = 2;
    show_cursor = 1;
    multiple_cursors_mode = nullptr;
    use_xwarppointer = 0;
    got_noxwarppointer = 0;
    cursor_pos_updates = 1;
    got_cursorpos = 0;
    watch_bell = sound_bell = 1;
    watch_selection = watch_primary = watch_clipboard = 1;
    set_primary = set_clipboard = 1;
    alt_arrow = 1;
    alpha_threshold = 240;
    alpha_frac = 0.33;
    skip_lockkeys = 0;
    skip_duplicate_key_events = 0;
    shared = 0;
}


// One argument list and what it must leave behind. The settings are globals, so check takes no
// parameters and simply reads them after the run.
struct Case {
    const char *name;
    std::vector<std::string> args;
    std::function<void()> check;
    // Defaults to empty, so a case that leaves it out also asserts that no word was passed on.
    std::vector<std::string> vnc = {};   // words left for the server library
};

TEST(InputOptions, SettingsReached) {
    const Case cases[] = {
        {"norepeat with a count", {"-norepeat", "5"}, [] {
             EXPECT_EQ(no_autorepeat, 1);
             EXPECT_EQ(no_repeat_countdown, 5);
         }},
        {"norepeat with a negative count", {"-repeat", "-norepeat", "-1"}, [] {
             // no_autorepeat starts at 1, so -repeat clears it first and the 1 seen here has to
             // come from -norepeat. The leading dash of -1 does not stop it from being taken as
             // the count.
             EXPECT_EQ(no_autorepeat, 1);
             EXPECT_EQ(no_repeat_countdown, -1);
         }},
        {"norepeat before an option", {"-norepeat", "-shared"}, [] {
             // -shared starts with a dash too but is no number: the count keeps its starting 2 and
             // the word is read as an option.
             EXPECT_EQ(no_repeat_countdown, 2);
             EXPECT_EQ(shared, 1);
         }},
        {"norepeat before a word that is no count", {"-norepeat", "x5"}, [] {
             EXPECT_EQ(no_repeat_countdown, 2);
         }, {"x5"}},
        {"repeat", {"-repeat"}, [] { EXPECT_EQ(no_autorepeat, 0); }},
        {"cursor none", {"-cursor", "none"}, [] {
             EXPECT_EQ(show_cursor, 0);
             EXPECT_EQ(str_or_null(multiple_cursors_mode), "none");
         }},
        {"cursor most", {"-nocursor", "-cursor", "most"}, [] {
             // -nocursor has already set show_cursor to 0 and the mode to "none", so -cursor most
             // has to overwrite both.
             EXPECT_EQ(show_cursor, 1);
             EXPECT_EQ(str_or_null(multiple_cursors_mode), "most");
         }},
        {"cursor X mode", {"-cursor", "X"}, [] { EXPECT_EQ(str_or_null(multiple_cursors_mode), "X"); }},
        {"cursor before an unknown word", {"-cursor", "shared"}, [] {
             // "shared" is no cursor mode, so -cursor leaves it alone, and without its dash it is
             // no option either: it goes to the server library.
             EXPECT_EQ(show_cursor, 1);
             EXPECT_EQ(multiple_cursors_mode, nullptr);
         }, {"shared"}},
        {"cursor before an option", {"-cursor", "-shared"}, [] {
             EXPECT_EQ(multiple_cursors_mode, nullptr);
             EXPECT_EQ(shared, 1);
         }},
        {"nocursor", {"-nocursor"}, [] {
             EXPECT_EQ(show_cursor, 0);
             EXPECT_EQ(str_or_null(multiple_cursors_mode), "none");
         }},
        {"sloppy_keys counts", {"-sloppy_keys", "-sloppy_keys"}, [] { EXPECT_EQ(sloppy_keys, 2); }},
        {"add_keysyms starts at one", {"-add_keysyms"}, [] { EXPECT_EQ(add_keysyms, 2); }},
        {"noadd_keysyms", {"-add_keysyms", "-noadd_keysyms"}, [] { EXPECT_EQ(add_keysyms, 0); }},
        {"the last clear word wins", {"-clear_all", "-clear_keys"}, [] { EXPECT_EQ(clear_mods, 2); }},
        {"clear_mods", {"-clear_mods"}, [] { EXPECT_EQ(clear_mods, 1); }},
        {"grabalways grabs both", {"-grabalways"}, [] {
             EXPECT_EQ(grab_kbd, 1);
             EXPECT_EQ(grab_ptr, 1);
             EXPECT_EQ(grab_always, 1);
         }},
        {"nomodtweak", {"-nomodtweak"}, [] {
             EXPECT_EQ(use_modifier_tweak, 0);
             EXPECT_EQ(got_nomodtweak, 1);
         }},
        {"xkb turns the tweak back on", {"-nomodtweak", "-xkb"}, [] {
             // -xkb sets use_modifier_tweak along with its own flag; the 0 left by -nomodtweak
             // makes that visible.
             EXPECT_EQ(use_xkb_modtweak, 1);
             EXPECT_EQ(use_modifier_tweak, 1);
         }},
        {"noxkb", {"-xkb", "-noxkb"}, [] {
             EXPECT_EQ(use_xkb_modtweak, 0);
             // use_xkb_modtweak is 0 both at the start and after -noxkb, so this flag is what
             // tells a request from a default.
             EXPECT_EQ(got_noxkb, 1);
         }},
        {"noxwarppointer", {"-xwarppointer", "-noxwarppointer"}, [] {
             EXPECT_EQ(use_xwarppointer, 0);
             EXPECT_EQ(got_noxwarppointer, 1);
         }},
        {"cursorpos", {"-nocursorpos", "-cursorpos"}, [] {
             EXPECT_EQ(cursor_pos_updates, 1);
             EXPECT_EQ(got_cursorpos, 1);
         }},
        {"nobell", {"-nobell"}, [] {
             EXPECT_EQ(watch_bell, 0);
             EXPECT_EQ(sound_bell, 0);
         }},
        {"nosel", {"-nosel"}, [] {
             EXPECT_EQ(watch_selection, 0);
             EXPECT_EQ(watch_primary, 0);
             EXPECT_EQ(watch_clipboard, 0);
             // -nosel stops the watching side; setting the primary selection keeps its starting 1.
             EXPECT_EQ(set_primary, 1);
         }},
        {"selection words", {"-noprimary", "-nosetclipboard", "-seldir", "send"}, [] {
             EXPECT_EQ(watch_primary, 0);
             EXPECT_EQ(watch_clipboard, 1);
             EXPECT_EQ(set_clipboard, 0);
             EXPECT_EQ(str_or_null(sel_direction), "send");
         }},
        {"values", {"-input", "KM,B", "-arrow", "3", "-alphacut", "300", "-alphafrac", "0.5",
                    "-buttonmap", "13-31", "-pipeinput", "-cat", "-remap", "a-b", "-skip_keycodes", "1,2"},
         [] {
             EXPECT_EQ(str_or_null(allowed_input_str), "KM,B");
             EXPECT_EQ(alt_arrow, 3);
             // 300 is stored as given, without clamping.
             EXPECT_EQ(alpha_threshold, 300);
             EXPECT_DOUBLE_EQ(alpha_frac, 0.5);
             EXPECT_EQ(str_or_null(pointer_remap), "13-31");
             // A required value is taken even when it starts with a dash, unlike the optional one
             // of -cursor above.
             EXPECT_EQ(str_or_null(pipeinput_str), "-cat");
             EXPECT_EQ(str_or_null(remap_file), "a-b");
             EXPECT_EQ(str_or_null(skip_keycodes), "1,2");
         }},
        {"skip words", {"-skip_lockkeys", "-skip_dups", "-noskip_lockkeys"}, [] {
             EXPECT_EQ(skip_lockkeys, 0);
             EXPECT_EQ(skip_duplicate_key_events, 1);
         }},
    };
    for (const auto &c : cases) {
        // The checks sit in lambdas, so a failure there would not say which case it belongs to
        // without this trace.
        SCOPED_TRACE(c.name);
        reset_settings();
        StartupState st;
        auto vnc = run_option_words(c.args, st);
        c.check();
        EXPECT_EQ(vnc, c.vnc);
    }
    reset_settings();
}

TEST(InputOptions, CursorModeNames) {
    struct Row { const char *mode; int known; };
    // "Xfoo" shows that a capital X is matched as a prefix, "xfoo" and "Most" that letter case
    // counts. The empty string and a null pointer must both come back as unknown.
    const Row rows[] = {{"default", 1}, {"arrow", 1}, {"some", 1}, {"most", 1}, {"none", 1},
                        {"X", 1}, {"Xfoo", 1}, {"xfoo", 0}, {"Most", 0}, {"", 0}, {nullptr, 0}};
    for (const auto &r : rows) EXPECT_EQ(known_cursors_mode(r.mode), r.known) << str_or_null(r.mode);
}

}  // namespace
