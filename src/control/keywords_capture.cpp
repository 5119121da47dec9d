// Remote-control keywords: how the screen is read (shared memory, byte
// order, tile copying), the solid background, blackouts, Xinerama, XTRAP
// and RANDR, rotation and padding, quiet logging, and the keyboard
// settings (modifier tweak, lock keys, skipped keycodes, sloppy keys,
// duplicate events, added keysyms, clearing held keys).

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "control/control.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/fb_modes.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/overlay_power.h"
#include "input/input.h"
#include "platform/settings.h"
#include "platform/x11_layer.h"

namespace {

// Answers and carries out the remote keywords for screen reading, background, blackouts, rotation
// and keyboard handling while the server runs. The row table pairs a word either with a setting,
// which the generic row stores before an optional follow-up, or with a handler here. Handlers of
// words that have a setting answer a query and return before changing anything. On a command they
// store the new value in a global the rest of the server shares, then call the routine that
// rebuilds what depends on it, so the store has to come before that call.
bool raw_fb_in_use() { return raw_fb != nullptr || raw_fb_str != nullptr; }
// The solid background is painted or taken away only while this is true; with nobody connected the
// handlers just store the setting.
bool viewers_connected() { return client_count > 0; }
// A std::string may not be built from a null pointer, so an unset setting becomes empty text. The
// result is a copy and stays valid after the setting itself is freed, which kw_blackout relies on.
std::string text_of(const char *s) { return s ? s : ""; }

// The keyboard clearing calls reach the display, which the poller's
// thread also uses under -threads.
struct DisplayLock {
    // Read once, before the constructor body runs, so the destructor unlocks exactly when the
    // constructor locked, even if use_threads changes in between.
    bool held = use_threads != 0;
    DisplayLock() { if (held) pthread_mutex_lock(&x11Mutex); }
    ~DisplayLock() { if (held) pthread_mutex_unlock(&x11Mutex); }
    // A copy would unlock the mutex a second time when it goes out of scope.
    DisplayLock(const DisplayLock &) = delete;
    DisplayLock &operator=(const DisplayLock &) = delete;
};

// ---- reading the screen ---------------------------------------------------------------

void kw_shm(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", using_shm));
        return;
    }
    // Kept for the comparison at the end, because the raw source step below can change using_shm
    // again.
    int before = using_shm;
    rfbLog("remote_cmd: turning off noshm mode.\n");
    using_shm = 1;
    // A raw source may not read through shared memory and turns it off again.
    if (raw_fb_in_use()) set_raw_fb_params(0);
    // Compares the final value, not the one requested: if it was 0, became 1 and the raw source
    // put it back to 0, nothing changed and the framebuffer is not rebuilt.
    if (using_shm != before) do_new_fb(1);
    else rfbLog(" already in shm mode.\n");
}

void kw_noshm(KeywordCall &c) {
    if (c.query) {
        // The negative word answers the opposite of the setting, so with using_shm at 0 the reply
        // is 1.
        answer_value(c, fmt("%d", !using_shm));
        return;
    }
    int before = using_shm;
    rfbLog("remote_cmd: turning on noshm mode.\n");
    using_shm = 0;
    // The new value is known to be 0 here, so a nonzero old value is enough to show a change.
    if (before) do_new_fb(1);
    else rfbLog(" already in noshm mode.\n");
}

void after_flipbyteorder(KeywordCall &c) {
    // Repeating the word that is already in force must not cost a framebuffer rebuild.
    if (!c.changed) return;
    // The flag has already been stored by the row. Only the rebuild is left out when shared memory
    // is in use without the 24 to 32 bit transformation.
    if (using_shm && !xform24to32) rfbLog("  using shm, not resetting fb\n");
    else do_new_fb(1);
}

void kw_noonetile(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !single_copytile));
        return;
    }
    rfbLog("remote_cmd: disable -onetile mode.\n");
    // This test only adds a log line. With tile_shm_count=1 and ntiles_x=40 the message appears,
    // and single_copytile is still cleared below.
    if (tile_shm_count < ntiles_x) {
        rfbLog(" this has no effect: tile_shm_count=%d ntiles_x=%d\n", tile_shm_count, ntiles_x);
    }
    single_copytile = 0;
}

