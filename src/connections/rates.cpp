// Link-speed measurement: the framebuffer read rate, and the network rate
// and latency to the viewers, given by -speeds or measured, and the coarse
// link class derived from them.
#include <rfb/rfb.h>
#include <unistd.h>

// The region header needs rfb.h first and declares no C linkage itself.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "connections/rates.h"
#include "control/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "platform/settings.h"

// ---- pure parts ---------------------------------------------------------------------------

SpeedsGiven parse_speeds(const char *text) {
    SpeedsGiven g;
    std::string s = text ? text : "";
    // The names are short for the same three fields: MB/s read from the framebuffer, KB/s on the
    // network, and milliseconds. "dsl" thus yields 6000000 and 100000 bytes per second and 50 ms.
    if (s == "modem") s = "6,4,200";
    else if (s == "dsl") s = "6,100,50";
    else if (s == "lan") s = "6,5000,1";
    double v[3] = {0, 0, 0};
    size_t start = 0;
    for (int field = 0; field < 3 && start <= s.size(); field++) {
        size_t end = s.find(',', start);
        if (end == std::string::npos) end = s.size();
        std::string f = s.substr(start, end - start);
        // An empty field stays 0, which the getters take as not given: ",100," sets the network
        // rate alone and leaves the others to be measured.
        if (!f.empty()) v[field] = atof(f.c_str());
        start = end + 1;
    }
    g.read_rate = static_cast<int>(v[0] * 1000000);
    g.net_rate = static_cast<int>(v[1] * 1000);
    g.net_latency = static_cast<int>(v[2]);
    return g;
}

int classify_link(const char *speeds, int latency_ms, int rate_kbs) {
    // A preset name settles the class, whatever was measured.
    if (speeds) {
        if (!strcmp(speeds, "modem")) return LR_DIALUP;
        if (!strcmp(speeds, "dsl")) return LR_BROADBAND;
        if (!strcmp(speeds, "lan")) return LR_LAN;
    }
    // 20 and 20 are what the getters report when no viewer has been measured, so the pair means no
    // data. It has to be tested first, or it would come out as LR_BROADBAND.
    if (latency_ms == 20 && rate_kbs == 20) return LR_UNSET;
    // One bad value is enough for a slow class, while LR_LAN needs both to be good. A link with 5
    // ms and 200 KB/s meets none of the tests and stays LR_UNKNOWN.
    if (latency_ms > 150 || rate_kbs < 20) return LR_DIALUP;
    if (latency_ms > 50 || rate_kbs < 150) return LR_BROADBAND;
    if (latency_ms < 10 && rate_kbs > 300) return LR_LAN;
    return LR_UNKNOWN;
}

// The first round counts only when it is the sole one. Rounds two and three are averaged if they
// lie within a factor of two: 0.040 and 0.050 give 0.045, but 0.040 and 0.010 give 0.040.
double choose_latency(const double *rounds, int n) {
    if (n <= 0) return 0.0;
    if (n == 1) return rounds[0];
    // n is tested first because rounds[2] is not set when n is 2. The second test also keeps the
    // division below from a zero.
    if (n == 2 || rounds[2] <= 0) return rounds[1];
    double ratio = rounds[1] / rounds[2];
    if (ratio > 0.5 && ratio < 2.0) return 0.5 * (rounds[1] + rounds[2]);
    return rounds[1];
}

RateResult rate_result(int bytes, int raw_bytes, double dt1, double dt2, double dt3) {
    RateResult r;
    double total = dt1 + dt2;
    // dt2 also contains travel time, so half the latency is taken off when it is small against
    // dt2. With dt1 = 1.0, dt2 = 0.5 and dt3 = 0.1 the total is 1.45, and 145000 bytes make 100000
    // per second.
    if (dt3 <= dt2 / 2.0) total -= dt3 / 2.0;
    if (total <= 0) total = 1e-6;
    r.rate = bytes / total;
    // The lower bound also keeps the rate above zero, which marks a viewer as measured in
    // measure_send_rates().
    if (r.rate <= 1000) r.rate = 1000;
    else if (r.rate > 100000000) r.rate = 100000000;
    r.raw_rate = raw_bytes / total;
    r.latency = dt3;
    // The lower bound keeps the latency nonzero, as get_net_latency() passes over viewers with 0.
    if (r.latency <= 0.0005) r.latency = 0.0005;
    else if (r.latency > 5) r.latency = 5;
    return r;
}

