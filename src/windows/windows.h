// Public surface of window motion and the client-side cache: CopyRect and
// push primitives, the stacking snapshot and window lookups, the wireframe
// and scroll-detection settings, pointer pacing and the cache driver.
#pragma once

#include <rfb/rfb.h>

#include "platform/keysyms.h"
#include "platform/x11_layer.h"
#include "windows/settings.h"

struct WindowAttrs;

// ---- CopyRect and push primitives ----------------------------------------------------
enum { DCR_Normal = 0, DCR_FBOnly = 1, DCR_Direct = 2 };

// Moves the pixels of region (the destination area) by (dx, dy) and tells
// the viewers as mode says. Only the part whose source and destination both
// lie in the framebuffer moves. The caller keeps the region.
void do_copyregion(sraRegionPtr region, int dx, int dy, int mode);
// Several moves to every viewer in one update message. 1 when the moves
// were made (in one message, or one by one when a viewer cannot take it);
// 0 when the batch was dropped whole (a rectangle outside the framebuffer,
// no rectangles, or a viewer with unsent bytes): nothing moved, and the
// caller repaints or forgets the moves. wait < 0: the default flush time.
int batch_copyregion(sraRegionPtr *regions, int *dxs, int *dys, int n, double wait);
// The batch slots below, filled by the callers: batch_copyregion over the
// first n, fb_push, and the n regions destroyed. The batch's result.
constexpr int BATCH_SLOTS = 1024;
extern sraRegionPtr batch_reg[BATCH_SLOTS];
extern int batch_dxs[BATCH_SLOTS];
extern int batch_dys[BATCH_SLOTS];
int batch_push(int n, double wait);
// Cuts the destination rectangle x1 <= x < x2, y1 <= y < y2 of a move by
// (dx, dy) to where destination and source both lie in a W x H buffer;
// false (and all zero) when nothing is left.
bool clip_copy_rect(int *x1, int *y1, int *x2, int *y2, int dx, int dy, int W, int H);
// The same for a region: a new region the caller destroys.
sraRegionPtr clip_copy_region(sraRegionPtr region, int dx, int dy, int W, int H);
// The destination coordinate nearest x whose source x - d lies in 0..n-1.
int crfix(int x, int d, int n);
// Grows the rectangle by 2 on every side, clips it, rescales and marks it.
void scale_mark(int x1, int y1, int x2, int y2, int mark);
// Sends every viewer its pending update now (nothing under -threads).
void fb_push();
// Pushes until the regions chosen by flags (1 copy, 2 modified, 4 requested)
// are empty for every viewer: 1; 0 when max_wait seconds ran out.
int fb_push_wait(double max_wait, int flags);
// Rectangle counts of all viewers' requested, modified and copy regions.
void get_client_regions(int *req, int *mod, int *cpy, int *num);
// Re-reads the display rectangle x1 <= x < x2, y1 <= y < y2 into main_fb.
int direct_fb_copy(int x1, int y1, int x2, int y2, int mark);

// ---- stacking snapshot and window lookups -------------------------------------------------
void snapshot_stack_list(int free_only, double allowed_age);
void update_stack_list();
int valid_window(Window win, WindowAttrs *attrs_return, int bequiet);
int get_window_size(Window win, int *w, int *h);
// The base and size of the ids that stand for blackout areas in the
// snapshot; such ids are never looked up as windows.
int get_boff();
int get_bwin();
bool pseudo_window(unsigned int id);
// Fills a snapshot entry from the window's current attributes (valid 0
// when it is gone); true when it exists.
bool refresh_window_entry(WindowEntry &e, double now);
int query_pointer();
int pick_windowid(unsigned long *num);
int xtranslate(Window src, Window dst, int src_x, int src_y, int *dst_x, int *dst_y,
               Window *child, int bequiet);

// ---- wireframe ----------------------------------------------------------------------------
// The built-in packed -wireframe parameters, read before the user's string.
extern const char *const wireframe_builtin;
void parse_wireframe();
void parse_wireframe_str(const char *wf);
void set_wirecopyrect_mode(const char *mode);
// Erases the outline drawn last and, without restore, draws one around the
// display rectangle x, y, w, h; every touched pixel is marked modified.
void draw_box(int x, int y, int w, int h, int restore);
// Whether a press at px, py is near enough to an edge of the window to
// start a drag (always, when every margin is 0).
int near_wm_edge(int x, int y, int w, int h, int px, int py);
// The top-most window under the console pointer: 1 and its frame, or 0.
int get_wm_frame_pos(int *px, int *py, int *x, int *y, int *w, int *h, Window *frame, Window *win);
// Follows a drag that starts now until the button is let go: 1 when an
// outline was shown (and the move sent), 0 when there was no drag.
int check_wireframe();
// Sends (or, with batch, queues) the move of window frame, now at x, y,
// w, h, by dx, dy as a CopyRect of its part not covered by the windows
// above it in the snapshot; obscured tells whether any was. 1 when sent.
int try_copyrect(Window frame, Window win, int x, int y, int w, int h, int dx, int dy, int *obscured,
                 double max_wait, int *batch);
void check_macosx_iconify(Window frame, Window win, int push);
void check_macosx_click_frame();

// ---- pointer pacing -------------------------------------------------------------------------
int check_user_input(double dt, double dtr, int tile_diffs, int *cnt);

// ---- scroll detection settings ----------------------------------------------------------------
// The built-in packed -scr_parms parameters, read before the user's string.
extern const char *const scroll_parms_builtin;
void set_scrollcopyrect_mode(const char *mode);
void parse_scroll_copyrect();
void parse_scroll_copyrect_str(const char *scr);
void initialize_scroll_matches();
void initialize_scroll_term();
void initialize_max_keyrepeat();
void initialize_scroll_keys();
void destroy_str_list(char **list);
int xrecord_scroll_keysym(KeySym keysym);
int xrecord_skip_keysym(KeySym keysym);
void initialize_xrecord();
void shutdown_xrecord();
int check_xrecord();
int check_xrecord_reset(int force);
void xrecord_watch(int start, int from);

// ---- client-side cache ------------------------------------------------------------------------
int check_ncache(int reset, int mode);

// ---- client-side cache: what the window motion code calls --------------------------------------
// The cache index of a window, -1 when it has none.
int lookup_win_index(Window win);
void do_copyrect_drag_move(Window orig_frame, Window frame, int *nidx, int try_batch, int now_x,
                           int now_y, int orig_w, int orig_h, int x, int y, int w, int h,
                           double batch_delay);
int set_copyrect_drag(int idx, Window orig_frame, int try_batch);
int check_copyrect_raise(int idx, Window orig_frame, int try_batch);
int try_to_fix_resize_su(Window orig_frame, int orig_x, int orig_y, int orig_w, int orig_h, int x,
                         int y, int w, int h, int try_batch);
void set_ncache_xrootpmap();
