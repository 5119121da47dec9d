// The two event pumps through which everything lets LibVNCServer work, and
// the -allinput input drain.
//
// No other code calls LibVNCServer's event functions: the pumps add the
// program's own guards around them (the Unix login, the extra listeners, the
// input-rate check, the pending fatal signal).

#include "core/core.h"
#include "ssl/ssl.h"

#include "connections/connections.h"
#include "connections/settings.h"
#include "framebuffer/settings.h"
#include "login/settings.h"

#include <rfb/rfb.h>

// The region header needs rfb.h first and declares no C linkage itself.
extern "C" {
#include <rfb/rfbregion.h>
// The library's own event processing walks the clients with this iterator,
// which also yields the closed ones so that they can be let go; both are
// exported but not declared in the public headers.
rfbClientIteratorPtr rfbGetClientIteratorWithClosed(rfbScreenInfoPtr rfbScreen);
rfbClientPtr rfbClientIteratorHead(rfbClientIteratorPtr iterator);
}

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <initializer_list>

namespace {

// The longest wait either pump hands to LibVNCServer.
constexpr long max_pump_wait = 999999;

// Pumping is refused while a Unix login runs, unless the login code itself
// is the caller.
bool login_blocks_pump() {
    return unixpw && unixpw_in_progress && !unixpw_in_rfbPE;
}

// A login that started during the call, from a caller outside the login code.
bool login_began_during(int in_progress_on_entry) {
    return unixpw && unixpw_in_progress && !in_progress_on_entry && !unixpw_in_rfbPE;
}

int env_flag(const char *name) {
    return getenv(name) ? 1 : 0;
}

// When the last wait watched every descriptor the main loop serves and
// nothing came, the zero-time looks that follow it at once would find
// nothing either. They are skipped for a short while after such a wait,
// which is what keeps an idle turn from waking the kernel several times for
// nothing. Anything that arrives meanwhile ends the next wait at once.
constexpr double quiet_window = 0.002;
double quiet_since = -1.0;   // when such a wait ended, or -1

// Bytes a viewer's stream layer may hold that no socket shows as readable.
bool buffered_streams() {
    bool any = false;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it))
        if (cl->wsctx || cl->sslctx) any = true;
    rfbReleaseClientIterator(it);
    return any;
}

// Whether the socket can take more bytes right now, without waiting.
bool socket_takes_more(int sock) {
    pollfd p{sock, POLLOUT, 0};
    return poll(&p, 1, 0) != 0;   // an error or a hang-up is left to the write to find
}

// The library's wait for a viewer's socket to take more (-rfbwait), in ms.
int client_wait_ms(rfbClientPtr cl) {
    return cl->screen && cl->screen->maxClientWait ? cl->screen->maxClientWait : rfbMaxClientWait;
}

// An update the library would start to this viewer now.
bool update_due(rfbClientPtr cl) {
    return cl->sock >= 0 && !cl->onHold && update_would_send(cl);
}

// The library's per-client turn without the update: its deferred pointer
// events still go through. What the viewer asks for meanwhile is kept.
void update_client_without_sending(rfbClientPtr cl) {
    sraRegionPtr requested = cl->requestedRegion;
    cl->requestedRegion = sraRgnCreate();
    rfbUpdateClient(cl);
    sraRgnOr(requested, cl->requestedRegion);
    sraRgnDestroy(cl->requestedRegion);
    cl->requestedRegion = requested;
}

// Serves one viewer's turn. The library writes an update until it is all
// sent, waiting for as long as -rfbwait allows whenever the socket is full,
// and every other viewer waits with it. So a viewer whose socket takes
// nothing more is not started on an update, and once that has lasted the
// -rfbwait time it is closed, as the library's own write would have done.
bool update_client(rfbClientPtr cl) {
    auto *cd = static_cast<ClientData *>(cl->clientData);
    if (!update_due(cl) || socket_takes_more(cl->sock)) {
        if (cd) cd->unwritable_since = 0.0;
        return rfbUpdateClient(cl);
    }
    double now = dnow();
    if (cd && cd->unwritable_since == 0.0) cd->unwritable_since = now;
    double since = cd ? cd->unwritable_since : now;
    int wait = client_wait_ms(cl);
    if ((now - since) * 1000.0 >= wait) {
        rfbLog("client %s took no data for %d ms, closing it.\n", cl->host ? cl->host : "", wait);
        rfbCloseClient(cl);
        return true;
    }
    update_client_without_sending(cl);
    return true;
}

