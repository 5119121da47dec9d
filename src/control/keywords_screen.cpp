// Remote-control keywords: actions on the screen and the viewers, the
// served window or area, and the colour and depth transformations.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "connections/connections.h"
#include "control/control.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/cursor.h"
#include "input/input.h"
#include "windows/windows.h"

namespace {

// ---- actions ---------------------------------------------------------------------------

void resend_cutbuffer(KeywordCall &) { resend_selection("cutbuffer"); }
void resend_clipboard(KeywordCall &) { resend_selection("clipboard"); }
void resend_primary(KeywordCall &) { resend_selection("primary"); }
// Answers both "blacken" and the bare word "zero". With a colon and a rectangle, "zero" has a
// second row in the table that leads to zero_rect.
void blacken(KeywordCall &) { push_black_screen(4); }
void refresh(KeywordCall &) { refresh_screen(1); }
void reset_fb(KeywordCall &) { do_new_fb(1); }

// "zero:X1,Y1,X2,Y2" blanks a rectangle; a negative X1 or X2 keeps the
// viewers from being told, which shows what a missed change looks like.
void zero_rect(KeywordCall &c) {
    int x1, y1, x2, y2;
    // All four numbers are required: "10,20,30" fills only three, so the request is dropped before
    // anything is drawn.
    if (sscanf(c.value, "%d,%d,%d,%d", &x1, &y1, &x2, &y2) != 4) return;
    rfbLog("zeroing rect: %s\n", c.value);
    bool mark = true;
    // The sign is a switch, not a position. "-10,20,-60,80" becomes the rectangle 10,20,60,80 with
    // marking off. One negative X is enough, but a 0 cannot carry the sign, and the Y values are
    // passed on as they were given.
    if (x1 < 0 || x2 < 0) {
        x1 = nabs(x1);
        x2 = nabs(x2);
        mark = false;
    }
    zero_fb(x1, y1, x2, y2);
    // Marking comes after the pixels are blanked, so an update prompted by it finds the new
    // contents.
    if (mark) mark_rect_as_modified(x1, y1, x2, y2, 0);
    push_sleep(4);
}

void damage_fb(KeywordCall &c) {
    int n;
    if (sscanf(c.value, "%d", &n) != 1) return;
    rfbLog("damaging client fb's for %d secs (by not marking rects.)\n", n);
    // Nothing is waited for here: the start time, in whole seconds, and the length are stored for
    // other code to act on. A later request overwrites both.
    damage_time = static_cast<double>(time(nullptr));
    damage_delay = n;
}

void close_viewers(KeywordCall &c) { close_clients(c.value); }

// The window operations need an X display; only the window choice is done.
void id_cmd(KeywordCall &c) {
    const char *cmd = c.value;
    if (!cmd || !*cmd) return;
    // Without a "win=" prefix the command applies to the window now served, which is 0 when there
    // is none.
    unsigned long win = static_cast<unsigned long>(subwin);
    if (!strncmp(cmd, "win=", 4)) {
        unsigned long w;
        // The number is cut out into its own string so that the scan does not see the command
        // behind it. For "win=0x1a:raise", num becomes "0x1a", win becomes 0x1a and cmd moves on
        // to "raise".
        std::string num = cmd + 4;
        size_t colon = num.find(':');
        if (colon != std::string::npos) num.resize(colon);
        if (!scan_hexdec(num.c_str(), &w)) {
            rfbLog("id_cmd: incorrect win= hex/dec number: %s\n", cmd);
            return;
        }
        // A number with no colon, such as "win=0x1a", scans well but names no command, so it is
        // logged and dropped.
        const char *rest = strchr(cmd, ':');
        if (!rest) {
            rfbLog("id_cmd: incorrect win=...: hex/dec number: %s\n", cmd);
            return;
        }
        win = w;
        cmd = rest + 1;
        rfbLog("id_cmd:%s set window id to 0x%lx\n", cmd, win);
    }
    if (win == 0) rfbLog("id_cmd:%s not in sub-window mode or no win=0xNNNN.\n", cmd);
}

// ---- served window ---------------------------------------------------------------------

void choose_window(KeywordCall &c, int shift) {
    // Shared by "id" with shift 0 and "sid" with shift 1; the flag picks the name used in the log
    // and is stored beside the window.
    const char *opt = shift ? "-sid" : "-id";
    if (c.query) {
        // Only the keyword that matches the current shift reports the window. After "sid:0x2a" is
        // accepted, a query for "sid" gives 0x2a and one for "id" gives 0x0.
        answer_value(c, fmt("0x%lx", rootshift == shift ? static_cast<unsigned long>(subwin) : 0UL));
        return;
    }
    unsigned long win = 0;
    // An empty value and "root" both mean window 0, the whole display, which needs no validity
    // check later on.
    if (!*c.value || !strcmp(c.value, "root")) {
        win = 0;
    } else if (!strcmp(c.value, "pick")) {
        // Picking is refused while safe_remote_only is set, and the test stands before the pick so
        // that it is not even started.
        if (safe_remote_only) {
            rfbLog("unsafe: '%s pick'\n", opt);
            return;
        }
        // A pick that yields 0 has to stop here, since 0 would go on as the choice of the root
        // window.
        if (!pick_windowid(&win) || win == 0) return;
    } else if (!scan_hexdec(c.value, &win)) {
        rfbLog("%s: skipping incorrect hex/dec number: %s\n", opt, c.value);
        return;
    }
    {
        // The check and both assignments share one hold of the lock, so subwin and rootshift
        // change together. An invalid window leaves both untouched. The lock is released before
        // the error return and before the framebuffer is rebuilt.
        pthread_mutex_lock(&x11Mutex);
        bool ok = win == 0 || valid_window(static_cast<Window>(win), nullptr, 0);
        if (ok) {
            subwin = static_cast<int>(win);
            rootshift = shift;
        }
        pthread_mutex_unlock(&x11Mutex);
        if (!ok) {
            rfbLog("skipping invalid sub-window: 0x%lx\n", win);
            return;
        }
    }
    check_black_fb();
    do_new_fb(1);
}

void kw_id(KeywordCall &c) { choose_window(c, 0); }
void kw_sid(KeywordCall &c) { choose_window(c, 1); }

// A clip of the same size moved inside the display only shifts the offsets;
// anything else rebuilds the framebuffer.
void kw_clip(KeywordCall &c) {
    if (c.query) {
        answer_value(c, clip_str ? clip_str : "");
        return;
    }
    bool moved_only = false;
    int w = 0, h = 0, x = 0, y = 0;
    if (clip_str) {
        free(clip_str);
        clip_str = nullptr;
        // Take a 1024x768 display with a 200x100 clip. "200x100+50+60" ends at 250 and 160, so it
        // fits and only moves. "200x100+900+60" would end at 1100, past 1024, and goes to the
        // rebuild. The parse must come first in the chain, as it fills in the numbers compared
        // after it.
        if (parse_geom(c.value, &w, &h, &x, &y, wdpy_x, wdpy_y) && w == cdpy_x && h == cdpy_y &&
            x >= 0 && y >= 0 && x + cdpy_x <= wdpy_x && y + cdpy_y <= wdpy_y) {
            moved_only = true;
        }
    }
    // The new text is stored before either way out, so queries and the rebuild both see it. It is
    // a private copy, which the next clip request frees. When no clip was set before, moved_only
    // stays false and the framebuffer is rebuilt.
    clip_str = strdup(c.value);
    if (moved_only) {
        coff_x = x;
        coff_y = y;
        return;
    }
    do_new_fb(1);
}

// ---- colour and depth ------------------------------------------------------------------

void new_fb_full(KeywordCall &) { do_new_fb(1); }
// Differs from new_fb_full only in the argument to do_new_fb; the table rows choose between the
// two as the step that follows a changed setting.
void new_fb_light(KeywordCall &) { do_new_fb(0); }
void black_then_new_fb(KeywordCall &) {
    check_black_fb();
    do_new_fb(0);
}
void rebuild_cursors(KeywordCall &) { setup_cursors_and_push(); }
// Relies on the caller having set c.changed; without it the framebuffer is left alone.
void if_changed_8bpp(KeywordCall &c) {
    if (c.changed) if_8bpp_do_new_fb();
}
void no_overlay_ext(KeywordCall &) { rfbLog("warning: overlay extension not present.\n"); }

// The request itself only writes to the log and leaves the overlay variable as it was, so a query
// afterwards gives the same number as before.
void kw_overlay(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", overlay));
        return;
    }
    rfbLog("remote_cmd: turning on -overlay mode.\n");
    rfbLog("skipping: overlay extension not present.\n");
}

