// The main loop: pump events, run the per-turn checks, poll the screen and
// wait for a time computed from how polling and the viewers behave.
#include <sys/select.h>
#include <sys/time.h>

#include <cmath>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/main_loop.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/platform.h"
#include "ssl/ssl.h"
#include "windows/windows.h"

namespace {

// State that one turn of watch_loop() leaves for later ones. The poll writes dt, tile_diffs and
// last_dt; the next event stage hands dt and tile_diffs to check_user_input(), and the pacer turns
// dt into a wait. skip_events makes the next turn leave out the library's event calls, and a turn
// that gets past its event stage clears it on the way round. It lives on watch_loop()'s stack and
// is handed to the helpers by reference.
struct LoopState {
    time_t start = 0;
    int skip_events = 0;
    int cnt = 0;
    double dt = 0.0;
    WaitPacer pacer;
    int tile_diffs = 0;
    double last_push = 0.0;
    double last_dt = 0.0;
    double polled_at = 0.0;   // when the turn last reached its wait
    time_t lastone = 0, last_call = 0, last_check = 0;
    // Equals the sum record_last_fb_update() gets with no viewers, so an empty server does not
    // look as if it had just sent something.
    long rbs0 = -1;
    int tilecut = -1;
};

bool have_viewers() { return screen && screen->clientHead; }

// Sleeps up to ms, but a connection or a viewer's bytes end the sleep at
// once: a handshake would otherwise wait out one whole sleep per step.
// Returns true when woken that way.
bool select_sleep_ms(int ms) {
    return wait_for_viewer_input(ms * 1000L) > 0;
}

void release_held_login_client() {
    // Loaded once, so that the test and the change below act on the same client even if
    // unixpw_client is changed meanwhile.
    rfbClientPtr cl = unixpw_client.load();
    if (cl && cl->onHold) {
        rfbLog("new client: %s taking unixpw client off hold.\n", cl->host);
        cl->onHold = FALSE;
    }
}

// While a viewer transfers files, give its messages most of the time.
void serve_file_transfers(LoopState &L) {
    time_t now = time(nullptr);
    // last_check moves only when no transfer is found: an idle server looks through its viewers at
    // most once a second, while a running transfer gets another half second each time housekeeping
    // comes round.
    if (now <= L.last_check || !screen) return;
    bool busy = false;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl->fileTransfer.receiving || cl->fileTransfer.sending) {
            busy = true;
            break;
        }
    }
    // Reached after the break as well: the iterator can hold a reference to the client it stopped
    // at, which must be given back before the loop below serves the viewers.
    rfbReleaseClientIterator(it);
    if (!busy) {
        L.last_check = now;
        return;
    }
    double start = dnow();
    while (dnow() < start + 0.5) {
        rfbCFD(5000);
        rfbCFD(1000);
        rfbCFD(0);
    }
}

// Moves last_fb_bytes_sent forward when the viewers' byte total differs from the one seen last. A
// viewer that leaves takes its bytes out of the sum, so that counts as a change too.
void record_last_fb_update(LoopState &L) {
    time_t now = time(nullptr);
    if (last_fb_bytes_sent == 0) {
        last_fb_bytes_sent = now;
        L.last_call = now;
    }
    // Whole seconds: with last_call at 100, a turn at 101 still returns and one at 102 goes on.
    if (now <= L.last_call + 1 || unixpw_in_progress) return;
    L.last_call = now;
    if (!screen) return;
    long sum = -1;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) sum += rfbStatGetSentBytesIfRaw(cl);
    rfbReleaseClientIterator(it);
    if (sum != L.rbs0) {
        if (debug_tiles > 1) fprintf(stderr, "record_last_fb_update: %d %d\n", (int)now, (int)L.rbs0);
        L.rbs0 = sum;
        last_fb_bytes_sent = now;
    }
}

