// The simulated console's session side: posted input, the window server's
// window list and cursor, the general pasteboard and the power settings.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/standin/standin_state.h"

using standin::State;

namespace {

// Fetches the shared state and has it configured before the caller takes s.mu. Functions that read
// or change the state call this first and lock second, and the reference stays unguarded until
// they do.
State &ready() {
    State &s = standin::state();
    standin::ensure_configured(s);
    return s;
}

// Must not be 0, which CGSDefaultConnection returns for failure. This value plus one is also in
// use, as the id CGSNewConnection gives out.
const CGSConnection kConnection = 0x5a17;

// The buffer limits the result to 255 characters and vsnprintf cuts anything longer. Arguments go
// through C varargs, so each must match its printf specifier.
std::string fmt(const char *f, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Bit 0 is left, 1 right and 2 other, and the caller holds s.mu. With buttons at binary 001,
// pressing bit 1 gives 011 and releasing bit 0 then gives 010.
void set_button(State &s, int bit, bool down) {
    if (down)
        s.buttons |= 1u << bit;
    else
        s.buttons &= ~(1u << bit);
}

}  // namespace

// ---- posted input, the old calls ------------------------------------------------------------

CGError CGPostKeyboardEvent(CGCharCode keyChar, CGKeyCode virtualKey, boolean_t keyDown) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    standin::log_event(s, fmt("key char=%d code=%d down=%d", keyChar, virtualKey, keyDown ? 1 : 0));
    return kCGErrorSuccess;
}

CGError CGPostMouseEvent(CGPoint point, boolean_t update, CGButtonCount count, boolean_t left,
                         ...) {
    int b[3] = {left ? 1 : 0, 0, 0};
    va_list ap;
    va_start(ap, left);
    // The count includes the named left button, so reading starts at 1 and a count of 0 or 1 reads
    // no further argument. With a count of 3 it takes two ints. Arguments past the third button
    // are consumed but not kept, and the cap of 32 bounds how far a large count can read.
    for (unsigned i = 1; i < count && i < 32; i++) {
        int v = va_arg(ap, int);
        if (i < 3) b[i] = v ? 1 : 0;
    }
    va_end(ap);
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // The pointer moves only on request, while the log line below carries the given point either
    // way.
    if (update) s.px = point.x, s.py = point.y;
    // The call describes all three buttons at once, so one left out by the count is released: a
    // count of 1 with left down sets bit 0 and clears bits 1 and 2.
    for (int i = 0; i < 3; i++) set_button(s, i, b[i]);
    // Runs after both position and buttons are stored, so it finds the state complete.
    standin::pointer_changed(s);
    standin::log_event(s, fmt("mouse x=%g y=%g move=%d left=%d right=%d other=%d", point.x, point.y,
                              update ? 1 : 0, b[0], b[1], b[2]));
    return kCGErrorSuccess;
}

// Only the first wheel is logged. Further wheel arguments stay unread, which C varargs allow.
CGError CGPostScrollWheelEvent(CGWheelCount count, int32_t wheel1, ...) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    standin::log_event(s, fmt("wheel count=%d delta=%d", count, wheel1));
    return kCGErrorSuccess;
}

// ---- posted input, the event-object calls ---------------------------------------------------

struct __CGEvent {
    // One struct serves key, wheel and mouse events. The type decides which of the other fields
    // CGEventPost reads; the rest keep their zero defaults.
    CGEventType type = 0;
    CGPoint at{};
    int button = 0;
    int keycode = 0;
    int units = 0, wheels = 0, delta = 0;
};

