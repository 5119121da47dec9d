// Remote-control keywords: update deferral and poll timing, naps and
// screen-blank detection, monitor power handling, the UltraVNC extensions,
// the local chat window, tuning of the tile poller, snapshot polling, the
// raw-framebuffer source, uinput tuning and progressive updates.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/settings.h"
#include "control/control.h"
#include "control/keyword_rules.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "input/settings.h"
#include "platform/platform.h"

namespace {

// LibVNCServer's TextChat codes for a chat opened, closed and finished.
constexpr int kChatOpen = -1;
constexpr int kChatClose = -2;
constexpr int kChatFinished = -3;

// A factor in seconds (or a ratio): a value of zero or less becomes floor.
void double_floored(KeywordCall &c, double floor) {
    // The target pointer is put in the row by dbl_row, so a row that uses this handler has to be
    // built there. Queries and changes both go through it.
    double *t = c.row.dbl_target;
    if (c.query) {
        answer_value(c, fmt("%.2f", *t));
        return;
    }
    double f = atof(c.value);
    // atof gives 0 for text that holds no number, so such a value ends at the floor as well. With
    // a floor of 1.0, "0", "-3" and "abc" become 1.0, while "0.5" is kept.
    if (f <= 0.0) f = floor;
    // The row's format takes the old value first and the new one second, so the log call has to
    // come before the store.
    rfbLog(c.row.log, *t, f);
    *t = f;
}
// The floor sets what a zero means: wait_ui is a ratio, where zero falls back to a neutral 1.0,
// while the rows with a zero floor can be set to 0.
void double_floor_one(KeywordCall &c) { double_floored(c, 1.0); }
void double_floor_zero(KeywordCall &c) { double_floored(c, 0.0); }

// Builds a row whose handler finds its variable and its log text in the row itself, so that one
// handler serves several keywords. The log text must hold exactly two floating-point conversions,
// for the old and the new value.
RemoteKeyword dbl_row(const char *w, double *t, KeywordFn fn, const char *log) {
    RemoteKeyword r = kw_custom(w, KwMatch::Valued, fn);
    r.dbl_target = t;
    r.log = log;
    return r;
}

// ---- timing ------------------------------------------------------------------------------

// The library's defer time is what viewers get; ours is what a new screen
// starts with.
void kw_defer(KeywordCall &c) {
    if (c.query) {
        // With a screen, the answer is the library's current value, which may differ from
        // defer_update if something else has changed it. Without one, it is the value kept for the
        // next screen.
        answer_value(c, fmt("%d", screen ? screen->deferUpdateTime : defer_update));
        return;
    }
    int n = atoi(c.value);
    if (n < 0) n = 0;
    rfbLog("remote_cmd: setting defer to %d ms.\n", n);
    // Both copies are set together: defer_update alone would leave the running screen at its old
    // delay, and the screen's field alone would be lost when a new screen is made.
    defer_update = n;
    if (screen) screen->deferUpdateTime = n;
    got_defer = 1;
}

// Given in seconds, kept in milliseconds by the library.
void kw_readtimeout(KeywordCall &c) {
    if (c.query) {
        // The division drops the remainder, so a wait of 1500 ms is reported as 1.
        answer_value(c, fmt("%d", rfbMaxClientWait / 1000));
        return;
    }
    // The product is formed in long long because seconds that fit an int may not fit one once they
    // are milliseconds. A request for 3000000 seconds gives 3000000000 ms, which is cut to
    // INT_MAX, 2147483647, and is then reported as 2147483 seconds.
    long long ms = atoll(c.value) * 1000LL;
    if (ms <= 0) ms = 0;
    if (ms > INT_MAX) ms = INT_MAX;
    rfbLog("remote_cmd: setting rfbMaxClientWait %d -> %d msec.\n", rfbMaxClientWait,
           static_cast<int>(ms));
    rfbMaxClientWait = static_cast<int>(ms);
}

// ---- chat --------------------------------------------------------------------------------

void kw_chaton(KeywordCall &c) {
    if (c.query) {
        // The answer depends on whether a chat client exists, not on the chat_window setting, so
        // it can still be 0 after the setting was turned on.
        answer_value(c, fmt("%d", chat_window_client ? 1 : 0));
        return;
    }
    rfbLog("remote_cmd: turning local chat window on.\n");
    // The setting goes on before the open code is sent, so that set_text_chat already runs with
    // chat_window at 1.
    chat_window = 1;
    char empty[1] = "";
    set_text_chat(nullptr, kChatOpen, empty);
}

void kw_chatoff(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", chat_window_client ? 0 : 1));
        return;
    }
    rfbLog("remote_cmd: turning local chat window off.\n");
    char empty[1] = "";
    // Closing takes two codes in this order, closed and then finished. chat_window keeps its value
    // here; the nochatwindow keyword is what clears it.
    set_text_chat(nullptr, kChatClose, empty);
    set_text_chat(nullptr, kChatFinished, empty);
}

