// Periodic screen repairs (-fixscreen), draining view-only input without
// polling, and whether any framebuffer update went out.
#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/fixscreen.h"
#include "framebuffer/framebuffer.h"
#include "input/settings.h"
#include "login/settings.h"
#include "windows/settings.h"

// Turns the -fixscreen string into repair intervals, decides on each check_fixscreen call which
// repairs are due, and carries them out. parse_fixscreen stores the parsed intervals in globals,
// which check_fixscreen hands to fixscreen_turn along with timers kept between calls; the decision
// touches no screen itself. Separate helpers drain client input and report changes in the count of
// sent updates.
FixscreenValues parse_fixscreen_string(const char *str) {
    FixscreenValues v;
    if (!str) return v;
    struct Key {
        char letter;
        const char *format;
        double *dst;
    } keys[] = {{'V', "V=%lf", &v.V}, {'C', "C=%lf", &v.C}, {'X', "X=%lf", &v.X}};
    std::string copy(str);
    size_t start = 0;
    while (start <= copy.size()) {
        size_t end = copy.find(',', start);
        if (end == std::string::npos) end = copy.size();
        std::string tok = copy.substr(start, end - start);
        for (const auto &k : keys) {
            double d = 0;
            // A token that doesn't parse leaves its value alone, and a repeated key takes the last
            // one: "V=3,V=5" gives 5.
            if (!tok.empty() && tok[0] == k.letter && sscanf(tok.c_str(), k.format, &d) == 1) *k.dst = d;
        }
        start = end + 1;
    }
    // Negative intervals become 0, which fixscreen_turn treats as off.
    for (double *d : {&v.V, &v.C, &v.X, &v.eight})
        if (*d < 0) *d = 0;
    return v;
}

void parse_fixscreen() {
    FixscreenValues v = parse_fixscreen_string(screen_fixup_str);
    screen_fixup_V = v.V;
    screen_fixup_C = v.C;
    screen_fixup_X = v.X;
    screen_fixup_8 = v.eight;
}

FixscreenActions fixscreen_turn(double now, const FixscreenValues &v, FixscreenTimers &t,
                                double last_cr, double &last_cr_fix, bool scaled) {
    FixscreenActions a;
    bool done = false;
    if (v.X > 0 && now > t.x + v.X) {
        t.x = now;
        a.copy_screen = true;
        done = true;
    }
    if (v.V > 0 && now > t.v + v.V) {
        // When the screen copy is also due, it stands in for this refresh, yet the timer still
        // restarts so the refresh doesn't follow on the next call.
        if (!done) a.refresh = true;
        t.v = now;
        done = true;
    }
    // Due only while a copyrect is newer than the last repair and v.C seconds have passed since
    // it; setting last_cr_fix also keeps the rescale below from running.
    if (v.C > 0 && last_cr_fix < last_cr && now > last_cr + v.C) {
        if (!done) a.refresh = true;
        last_cr_fix = now;
        t.c = now;
        done = true;
    }
    if (scaled && last_cr_fix < last_cr && now > t.scale + 3.0) {
        if (!done) a.rescale = true;
        t.scale = now;
        last_cr_fix = now;
    }
    return a;
}

void check_fixscreen() {
    static FixscreenTimers t;
    static double last_reset = 0.0;
    if (!client_count || unixpw_in_progress) return;
    double now = dnow();
    FixscreenValues v{screen_fixup_V, screen_fixup_C, screen_fixup_X, screen_fixup_8};
    FixscreenActions a = fixscreen_turn(now, v, t, last_copyrect, last_copyrect_fix, scaling != 0);
    if (a.copy_screen) do_copy_screen = 1;
    if (a.refresh) refresh_screen(0);
    if (a.rescale) scale_and_mark_rect(0, 0, dpy_x, dpy_y, 1);
    if (advertise_truecolor && advertise_truecolor_reset && indexed_color) {
        // The window lasts two seconds and resets are five apart, so one connection gets at most
        // one reset.
        if (now > last_client + 1.0 && now < last_client + 3.0 && now > last_reset + 5.0) {
            rfbLog("advertise truecolor reset framebuffer\n");
            do_new_fb(1);
            last_reset = now;
        }
    }
}

void eat_viewonly_input(int max_eat, int keep) {
    for (int i = 0; i < max_eat; i++) {
        int p0 = got_pointer_calls, k0 = got_keyboard_calls;
        rfbCFD(0);
        int got = 0;
        if (got_pointer_calls > p0) {
            got++;
            if (debug_pointer) rfbLog("eat_viewonly_input: pointer: %d\n", i);
        }
        if (got_keyboard_calls > k0) {
            got++;
            if (debug_keyboard) rfbLog("eat_viewonly_input: keyboard: %d\n", i);
        }
        // Idle rounds end the loop only from round keep on: with keep 2, an idle first round
        // continues and an idle second one stops.
        if (i >= keep - 1 && !got) break;
    }
}

int fb_update_sent(int *count) {
    static int last = 0;
    if (nofb || !screen) return 0;
    int total = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it))
        total += rfbStatGetMessageCountSent(cl, rfbFramebufferUpdate);
    rfbReleaseClientIterator(it);
    // Compares with the previous call by any caller; a departing client can lower the total, which
    // also counts as a change.
    int changed = total != last;
    last = total;
    if (count) *count = total;
    return changed;
}

void clear_win_events() {}
