// Remote-control keywords: the client-side cache, the wireframe outline of
// moved windows, scroll detection, -fixscreen and the RECORD switches.

#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "control/keyword_rows.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/fixscreen.h"
#include "framebuffer/framebuffer.h"
#include "windows/windows.h"

namespace {

// ---- client-side cache ---------------------------------------------------------------------

// A viewer learns the framebuffer's height in 16 bits, and the table of the
// bands' free regions has room for this many bands.
constexpr int kServedHeightMax = 32767;
// An even number, so it passes through the rounding in largest_fitting_cache unchanged.
constexpr int kCacheBandsMax = 62;

// The largest even cache size whose bands, with the screen and the
// background band, fit under both limits for a screen of rows rows.
int largest_fitting_cache(int rows) {
    // The band limit is the starting point, and the whole answer when rows is not positive and no
    // height can be worked out.
    int fit = kCacheBandsMax;
    if (rows > 0) {
        // The screen itself takes one share of the height, and the background band one more while
        // ncache_xrootpmap is on.
        int extra = 1 + (ncache_xrootpmap ? 1 : 0);
        // With 1080 rows and the background band, 32767 / 1080 is 30, less 2 leaves 28 bands, and
        // 30 x 1080 = 32400 stays under the limit. Without that band the result is 29, which the
        // rounding below brings to 28 again.
        int by_height = kServedHeightMax / rows - extra;
        if (by_height < fit) fit = by_height;
    }
    // Rounds down, since rounding up could pass a limit. On a very tall screen fit can be negative
    // here, and the return turns that into 0, no cache.
    if (fit % 2) fit--;
    return fit < 0 ? 0 : fit;
}

// Follow-up of the root-pixmap words. A request that changes nothing does not cost a new
// framebuffer.
void rebuild_if_changed(KeywordCall &c) {
    if (c.changed) do_new_fb(1);
}

// Root-pixmap caching waits for the cache's save-under images; until they
// exist the request only says what it would do.
void kw_ncache_reset_rootpixmap(KeywordCall &c) {
    if (c.query) {
        // The answer is inverted: 1 while root-pixmap caching is off, 0 while it is on.
        answer_value(c, fmt("%d", !ncache_xrootpmap));
        return;
    }
    if (ncache_xrootpmap) rfbLog("remote_cmd: resetting root pixmap.\n");
}

// The two settings run in opposite directions: keeping animations (row value 1) passes 0 to
// kde_no_animate, and dropping them passes 1.
void animations_follow(KeywordCall &c) { kde_no_animate(c.row.int_value ? 0 : 1); }

void kw_ncache_pad(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ncache_pad));
        return;
    }
    int n = atoi(c.value);
    rfbLog("remote_cmd: setting ncache_pad %d to: %d\n", ncache_pad, n);
    // Just stores the number; no framebuffer is rebuilt here, unlike in kw_ncache_size.
    ncache_pad = n;
}

void kw_ncache(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ncache));
        return;
    }
    // This word carries no number, so the size comes from ncache0. It is stored without the
    // fitting and the rebuild that kw_ncache_size does.
    ncache = ncache0;
    rfbLog("remote_cmd: set ncache %d\n", ncache);
}

// The cache comes in pairs of bands, so an odd size is raised by one; a
// size whose framebuffer a viewer could not be told, or whose bands the
// region table cannot hold, is cut to the largest that fits.
void kw_ncache_size(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ncache));
        return;
    }
    int n = atoi(c.value);
    // A negative size is dropped without a log line. Text that is not a number reads as 0 and so
    // asks for no cache.
    if (n < 0) return;
    // Raised before the comparison, so asking for 9 while the size is 10 counts as no change and
    // returns.
    if (n % 2) n++;
    if (n == ncache) return;
    int fit = largest_fitting_cache(dpy_y);
    if (n > fit) {
        rfbLog("remote_cmd: ncache %d does not fit; using %d.\n", n, fit);
        n = fit;
        // Cutting may land on the size already in use: with ncache at 28 and room for 28, a
        // request for 40 ends here instead of rebuilding the same framebuffer.
        if (n == ncache) return;
    }
    rfbLog("remote_cmd: setting ncache %d to: %d\n", ncache, n);
    // Stored before do_new_fb, so that whatever the rebuild reads from ncache is the new size.
    ncache = n;
    do_new_fb(1);
    // Skipped while no viewer is connected.
    if (client_count) check_ncache(1, 0);
}

// ---- wireframe ---------------------------------------------------------------------------------

