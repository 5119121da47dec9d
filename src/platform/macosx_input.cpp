// Viewer keys, buttons and the wheel turned into posted console events:
// keysyms become Mac virtual keycodes through a fixed US-layout table,
// button masks become button, drag, move and scroll-wheel events.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/cursor.h"
#include "input/input.h"
#include "platform/macosx_services.h"
#include "platform/macosx_state.h"
#include "platform/settings.h"
#include "platform/macosx_platform.h"
#include "windows/settings.h"

namespace {

// The printable characters of a US ANSI keyboard. Letters map without
// regard to case: the viewer's own Shift events supply the case.
const KeycodePair USKeyCodes[] = {
    {0x41, 0},   {0x61, 0},   {0x42, 11},  {0x62, 11},  {0x43, 8},   {0x63, 8},
    {0x44, 2},   {0x64, 2},   {0x45, 14},  {0x65, 14},  {0x46, 3},   {0x66, 3},
    {0x47, 5},   {0x67, 5},   {0x48, 4},   {0x68, 4},   {0x49, 34},  {0x69, 34},
    {0x4a, 38},  {0x6a, 38},  {0x4b, 40},  {0x6b, 40},  {0x4c, 37},  {0x6c, 37},
    {0x4d, 46},  {0x6d, 46},  {0x4e, 45},  {0x6e, 45},  {0x4f, 31},  {0x6f, 31},
    {0x50, 35},  {0x70, 35},  {0x51, 12},  {0x71, 12},  {0x52, 15},  {0x72, 15},
    {0x53, 1},   {0x73, 1},   {0x54, 17},  {0x74, 17},  {0x55, 32},  {0x75, 32},
    {0x56, 9},   {0x76, 9},   {0x57, 13},  {0x77, 13},  {0x58, 7},   {0x78, 7},
    {0x59, 16},  {0x79, 16},  {0x5a, 6},   {0x7a, 6},
    {0x30, 29},  {0x29, 29},  {0x31, 18},  {0x21, 18},  {0x32, 19},  {0x40, 19},
    {0x33, 20},  {0x23, 20},  {0x34, 21},  {0x24, 21},  {0x35, 23},  {0x25, 23},
    {0x36, 22},  {0x5e, 22},  {0x37, 26},  {0x26, 26},  {0x38, 28},  {0x2a, 28},
    {0x39, 25},  {0x28, 25},
    {0x2d, 27},  {0x5f, 27},  {0x3d, 24},  {0x2b, 24},  {0x60, 50},  {0x7e, 50},
    {0x5b, 33},  {0x7b, 33},  {0x5d, 30},  {0x7d, 30},  {0x3b, 41},  {0x3a, 41},
    {0x27, 39},  {0x22, 39},  {0x2c, 43},  {0x3c, 43},  {0x2e, 47},  {0x3e, 47},
    {0x2f, 44},  {0x3f, 44},  {0x5c, 42},  {0x7c, 42},
    {0x19, 48},  {0x20, 49},
};
// The count has to be changed along with the table, so a row lost or doubled in an edit stops the
// build.
static_assert(sizeof USKeyCodes / sizeof USKeyCodes[0] == 96, "US table rows");

// Editing, cursor, keypad, function and modifier keys. The viewer's Alt keys
// act as Command (55), its Meta and Super keys as Option (58).
const KeycodePair SpecialKeyCodes[] = {
    {0xff0d, 36},  {0xffff, 117}, {0xff09, 48},  {0xff1b, 53},  {0xffe5, 57},
    {0xff7f, 71},  {0xff14, 107}, {0xff13, 113}, {0xff08, 51},  {0xff63, 114},
    {0xff52, 126}, {0xff54, 125}, {0xff51, 123}, {0xff53, 124},
    {0xff55, 116}, {0xff56, 121}, {0xff50, 115}, {0xff57, 119},
    {0xffb0, 82},  {0xffb1, 83},  {0xffb2, 84},  {0xffb3, 85},  {0xffb4, 86},
    {0xffb5, 87},  {0xffb6, 88},  {0xffb7, 89},  {0xffb8, 91},  {0xffb9, 92},
    {0xff8d, 76},
    {0xffae, 65},  {0xffab, 69},  {0xffad, 78},  {0xffaa, 67},  {0xffaf, 75},
    {0xffbe, 122}, {0xffbf, 120}, {0xffc0, 99},  {0xffc1, 118}, {0xffc2, 96},
    {0xffc3, 97},  {0xffc4, 98},  {0xffc5, 100}, {0xffc6, 101}, {0xffc7, 109},
    {0xffc8, 103}, {0xffc9, 111},
    {0xffe9, 55},  {0xffea, 55},
    {0xffe1, 56},  {0xffe2, 56},
    {0xffe7, 58},  {0xffe8, 58},  {0xffeb, 58},  {0xffec, 58},
    {0xffe3, 59},  {0xffe4, 59},
};
static_assert(sizeof SpecialKeyCodes / sizeof SpecialKeyCodes[0] == 56, "special table rows");

// Zero cannot stand for "no key", because keycode 0 is the letter A.
constexpr unsigned NO_KEY = 0xffff;
// One entry for each 16-bit keysym, so a lookup is a single index with no search.
uint16_t keyTable[65536];
bool keyTable_built = false;

// The keysym whose low 16 bits index the table, or -1 when the keysym types
// nothing. Unicode keysyms (0x01000000 + code point) of Latin-1 fold onto
// their Latin-1 keysym; any other keysym above 0xffff would otherwise alias
// an unrelated key (U+FF0D onto Return), so it is dropped.
long table_index(unsigned int keysym) {
    if (keysym <= 0xffff) return keysym;
    // For example 0x01000041 becomes 0x41 and finds the letter A, while 0x01000100 lies past
    // Latin-1 and gives -1.
    if ((keysym & 0xff000000u) == 0x01000000u && (keysym & 0x00ffffffu) <= 0xff)
        return keysym & 0xff;
    return -1;
}

// The state that outlives a call is kept in platform/macosx_state.h; these
// are its names here.
MacPostMode &key_mode = macosx_input_state.key_mode;
MacPostMode &mouse_mode = macosx_input_state.mouse_mode;
MacPostMode &wheel_mode = macosx_input_state.wheel_mode;

// One event object: created without a source, posted at the HID tap and
// released; a failed creation skips the event.
bool post_event(CGEventRef ev) {
    // The result tells macosxCG_pointer_inject whether a drag went out or a plain move is still
    // needed.
    if (!ev) return false;
    CGEventPost(kCGHIDEventTap, ev);
    CFRelease(ev);
    return true;
}

MacPointerInject &ptr = macosx_input_state.ptr;
int &last_mask = macosx_input_state.last_mask;

}  // namespace