// Checks that need no exact timing. watch_loop() leaves them out of a turn marked urgent and of
// one its event stage ended early, so nothing here can count on running every turn.
void housekeeping(LoopState &L) {
    if (do_copy_screen) {
        do_copy_screen = 0;
        copy_screen();
    }
    check_v4l_fmt();
    check_new_clients();
    release_gone_viewers_buttons();
    check_ncache(0, 0);
    check_xevents(0);
    check_autorepeat();
    check_pm();
    serve_file_transfers(L);
    check_keycode_state();
    check_connect_inputs();
    check_gui_inputs();
    check_stunnel();
    check_openssl();
    check_https();
    record_last_fb_update(L);
    check_padded_fb();
    check_fixscreen();
    check_xdamage_state();
    check_xrecord_reset(0);
    check_add_keysyms();
    check_new_passwds(0);
    if (started_as_root) check_switched_user();
    // Starts the countdown: -120 becomes 120 and is measured from now, not from when watch_loop()
    // was entered.
    if (first_conn_timeout < 0) {
        L.start = time(nullptr);
        // INT_MIN has no positive twin; the longest wait stands in for it.
        first_conn_timeout = first_conn_timeout == INT_MIN ? INT_MAX : -first_conn_timeout;
    }
}

void check_timeout(LoopState &L) {
    // A negative value is a countdown that has not started yet: a viewer
    // that arrives before the first housekeeping turn must not end the run.
    if (first_conn_timeout <= 0) return;
    time_t elapsed = time(nullptr) - L.start;
    // With a timeout of 120 the run ends at 121 seconds if nobody was served. If viewers came but
    // none counts as a normal one, it ends at 124, which leaves a late login three more seconds.
    if (clients_served == 0 && elapsed > first_conn_timeout) {
        rfbLog("No client after %d secs.\n", first_conn_timeout);
        shut_down = 1;
    } else if (clients_served && client_normal_count == 0 &&
               elapsed > static_cast<long long>(first_conn_timeout) + 3) {
        rfbLog("No valid client after %lld secs.\n", static_cast<long long>(first_conn_timeout) + 3);
        shut_down = 1;
    }
}

// How often the pointer position is pushed, by link class.
struct PushPace { double interval, wait; };
// A link without a class is judged by its measurements. While both are still -1 the rate test
// fails, and the slow 0.125 s interval applies.
PushPace push_pace(int link, int latency, int netrate) {
    switch (link) {
    case LR_DIALUP: return {0.2, 0.05};
    case LR_BROADBAND: return {0.075, 0.05};
    case LR_LAN: return {0.01, 0.02};
    default: break;
    }
    if (latency <= 4 && netrate > 200) return {0.01, 0.02};
    return {0.125, 0.02};
}

void push_pointer(LoopState &L) {
    if (!all_clients_initialized()) return;
    double tp = dnow();
    int latency = -1, netrate = -1;
    int link = link_rate(&latency, &netrate);
    PushPace p = push_pace(link, latency, netrate);
    // On dialup a push normally waits 0.2 s after the last one, but a second cursor change
    // gathered since the last call lowers that to 0.01 s.
    if (L.last_push + p.interval < tp || (cursor_changes > 1 && tp > L.last_push + 0.01)) {
        mark_rect_as_modified(0, 0, 1, 1, 1);
        fb_push_wait(p.wait, 2);
        L.last_push = tp;
    } else {
        rfbPE(0);
    }
    cursor_changes = 0;
}

void poll_screen(LoopState &L) {
    double t = 0.0;
    dtime0(&t);
    int tiles = 0;
    if (use_snapfb) {
        copy_snap();
        // Only the last of the three scans sets the tile count, while dt below covers the copy and
        // all three.
        for (int k = 0; k < 3; k++) tiles = scan_for_updates(0);
    } else {
        tiles = scan_for_updates(0);
    }
    L.tile_diffs = tiles;
    L.dt = dtime(&t);
    // last_dt keeps the time of the last poll made with nap_ok off; watch_loop() compares it with
    // 0.4 s before dropping damage marks.
    if (!nap_ok) L.last_dt = L.dt;
    // The environment is read once. An unset or negative TILECUT becomes 4, so the value is never
    // negative again and this block is not entered twice.
    if (L.tilecut < 0) {
        const char *s = getenv("TILECUT");
        L.tilecut = s ? atoi(s) : -1;
        if (L.tilecut < 0) L.tilecut = 4;
    }
    if ((debug_tiles || debug_scroll > 1 || debug_wireframe > 1) &&
        (tiles > L.tilecut || debug_tiles > 1)) {
        double rate = L.dt > 0 ? tiles * tile_x * tile_y * (bpp / 8) / L.dt / 1000000.0 : 0.0;
        fprintf(stderr,
                "============================= TILES: %d  dt: %.4f  t: %.4f  %.2f MB/s nap_ok: %d\n",
                tiles, L.dt, dnowx(), rate, nap_ok);
    }
}