void kw_fs(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%f", fs_frac));
        return;
    }
    fs_frac = atof(c.value);
    rfbLog("remote_cmd: setting -fs frac to %f\n", fs_frac);
}

// ---- snapshot polling and the capture source ------------------------------------------

void rebuild_if_changed(KeywordCall &c) {
    // The rebuild replaces the whole framebuffer, so it is left out when the request did not
    // change use_snapfb.
    if (c.changed) do_new_fb(1);
}

// The comparison is case-sensitive and looks at the beginning of the text, so "map:" does not
// match "mmap:/x".
bool starts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

// A new source may be a command to run, a device, another server or any
// file: while remote control is limited to safe requests, it may only go
// back to the default source.
bool rawfb_refused(const char *spec) {
    // An empty spec means the default source and passes even in the limited mode. The two log
    // lines below differ in wording, but both kinds of source are refused.
    if (!safe_remote_only || !*spec) return false;
    if (starts(spec, "setup:")) rfbLog("unsafe rawfb setup: %s\n", spec);
    else rfbLog("unsafe rawfb: %s (allowed only with -unsafe)\n", spec);
    return true;
}

// A file source that cannot be opened, or is shorter than its geometry,
// would end the server in the middle of the rebuild: it is looked at before
// anything is torn down, and refused, so that the current source stays.
// Other kinds of source are left to the rebuild.
bool rawfb_file_usable(const char *spec) {
    // A leading '+' is not part of the source name, and an alias may stand for a full spec. Both
    // are resolved first, so that the type test below sees the real prefix.
    std::string s = spec[0] == '+' ? spec + 1 : spec;
    if (const char *a = rawfb_alias(s.c_str())) s = a;
    const char *const file_types[] = {"map:", "mmap:", "file:", "snap:"};
    bool file = false;
    for (const char *t : file_types) file |= starts(s.c_str(), t);
    if (!file) return true;
    RawfbGeometry g;
    if (!parse_rawfb_geometry(s.c_str(), g)) {
        rfbLog("remote_cmd: rawfb: invalid source, keeping the current one: %s\n", spec);
        return false;
    }
    // The file types above all end in a colon, so the path is what follows the first one:
    // "file:/tmp/a" gives "/tmp/a". Later colons stay in the path.
    std::string path = strchr(g.head, ':') + 1;
    // These two sources are not plain files with a length to compare, so they are accepted without
    // being opened here.
    if (starts(path.c_str(), "macosx:") || path.find("/dev/vcsa") != std::string::npos) return true;
    // This is a trial open: the descriptor serves the length check and is closed again, and the
    // rebuild opens the source by itself.
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        rfbLog("remote_cmd: rawfb: cannot open %s (%s), keeping the current source.\n",
               path.c_str(), strerror(errno));
        return false;
    }
    struct stat sb {};
    bool looked = fstat(fd, &sb) == 0;
    close(fd);
    // A length says something about regular files alone; a device may report 0. With xform24to32
    // on, the row size worked out below would not describe the file, so the length is not compared
    // then either.
    if (!looked || !S_ISREG(sb.st_mode) || xform24to32) return true;
    // Bytes in one row of pixels. Below 8 bits, pixels share bytes and the row is rounded up: 10
    // pixels of 1 bit need (10 + 7) / 8 = 2 bytes. At 32 bits, 100 pixels need 400.
    int row = g.b < 8 ? (g.b * g.w + 7) / 8 : g.w * (g.b / 8);
    // A bytes_per_line of zero means that the geometry gave no stride, and the rows are then taken
    // as packed.
    long long need = rawfb_bytes_needed(g.offset, g.h, g.bytes_per_line ? g.bytes_per_line : row, row);
    if (static_cast<long long>(sb.st_size) < need) {
        rfbLog("remote_cmd: rawfb: %s is %lld bytes, shorter than the %lld its geometry needs; "
               "keeping the current source.\n",
               path.c_str(), static_cast<long long>(sb.st_size), need);
        return false;
    }
    return true;
}

