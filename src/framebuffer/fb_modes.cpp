// Framebuffer modes: the setting groups that -nofb and -rawfb switch off,
// the blank framebuffer of -nofb, the indexed colour maps, the -padgeom
// fake framebuffer, and keeping -threads client senders away from a
// framebuffer while it is replaced.
#include <pthread.h>
#include <rfb/rfb.h>
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/fb_modes.h"
#include "framebuffer/fb_params.h"
#include "framebuffer/framebuffer.h"
#include "input/cursor.h"
#include "input/input.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/x11_layer.h"
#include "windows/settings.h"

// ---- setting groups ----------------------------------------------------------------------

namespace {

// One saved integer setting; tables instead of long chains of assignments.
struct IntSlot {
    int *var;
    int saved;
};

void save_slots(std::vector<IntSlot> &slots) {
    for (auto &s : slots) s.saved = *s.var;
}
void restore_slots(const std::vector<IntSlot> &slots) {
    for (const auto &s : slots) *s.var = s.saved;
}

std::vector<IntSlot> nofb_group() {
    return {{&use_xfixes, 0},       {&use_xdamage, 0},     {&use_xrecord, 0},
            {&wireframe, 0},        {&use_solid_bg, 0},    {&overlay, 0},
            {&overlay_cursor, 0},   {&using_shm, 0},       {&single_copytile, 0},
            {&take_naps, 0},        {&measure_speeds, 0},  {&grab_buster, 0},
            {&show_cursor, 0},      {&cursor_shape_updates, 0},
            {&cursor_pos_updates, 0}, {&ncache, 0}};
}

}  // namespace

void set_nofb_params(int restore) {
    static bool first = true;
    static std::vector<IntSlot> save = nofb_group();
    // Own copies: the mode may be replaced (and the replaced text freed) at
    // run time while -nofb is on, so neither side may keep the other's text.
    static char *scroll = nullptr;
    if (first) {
        first = false;
        save_slots(save);
        scroll = scroll_copyrect ? strdup(scroll_copyrect) : nullptr;
    }
    if (restore) {
        restore_slots(save);
        free(scroll_copyrect);
        scroll_copyrect = scroll ? strdup(scroll) : nullptr;
        if (cursor_shape_updates && screen) restore_cursor_shape_updates(screen);
        initialize_cursors_mode();
        return;
    }
    int *off[] = {&use_xfixes, &use_xdamage, &use_xrecord, &wireframe, &use_solid_bg,
                  &overlay, &overlay_cursor, &using_shm, &take_naps, &measure_speeds,
                  &grab_buster, &show_cursor, &cursor_shape_updates, &show_multiple_cursors,
                  &ncache};
    for (int *v : off) *v = 0;
    single_copytile = 1;
    if (!got_cursorpos) cursor_pos_updates = 0;
    free(scroll_copyrect);
    scroll_copyrect = strdup("never");
    if (!quiet) {
        rfbLog("disabling: xfixes, xdamage, solid, overlay, shm,\n");
        rfbLog("  wireframe, scrollcopyrect, ncache,\n");
        rfbLog("  noonetile, nap, cursor, %scursorshape\n", got_cursorpos ? "" : "cursorpos, ");
        rfbLog("  in -nofb mode.\n");
    }
}

void set_raw_fb_params(int restore) {
    static bool first = true;
    static std::vector<IntSlot> save = {
        {&view_only, 0},    {&watch_selection, 0}, {&watch_primary, 0}, {&watch_clipboard, 0},
        {&watch_bell, 0},   {&no_autorepeat, 0},   {&use_solid_bg, 0},  {&use_snapfb, 0},
        {&using_shm, 0},    {&take_naps, 0},       {&xrandr, 0},        {&xrandr_maybe, 0},
        {&noxrecord, 0}};
    // An own copy: remote control may replace (and free) the cursor mode
    // while the raw framebuffer is served.
    static char *mc_mode = nullptr;
    if (first) {
        first = false;
        save_slots(save);
        mc_mode = multiple_cursors_mode ? strdup(multiple_cursors_mode) : nullptr;
    }
    if (restore) {
        restore_slots(save);
        replace_cursors_mode(mc_mode);
        return;
    }
    if (verbose) rfbLog("set_raw_fb_params: modifying settings for -rawfb mode.\n");

    struct Off {
        int *var;
        const char *name;
    };
    auto turn_off = [](const Off &o) {
        if (*o.var && verbose) rfbLog("  rawfb: turning off %s\n", o.name);
        *o.var = 0;
    };
    if (!got_noviewonly) {
        // A mirrored server keeps the clipboard exchange.
        if (!(raw_fb_str && !strncmp(raw_fb_str, "vnc", 3))) turn_off({&watch_selection, "watch_selection"});
        const Off input_side[] = {{&watch_primary, "watch_primary"},
                                  {&watch_clipboard, "watch_clipboard"},
                                  {&watch_bell, "watch_bell"},
                                  {&no_autorepeat, "no_autorepeat"},
                                  {&use_solid_bg, "use_solid_bg"}};
        for (const auto &o : input_side) turn_off(o);
    } else if (verbose) {
        rfbLog("rawfb: -noviewonly mode: still sending mouse and\n");
        rfbLog("rawfb:   keyboard input to the X DISPLAY!!\n");
    }
    const Off always[] = {{&using_shm, "using_shm"}, {&take_naps, "take_naps"},
                          {&xrandr, "xrandr"},       {&xrandr_maybe, "xrandr_maybe"}};
    for (const auto &o : always) turn_off(o);
    if (!noxrecord && verbose) rfbLog("  rawfb: turning off xrecord\n");
    noxrecord = 1;
}