namespace {

struct MouseKind {
    CGEventType type;
    const char *name;
    int bit;      // button whose state the event sets, -1 none
    bool down;
};

// Moves and drags carry bit -1 because they leave the button state as it is; their down value is
// not read. Lookup is by type, so the order of rows does not matter.
const MouseKind mouse_kinds[] = {
    {kCGEventLeftMouseDown, "leftdown", 0, true},
    {kCGEventLeftMouseUp, "leftup", 0, false},
    {kCGEventRightMouseDown, "rightdown", 1, true},
    {kCGEventRightMouseUp, "rightup", 1, false},
    {kCGEventOtherMouseDown, "otherdown", 2, true},
    {kCGEventOtherMouseUp, "otherup", 2, false},
    {kCGEventMouseMoved, "moved", -1, false},
    {kCGEventLeftMouseDragged, "leftdragged", -1, false},
    {kCGEventRightMouseDragged, "rightdragged", -1, false},
    {kCGEventOtherMouseDragged, "otherdragged", -1, false},
};

// Null means the type is not a mouse event. CGEventCreateMouseEvent uses that to refuse a type,
// and CGEventPost to ignore one.
const MouseKind *mouse_kind(CGEventType t) {
    for (const MouseKind &k : mouse_kinds)
        if (k.type == t) return &k;
    return nullptr;
}

}  // namespace

// The event is allocated for the caller, who frees it with CFRelease. Nothing is logged until
// CGEventPost, and null comes back while the "events" failure is on.
CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef, CGKeyCode virtualKey, bool keyDown) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (standin::failing(s, "events")) return nullptr;
    auto *e = new __CGEvent;
    e->type = keyDown ? kCGEventKeyDown : kCGEventKeyUp;
    e->keycode = static_cast<int>(virtualKey);
    return e;
}

CGEventRef CGEventCreateMouseEvent(CGEventSourceRef, CGEventType type, CGPoint at,
                                   CGMouseButton button) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (standin::failing(s, "events") || !mouse_kind(type)) return nullptr;
    auto *e = new __CGEvent;
    e->type = type;
    e->at = at;
    // Kept for the log line only. Which button changes follows from the type: a left-down event
    // created with button 2 sets bit 0 and logs button=2.
    e->button = static_cast<int>(button);
    return e;
}

CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef, CGScrollEventUnit units,
                                         uint32_t wheelCount, int32_t wheel1, ...) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (standin::failing(s, "events")) return nullptr;
    auto *e = new __CGEvent;
    e->type = kCGEventScrollWheel;
    e->units = static_cast<int>(units);
    e->wheels = static_cast<int>(wheelCount);
    e->delta = wheel1;
    return e;
}

// Posting reads the event without taking ownership, so the caller still releases it and may post
// it again.
void CGEventPost(CGEventTapLocation, CGEventRef e) {
    if (!e) return;
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (e->type == kCGEventKeyDown || e->type == kCGEventKeyUp) {
        standin::log_event(s, fmt("event key code=%d down=%d", e->keycode, e->type == kCGEventKeyDown));
    } else if (e->type == kCGEventScrollWheel) {
        standin::log_event(s, fmt("event wheel units=%d count=%d delta=%d", e->units, e->wheels, e->delta));
    } else if (const MouseKind *k = mouse_kind(e->type)) {
        // The event's position is applied for every mouse type, presses and releases included,
        // unlike CGPostMouseEvent with its update flag.
        s.px = e->at.x, s.py = e->at.y;
        // The test keeps -1 out of the shift in set_button, where a negative shift count would be
        // undefined.
        if (k->bit >= 0) set_button(s, k->bit, k->down);
        standin::pointer_changed(s);
        standin::log_event(s, fmt("event %s x=%g y=%g button=%d", k->name, e->at.x, e->at.y, e->button));
    }
}

// The cast assumes an event made by one of the CGEventCreate functions, so no other kind of object
// may be passed here. Null does nothing.
void CFRelease(const void *cf) { delete static_cast<const __CGEvent *>(cf); }

// ---- window server --------------------------------------------------------------------------

CGWindowLevel CGWindowLevelForKey(CGWindowLevelKey key) {
    // Indexed by the key's numeric value, so the order matters: key 4 gives 0, key 5 gives 3 and
    // key 12 gives 500.
    static const CGWindowLevel levels[] = {INT_MIN, INT_MIN + 1, INT_MIN + 20 + 5, -20, 0, 3, 3,
                                           20, 24, 25, 8, 101, 500};
    // A key outside the table gets 0, the same level as key 4.
    if (key < 0 || key >= static_cast<int>(sizeof levels / sizeof levels[0])) return 0;
    return levels[key];
}