// Sleeps the computed wait, which stays the longest wait: input or a
// connection ends it early, and an update the library is holding back for
// its defer time is sent when that time is up rather than a turn later.
void sleep_for(int wait) {
    if (urgent_update) return;
    // Only a bogged or very low wait_ui result gets this long, and it goes to nap_sleep() instead
    // of the sliced sleep below. The long long factor keeps a huge waitms from overflowing.
    if (wait > 2LL * waitms) {
        nap_sleep(wait, 10);
        return;
    }
    if (extra_fbur > 0) {
        for (int k = 0; k < extra_fbur + 1; k++) {
            if (!rfbPE(0)) break;
        }
    }
    double t = 0.0;
    dtime0(&t);
    // Sleeps in slices that end when a held-back update falls due. With a wait of 20 ms and an
    // update due in 5, it sleeps 5, lets the library send, then sleeps about 15 more.
    for (int left = wait; left > 0;) {
        int due = ms_until_deferred_update();
        if (due == 0) {
            rfbPE(0);
            due = ms_until_deferred_update();
        }
        int slice = due > 0 && due < left ? due : left;
        if (slice < 1) slice = 1;
        if (select_sleep_ms(slice)) return;
        if (due > 0 && due <= slice) rfbPE(0);
        // Taken from the clock and not by subtracting slices, so time spent sending counts against
        // the wait as well.
        left = wait - static_cast<int>(1000.0 * (dnow() - t));
    }
}

// The event stage's wait for more input: the library's defer time, or
// less when a viewer has asked for an update since the last poll and none
// waits to go out (see request_wait_us). Each request shortens one wait at
// most.
long events_wait(const LoopState &L) {
    if (!take_request_awaiting_poll() || !screen) return -1;
    return request_wait_us(dnow() - L.polled_at, waitms, screen->deferUpdateTime);
}

// Event stage without -threads. Returns false when the turn is over.
bool unthreaded_events(LoopState &L) {
    double t = 0.0;
    dtime0(&t);
    if (L.skip_events) {
        if (unixpw_in_progress) {
            // A login started while events were being skipped: the flag is cleared so that the
            // next turn reads the viewer's input again.
            check_new_clients();
            L.skip_events = 0;
            return false;
        }
    } else {
        if (unixpw_in_progress) release_held_login_client();
        else measure_send_rates(1);
        unixpw_in_rfbPE = 1;
        if (last_keyboard_time + 0.2 > t) {
            // The wait is worked out after the first two calls, so a request they have just read
            // can already shorten it. Within 0.2 s of a key the extra calls get the echo out
            // sooner.
            rfbPE(0); rfbPE(0); rfbPE(events_wait(L)); rfbPE(0); rfbPE(0);
        } else {
            for (int k = 0; k < extra_fbur; k++) rfbPE(0);
            rfbPE(events_wait(L));
        }
        // For half a second after a viewer arrives the turn is urgent: housekeeping and the
        // closing sleep are both left out.
        if (last_new_client + 0.5 > tavelo_current) urgent_update = 1;
        unixpw_in_rfbPE = 0;
        if (unixpw_in_progress) {
            check_new_clients();
            L.skip_events = 0;
            return false;
        }
        measure_send_rates(0);
        fb_update_sent(nullptr);
    }
    double dtr = dtime(&t);
    if (!cursor_shape_updates) disable_cursor_shape_updates(screen);
    if (have_viewers()) {
        int r = check_user_input(L.dt, dtr, L.tile_diffs, &L.cnt);
        // A result of 2 also keeps the next turn away from the library's event calls; any nonzero
        // result starts a new turn without polling.
        if (r == 2) L.skip_events = 1;
        if (r) {
            if (debug_scroll) fprintf(stderr, "watch_loop: LOOP-BACK: %d\n", r);
            return false;
        }
    }
    if (got_pointer_calls > got_pointer_input || got_keyboard_calls > got_keyboard_input) {
        eat_viewonly_input(10, 3);
    }
    return true;
}

}  // namespace

long request_wait_us(double since_poll, int wait_ms, int defer_ms) {
    // With wait_ms 20 and a poll 5 ms ago, 15000 µs are left. A defer time of 20 ms returns 15000,
    // one of 10 ms returns -1, and a poll 25 ms ago returns 0.
    const long left = static_cast<long>(1000.0 * wait_ms - 1e6 * since_poll);
    if (left <= 0) return 0;
    return left < 1000L * defer_ms ? left : -1;
}