void kw_8to24(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", cmap8to24));
        return;
    }
    // Overlay is cleared before the 8to24 flag is set, so the rebuild below does not run with both
    // modes on.
    if (overlay) {
        rfbLog("disabling -overlay in -8to24 mode.\n");
        overlay = 0;
    }
    rfbLog("remote_cmd: turning on -8to24 mode.\n");
    cmap8to24 = 1;
    do_new_fb(0);
}

void kw_8to24_opts(KeywordCall &c) {
    if (c.query) {
        answer_value(c, cmap8to24_str ? cmap8to24_str : "");
        return;
    }
    free(cmap8to24_str);
    cmap8to24_str = strdup(c.value);
    // The text is also the switch: a non-empty string turns the mode on and an empty one turns it
    // off. String and flag are both updated before the rebuild.
    cmap8to24 = *c.value ? 1 : 0;
    rfbLog("remote_cmd: set cmap8to24_str to: %s\n", cmap8to24_str);
    do_new_fb(0);
}

// No visual is ever chosen for the 24-to-32 transformation in this system,
// so there is none to drop.
void kw_no24to32(KeywordCall &c) {
    if (c.query) {
        // The answer is the opposite of the stored flag: xform24to32 at 0 gives "1", meaning that
        // "no24to32" is in force.
        answer_value(c, fmt("%d", !xform24to32));
        return;
    }
    rfbLog("remote_cmd: turning off -24to32 mode.\n");
    xform24to32 = 0;
    do_new_fb(1);
}

