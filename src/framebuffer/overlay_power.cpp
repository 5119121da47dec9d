// Multi-depth overlay (-8to24), power management, the bell and screen-size
// watch. All of them need an X display's extensions; served from a raw
// framebuffer they refuse, report the extension missing or do nothing.
#include <rfb/rfb.h>

#include <cstdlib>
#include <cstring>

#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/overlay_power.h"

namespace {
// No X display is ever opened by this program.
bool raw_without_display() { return raw_fb_str != nullptr || raw_fb != nullptr; }
}  // namespace

int gate_8to24(bool raw_source, int display_depth, int bits_per_pixel, int *fb_bpp, int *fb_depth) {
    if (!cmap8to24) return 0;
    const char *why = nullptr;
    if (raw_source) why = "disabling -8to24 mode in raw_fb mode.\n";
    else if (display_depth == 24 && bits_per_pixel != 32) why = "disabling -8to24 mode: bpp != 32 with depth == 24\n";
    else if (display_depth > 16) why = "disabling -8to24 mode: default depth not 16 or less\n";
    if (why) {
        if (!quiet) rfbLog("%s", why);
        cmap8to24 = 0;
        return 0;
    }
    *fb_bpp = 32;
    *fb_depth = 24;
    return 1;
}

void bpp8to24(int, int, int, int) {}
void mark_8bpp(int) {}
void check_for_multivis() {}
void do_8bpp_region(int, sraRegionPtr) {}

void check_pm() {
    static int skip = -1;
    static int init_fbpm = 0, init_dpms = 0;
    if (skip < 0) skip = getenv("TAVELO_NO_CHECK_PM") ? 1 : 0;
    if (skip) return;
    // Without an X display neither extension exists; say so once, and not at
    // all when a raw framebuffer was asked for.
    if (!init_fbpm) {
        if (!raw_fb_str) rfbLog("X FBPM extension not supported.\n");
        init_fbpm = 1;
    }
    if (!init_dpms) {
        if (!raw_fb_str) rfbLog("X DPMS extension not supported.\n");
        init_dpms = 1;
    }
}

void set_dpms_mode(const char *) {}

void initialize_watch_bell() {
    watch_bell = 0;
    sound_bell = 0;
}

void check_bell_event() {}

void initialize_xrandr() {
    if (!xrandr) return;
    rfbLog("-xrandr mode specified, but no RANDR support on\n");
    rfbLog(" display or in client library. Disabling -xrandr mode.\n");
    xrandr = 0;
}

int known_xrandr_mode(const char *s) {
    static const char *const modes[] = {"default", "resize", "exit", "newfbsize"};
    if (!s) return 0;
    for (const char *m : modes)
        if (!strcmp(s, m)) return 1;
    return 0;
}

int check_xrandr_event(const char *) {
    if (raw_without_display()) return 0;
    return 0;
}