// ---- solid background and blackouts ---------------------------------------------------

void kw_solid_color(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(solid_str));
        return;
    }
    // An empty value selects solid_default, or empty text if that is unset too. The temporary
    // string lives until the end of this statement, long enough for strdup to copy it.
    char *fresh = strdup(*c.value ? c.value : text_of(solid_default).c_str());
    rfbLog("remote_cmd: solid %s -> %s\n", text_of(solid_str).c_str(), fresh);
    // Has to be worked out before the old text is freed. An unset colour counts as changed.
    bool changed = !solid_str || strcmp(solid_str, fresh) != 0;
    // The global is pointed at the new text before the old one is freed, so it does not name freed
    // memory in between.
    char *gone = solid_str;
    solid_str = fresh;
    free(gone);
    use_solid_bg = 1;
    // Comes after use_solid_bg is set, so the adjustments for a raw source have the last word. The
    // macOS console is exempt.
    if (raw_fb_in_use() && !macosx_console) set_raw_fb_params(0);
    if (changed && viewers_connected()) solid_bg(0);
}

void kw_solid(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", use_solid_bg));
        return;
    }
    int before = use_solid_bg;
    rfbLog("remote_cmd: enable -solid mode\n");
    // Filled in only when no colour is set, so a colour given earlier by solid_color survives a
    // nosolid and solid pair.
    if (!solid_str) solid_str = strdup(text_of(solid_default).c_str());
    use_solid_bg = 1;
    if (raw_fb_in_use() && !macosx_console) set_raw_fb_params(0);
    // The old value is tested so that a repeated "solid" does not paint the background again.
    if (viewers_connected() && !before) solid_bg(0);
}

void kw_nosolid(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !use_solid_bg));
        return;
    }
    int before = use_solid_bg;
    rfbLog("remote_cmd: disable -solid mode\n");
    use_solid_bg = 0;
    // The argument is 1 here and 0 where the background is turned on. solid_str is kept, so a
    // later "solid" returns to the same colour.
    if (viewers_connected() && before) solid_bg(1);
}

void kw_blackout(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(blackout_str));
        return;
    }
    // A copy that outlives the free below; it is needed afterwards for the comparison and for the
    // "from" log line.
    std::string old = text_of(blackout_str);
    // The edits split their list in place: they work on a copy, and the
    // list in use is replaced only by the finished one.
    std::string work = old;
    const char *list = c.value;
    char *fresh;
    // "+item" adds to the list, "-item" removes from it, and text without a sign replaces it
    // whole. Each branch must yield a heap string, because the next change passes it to free.
    if (*list == '+') fresh = add_item(&work[0], list + 1);
    else if (*list == '-') fresh = delete_item(&work[0], list + 1);
    else fresh = strdup(list);
    char *gone = blackout_str;
    blackout_str = fresh;
    free(gone);
    // An edit that leaves the text the same, such as setting the current list again, skips the new
    // layout.
    if (old == blackout_str) return;
    rfbLog("remote_cmd: changing -blackout\n");
    rfbLog(" from: %s\n", old.c_str());
    rfbLog(" to:   %s\n", blackout_str);
    // Blackouts and Xinerama are set up by one call, which is why the xinerama words use it as
    // their follow-up too.
    initialize_blackouts_and_xinerama();
}

void after_xinerama(KeywordCall &) { initialize_blackouts_and_xinerama(); }

// ---- XTRAP and RANDR (neither extension exists here) ---------------------------------

void set_xtrap(KeywordCall &c, int on) {
    // The argument on tells the two words apart: with xtrap_input at 1, "xtrap" answers 1 and
    // "noxtrap" answers 0.
    if (c.query) {
        answer_value(c, fmt("%d", on ? xtrap_input : !xtrap_input));
        return;
    }
    rfbLog(on ? "remote_cmd: enable xtrap input mode.(if applicable).\n"
              : "remote_cmd: disable xtrap input mode.(if applicable).\n");
    if (xtrap_input == on) return;
    xtrap_input = on;
    // Called only when the mode really flips, and after the new mode is stored.
    disable_grabserver(nullptr, 1);
}
void kw_xtrap(KeywordCall &c) { set_xtrap(c, 1); }
void kw_noxtrap(KeywordCall &c) { set_xtrap(c, 0); }

