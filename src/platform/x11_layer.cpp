// The X11 compatibility layer.  There is no X server behind any of these:
// queries answer "absent", the console backend answers what it can, and
// anything that truly needs a display ends the program.
#include "platform/x11_layer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rfb/rfb.h>

#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "windows/settings.h"

unsigned char keycode_state[256] = {};

void nox11_exit(int status) {
    rfbLogEnable(1);  // a fatal error is never hidden by -q
    rfbLog("This tavelo was not built with X11 support.\n");
    clean_up_exit(status);
}

// ---- raw X authority hand-over -------------------------------------------------------------

namespace {

// What xauth_raw(1) changed, so that xauth_raw(0) can undo exactly that.
struct XauthInstall {
    bool installed = false;
    std::string file;         // the temporary authority file
    bool had_old = false;     // XAUTHORITY was set before
    std::string old_value;
};
XauthInstall xauth_state;

int xauth_install() {
    if (xauth_state.installed) xauth_raw(0);  // never stack: the saved value must stay the user's
    if (!xauth_raw_data || xauth_raw_len <= 0) return 1;

    char tmp[] = "/tmp/tavelo-xauth.XXXXXX";
    int fd = mkstemp(tmp);  // creates the file 0600
    if (fd < 0) {
        rfbLog("could not create tmp xauth file: %s\n", strerror(errno));
        return 0;
    }
    bool ok = write_all(fd, xauth_raw_data, static_cast<size_t>(xauth_raw_len));
    int saved_errno = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        saved_errno = errno;
    }
    if (!ok) {
        // A partial cookie file is of no use to anyone; do not point X clients at it.
        unlink(tmp);
        rfbLog("could not write tmp xauth file: %s\n", strerror(saved_errno));
        return 0;
    }

    const char *old = getenv("XAUTHORITY");
    xauth_state.had_old = old != nullptr;
    xauth_state.old_value = old ? old : "";
    xauth_state.file = tmp;
    xauth_state.installed = true;
    set_env("XAUTHORITY", tmp);
    return 1;
}

void xauth_uninstall() {
    if (!xauth_state.installed) return;
    unlink(xauth_state.file.c_str());
    if (xauth_state.had_old) {
        set_env("XAUTHORITY", xauth_state.old_value.c_str());
    } else {
        unsetenv("XAUTHORITY");
    }
    xauth_state = XauthInstall{};
}

}  // namespace

int xauth_raw(int on) {
    if (on) return xauth_install();
    xauth_uninstall();
    return 1;
}

// ---- display -------------------------------------------------------------------------------

Display *XOpenDisplay_wr(const char *display_name) {
    if (xauth_raw(1)) {
        rfbLog("This tavelo was built without X11 support (-rawfb only).\n");
    }
    // The open never succeeds in this build, so the cookie must not outlive
    // the attempt in /tmp.
    xauth_raw(0);
    return nullptr;
}

int XFlush_wr(Display *d) { return 1; }
int XFree_wr(void *data) { return 1; }
int XCloseDisplay_wr(Display *d) { return 0; }

Bool XQueryPointer_wr(Display *d, Window w, Window *root_return, Window *child_return,
                      int *root_x_return, int *root_y_return, int *win_x_return,
                      int *win_y_return, unsigned int *mask_return) {
    return 0;
}

int XSelectInput_wr(Display *d, Window w, long event_mask) { return 0; }

Status XQueryTree_wr(Display *d, Window w, Window *root_return, Window *parent_return,
                     Window **children_return, unsigned int *nchildren_return) {
    if (!macosx_console) return 0;
    macosx_xquerytree(w, root_return, parent_return, children_return, nchildren_return);
    return 1;
}

// ---- MIT-SHM -------------------------------------------------------------------------------

Bool XShmQueryExtension_wr(Display *d) { return 0; }
int XShmGetEventBase_wr(Display *d) { return 0; }

XImage *XShmCreateImage_wr(Display *d, Visual *visual, unsigned int depth, int format,
                           char *data, XShmSegmentInfo *shminfo, unsigned int width,
                           unsigned int height) {
    return nullptr;
}

