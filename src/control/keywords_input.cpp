// Remote-control keywords: how viewer input is taken, which input viewers
// may send, grabs, link speeds, input debugging, injected key and pointer
// events, a timed pause, and the window-property and window requests.

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connections/connections.h"
#include "control/keyword_rows.h"
#include "control/remote_keywords.h"
#include "control/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "platform/keysyms.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "platform/x11_layer.h"
#include "ssl/settings.h"
#include "windows/settings.h"

namespace {

// kw_keycode and kw_keysym wait this long, 0.05 s, when a request carries no down value of its
// own.
constexpr long kKeyStrokeGapUsec = 50 * 1000;   // between the press and release of a full stroke

// Blocks the calling thread; zero or less returns at once. A usec of 1500000 becomes 1 s and
// 500000000 ns, and taking the remainder keeps tv_nsec below the billion that nanosleep refuses.
void pause_usec(long usec) {
    if (usec <= 0) return;
    struct timespec ts;
    ts.tv_sec = usec / 1000000;
    ts.tv_nsec = (usec % 1000000) * 1000;
    // nanosleep writes the time still left into its second argument, so after a signal the loop
    // sleeps just the remainder instead of starting over. An error other than EINTR ends the wait.
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

// Held around the display calls, as every other reader of the display does.
struct X11Lock {
    // The lock lasts until the end of the enclosing scope, so the early returns in inject_keycode
    // and kw_fakebuttonevent release x11Mutex too.
    X11Lock() { pthread_mutex_lock(&x11Mutex); }
    ~X11Lock() { pthread_mutex_unlock(&x11Mutex); }
    // A copy would unlock the mutex a second time when it is destroyed.
    X11Lock(const X11Lock &) = delete;
    X11Lock &operator=(const X11Lock &) = delete;
};

// There is never an X display here: the raw framebuffers take the fake
// display events as no-ops, and without one no event is sent at all (the
// display layer would otherwise end the server).
bool display_events_ok() { return raw_fb != nullptr; }

// ---- pointer and input processing ---------------------------------------------------------

void kw_pointer_mode(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", pointer_mode));
        return;
    }
    // Text that is not a number reads as 0, which the range check below refuses, so a mistyped
    // value leaves the mode as it was.
    int n = atoi(c.value);
    // The modes are numbered from 1, as the message says and the option takes them.
    if (n < 1 || n > pointer_mode_max) {
        rfbLog("remote_cmd: pointer_mode out of range: 1-%d: %d\n", pointer_mode_max, n);
        return;
    }
    rfbLog("remote_cmd: setting pointer_mode %d\n", n);
    pointer_mode = n;
}

// Skipping zero input events between polls means skipping none, as the
// option takes it.
void kw_input_skip(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", ui_skip));
        return;
    }
    int n = atoi(c.value);
    // atoi also gives 0 for text that is not a number, so such a value ends up as 1 too.
    if (n == 0) n = 1;
    rfbLog("remote_cmd: setting input_skip %d\n", n);
    ui_skip = n;
}

// -allinput and -input_eagerly exclude each other.
void kw_allinput(KeywordCall &c) {
    if (flag_query(c)) return;
    all_input = 1;
    rfbLog("enabled allinput\n");
    // Together with the mirror step in kw_input_eagerly, this keeps both flags from being 1 after
    // either keyword. The "no" words just clear their own flag and need no such step.
    if (handle_events_eagerly) {
        rfbLog("disabled input_eagerly\n");
        handle_events_eagerly = 0;
    }
}

void kw_input_eagerly(KeywordCall &c) {
    if (flag_query(c)) return;
    handle_events_eagerly = 1;
    rfbLog("enabled input_eagerly\n");
    if (all_input) {
        rfbLog("disabled allinput\n");
        all_input = 0;
    }
}

// Follow-up of the "input" row: the allowed input is set up again only when the call is marked as
// changed.
void reapply_allowed_input(KeywordCall &c) {
    if (c.changed) initialize_allowed_input();
}

// ---- grabs ---------------------------------------------------------------------------------

void grab_if_always(KeywordCall &) {
    // Follow-up of grabkbd and grabptr. With grab_always on, the grabs are adjusted right away;
    // otherwise those words change just their flag.
    if (grab_always) adjust_grabs(1, 0);
}

void kw_grabalways(KeywordCall &c) {
    if (flag_query(c)) return;
    // Both grabalways and nograbalways come here, and the row tells them apart: 1 for the first, 0
    // for the second. The value goes into all three flags, so it overrides an earlier grabkbd or
    // grabptr choice, before adjust_grabs is called with it.
    int v = c.row.int_value;
    grab_always = grab_ptr = grab_kbd = v;
    adjust_grabs(v, 0);
    rfbLog(v ? "enabled grab_always\n" : "disabled grab_always\n");
}

