// Pointer hand-off between displays for pointer-sharing programs.

#include "control/pointer_handoff.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/remote_keywords.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "platform/x11_layer.h"

namespace {

// Sleeps whole seconds and the rest, as one long sleep could not.
void pause_us(long us) {
    if (us <= 0) return;
    // A pause of 2500000 is slept as 2000000 and then 500000. The division drops the part below a
    // second, which the next line picks up.
    if (us >= 1000000) usleep_select(us / 1000000 * 1000000);
    if (us % 1000000) usleep_select(us % 1000000);
}

// Value words: "shift=%d" and the like, where they appear in the text. A
// value that does not scan leaves the default.
void scan_one(const char *args, const char *word, int *v) {
    const char *at = strstr(args, word);
    if (!at) return;
    // The word itself becomes part of the format, as in "shift=%d", because the scan starts at the
    // word and not behind it. The first place where the word occurs is the one that counts.
    std::string fmt_s = std::string(word) + "%d";
    int n;
    if (sscanf(at, fmt_s.c_str(), &n) == 1) *v = n;
}

void scan_pair(const char *args, const char *word, int *a, int *b) {
    const char *at = strstr(args, word);
    if (!at) return;
    std::string fmt_s = std::string(word) + "%d+%d";
    int x, y;
    // Both numbers or neither: "final=10+20" sets 10 and 20, while "final=10" scans one number and
    // leaves both defaults.
    if (sscanf(at, fmt_s.c_str(), &x, &y) == 2) *a = x, *b = y;
}

struct Pair {
    int p, k;
    bool operator==(const Pair &o) const { return p == o.p && k == o.k; }
    bool operator!=(const Pair &o) const { return !(*this == o); }
};

Pair read_grabs() {
    // The values start at -1, for unknown. That equals neither 0,0 nor 1,1, so an unread state
    // cannot pass for a wanted one.
    Pair s{-1, -1};
    grab_state(&s.p, &s.k);
    return s;
}

}  // namespace

XattachArgs parse_xattach_args(const char *args) {
    XattachArgs a;
    static const struct {
        const char *word;
        XattachArgs::Edge edge;
    } edges[] = {{"up", XattachArgs::Up}, {"down", XattachArgs::Down},
                 {"left", XattachArgs::Left}, {"right", XattachArgs::Right}};
    // The order of the table decides and not the order in the text: with both "left" and "right"
    // present, left is taken. With none, the edge keeps its default.
    for (const auto &e : edges) {
        if (strstr(args, e.word)) {
            a.edge = e.edge;
            break;
        }
    }
    static const struct {
        const char *word;
        XattachArgs::Mode mode;
    } modes[] = {{"master_to_slave", XattachArgs::MasterToSlave}, {"M2S", XattachArgs::MasterToSlave},
                 {"slave_to_master", XattachArgs::SlaveToMaster}, {"S2M", XattachArgs::SlaveToMaster}};
    for (const auto &m : modes) {
        if (strstr(args, m.word)) {
            a.mode = m.mode;
            break;
        }
    }
    // The check is on unless it is switched off by name.
    a.grab_check = !strstr(args, "nograbcheck");
    a.if_needed = strstr(args, "ifneeded") != nullptr;
    scan_one(args, "shift=", &a.shift);
    scan_pair(args, "final=", &a.final_x, &a.final_y);
    scan_pair(args, "extra_move=", &a.extra_x, &a.extra_y);
    scan_one(args, "dt=", &a.dt_ms);
    return a;
}

