// -remap: keysyms turned into other keysyms or into button clicks, from a
// file or an inline list; -buttonmap; the start-up set-up of both.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "input/input_lock.h"
#include "platform/platform.h"

namespace {

// Builds the list of key remappings from a file or an inline text and looks keysyms up in it, and
// reads the button map. Each line passes through add_remap_to into a private RemapList, which
// replace_remaps then swaps in whole under the input lock, so readers never see a half-built list.
// The order of the list matters, because apply_remap takes the first match. At start-up an
// unreadable spec ends the program, while reload_remap turns that off for its own call and keeps
// the old list on failure. The button map is parsed into num_buttons and log lines.
struct DeadKey {
    char letter;
    const char *line;
};
// The letter is what "DEAD=" lists, and case counts: 'd' is diaeresis, 'D' abovedot. The text is
// an ordinary remap line for add_remap_to.
const DeadKey dead_keys[] = {
    {'g', "grave dead_grave"},         {'a', "acute dead_acute"},
    {'c', "asciicircum dead_circumflex"}, {'t', "asciitilde dead_tilde"},
    {'m', "macron dead_macron"},       {'b', "breve dead_breve"},
    {'D', "abovedot dead_abovedot"},   {'d', "diaeresis dead_diaeresis"},
    {'o', "degree dead_abovering"},    {'A', "doubleacute dead_doubleacute"},
    {'r', "caron dead_caron"},         {'e', "cedilla dead_cedilla"},
};

// A list being built; it replaces keyremaps whole once complete.
struct RemapList {
    // Both pointers are null for an empty list; otherwise current is the last node and its next is
    // null.
    KeyRemap *head = nullptr;
    KeyRemap *current = nullptr;   // the tail, for appending
};

// The list must already be out of reach of other threads.
void free_list(KeyRemap *r) {
    while (r) {
        KeyRemap *next = r->next;
        delete r;
        r = next;
    }
}

rfbKeySym word_keysym(const char *w) {
    unsigned int v = 0;
    // Hexadecimal is tried first, so "0x41" is 65, while a bare "5" is looked up as the name of
    // the digit key. 0 means that the word is unknown.
    if (sscanf(w, "0x%x", &v) == 1) return v;
    return static_cast<rfbKeySym>(XStringToKeysym(w));
}

// At start-up a remapping that cannot be read ends the program; a reload
// at run time keeps the server and reports it instead.
bool remap_errors_fatal = true;
// Cleared when a build starts and set by any bad line, so that one failure among many lines is not
// lost.
bool remap_failed = false;

void remap_error() {
    if (remap_errors_fatal) clean_up_exit(1);
    remap_failed = true;
}

void add_remap_to(RemapList &list, const char *line) {
    char w1[256], w2[256];
    // The widths leave room for the NUL in the 256-byte buffers. Words after the second are
    // ignored.
    if (sscanf(line, "%255s %255s", w1, w2) != 2) {
        // Logging is forced on first, since the program may be about to end because of this line.
        rfbLogEnable(1);
        rfbLog("remap: invalid line: %s\n", line);
        remap_error();
        return;
    }
    rfbKeySym from = word_keysym(w1), to = word_keysym(w2);
    int isbtn = 0;
    unsigned int n = 0;
    // Tried only when the word is no keysym. "Button2" gives to = 2 with isbtn set; "Button0"
    // leaves to at 0 and is skipped below.
    if (to == 0 && sscanf(w2, "Button%u", &n) == 1) {
        to = n;
        isbtn = 1;
    }
    // NoSymbol and None are the targets that may be 0: they map the key to nothing. Other unknown
    // words only cost their own line and are not an error.
    if ((from == 0 || to == 0) && strcasecmp(w2, "NoSymbol") && strcasecmp(w2, "None")) {
        rfbLog("warning: skipping invalid remap line: %s", line);
        return;
    }
    auto *r = new KeyRemap{from, to, isbtn, nullptr};
    if (list.current) list.current->next = r;
    else list.head = r;
    list.current = r;
    rfbLog("remapping: (%s, 0x%x) -> (%s, 0x%x) isbtn=%d\n", w1, from, w2, to, isbtn);
}

void add_dead_keys(RemapList &list, const char *word) {
    if (!strcmp(word, "DEAD")) {
        // Plain DEAD adds the whole table; the next form adds just the accents for which no
        // keycode is found.
        for (const DeadKey &d : dead_keys) add_remap_to(list, d.line);
    } else if (!strcmp(word, "DEAD=missing")) {
        for (const DeadKey &d : dead_keys) {
            std::string first(d.line, strcspn(d.line, " "));
            KeySym ks = XStringToKeysym(first.c_str());
            if (ks && !XKeysymToKeycode(nullptr, ks)) add_remap_to(list, d.line);
        }
    } else if (!strncmp(word, "DEAD=", 5)) {
        // Entries are added in the order of the letters, and letters not in the table are passed
        // over.
        for (const char *p = word + 5; *p; p++) {
            for (const DeadKey &d : dead_keys) {
                if (d.letter == *p) {
                    add_remap_to(list, d.line);
                    break;
                }
            }
        }
    }
}

void read_remap_lines(RemapList &list, FILE *f) {
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char *p = line;
        while (*p && isspace(static_cast<unsigned char>(*p))) p++;
        // A "#" anywhere drops the whole line, so that key has to be written by its name,
        // numbersign.
        if (!*p || strchr(p, '#')) continue;
        if (!strncmp(p, "DEAD", 4)) {
            // Cut at the first blank or line end, because add_dead_keys compares whole words.
            p[strcspn(p, " \t\r\n")] = '\0';
            add_dead_keys(list, p);
            continue;
        }
        // Makes "a-b" the same as "a b"; only the first dash is replaced.
        if (char *dash = strchr(p, '-')) *dash = ' ';
        add_remap_to(list, p);
    }
}