void set_input_of_viewers(KeywordCall &c) { set_client_input(c.value); }
// Follow-up of the "speeds" row; unlike reapply_allowed_input it runs without looking at
// c.changed.
void reread_speeds(KeywordCall &) { initialize_speeds(); }

// ---- injected events -----------------------------------------------------------------------

// A DOWN of -1 means a full stroke: press, a short pause, release.
int down_after_comma(const char *value) {
    // "38,1" gives 1 and "38" gives -1. A comma with nothing after it gives 0, a release, and an
    // explicit -1 means the same as leaving the part out.
    const char *comma = strchr(value, ',');
    return comma ? atoi(comma + 1) : -1;
}

// Sends one press or one release, never both. The Mac console path returns before x11Mutex is
// taken; the other path passes a null display and sends nothing unless a raw framebuffer is in
// use.
void inject_keycode(int down, int code) {
    if (macosx_console) {
        macosxCG_keycode_inject(down, static_cast<unsigned int>(code));
        return;
    }
    X11Lock lock;
    if (!display_events_ok()) return;
    XTestFakeKeyEvent_wr(nullptr, static_cast<unsigned int>(code), down, 0);
    XFlush_wr(nullptr);
}

void kw_keycode(KeywordCall &c) {
    int code = atoi(c.value);
    // Keeps the code within 0 to 255: 300 becomes 44, and a negative number becomes 0. atoi stops
    // at the comma, so "38,1" still reads as 38.
    code = code >= 0 ? code % 256 : 0;
    int down = down_after_comma(c.value);
    rfbLog("remote_cmd: insert keycode %d down=%d\n", code, down);
    if (down == -1) {
        inject_keycode(1, code);
        // Each inject_keycode call takes and releases the lock by itself, so x11Mutex is not held
        // during this pause.
        pause_usec(kKeyStrokeGapUsec);
        inject_keycode(0, code);
    } else {
        // Here down is anything but -1: 0 releases, and other numbers press.
        inject_keycode(down != 0, code);
    }
}

void kw_keysym(KeywordCall &c) {
    std::string sym = c.value;
    // Cuts off the ",down" part so that the name lookup below sees just the keysym; down itself is
    // read from the uncut c.value.
    size_t comma = sym.find(',');
    if (comma != std::string::npos) sym.resize(comma);
    int down = down_after_comma(c.value);
    unsigned int ks = 0;
    // Hex is tried first because %u would read "0x61" as 0 and stop at the x. Names come last, so
    // "a" is looked up by name, while "5" means keysym 5 and not the digit key, whose keysym is
    // 0x35.
    if (sscanf(sym.c_str(), "0x%x", &ks) != 1 && sscanf(sym.c_str(), "%u", &ks) != 1) {
        ks = static_cast<unsigned int>(XStringToKeysym(sym.c_str()));
    }
    // 0 is NoSymbol, the result of looking up an unknown name; a request that spells out 0 is
    // refused here as well.
    if (ks == 0) {
        rfbLog("remote_cmd: bad keysym: %s\n", sym.c_str());
        return;
    }
    // The name is wanted just for the log; a keysym without one is still sent.
    const char *name = XKeysymToString(ks);
    rfbLog("remote_cmd: insert keysym %s 0x%x '%s' down=%d\n", sym.c_str(), ks,
           name ? name : "NoSymbol", down);
    // Through the key hook, exactly as a viewer's key would go.
    if (down == -1) {
        keyboard(TRUE, ks, nullptr);
        pause_usec(kKeyStrokeGapUsec);
        keyboard(FALSE, ks, nullptr);
    } else {
        keyboard(down ? TRUE : FALSE, ks, nullptr);
    }
}

void kw_ptr(KeywordCall &c) {
    rfbLog("remote_cmd: insert pointer event: %s\n", c.value);
    int x, y, mask = 0;
    // "100,200,1" fills all three numbers. "100,200" makes the first scan return 2, so the mask is
    // put back to 0 and the second scan accepts it as a pointer position with no button down.
    if (sscanf(c.value, "%d,%d,%d", &x, &y, &mask) == 3 ||
        (mask = 0, sscanf(c.value, "%d,%d", &x, &y) == 2)) {
        pointer_event(mask, x, y, nullptr);
    } else {
        rfbLog("remote_cmd: bad ptr:x,y,mask\n");
    }
    // Taken after pointer_event has returned, so this function does not hold x11Mutex during that
    // call.
    X11Lock lock;
    XFlush_wr(nullptr);
}