const char *link_rate_name(int lr) {
    static const char *const names[] = {"LR_UNSET", "LR_UNKNOWN", "LR_DIALUP", "LR_BROADBAND", "LR_LAN"};
    // The names are indexed by value, so their order must follow the LR_ constants, with LR_LAN
    // the highest.
    return lr >= 0 && lr <= LR_LAN ? names[lr] : "error";
}

// ---- per-viewer state -----------------------------------------------------------------------

namespace {

// The rate fields live in the viewer's record; viewers without one (not
// accepted yet) are not measured.
ClientData *rate_of(rfbClientPtr cl) {
    // The acquire load makes what was written to the record before a release store of the pointer
    // visible to this thread.
    return cl ? static_cast<ClientData *>(__atomic_load_n(&cl->clientData, __ATOMIC_ACQUIRE)) : nullptr;
}

// Returns the rate of the slowest measured viewer in KB/s, from 1 to 100000, or 20 when there is
// none. raw selects the rate counted as if the data had been sent unencoded.
int get_rate(int raw) {
    if (!screen) return 0;
    double best = -1;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        ClientData *r = rate_of(cl);
        if (!r || cl->state != rfbClientRec::RFB_NORMAL) continue;
        if (r->send_rate == 0 || r->send_raw_rate == 0) continue;
        double v = raw ? r->send_raw_rate : r->send_rate;
        if (best < 0 || v < best) best = v;
    }
    rfbReleaseClientIterator(it);
    if (best < 0) return 20;
    int kbs = static_cast<int>(best / 1000);
    return kbs < 1 ? 1 : kbs > 100000 ? 100000 : kbs;
}

bool locked_regions(rfbClientPtr cl, bool *modified, bool *requested) {
    // One lock covers both reads, so the two flags describe the same moment.
    if (use_threads) LOCK(cl->updateMutex);
    *modified = sraRgnEmpty(cl->modifiedRegion) == FALSE;
    *requested = sraRgnEmpty(cl->requestedRegion) == FALSE;
    if (use_threads) UNLOCK(cl->updateMutex);
    return true;
}

bool update_done(rfbClientPtr cl) {
    bool modified, requested;
    locked_regions(cl, &modified, &requested);
    // A request is waiting and nothing is left to send: the viewer has taken the update and asked
    // again.
    return requested && !modified;
}

bool has_modified(rfbClientPtr cl) {
    bool modified, requested;
    locked_regions(cl, &modified, &requested);
    return modified;
}

// Compares pointers only and never looks into cl, which may already have been freed.
bool viewer_still_here(rfbClientPtr cl) {
    bool found = false;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr c = rfbClientIteratorNext(it)) found |= c == cl;
    rfbReleaseClientIterator(it);
    return found;
}

// The measurement is abandoned when viewers arrive or leave meanwhile.
struct Validity {
    int count0;
    rfbClientPtr cl;
    bool ok() const {
        // The count alone is not enough, since one viewer leaving and another arriving keeps it
        // the same. The time since the last departure and the viewer itself are therefore checked
        // too.
        return client_count && client_count == count0 && last_client_gone + 4 <= dnow() &&
               viewer_still_here(cl);
    }
};

// Waits for the viewer to take a small update and ask for the next one.
// Returns the time it took, or a negative value when it timed out (limit)
// or the measurement became invalid (the second flag).
double round_trip(rfbClientPtr cl, const Validity &v, double limit, bool first_pe, bool *invalid) {
    mark_rect_as_modified(0, 0, 16, 16, 1);
    double tm = 0, t = 0;
    dtime0(&tm);
    bool first = true;
    for (;;) {
        if (!v.ok()) {
            *invalid = true;
            return -1;
        }
        // With threads this loop only sleeps and looks again. Without them it has to call rfbPE()
        // or rfbCFD() itself for the exchange to move on.
        if (use_threads && !(first && first_pe)) {
            usleep(1000);
        } else if (first && first_pe) {
            rfbPE(0);
        } else if (first_pe) {
            rfbCFD(1000000);
        } else if (has_modified(cl)) {
            rfbPE(1000);
        } else {
            rfbCFD(1000);
        }
        first = false;
        t += dtime(&tm);
        if (t > limit) return -1;
        // The viewer may have gone during the wait, and update_done() looks into cl.
        if (!v.ok()) {
            *invalid = true;
            return -1;
        }
        if (update_done(cl)) return t;
    }
}