// "zero" has two rows that differ in match kind and handler, one for the bare word and one for the
// colon form, so both must keep their kinds. The overlay cursor names are spelled in several ways
// but all write the one variable overlay_cursor, to 1 or to 0.
const RemoteKeyword rows[] = {
    kw_action("resend_cutbuffer", resend_cutbuffer),
    kw_action("resend_clipboard", resend_clipboard),
    kw_action("resend_primary", resend_primary),
    kw_action("blacken", blacken),
    kw_action("zero", blacken),
    kw_action("refresh", refresh),
    kw_action("reset", reset_fb),
    kw_action("zero", zero_rect, KwMatch::Colon),
    kw_action("damagefb", damage_fb, KwMatch::Colon),
    kw_action("close", close_viewers, KwMatch::Valued),
    kw_action("disconnect", close_viewers, KwMatch::Valued),
    kw_action("id_cmd", id_cmd, KwMatch::Valued),

    kw_custom("id", KwMatch::Valued, kw_id),
    kw_custom("sid", KwMatch::Valued, kw_sid),
    [] { RemoteKeyword r = kw_flag("waitmapped", &subwin_wait_mapped, 1, false);
         // The lambda is called on the spot, so the table holds the finished row. It exists to
         // replace the match kind that kw_flag filled in.
         r.match = KwMatch::Prefix; return r; }(),
    [] { RemoteKeyword r = kw_flag("nowaitmapped", &subwin_wait_mapped, 0, true);
         r.match = KwMatch::Prefix; return r; }(),
    kw_custom("clip", KwMatch::WordValued, kw_clip),

    kw_flag("flashcmap", &flash_cmap, 1, false, "remote_cmd: turning on flashcmap mode.\n"),
    kw_flag("noflashcmap", &flash_cmap, 0, true, "remote_cmd: turning off flashcmap mode.\n"),
    kw_int("shiftcmap", &shift_cmap, "remote_cmd: set -shiftcmap %d\n", new_fb_full),
    kw_flag("truecolor", &force_indexed_color, 0, true,
            "remote_cmd: turning off notruecolor mode.\n", if_changed_8bpp),
    kw_flag("notruecolor", &force_indexed_color, 1, false,
            "remote_cmd: turning on notruecolor mode.\n", if_changed_8bpp),
    kw_custom("overlay", KwMatch::Word, kw_overlay),
    kw_flag("nooverlay", &overlay, 0, true, "remote_cmd: turning off overlay mode\n",
            no_overlay_ext),
    kw_flag("overlay_cursor", &overlay_cursor, 1, false,
            "remote_cmd: turning on overlay_cursor mode.\n", no_overlay_ext),
    kw_flag("overlay_yescursor", &overlay_cursor, 1, false,
            "remote_cmd: turning on overlay_cursor mode.\n", no_overlay_ext),
    kw_flag("nooverlay_nocursor", &overlay_cursor, 1, false,
            "remote_cmd: turning on overlay_cursor mode.\n", no_overlay_ext),
    kw_flag("nooverlay_cursor", &overlay_cursor, 0, true,
            "remote_cmd: turning off overlay_cursor mode\n", no_overlay_ext),
    kw_flag("nooverlay_yescursor", &overlay_cursor, 0, true,
            "remote_cmd: turning off overlay_cursor mode\n", no_overlay_ext),
    kw_flag("overlay_nocursor", &overlay_cursor, 0, true,
            "remote_cmd: turning off overlay_cursor mode\n", no_overlay_ext),
    kw_custom("8to24", KwMatch::Word, kw_8to24),
    kw_flag("no8to24", &cmap8to24, 0, true, "remote_cmd: turning off -8to24 mode.\n",
            new_fb_light),
    kw_custom("8to24_opts", KwMatch::Valued, kw_8to24_opts),
    kw_flag("24to32", &xform24to32, 1, false, "remote_cmd: turning on -24to32 mode.\n",
            new_fb_full),
    kw_custom("no24to32", KwMatch::Word, kw_no24to32),
    kw_str("visual", &visual_str, KwMatch::Valued, nullptr, new_fb_light),
    kw_str("scale", &scale_str, KwMatch::WordValued, nullptr, black_then_new_fb),
    kw_str("scale_cursor", &scale_cursor_str, KwMatch::WordValued, nullptr, rebuild_cursors,
           true),
};

}  // namespace

// The count follows the array, so new rows are picked up by themselves.
const KeywordGroup screen_keywords = {rows, sizeof rows / sizeof rows[0]};
