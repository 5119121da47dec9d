// Option words: keyboard, pointer, cursor and clipboard.
#include <cctype>
#include <cstring>

#include "core/core.h"
#include "core/options.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"

namespace {

// One word sets both grabs together with grab_always, so -grabkbd and -grabptr need not be given
// beside it.
void opt_grabalways(OptionCall &) {
    grab_kbd = 1;
    grab_ptr = 1;
    grab_always = 1;
}

// got_nomodtweak keeps the fact that the word was given, which the 0 in use_modifier_tweak cannot
// show by itself.
void opt_nomodtweak(OptionCall &) {
    use_modifier_tweak = 0;
    got_nomodtweak = 1;
}

// Turning XKB on brings the modifier tweak with it, while -noxkb clears only use_xkb_modtweak and
// leaves use_modifier_tweak as it stands.
void opt_xkb(OptionCall &) {
    use_xkb_modtweak = 1;
    use_modifier_tweak = 1;
}

void opt_noxkb(OptionCall &) {
    use_xkb_modtweak = 0;
    got_noxkb = 1;
}

// -norepeat [N]: a count is a word beginning with a digit, or with "-" and a
// digit, so that a following option word is left alone.
void opt_norepeat(OptionCall &c) {
    // Set before the next word is looked at, so a bare -norepeat at the end of the line still
    // works.
    no_autorepeat = 1;
    const char *v = c.next();
    if (!v) return;
    // The casts matter because isdigit is undefined for negative char values. v[1] is read only
    // after a "-", so at worst it is the terminator.
    bool digit = isdigit(static_cast<unsigned char>(v[0])) ||
                 (v[0] == '-' && isdigit(static_cast<unsigned char>(v[1])));
    // With "-norepeat -3" the count is -3; with "-norepeat -nap" the handler stops here and -nap
    // stays in place as the next option.
    if (!digit) return;
    no_repeat_countdown = lenient_int(v);
    // Steps over the count, which would otherwise be read as an option word of its own.
    c.i++;
}

void opt_noxwarppointer(OptionCall &) {
    use_xwarppointer = 0;
    got_noxwarppointer = 1;
}

// -cursor [MODE]: only a known mode is taken as the value.
void opt_cursor(OptionCall &c) {
    show_cursor = 1;
    const char *v = c.next();
    // An unknown word is not consumed, and multiple_cursors_mode keeps the value it had;
    // show_cursor is already 1 by then.
    if (!v || !known_cursors_mode(v)) return;
    multiple_cursors_mode = strdup(v);
    c.i++;
    // "none" is a known mode that takes back the 1 set above, so "-cursor none" ends in the same
    // state as -nocursor.
    if (!strcmp(v, "none")) show_cursor = 0;
}

void opt_nocursor(OptionCall &) {
    show_cursor = 0;
    multiple_cursors_mode = strdup("none");
}

void opt_cursorpos(OptionCall &) {
    cursor_pos_updates = 1;
    got_cursorpos = 1;
}

void opt_nobell(OptionCall &) {
    watch_bell = 0;
    sound_bell = 0;
}

// Clears the general switch and both selections under it; -noprimary and -noclipboard each clear
// just one of the two.
void opt_nosel(OptionCall &) {
    watch_selection = 0;
    watch_primary = 0;
    watch_clipboard = 0;
}

}  // namespace

// Words that share a variable overwrite each other: -clear_mods, -clear_keys and -clear_all store
// 1, 2 and 3 in the same clear_mods. The two Takes::Custom rows, -norepeat and -cursor, have
// handlers that inspect the following word and advance c.i themselves.
const OptionRow input_options_rows[] = {
    req_str("-input", &allowed_input_str),
    flag("-grabkbd", &grab_kbd, 1),
    flag("-grabptr", &grab_ptr, 1),
    flag("-ungrabboth", &ungrab_both, 1),
    call_int("-grabalways", Takes::None, opt_grabalways, &grab_always),
    flag("-modtweak", &use_modifier_tweak, 1),
    call_int("-nomodtweak", Takes::None, opt_nomodtweak, &use_modifier_tweak),
    flag("-isolevel3", &use_iso_level3, 1),
    call_int("-xkb", Takes::None, opt_xkb, &use_xkb_modtweak),
    call_int("-noxkb", Takes::None, opt_noxkb, &use_xkb_modtweak),
    flag("-xkbcompat", &xkbcompat, 1),
    flag("-capslock", &watch_capslock, 1),
    flag("-skip_lockkeys", &skip_lockkeys, 1),
    flag("-noskip_lockkeys", &skip_lockkeys, 0),
    req_str("-skip_keycodes", &skip_keycodes),
    incr("-sloppy_keys", &sloppy_keys),
    flag("-skip_dups", &skip_duplicate_key_events, 1),
    flag("-noskip_dups", &skip_duplicate_key_events, 0),
    incr("-add_keysyms", &add_keysyms),
    flag("-noadd_keysyms", &add_keysyms, 0),
    flag("-clear_mods", &clear_mods, 1),
    flag("-clear_keys", &clear_mods, 2),
    flag("-clear_all", &clear_mods, 3),
    req_str("-remap", &remap_file),
    call_int("-norepeat", Takes::Custom, opt_norepeat, &no_repeat_countdown),
    flag("-repeat", &no_autorepeat, 0),
    flag("-xtrap", &xtrap_input, 1),
    req_str("-pipeinput", &pipeinput_str),
    flag("-allinput", &all_input, 1),
    flag("-noallinput", &all_input, 0),
    flag("-input_eagerly", &handle_events_eagerly, 1),
    flag("-noinput_eagerly", &handle_events_eagerly, 0),
    req_str("-buttonmap", &pointer_remap),
    flag("-nodragging", &show_dragging, 0),
    flag("-always_inject", &always_inject, 1),
    flag("-xwarppointer", &use_xwarppointer, 1),
    call_int("-noxwarppointer", Takes::None, opt_noxwarppointer, &use_xwarppointer),
    call_str("-cursor", Takes::Custom, opt_cursor, &multiple_cursors_mode),
    call_str("-nocursor", Takes::None, opt_nocursor, &multiple_cursors_mode),
    flag("-cursor_drag", &cursor_drag_changes, 1),
    flag("-nocursor_drag", &cursor_drag_changes, 0),
    req_int("-arrow", &alt_arrow),
    flag("-xfixes", &use_xfixes, 1),
    flag("-noxfixes", &use_xfixes, 0),
    req_int("-alphacut", &alpha_threshold),
    req_dbl("-alphafrac", &alpha_frac),
    flag("-alpharemove", &alpha_remove, 1),
    flag("-noalphablend", &alpha_blend, 0),
    flag("-nocursorshape", &cursor_shape_updates, 0),
    call_int("-cursorpos", Takes::None, opt_cursorpos, &cursor_pos_updates),
    flag("-nocursorpos", &cursor_pos_updates, 0),
    call_int("-nobell", Takes::None, opt_nobell, &watch_bell),
    call_int("-nosel", Takes::None, opt_nosel, &watch_selection),
    flag("-noprimary", &watch_primary, 0),
    flag("-nosetprimary", &set_primary, 0),
    flag("-noclipboard", &watch_clipboard, 0),
    flag("-nosetclipboard", &set_clipboard, 0),
    req_str("-seldir", &sel_direction),
};
// The row count is computed from the array, so a new row needs no change here. This works only
// where the array's full type is visible, not through a pointer to it.
const OptionSection input_options = {input_options_rows, sizeof input_options_rows / sizeof input_options_rows[0]};
