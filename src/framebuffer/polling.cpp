// The polling pass as the main loop runs it: the engine's context built from
// the program's state, the nap decision, and the keep-alive marks.
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/cursor.h"
#include "input/input.h"
#include "framebuffer/polling_engine.h"
#include "framebuffer/tiles.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/macosx.h"
#include "platform/settings.h"
#include "ssl/settings.h"

namespace {

PollContext &engine() {
    static PollContext c;
    static bool hooks = false;
    if (!hooks) {
        hooks = true;
        // Only the console's read-back can fail a read; nothing of a failed
        // read is compared or served.
        // Blacked-out pixels are blanked as they are read, so they never
        // reach main_fb or a viewer, whichever copy path takes them.
        c.read = [](XImage *img, int x, int y, int w, int h) {
            copy_image(img, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
            if (last_copy_failed()) {
                xdamage_read_failed();
                return -1;
            }
            if (blackouts) blackout_region_in(img->data, img->bytes_per_line, x, y, x + w, y + h);
            return 0;
        };
        c.in_place = [](int x, int y, const char **data, int *bytes_per_line) {
            return rawfb_pixels_in_place(x, y, data, bytes_per_line);
        };
        c.suspended = [] { return unixpw_in_progress != 0; };
        c.mark = [](int x1, int y1, int x2, int y2) { mark_rect_as_modified(x1, y1, x2, y2, 0); };
        c.blank_blackouts = [] {
            for (int i = 0; i < blackouts; i++)
                zero_fb(blackr[i].x1, blackr[i].y1, blackr[i].x2, blackr[i].y2);
        };
        // LibVNCServer's own threads serve the viewers; queued pointer
        // events wait for the copy to finish.
        c.flush_pointer = [] {
            if (use_threads && pointer_mode != 1) pointer_event(-1, 0, 0, nullptr);
        };
        c.lock = &x11Mutex;
        c.scan_in_progress = &scan_in_progress;
        c.fb_copy_in_progress = &fb_copy_in_progress;
    }
    c.dpy_x = dpy_x;
    c.dpy_y = dpy_y;
    c.Bpp = bpp / 8 > 0 ? bpp / 8 : 1;
    c.main_fb = main_fb;
    c.fb_lock = framebuffer_write_mutex();
    // main_bytes_per_line is 0 until the server screen is set up; the copy
    // of the display is packed, so its stride is the width in bytes.
    c.main_bpl = main_bytes_per_line ? main_bytes_per_line : dpy_x * c.Bpp;
    c.tile_x = tile_x;
    c.tile_y = tile_y;
    c.ntiles_x = ntiles_x;
    c.ntiles_y = ntiles_y;
    c.ntiles = ntiles;
    c.tile_fuzz = tile_fuzz;
    c.grow_fill = grow_fill;
    c.gaps_fill = gaps_fill;
    c.fs_frac = fs_frac;
    c.fs_factor = fs_factor;
    c.single_copytile = single_copytile;
    c.tile_has_diff = tile_has_diff;
    c.tile_has_xdamage_diff = tile_has_xdamage_diff;
    c.tile_row_has_xdamage_diff = tile_row_has_xdamage_diff;
    c.tile_tried = tile_tried;
    c.tile_copied = tile_copied;
    c.tile_region = tile_region;
    c.hint_list = hint_list;
    c.tile_blackout = tile_blackout;
    c.blackouts = blackouts;
    c.scanline = scanline;
    c.fullscreen = fullscreen;
    c.tile_row = tile_row;
    c.tile_shm_count = tile_shm_count;
    c.debug_tiles = debug_tiles;
    // Only a source that reports its damage lets lines be skipped.
    const bool hints = use_xdamage && xdamage_present;
    if (hints && !c.hint_skip)
        c.hint_skip = [](int y) { return xdamage_hint_skip(y) != 0; };
    else if (!hints && c.hint_skip)
        c.hint_skip = nullptr;
    c.XD_tot = XD_tot;
    c.XD_skip = XD_skip;
    return c;
}

bool ready(const PollContext &c) {
    return c.main_fb && c.tile_has_diff && c.scanline && c.tile_row && c.ntiles > 0;
}

void take_xd_counts(const PollContext &c) {
    XD_tot = c.XD_tot;
    XD_skip = c.XD_skip;
}

// Naps are granted once per cycle of scan lines when little changed over
// it, and whenever the viewers have been sent nothing for a while.
void nap_permission() {
    if (scan_count == 0) {
        int before = nap_ok;
        nap_ok = (naptile > 0 && nap_diff_count < 64 * naptile) ? 1 : 0;
        nap_diff_count = 0;
        if (!before && nap_ok && use_xdamage && XD_skip > 0.8 * XD_tot) nap_ok = 0;
    }
    time_t now = time(nullptr);
    if (!nap_ok && client_count > 0 && now > last_fb_bytes_sent + no_fbu_blank) {
        nap_ok = 1;
        if (debug_tiles > 1)
            fprintf(stderr, "nap_set: nap_ok=1: now: %d last: %d\n", static_cast<int>(now),
                    static_cast<int>(last_fb_bytes_sent));
    }
}

void keep_alive(int n) {
    if (use_threads)
        ping_clients(n);
    else if (saw_ultra_chat || saw_ultra_file)
        ping_clients(-1);
    else if (use_openssl && !n)
        ping_clients(0);
    if (ping_interval) ping_clients(-abs(ping_interval));
}

}  // namespace

int scan_for_updates(int scan_only) {
    static double last_poll = 0.0;
    if (unixpw_in_progress) return 0;
    if (slow_fb > 0.0) {
        double now = dnow();
        if (now - last_poll < slow_fb) return 0;
        last_poll = now;
    }
    PollContext &c = engine();
    if (!ready(c)) return 0;
    RawfbPass pass;

    poll_clear_marks(c);
    xdamage_tile_count = 0;
    if (!scan_only) {
        scan_count = (scan_count + 1) % 32;
        // The console's own event loop delivers its refresh reports here,
        // before the damage memory moves on. A size or depth change seen
        // there rebuilds the framebuffer: this pass then ends.
        if (macosx_console) {
            const unsigned long rebuilds_before = fb_rebuilds;
            macosx_event_loop();
            if (fb_rebuilds != rebuilds_before) return 0;
        }
        // The sources that report damage advance its memory once per pass.
        if (use_xdamage && (macosx_console || rawfb_vnc_reflect))
            collect_non_X_xdamage(-1, -1, -1, -1, 0);
    }
    c.xdamage_tile_count = xdamage_tile_count;

    scan_in_progress = 1;
    int n = scan_display(c, scanlines[scan_count], 0);
    take_xd_counts(c);
    if (n < 0 || scan_only) {
        scan_in_progress = fb_copy_in_progress = 0;
        return n < 0 ? 0 : n;
    }

    n = poll_add_damage_tiles(c, n);
    nap_permission();
    if (n > 0 && (!show_cursor || n > 4)) last_event = time(nullptr);

    PollOutcome out = poll_copy_changes(c, scan_count, n);
    take_xd_counts(c);
    if (out.aborted) return 0;
    xdamage_pass_read_whole();
    if (!out.full_copy) keep_alive(out.count);
    nap_check(out.count);
    return out.count;
}

int copy_screen() {
    PollContext &c = engine();
    if (!c.main_fb) return 0;
    int r;
    {
        fb_copy_in_progress = 1;
        r = copy_screen_frame(c);
        fb_copy_in_progress = 0;
    }
    return r;
}



const char *get_load() {
    static char load[61] = "unknown";
    static int calls = 0;
    if (calls++ % 5 == 0) {
        FILE *f = fopen("/proc/loadavg", "r");
        if (!f) {
            strcpy(load, "unknown");
        } else {
            size_t got = fread(load, 1, 60, f);
            load[got] = '\0';
            if (char *nl = strchr(load, '\n')) *nl = '\0';
            fclose(f);
            if (!got) strcpy(load, "unknown");
        }
    }
    return load;
}

void nap_sleep(int ms, int split) {
    if (split < 1) split = 1;
    const int input = got_user_input, local = got_local_pointer_input;
    // Sleep in slices, letting the viewers be served between them and
    // waking as soon as someone moves or types.
    for (int k = 0; k < split; k++) {
        // Bytes from a viewer end the slice at once; they are handled here
        // so that input ends the nap.
        bool woken = wait_for_viewer_input(static_cast<long>(ms) * 1000 / split) > 0;
        if (!use_threads && (woken || k < split - 1)) rfbPE(woken ? 0 : -1);
        if (got_user_input != input || got_local_pointer_input != local) break;
    }
}

void nap_check(int tile_count) {
    static int sleep_ms = 0;
    nap_diff_count += tile_count;
    if (!take_naps) return;
    const time_t now = time(nullptr);
    if (screen_blank > 0) {
        if (!sleep_ms) {
            sleep_ms = 2000;
            if (const char *f = getenv("TAVELO_SB_FACTOR")) {
                int v = static_cast<int>(2000 * atof(f));
                sleep_ms = v > 0 ? v : 2000;
            }
        }
        if (now - last_fb_bytes_sent > screen_blank) {
            if (debug_tiles > 1)
                fprintf(stderr, "screen blank sleep1: %d ms / 16, load: %s\n", 2 * sleep_ms,
                        get_load());
            nap_sleep(2 * sleep_ms, 16);
            return;
        }
        if (now - last_event > screen_blank) {
            if (debug_tiles > 1)
                fprintf(stderr, "screen blank sleep2: %d ms / 8, load: %s\n", sleep_ms,
                        get_load());
            nap_sleep(sleep_ms, 8);
            return;
        }
    }
    if (naptile > 0 && nap_ok && tile_count < naptile) {
        int ms = napfac * waitms;
        if (ms > napmax) ms = napmax;
        if (now - last_input > 3 && now - last_local_input > 3) {
            if (debug_tiles > 1)
                fprintf(stderr, "nap_check sleep: %d ms / 1, load: %s\n", ms, get_load());
            nap_sleep(ms, 1);
        } else {
            nap_ok = 0;
        }
    }
}

void ping_clients(int n) {
    static time_t last_send = 0;
    const time_t now = time(nullptr);
    if (rfbMaxClientWait < 20000) {
        rfbMaxClientWait = 20000;
        rfbLog("reset rfbMaxClientWait to %d msec.\n", rfbMaxClientWait);
    }
    if (n > 0) {
        last_send = now;
    } else if (n < 0) {
        if (now - last_send >= -n) {
            mark_rect_as_modified(0, 0, 1, 1, 1);
            last_send = now;
        }
    } else if (now - last_send > 5) {
        mark_rect_as_modified(0, 0, 1, 1, 1);
        last_send = now;
    }
}