CGSConnection CGSDefaultConnection() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return standin::failing(s, "cgs") ? 0 : kConnection;
}

CGError CGSNewConnection(void *, CGSConnection *cid) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (standin::failing(s, "cgs")) return kCGErrorFailure;
    if (cid) *cid = kConnection + 1;
    return kCGErrorSuccess;
}

namespace {

// Accepts either id given out above. The "cgs" failure is checked on each use, so an id obtained
// earlier is refused while that failure is on. The caller holds s.mu.
bool connected(State &s, CGSConnection cid) {
    return !standin::failing(s, "cgs") && (cid == kConnection || cid == kConnection + 1);
}

// Shared by both list calls; sw names the failure switch that belongs to the caller's variant.
CGError list_windows(CGSConnection cid, int max, int *list, int *count, const char *sw,
                     bool shown_only) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Cleared before the checks, so a caller that ignores the error code still sees an empty list.
    if (count) *count = 0;
    if (!connected(s, cid) || standin::failing(s, sw) || !list || !count) return kCGErrorFailure;
    int n = 0;
    for (const standin::Window &w : s.windows) {
        // Counts the entries written, not the windows visited. With one hidden window followed by
        // two shown ones, shown_only and a max of 1, the list holds the first shown window and the
        // count is 1. Windows beyond max are dropped and the call still succeeds.
        if (n >= max) break;
        if (shown_only && !w.shown) continue;
        list[n++] = w.id;
    }
    *count = n;
    return kCGErrorSuccess;
}

// The result points into s.windows, so it may be used only while the caller holds s.mu. An unknown
// id gives null, which the callers report as a failure.
const standin::Window *window(State &s, int id) {
    for (const standin::Window &w : s.windows)
        if (w.id == id) return &w;
    return nullptr;
}

}  // namespace

// The second connection is ignored, so windows are listed whoever owns them.
CGError CGSGetWindowList(CGSConnection cid, CGSConnection, int max, int *list, int *count) {
    return list_windows(cid, max, list, count, "windowlist", false);
}

CGError CGSGetOnScreenWindowList(CGSConnection cid, CGSConnection, int max, int *list, int *count) {
    return list_windows(cid, max, list, count, "onscreen", true);
}

CGError CGSGetScreenRectForWindow(CGSConnection cid, CGSWindow wid, CGRect *rect) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    const standin::Window *w = window(s, wid);
    if (!connected(s, cid) || standin::failing(s, "windowrect") || !w || !rect) return kCGErrorFailure;
    *rect = w->rect;
    return kCGErrorSuccess;
}

CGError CGSGetWindowLevel(CGSConnection cid, CGSWindow wid, CGWindowLevel *level) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    const standin::Window *w = window(s, wid);
    if (!connected(s, cid) || standin::failing(s, "windowlevel") || !w || !level) return kCGErrorFailure;
    *level = w->level;
    return kCGErrorSuccess;
}

CGError CGSGetCurrentCursorLocation(CGSConnection cid, CGPoint *point) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!connected(s, cid) || standin::failing(s, "cursorpos") || !point) return kCGErrorFailure;
    *point = CGPoint{s.px, s.py};
    return kCGErrorSuccess;
}

int CGSCurrentCursorSeed() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.seed;
}

// Four bytes per pixel: a 16 by 16 cursor needs 1024. Callers size their buffer with this before
// asking for the data.
CGError CGSGetGlobalCursorDataSize(CGSConnection cid, int *size) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!connected(s, cid) || standin::failing(s, "cursorsize") || !size) return kCGErrorFailure;
    *size = 4 * s.cw * s.ch;
    return kCGErrorSuccess;
}