// How many passes of process_events are running: a hook that pumps while
// the library is still inside one of a viewer's messages (the login screen
// showing its progress) starts a nested one.
int pump_depth = 0;

struct PumpDepth {
    PumpDepth() { pump_depth++; }
    ~PumpDepth() { pump_depth--; }
    PumpDepth(const PumpDepth &) = delete;
    PumpDepth &operator=(const PumpDepth &) = delete;
};

// LibVNCServer's rfbProcessEvents, with the update step above in place of
// its own: the viewers' messages, the HTTP service, then each viewer's
// update; closed viewers are let go. Only the outermost pass lets them go:
// a nested pass would free the viewer whose message the library is still
// handling further up the stack.
bool process_events(long usec) {
    PumpDepth nesting;
    // The library's own wait watches the viewers only; ours watches the
    // listeners too, with the same time-out, and the library then reads
    // only when something came.
    if (usec > 0 && !buffered_streams()) {
        if (wait_for_viewer_input(usec)) rfbCheckFds(screen, 0);
    } else if (!nothing_arrived_just_now()) {
        rfbCheckFds(screen, usec);
    }
    rfbHttpCheckFds(screen);
    bool result = false;
    rfbClientIteratorPtr it = rfbGetClientIteratorWithClosed(screen);
    rfbClientPtr cl = rfbClientIteratorHead(it);
    while (cl) {
        if (update_client(cl)) result = true;
        rfbClientPtr prev = cl;
        cl = rfbClientIteratorNext(it);
        if (prev->sock < 0 && pump_depth == 1) {
            rfbClientConnectionGone(prev);
            result = true;
        }
    }
    rfbReleaseClientIterator(it);
    return result;
}

}  // namespace

int rfbPE(long usec) {
    static int check_rate = -1;

    check_pending_signal();
    if (!screen) return 0;

    int uip = unixpw_in_progress;
    if (login_blocks_pump()) {
        rfbLog("unixpw_in_rfbPE: skipping rfbPE\n");
        return 0;
    }
    if (debug_tiles > 2) {
        fprintf(stderr, "rfbPE(%d)  t: %.4f\n", static_cast<int>(usec), dnowx());
    }
    if (usec > max_pump_wait) usec = max_pump_wait;

    int res = 0;
    if (!use_threads) {
        accept_tcp_clients();
        // A negative wait is the library's: its defer time. An update it
        // holds back for that time goes out when the time is up, not after
        // a whole further wait for input.
        long wait = usec < 0 ? screen->deferUpdateTime * 1000L : usec;
        int due = ms_until_deferred_update();
        if (due >= 0 && due * 1000L < wait) wait = due * 1000L;
        res = process_events(wait) ? 1 : 0;
    }
    if (login_began_during(uip)) {
        rfbLog("rfbPE: got new client in non-rfbPE\n");
    }

    if (ipv6_listen) check_ipv6_listen(usec);
    if (unix_sock) check_unix_sock(usec);

    if (check_rate < 0) check_rate = env_flag("CHECK_RATE");
    if (check_rate == 1 && !all_input && last_client + 45 > tavelo_current) {
        check_allinput_rate();
    }
    if (all_input) do_allinput(usec);
    return res;
}

