// Clipboard text both ways between the viewers and the console's general
// pasteboard, and the power settings that keep the console awake while it is
// served.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/macosx_services.h"
#include "platform/macosx_state.h"
#include "platform/settings.h"
#include "platform/macosx_platform.h"

namespace {

// ---- pasteboard ----------------------------------------------------------------------

// The state that outlives a call is kept in platform/macosx_state.h; these
// are its names here.
NSLock *&pblock = macosx_pasteboard_lock;
long &pbcnt = macosx_pasteboard_state.pbcnt;
// RFB cut text is a string of single bytes, nominally Latin-1. This code page matches Latin-1
// except in 0x80 to 0x9F, and both directions use it.
const NSStringEncoding pbenc = NSWindowsCP1252StringEncoding;
NSString *&pbstr = macosx_pasteboard_state.pbstr;
double &last_poll = macosx_pasteboard_state.last_poll;
std::string &viewer_text = macosx_pasteboard_state.viewer_text;
bool &echo_armed = macosx_pasteboard_state.echo_armed;
std::string &pending_text = macosx_pasteboard_state.pending_text;
bool &have_pending = macosx_pasteboard_state.have_pending;

// Holds the pasteboard lock for one scope. Before macosxGCS_initpb has created the lock, both ends
// do nothing. NSLock is not recursive, so code running under a PbLock must not call anything that
// takes another.
struct PbLock {
    PbLock() {
        if (pblock) NSLock_lock(pblock);
    }
    ~PbLock() {
        if (pblock) NSLock_unlock(pblock);
    }
    PbLock(const PbLock &) = delete;
    PbLock &operator=(const PbLock &) = delete;
};

// A viewer that is still typing its Unix login must not see the desktop's
// clipboard before it has logged in.
bool login_running(rfbClientPtr cl) { return unixpw_in_progress && cl == unixpw_client; }

// Header and text are joined into one buffer and written under sendMutex, so no other message to
// this viewer can land between them. The length travels in network byte order and counts the text
// alone: "abc" gives a length of 3 and 11 bytes on the wire. A failed write closes the client.
void send_cut_text(rfbClientPtr cl, const char *text, int len) {
    rfbServerCutTextMsg msg;
    memset(&msg, 0, sizeof msg);
    msg.type = rfbServerCutText;
    msg.length = htonl(static_cast<uint32_t>(len));
    std::string wire(reinterpret_cast<const char *>(&msg), sz_rfbServerCutTextMsg);
    wire.append(text, static_cast<size_t>(len));
    LOCK(cl->sendMutex);
    int r = rfbWriteExact(cl, wire.data(), static_cast<int>(wire.size()));
    UNLOCK(cl->sendMutex);
    if (r < 0) {
        rfbLogPerror("macosx_send_sel: write");
        rfbCloseClient(cl);
    }
}

void send_to_viewers(const std::string &text) {
    if (debug_sel) rfbLog("macosx_send_sel: %d\n", static_cast<int>(text.size()));
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        // Skipped viewers miss this text for good, since nothing is queued per viewer.
        if (cl->state != rfbClientRec::RFB_NORMAL || login_running(cl)) continue;
        send_cut_text(cl, text.data(), static_cast<int>(text.size()));
    }
    rfbReleaseClientIterator(it);
}

// Called with the pasteboard lock held. The pending text is taken out before it is sent, so it
// goes out once.
void send_pending() {
    if (!have_pending || !screen || !all_clients_initialized()) return;
    have_pending = false;
    std::string text;
    text.swap(pending_text);
    send_to_viewers(text);
}

// ---- power -----------------------------------------------------------------------------

mach_port_t master_dev_port = 0;
io_connect_t power_mgt = 0;
int initialized = 0;
unsigned long dim_time = 0, sleep_time = 0;
// Separate flags are needed because 0 is itself a valid setting, so the value alone cannot show
// whether anything was saved.
bool dim_time_saved = false, sleep_time_saved = false;
EventLoopTimerRef sstimer = nullptr;
EventLoopTimerUPP sstimerUPP = nullptr;

int save_setting(unsigned long type, unsigned long &value, bool &held) {
    if (IOPMGetAggressiveness(power_mgt, type, &value) != KERN_SUCCESS) return 0;
    held = true;
    return 1;
}

// With nothing held this succeeds without touching the system. If the set call fails, the value
// stays held and a later call can try again.
int restore_setting(unsigned long type, unsigned long &value, bool &held) {
    if (!held) return 1;
    if (IOPMSetAggressiveness(power_mgt, type, value) != KERN_SUCCESS) return 0;
    value = 0;
    held = false;
    return 1;
}