// Tries two cases in order. Three slow polls in a row give a long wait and return early, leaving
// the pointer history untouched; otherwise waitms is divided by a factor f that grows with pointer
// movement or typing.
int WaitPacer::compute(double now, double dt, double last_keyboard, int button_down) {
    int wait = waitms;
    if (once) {
        once = false;
        for (double &d : dts) d = 0.0;
        if (const char *s = getenv("DEBUG_DELAY")) db = atoi(s);
        if (const char *s = getenv("SET_DEFER")) set_defer = atoi(s);
    }
    if (now > last_link + 30.0 || link == 0) {
        link = link_rate(&latency, &netrate);
        last_link = now;
    }
    // Polls made while napping enter the history as 0, so they break a run of slow ones.
    double d = nap_ok ? 0.0 : dt;
    bool bogged = false;
    double ave = 0.0;
    if (wait_bog && !button_down && last_keyboard + 0.5 <= now && d > 0.0) {
        // Runs before the shift, so entries 6 and 7 are the two polls before this one.
        if (dts[6] >= 0.25 && dts[7] >= 0.25 && d >= 0.25) {
            bogged = true;
            ave = (dts[6] + dts[7] + d) / 3.0;
        }
    }
    for (int k = 0; k < 7; k++) dts[k] = dts[k + 1];
    dts[7] = d;

    if (bogged) {
        if (use_xdamage) clear_xdamage_mark_region(nullptr, 0);
        wait = static_cast<int>(ave * 1750);
        // After the shift, entry 4 is the poll before the three averaged. With all four at 0.5 s
        // the wait is 875 ms, then 1312; the cap of 1500 comes next, and a larger waitms still
        // wins over the cap.
        if (dts[4] > ave * 0.75) {
            wait = static_cast<int>(wait * 1.5);
            set_xdamage_mark(0, 0, dpy_x, dpy_y);
        }
        if (wait > 1500) wait = 1500;
        if (wait < waitms) wait = waitms;
        if (debug_tiles) db = 1;
        if (db) fprintf(stderr, "bogg[%d] %.3f %.3f %.3f %.3f\n", wait, dts[4], dts[5], dts[6], dts[7]);
        return wait;
    }

    double t2 = now;
    int x2 = cursor_x, y2 = cursor_y;
    int dx0 = std::abs(x1 - x0), dy0 = std::abs(y1 - y0);
    int dx1 = std::abs(x2 - x1), dy1 = std::abs(y2 - y1);
    int m = dx1 > dy1 ? dx1 : dy1;
    double f = 1.0;
    bool moved_before = dx0 || dy0, moving = dx1 || dy1;
    bool decided = false;
    if (moved_before && moving) {
        // Two moves in a row count as real motion when they are close in time or the last one is
        // over 20 pixels. A first move after a rest must exceed 40 pixels.
        if (t2 - t0 < 0.15 || t2 - t1 < 0.075 || m > 20) {
            f = wait_ui * 1.5;
            decided = true;
        } else if (db > 1) {
            fprintf(stderr, "wait_ui: still 1.0\n");
        }
    } else if (moving && m > 40) {
        f = wait_ui;
        decided = true;
    }
    if (!decided) f = last_keyboard + 0.25 > t2 ? wait_ui : 1.0;
    // With waitms 20 and wait_ui 2, steady motion gives f = 3, and 4.5 on a LAN, so the wait drops
    // from 20 to 4 ms.
    if (f != 1.0 && (link == LR_LAN || latency <= 3)) f *= 1.5;
    // A tiny -wait_ui factor must not push the wait beyond what an int holds.
    double scaled = waitms / f;
    // The tests are negated so that infinity and NaN both land on INT_MAX before the cast, which
    // is undefined for values an int cannot hold.
    wait = !(scaled < INT_MAX) ? INT_MAX : !(scaled >= 1.0) ? 1 : static_cast<int>(scaled);
    if (wait < 1) wait = 1;
    if (set_defer && f != 1.0 && screen) {
        // A positive set_defer makes the defer time follow the wait, a negative one makes it 0.
        // did_set_defer tells watch_loop() to put defer_update back before the next wait is
        // computed.
        screen->deferUpdateTime = set_defer > 0 ? wait : 0;
        if (std::abs(set_defer) == 2) urgent_update = 1;
        did_set_defer = true;
    }
    x0 = x1; y0 = y1; t0 = t1;
    x1 = x2; y1 = y2; t1 = t2;
    if (db > 1) {
        fprintf(stderr, "wait: %2d defer[%02d]: %2d\n", wait, defer_update,
                screen ? screen->deferUpdateTime : 0);
    }
    return wait;
}

