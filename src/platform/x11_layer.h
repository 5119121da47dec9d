// The X11 compatibility layer: this build has no X11, so every display call
// answers neutrally or ends the program when a real display is needed.
//
// Each wrapper keeps the argument list of the X11 call it stands for, display
// first, so callers read as if a display were there.  The X types it needs
// are kept opaque: nothing here may pull in X headers.
#pragma once

#include "platform/keysyms.h"

using Window = unsigned long;
using Drawable = unsigned long;
using Bool = int;
using Status = int;

struct XImage;           // the image record, defined with the framebuffer
struct Visual;
struct XShmSegmentInfo;

// The tracked key-down state, one byte per X keycode.
extern unsigned char keycode_state[256];

// Logs that this build has no X11 and ends the program through clean_up_exit.
[[noreturn]] void nox11_exit(int status);

// ---- display --------------------------------------------------------------------------
// Hands any raw X authority data over for the attempt, logs that only raw
// framebuffers are served, and returns NULL: there is never a display.
Display *XOpenDisplay_wr(const char *display_name);
int XFlush_wr(Display *d);
int XFree_wr(void *data);
int XCloseDisplay_wr(Display *d);
Bool XQueryPointer_wr(Display *d, Window w, Window *root_return, Window *child_return,
                      int *root_x_return, int *root_y_return, int *win_x_return,
                      int *win_y_return, unsigned int *mask_return);
int XSelectInput_wr(Display *d, Window w, long event_mask);
// On the Mac console: the console's window list (bottom first), returning 1.
// Elsewhere 0, with the outputs untouched.
Status XQueryTree_wr(Display *d, Window w, Window *root_return, Window *parent_return,
                     Window **children_return, unsigned int *nchildren_return);

// ---- MIT-SHM -----------------------------------------------------------------------------
Bool XShmQueryExtension_wr(Display *d);
int XShmGetEventBase_wr(Display *d);
XImage *XShmCreateImage_wr(Display *d, Visual *visual, unsigned int depth, int format,
                           char *data, XShmSegmentInfo *shminfo, unsigned int width,
                           unsigned int height);
Status XShmAttach_wr(Display *d, XShmSegmentInfo *shminfo);
Status XShmDetach_wr(Display *d, XShmSegmentInfo *shminfo);
Bool XShmGetImage_wr(Display *d, Drawable drawable, XImage *image, int x, int y,
                     unsigned long plane_mask);

// ---- IRIX read-display -----------------------------------------------------------------
XImage *xreadscreen(Display *d, Drawable target, int x, int y, int width, int height,
                    Bool include_cursor);

// ---- XTEST, DEC-XTRAP, RECORD: absent ------------------------------------------------------
Bool XTestQueryExtension_wr(Display *d, int *event_base_return, int *error_base_return,
                            int *major_return, int *minor_return);
Bool XETrapQueryExtension_wr(Display *d, int *event_base_return, int *error_base_return,
                             int *opcode_return);
Status XRecordQueryVersion_wr(Display *d, int *major_return, int *minor_return);
int XTestGrabControl_wr(Display *d, Bool impervious);
int XTRAP_GrabControl_wr(Display *d, Bool impervious);
Bool XTestCompareCurrentCursorWithWindow_wr(Display *d, Window w);
Bool XTestCompareCursorWithWindow_wr(Display *d, Window w, unsigned long cursor);
void XTestDiscard_wr(Display *d);

// ---- input faking --------------------------------------------------------------------------
// With a raw framebuffer and no display these do nothing (the input goes
// elsewhere); any other use needs a real X server and ends the program.
void XTestFakeMotionEvent_wr(Display *d, int screen_number, int x, int y,
                             unsigned long delay);
void XTestFakeButtonEvent_wr(Display *d, unsigned int button, Bool is_press,
                             unsigned long delay);
void XTestFakeKeyEvent_wr(Display *d, unsigned int keycode, Bool is_press,
                          unsigned long delay);
void XTRAP_FakeMotionEvent_wr(Display *d, int screen_number, int x, int y,
                              unsigned long delay);
void XTRAP_FakeButtonEvent_wr(Display *d, unsigned int button, Bool is_press,
                              unsigned long delay);
void XTRAP_FakeKeyEvent_wr(Display *d, unsigned int keycode, Bool is_press,
                           unsigned long delay);

// ---- helpers that live with the wrappers ---------------------------------------------------
// Bits per colour component for a pixel size: 8 -> 2, 15/16 -> 5, 24/32 -> 8,
// else bits/3 but at least 1.
int guess_bits_per_color(int bits_per_pixel);
// Clears keycode_state and fills it from the current key state.
void init_track_keycode_state();
// Warns that no grab protection is available; returns 0.
int disable_grabserver(Display *in_dpy, int change);
// on = 1: write xauth_raw_data to a private temporary file and point
// XAUTHORITY at it (1 done, 0 failed).  on = 0: remove that file and put
// XAUTHORITY back as it was (returns 1).
int xauth_raw(int on);

// ---- provided by the console window list ---------------------------------------------------
int macosx_xquerytree(Window win, Window *root, Window *parent, Window **children,
                      unsigned int *nchildren);