void kw_rawfb(KeywordCall &c) {
    if (c.query) {
        answer_value(c, raw_fb_str ? raw_fb_str : "");
        return;
    }
    // The refusal comes first, so that a request that is not permitted does not get as far as
    // opening the file. Both tests precede the free below, which leaves raw_fb_str intact on
    // failure.
    if (rawfb_refused(c.value) || !rawfb_file_usable(c.value)) return;
    free(raw_fb_str);
    raw_fb_str = strdup(c.value);
    rfbLog("remote_cmd: setting -rawfb to:\n\t'%s'\n", raw_fb_str);
    if (!*raw_fb_str) {
        // The rebuild below unmaps the old source and closes its descriptor,
        // inside the rebuild's locks, before it opens the default one.
        free(raw_fb_str);
        // An unset source is held as a null pointer, not as an empty string, since other code such
        // as raw_fb_in_use tests the pointer.
        raw_fb_str = nullptr;
        rfbLog("restoring per-rawfb settings...\n");
        set_raw_fb_params(1);
    }
    rfbLog("hang on tight, here we go...\n");
    // The flag is raised just for this rebuild and lowered straight after it, so that a later
    // do_new_fb, such as the one for snapfb, does not run with it set.
    raw_fb_back_to_X = 1;
    do_new_fb(1);
    raw_fb_back_to_X = 0;
}

// ---- uinput ------------------------------------------------------------------------------

void kw_uinput_accel(KeywordCall &c) {
    if (c.query) {
        const char *s = get_uinput_accel();
        // The getter may return null when nothing was set, and the answer is then empty text.
        answer_value(c, s ? s : "");
        return;
    }
    rfbLog("set_uinput_accel: %s\n", c.value);
    set_uinput_accel(c.value);
}

void kw_uinput_thresh(KeywordCall &c) {
    if (c.query) {
        const char *s = get_uinput_thresh();
        answer_value(c, s ? s : "");
        return;
    }
    rfbLog("set_uinput_thresh: %s\n", c.value);
    set_uinput_thresh(c.value);
}

void kw_uinput_reset(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", get_uinput_reset()));
        return;
    }
    rfbLog("set_uinput_reset: %s\n", c.value);
    // atoi turns text without a number into 0, while the log line above shows the text as it was
    // sent.
    set_uinput_reset(atoi(c.value));
}

void kw_uinput_always(KeywordCall &c) {
    if (c.query) {
        answer_value(c, fmt("%d", get_uinput_always()));
        return;
    }
    rfbLog("set_uinput_always: %s\n", c.value);
    set_uinput_always(atoi(c.value));
}

// ---- progressive updates -----------------------------------------------------------------

void kw_progressive(KeywordCall &c) {
    // Read before the query test because both the answer and the log line need it. Without a
    // screen it counts as 0.
    int old = screen ? screen->progressiveSliceHeight : 0;
    if (c.query) {
        answer_value(c, fmt("%d", old));
        return;
    }
    int n = atoi(c.value);
    if (n < 0) n = 0;
    rfbLog("remote_cmd: setting progressive %d -> %d.\n", old, n);
    if (screen) screen->progressiveSliceHeight = n;
}