// "a-b,c-d" as the lines "a b" and "c d".
std::string inline_lines(const char *spec) {
    std::string s;
    for (const char *p = spec; *p; p++) {
        char c = *p;
        // Blanks end an entry here, unlike in a file, where they part its two words.
        if (c == '-') s += ' ';
        else if (c == ',' || c == ' ' || c == '\t') s += '\n';
        else s += c;
    }
    return s + "\n";
}

void replace_remaps(KeyRemap *head) {
    KeyRemap *old;
    {
        // Client threads read the list while they hold this lock.
        InputLock lock;
        old = keyremaps;
        keyremaps = head;
    }
    // Freed after the swap and outside the lock: readers that come later find the new list, and
    // the lock is held only for two assignments.
    free_list(old);
}

const char *remap_name(rfbKeySym k, int isbtn) {
    // For a button, k is its number and must not be looked up as a keysym.
    if (isbtn) return "button";
    const char *s = XKeysymToString(k);
    return s ? s : "null";
}

}  // namespace

namespace {

// The remapping spec names as a list; false when it could not be read
// (after remap_error, which ends the program unless errors are not fatal).
bool build_remaps(const char *spec, RemapList &list) {
    remap_failed = false;
    // No spec is a success with an empty list, so the caller's swap clears the remappings.
    if (!spec || !*spec) return true;
    FILE *f = fopen(spec, "r");
    std::string text;
    if (!f) {
        // A file of that name wins. Without one, the text must start with DEAD or contain a dash
        // to count as an inline list.
        if (strncmp(spec, "DEAD", 4) && !strchr(spec, '-')) {
            rfbLogEnable(1);
            rfbLog("remap: cannot open: %s\n", spec);
            rfbLogPerror("fopen");
            remap_error();
            return false;
        }
        text = inline_lines(spec);
        // The stream reads text's own buffer, so text is declared outside this block to outlive
        // it. inline_lines always adds a newline, so the size is never 0.
        f = fmemopen(&text[0], text.size(), "r");
        if (!f) {
            rfbLogEnable(1);
            rfbLog("remap: cannot open tmpfile for %s\n", spec);
            rfbLogPerror("tmpfile");
            remap_error();
            return false;
        }
    }
    read_remap_lines(list, f);
    fclose(f);
    return !remap_failed;
}

}  // namespace

void initialize_remap(const char *spec) {
    RemapList list;
    // The result can be ignored, because errors are fatal at this point and do not come back.
    build_remaps(spec, list);
    replace_remaps(list.head);
}

int reload_remap(const char *spec) {
    RemapList list;
    remap_errors_fatal = false;
    bool ok = build_remaps(spec, list);
    remap_errors_fatal = true;
    if (!ok) {
        // The lines read before the error are thrown away; keyremaps has not been touched.
        free_list(list.head);
        return 0;
    }
    replace_remaps(list.head);
    return 1;
}