// ---- -nofb blank framebuffer and releasing old framebuffers ---------------------------------

size_t nofb_buffer_size(int w, int h, int bits, int served_h, int padded_width) {
    size_t own = static_cast<size_t>(w > 0 ? w : 0) * (h > 0 ? h : 0) * (bits / 8);
    size_t served = static_cast<size_t>(served_h > 0 ? served_h : 0) *
                    (padded_width > 0 ? padded_width : 0);
    return own > served ? own : served;
}

void nofb_hook(rfbClientPtr cl) {
    if (!screen) return;
    rfbLog("framebuffer requested in -nofb mode by client %s\n", cl && cl->host ? cl->host : "");
    // Sized for what the library serves: under -scale that can be more
    // than the display itself.
    size_t n = nofb_buffer_size(dpy_x, dpy_y, bpp, screen->height, screen->paddedWidthInBytes);
    char *fb = static_cast<char *>(calloc(n ? n : 1, 1));
    if (!fb) return;
    main_fb = rfb_fb = fb;
    screen->frameBuffer = fb;
    screen->displayHook = nullptr;
}

void free_old_fb() {
    char *bufs[] = {main_fb, rfb_fb, cmap8to24_fb, snap_fb, rot_fb, raw_fb};
    main_fb = rfb_fb = cmap8to24_fb = snap_fb = rot_fb = raw_fb = nullptr;
    if (raw_fb_image) raw_fb_image->data = nullptr;
    const size_t n = sizeof bufs / sizeof bufs[0];
    for (size_t k = 0; k < n; k++) {
        // Small values are markers, not buffers.
        if (reinterpret_cast<uintptr_t>(bufs[k]) < 16) continue;
        bool seen = false;
        for (size_t j = 0; j < k; j++) seen |= bufs[j] == bufs[k];
        if (!seen) free(bufs[k]);
    }
}

// ---- colour maps ---------------------------------------------------------------------------

namespace {

void install_colour_table(const std::vector<uint16_t> &rgb) {
    if (!screen) return;
    free(screen->colourMap.data.shorts);
    screen->colourMap.data.shorts = nullptr;
    screen->colourMap.count = 256;
    screen->serverFormat.trueColour = FALSE;
    screen->colourMap.is16 = TRUE;
    auto *t = static_cast<uint16_t *>(calloc(3 * 256, sizeof(uint16_t)));
    if (!t) return;
    memcpy(t, rgb.data(), 3 * 256 * sizeof(uint16_t));
    screen->colourMap.data.shorts = t;
    rfbSetClientColourMaps(screen, 0, 256);
}

}  // namespace

std::vector<uint16_t> greyscale_table() {
    std::vector<uint16_t> t(3 * 256);
    for (int i = 0; i < 256; i++) t[3 * i] = t[3 * i + 1] = t[3 * i + 2] = static_cast<uint16_t>(i * 256);
    return t;
}

std::vector<uint16_t> hi240_table() {
    std::vector<uint16_t> t(3 * 256, 0);
    auto level = [](int v, int top) {
        return static_cast<uint16_t>(static_cast<int>(v * 255.0 / top + 0.5) << 8);
    };
    for (int i = 0; i < 225; i++) {
        int r = (i / 5) % 5, g = i / 25, b = i % 5;
        t[3 * (16 + i)] = level(r, 4);
        t[3 * (16 + i) + 1] = level(g, 8);
        t[3 * (16 + i) + 2] = level(b, 4);
    }
    return t;
}