void set_wireframe_string(const char *s) {
    // An empty value keeps the present parameters and just turns the outline on. Other text
    // replaces the old string, which must be malloc memory because it is freed here, and is parsed
    // only once it is in place.
    if (*s) {
        free(wireframe_str);
        wireframe_str = strdup(s);
        parse_wireframe();
    }
    rfbLog("remote_cmd: enabling -wireframe mode.\n");
    wireframe = 1;
}

void kw_wireframe_mode(KeywordCall &c) {
    if (c.query) {
        // This word answers with the parameter text, or the built-in one while none is set;
        // kw_wireframe_colon answers with the on/off state instead.
        answer_value(c, wireframe_str ? wireframe_str : wireframe_builtin);
        return;
    }
    set_wireframe_string(c.value);
}

// "wireframe:" and "wf:" answer whether the outline is on, after the item's ":".
void kw_wireframe_colon(KeywordCall &c) {
    if (c.query) {
        // Keeps the item up to and including its colon, so "wf:" is answered as "ans=wf:1" while
        // the outline is on. The strchr result is used unchecked: this handler belongs only on
        // rows matched with KwMatch::Colon.
        std::string cut(c.item, static_cast<size_t>(strchr(c.item, ':') - c.item) + 1);
        c.reply = "ans=" + cut + fmt("%d", wireframe);
        return;
    }
    set_wireframe_string(c.value);
}

// Called after the mode has been set, so the log shows the mode now in force rather than the text
// that was asked for. A null mode is logged as an empty string.
void log_wirecopyrect() {
    rfbLog("remote_cmd: changed -wirecopyrect mode to: %s\n",
           wireframe_copyrect ? wireframe_copyrect : "");
}

void kw_wirecopyrect(KeywordCall &c) {
    if (c.query) {
        answer_value(c, wireframe_copyrect ? wireframe_copyrect : "");
        return;
    }
    set_wirecopyrect_mode(c.value);
    log_wirecopyrect();
    got_wirecopyrect = 1;
}

void kw_nowirecopyrect(KeywordCall &c) {
    if (c.query) {
        // Even for this "no" word the answer is the name of the mode, not 0 or 1.
        answer_value(c, wireframe_copyrect ? wireframe_copyrect : "");
        return;
    }
    set_wirecopyrect_mode("never");
    log_wirecopyrect();
}

// ---- scroll detection ----------------------------------------------------------------------

// The list settings: a new text replaces the old and the lists built from
// it are rebuilt; a query shows the built-in list while none is set.
struct ScrollList {
    // Compared with the word of the keyword row, so the two spellings must be identical.
    const char *word;
    // Address of the global string, so that one handler can replace any of them. The string is
    // null or malloc memory, since the handler frees it.
    char **setting;
    const char *const *fallback;   // nullptr: no built-in list
    // Used as a format string with the new text as its one argument, so it needs exactly one %s.
    const char *log;
    // Called once *setting holds the new text.
    void (*rebuild)();
};

const char *const *no_fallback = nullptr;

// scr_skip and scr_inc share one rebuild function. A new list needs an entry here as well as a
// scroll_list_row in the keyword table.
const ScrollList scroll_lists[] = {
    {"scr_skip", &scroll_skip_str, &scroll_skip_str0, "remote_cmd: changed -scr_skip to: %s\n",
     initialize_scroll_matches},
    {"scr_inc", &scroll_good_str, &scroll_good_str0, "remote_cmd: changed -scr_inc to: %s\n",
     initialize_scroll_matches},
    {"scr_keys", &scroll_key_list_str, no_fallback, "remote_cmd: changed -scr_keys to: %s\n",
     initialize_scroll_keys},
    {"scr_term", &scroll_term_str, &scroll_term_str0, "remote_cmd: changed -scr_term to: %s\n",
     initialize_scroll_term},
    {"scr_keyrepeat", &max_keyrepeat_str, &max_keyrepeat_str0,
     "remote_cmd: changed -scr_keyrepeat to: %s\n", initialize_max_keyrepeat},
};

// Serves all the list words: the row's word picks the entry, and the entry supplies the string,
// the log text and the rebuild function.
void kw_scroll_list(KeywordCall &c) {
    const ScrollList *list = nullptr;
    for (const ScrollList &l : scroll_lists) {
        if (!strcmp(l.word, c.row.word)) list = &l;
    }
    // A word with a keyword row but no entry in scroll_lists is ignored, command and query alike.
    if (!list) return;
    if (c.query) {
        const char *v = *list->setting;
        // An empty string counts as unset, so it too is answered with the built-in list. scr_keys
        // has none, and its answer is then empty.
        if ((!v || !*v) && list->fallback) v = *list->fallback;
        answer_value(c, v ? v : "");
        return;
    }
    // Freeing null does nothing, so the first change needs no special case.
    free(*list->setting);
    *list->setting = strdup(c.value);
    rfbLog(list->log, *list->setting);
    // Comes last because the lists are built from the text just stored.
    list->rebuild();
}