void macosxCG_screensaver_timer(EventLoopTimerRef, void *) {
    // Both conditions are checked at each tick, so the timer may stay installed while no viewer is
    // connected.
    if (macosx_nosleep && client_count) UpdateSystemActivity(IdleActivity);
}

}  // namespace

void macosxGCS_initpb() {
    NSAutoreleasePool pool;
    if (!pblock) pblock = NSLock_new();
    if (!NSPasteboard_generalPasteboard()) {
        rfbLog("macosxGCS_initpb: **PASTEBOARD INACCESSIBLE**.\n");
        rfbLog("macosxGCS_initpb: Clipboard exchange will NOT work.\n");
        rfbLog("macosxGCS_initpb: Start tavelo *inside* Aqua for Clipboard.\n");
        // With 0 stored here, macosxGCS_set_pasteboard returns early until a poll sees a nonzero
        // change count.
        pbcnt = 0;
        if (pbstr) NSString_release(pbstr);
        static const char marker[] = "\033<PASTEBOARD INACCESSIBLE>\033";
        pbstr = NSString_alloc_initWithData_encoding(
            NSData_dataWithBytes_length(marker, sizeof marker - 1), pbenc);
    }
}

void macosxGCS_poll_pb() {
    {
        PbLock lock;
        // Runs ahead of the rate limit below, so waiting text goes out on the first call after the
        // viewers are ready.
        send_pending();
    }
    double now = dnow();
    if (now - last_poll < 0.2) return;
    last_poll = now;

    // Declared before the lock, so it is destroyed after the lock is released. The autoreleased
    // objects below stay valid for the rest of the function.
    NSAutoreleasePool pool;
    PbLock lock;
    // An absent pasteboard counts as change count 0, the inaccessible mark:
    // a pasteboard that becomes reachable again is taken up at once.
    NSPasteboard *pb = NSPasteboard_generalPasteboard();
    long cnt = pb ? NSPasteboard_changeCount(pb) : 0;
    if (cnt == pbcnt) return;
    // Recorded before the content is examined, so a change that holds no text is looked at once
    // and not on every poll.
    pbcnt = cnt;
    if (pbstr) NSString_release(pbstr);
    pbstr = nullptr;
    if (!pb) return;
    NSArray *types = NSArray_arrayWithObject(NSStringPboardType);
    if (!NSPasteboard_availableTypeFromArray(pb, types)) return;
    NSString *s = NSPasteboard_stringForType(pb, NSStringPboardType);
    if (!s) return;
    // The string from the pasteboard is autoreleased and ends with the pool; the copy is owned and
    // is released at the next change.
    pbstr = NSString_copy(s);
    // Lossy conversion substitutes characters the code page lacks instead of failing on the whole
    // text.
    NSData *data = NSString_dataUsingEncoding_allowLossyConversion(pbstr, pbenc, true);
    if (data && NSData_length(data) > 0)
        macosx_send_sel(static_cast<char *>(const_cast<void *>(NSData_bytes(data))),
                        static_cast<int>(NSData_length(data)));
}

// The poll calls this with the pasteboard lock already held, so it must not take the lock itself.
void macosx_send_sel(char *text, int n) {
    if (!screen || !text || n <= 0) return;
    std::string s(text, static_cast<size_t>(n));
    // The viewer's own paste read back once is its echo; anything else, even
    // the same text copied again later, is a new copy on the console.
    if (echo_armed) {
        echo_armed = false;
        if (s == viewer_text) return;
    }
    if (!all_clients_initialized()) {
        // Only the newest text is kept: if "a" and then "b" are copied during a handshake, the
        // viewers get just "b".
        pending_text = s;
        have_pending = true;
        return;
    }
    // This text is newer than anything still waiting, which would otherwise go out afterwards and
    // replace it on the viewers.
    have_pending = false;
    pending_text.clear();
    send_to_viewers(s);
}

// A length of 0 is accepted here, unlike in macosx_send_sel, so a viewer can set empty text.
void macosx_set_sel(char *text, int n) {
    if (!screen || !text || n < 0) return;
    {
        // The cut-text hook may run on a viewer's thread: the poll reads
        // these under the same lock.
        PbLock lock;
        viewer_text.assign(text, static_cast<size_t>(n));
        // Armed before the pasteboard is written, so the poll that reads the text back finds it
        // set. The inner scope must end before macosxGCS_set_pasteboard, which takes the same
        // lock.
        echo_armed = true;
    }
    if (debug_sel) rfbLog("macosx_set_sel: %d\n", n);
    macosxGCS_set_pasteboard(text, n);
}