// Combines three times: dt1 since the timer was started, dt2 for a small update behind the data
// already on its way, and dt3 for the same on a quiet line. An early return stores no rate, so the
// viewer stays a candidate for a later call.
void measure_viewer(rfbClientPtr cl, ClientData &r) {
    double dt1 = dtime(&r.rate_timer);
    int bytes = rfbStatGetSentBytes(cl) - r.bytes_sent_mark;
    if (dt1 <= 0 || bytes < 10000) return;
    Validity v{client_count, cl};

    rfbPE(1000);
    // r is part of the viewer's record, so after each wait the viewer has to be confirmed before
    // either is used again.
    if (!v.ok()) return;
    if (has_modified(cl)) {
        rfbPE(1000);
        if (!v.ok()) return;
    }
    int defer_save = screen->deferUpdateTime;
    char *httpdir_save = screen->httpDir;
    // The delay libvncserver puts before an update would otherwise be counted as part of the round
    // trip.
    screen->deferUpdateTime = 0;
    screen->httpDir = nullptr;
    // Puts both settings back on every return below, unless the screen itself has gone by then.
    struct Restore {
        int defer;
        char *dir;
        ~Restore() {
            if (!screen) return;
            screen->deferUpdateTime = defer;
            screen->httpDir = dir;
        }
    } restore{defer_save, httpdir_save};

    bool invalid = false;
    double dt2 = round_trip(cl, v, dt1 < 0.25 ? 5.0 : 15.0, false, &invalid);
    if (invalid) return;
    bool timed_out = dt2 < 0;
    double dt3 = 0;
    if (!timed_out) {
        double rounds[3];
        int n = 0;
        for (int k = 0; k < 3; k++) {
            usleep(5000);
            double t = round_trip(cl, v, 1.5, true, &invalid);
            if (invalid) return;
            // Rounds over 1.5 seconds are dropped and the rest move up: if the first one times
            // out, the second becomes rounds[0].
            if (t >= 0) rounds[n++] = t;
        }
        dt3 = choose_latency(rounds, n);
    } else {
        // With dt2 and dt3 both 0, the rate rests on dt1 alone.
        dt2 = 0;
    }
    int raw_bytes = rfbStatGetSentBytesIfRaw(cl) - r.raw_bytes_sent_mark;
    RateResult res = rate_result(bytes, raw_bytes, dt1, dt2, dt3);
    r.send_rate = res.rate;
    r.send_raw_rate = res.raw_rate;
    r.latency = res.latency;
    rfbLog("client %d network rate %.1f KB/sec (%.1f eff KB/sec)\n", r.client_id, res.rate / 1000,
           res.raw_rate / 1000);
    rfbLog("client %d latency:  %.1f ms\n", r.client_id, res.latency * 1000);
    rfbLog("dt1: %.4f, dt2: %.4f dt3: %.4f bytes: %d\n", dt1, dt2, dt3, bytes);
    int lat = 0, rate = 0;
    // Called after the results are stored, because the getters read them from the viewers'
    // records.
    int lr = link_rate(&lat, &rate);
    rfbLog("link_rate: %s - %d ms, %d KB/s\n", link_rate_name(lr), lat, rate);
}

}  // namespace

// ---- operations ------------------------------------------------------------------------------

void initialize_speeds() {
    SpeedsGiven g = parse_speeds(speeds_str);
    speeds_read_rate = g.read_rate;
    speeds_net_rate = g.net_rate;
    speeds_net_latency = g.net_latency;
    if (speeds_read_rate) return;

    XImage *img = nullptr;
    if (fullscreen && !remote_direct) img = fullscreen;
    else if (scanline) img = scanline;
    if (!img) return;
    if (macosx_console && fullscreen) {
        copy_image(fullscreen, 0, 0, 0, 0);
        usleep(10 * 1000);
    }
    // The cast comes before the multiplication, so a large image cannot overflow an int.
    double bytes = static_cast<double>(img->height) * img->bytes_per_line;
    double t = 0;
    dtime0(&t);
    copy_image(img, 0, 0, 0, 0);
    double dt = dtime(&t);
    if (bytes <= 0 || dt <= 0) return;
    // An image of 5242880 bytes copied in 0.05 s gives 104. Anything below 1 MB/s truncates to 0
    // and is recorded as 1, since 0 stands for no figure.
    int rate = static_cast<int>(bytes / dt / 1000000);
    if (rate <= 0) {
        speeds_read_rate_measured = 1;
    } else {
        speeds_read_rate_measured = rate;
        rfbLog("fb read rate: %d MB/sec\n", rate);
    }
}

