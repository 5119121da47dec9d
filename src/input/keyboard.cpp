// The key hook: every key a viewer sends, and every key remote control
// types, takes this road to the input target and the -pipeinput stream.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "input/input_lock.h"
#include "login/login.h"
#include "platform/platform.h"
#include "windows/settings.h"
#include "windows/windows.h"

namespace {

struct KeyHistoryEntry {
    rfbKeySym keysym;
    unsigned char down;
    double time;
};

KeyHistoryEntry key_history[256];
int key_history_idx = -1;
int key_history_count = 0;   // entries recorded so far, at most 256

// Statics of the hook, kept from one event to the next.
rfbKeySym last_keysym = 0;
rfbBool last_down = 0;
rfbKeySym max_keyrepeat_last_keysym = 0;
double max_keyrepeat_last_time = 0.0;
int skipped_last_down = 0;

const rfbKeySym XK_Scroll_Lock = 0xff14, XK_Num_Lock = 0xff7f, XK_Caps_Lock = 0xffe5,
                XK_Shift_Lock = 0xffe6, XK_KP_0 = 0xffb0, XK_KP_9 = 0xffb9,
                XK_KP_Decimal = 0xffae, XK_Alt_L = 0xffe9, XK_Super_L = 0xffeb;

const char *keysym_name(rfbKeySym keysym) {
    MutexLock lock(x11Mutex);
    const char *s = XKeysymToString(keysym);
    return s ? s : "null";
}

void reflect_key_target(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (reflect_key_allowed(client)) vnc_reflect_send_key(static_cast<int>(keysym), down);
}

using KeyTarget = void (*)(rfbBool, rfbKeySym, rfbClientPtr);
// By pipeinput_int: 0 none, 1 VID, 2 CONSOLE, 3 UINPUT, 4 MACOSX, 5 VNC.
const KeyTarget key_targets[] = {nullptr,           v4l_key_command,    console_key_command,
                                 uinput_key_command, macosx_key_command, reflect_key_target};

void deliver_key(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (pipeinput_int <= 0 ||
        pipeinput_int >= static_cast<int>(sizeof key_targets / sizeof key_targets[0]))
        return;
    if (KeyTarget t = key_targets[pipeinput_int]) t(down, keysym, client);
}

// -skip_lockkeys: lock keys are dropped (false), keypad digits and the
// keypad decimal point become the plain characters.
bool lock_key_filter(rfbBool down, rfbKeySym *keysym) {
    rfbKeySym k = *keysym;
    if (k == XK_Scroll_Lock || k == XK_Num_Lock || k == XK_Caps_Lock || k == XK_Shift_Lock) {
        if (debug_keyboard) rfbLog("skipping lock key event: %d 0x%x\n", down, k);
        return false;
    }
    if (k >= XK_KP_0 && k <= XK_KP_9) {
        *keysym = k - XK_KP_0 + 0x30;
        if (debug_keyboard) rfbLog("changed KP digit to regular digit: %d 0x%x\n", down, *keysym);
    } else if (k == XK_KP_Decimal) {
        *keysym = 0x2e;
        if (debug_keyboard) rfbLog("changed XK_KP_Decimal to XK_period: %d 0x%x\n", down, *keysym);
    }
    return true;
}

void record_key(rfbKeySym keysym, rfbBool down, double now) {
    if (key_history_idx == -1) memset(key_history, 0, sizeof key_history);
    key_history_idx = (key_history_idx + 1) % 256;
    if (key_history_count < 256) key_history_count++;
    key_history[key_history_idx] = {keysym, static_cast<unsigned char>(down ? 1 : 0), now};
}

// A quick burst of Alt_L or Super_L presses, released in between, asks for
// a maintenance action on its third, fourth or fifth press.
void repeated_press_actions(rfbKeySym keysym, double now) {
    if (keysym != XK_Alt_L && keysym != XK_Super_L) return;
    // Only recorded entries count: the empty slots of a fresh history are
    // no releases.
    int presses = 0, releases = 0;
    const int walk = key_history_count < 16 ? key_history_count : 16;
    for (int k = 0, i = key_history_idx; k < walk; k++, i = (i + 255) % 256) {
        const KeyHistoryEntry &e = key_history[i];
        if (!e.down) {
            releases++;
            continue;
        }
        if (e.time < now - 1.0 || e.keysym != keysym) break;
        presses++;
    }
    if (releases <= 1) return;
    if (keysym == XK_Alt_L) {
        if (presses == 3) {
            rfbLog("3*Alt_L, calling: refresh_screen(0)\n");
            refresh_screen(0);
        } else if (presses == 4) {
            rfbLog("4*Alt_L, setting: do_copy_screen\n");
            do_copy_screen = 1;
        }
    } else {
        if (presses == 3) {
            rfbLog("3*Super_L, calling: set_xdamage_mark()\n");
            set_xdamage_mark(0, 0, dpy_x, dpy_y);
        } else if (presses == 4) {
            rfbLog("4*Super_L, calling: check_xrecord_reset()\n");
            check_xrecord_reset(1);
        } else if (presses == 5) {
            rfbLog("5*Super_L, calling: push_black_screen(0)\n");
            push_black_screen(0);
        }
    }
}

// Scroll detection's one-shot key-repeat throttle; false drops the key.
bool repeat_limit_passes(rfbBool down, rfbKeySym keysym, double now) {
    if (down) {
        if (max_keyrepeat_time > 0.0) {
            bool skip = (max_keyrepeat_last_keysym == 0 || max_keyrepeat_last_keysym == keysym) &&
                        max_keyrepeat_last_time + max_keyrepeat_time > now;
            max_keyrepeat_time = 0.0;
            if (skip) {
                if (debug_scroll)
                    rfbLog("--- scroll keyrate skipping 0x%lx %s %.4f  %.4f\n",
                           static_cast<unsigned long>(keysym), "down", now - tavelo_start,
                           now - max_keyrepeat_last_time);
                max_keyrepeat_last_keysym = keysym;
                skipped_last_down = 1;
                return false;
            }
            if (debug_scroll)
                rfbLog("--- scroll keyrate KEEPING  0x%lx %s %.4f  %.4f\n",
                       static_cast<unsigned long>(keysym), "down", now - tavelo_start,
                       now - max_keyrepeat_last_time);
        }
    } else if (skipped_last_down && keysym == max_keyrepeat_last_keysym) {
        skipped_last_down = 0;
        if (debug_scroll)
            rfbLog("--- scroll keyrate skipping 0x%lx %s %.4f  %.4f\n",
                   static_cast<unsigned long>(keysym), "up  ", now - tavelo_start,
                   now - max_keyrepeat_last_time);
        return false;
    }
    max_keyrepeat_last_time = now;
    max_keyrepeat_last_keysym = keysym;
    skipped_last_down = 0;
    last_rfb_key_accepted = TRUE;
    return true;
}

void key_delivered(rfbBool down, rfbKeySym keysym, double now, time_t entry) {
    got_user_input++;
    got_keyboard_input++;
    last_keyboard_input = last_input = last_event = entry;
    last_rfb_keysym = keysym;
    last_keysym = keysym;
    last_rfb_down = down;
    last_rfb_keytime = now;
}

// A key remapped to a button list clicks each listed button in turn at the
// pointer's current place. That place is already in display pixels, so
// the click skips the undoing of the viewer's rotation and scaling.
void click_buttons(rfbKeySym list, rfbClientPtr client) {
    char digits[16];
    snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(list));
    for (const char *p = digits; *p; p++) {
        int d = *p - '0';
        pointer_event_at_display(d > 0 ? 1 << (d - 1) : 0, cursor_x, cursor_y, client);
        pointer_event_at_display(0, cursor_x, cursor_y, client);
    }
}

}  // namespace