std::vector<XattachStep> xattach_walk(const XattachArgs &a, int W, int H) {
    // The text gives milliseconds and the steps hold microseconds, so dt=40 becomes 40000. Zero or
    // less means no pause.
    const long dt = a.dt_ms > 0 ? static_cast<long>(a.dt_ms) * 1000 : 0;
    const int s = a.shift;
    std::vector<XattachStep> w;
    using E = XattachArgs;
    if (a.mode == E::MasterToSlave) {
        // One position at the edge, the next one along it.
        switch (a.edge) {
        case E::Up: w = {{s, 0, dt}, {s + 1, 0, dt}}; break;
        case E::Down: w = {{s, H - 1, dt}, {s + 1, H - 1, dt}}; break;
        case E::Left: w = {{0, s, dt}, {0, s + 1, dt}}; break;
        case E::Right: w = {{W - 1, s, dt}, {W - 1, s + 1, dt}}; break;
        case E::NoEdge: break;
        }
    } else if (a.mode == E::SlaveToMaster) {
        // Three steps toward the edge, one along it, a jump to near the
        // opposite edge, one back along it, a jump back, one along it.
        const long h = dt / 2;
        switch (a.edge) {
        case E::Up:
            // With a shift of 20 and a height of 768, the pointer goes 20,2 then 20,1 then 20,0
            // then 21,0, jumps to 21,766, goes back to 20,766, jumps to 20,1 and ends at 21,1. The
            // steps pause for half of dt, the last one for all of it.
            w = {{s, 2, h},         {s, 1, h},         {s, 0, h}, {s + 1, 0, h},
                 {s + 1, H - 2, h}, {s, H - 2, h},     {s, 1, h}, {s + 1, 1, dt}};
            break;
        case E::Down:
            // The same path mirrored: with a height of 768 it runs down through rows 765, 766 and
            // 767 and jumps to row 1.
            w = {{s, H - 3, h}, {s, H - 2, h}, {s, H - 1, h},     {s + 1, H - 1, h},
                 {s + 1, 1, h}, {s, 1, h},     {s, H - 2, h},     {s + 1, H - 2, dt}};
            break;
        case E::Left:
            w = {{2, s, h},         {1, s, h},     {0, s, h}, {0, s + 1, h},
                 {W - 2, s + 1, h}, {W - 2, s, h}, {1, s, h}, {1, s + 1, dt}};
            break;
        case E::Right:
            w = {{W - 3, s, h},     {W - 2, s, h}, {W - 1, s, h},     {W - 1, s + 1, h},
                 {1, s + 1, h},     {1, s, h},     {W - 2, s, h},     {W - 2, s + 1, dt}};
            break;
        case E::NoEdge: break;
        }
    }
    // Without an edge or a mode there is no walk, and then the final position is not visited
    // either.
    if (w.empty()) return w;
    w.push_back({a.final_x, a.final_y, dt});
    // The extra move needs both coordinates, so a negative default leaves it out. The final one is
    // added in any case, and pmove skips it if it is negative.
    if (a.extra_x >= 0 && a.extra_y >= 0) w.push_back({a.extra_x, a.extra_y, dt});
    return w;
}

void pmove(int x, int y) {
    // Negative coordinates mean a position that was not given, so the call is logged and no event
    // is sent.
    if (x < 0 || y < 0) {
        rfbLog("pmove: skipping negative x or y: %d %d\n", x, y);
        return;
    }
    rfbLog("pmove: x y: %d %d\n", x, y);
    pointer_event(0, x, y, nullptr);
    pthread_mutex_lock(&x11Mutex);
    XFlush_wr(nullptr);   // there is no display connection to flush
    pthread_mutex_unlock(&x11Mutex);
}

void grab_state(int *pointer, int *keyboard) {
    // Without a display connection the grabs cannot be read.
    *pointer = -1;
    *keyboard = -1;
}