Status XShmAttach_wr(Display *d, XShmSegmentInfo *shminfo) { return 0; }
Status XShmDetach_wr(Display *d, XShmSegmentInfo *shminfo) { return 0; }

Bool XShmGetImage_wr(Display *d, Drawable drawable, XImage *image, int x, int y,
                     unsigned long plane_mask) {
    return 0;
}

XImage *xreadscreen(Display *d, Drawable target, int x, int y, int width, int height,
                    Bool include_cursor) {
    return nullptr;
}

// ---- XTEST, DEC-XTRAP, RECORD ----------------------------------------------------------------

Bool XTestQueryExtension_wr(Display *d, int *event_base_return, int *error_base_return,
                            int *major_return, int *minor_return) {
    return 0;
}

Bool XETrapQueryExtension_wr(Display *d, int *event_base_return, int *error_base_return,
                             int *opcode_return) {
    return 0;
}

Status XRecordQueryVersion_wr(Display *d, int *major_return, int *minor_return) { return 0; }

int XTestGrabControl_wr(Display *d, Bool impervious) { return 0; }
int XTRAP_GrabControl_wr(Display *d, Bool impervious) { return 0; }

Bool XTestCompareCurrentCursorWithWindow_wr(Display *d, Window w) { return 0; }
Bool XTestCompareCursorWithWindow_wr(Display *d, Window w, unsigned long cursor) { return 0; }

void XTestDiscard_wr(Display *d) {}

// ---- input faking --------------------------------------------------------------------------

namespace {

// A raw framebuffer without a display gets its input through another target,
// so a stray fake event is simply dropped; anything else would need X.
void fake_input_or_exit(Display *d) {
    if (raw_fb && !d) return;
    nox11_exit(1);
}

}  // namespace

void XTestFakeMotionEvent_wr(Display *d, int screen_number, int x, int y,
                             unsigned long delay) {
    fake_input_or_exit(d);
}

void XTestFakeButtonEvent_wr(Display *d, unsigned int button, Bool is_press,
                             unsigned long delay) {
    fake_input_or_exit(d);
}

void XTestFakeKeyEvent_wr(Display *d, unsigned int keycode, Bool is_press,
                          unsigned long delay) {
    fake_input_or_exit(d);
}

void XTRAP_FakeMotionEvent_wr(Display *d, int screen_number, int x, int y,
                              unsigned long delay) {
    fake_input_or_exit(d);
}

void XTRAP_FakeButtonEvent_wr(Display *d, unsigned int button, Bool is_press,
                              unsigned long delay) {
    fake_input_or_exit(d);
}

void XTRAP_FakeKeyEvent_wr(Display *d, unsigned int keycode, Bool is_press,
                           unsigned long delay) {
    fake_input_or_exit(d);
}

// ---- helpers -------------------------------------------------------------------------------

int guess_bits_per_color(int bits_per_pixel) {
    static const struct {
        int bpp;
        int bits;
    } known[] = {{8, 2}, {15, 5}, {16, 5}, {24, 8}, {32, 8}};
    for (const auto &k : known) {
        if (k.bpp == bits_per_pixel) return k.bits;
    }
    int bits = bits_per_pixel / 3;
    return bits < 1 ? 1 : bits;
}

void init_track_keycode_state() {
    // get_keystate reports through ints; the tracked table keeps one byte a key.
    int keys[256] = {};
    get_keystate(keys);
    for (int i = 0; i < 256; i++) {
        keycode_state[i] = keys[i] ? 1 : 0;
    }
}

int disable_grabserver(Display *in_dpy, int change) {
    if (debug_grabs) {
        fprintf(stderr, "disable_grabserver/%d %.5f\n", xserver_grabbed, dnowx());
    }
    // Without grab control a window manager's XGrabServer would freeze
    // our display reads; neither extension exists here, so warn every time.
    bool impervious = XTestGrabControl_wr(in_dpy, 1) || XTRAP_GrabControl_wr(in_dpy, 1);
    if (!impervious) {
        rfbLog("*********************************************************\n");
        rfbLog("* No XTEST or DEC-XTRAP protection from XGrabServer !!! *\n");
        rfbLog("* DEADLOCK if your window manager calls XGrabServer !!! *\n");
        rfbLog("*********************************************************\n");
    }
    return 0;
}