void init_key_table() {
    if (keyTable_built) return;
    // Filled before the rows are entered: left at zero, every keysym without a row would type the
    // letter A.
    for (auto &k : keyTable) k = NO_KEY;
    for (const auto &r : USKeyCodes) keyTable[r.keysym & 0xffff] = static_cast<uint16_t>(r.keycode);
    for (const auto &r : SpecialKeyCodes)
        keyTable[r.keysym & 0xffff] = static_cast<uint16_t>(r.keycode);
    // Set last, so the table is marked as built only after both sets of rows are in. Later calls
    // return at once.
    keyTable_built = true;
}

void macosxCG_init_key_table() { init_key_table(); }

// Builds the table if needed, so it can be called first. 0xff0d gives 36; a keysym with no key
// gives 0xffff, which callers must test for before posting.
unsigned int macosx_keycode_for(unsigned int keysym) {
    init_key_table();
    long idx = table_index(keysym);
    return idx < 0 ? NO_KEY : keyTable[idx];
}

void CGPostKeyboardEvent_wr(int keyChar, int keyCode, int down) {
    bool log = key_mode.log_this(debug_keyboard);
    // The choice between the older posting call and event objects is made on each call. Only the
    // older call takes keyChar; the event path sends the keycode alone.
    if (!key_mode.use_events()) {
        if (log)
            fprintf(stderr, "CGPostKeyboardEvent(keyChar=%d, keyCode=%d, down=%d)\n", keyChar,
                    keyCode, down);
        CGPostKeyboardEvent(static_cast<CGCharCode>(keyChar), static_cast<CGKeyCode>(keyCode),
                            static_cast<boolean_t>(down));
        return;
    }
    post_event(CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(keyCode), down != 0));
    if (log) fprintf(stderr, "CGEventCreateKeyboardEvent(NULL, keyCode=%d, down=%d)\n", keyCode, down);
}

void CGPostScrollWheelEvent_wr(int count, int delta) {
    bool log = wheel_mode.log_this(debug_pointer);
    if (!wheel_mode.use_events()) {
        if (log) fprintf(stderr, "CGPostScrollWheelEvent()\n");
        CGPostScrollWheelEvent(count, delta);
        return;
    }
    // One wheel axis, counted in lines. The count argument is used by the older call only.
    post_event(CGEventCreateScrollWheelEvent(nullptr, kCGScrollEventUnitLine, 1, delta));
    if (log) fprintf(stderr, "CGEventCreateScrollWheelEvent()\n");
}