int get_read_rate() { return speeds_read_rate ? speeds_read_rate : speeds_read_rate_measured; }

int get_cmp_rate() { return get_rate(0); }
int get_raw_rate() { return get_rate(1); }

// A rate given by -speeds is kept in bytes per second, a measured one in
// KB/s; the result is always KB/s, the unit the link classes are set in.
int get_net_rate() {
    if (speeds_net_rate) return speeds_net_rate / 1000 > 0 ? speeds_net_rate / 1000 : 1;
    // 0 and 20 mean that nothing was measured yet, so the viewers are asked again; another value
    // is returned without a new look at them.
    if (speeds_net_rate_measured != 0 && speeds_net_rate_measured != 20) return speeds_net_rate_measured;
    speeds_net_rate_measured = get_cmp_rate();
    return speeds_net_rate_measured;
}

int get_net_latency() {
    if (speeds_net_latency) return speeds_net_latency;
    if (speeds_net_latency_measured != 0 && speeds_net_latency_measured != 20) {
        return speeds_net_latency_measured;
    }
    if (!screen) {
        speeds_net_latency_measured = 0;
        return 0;
    }
    // The viewer with the longest latency decides, as the slowest one does in get_rate().
    double worst = -1;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        ClientData *r = rate_of(cl);
        if (!r || cl->state != rfbClientRec::RFB_NORMAL || r->latency == 0) continue;
        if (r->latency > worst) worst = r->latency;
    }
    rfbReleaseClientIterator(it);
    int ms = 20;
    if (worst >= 0) {
        ms = static_cast<int>(worst * 1000);
        // 0.5 ms truncates to 0 and is raised to 1; more than two seconds is reported as 2000.
        ms = ms < 1 ? 1 : ms > 2000 ? 2000 : ms;
    }
    speeds_net_latency_measured = ms;
    return ms;
}

// Either pointer may be null when the caller wants only the class.
int link_rate(int *latency, int *netrate) {
    int lat = get_net_latency();
    int rate = get_net_rate();
    if (latency) *latency = lat;
    if (netrate) *netrate = rate;
    return classify_link(speeds_str, lat, rate);
}

void measure_display_hook(rfbClientPtr cl) {
    // Restarts the timer whenever the hook runs, so dt1 counts from the latest update and not from
    // the init call.
    if (ClientData *r = rate_of(cl)) dtime0(&r->rate_timer);
}

// Works in two steps on one viewer at a time. A call with init set notes the byte counters and
// installs the hook; a later call without it measures against those marks and puts the old hook
// back.
void measure_send_rates(int init) {
    static bool hook_known = false;
    static void (*saved_hook)(rfbClientPtr) = nullptr;
    if (!measure_speeds) return;
    if (speeds_net_rate && speeds_net_latency) return;
    if (!client_count || !screen) return;
    if (last_client_gone + 4 > dnow()) return;
    // Saved once, before the first replacement; saving on each call could pick up
    // measure_display_hook itself.
    if (!hook_known) {
        saved_hook = screen->displayHook;
        hook_known = true;
    }
    rfbClientPtr cand = nullptr;
    int unmeasured = 0;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        ClientData *cd = rate_of(cl);
        if (!cd || cl->onHold || cd->send_rate > 0) continue;
        unmeasured++;
        if (!cand) cand = cl;
    }
    rfbReleaseClientIterator(it);
    if (!cand) return;

    // rate_of() cannot be null here, as the loop passed over viewers without a record.
    ClientData &r = *rate_of(cand);
    if (init) {
        r.bytes_sent_mark = rfbStatGetSentBytes(cand);
        r.raw_bytes_sent_mark = rfbStatGetSentBytesIfRaw(cand);
        dtime0(&r.rate_timer);
        if (unmeasured) screen->displayHook = measure_display_hook;
        return;
    }
    measure_viewer(cand, r);
    // Tested again because events are handled during the measurement, and the screen may be gone
    // afterwards.
    if (screen) screen->displayHook = saved_hook;
}