// Opposite keywords share one variable, so a new pair must name the same target with values 1 and
// 0. The monitor rows run the other way round: nofbpm and nodpms store 1 in watch_fbpm and
// watch_dpms, fbpm and dpms store 0. Some keywords are plain aliases, such as defer with
// deferupdate and sb with screen_blank.
const RemoteKeyword rows[] = {
    kw_custom("deferupdate", KwMatch::Valued, kw_defer),
    kw_custom("defer", KwMatch::Valued, kw_defer),
    kw_int("setdefer", &set_defer, "remote_cmd: setting set_defer to %d\n"),
    kw_int("extra_fbur", &extra_fbur, "remote_cmd: setting extra_fbur to %d\n"),
    dbl_row("wait_ui", &wait_ui, double_floor_one,
            "remote_cmd: setting wait_ui factor %.2f -> %.2f\n"),
    flag_log_value("wait_bog", &wait_bog, 1, false, "remote_cmd: setting wait_bog to %d\n"),
    flag_log_value("nowait_bog", &wait_bog, 0, true, "remote_cmd: setting wait_bog to %d\n"),
    dbl_row("slow_fb", &slow_fb, double_floor_zero,
            "remote_cmd: setting slow_fb factor %.2f -> %.2f\n"),
    dbl_row("xrefresh", &xrefresh, double_floor_zero,
            "remote_cmd: setting xrefresh delay %.2f -> %.2f\n"),
    int_clamped("wait", &waitms, "remote_cmd: setting wait %d -> %d ms.\n"),
    kw_custom("readtimeout", KwMatch::Valued, kw_readtimeout),
    kw_flag("nap", &take_naps, 1, false, "remote_cmd: turning on nap mode.\n"),
    kw_flag("nonap", &take_naps, 0, true, "remote_cmd: turning off nap mode.\n"),
    int_clamped("sb", &screen_blank, "remote_cmd: setting screen_blank %d -> %d sec.\n"),
    int_clamped("screen_blank", &screen_blank, "remote_cmd: setting screen_blank %d -> %d sec.\n"),

    kw_flag("fbpm", &watch_fbpm, 0, true, "remote_cmd: turning off -nofbpm mode.\n"),
    kw_flag("nofbpm", &watch_fbpm, 1, false, "remote_cmd: turning on -nofbpm mode.\n"),
    kw_flag("dpms", &watch_dpms, 0, true, "remote_cmd: turning off -nodpms mode.\n"),
    kw_flag("nodpms", &watch_dpms, 1, false, "remote_cmd: turning on -nodpms mode.\n"),
    kw_flag("clientdpms", &client_dpms, 1, false, "remote_cmd: turning on -clientdpms mode.\n"),
    kw_flag("noclientdpms", &client_dpms, 0, true, "remote_cmd: turning off -clientdpms mode.\n"),
    kw_flag("forcedpms", &force_dpms, 1, false, "remote_cmd: turning on -forcedpms mode.\n"),
    kw_flag("noforcedpms", &force_dpms, 0, true, "remote_cmd: turning off -forcedpms mode.\n"),
    kw_flag("noserverdpms", &no_ultra_dpms, 1, false, "remote_cmd: turning on -noserverdpms mode.\n"),
    kw_flag("serverdpms", &no_ultra_dpms, 0, true, "remote_cmd: turning off -noserverdpms mode.\n"),
    kw_flag("noultraext", &no_ultra_ext, 1, false, "remote_cmd: turning on -noultraext mode.\n"),
    kw_flag("ultraext", &no_ultra_ext, 0, true, "remote_cmd: turning off -noultraext mode.\n"),

    kw_flag("chatwindow", &chat_window, 1, false, "remote_cmd: enabling the local chat window.\n"),
    kw_flag("nochatwindow", &chat_window, 0, true, "remote_cmd: disabling the local chat window.\n"),
    kw_custom("chaton", KwMatch::Word, kw_chaton),
    kw_custom("chatoff", KwMatch::Word, kw_chatoff),

    kw_custom("fs", KwMatch::Valued, kw_fs),
    int_clamped("gaps", &gaps_fill, "remote_cmd: setting gaps_fill %d -> %d.\n"),
    int_clamped("grow", &grow_fill, "remote_cmd: setting grow_fill %d -> %d.\n"),
    int_clamped("fuzz", &tile_fuzz, "remote_cmd: setting tile_fuzz %d -> %d.\n"),
    kw_flag("snapfb", &use_snapfb, 1, false, "remote_cmd: turning on snapfb mode.\n",
            rebuild_if_changed),
    kw_flag("nosnapfb", &use_snapfb, 0, true, "remote_cmd: turning off snapfb mode.\n",
            rebuild_if_changed),
    kw_custom("rawfb", KwMatch::Valued, kw_rawfb),

    kw_custom("uinput_accel", KwMatch::Valued, kw_uinput_accel),
    kw_custom("uinput_thresh", KwMatch::Valued, kw_uinput_thresh),
    kw_custom("uinput_reset", KwMatch::Valued, kw_uinput_reset),
    kw_custom("uinput_always", KwMatch::Valued, kw_uinput_always),
    kw_custom("progressive", KwMatch::Valued, kw_progressive),
};

}  // namespace

// The count comes from the array itself, so a row added above needs no other change here.
const KeywordGroup timing_keywords = {rows, sizeof rows / sizeof rows[0]};