void macosxCG_keysym_inject(int down, unsigned int keysym) {
    unsigned int keycode = macosx_keycode_for(keysym);
    if (debug_keyboard)
        fprintf(stderr, "macosxCG_keysym_inject(down=%d, keysym=%d)\n", down, (int)keysym);
    int keyChar = 0;
    // With the US keyboard option the character itself goes along: "a" sends keyChar 97 with
    // keycode 0. Keysyms above 254, such as Return, send 0.
    if (macosx_us_kbd && keysym <= 254) {
        keyChar = static_cast<int>(keysym);
        if (debug_keyboard) fprintf(stderr, "macosxCG_keysym_inject keyChar=>%d\n", keyChar);
    }
    // Tested before the undim, so a keysym with no key does not wake the display either.
    if (keycode == NO_KEY) return;
    macosxCGP_undim();
    CGPostKeyboardEvent_wr(keyChar, static_cast<int>(keycode), down);
}

void macosxCG_keycode_inject(int down, unsigned int keycode) {
    if (debug_keyboard)
        fprintf(stderr, "macosxCG_keycode_inject(down=%d, keycode=%d)\n", down, (int)keycode);
    // Takes a Mac keycode as it is, bypassing the keysym table, and does not undim the display.
    // The mask keeps the value within 16 bits.
    CGPostKeyboardEvent_wr(0, static_cast<int>(keycode & 0xffff), down);
}

void macosx_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (debug_keyboard)
        fprintf(stderr, "macosx_key_command: %d %s\n", (int)keysym, down ? "down" : "up");
    // The global view-only setting comes first, then this client's own permission. Releases are
    // dropped as well as presses.
    if (view_only) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    if (!in.keystroke) return;
    init_key_table();
    macosxCG_keysym_inject(down ? 1 : 0, static_cast<unsigned int>(keysym));
}

void macosxCG_pointer_inject(int mask, int x, int y) {
    // Undims on one call in ten, since pointer events come in quick succession.
    if (ptr.calls++ % 10 == 0) macosxCGP_undim();

    // Mask bits 3 and 4, values 8 and 16, are the wheel: up scrolls by the configured speed, down
    // by its negative. They take no part in the button state below.
    if (mask & (1 << 3)) CGPostScrollWheelEvent_wr(1, macosx_mouse_wheel_speed);
    if (mask & (1 << 4)) CGPostScrollWheelEvent_wr(1, -macosx_mouse_wheel_speed);

    int left = (mask & 1) ? 1 : 0;
    // second is posted as the right button and other as the centre one. Mask value 4 therefore
    // acts as the right button when macosx_swap23 is set, and as the centre button when it is not.
    int second = (mask & (macosx_swap23 ? 4 : 2)) ? 1 : 0;
    int other = (mask & (macosx_swap23 ? 2 : 4)) ? 1 : 0;
    // The first mask is taken as the starting state, so on the event path that call posts no press
    // or release.
    if (ptr.first) {
        ptr.left = left;
        ptr.second = second;
        ptr.other = other;
        ptr.first = false;
    }

    // Shifts framebuffer coordinates to display coordinates: x = 10 with off_x = 100 and coff_x =
    // 5 lands at 115.
    CGPoint at = CGPointMake(static_cast<double>(x + off_x + coff_x),
                             static_cast<double>(y + off_y + coff_y));
    bool log = mouse_mode.log_this(debug_pointer);

    if (!mouse_mode.use_events()) {
        if (log) fprintf(stderr, "CGPostMouseEvent()\n");
        // The older call takes the full state of all three buttons, so no changes have to be
        // worked out for it.
        CGPostMouseEvent(at, 1, 3, static_cast<boolean_t>(left), static_cast<boolean_t>(second),
                         static_cast<boolean_t>(other));
    } else {
        int ix = static_cast<int>(at.x), iy = static_cast<int>(at.y);
        // Motion is posted before button changes, so a press or release happens where the pointer
        // has just arrived. The first call has no earlier position to compare with and posts no
        // motion.
        if (ptr.have_last && (ix != ptr.last_x || iy != ptr.last_y)) {
            bool posted = false;
            // A drag needs the button down both before and now. If the left button is released
            // while moving from 10,10 to 20,10, a plain move goes out first and then the release
            // at 20,10.
            if (left && ptr.left)
                posted |= post_event(
                    CGEventCreateMouseEvent(nullptr, kCGEventLeftMouseDragged, at, kCGMouseButtonLeft));
            // The other button's drag names its own button, as its down and
            // up events do; button 0 would read as a left drag.
            if (other && ptr.other)
                posted |= post_event(CGEventCreateMouseEvent(nullptr, kCGEventOtherMouseDragged, at,
                                                             kCGMouseButtonCenter));
            if (second && ptr.second)
                posted |= post_event(CGEventCreateMouseEvent(nullptr, kCGEventRightMouseDragged, at,
                                                             kCGMouseButtonLeft));
            // Covers motion with no button held, and also a drag event that could not be created.
            if (!posted)
                post_event(
                    CGEventCreateMouseEvent(nullptr, kCGEventMouseMoved, at, kCGMouseButtonLeft));
        }
        ptr.have_last = true;
        ptr.last_x = ix;
        ptr.last_y = iy;

        // Only changes are posted: 0 to 1 gives a press, 1 to 1 nothing, 1 to 0 a release. The
        // same holds for the other two buttons.
        if (left != ptr.left)
            post_event(CGEventCreateMouseEvent(
                nullptr, left ? kCGEventLeftMouseDown : kCGEventLeftMouseUp, at, kCGMouseButtonLeft));
        if (other != ptr.other)
            post_event(CGEventCreateMouseEvent(nullptr,
                                               other ? kCGEventOtherMouseDown : kCGEventOtherMouseUp,
                                               at, kCGMouseButtonCenter));
        if (second != ptr.second)
            post_event(CGEventCreateMouseEvent(
                nullptr, second ? kCGEventRightMouseDown : kCGEventRightMouseUp, at,
                kCGMouseButtonLeft));
        if (log) fprintf(stderr, "CGEventCreateMouseEvent()\n");
    }
    // Kept on both posting paths, so a later call on the event path compares with the true last
    // state.
    ptr.left = left;
    ptr.second = second;
    ptr.other = other;
}