// A turn runs in a fixed order: events, housekeeping, pointer, poll, wait. Each continue drops the
// rest of the turn. The loop has no break, so the program ends from inside it through
// clean_up_exit().
void watch_loop() {
    LoopState L;
    L.start = time(nullptr);
    // The idle clocks start with the server: left at 0 they would read as
    // decades without output, and the first viewer would be met by the
    // long screen-blank naps.
    if (!last_fb_bytes_sent) last_fb_bytes_sent = L.start;
    if (!last_event) last_event = L.start;
    if (use_threads && !started_rfbRunEventLoop && screen) {
        started_rfbRunEventLoop = 1;
        start_viewer_threads();
    }
    for (;;) {
        // Cleared before the event stage, which compares the call counts with the input counts of
        // this turn alone.
        got_user_input = got_pointer_input = got_local_pointer_input = 0;
        got_pointer_calls = got_keyboard_input = got_keyboard_calls = 0;
        urgent_update = 0;
        tavelo_current = dnow();
        check_pending_signal();

        if (use_threads) {
            // The library's threads serve the viewers; every listener is
            // ours to look at.
            accept_tcp_clients();
            if (ipv6_listen) check_ipv6_listen(0);
            if (unix_sock) check_unix_sock(0);
            if (unixpw_in_progress) release_held_login_client();
            if (use_xrecord) check_xrecord();
            if (wireframe && button_mask) check_wireframe();
        } else if (!unthreaded_events(L)) {
            continue;
        }

        if (shut_down) clean_up_exit(0);

        if (unixpw_in_progress) {
            check_new_clients();
            L.skip_events = 0;
            continue;
        }

        if (!urgent_update) housekeeping(L);

        if (rawfb_vnc_reflect && time(nullptr) > L.lastone + 10) {
            L.lastone = time(nullptr);
            vnc_reflect_process_client();
        }
        check_timeout(L);

        if (!have_viewers()) {
            // Nothing to poll for, but a new connection still ends this sleep at once.
            select_sleep_ms(200);
            L.skip_events = 0;
            continue;
        }

        // Once every viewer is initialized the countdown is over for good: 0 makes check_timeout()
        // return at once.
        if (first_conn_timeout && all_clients_initialized()) first_conn_timeout = 0;
        if (nofb) {
            check_x11_pointer();
            L.skip_events = 0;
            continue;
        }
        if (last_new_client + 0.5 > tavelo_current && !all_clients_initialized()) {
            L.skip_events = 0;
            continue;
        }

        bool poll = true;
        if (subwin && freeze_when_obscured) {
            {
                MutexLock lock(x11Mutex);
                XFlush_wr(nullptr);
            }
            check_xevents(0);
            if (subwin_obscured) poll = false;
        }
        // With dragging not shown, the screen is not polled while a button is down; dt is zeroed
        // so that the pacer does not count an old poll again.
        if (poll && button_mask && (!show_dragging || pointer_mode == 0)) {
            MutexLock lock(x11Mutex);
            XFlush_wr(nullptr);
            L.dt = 0.0;
            poll = false;
        }

        if (poll) {
            if (!unixpw_in_progress) {
                int changed = check_x11_pointer();
                cursor_changes += changed;
                if (changed) push_pointer(L);
            }
            if (use_xdamage && L.last_dt > 0.4) clear_xdamage_mark_region(nullptr, 0);
            if (unixpw_in_progress) {
                L.skip_events = 0;
                continue;
            }
            if (rawfb_vnc_reflect) vnc_reflect_process_client();
            poll_screen(L);
        }

        // Requests are marked as covered and polled_at is set before the wait, also in a turn that
        // skipped the poll. events_wait() measures from this moment.
        note_requests_polled_for();
        L.polled_at = dnow();
        if (L.pacer.did_set_defer && screen) screen->deferUpdateTime = defer_update;
        L.pacer.did_set_defer = false;
        int wait = waitms;
        // A waitms of 0 bypasses the pacer, and sleep_for(0) then does not sleep.
        if (waitms && !nofb) {
            wait = L.pacer.compute(dnow(), L.dt, last_keyboard_time, button_mask);
        }
        sleep_for(wait);
        L.cnt++;
        L.skip_events = 0;
    }
}
