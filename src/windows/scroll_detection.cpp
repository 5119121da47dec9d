// Scroll detection settings. The detection itself watches an X server's
// RECORD extension, which this build never has: what runs here is the
// handling of the settings (modes, packed times, name lists, key lists) and
// the inert entry points that the main loop and the key hook call.

#include "windows/windows.h"

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "framebuffer/settings.h"

// Three comma-separated fields in the order parse_scroll_copyrect_str reads them: four integers
// for the edges, three key times, five mouse times. The first gives top 0, bottom 64, left 32 and
// right 32.
const char *const scroll_parms_builtin = "0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0";

namespace {

struct ModeWord {
    const char *word;
    const char *mode;
};

constexpr ModeWord scroll_mode_words[] = {
    {"always", "always"}, {"all", "always"},   {"both", "always"},
    {"keys", "keys"},     {"keyboard", "keys"},
    {"mouse", "mouse"},   {"pointer", "mouse"},
    {"never", "never"},   {"none", "never"},
};

// Matches whole words, case included, and returns null for an unknown word so that the caller can
// keep its present mode.
const char *mode_for(const char *word) {
    for (const ModeWord &m : scroll_mode_words) {
        if (!strcmp(word, m.word)) return m.mode;
    }
    return nullptr;
}

// Returns one of the two pointers without copying, so the result must not be freed.
const char *or_default(const char *value, const char *fallback) {
    return (value && *value) ? value : fallback;
}

// Splits list at commas into "all" and, for entries with the KEY: or MOUSE:
// prefix, into the key and mouse lists; such entries are replaced in the
// all-list by a text that no application name matches.
void split_match_list(const char *list, char ***all, char ***key, char ***mouse) {
    *all = create_str_list(list);
    *key = nullptr;
    *mouse = nullptr;
    // Without a list the key and mouse lists stay null too.
    if (!*all) return;
    int n = 0;
    while ((*all)[n]) n++;
    struct Prefix {
        const char *text;
        char ***target;
    };
    const Prefix prefixes[] = {{"KEY:", key}, {"MOUSE:", mouse}};
    // For example "KEY:foo" puts "foo" in the key list. The entry is overwritten and not removed,
    // so the count n and the closing null stay right for the second prefix.
    for (const Prefix &p : prefixes) {
        size_t plen = strlen(p.text);
        int k = 0;
        for (int i = 0; i < n; i++) {
            char *e = (*all)[i];
            if (strncmp(e, p.text, plen)) continue;
            // Made at the first match only, so a prefix that never occurs leaves its list null.
            // With n + 1 zeroed slots the list ends in a null even if every entry matches.
            if (!*p.target) *p.target = static_cast<char **>(calloc(n + 1, sizeof(char *)));
            (*p.target)[k++] = strdup(e + plen);
            free(e);
            (*all)[i] = strdup("__IMPOSSIBLE_STR__");
        }
    }
}

}  // namespace

// A null or empty mode selects the default. An unknown word is logged and leaves the current mode
// alone, or sets the default if there is none yet.
void set_scrollcopyrect_mode(const char *mode) {
    const char *result;
    if (!mode || !*mode) {
        result = scroll_copyrect_default;
    } else {
        result = mode_for(mode);
        if (!result) {
            if (!scroll_copyrect) scroll_copyrect = strdup(scroll_copyrect_default);
            rfbLog("unknown -scrollcopyrect mode: %s, using: %s\n", mode, scroll_copyrect);
            return;
        }
    }
    // The old string is freed here, so scroll_copyrect must be null or heap memory, never a
    // literal.
    char *old = scroll_copyrect;
    scroll_copyrect = strdup(result);
    free(old);
}