CGError CGSGetGlobalCursorData(CGSConnection cid, unsigned char *data, int *size, int *rowBytes,
                               CGRect *rect, CGPoint *hot, int *depth, int *components,
                               int *bitsPerComponent) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    const int need = 4 * s.cw * s.ch;
    // On entry *size is the buffer's capacity, on success the bytes written. For a 16 by 16 cursor
    // a capacity of 2000 comes back as 1024, and 1000 fails with nothing written.
    if (!connected(s, cid) || standin::failing(s, "cursordata") || !data || !size || *size < need)
        return kCGErrorFailure;
    // Relies on s.cursor holding at least 4 * cw * ch bytes.
    memcpy(data, s.cursor.data(), static_cast<size_t>(need));
    *size = need;
    if (rowBytes) *rowBytes = 4 * s.cw;
    // The image's corner lies up and left of the pointer by the hot spot: a pointer at 100,50 with
    // hot spot 4,3 puts the origin at 96,47.
    if (rect) *rect = CGRect{{s.px - s.chx, s.py - s.chy}, {1.0 * s.cw, 1.0 * s.ch}};
    if (hot) *hot = CGPoint{1.0 * s.chx, 1.0 * s.chy};
    if (depth) *depth = 32;
    if (components) *components = 4;
    if (bitsPerComponent) *bitsPerComponent = 8;
    return kCGErrorSuccess;
}

// ---- CoreServices and I/O Kit ---------------------------------------------------------------

namespace {

// Writes both settings and the activity count together, so each change replaces the whole picture.
// The caller holds s.mu.
void write_power(State &s) {
    standin::write_file(s, "power",
                        fmt("dim %lu\nsleep %lu\nactivity %d\n", s.power[kPMMinutesToDim],
                            s.power[kPMMinutesToSleep], s.activity));
}

const io_connect_t kPowerConnection = 0x77;

}  // namespace

OSStatus UpdateSystemActivity(uint8_t activity) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Other kinds of activity also return noErr but leave no trace in the count or the file.
    if (activity == IdleActivity) {
        s.activity++;
        write_power(s);
    }
    return noErr;
}

kern_return_t IOMasterPort(mach_port_t, mach_port_t *master) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (standin::failing(s, "iokit") || !master) return 5;  // KERN_FAILURE
    *master = 0x33;
    return KERN_SUCCESS;
}

io_connect_t IOPMFindPowerManagement(mach_port_t master) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return master && !standin::failing(s, "powermgt") ? kPowerConnection : 0;
}

kern_return_t IOPMGetAggressiveness(io_connect_t fb, unsigned long type, unsigned long *value) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // The count test comes before the indexing below, because indexing a map with an unknown type
    // would add it.
    if (fb != kPowerConnection || standin::failing(s, "aggressiveness") || !value ||
        !s.power.count(type))
        return 5;
    *value = s.power[type];
    return KERN_SUCCESS;
}

kern_return_t IOPMSetAggressiveness(io_connect_t fb, unsigned long type, unsigned long value) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Only types already present can be set; an unknown one fails rather than creating an entry.
    if (fb != kPowerConnection || standin::failing(s, "aggressiveness") || !s.power.count(type))
        return 5;
    s.power[type] = value;
    write_power(s);
    return KERN_SUCCESS;
}

// ---- pasteboard -----------------------------------------------------------------------------

struct NSString {
    std::u32string text;
};
struct NSData {
    std::string bytes;
};
struct NSArray {
    std::vector<NSString *> items;
};
struct NSPasteboard {};
struct NSLock {
    // Not recursive: a thread that holds the lock must not take it again.
    std::mutex m;
};

namespace {

// A static object, so it must never be deleted; NSString_release skips it by address.
NSString string_type{U"NSStringPboardType"};
NSPasteboard general;

// Objects handed out autoreleased, freed when their pool ends.
thread_local std::vector<std::function<void()>> autoreleased;
// Each open pool records the length of autoreleased at its start. If the outer pool starts at 0,
// two objects follow and an inner pool starts at 2, the inner one frees only what came after those
// two. Both lists are per thread, so a pool must end on the thread that began it.
thread_local std::vector<size_t> pool_marks;

// Hands ownership to the innermost pool of this thread, so callers must not delete the result or
// keep it past that pool. The lambda remembers the real type for the delete.
template <typename T>
T *autorelease(T *o) {
    if (!pool_marks.empty()) autoreleased.push_back([o] { delete o; });
    return o;  // without a pool it leaks, as on the platform
}

}  // namespace

