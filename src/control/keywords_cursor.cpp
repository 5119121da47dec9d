// Remote-control keywords: key remapping, bell, selection, cursor and pointer.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "control/control.h"
#include "control/keyword_rows.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/overlay_power.h"
#include "input/cursor.h"
#include "input/input.h"

namespace {

// Answers and carries out the remote keywords for key remapping, bell, selection, cursor and
// pointer. Rows either store a setting directly, with an optional follow-up, or call a handler
// here that deals with the query first and then the command. Many handlers serve both the positive
// and the negative word and take the new value from the row. Cursor commands share the current
// mode text and one remembered earlier mode, and they finish by choosing or rebuilding the cursor,
// which has to come after the settings are stored.
char *dup_or_empty(const char *s) { return strdup(s ? s : ""); }

// ---- key remapping and repeat -------------------------------------------------------------

// "remap:" edits the inline KEY-KEY list with "+" and "-", or replaces it;
// a list read from a file cannot be edited item by item.
void kw_remap(KeywordCall &c) {
    if (c.query) {
        answer_value(c, remap_file ? remap_file : "");
        return;
    }
    const char *list = c.value;
    bool edit = *list == '+' || *list == '-';
    // A slash is what marks the setting as a file path. The check returns before anything is
    // copied or freed, so a refused edit leaves no trace.
    if (edit && remap_file && strchr(remap_file, '/')) {
        rfbLog("remote_cmd: cannot use remap:+/-\n");
        rfbLog("in '-remap %s' mode.\n", remap_file);
        return;
    }
    // An unset list and an empty one both give "" in the copy below, so this keeps them apart for
    // the restore after a failed reload.
    bool was_set = remap_file != nullptr;
    // Stays whole for the comparison, the log and the restore, while the second copy is cut up by
    // the edit.
    char *before = dup_or_empty(remap_file);
    char *work = dup_or_empty(remap_file);   // add_item and delete_item split it in place
    char *after = nullptr;
    if (*list == '+') {
        after = add_item(work, list + 1);
    } else if (*list == '-') {
        // Deleting "a-b" from a list that holds only that pair leaves no dash, so the text is cut
        // to empty before it is compared and loaded.
        after = delete_item(work, list + 1);
        // Without a KEY-KEY pair left the list is empty.
        if (!strchr(after, '-')) *after = '\0';
    } else {
        after = strdup(list);
    }
    // The edited list outlives this buffer, so add_item and delete_item have to return an
    // allocation of their own and not a pointer into it.
    free(work);
    free(remap_file);
    remap_file = after;
    // The same text again, for example after deleting a pair that was not listed, is not loaded a
    // second time.
    if (strcmp(before, remap_file) != 0) {
        rfbLog("remote_cmd: changed -remap\n");
        rfbLog(" from: %s\n", before);
        rfbLog(" to:   %s\n", remap_file);
        // A list or file that cannot be read is refused: the server keeps
        // running with the remapping it had.
        if (!reload_remap(remap_file)) {
            rfbLog("remote_cmd: cannot read -remap %s, keeping the previous remapping.\n",
                   remap_file);
            free(remap_file);
            // Puts back the earlier text, or null if there was none, so that a query agrees with
            // the remapping still in force.
            remap_file = was_set ? strdup(before) : nullptr;
        }
    }
    free(before);
}

void kw_repeat(KeywordCall &c) {
    // The row names no_autorepeat with negation, so with that setting at 1 "repeat" answers 0.
    if (flag_query(c)) return;
    rfbLog("remote_cmd: enabling -repeat mode.\n");
    autorepeat(1, 0);   // the display's key repeat back on
    no_autorepeat = 0;
}

void kw_norepeat(KeywordCall &c) {
    if (flag_query(c)) return;
    rfbLog("remote_cmd: enabling -norepeat mode.\n");
    no_autorepeat = 1;
    // A countdown below zero is left alone; from zero upward it starts again at 2.
    if (no_repeat_countdown >= 0) no_repeat_countdown = 2;
    // The display's repeat is touched only while a viewer is connected and the server is not
    // view-only. Otherwise just the setting changes.
    if (client_count && !view_only) autorepeat(0, 0);
}

// ---- no-framebuffer mode and the bell ---------------------------------------------------

void kw_fb(KeywordCall &c) {
    if (flag_query(c)) return;
    // Stands after the query check, so a query is answered even when there is nothing to switch.
    if (!nofb) return;
    rfbLog("remote_cmd: disabling nofb mode.\n");
    rfbLog("  you may need to these turn back on:\n");
    rfbLog("     xfixes, xdamage, solid, flashcmap\n");
    rfbLog("     overlay, shm, noonetile, nap, cursor\n");
    rfbLog("     cursorpos, cursorshape, bell.\n");
    // Cleared before the two calls below, so the parameters and the new framebuffer are set up for
    // the new mode.
    nofb = 0;
    set_nofb_params(1);
    do_new_fb(1);
}

void kw_nofb(KeywordCall &c) {
    if (flag_query(c)) return;
    if (nofb) return;
    rfbLog("remote_cmd: enabling nofb mode.\n");
    // Done while the framebuffer mode is still on and only if there is a framebuffer, so viewers
    // are left with black and not with the last picture.
    if (main_fb) push_black_screen(4);
    nofb = 1;
    // The bell goes off along with the picture. "fb" does not turn it on again, which is why its
    // log names the bell among the things to restore by hand.
    sound_bell = 0;
    initialize_watch_bell();
    set_nofb_params(0);
    do_new_fb(1);
}

void kw_bell(KeywordCall &c) {
    if (flag_query(c)) return;
    // Serves both bell words; the row's value, 1 or 0, selects the message and the new setting.
    rfbLog(c.row.int_value ? "remote_cmd: enabling bell (if supported).\n"
                           : "remote_cmd: disabling bell.\n");
    initialize_watch_bell();
    sound_bell = c.row.int_value;
}

void kw_sendbell(KeywordCall &) {
    rfbLog("remote_cmd: sendbell.\n");
    // Needs both a screen and a connected viewer; without either the request is logged and nothing
    // is sent.
    if (screen && client_count) rfbSendBell(screen);
}

// "sel" and "nosel" switch the clipboard and the primary selection along.
void selection_follows(KeywordCall &c) {
    // The row has stored watch_selection by the time this runs, so "nosel" leaves all three at 0.
    // The primary and clipboard words can then change their own part separately.
    watch_clipboard = c.row.int_value;
    watch_primary = c.row.int_value;
}

// Viewer threads (-threads) check clipboard text against the direction as
// it arrives, so there the replaced text is left in place rather than freed
// under a reader; it is a few bytes per change.
void kw_seldir(KeywordCall &c) {
    if (c.query) {
        answer_value(c, sel_direction ? sel_direction : "");
        return;
    }
    char *old = sel_direction;
    // The copy is complete before the pointer is stored, and the release order keeps a reader that
    // loads the pointer with acquire from seeing it ahead of the text.
    __atomic_store_n(&sel_direction, strdup(c.value), __ATOMIC_RELEASE);
    if (!use_threads) free(old);
    rfbLog("remote_cmd: setting -seldir to %s\n", sel_direction);
}

// ---- cursor shapes and positions -------------------------------------------------------------

// Shown again by "show_cursor" after "cursor:none" or "noshow_cursor".
char *prev_cursors_mode = nullptr;

// Keeps a copy, because the live text is replaced when the mode changes. An unset mode is
// remembered as null, which kw_show_cursor turns into "default".
void remember_cursors_mode() {
    free(prev_cursors_mode);
    prev_cursors_mode = multiple_cursors_mode ? strdup(multiple_cursors_mode) : nullptr;
}

// The modes are set up from the current settings before a cursor is chosen, so callers must store
// their changes first.
void reapply_cursors() {
    initialize_cursors_mode();
    first_cursor();
}

// Both the command and the query hide the cursor.
void kw_set_no_cursor(KeywordCall &) {
    rfbLog("remote_cmd: calling set_no_cursor()\n");
    set_no_cursor();
}

void kw_cursorshape(KeywordCall &c) {
    if (flag_query(c)) return;
    rfbLog("remote_cmd: turning on cursorshape mode.\n");
    // Clears the cursor before shape updates are switched on; first_cursor at the end then chooses
    // the proper one under the new setting.
    set_no_cursor();
    cursor_shape_updates = 1;
    restore_cursor_shape_updates(screen);
    first_cursor();
}

void kw_nocursorshape(KeywordCall &c) {
    if (flag_query(c)) return;
    rfbLog("remote_cmd: turning off cursorshape mode.\n");
    set_no_cursor();
    // Let the empty cursor reach the viewers before they stop getting shapes.
    for (int k = 0; k < 5; k++) rfbPE(-1);
    // Switched off only after the five event rounds above, since the empty cursor has to travel as
    // a shape update.
    cursor_shape_updates = 0;
    disable_cursor_shape_updates(screen);
    first_cursor();
}

// The cursor_drag rows carry no log text of their own. This runs as their follow-up, after the
// store, and so prints the new value.
void log_cursor_drag(KeywordCall &) {
    rfbLog("remote_cmd: setting cursor_drag_changes: %d.\n", cursor_drag_changes);
}

void kw_cursor_mode(KeywordCall &c) {
    if (c.query) {
        answer_value(c, multiple_cursors_mode ? multiple_cursors_mode : "");
        return;
    }
    // Has to come before the replacement. From mode "most", "cursor:none" remembers "most", and a
    // later "show_cursor" brings it back.
    if (multiple_cursors_mode) remember_cursors_mode();
    replace_cursors_mode(c.value);
    rfbLog("remote_cmd: changed -cursor mode to: %s\n", multiple_cursors_mode);
    // Naming a real mode also turns the cursor on if it was hidden; "none" leaves show_cursor as
    // it is.
    if (strcmp(multiple_cursors_mode, "none") != 0 && !show_cursor) {
        show_cursor = 1;
        rfbLog("remote_cmd: changed show_cursor to: %d\n", show_cursor);
    }
    reapply_cursors();
}

void kw_show_cursor(KeywordCall &c) {
    if (flag_query(c)) return;
    rfbLog("remote_cmd: enabling show_cursor.\n");
    show_cursor = 1;
    // Only the mode "none" is replaced here. After "noshow_cursor" the mode text is still the
    // earlier one, so setting the flag is enough.
    if (multiple_cursors_mode && !strcmp(multiple_cursors_mode, "none")) {
        replace_cursors_mode(prev_cursors_mode ? prev_cursors_mode : "default");
        rfbLog("remote_cmd: changed -cursor mode to: %s\n", multiple_cursors_mode);
    }
    reapply_cursors();
}

void kw_noshow_cursor(KeywordCall &c) {
    if (flag_query(c)) return;
    // Only the flag is changed below; the mode text stays, so a query of "cursor" still names it
    // while the cursor is hidden.
    remember_cursors_mode();
    rfbLog("remote_cmd: disabling show_cursor.\n");
    show_cursor = 0;
    reapply_cursors();
}

void rebuild_cursors(KeywordCall &) { setup_cursors_and_push(); }

// ---- XFIXES and DAMAGE: never present here ------------------------------------------------

void kw_xfixes(KeywordCall &c) {
    if (flag_query(c)) return;
    // Both words only log and leave use_xfixes alone, so later queries are not affected.
    rfbLog(c.row.int_value ? "remote_cmd: cannot enable xfixes (not supported on X display)\n"
                           : "remote_cmd: disabling xfixes  (but not supported on X display)\n");
}

void kw_xdamage(KeywordCall &c) {
    if (flag_query(c)) return;
    // As with xfixes, the row's value selects the message and use_xdamage keeps its value.
    rfbLog(c.row.int_value
               ? "remote_cmd: cannot enable xdamage hints (not supported on X display)\n"
               : "remote_cmd: disabling xdamage hints (but not supported on X display)\n");
}

void kw_xd_area(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", xdamage_max_area));
        return;
    }
    int n = atoi(c.value);
    // A negative number is dropped and the old limit stays. Text without digits reads as 0 in atoi
    // and is therefore accepted as 0.
    if (n < 0) return;
    rfbLog("remote_cmd: setting xdamage_max_area %d -> %d.\n", xdamage_max_area, n);
    xdamage_max_area = n;
}