namespace {
// Holds the six numbers together, so a reader gets one window's geometry and never a mix of two.
std::mutex click_geometry_mutex;
MacClickGeometry click_geometry;
}  // namespace

void macosx_set_click_geometry(const MacClickGeometry &g) {
    std::lock_guard<std::mutex> lock(click_geometry_mutex);
    click_geometry = g;
}

MacClickGeometry macosx_click_geometry() {
    // Returns a copy made under the lock, which stays valid when the next click replaces the
    // stored geometry.
    std::lock_guard<std::mutex> lock(click_geometry_mutex);
    return click_geometry;
}

void macosx_pointer_command(int mask, int x, int y, rfbClientPtr client) {
    // Counted before the permission checks, so calls from viewers without input rights are
    // included.
    if (mask >= 0) got_pointer_calls++;
    if (view_only) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    // Both motion and button rights are needed; a client with only one of them gets no pointer
    // input at all.
    if (!in.motion || !in.button) return;

    if (mask >= 0) {
        got_user_input++;
        got_pointer_input++;
        last_pointer_client = client;
        last_pointer_time = static_cast<double>(time(nullptr));
    }
    if (mask != last_mask && mask != 0) {
        // Note the window a press lands on for the window-motion logic.
        macosx_click_frame = 0;
        int px, py, wx, wy, ww, wh;
        Window frame = 0;
        // Looked up before the press is posted, since the press may itself move or raise windows.
        // The geometry is stored ahead of the frame number, and with no window found the frame
        // stays 0.
        if (macosx_get_wm_frame_pos(&px, &py, &wx, &wy, &ww, &wh, &frame, nullptr)) {
            macosx_set_click_geometry({px, py, wx, wy, ww, wh});
            macosx_click_frame = static_cast<int>(frame);
        }
    }

    macosxCG_pointer_inject(mask, x, y);

    // Compared before cursor_x and cursor_y are overwritten, so a click in place does not count as
    // motion.
    if (x != cursor_x || y != cursor_y) last_pointer_motion_time = dnow();
    cursor_x = x;
    cursor_y = y;

    if (mask != last_mask) {
        last_pointer_click_time = dnow();
        // With window caching on, a button change may have altered the windows, so the list is
        // read again at once, twice at most and stopping at the first event found.
        if (ncache > 0) {
            for (int i = 0; i < 2; i++) {
                macosxCGS_get_all_windows();
                if (macosx_checkevent(nullptr)) break;
            }
        }
    }
    // Updated after both comparisons above, which need the mask of the previous accepted call.
    last_mask = mask;

    cursor_position(x, y);
    // set_cursor's result is added to the running count, after cursor_position has been given the
    // new place.
    cursor_changes += set_cursor(x, y, get_which_cursor());
    time_t now = time(nullptr);
    last_pointer_input = now;
    last_input = now;
    last_event = now;
}