NSString *const NSStringPboardType = &string_type;

NSAutoreleasePool::NSAutoreleasePool() { pool_marks.push_back(autoreleased.size()); }
NSAutoreleasePool::~NSAutoreleasePool() {
    size_t mark = pool_marks.back();
    pool_marks.pop_back();
    // Frees newest first and stops at the mark, leaving the objects of enclosing pools alone.
    while (autoreleased.size() > mark) {
        autoreleased.back()();
        autoreleased.pop_back();
    }
}

NSLock *NSLock_new() { return new NSLock; }
void NSLock_lock(NSLock *l) { if (l) l->m.lock(); }
void NSLock_unlock(NSLock *l) { if (l) l->m.unlock(); }
void NSLock_release(NSLock *l) { delete l; }

// The object returned is only a handle; the contents live in the shared state.
NSPasteboard *NSPasteboard_generalPasteboard() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return standin::failing(s, "pasteboard") ? nullptr : &general;
}

long NSPasteboard_changeCount(NSPasteboard *pb) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return pb ? s.pb_count : 0;
}

// Types are matched by text, not address, and the answer is the shared constant rather than the
// caller's own string.
NSString *NSPasteboard_availableTypeFromArray(NSPasteboard *pb, NSArray *types) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!pb || !types || !s.pb_has_string) return nullptr;
    for (NSString *t : types->items)
        if (t && t->text == NSStringPboardType->text) return NSStringPboardType;
    return nullptr;
}

NSString *NSPasteboard_stringForType(NSPasteboard *pb, NSString *type) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!pb || !type || type->text != NSStringPboardType->text || !s.pb_has_string) return nullptr;
    // A copy, so later pasteboard writes do not change a string already handed out.
    return autorelease(new NSString{s.pb_text});
}

// Starts a new write: drops the old text and raises the change count, which setString leaves
// alone. From a count of 4 this returns 5, and the count is still 5 once the string is set. A
// return of 0 means failure.
long NSPasteboard_declareTypes_owner(NSPasteboard *pb, NSArray *types, void *) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!pb || !types || standin::failing(s, "pbwrite")) return 0;
    s.pb_has_string = false;
    s.pb_text.clear();
    return ++s.pb_count;
}

bool NSPasteboard_setString_forType(NSPasteboard *pb, NSString *str, NSString *type) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (!pb || !str || !type || standin::failing(s, "pbexception")) return false;
    s.pb_text = str->text;
    s.pb_has_string = true;
    standin::write_file(s, "pasteboard", standin::utf8_encode(s.pb_text));
    return true;
}

// The array does not own its element, which must live as long as the array is used.
NSArray *NSArray_arrayWithObject(NSString *o) { return autorelease(new NSArray{{o}}); }
// The copy belongs to no pool; the caller frees it with NSString_release.
NSString *NSString_copy(NSString *str) { return str ? new NSString{str->text} : nullptr; }
void NSString_release(NSString *str) {
    if (str != NSStringPboardType) delete str;
}

// Follows the alloc convention: the caller owns the result, whereas the data from the reverse
// conversion below is autoreleased.
NSString *NSString_alloc_initWithData_encoding(NSData *d, NSStringEncoding enc) {
    if (!d || enc != NSWindowsCP1252StringEncoding) return nullptr;
    return new NSString{standin::cp1252_decode(d->bytes)};
}

NSData *NSString_dataUsingEncoding_allowLossyConversion(NSString *str, NSStringEncoding enc,
                                                        bool lossy) {
    if (!str || enc != NSWindowsCP1252StringEncoding) return nullptr;
    std::string out;
    // Without lossy, one character that code page 1252 lacks makes the whole conversion null.
    if (!standin::cp1252_encode(str->text, lossy, out)) return nullptr;
    return autorelease(new NSData{out});
}

NSData *NSData_dataWithBytes_length(const void *bytes, size_t n) {
    // Copies exactly n bytes, zero bytes included, so the source may go away afterwards.
    return autorelease(new NSData{std::string(static_cast<const char *>(bytes), n)});
}
// The pointer belongs to the data object and dies with it. Empty data still gives a non-null
// pointer, with length 0.
const void *NSData_bytes(NSData *d) { return d ? d->bytes.data() : nullptr; }
size_t NSData_length(NSData *d) { return d ? d->bytes.size() : 0; }