void kw_fakebuttonevent(KeywordCall &c) {
    rfbLog("remote_cmd: insert fakebuttonevent: %s\n", c.value);
    int button, down;
    // Both numbers are required and there is no full-stroke form as in kw_keycode: a click takes
    // two requests, "1,1" and then "1,0".
    if (sscanf(c.value, "%d,%d", &button, &down) != 2) return;
    X11Lock lock;
    rfbLog("remote_cmd: XTestFakeButtonEvent(mb=%d, down=%d)\n", button, down);
    // The log line above is written even when no event follows.
    if (!display_events_ok()) return;
    XTestFakeButtonEvent_wr(nullptr, static_cast<unsigned int>(button), down != 0, 0);
    XFlush_wr(nullptr);
}

void kw_sleep(KeywordCall &c) {
    rfbLog("remote_cmd: sleeping: %s\n", c.value);
    // Fractions count: "0.25" becomes 250000 microseconds. Text that is not a number gives 0 and
    // no pause.
    double secs = atof(c.value);
    // Whole microseconds; anything past a century is a century.
    constexpr double kLongestSecs = 100.0 * 365 * 24 * 3600;
    // The cap bounds the product below at about 3.15e15 microseconds, which a 64-bit long holds;
    // converting a double that does not fit would be undefined.
    if (secs > kLongestSecs) secs = kLongestSecs;
    // A negative value or a NaN fails the comparison and becomes 0.
    pause_usec(secs > 0 ? static_cast<long>(secs * 1e6) : 0);
    rfbLog("remote_cmd: done sleeping.\n");
}

// ---- window properties and window descriptions ---------------------------------------------

// Nothing here has X windows or their properties.
char *get_xprop(const char *, unsigned long) { return nullptr; }
int set_xprop(const char *, unsigned long, const char *) { return -1; }
// The handlers pass the results of get_xprop and wininfo to free, so anything but null returned
// from them has to be malloc memory that the caller owns.
char *wininfo(unsigned long, int) { return nullptr; }

// The text after "word:" of a command or a query alike.
const char *colon_value(const KeywordCall &c) { return c.item + strlen(c.row.word) + 1; }

// "id=WIN:" in front of a property name picks the window (0 when it does
// not read as a number); rest is left at what follows.
unsigned long window_part(const char *text, const char **rest) {
    *rest = text;
    if (strncmp(text, "id=", 3) != 0) return 0;
    const char *colon = strchr(text + 3, ':');
    // With no colon after the number, rest still points at the whole text, so "id=5" is taken as a
    // property name.
    if (!colon) return 0;
    // For "id=0x1f:FOO" this holds "0x1f" and rest is left at "FOO".
    std::string num(text + 3, static_cast<size_t>(colon - text - 3));
    *rest = colon + 1;
    unsigned long win = 0;
    if (!scan_hexdec(num.c_str(), &win)) win = 0;
    return win;
}

void kw_get_xprop(KeywordCall &c) {
    const char *prop;
    unsigned long win = window_part(colon_value(c), &prop);
    char *v = get_xprop(prop, win);
    // The reply repeats the property name without its "id=WIN:" part, and a null value reads as
    // "NULL".
    c.reply = fmt("ans=get_xprop:%s:%s", prop, v ? v : "NULL");
    free(v);
}

void kw_set_xprop(KeywordCall &c) {
    const char *spec;
    unsigned long win = window_part(colon_value(c), &spec);
    // -2 stays in the reply when no colon separates a name from a value; -1 comes from set_xprop.
    int result = -2;
    // Splits at the first colon, so the value may contain more of them: "FOO:a:b" sets FOO to
    // "a:b".
    if (const char *colon = strchr(spec, ':')) {
        std::string prop(spec, static_cast<size_t>(colon - spec));
        result = set_xprop(prop.c_str(), win, colon + 1);
        X11Lock lock;
        XFlush_wr(nullptr);
    }
    c.reply = fmt("ans=set_xprop:%s:%d", spec, result);
}

void kw_wininfo(KeywordCall &c) {
    const char *text = colon_value(c);
    // A leading "+" asks for the children as well. It is stripped before the window is read and
    // put back in the reply, so the reply matches the request.
    bool children = *text == '+';
    if (children) text++;
    unsigned long win = 0;
    // "root" stands for rootwin; other text must read as a number, or the window is 0.
    if (!strcmp(text, "root")) win = rootwin;
    else if (!scan_hexdec(text, &win)) win = 0;
    char *d = wininfo(win, children ? 1 : 0);
    c.reply = fmt("ans=wininfo:%s%s:%s", children ? "+" : "", text, d ? d : "NULL");
    free(d);
}