void kw_scr_parms(KeywordCall &c) {
    if (c.query) {
        answer_value(c, scroll_copyrect_str ? scroll_copyrect_str : scroll_parms_builtin);
        return;
    }
    // An empty value leaves the mode and the parameters alone; the log line and the
    // got_scrollcopyrect mark below still follow.
    if (*c.value) {
        free(scroll_copyrect_str);
        // Giving parameters also switches scroll detection to "always", whatever the mode was
        // before.
        set_scrollcopyrect_mode("always");
        scroll_copyrect_str = strdup(c.value);
        // Has to follow the strdup, so that the new text is the one parsed.
        parse_scroll_copyrect();
    }
    rfbLog("remote_cmd: set -scr_parms %s.\n", scroll_copyrect_str ? scroll_copyrect_str : "");
    got_scrollcopyrect = 1;
}

void log_scrollcopyrect() {
    rfbLog("remote_cmd: changed -scrollcopyrect mode to: %s\n",
           scroll_copyrect ? scroll_copyrect : "");
}

void kw_scrollcopyrect(KeywordCall &c) {
    if (c.query) {
        answer_value(c, scroll_copyrect ? scroll_copyrect : "");
        return;
    }
    set_scrollcopyrect_mode(c.value);
    log_scrollcopyrect();
    got_scrollcopyrect = 1;
}

void kw_noscrollcopyrect(KeywordCall &c) {
    if (c.query) {
        answer_value(c, scroll_copyrect ? scroll_copyrect : "");
        return;
    }
    // Turning detection off is a mode of its own, so a later query answers with the mode text and
    // not with 0.
    set_scrollcopyrect_mode("never");
    log_scrollcopyrect();
}

// Follow-up of the "fixscreen" row, so that a new text takes effect without a restart.
void refix_screen(KeywordCall &) { parse_fixscreen(); }

void record_follows(KeywordCall &c) {
    if (!c.changed) return;
    // The flag is a negative: noxrecord at 1 shuts RECORD down and at 0 starts it. The c.changed
    // test above keeps a repeated word from starting or stopping it twice.
    if (noxrecord) shutdown_xrecord();
    else initialize_xrecord();
}

void kw_reset_record(KeywordCall &) {
    // Tests use_xrecord, not the noxrecord flag that the keywords set; while it is 0 the request
    // is logged and nothing is reset.
    if (!use_xrecord) {
        rfbLog("RECORD is disabled, not resetting.\n");
        return;
    }
    rfbLog("resetting RECORD\n");
    check_xrecord_reset(1);
}

// The word passed here must also be in scroll_lists, because kw_scroll_list finds its settings by
// that word.
RemoteKeyword scroll_list_row(const char *word) {
    return kw_custom(word, KwMatch::Valued, kw_scroll_list);
}