// The forwarding to a mirrored server obeys view-only and K like every
// other input target: the reflect backend itself does not look.
bool reflect_key_allowed(rfbClientPtr client) {
    if (view_only) return false;
    AllowedInput in;
    get_allowed_input(client, &in);
    return in.keystroke != 0;
}

void keyboard(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (threads_drop_input) return;
    double now = 0.0;
    dtime0(&now);
    const time_t entry = time(nullptr);
    got_keyboard_calls++;
    // The keys of a running login may be its password: they never reach the log.
    if (debug_keyboard && !unixpw_in_progress) {
        rfbLog("# keyboard(%s, 0x%x \"%s\") uip=%d  %.4f\n", down ? "down" : "up", keysym,
               keysym_name(keysym), unixpw_in_progress.load(), now - tavelo_start);
    }
    if (keysym == 0) {
        rfbLog("keyboard: skipping 0x0 keysym\n");
        return;
    }
    if (unixpw_in_progress) {
        if (unixpw_denied) {
            rfbLog("keyboard: ignoring keystroke 0x%x in unixpw_denied=1 state\n",
                   keysym >= 0x20 && keysym <= 0xff ? 0u : keysym);
        } else if (client == unixpw_client) {
            unixpw_keystroke(down, keysym, 0);
        } else {
            rfbLog("keyboard: skipping other client in unixpw\n");
        }
        return;
    }
    if (skip_duplicate_key_events && keysym == last_keysym && down == last_down) {
        if (debug_keyboard) rfbLog("skipping dup key event: %d 0x%x\n", down, keysym);
        return;
    }
    if (skip_lockkeys && !lock_key_filter(down, &keysym)) return;

    InputLock lock;
    last_down = down;
    last_keysym = keysym;
    last_rfb_down = down;
    last_rfb_keysym = keysym;
    last_rfb_keytime = now;
    last_rfb_key_accepted = FALSE;

    record_key(keysym, down, now);
    if (down) repeated_press_actions(keysym, now);
    if (!repeat_limit_passes(down, keysym, now)) return;

    if (pipeinput_int || pipeinput_fh) {
        rfbKeySym mapped = keysym;
        int isbutton = 0;
        apply_remap(&mapped, &isbutton);
        if (isbutton) {
            if (down) {
                if (debug_keyboard)
                    rfbLog("keyboard(): remapping keystroke to button %d click\n",
                           static_cast<int>(mapped));
                last_key_to_button_remap_time = now;
                click_buttons(mapped, client);
            }
        } else {
            deliver_key(down, mapped, client);
            if (pipeinput_fh) {
                AllowedInput in;
                get_allowed_input(client, &in);
                int n = stream_client_number(client, view_only || !in.keystroke);
                write_pipeinput_line(pipeinput_keysym_line(n, down ? 1 : 0, mapped).c_str());
            }
        }
        if (!pipeinput_tee) {
            if (!view_only || raw_fb) key_delivered(down, keysym, now, entry);
            return;
        }
    }

    if (view_only) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    if (!in.keystroke) return;
    track_mod_state(keysym, down, TRUE);
    key_delivered(down, keysym, now, entry);
    // Injecting into an X display is all that would follow, and this
    // program never has one.
}

double typing_rate(double window, int *repeat) {
    if (key_history_idx == -1) {
        if (repeat) *repeat = 0;
        return 0.0;
    }
    if (window <= 0.0) window = 1.0;
    const double now = dnow();
    int presses = 0, again = 0;
    rfbKeySym newest = 0;
    bool have_newest = false;
    for (int k = 0, i = key_history_idx; k < key_history_count; k++, i = (i + 255) % 256) {
        const KeyHistoryEntry &e = key_history[i];
        if (!e.down) continue;
        if (now > e.time + window) break;
        presses++;
        if (!have_newest) {
            newest = e.keysym;
            have_newest = true;
            again = 1;
        } else if (e.keysym == newest) {
            again++;
        }
    }
    if (repeat) *repeat = again >= 2 ? again : 0;
    return presses / window;
}

void reset_keyboard_state() {
    key_history_idx = -1;
    key_history_count = 0;
    last_keysym = 0;
    last_down = 0;
    max_keyrepeat_last_keysym = 0;
    max_keyrepeat_last_time = 0.0;
    skipped_last_down = 0;
}