void set_greyscale_colormap() { install_colour_table(greyscale_table()); }
void set_hi240_colormap() { install_colour_table(hi240_table()); }

void unset_colormap() {
    if (!screen) return;
    free(screen->colourMap.data.shorts);
    screen->colourMap.data.shorts = nullptr;
    screen->serverFormat.trueColour = TRUE;
}

int set_colormap(int reset) { return reset; }

// ---- client sends under -threads -------------------------------------------------------------

const char *lcs(rfbClientPtr cl) {
    static char _lcs_tmp[128];
    auto region = [](sraRegionPtr r) { return r ? (sraRgnEmpty(r) ? 1 : 0) : 2; };
    snprintf(_lcs_tmp, sizeof _lcs_tmp, "%d/%d/%d/%d/%d-%d/%d/%d", cl->newFBSizePending ? 1 : 0,
             cl->cursorWasChanged ? 1 : 0, cl->cursorWasMoved ? 1 : 0,
             cl->reverseConnection ? 1 : 0, static_cast<int>(cl->state),
             region(cl->modifiedRegion), region(cl->requestedRegion), region(cl->copyRegion));
    return _lcs_tmp;
}

int lock_client_sends(int lock) {
    static rfbClientPtr *cls = nullptr;
    static int cls_len = 0;
    static int blocked = 0;
    static int state = 0;
    if (!use_threads || !screen) return 0;
    if (lock < 0) return state;
    state = lock;
    if (lock == 1) {
        if (cls_len < client_count + 128) {
            free(cls);
            cls_len = client_count + 256;
            cls = static_cast<rfbClientPtr *>(calloc(static_cast<size_t>(cls_len), sizeof *cls));
        }
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (blocked >= cls_len) break;
            const char *s = lcs(cl);
            pthread_mutex_lock(&cl->sendMutex);
            rfbLog("locked client:   %p  %.6f %s\n", static_cast<void *>(cl), dnowx(), s);
            cls[blocked++] = cl;
        }
        rfbReleaseClientIterator(it);
    } else {
        for (int i = 0; i < blocked; i++) {
            rfbClientPtr cl = cls[i];
            if (!cl) continue;
            const char *s = lcs(cl);
            pthread_mutex_unlock(&cl->sendMutex);
            rfbLog("unlocked client: %p  %.6f %s\n", static_cast<void *>(cl), dnowx(), s);
            cls[i] = nullptr;
        }
        blocked = 0;
    }
    return state;
}

int stuck_threshold_bytes(int round, int bits_per_pixel, int w, int h) {
    double full = static_cast<double>(bits_per_pixel / 8) * w * h;
    if (round == 0) return static_cast<int>(full);
    if (round == 1) return static_cast<int>(full * 0.5);
    return 0;
}

namespace {

// The viewers a rebuild settles: those that were there before the change,
// with what each had been sent by then. A viewer that arrives during the
// rebuild waits at the rebuild gate until it is over, so it can neither take
// the new size nor be sent anything meanwhile: waiting for it would only
// wait out every round. It has no record yet while it waits there, which
// also tells it from a viewer that left and whose memory it took over.
struct SettleEntry {
    rfbClientPtr cl;
    int bytes0;
};
constexpr int kSettleMax = 128;
SettleEntry settle_entries[kSettleMax];
int settle_count = 0;

const SettleEntry *settled_before(rfbClientPtr cl) {
    if (!cl->clientData) return nullptr;
    for (int i = 0; i < settle_count; i++) {
        if (settle_entries[i].cl == cl) return &settle_entries[i];
    }
    return nullptr;
}

}  // namespace