void rfbCFD(long usec) {
    static int msgs = 0;
    static double last_reset = 0.0;

    check_pending_signal();
    if (!screen) return;

    int uip = unixpw_in_progress;
    if (login_blocks_pump()) {
        double now = dnow();
        if (now > last_reset + 5.0) {
            msgs = 0;
            last_reset = now;
        }
        if (msgs++ > 9) return;
        rfbLog("unixpw_in_rfbPE: skipping rfbCFD\n");
        if (msgs > 9) rfbLog("unixpw_in_rfbPE: skipping rfbCFD ...\n");
        return;
    }

    if (usec > max_pump_wait) usec = max_pump_wait;
    if (debug_tiles > 2) {
        fprintf(stderr, "rfbCFD(%d) t: %.4f\n", static_cast<int>(usec), dnowx());
    }

    if (!use_threads) {
        if (all_input) {
            do_allinput(usec);
        } else {
            screen->handleEventsEagerly = handle_events_eagerly ? TRUE : FALSE;
            accept_tcp_clients();
            if (usec > 0 || !nothing_arrived_just_now()) rfbCheckFds(screen, usec);
        }
    }
    if (login_began_during(uip)) {
        rfbLog("rfbCFD: got new client in non-rfbPE\n");
    }
}

bool update_would_send(rfbClientPtr cl) {
    if (sraRgnEmpty(cl->requestedRegion)) return false;
    const bool other =
        (cl->enableCursorShapeUpdates && cl->cursorWasChanged) ||
        (!cl->enableCursorShapeUpdates &&
         (cl->cursorX != cl->screen->cursorX || cl->cursorY != cl->screen->cursorY)) ||
        (cl->useNewFBSize && cl->newFBSizePending) || (cl->enableCursorPosUpdates && cl->cursorWasMoved) ||
        !sraRgnEmpty(cl->copyRegion);
    if (other) return true;
    if (sraRgnEmpty(cl->modifiedRegion)) return false;
    // Changes the viewer has not asked for stay pending in the library
    // without anything being sent; waiting on them would wake the loop over
    // and over for nothing.
    sraRegionPtr asked = sraRgnCreateRgn(cl->modifiedRegion);
    sraRgnAnd(asked, cl->requestedRegion);
    const bool hit = !sraRgnEmpty(asked);
    sraRgnDestroy(asked);
    return hit;
}

// Milliseconds until the library may send a viewer's pending update: it
// sends one only from a pump call made at least deferUpdateTime after the
// call that first saw it pending. 0 when a pump call is due now, -1 when no
// update waits.
int ms_until_deferred_update() {
    if (!screen || use_threads) return -1;
    int best = -1;
    timeval now;
    gettimeofday(&now, nullptr);
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl->sock < 0 || cl->onHold || cl->state != rfbClientRec::RFB_NORMAL) continue;
        if (!update_would_send(cl)) continue;
        int due = 0;
        if (cl->startDeferring.tv_usec != 0) {
            long elapsed = (now.tv_sec - cl->startDeferring.tv_sec) * 1000L +
                           (now.tv_usec - cl->startDeferring.tv_usec) / 1000L;
            long left = screen->deferUpdateTime - elapsed + 1;
            due = left > 0 ? static_cast<int>(left) : 0;
        }
        if (best < 0 || due < best) best = due;
    }
    rfbReleaseClientIterator(it);
    return best;
}

namespace {

// The update requests of every viewer counted when the screen was last
// polled for them. A viewer that goes sums fewer; that too counts as news,
// which costs at most one early poll.
long requests_when_polled = 0;

long update_requests_received() {
    long sum = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it))
        sum += rfbStatGetMessageCountRcvd(cl, rfbFramebufferUpdateRequest);
    rfbReleaseClientIterator(it);
    return sum;
}

}  // namespace

void note_requests_polled_for() {
    if (screen && !use_threads) requests_when_polled = update_requests_received();
}

bool take_request_awaiting_poll() {
    if (!screen || use_threads) return false;
    const long received = update_requests_received();
    if (received == requests_when_polled || ms_until_deferred_update() >= 0) return false;
    requests_when_polled = received;
    return true;
}