// Fields are told apart by position alone. strtok_r drops empty fields, so one cannot be skipped
// by leaving it blank; a word that does not parse, such as "x", holds the place and keeps the
// current values.
void parse_scroll_copyrect_str(const char *scr) {
    if (!scr || !*scr) return;
    char *copy = strdup(scr);
    char *save = nullptr;
    int field = 0;
    for (char *p = strtok_r(copy, ",", &save); p && field < 16; p = strtok_r(nullptr, ",", &save)) {
        switch (field++) {
        case 0: {
            int t, b, l, r;
            // Values go through locals, so a field takes effect as a whole or not at all.
            if (sscanf(p, "%d+%d+%d+%d", &t, &b, &l, &r) == 4) {
                scrollcopyrect_top = t;
                scrollcopyrect_bot = b;
                scrollcopyrect_left = l;
                scrollcopyrect_right = r;
            }
            break;
        }
        case 1: {
            double t1, t2, t3;
            if (sscanf(p, "%lf+%lf+%lf", &t1, &t2, &t3) == 3) {
                scr_key_time = t1;
                scr_key_persist = t2;
                scr_key_bdpush_time = t3;
            }
            break;
        }
        case 2: {
            double s1, s2, s3, s4, s5;
            if (sscanf(p, "%lf+%lf+%lf+%lf+%lf", &s1, &s2, &s3, &s4, &s5) == 5) {
                scr_mouse_time = s1;
                scr_mouse_persist = s2;
                scr_mouse_bdpush_time = s3;
                scr_mouse_pointer_delay = s4;
                scr_mouse_maxtime = s5;
            }
            break;
        }
        default:
            break;
        }
    }
    free(copy);
}

void parse_scroll_copyrect() {
    // The built-in values are set first, so fields the user's string omits or misspells fall back
    // to them: "0+32+16+16" alone changes just the four edges.
    parse_scroll_copyrect_str(scroll_parms_builtin);
    if (!scroll_copyrect_str || !*scroll_copyrect_str) {
        free(scroll_copyrect_str);
        scroll_copyrect_str = strdup(scroll_parms_builtin);
    }
    parse_scroll_copyrect_str(scroll_copyrect_str);
}

// Takes a null-terminated array in which the array and each string are heap memory; a null list is
// accepted.
void destroy_str_list(char **list) {
    if (!list) return;
    for (char **e = list; *e; e++) free(*e);
    free(list);
}

void initialize_scroll_matches() {
    char ***lists[] = {&scroll_good_all, &scroll_good_key, &scroll_good_mouse,
                       &scroll_skip_all, &scroll_skip_key, &scroll_skip_mouse};
    // All six lists are released and nulled before the rebuild, so this can be called again
    // whenever the settings change.
    for (char ***l : lists) {
        destroy_str_list(*l);
        *l = nullptr;
    }
    split_match_list(or_default(scroll_good_str, scroll_good_str0), &scroll_good_all,
                     &scroll_good_key, &scroll_good_mouse);
    split_match_list(or_default(scroll_skip_str, scroll_skip_str0), &scroll_skip_all,
                     &scroll_skip_key, &scroll_skip_mouse);
}

void initialize_scroll_term() {
    destroy_str_list(scroll_term);
    scroll_term = nullptr;
    const char *s = or_default(scroll_term_str, scroll_term_str0);
    // The word "none" leaves scroll_term null, which is how an empty list is told from the default
    // one.
    if (!strcmp(s, "none")) return;
    scroll_term = create_str_list(s);
}

// Reads a range such as "4-20" as low and high. A malformed string is logged and replaced by the
// default, which must itself parse. The ends are then limited, so "0-60" becomes 1 and 40.
void initialize_max_keyrepeat() {
    const char *s = or_default(max_keyrepeat_str, max_keyrepeat_str0);
    int lo, hi;
    if (sscanf(s, "%d-%d", &lo, &hi) != 2) {
        rfbLog("skipping invalid -scr_keyrepeat string: %s\n", s);
        sscanf(max_keyrepeat_str0, "%d-%d", &lo, &hi);
    }
    max_keyrepeat_lo = lo <= 0 ? 1 : lo;
    max_keyrepeat_hi = hi > 40 ? 40 : hi;
}

// The result is exactly 0 or 1, because initialize_scroll_keys adds it up to count the keys. A key
// added here must not exceed builtin_max there, or "builtin" will miss it.
int xrecord_scroll_keysym(KeySym keysym) {
    static const KeySym scroll_keys[] = {
        0xff0d /* Return */, 0xff8d /* KP_Enter */, 0xff0a /* Linefeed */,
        0xff51 /* Left */,   0xff52 /* Up */,       0xff53 /* Right */,  0xff54 /* Down */,
        0xff96 /* KP_Left */, 0xff97 /* KP_Up */,   0xff98 /* KP_Right */, 0xff99 /* KP_Down */,
        'J', 'K', 'D', 'U', 'Z', 'N', 'P', 'j', 'k', 'd', 'u', 'z', 'n', 'p',
    };
    for (KeySym k : scroll_keys) {
        if (k == keysym) return 1;
    }
    return 0;
}

