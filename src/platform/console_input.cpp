// Typing viewer keys into a Linux text console: each key press becomes the
// character a terminal user would type and is pushed into the console's
// input queue, as if typed there.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <rfb/keysym.h>
#include <rfb/rfb.h>

#include "connections/settings.h"
#include "input/settings.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "input/input.h"
#include "platform/platform.h"
#include "platform/platform.h"

namespace {

// Held modifier keys, shared by all viewers; never below 0.
int ctrl_held = 0;
int alt_held = 0;

struct KeyChar {
    KeySym keysym;
    int ch;
};

// Cursor and editing keys as the Emacs-style control characters.
const KeyChar editing_keys[] = {
    {XK_BackSpace, 8}, {XK_Tab, 9},      {XK_Return, 13},   {XK_KP_Enter, 13},
    {XK_Home, 1},      {XK_KP_Home, 1},  {XK_Left, 2},      {XK_Prior, 2},
    {XK_KP_Left, 2},   {XK_KP_Prior, 2}, {XK_Up, 16},       {XK_KP_Up, 16},
    {XK_Right, 6},     {XK_Next, 6},     {XK_KP_Right, 6},  {XK_KP_Next, 6},
    {XK_Down, 14},     {XK_KP_Down, 14}, {XK_End, 5},       {XK_KP_End, 5},
};

int push_char(int fd, unsigned char c) { return ioctl(fd, TIOCSTI, &c); }

}  // namespace

int console_char_for(KeySym keysym, int ctrl, int alt) {
    long c = static_cast<long>(keysym);
    if (c == XK_Escape) c = 27;
    if (ctrl) {
        if (c >= 'a' && c <= 'z') c -= 96;
        else if (c >= 'A' && c <= 'Z') c -= 64;
        else return -1;
    } else if (alt && c >= 33 && c <= 126) {
        c += 128;
    }
    if (debug_keyboard) fprintf(stderr, "keysym now: %d\n", static_cast<int>(c));
    for (const auto &k : editing_keys) {
        if (static_cast<long>(k.keysym) == c) c = k.ch;
    }
    if (c >= 0xffaa && c <= 0xffbd) c -= 0xff80;   // the keypad's * + , - . / 0-9 : ; < =
    if (c > 255) return -1;
    return static_cast<int>(c);
}

void console_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    if (debug_keyboard) {
        fprintf(stderr, "console_key_command: %d %s\n", static_cast<int>(keysym),
                down ? "down" : "up");
    }
    if (pipeinput_cons_fd < 0 || view_only) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    if (!in.keystroke) return;

    switch (keysym) {
    case XK_Control_L:
    case XK_Control_R:
        ctrl_held = down ? ctrl_held + 1 : (ctrl_held > 0 ? ctrl_held - 1 : 0);
        return;
    case XK_Alt_L:
    case XK_Alt_R:
        alt_held = down ? alt_held + 1 : (alt_held > 0 ? alt_held - 1 : 0);
        return;
    default:
        break;
    }
    if (!down) return;
    int c = console_char_for(keysym, ctrl_held, alt_held);
    if (c < 0) return;
    unsigned char ch = static_cast<unsigned char>(c);
    if (push_char(pipeinput_cons_fd, ch) == 0) return;

    // The console may have gone away under us: reopen it once and retry.
    perror("ioctl");
    close(pipeinput_cons_fd);
    pipeinput_cons_fd = -1;
    if (!pipeinput_cons_dev) return;
    pipeinput_cons_fd = open(pipeinput_cons_dev, O_WRONLY);
    if (pipeinput_cons_fd < 0) {
        rfbLog("pipeinput: could not reopen %s\n", pipeinput_cons_dev);
        perror("open");
        return;
    }
    if (push_char(pipeinput_cons_fd, ch) == 0) return;
    perror("ioctl");
    close(pipeinput_cons_fd);
    pipeinput_cons_fd = -1;
    rfbLog("pipeinput: could not reopen %s\n", pipeinput_cons_dev);
}

void console_pointer_command(int mask, int x, int y, rfbClientPtr client) {}

// A viewer that leaves while holding Control or Alt never sends the
// release: without this every later key would stay folded.
void console_client_gone() {
    ctrl_held = 0;
    alt_held = 0;
}