void kw_xrandr(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", xrandr));
        return;
    }
    // The command changes no setting, so a query gives the same answer before and after it.
    rfbLog("remote_cmd: XRANDR ext. not present.\n");
}

void kw_noxrandr(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !xrandr));
        return;
    }
    xrandr = 0;
    xrandr_maybe = 0;
    rfbLog("remote_cmd: XRANDR ext. not present.\n");
}

void kw_xrandr_mode(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(xrandr_mode));
        return;
    }
    const char *mode = c.value;
    // "none" clears the two flags but keeps the mode text, so a query still answers the last mode
    // that was accepted.
    if (!strcmp(mode, "none")) {
        xrandr = 0;
        xrandr_maybe = 0;
    } else if (known_xrandr_mode(mode)) {
        char *gone = xrandr_mode;
        xrandr_mode = strdup(mode);
        free(gone);
        xrandr = 1;
    } else {
        rfbLog("skipping unknown xrandr mode: %s\n", mode);
        // An unknown mode leaves the flags and the stored mode as they were.
        return;
    }
    rfbLog("remote_cmd: XRANDR ext. not present.\n");
}

// ---- rotation and padding ------------------------------------------------------------

void after_rotate(KeywordCall &) { do_new_fb(0); }

void kw_padgeom(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(pad_geometry));
        return;
    }
    const char *g = c.value;
    // These three values are commands, not geometries: they apply what an earlier padgeom stored.
    // Any other text is only stored, so a new size takes two calls, first the geometry and then
    // "do".
    if (!strcmp(g, "force") || !strcmp(g, "do") || !strcmp(g, "go")) {
        rfbLog("remote_cmd: invoking install_padded_fb()\n");
        install_padded_fb(pad_geometry);
        return;
    }
    char *gone = pad_geometry;
    pad_geometry = strdup(g);
    free(gone);
    rfbLog("remote_cmd: set padgeom to: %s\n", pad_geometry);
}

// ---- keyboard ------------------------------------------------------------------------

void kw_modtweak(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", use_modifier_tweak));
        return;
    }
    rfbLog("remote_cmd: enabling -modtweak mode.\n");
    // The setup runs only on the change from off to on, with the flag already set.
    if (!use_modifier_tweak) {
        use_modifier_tweak = 1;
        initialize_modtweak();
    }
    use_modifier_tweak = 1;
}

void kw_nomodtweak(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !use_modifier_tweak));
        return;
    }
    rfbLog("remote_cmd: enabling -nomodtweak mode.\n");
    // Records that the mode was turned off on request, apart from the flag itself. Turning
    // modtweak on again does not clear it.
    got_nomodtweak = 1;
    use_modifier_tweak = 0;
}

void kw_xkb(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", use_xkb_modtweak));
        return;
    }
    rfbLog("remote_cmd: cannot enable -xkb modtweak mode (not supported on X display)\n");
}

void kw_noxkb(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", !use_xkb_modtweak));
        return;
    }
    rfbLog("remote_cmd: cannot disable -xkb modtweak mode (not supported on X display)\n");
}

void kw_skip_keycodes(KeywordCall &c) {
    if (c.query) {
        answer_value(c, text_of(skip_keycodes));
        return;
    }
    rfbLog("remote_cmd: setting xkb -skip_keycodes to:\n\t'%s'\n", c.value);
    rfbLog("remote_cmd: warning xkb not present\n");
    char *gone = skip_keycodes;
    skip_keycodes = strdup(c.value);
    free(gone);
    // Must follow the swap above, so that the setup runs with the new list in place.
    initialize_modtweak();
}

// Each command raises the level once more, as each -sloppy_keys does.
void kw_sloppy_keys(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", sloppy_keys));
        return;
    }
    sloppy_keys++;
    rfbLog("remote_cmd: set sloppy_keys to: %d\n", sloppy_keys);
}