// Builds scroll_key_list as a flag, then the keysyms, then a closing 0. With an empty setting the
// list stays null, and xrecord_skip_keysym falls back to its modifier ranges.
void initialize_scroll_keys() {
    free(scroll_key_list);
    scroll_key_list = nullptr;
    if (!scroll_key_list_str || !*scroll_key_list_str) return;

    const KeySym builtin_max = 131069;
    int builtin_count = 0;
    for (KeySym k = 1; k <= builtin_max; k++) builtin_count += xrecord_scroll_keysym(k);

    const char *s = scroll_key_list_str;
    int exclude = 0;
    if (*s == '-') {
        exclude = 1;
        s++;
    }
    int words = 1;
    for (const char *p = s; *p; p++) words += (*p == ',');
    // Room for one entry per word, one expansion of "builtin", the flag and the closing 0. For
    // "builtin,Tab" that is 2 + 25 + 2 = 29 slots, of which 28 are used.
    scroll_key_list = static_cast<int *>(calloc(words + builtin_count + 2, sizeof(int)));
    int n = 0;
    scroll_key_list[n++] = exclude;

    char *copy = strdup(s);
    char *save = nullptr;
    bool builtin_done = false;
    for (char *w = strtok_r(copy, ",", &save); w; w = strtok_r(nullptr, ",", &save)) {
        unsigned long num;
        KeySym ks;
        if (!strcmp(w, "builtin")) {
            // The array has room for a single expansion, so a repeated "builtin" must be ignored.
            if (builtin_done) continue;
            builtin_done = true;
            for (KeySym k = 1; k <= builtin_max; k++) {
                if (xrecord_scroll_keysym(k)) scroll_key_list[n++] = static_cast<int>(k);
            }
        } else if (scan_hexdec(w, &num)) {
            scroll_key_list[n++] = static_cast<int>(num);
        } else if ((ks = XStringToKeysym(w)) != 0) {
            scroll_key_list[n++] = static_cast<int>(ks);
        } else {
            rfbLog("initialize_scroll_keys: skip unknown keysym: %s\n", w);
        }
    }
    free(copy);
    scroll_key_list[n] = 0;
}

// Returns 1 for a key to skip. With the setting "Up,Down" every key but those two is skipped; with
// "-Up,Down" just those two are.
int xrecord_skip_keysym(KeySym keysym) {
    if (scroll_key_list) {
        bool listed = false;
        // Starts after the flag in slot 0 and stops at the closing 0.
        for (int *k = scroll_key_list + 1; *k; k++) {
            if (static_cast<KeySym>(*k) == keysym) {
                listed = true;
                break;
            }
        }
        return scroll_key_list[0] ? listed : !listed;
    }
    struct Range {
        KeySym lo, hi;
    };
    // ISO lock and level keys, Mode_switch and Num_Lock, Shift_L .. Hyper_R.
    static const Range modifiers[] = {{0xfe01, 0xfe0f}, {0xff7e, 0xff7f}, {0xffe1, 0xffee}};
    // Both ends belong to the range: 0xffe1 and 0xffee are skipped, while Up (0xff52) lies in none
    // of them.
    for (const Range &r : modifiers) {
        if (keysym >= r.lo && keysym <= r.hi) return 1;
    }
    // Space would be skipped inside a terminal window (scroll_term), but no
    // window is ever found under the pointer without an X display.
    return 0;
}

// Clears the flag whatever the options asked for, so recording stays off.
void initialize_xrecord() {
    use_xrecord = 0;
}

void shutdown_xrecord() {
    use_xrecord = 0;
    if (debug_grabs) fprintf(stderr, "shutdown_xrecord-done: %.5f\n", dnowx());
}

int check_xrecord() {
    // Needs an X display, use_xrecord and an active recording; none occurs.
    return 0;
}

int check_xrecord_reset(int force) {
    // No RECORD control connection is ever open.
    return 0;
}

void xrecord_watch(int start, int from) {
    // Both arguments are ignored; the call only clears xrecording when nofb is set.
    if (nofb) xrecording = 0;
}