void kw_xd_mem(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%.3f", xdamage_memory));
        return;
    }
    double f = atof(c.value);
    if (!(f >= 0.0)) return;   // negative, or not a number at all
    // Logged before the store, while the old value can still be shown.
    rfbLog("remote_cmd: setting xdamage_memory %.3f -> %.3f.\n", xdamage_memory, f);
    xdamage_memory = f;
}

// ---- cursor transparency -------------------------------------------------------------------

void kw_alphacut(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", alpha_threshold));
        return;
    }
    int n = atoi(c.value);
    // Out-of-range input is pulled to the nearest end, not refused: -5 becomes 0 and 300 becomes
    // 256, one above the largest 8-bit alpha.
    if (n < 0) n = 0;
    if (n > 256) n = 256;
    // Compared after the limits are applied, so 300 does not rebuild the cursors when the cutoff
    // is already 256.
    if (n == alpha_threshold) return;
    rfbLog("remote_cmd: setting alphacut %d -> %d.\n", alpha_threshold, n);
    if (n == 256) rfbLog("note: alphacut=256 leads to completely transparent cursors.\n");
    alpha_threshold = n;
    setup_cursors_and_push();
}

void kw_alphafrac(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%f", alpha_frac));
        return;
    }
    double f = atof(c.value);
    if (!(f >= 0.0)) f = 0.0;   // negative, or not a number at all
    // A fraction above one is cut to one, so 1.7 is stored as 1.0, and asking for 1.7 again then
    // counts as no change.
    if (f > 1.0) f = 1.0;
    if (f == alpha_frac) return;
    rfbLog("remote_cmd: setting alphafrac %f -> %f.\n", alpha_frac, f);
    alpha_frac = f;
    setup_cursors_and_push();
}