// ---- code pages -----------------------------------------------------------------------------

namespace standin {

namespace {
// Code points of bytes 0x80..0x9f in code page 1252; 0 where the byte is unused.
const char32_t cp1252_high[32] = {
    0x20ac, 0, 0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021, 0x02c6, 0x2030, 0x0160,
    0x2039, 0x0152, 0, 0x017d, 0, 0, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013,
    0x2014, 0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0, 0x017e, 0x0178};
}  // namespace

bool cp1252_encode(const std::u32string &in, bool lossy, std::string &out) {
    out.clear();
    for (char32_t c : in) {
        int b = -1;
        // These ranges have the same value in the code page and in Unicode.
        if (c < 0x80 || (c >= 0xa0 && c <= 0xff)) {
            b = static_cast<int>(c);
        } else {
            // The table index gives the byte: U+20AC at index 0 becomes 0x80, U+2019 at index 18
            // becomes 0x92. Zero entries mark unused bytes and are skipped.
            for (int i = 0; i < 32; i++)
                if (cp1252_high[i] && cp1252_high[i] == c) b = 0x80 + i;
        }
        if (b < 0) {
            // On this failure out already holds the characters converted so far, so only a true
            // result makes it usable.
            if (!lossy) return false;
            b = '?';
        }
        out += static_cast<char>(b);
    }
    return true;
}

std::u32string cp1252_decode(const std::string &in) {
    std::u32string out;
    for (unsigned char b : in) {
        // An unused byte keeps its own value: 0x80 becomes U+20AC but 0x81 becomes U+0081.
        if (b >= 0x80 && b < 0xa0)
            out += cp1252_high[b - 0x80] ? cp1252_high[b - 0x80] : static_cast<char32_t>(b);
        else
            out += static_cast<char32_t>(b);
    }
    return out;
}

std::u32string utf8_decode(const std::string &in) {
    std::u32string out;
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The number of continuation bytes announced by the lead byte's top bits: 0xxxxxxx 0,
        // 110xxxxx 1, 1110xxxx 2, 11110xxx 3. Anything else, such as a stray continuation byte,
        // gives -1.
        int n = c < 0x80 ? 0 : c >> 5 == 6 ? 1 : c >> 4 == 14 ? 2 : c >> 3 == 30 ? 3 : -1;
        // Tests that the last byte of the sequence is inside the input, so the loop below cannot
        // read past the end. Only one byte is skipped on error: a final E2 82 yields two U+FFFD.
        if (n < 0 || i + n >= in.size()) {
            out += n == 0 ? static_cast<char32_t>(c) : static_cast<char32_t>(0xfffd);
            i++;
            continue;
        }
        // Strips the length bits from the lead byte: the mask is 0x1f, 0x0f or 0x07 for n of 1, 2
        // or 3.
        char32_t v = n == 0 ? c : c & (0x3f >> n);
        // Each step adds six bits. E2 82 AC starts at 2, becomes 0x82 and ends at 0x20AC.
        for (int k = 1; k <= n; k++) v = v << 6 | (static_cast<unsigned char>(in[i + k]) & 0x3f);
        out += v;
        i += n + 1;
    }
    return out;
}

// The branch sets the length, from one to four bytes. U+20AC takes three, E2 82 AC, and U+1F600
// takes four, F0 9F 98 80.
std::string utf8_encode(const std::u32string &in) {
    std::string out;
    for (char32_t c : in) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Reads the text held in memory, which is empty between declaring types and setting the string.
std::string pasteboard_text() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return utf8_encode(s.pb_text);
}

unsigned long power_setting(unsigned long type) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // An unknown type reads as 0, just like a setting stored as 0, and the count test keeps the
    // query from adding an entry.
    return s.power.count(type) ? s.power[type] : 0;
}

int activity_reports() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.activity;
}

}  // namespace standin