void kw_nosloppy_keys(KeywordCall &c) {
    if (c.query) {
        // Any level above zero counts as on: at level 3 this answers 0, and at level 0 it answers
        // 1.
        answer_value(c, fmt("%d", !sloppy_keys));
        return;
    }
    sloppy_keys = 0;
    rfbLog("remote_cmd: set sloppy_keys to: %d\n", sloppy_keys);
}

// clear_mods holds one mode of three (1 modifiers, 2 keys, 3 keys and
// locks); each word asks whether its own mode is the one set.
struct ClearMode {
    const char *word;
    int mode;       // the value the word stands for
    bool negative;  // the "no" word: answers 1 when another mode is set
    const char *log;
};

// Each row that uses kw_clear_mode needs an entry here with the same word; without one the handler
// returns with no action and no answer.
const ClearMode clear_modes[] = {
    {"clear_mods", 1, false, "remote_cmd: enabling -clear_mods mode.\n"},
    {"noclear_mods", 1, true, "remote_cmd: disabling -clear_mods mode.\n"},
    {"clear_keys", 2, false, "remote_cmd: enabling -clear_keys mode.\n"},
    {"noclear_keys", 2, true, "remote_cmd: disabling -clear_keys mode.\n"},
    {"clear_all", 3, false, "remote_cmd: doing clear_all action.\n"},
};

void kw_clear_mode(KeywordCall &c) {
    const ClearMode *m = nullptr;
    for (const ClearMode &k : clear_modes) {
        // Compares the row's own word, which is how five rows can share one handler.
        if (!strcmp(k.word, c.row.word)) m = &k;
    }
    if (!m) return;
    if (c.query) {
        // With clear_mods at 2, "clear_keys" and "noclear_mods" answer 1, while "clear_mods",
        // "noclear_keys" and "clear_all" answer 0.
        bool is = clear_mods == m->mode;
        answer_value(c, fmt("%d", (m->negative ? !is : is) ? 1 : 0));
        return;
    }
    rfbLog("%s", m->log);
    // The setting holds a single mode, so either negative word puts it to 0, whichever mode was
    // set before.
    clear_mods = m->negative ? 0 : m->mode;
    if (m->negative) return;
    // Taken only when there is something to clear, and held until the function returns, so
    // clearing keys and then locks happens under one lock.
    DisplayLock lock;
    switch (m->mode) {
    case 1: clear_modifiers(0); break;
    case 2: clear_keys(); break;
    case 3:
        clear_keys();
        clear_locks();
        break;
    }
}

// A single action that leaves clear_mods alone, unlike the "clear_all" word, which also stores
// mode 3.
void kw_clear_locks(KeywordCall &) {
    rfbLog("remote_cmd: doing clear_locks action.\n");
    DisplayLock lock;
    clear_locks();
}

void kw_keystate(KeywordCall &) {
    // One slot for each 8-bit keycode, zeroed first so that a slot left unfilled prints as 0.
    int keys[256] = {0};
    {
        // The inner block ends the lock before the 256 lines are printed, so slow output does not
        // keep the poller off the display.
        DisplayLock lock;
        get_keystate(keys);
    }
    for (int k = 0; k < 256; k++) fprintf(stderr, "keystate[%03d] %d\n", k, keys[k]);
}