void macosxGCS_set_pasteboard(char *text, int n) {
    NSAutoreleasePool pool;
    // The initial -1 passes this test, so a viewer's text can be written before the first poll.
    if (pbcnt == 0) return;
    PbLock lock;
    NSPasteboard *pb = NSPasteboard_generalPasteboard();
    if (!pb) return;
    NSData *data = NSData_dataWithBytes_length(text, static_cast<size_t>(n));
    NSString *s = NSString_alloc_initWithData_encoding(data, pbenc);
    NSArray *types = NSArray_arrayWithObject(NSStringPboardType);
    // Declaring the types takes ownership and must come before the string is set. It also raises
    // the change count; pbcnt is left alone, so the next poll reads this text back and
    // macosx_send_sel drops it as the echo.
    if (!NSPasteboard_declareTypes_owner(pb, types, nullptr)) {
        fprintf(stderr, "macosxGCS_set_pasteboard: problem writing to pasteboard\n");
    } else if (!s || !NSPasteboard_setString_forType(pb, s, NSStringPboardType)) {
        fprintf(stderr, "macosxGCS_set_pasteboard: problem writing to pasteboard\n");
    }
    if (s) NSString_release(s);
}

int macosxCGP_save_dim() { return save_setting(kPMMinutesToDim, dim_time, dim_time_saved); }
int macosxCGP_restore_dim() { return restore_setting(kPMMinutesToDim, dim_time, dim_time_saved); }
int macosxCGP_save_sleep() { return save_setting(kPMMinutesToSleep, sleep_time, sleep_time_saved); }
int macosxCGP_restore_sleep() {
    return restore_setting(kPMMinutesToSleep, sleep_time, sleep_time_saved);
}

// A setting of 0 turns the countdown off. The previous value is saved first and stays held until
// macosxCGP_dim_shutdown puts it back.
int macosxCGP_init_dimming() {
    if (IOMasterPort(MACH_PORT_NULL, &master_dev_port) != KERN_SUCCESS) return 0;
    power_mgt = IOPMFindPowerManagement(master_dev_port);
    if (!power_mgt) return 0;
    if (macosx_nodimming) {
        if (!macosxCGP_save_dim()) return 0;
        if (IOPMSetAggressiveness(power_mgt, kPMMinutesToDim, 0) != KERN_SUCCESS) return 0;
    }
    if (macosx_nosleep) {
        if (!macosxCGP_save_sleep()) return 0;
        if (IOPMSetAggressiveness(power_mgt, kPMMinutesToSleep, 0) != KERN_SUCCESS) return 0;
    }
    // Set only after every step has succeeded; macosxCGP_undim and macosxCGP_dim_shutdown return 0
    // until then.
    initialized = 1;
    return 1;
}

// Restarting the idle countdowns wakes a dimmed display: the setting is
// saved, cleared and put back.
int macosxCGP_undim() {
    if (!initialized) return 0;
    // Under macosx_nodimming the setting is already 0 and the user's value is held. Saving again
    // would overwrite a held 10 with 0, and shutdown would then restore 0. Otherwise 10 is saved,
    // set to 0 and put back as 10. The sleep setting below follows the same rule.
    if (!macosx_nodimming) {
        if (!macosxCGP_save_dim()) return 0;
        if (IOPMSetAggressiveness(power_mgt, kPMMinutesToDim, 0) != KERN_SUCCESS) return 0;
        if (!macosxCGP_restore_dim()) return 0;
    }
    if (!macosx_nosleep) {
        if (!macosxCGP_save_sleep()) return 0;
        if (IOPMSetAggressiveness(power_mgt, kPMMinutesToSleep, 0) != KERN_SUCCESS) return 0;
        if (!macosxCGP_restore_sleep()) return 0;
    }
    return 1;
}

int macosxCGP_dim_shutdown() {
    if (!initialized) return 0;
    if (!macosxCGP_restore_dim()) return 0;
    if (!macosxCGP_restore_sleep()) return 0;
    return 1;
}

void macosxCGP_screensaver_timer_on() {
    if (sstimer) return;
    // Created once and kept when the timer is removed, so switching it off and on again reuses it.
    if (!sstimerUPP) sstimerUPP = NewEventLoopTimerUPP(macosxCG_screensaver_timer);
    InstallEventLoopTimer(GetMainEventLoop(), 30.0 * kEventDurationSecond,
                          30.0 * kEventDurationSecond, sstimerUPP, nullptr, &sstimer);
}

void macosxCGP_screensaver_timer_off() {
    if (!sstimer) return;
    RemoveEventLoopTimer(sstimer);
    // Clearing the reference lets macosxCGP_screensaver_timer_on install a new timer and makes a
    // second call here harmless.
    sstimer = nullptr;
}