// The reply is allocated and the caller frees it. init goes both ways: values of zero or more are
// taken as the state before the first try, and otherwise the state read here is written back.
char *vev_xattach(const char *args, int init[2]) {
    XattachArgs a = parse_xattach_args(args ? args : "");
    if (a.edge == XattachArgs::NoEdge) return strdup("FAIL,NO_DIRECTION_SPECIFIED");
    if (a.mode == XattachArgs::NoMode) return strdup("FAIL,NO_MODE_CHANGE_SPECIFIED");
    const bool m2s = a.mode == XattachArgs::MasterToSlave;
    const char *name = m2s ? "M2S" : "S2M";
    // The pairs are pointer and keyboard grab. Going to the slave should turn 0,0 into 1,1, and
    // coming back the reverse.
    const Pair want_init = m2s ? Pair{0, 0} : Pair{1, 1};
    const Pair want_fini = m2s ? Pair{1, 1} : Pair{0, 0};
    const long dt = a.dt_ms > 0 ? static_cast<long>(a.dt_ms) * 1000 : 0;

    Pair start{init[0], init[1]};
    if (a.grab_check) {
        bool given = init[0] >= 0 && init[1] >= 0;
        if (!given) start = read_grabs();
        // With ifneeded, a state that already matches the goal ends the call before the pointer is
        // moved.
        if (a.if_needed && start == want_fini) {
            rfbLog("vev_xattach: %s grab state is already what we want, skipping moves:  %d,%d\n",
                   name, start.p, start.k);
            return strdup("DONE,GRAB_OK");
        }
        if (!given) {
            // A wrong starting state gets one more reading after a pause. The moves go ahead
            // whatever it shows, and the verdict at the end takes it into account.
            if (start != want_init) {
                rfbLog("vev_xattach: %s init grab state incorrect:  %d,%d\n", name, start.p, start.k);
                pause_us(2 * dt);
                start = read_grabs();
                rfbLog("vev_xattach: slept and retried, grab is now: %d,%d\n", start.p, start.k);
            }
            init[0] = start.p;
            init[1] = start.k;
        }
    }

    for (const XattachStep &st : xattach_walk(a, dpy_x, dpy_y)) {
        pmove(st.x, st.y);
        pause_us(st.pause_us);
    }
    if (!a.grab_check) return strdup("DONE");

    // The grabs may change a little after the last move, so there is a pause before the reading,
    // and one more reading if it is wrong.
    pause_us(3 * dt);
    Pair fini = read_grabs();
    if (fini != want_fini) {
        rfbLog("vev_xattach: %s fini grab state incorrect:  %d,%d\n", name, fini.p, fini.k);
        pause_us(2 * dt);
        fini = read_grabs();
        rfbLog("vev_xattach: slept and retried, grab is now: %d,%d\n", fini.p, fini.k);
    }
    // The lambda refers to start and fini themselves, so calling it again in the loop below gives
    // the text for the newest reading.
    auto state_text = [&] { return fmt(":%d,%d-%d,%d", start.p, start.k, fini.p, fini.k); };
    std::string st = state_text();
    if (const char *loop = getenv("GRAB_CHECK_LOOP")) {
        int k = atoi(loop);
        rfbLog("grab st: %s\n", st.c_str());
        for (int i = 0; i < k; i++) {
            pause_us(dt);
            // Each round replaces fini, so the last reading is the one judged below.
            fini = read_grabs();
            st = state_text();
            rfbLog("grab st: %s\n", st.c_str());
        }
    }
    if (start == want_init && fini == want_fini) return strdup("DONE,GRAB_OK");
    rfbLog("vev_xattach: %s grab state incorrect: %d,%d -> %d,%d\n", name, start.p, start.k, fini.p,
           fini.k);
    std::string r = "DONE,GRAB_FAIL";
    // _INIT means that the end is right but the start was not, _FINAL the opposite, and no suffix
    // that both are wrong. A start of 0,0 that stays so under M2S gives
    // "DONE,GRAB_FAIL_FINAL:0,0-0,0".
    if (fini == want_fini) r += "_INIT";
    else if (start == want_init) r += "_FINAL";
    return strdup((r + st).c_str());
}

std::string vev_xattach_answer(const char *item) {
    if (strncmp(item, "vev_xattach:", 12) != 0) return std::string("ans=") + item + ":N/A";
    const char *args = item + 12;
    int tries = 4;
    if (const char *r = strstr(args, "retry=")) {
        int n;
        // The number counts repeats after the first try: retry=2 allows three tries, and a
        // negative number allows one. Without the word there are four.
        if (sscanf(r, "retry=%d", &n) == 1) tries = (n < 0 ? 0 : n) + 1;
    }
    // Kept outside the loop, so that a starting state read by the first try is also what later
    // tries are judged against.
    int init[2] = {-1, -1};
    std::string result;
    for (int n = 1;; n++) {
        char *r = vev_xattach(args, init);
        result = r ? r : "NULL";
        free(r);
        // This must be tested before the plain GRAB_FAIL below, which is part of the same text.
        // The wanted end state is reached here, so moving again would gain nothing.
        if (result.find("GRAB_FAIL_INIT") != std::string::npos) {
            rfbLog("vev_xattach: failed grab check for '%s': %s.  Final state OK, not Retrying.\n",
                   args, result.c_str());
            break;
        }
        if (result.find("GRAB_FAIL") == std::string::npos || n >= tries) break;
        rfbLog("vev_xattach: failed grab check for '%s': %s.  Retrying[%d]...\n", args,
               result.c_str(), n);
        // Moves the pointer away from the edge before the next try, to a slightly different place
        // each time: on a 1024 by 768 screen, 513,385 after the first try and 514,386 after the
        // second.
        pmove(n + dpy_x / 2, n + dpy_y / 2);
        // The wait grows with the tries: 0.25 seconds after the first, 0.8 after the second, 1.6
        // after the fourth and 2 from the fifth on.
        pause_us(n == 1 ? 250000L : n <= 4 ? n * 400000L : 2000000L);
    }
    return "ans=vev_xattach:" + std::string(args) + ":" + result;
}

// The whole item is handed over, since the answer repeats it and the prefix is checked there.
void kw_vev_xattach(KeywordCall &c) { c.reply = vev_xattach_answer(c.item); }