// On/off words come in pairs on one setting: the positive row stores 1, the negative row stores 0
// and negates its answer. With quiet at 1, "quiet" and "q" answer 1 and "noquiet" answers 0.
const RemoteKeyword rows[] = {
    kw_custom("shm", KwMatch::Word, kw_shm),
    kw_custom("noshm", KwMatch::Word, kw_noshm),
    kw_flag("flipbyteorder", &flip_byte_order, 1, false,
            "remote_cmd: turning on flipbyteorder mode.\n", after_flipbyteorder),
    kw_flag("noflipbyteorder", &flip_byte_order, 0, true,
            "remote_cmd: turning off flipbyteorder mode.\n", after_flipbyteorder),
    kw_flag("onetile", &single_copytile, 1, false, "remote_cmd: enable -onetile mode.\n"),
    kw_custom("noonetile", KwMatch::Word, kw_noonetile),
    kw_custom("solid_color", KwMatch::Valued, kw_solid_color),
    kw_custom("solid", KwMatch::Word, kw_solid),
    kw_custom("nosolid", KwMatch::Word, kw_nosolid),
    kw_custom("blackout", KwMatch::Valued, kw_blackout),
    kw_flag("xinerama", &xinerama, 1, false,
            "remote_cmd: enable xinerama mode. (if applicable).\n", after_xinerama),
    kw_flag("noxinerama", &xinerama, 0, true,
            "remote_cmd: disable xinerama mode. (if applicable).\n", after_xinerama),
    kw_custom("xtrap", KwMatch::Word, kw_xtrap),
    kw_custom("noxtrap", KwMatch::Word, kw_noxtrap),
    kw_custom("xrandr", KwMatch::Word, kw_xrandr),
    kw_custom("noxrandr", KwMatch::Word, kw_noxrandr),
    kw_custom("xrandr_mode", KwMatch::Valued, kw_xrandr_mode),
    kw_str("rotate", &rotating_str, KwMatch::Valued, "remote_cmd: set rotate to \"%s\"\n",
           after_rotate),
    kw_custom("padgeom", KwMatch::Valued, kw_padgeom),
    kw_flag("quiet", &quiet, 1, false, "remote_cmd: turning on quiet mode.\n"),
    kw_flag("q", &quiet, 1, false, "remote_cmd: turning on quiet mode.\n"),
    kw_flag("noquiet", &quiet, 0, true, "remote_cmd: turning off quiet mode.\n"),
    kw_custom("modtweak", KwMatch::Word, kw_modtweak),
    kw_custom("nomodtweak", KwMatch::Word, kw_nomodtweak),
    kw_custom("xkb", KwMatch::Word, kw_xkb),
    kw_custom("noxkb", KwMatch::Word, kw_noxkb),
    kw_flag("capslock", &watch_capslock, 1, false, "remote_cmd: enabling -capslock mode\n"),
    kw_flag("nocapslock", &watch_capslock, 0, true, "remote_cmd: disabling -capslock mode\n"),
    kw_flag("skip_lockkeys", &skip_lockkeys, 1, false,
            "remote_cmd: enabling -skip_lockkeys mode\n"),
    kw_flag("noskip_lockkeys", &skip_lockkeys, 0, true,
            "remote_cmd: disabling -skip_lockkeys mode\n"),
    kw_custom("skip_keycodes", KwMatch::Valued, kw_skip_keycodes),
    kw_custom("sloppy_keys", KwMatch::Word, kw_sloppy_keys),
    kw_custom("nosloppy_keys", KwMatch::Word, kw_nosloppy_keys),
    kw_flag("skip_dups", &skip_duplicate_key_events, 1, false,
            "remote_cmd: enabling -skip_dups mode\n"),
    kw_flag("noskip_dups", &skip_duplicate_key_events, 0, true,
            "remote_cmd: disabling -skip_dups mode\n"),
    kw_flag("add_keysyms", &add_keysyms, 1, false, "remote_cmd: enabling -add_keysyms mode.\n"),
    kw_flag("noadd_keysyms", &add_keysyms, 0, true,
            "remote_cmd: disabling -add_keysyms mode.\n"),
    kw_custom("clear_mods", KwMatch::Word, kw_clear_mode),
    kw_custom("noclear_mods", KwMatch::Word, kw_clear_mode),
    kw_custom("clear_keys", KwMatch::Word, kw_clear_mode),
    kw_custom("noclear_keys", KwMatch::Word, kw_clear_mode),
    kw_custom("clear_all", KwMatch::Word, kw_clear_mode),
    kw_action("clear_locks", kw_clear_locks),
    kw_action("keystate", kw_keystate),
};

}  // namespace

// The count is taken from the array itself, so a row added above is included without another
// change.
const KeywordGroup capture_keywords = {rows, sizeof rows / sizeof rows[0]};
