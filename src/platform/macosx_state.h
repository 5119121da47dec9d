// The console backend's module state that outlives one call: how input is
// posted, the window table's history and event ring, and what the
// pasteboard exchange last saw. Each part starts from its initializers, so
// a fresh copy is the state of a fresh process.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/macosx_platform.h"
#include "platform/macosx_services.h"

// ---- input injection -------------------------------------------------------------------------

// Each posting function picks, at its first use, the older CGPost calls or
// the event-object calls, and logs its first ten events.
struct MacPostMode {
    int event_objects = -1;   // -1 undecided
    int posted = 0;
    bool use_events() {
        if (event_objects < 0)
            event_objects = (getenv("TAVELO_MACOSX_NO_DEPRECATED_POSTEVENTS") ||
                             getenv("TAVELO_MACOSX_NO_DEPRECATED"))
                                ? 1
                                : 0;
        return event_objects == 1;
    }
    bool log_this(int debug) { return posted++ < 10 || debug; }
};

struct MacPointerInject {
    bool first = true;
    int left = 0, second = 0, other = 0;      // states of the previous call
    bool have_last = false;                   // an event-object post happened
    int last_x = 0, last_y = 0;
    int calls = 0;
};

struct MacInputState {
    MacPostMode key_mode, mouse_mode, wheel_mode;
    MacPointerInject ptr;
    int last_mask = 0;
};
inline MacInputState macosx_input_state;

// ---- window list and event ring --------------------------------------------------------------

struct MacWindowsState {
    bool qlook_ready = false;                  // the window-to-index table is filled
    unsigned char whist[4][MAC_QLOOK] = {};    // four generations of each window's state
    int whist_idx = -1;
    int events_last = 0;                       // ring write index
    int events_ptr = 0;                        // ring read index
    int ring_drops = 0;
    CGSConnection cid = 0;
    bool have_cid = false;
};
inline MacWindowsState macosx_windows_state;

// ---- pasteboard -----------------------------------------------------------------------------

struct MacPasteboardState {
    long pbcnt = -1;                 // change count last seen; 0: inaccessible
    NSString *pbstr = nullptr;       // copy of the text last read
    double last_poll = 0.0;
    // The last text a viewer put on the pasteboard, and whether its echo
    // (the next poll reading the very same text back) is still to be
    // swallowed.
    std::string viewer_text;
    bool echo_armed = false;
    // A pasteboard change that could not go out while a viewer was still
    // in its handshake; sent as soon as every viewer is ready.
    std::string pending_text;
    bool have_pending = false;
};
inline MacPasteboardState macosx_pasteboard_state;
// Guards the pasteboard state against the threads that serve the viewers.
inline NSLock *macosx_pasteboard_lock = nullptr;
