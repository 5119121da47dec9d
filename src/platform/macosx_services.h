// The console backend's input injection, window list with its event ring,
// pasteboard exchange and power settings: the operations the key and pointer
// hooks, the clipboard hook, the window-motion logic and the console
// capture call.
#pragma once

#include <rfb/rfb.h>

#include <cstdint>

#include "platform/macosx.h"
#include "platform/x11_layer.h"

// ---- input injection and the key table ------------------------------------------------------
struct KeycodePair {
    int32_t keysym;
    int32_t keycode;
};

void macosx_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client);
void macosx_pointer_command(int mask, int x, int y, rfbClientPtr client);
void macosxCG_keysym_inject(int down, unsigned int keysym);
void macosxCG_keycode_inject(int down, unsigned int keycode);
void macosxCG_pointer_inject(int mask, int x, int y);
void CGPostKeyboardEvent_wr(int keyChar, int keyCode, int down);
void CGPostScrollWheelEvent_wr(int count, int delta);
void init_key_table();
void macosxCG_init_key_table();
// The Mac keycode a keysym types, 0xffff when it types nothing.
unsigned int macosx_keycode_for(unsigned int keysym);

// ---- window list and event ring -------------------------------------------------------------
struct MacWinEntry {
    int32_t win, x, y, width, height, level, mapped, clipped, ispopup;
};

struct MacEvent {
    int32_t win, map, level, vis, type;
};

// The X11 event layout the window-motion logic reads: type, serial,
// send-event flag, display, then the two window-sized fields that differ by
// event type; padded to the size of an X event.
struct WindowEvent {
    int type;
    unsigned long serial;
    int send_event;
    Display *display;
    unsigned long a;   // X's event or parent field
    unsigned long b;   // X's window field, or the state of a visibility event
    long pad[18];
};

// The X11 window-attributes layout.
struct WindowAttrs {
    int x, y;
    int width, height;
    int border_width;
    int depth;
    Visual *visual;
    Window root;
    int c_class;
    int bit_gravity;
    int win_gravity;
    int backing_store;
    unsigned long backing_planes;
    unsigned long backing_pixel;
    int save_under;
    unsigned long colormap;
    int map_installed;
    int map_state;
    long all_event_masks;
    long your_event_mask;
    long do_not_propagate_mask;
    int override_redirect;
    void *screen;
};

enum { MAC_VisibilityNotify = 15, MAC_CreateNotify = 16, MAC_DestroyNotify = 17,
       MAC_UnmapNotify = 18, MAC_MapNotify = 19 };

constexpr int MAC_MAXWINDOWS = 4096;
constexpr int MAC_QLOOK = 32768;
constexpr int MAC_EVENT_RING = 1024;

extern MacWinEntry macwins[MAC_MAXWINDOWS];
extern int macwinmax;

void macosxCGS_get_all_windows();
int macosx_checkevent(WindowEvent *ev);
void macosx_add_mapnotify(int win, int level, int map);
void macosx_add_create(int win, int level);
void macosx_add_destroy(int win, int level);
void macosx_add_visnotify(int win, int level, int state);
int macosx_valid_window(Window win, WindowAttrs *attrs);
int macosx_xquerytree(Window win, Window *root, Window *parent, Window **children,
                      unsigned int *nchildren);
int macosx_get_wm_frame_pos(int *px, int *py, int *x, int *y, int *w, int *h, Window *frame,
                            Window *win);
int macosx_check_offscreen(int win);
int macosx_check_clipped(int win, int *list, int n);
int macosxCGS_find_index(int win);
int macosxCGS_get_qlook(int win);
int macosxCGS_follow_animation_win(int win, int idx, int grow);

// ---- pasteboard (the poll and set-up are in macosx.h) ------------------------------------------------------------------------------
void macosx_set_sel(char *text, int n);
void macosxGCS_set_pasteboard(char *text, int n);
void macosx_send_sel(char *text, int n);

// ---- power (set-up, waking, shutdown and the timer are in macosx.h) -------------------------------------------------------------------------------------
int macosxCGP_save_dim();
int macosxCGP_restore_dim();
int macosxCGP_save_sleep();
int macosxCGP_restore_sleep();