void add_remap(const char *line) {
    // The node is built before the lock is taken, and a skipped line leaves nothing to add.
    RemapList one;
    add_remap_to(one, line);
    if (!one.head) return;
    InputLock lock;
    // A pointer to the link rather than to the node makes the empty list no special case. Adding
    // at the end lets earlier remappings of the same keysym win.
    KeyRemap **tail = &keyremaps;
    while (*tail) tail = &(*tail)->next;
    *tail = one.head;
}

void apply_remap(rfbKeySym *keysym, int *isbutton) {
    // The caller holds the input lock against a swap. Without a match both arguments stay as they
    // were, so the caller must preset isbutton.
    for (KeyRemap *r = keyremaps; r; r = r->next) {
        if (r->from != *keysym) continue;
        if (debug_keyboard) {
            MutexLock lock(x11Mutex);
            rfbLog("keyboard(): remapping keysym: 0x%x \"%s\" -> 0x%x \"%s\"\n", r->from,
                   remap_name(r->from, 0), r->to, remap_name(r->to, r->isbtn));
        }
        *keysym = r->to;
        *isbutton = r->isbtn;
        // Results are not remapped again: with a to b and b to c, a gives b.
        return;
    }
}

namespace {

// One ":"-enclosed list of a -buttonmap target: "Button3+0x41+Return".
void parse_button_events(const std::string &list, const char *whole) {
    std::string l = list;
    if (l.size() > 1000) {
        rfbLog("buttonparse: keysym list too long: %s\n", l.c_str());
        l.resize(1000);
    }
    int items = 0;
    size_t start = 0;
    while (start <= l.size()) {
        size_t end = l.find('+', start);
        if (end == std::string::npos) end = l.size();
        std::string item = l.substr(start, end - start);
        start = end + 1;
        // Empty items, as in "a++b", do not count towards the limit of 30.
        if (item.empty()) continue;
        if (++items > 30) {
            rfbLog("buttonparse: too many button map events: %s\n", whole);
            break;
        }
        int b = 0;
        if (sscanf(item.c_str(), "Button%d", &b) == 1) {
            rfbLog("   event %d: button %d\n", items, b);
        } else if (!word_keysym(item.c_str())) {
            rfbLog("buttonparse: ignoring unknown keysym: %s\n", item.c_str());
        }
    }
}

}  // namespace

void initialize_pointer_map(const char *text) {
    num_buttons = 5;
    if (raw_fb_str) rfbLog("Manually set num_buttons to: %d\n", num_buttons);
    if (!text) return;
    std::string s = text;
    size_t eq = s.find('=');
    if (eq != std::string::npos) {
        int n = lenient_int(s.c_str() + eq + 1);
        if (n >= num_buttons && num_buttons != 0)
            rfbLog("warning: increasing number of mouse buttons from %d to %d\n", num_buttons, n);
        num_buttons = n;
        // The count is cut off, so "123-321=5" leaves "123-321" for the mapping.
        s.resize(eq);
    }
    size_t dash = s.find('-');
    if (dash == std::string::npos) return;
    rfbLog("remapping pointer buttons using string:\n");
    rfbLog("   \"%s\"\n", s.c_str());
    const std::string from = s.substr(0, dash), to = s.substr(dash + 1);
    size_t t = 0;
    for (char fc : from) {
        // Digits on the left that have no partner on the right are ignored.
        if (t >= to.size()) break;
        int button = fc - '0';
        if (to[t] == ':') {
            size_t close = to.find(':', t + 1);
            // Without a closing colon the list runs to the end, and t then lies past the text,
            // which stops the loop.
            if (close == std::string::npos) close = to.size();
            parse_button_events(to.substr(t + 1, close - t - 1), s.c_str());
            t = close + 1;
        } else {
            int target = to[t] - '0';
            // Advanced before the test so that a skipped pair does not shift the rest: "123-103"
            // still pairs 3 with 3.
            t++;
            if (target <= 0) {
                rfbLog("skipping invalid remap button \"%d\" for button %d from string \"%s\"\n",
                       target, button, s.c_str());
                continue;
            }
            rfbLog("remap button %d using \"%s\"\n", button, s.c_str());
            rfbLog("   button: %d -> %d\n", button, target);
        }
    }
}

// -remap and -buttonmap apply to every source, whatever serves the screen.
void initialize_keyboard_and_pointer() {
    initialize_remap(remap_file);
    initialize_pointer_map(pointer_remap);
}