void kw_alpharemove(KeywordCall &c) {
    if (flag_query(c)) return;
    // Setting the value already in force returns here, without a log line or a cursor rebuild.
    if (alpha_remove == c.row.int_value) return;
    rfbLog(c.row.int_value ? "remote_cmd: enable alpharemove\n"
                           : "remote_cmd: disable alpharemove\n");
    alpha_remove = c.row.int_value;
    setup_cursors_and_push();
}

void kw_alphablend(KeywordCall &c) {
    if (flag_query(c)) return;
    if (alpha_blend == c.row.int_value) return;
    rfbLog(c.row.int_value ? "remote_cmd: enable alphablend\n" : "remote_cmd: disable alphablend\n");
    alpha_blend = c.row.int_value;
    if (alpha_blend) alpha_remove = 0;   // blending needs the alpha kept
    // Runs once both alpha settings are final, so the cursors are built from a consistent pair.
    setup_cursors_and_push();
}

// ---- pointer -------------------------------------------------------------------------------

void reload_button_map(KeywordCall &) { initialize_pointer_map(pointer_remap); }

// Rows made with kw_flag_fn use their setting for queries, but the command side stores nothing by
// itself: the handler must do it. Several words may share a setting and handler, as "nocursor" and
// "noshow_cursor" do.
const RemoteKeyword rows[] = {
    kw_custom("remap", KwMatch::Valued, kw_remap),
    kw_flag_fn("repeat", &no_autorepeat, 0, true, kw_repeat),
    kw_flag_fn("norepeat", &no_autorepeat, 1, false, kw_norepeat),
    kw_flag_fn("fb", &nofb, 0, true, kw_fb),
    kw_flag_fn("nofb", &nofb, 1, false, kw_nofb),
    kw_flag_fn("bell", &sound_bell, 1, false, kw_bell),
    kw_flag_fn("nobell", &sound_bell, 0, true, kw_bell),
    kw_action("sendbell", kw_sendbell),
    kw_flag("sel", &watch_selection, 1, false, "remote_cmd: enabling watch selection+primary.\n",
            selection_follows),
    kw_flag("nosel", &watch_selection, 0, true, "remote_cmd: disabling watch selection+primary.\n",
            selection_follows),
    kw_flag("primary", &watch_primary, 1, false, "remote_cmd: enabling watch_primary.\n"),
    kw_flag("noprimary", &watch_primary, 0, true, "remote_cmd: disabling watch_primary.\n"),
    kw_flag("setprimary", &set_primary, 1, false, "remote_cmd: enabling set_primary.\n"),
    kw_flag("nosetprimary", &set_primary, 0, true, "remote_cmd: disabling set_primary.\n"),
    kw_flag("clipboard", &watch_clipboard, 1, false, "remote_cmd: enabling watch_clipboard.\n"),
    kw_flag("noclipboard", &watch_clipboard, 0, true, "remote_cmd: disabling watch_clipboard.\n"),
    kw_flag("setclipboard", &set_clipboard, 1, false, "remote_cmd: enabling set_clipboard.\n"),
    kw_flag("nosetclipboard", &set_clipboard, 0, true,
            "remote_cmd: disabling set_clipboard.\n"),
    kw_custom("seldir", KwMatch::Valued, kw_seldir),
    [] { RemoteKeyword r = kw_action("set_no_cursor", kw_set_no_cursor);
         // The kind is changed on a local copy inside the lambda, because the rows are const once
         // the table is built.
         r.kind = KwKind::Alike; return r; }(),
    kw_flag_fn("cursorshape", &cursor_shape_updates, 1, false, kw_cursorshape),
    kw_flag_fn("nocursorshape", &cursor_shape_updates, 0, true, kw_nocursorshape),
    kw_flag("cursorpos", &cursor_pos_updates, 1, false, "remote_cmd: turning on cursorpos mode.\n"),
    kw_flag("nocursorpos", &cursor_pos_updates, 0, true,
            "remote_cmd: turning off cursorpos mode.\n"),
    kw_flag("cursor_drag", &cursor_drag_changes, 1, false, nullptr, log_cursor_drag),
    kw_flag("nocursor_drag", &cursor_drag_changes, 0, true, nullptr, log_cursor_drag),
    kw_custom("cursor", KwMatch::Valued, kw_cursor_mode),
    kw_flag_fn("show_cursor", &show_cursor, 1, false, kw_show_cursor),
    kw_flag_fn("noshow_cursor", &show_cursor, 0, true, kw_noshow_cursor),
    kw_flag_fn("nocursor", &show_cursor, 0, true, kw_noshow_cursor),
    kw_int("arrow", &alt_arrow, "remote_cmd: setting alt_arrow: %d.\n", rebuild_cursors),
    kw_flag_fn("xfixes", &use_xfixes, 1, false, kw_xfixes),
    kw_flag_fn("noxfixes", &use_xfixes, 0, true, kw_xfixes),
    kw_flag_fn("xdamage", &use_xdamage, 1, false, kw_xdamage),
    kw_flag_fn("noxdamage", &use_xdamage, 0, true, kw_xdamage),
    kw_custom("xd_area", KwMatch::Valued, kw_xd_area),
    kw_custom("xd_mem", KwMatch::Valued, kw_xd_mem),
    kw_custom("alphacut", KwMatch::Valued, kw_alphacut),
    kw_custom("alphafrac", KwMatch::Valued, kw_alphafrac),
    kw_flag_fn("alpharemove", &alpha_remove, 1, false, kw_alpharemove, KwMatch::Prefix),
    kw_flag_fn("noalpharemove", &alpha_remove, 0, true, kw_alpharemove, KwMatch::Prefix),
    kw_flag_fn("alphablend", &alpha_blend, 1, false, kw_alphablend, KwMatch::Prefix),
    kw_flag_fn("noalphablend", &alpha_blend, 0, true, kw_alphablend, KwMatch::Prefix),
    kw_flag_prefix("xwarppointer", &use_xwarppointer, 1, false,
                   "remote_cmd: turning on xwarppointer mode.\n"),
    kw_flag_prefix("xwarp", &use_xwarppointer, 1, false,
                   "remote_cmd: turning on xwarppointer mode.\n"),
    kw_flag_prefix("noxwarppointer", &use_xwarppointer, 0, true,
                   "remote_cmd: turning off xwarppointer mode.\n"),
    kw_flag_prefix("noxwarp", &use_xwarppointer, 0, true,
                   "remote_cmd: turning off xwarppointer mode.\n"),
    kw_flag_prefix("always_inject", &always_inject, 1, false,
                   "remote_cmd: turning on always_inject mode.\n"),
    kw_flag_prefix("noalways_inject", &always_inject, 0, true,
                   "remote_cmd: turning off always_inject mode.\n"),
    kw_str("buttonmap", &pointer_remap, KwMatch::Valued, "remote_cmd: setting -buttonmap to:\n\t'%s'\n",
           reload_button_map),
    kw_flag("dragging", &show_dragging, 1, false, "remote_cmd: enabling mouse dragging mode.\n"),
    kw_flag("nodragging", &show_dragging, 0, true, "remote_cmd: enabling mouse nodragging mode.\n"),
};

}  // namespace

// Points at the static table and counts its rows at compile time, so the table can grow without a
// change here.
const KeywordGroup cursor_keywords = {rows, sizeof rows / sizeof rows[0]};