// Starts from a colon-matched action row and changes its kind. The handlers behind these rows
// never test c.query: they take their text from c.item and fill c.reply in either case.
RemoteKeyword alike(const char *word, KeywordFn fn) {
    RemoteKeyword r = kw_action(word, fn, KwMatch::Colon);
    r.kind = KwKind::Alike;
    return r;
}

// Plain settings are described by the row alone, with an optional follow-up function as the last
// step; words needing more logic name a handler. Values such as the 1 and 0 of the grabalways rows
// reach the handler through c.row. Short words like pm, dp and dk repeat the row of the long word,
// so the two have to be changed together.
const RemoteKeyword rows[] = {
    kw_custom("pointer_mode", KwMatch::Valued, kw_pointer_mode),
    kw_custom("pm", KwMatch::Valued, kw_pointer_mode),
    kw_custom("input_skip", KwMatch::Valued, kw_input_skip),
    kw_flag_fn("allinput", &all_input, 1, false, kw_allinput),
    kw_flag("noallinput", &all_input, 0, true, "disabled allinput\n"),
    kw_flag_fn("input_eagerly", &handle_events_eagerly, 1, false, kw_input_eagerly),
    kw_flag("noinput_eagerly", &handle_events_eagerly, 0, true, "disabled input_eagerly\n"),
    kw_str("input", &allowed_input_str, KwMatch::Valued, "remote_cmd: setting input %s\n",
           reapply_allowed_input, true),
    kw_flag("grabkbd", &grab_kbd, 1, false, "enabled grab_kbd\n", grab_if_always),
    kw_flag("nograbkbd", &grab_kbd, 0, true, "disabled grab_kbd\n"),
    kw_flag("grabptr", &grab_ptr, 1, false, "enabled grab_ptr\n", grab_if_always),
    kw_flag("ungrabboth", &ungrab_both, 1, false, "enabled ungrab_both\n"),
    kw_flag("noungrabboth", &ungrab_both, 0, true, "disabled ungrab_both\n"),
    kw_flag("nograbptr", &grab_ptr, 0, true, "disabled grab_ptr\n"),
    kw_flag_fn("grabalways", &grab_always, 1, false, kw_grabalways),
    kw_flag_fn("nograbalways", &grab_always, 0, true, kw_grabalways),
    kw_int("grablocal", &grab_local, "remote_cmd: changed -grablocal to: %d\n"),
    kw_action("client_input", set_input_of_viewers, KwMatch::Valued),
    kw_int("ssltimeout", &ssl_timeout_secs, "remote_cmd: setting ssltimeout: %d\n"),
    kw_str("speeds", &speeds_str, KwMatch::Valued, "remote_cmd: setting -speeds to:\n\t'%s'\n",
           reread_speeds),
    kw_str("wmdt", &wmdt_str, KwMatch::Valued, "remote_cmd: setting -wmdt to: %s\n"),
    kw_flag("debug_pointer", &debug_pointer, 1, false, "remote_cmd: turning on debug_pointer.\n"),
    kw_flag("dp", &debug_pointer, 1, false, "remote_cmd: turning on debug_pointer.\n"),
    kw_flag("nodebug_pointer", &debug_pointer, 0, true, "remote_cmd: turning off debug_pointer.\n"),
    kw_flag("nodp", &debug_pointer, 0, true, "remote_cmd: turning off debug_pointer.\n"),
    kw_flag("debug_keyboard", &debug_keyboard, 1, false,
            "remote_cmd: turning on debug_keyboard.\n"),
    kw_flag("dk", &debug_keyboard, 1, false, "remote_cmd: turning on debug_keyboard.\n"),
    kw_flag("nodebug_keyboard", &debug_keyboard, 0, true,
            "remote_cmd: turning off debug_keyboard.\n"),
    kw_flag("nodk", &debug_keyboard, 0, true, "remote_cmd: turning off debug_keyboard.\n"),
    kw_action("keycode", kw_keycode, KwMatch::Valued),
    kw_action("keysym", kw_keysym, KwMatch::Valued),
    kw_action("ptr", kw_ptr, KwMatch::Valued),
    kw_action("fakebuttonevent", kw_fakebuttonevent, KwMatch::Valued),
    kw_action("sleep", kw_sleep, KwMatch::Valued),
    alike("get_xprop", kw_get_xprop),
    alike("set_xprop", kw_set_xprop),
    alike("wininfo", kw_wininfo),
};

}  // namespace

// The one name defined outside the unnamed namespace. The count is computed from the array, so a
// new row needs no change here.
const KeywordGroup input_keywords = {rows, sizeof rows / sizeof rows[0]};