// Several words are negatives of their variable, so their values look reversed:
// ncache_no_moveraise stores 0 in ncache_wf_raises, and xrecord stores 0 in noxrecord. "wireframe"
// and "wf" each have two rows, a colon form that takes parameters and a bare word that just sets
// the flag.
const RemoteKeyword rows[] = {
    kw_flag_logged("ncache_cr", &ncache_copyrect, 1, false, "remote_cmd: set -ncache_cr %d\n"),
    kw_flag_logged("noncache_cr", &ncache_copyrect, 0, true,
                   "remote_cmd: disabled -ncache_cr %d\n"),
    kw_flag("ncache_no_moveraise", &ncache_wf_raises, 0, true,
            "remote_cmd: set -ncache_no_moveraise\n"),
    kw_flag("noncache_no_moveraise", &ncache_wf_raises, 1, false,
            "remote_cmd: disabled -ncache_no_moveraise\n"),
    kw_flag("ncache_no_dtchange", &ncache_dt_change, 0, true,
            "remote_cmd: set -ncache_no_dt_change\n"),
    kw_flag("noncache_no_dtchange", &ncache_dt_change, 1, false,
            "remote_cmd: disabled -ncache_no_dt_change\n"),
    kw_flag("ncache_no_rootpixmap", &ncache_xrootpmap, 0, true,
            "remote_cmd: set -ncache_no_rootpixmap\n", rebuild_if_changed),
    kw_flag("noncache_no_rootpixmap", &ncache_xrootpmap, 1, false,
            "remote_cmd: disabled -ncache_no_rootpixmap\n", rebuild_if_changed),
    kw_custom("ncache_reset_rootpixmap", KwMatch::Word, kw_ncache_reset_rootpixmap),
    kw_custom("ncrp", KwMatch::Word, kw_ncache_reset_rootpixmap),
    kw_flag("ncache_keep_anims", &ncache_keep_anims, 1, false,
            "remote_cmd: set -ncache_keep_anims\n", animations_follow),
    kw_flag("noncache_keep_anims", &ncache_keep_anims, 0, true,
            "remote_cmd: disabled -ncache_keep_anims\n", animations_follow),
    kw_flag("ncache_old_wm", &ncache_old_wm, 1, false, "remote_cmd: set -ncache_old_wm\n"),
    kw_flag("noncache_old_wm", &ncache_old_wm, 0, true, "remote_cmd: disabled -ncache_old_wm\n"),
    kw_custom("ncache_pad", KwMatch::Valued, kw_ncache_pad),
    kw_custom("ncache", KwMatch::Word, kw_ncache),
    kw_flag_logged("noncache", &ncache, 0, true, "remote_cmd: disabled ncache %d\n"),
    kw_custom("ncache_size", KwMatch::Valued, kw_ncache_size),
    kw_flag("debug_ncache", &ncdb, 1, false, "remote_cmd: enabled debug_ncache\n"),
    kw_flag("nodebug_ncache", &ncdb, 0, true, "remote_cmd: disabled debug_ncache\n"),

    kw_custom("wireframe_mode", KwMatch::Valued, kw_wireframe_mode),
    kw_custom("wireframe", KwMatch::Colon, kw_wireframe_colon),
    kw_custom("wf", KwMatch::Colon, kw_wireframe_colon),
    kw_flag("wireframe", &wireframe, 1, false, "remote_cmd: enabling -wireframe mode.\n"),
    kw_flag("wf", &wireframe, 1, false, "remote_cmd: enabling -wireframe mode.\n"),
    kw_flag("nowireframe", &wireframe, 0, true, "remote_cmd: enabling -nowireframe mode.\n"),
    kw_flag("nowf", &wireframe, 0, true, "remote_cmd: enabling -nowireframe mode.\n"),
    kw_flag("wireframelocal", &wireframe_local, 1, false,
            "remote_cmd: enabling -wireframelocal mode.\n"),
    kw_flag("wfl", &wireframe_local, 1, false, "remote_cmd: enabling -wireframelocal mode.\n"),
    kw_flag("nowireframelocal", &wireframe_local, 0, true,
            "remote_cmd: enabling -nowireframelocal mode.\n"),
    kw_flag("nowfl", &wireframe_local, 0, true, "remote_cmd: enabling -nowireframelocal mode.\n"),
    kw_custom("wirecopyrect", KwMatch::Valued, kw_wirecopyrect),
    kw_custom("wcr", KwMatch::Valued, kw_wirecopyrect),
    kw_custom("nowirecopyrect", KwMatch::Word, kw_nowirecopyrect),
    kw_custom("nowcr", KwMatch::Word, kw_nowirecopyrect),

    kw_int("scr_area", &scrollcopyrect_min_area, "remote_cmd: changed -scr_area to: %d\n"),
    scroll_list_row("scr_skip"),
    scroll_list_row("scr_inc"),
    scroll_list_row("scr_keys"),
    scroll_list_row("scr_term"),
    scroll_list_row("scr_keyrepeat"),
    kw_custom("scr_parms", KwMatch::Valued, kw_scr_parms),
    kw_custom("scrollcopyrect", KwMatch::Valued, kw_scrollcopyrect),
    kw_custom("scr", KwMatch::WordValued, kw_scrollcopyrect),
    kw_custom("noscrollcopyrect", KwMatch::Word, kw_noscrollcopyrect),
    kw_custom("noscr", KwMatch::Word, kw_noscrollcopyrect),
    kw_str("fixscreen", &screen_fixup_str, KwMatch::Valued, "remote_cmd: set -fixscreen %s.\n",
           refix_screen),
    kw_flag_logged("noxrecord", &noxrecord, 1, false, "set noxrecord to: %d\n", record_follows),
    kw_flag_logged("xrecord", &noxrecord, 0, true, "set noxrecord to: %d\n", record_follows),
    kw_action("reset_record", kw_reset_record),
};

}  // namespace

// The count follows the array, so a row added above is included without a change here.
const KeywordGroup motion_keywords = {rows, sizeof rows / sizeof rows[0]};