void settle_clients(int before) {
    if (!use_threads || !screen) return;
    const char *e = getenv("TAVELO_THREADS_NEW_FB_SLEEP");
    int env_ms = e ? atoi(e) : -1;
    auto sleep_ms = [](long ms) { usleep_select(ms * 1000); };

    if (before) {
        settle_count = 0;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (settle_count >= kSettleMax) break;
            settle_entries[settle_count++] = {cl, rfbStatGetSentBytesIfRaw(cl)};
        }
        rfbReleaseClientIterator(it);
        sleep_ms(env_ms >= 0 ? env_ms : subwin ? 250 : 500);
        return;
    }

    const int T = env_ms >= 0 ? env_ms : subwin ? 500 : 1000;
    sleep_ms(T);
    for (int round = 1; round <= 5; round++) {
        int pending = 0;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (!cl->newFBSizePending || !settled_before(cl)) continue;
            pending++;
            rfbLog("pending fb size: %p  %.6f %s\n", static_cast<void *>(cl), dnowx(), lcs(cl));
        }
        rfbReleaseClientIterator(it);
        if (!pending) break;
        rfbLog("do_new_fb: newFBSizePending extra -threads sleep (%d)\n", round);
        sleep_ms(T);
    }
    for (int j = 0; j < 5; j++) {
        int stuck = 0, total = 0;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            const SettleEntry *was = settled_before(cl);
            if (!was) continue;
            int d = rfbStatGetSentBytesIfRaw(cl) - was->bytes0;
            rfbLog("addl bytes sent: %p  %.6f %s  %d  %d\n", static_cast<void *>(cl), dnowx(),
                   lcs(cl), d, was->bytes0);
            int need = stuck_threshold_bytes(j, cl->format.bitsPerPixel, dpy_x, dpy_y);
            if (j < 2 ? d < need : d <= 0) stuck++;
            total++;
        }
        rfbReleaseClientIterator(it);
        if (!stuck) return;
        rfbLog("clients stuck:  %d/%d  sleep(%d)\n", stuck, total, j);
        sleep_ms(2L * T);
    }
}

// ---- rebuild gate ------------------------------------------------------------------------

namespace {
std::recursive_mutex rebuild_mutex;
}

void new_fb_rebuild_begin() {
    if (use_threads) rebuild_mutex.lock();
}
void new_fb_rebuild_end() {
    if (use_threads) rebuild_mutex.unlock();
}
void wait_for_new_fb() {
    if (!use_threads) return;
    std::lock_guard<std::recursive_mutex> g(rebuild_mutex);
}

// ---- -padgeom --------------------------------------------------------------------------------

namespace {
constexpr int kMaxPadSide = 32767;
}

bool parse_pad_geometry(const char *geometry, int *w, int *h) {
    long long a = 0, b = 0;
    if (!geometry || !*geometry || sscanf(geometry, "%lldx%lld", &a, &b) != 2) return false;
    // A viewer's framebuffer size is 16 bits wide; larger sizes would only
    // overflow the buffer size.
    if (a < -kMaxPadSide || a > kMaxPadSide || b < -kMaxPadSide || b > kMaxPadSide) return false;
    a = a < 0 ? -a : a;
    b = b < 0 ? -b : b;
    *w = a < 5 ? 5 : static_cast<int>(a);
    *h = b < 5 ? 5 : static_cast<int>(b);
    return true;
}

void install_padded_fb(char *geometry) {
    int W = 0, H = 0;
    if (!parse_pad_geometry(geometry, &W, &H)) {
        rfbLog("skipping invalid pad geometry: '%s'\n", geometry ? geometry : "");
        return;
    }
    if (screen) {
        lock_client_sends(1);
        // The old fake framebuffer may be the one being served: it goes only
        // once its successor is in place.
        char *fresh = static_cast<char *>(calloc(static_cast<size_t>(bpp) * W * H / 8, 1));
        if (!fresh) {
            rfbLog("could not create fake fb: %dx%d %d\n", W, H, bpp);
        } else {
            rfbLog("installing fake fb: %dx%d %d\n", W, H, bpp);
            rfbLog("rfbNewFramebuffer(0x%x, 0x%x, %d, %d, %d, %d, %d)\n",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(screen)),
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(fresh)), W, H,
                   guess_bits_per_color(bpp), 1, bpp / 8);
            rfb_new_framebuffer(screen, fresh, W, H, guess_bits_per_color(bpp), 1, bpp / 8);
            free(fake_fb);
            fake_fb = fresh;
        }
        lock_client_sends(0);
    }
    pad_geometry_time = time(nullptr);
}

void check_padded_fb() {
    if (!fake_fb || unixpw_in_progress || !screen) return;
    if (time(nullptr) <= pad_geometry_time + 1) return;
    if (!all_clients_initialized()) return;
    rfbLog("removing fake fb: 0x%x\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(fake_fb)));
    // Let go of the pointer first: a viewer that arrives during the rebuild
    // installs a fake framebuffer of its own once the rebuild is done, and
    // that one must not be the one freed here.
    char *old = fake_fb;
    fake_fb = nullptr;
    do_new_fb(1);
    free(old);
}