int wait_for_viewer_input(long usec) {
    if (usec < 0) usec = 0;
    fd_set fds;
    FD_ZERO(&fds);
    int maxfd = -1;
    // Under -threads the library's own threads read the sockets; watching
    // them here too would only wake this thread for bytes it must not read.
    if (screen && !use_threads) {
        fds = screen->allFds;
        maxfd = screen->maxFd;
        // A client on hold is not read by the library: its pending bytes
        // would otherwise end every sleep at once.
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (cl->onHold && cl->sock >= 0 && cl->sock < FD_SETSIZE) FD_CLR(cl->sock, &fds);
        }
        rfbReleaseClientIterator(it);
    }
    // The listeners are accepted on by the pumps and the main loop, not by
    // the library: a new connection ends the sleep so that the viewer is
    // not kept waiting.
    if (screen) {
        for (int fd : {screen->listenSock, screen->listen6Sock, ipv6_listen_fd, unix_sock_fd}) {
            if (fd >= 0 && fd < FD_SETSIZE) {
                FD_SET(fd, &fds);
                if (fd > maxfd) maxfd = fd;
            }
        }
    }
    tls_wake_fds(&fds, &maxfd);
    _mysleep.tv_sec = usec / 1000000;
    _mysleep.tv_usec = usec % 1000000;
    int n = select(maxfd + 1, maxfd >= 0 ? &fds : nullptr, nullptr, nullptr, &_mysleep);
    // Only a wait that watched every descriptor the main loop serves says
    // that nothing came: without -threads the viewers' sockets too, with no
    // stream layer holding bytes of its own; under -threads the library's
    // threads serve the viewers, and the loop only what was watched here.
    const bool watched_all = use_threads || !buffered_streams();
    quiet_since = n == 0 && usec > 0 && screen && watched_all ? dnow() : -1.0;
    return n > 0 ? 1 : 0;
}

bool nothing_arrived_just_now() {
    if (quiet_since < 0) return false;
    if (dnow() - quiet_since < quiet_window) return true;
    quiet_since = -1.0;
    return false;
}

void check_allinput_rate() {
    static int set = 0;
    static double last_all_input_check = 0.0;
    static int verb = -1;

    if (!screen || use_threads) return;
    if (verb < 0) verb = env_flag("RATE_VERB");

    if (!set) {
        set = 1;
        last_all_input_check = dnow();
        return;
    }
    if (tavelo_current <= last_all_input_check + 5.0) return;

    // Drain what has queued up during the window. An error return ends the
    // drain as well as an empty queue does: a socket that keeps failing
    // must not hold the main loop here.
    int n = 0;
    for (;;) {
        int nq = rfbCheckFds(screen, 0);
        if (nq <= 0) break;
        n += nq;
    }
    if (verb) fprintf(stderr, "nqueued: %d\n", n);

    const char *check_rate = getenv("CHECK_RATE");
    if (check_rate && n > 90) {
        if (verb) {
            rfbLog("check_allinput_rate:\n");
            rfbLog("Client is sending %.1f extra requests per second for the\n",
                   static_cast<double>(n / 5));
            rfbLog("past %d seconds! (queued: %d)\n", 5, n);
        }
        if (strstr(check_rate, "allinput") && !all_input && !handle_events_eagerly) {
            rfbLog("Switching to -allpinput mode.\n");
            all_input = 1;
        }
    }
    set = 0;
}

void do_allinput(long usec) {
    static int meas = 0;
    static double last = 0.0;
    static int verb = -1;
    static int first = 1;
    constexpr int max_calls = 32;

    if (!screen || !screen->clientHead || use_threads) return;
    if (usec < 0) usec = 0;
    if (first) {
        last = dnow();
        first = 0;
    }
    if (verb < 0) verb = env_flag("RATE_VERB");

    int calls = 0;
    int sum = 0;
    for (;;) {
        int n = rfbCheckFds(screen, usec);
        if (n <= 0) break;
        if (calls == 0 && verb) fprintf(stderr, " *");
        if (++calls >= max_calls) break;
        sum += n;
        meas += n;
    }
    if (verb) fprintf(stderr, "+%d/%d", calls, sum);

    double now = dnow();
    if (now > last + 2.0) {
        if (verb) fprintf(stderr, "\n allinput rate: %.2f ", meas / (now - last));
        meas = 0;
        last = now;
    }
}
