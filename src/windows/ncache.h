// The client-side pixel cache inside the enlarged framebuffer: its band
// layout and window list, the rectangle allocator of the off-screen bands,
// the backing-store and save-under images, the repairs after raises,
// drags and resizes, the window event intake, the driver and its scheduler.
//
// Band k (k >= 1) of the framebuffer is the strip of rows k*H .. (k+1)*H-1
// below the screen (H = dpy_y). Odd bands hold backing-store (bs) copies of
// windows, each even band the save-under (su) copies of the band above it.
#pragma once

#include <rfb/rfb.h>
// The region header carries no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <functional>
#include <memory>
#include <vector>

#include "platform/macosx_services.h"
#include "platform/x11_layer.h"
#include "windows/settings.h"

// ---- small shared types ---------------------------------------------------------------------

struct NcRegionDeleter {
    void operator()(sraRegion *r) const {
        if (r) sraRgnDestroy(r);
    }
};
using NcRegion = std::unique_ptr<sraRegion, NcRegionDeleter>;

struct NcIteratorDeleter {
    void operator()(sraRectangleIterator *i) const {
        if (i) sraRgnReleaseIterator(i);
    }
};
using NcIterator = std::unique_ptr<sraRectangleIterator, NcIteratorDeleter>;

// A rectangle as corner and size.
struct NcRect {
    int x, y, w, h;
};

inline NcRegion nc_rect_region(int x, int y, int w, int h) {
    return NcRegion(sraRgnCreateRect(x, y, x + w, y + h));
}
inline NcRegion nc_copy(sraRegionPtr r) { return NcRegion(sraRgnCreateRgn(r)); }
// The screen (band 0) as a region.
NcRegion nc_screen_region();

// The number of cache bands in effect: the size the framebuffer was built
// with, never more than the current setting, the region table or an even
// count. 0 when the framebuffer has no cache bands.
int nc_bands();
constexpr int kMaxCacheBands = 62;

// ---- cache layout and window list -----------------------------------------------------------

inline std::vector<WindowEntry> cache_list;
inline int cache_list_num = 0;   // entries in use
inline int cache_list_len = 0;   // entries allocated

constexpr int kRecentSlots = 32;
inline Window recent[kRecentSlots] = {};
inline int recidx[kRecentSlots] = {};
inline int rlast = 0;
inline int rfree = -1;
inline int lookup_ring_hits = 0, lookup_list_hits = 0, lookup_misses = 0;

constexpr int kOldStackSlots = 4096;
inline Window old_stack[kOldStackSlots] = {};
inline int old_stack_index[kOldStackSlots] = {};
inline int old_stack_mapped[kOldStackSlots] = {};
inline int old_stack_n = 0;

void snapshot_cache_list(int free_list, double max_age);
int lookup_win_index(Window win);
int lookup_free_index();
int get_bs_n(int y);
void quick_snap(Window *ids, int *count);
void snap_old();
void snap_old_index();
int lookup_old_stack_index(int pos);
int clipped(int idx);
// The refill and append form of a slot: id given, flags and counters 0,
// visibility unknown. Rectangles and times are left as they are.
void cache_entry_fresh(WindowEntry &e, Window id, double now);
// Rectangles -1 and the five times 0, without giving space back.
void cache_entry_forget_rects(WindowEntry &e);
// Forget every entry and the list itself (tests, and a fresh start).
void cache_list_clear();

// ---- off-screen rectangle allocator ---------------------------------------------------------

constexpr int kRectRegSlots = 64;
inline sraRegionPtr rect_reg[kRectRegSlots] = {};
inline sraRegionPtr zero_rects = nullptr;
inline int fr_REGION = 0, fr_GRID = 0, fr_EXPIRE = 0, fr_FORCE = 0, fr_BIG1 = 0, fr_BIG2 = 0,
           fr_FAIL = 0;
inline int fr_REGIONt = 0, fr_GRIDt = 0, fr_EXPIREt = 0, fr_FORCEt = 0, fr_BIG1t = 0,
           fr_BIG2t = 0, fr_FAILt = 0;
// Set when the allocator found its own books wrong; the next driver pass
// resets the cache.
inline int ncache_reset_wanted = 0;

int find_rect(int idx, int x, int y, int w, int h);
int free_rect(int idx);
void expire_rects(int idx, int w, int h, int *x_hit, int *y_hit, int big1, int big2, int few);
// Destroys the band regions; they are rebuilt at the next placement.
void free_rect_regions();

// ---- backing-store and save-under images ----------------------------------------------------

inline double last_bs_save = 0.0, last_su_save = 0.0;
inline double save_delay0 = 0.02, save_delay1 = 0.05;
inline double restore_delay0 = 0.02, restore_delay1 = 0.05;

void cache_cr(sraRegionPtr r, int dx, int dy, double t0, double t1, int *nbatch);
// Sends the collected batch. When it was dropped, the saves collected in it
// lose their time stamps, so nothing that was not written is restored.
int cache_batch_push(int *nbatch, double wait);
int valid_wr(int idx, Window win, WindowAttrs *attrs);
// Whether a window exists, with its attributes: the console's own window
// list on the console, the window utilities elsewhere.
int nc_valid_window(Window win, WindowAttrs *attrs);
// The console moved or resized a window without an event the cache sees:
// the entry takes the new place and forgets the images that no longer
// match it (the save-under always, the backing store when the size
// changed).
void nc_renew_place(WindowEntry &e, const WindowAttrs &a);
void clip_region(sraRegionPtr r, Window win);
int bs_save(int idx, int *nbatch, WindowAttrs *attrs, int clip, int only_if_allocated, int *valid,
            int verbose);
int su_save(int idx, int *nbatch, WindowAttrs *attrs, int clip, int *valid, int verbose);
int bs_restore(int idx, int *nbatch, sraRegionPtr mask, WindowAttrs *attrs, int clip, int nopad,
               int *valid, int verbose);
int su_restore(int idx, int *nbatch, sraRegionPtr mask, WindowAttrs *attrs, int clip, int nopad,
               int *valid, int verbose);
// Which window points an entry's backing store holds pixels for, as the
// screen points of the window standing at (x, y). Empty while bs_time is
// 0: whatever sets bs_time from 0 starts it afresh. A restore paints no
// point the backing store never received.
NcRegion bs_held_at(int idx, int x, int y);
// The backing store of idx received the screen points of area, the
// window standing at (x, y); added to what it held unless that was void.
void bs_held_add(int idx, sraRegionPtr screen_area, int x, int y);
// ... or lost them.
void bs_held_forget(int idx, sraRegionPtr screen_area, int x, int y);
void bs_held_clear_all();
void check_zero_rects();
void push_borders(const NcRect *rects, int n);
sraRegionPtr idx_create_rgn(sraRegionPtr clip, int idx);
void idx_add_rgn(sraRegionPtr r, sraRegionPtr clip, int idx);
void xselectinput(Window win, unsigned long mask, int sync);
int xcheckmaskevent(Display *d, long mask, WindowEvent *ev);
void set_ncache_xrootpmap();

// ---- opaque drags and save-under repair -----------------------------------------------------

void do_copyrect_drag_move(Window orig_frame, Window frame, int *nidx, int try_batch, int now_x,
                           int now_y, int orig_w, int orig_h, int x, int y, int w, int h,
                           double batch_delay);
void ncache_pre_portions(Window orig_frame, Window frame, int *nidx_in, int try_batch,
                         int *use_batch, int orig_x, int orig_y, int orig_w, int orig_h, int x,
                         int y, int w, int h, double ntim);
void ncache_post_portions(int nidx, int use_batch, int orig_x, int orig_y, int orig_w, int orig_h,
                          int x, int y, int w, int h, double batch_delay, double ntim);
// The batch slots a drag step fills; a move queued between the two
// halves of a step goes out with the step's own copies.
int *ncache_step_batch();
// The move at the end of an outline drag, with the cache around it: what
// the window is about to cover goes into its backing store first, send
// makes the move (into the step's batch slots when batched, else at once;
// true when it sent anything), and the cache then repaints what the
// window uncovered. When send sends nothing the copies queued before it
// still go out, the move is left to the next poll, and the window's cache
// images, which no longer match it, are forgotten. Returns what send did.
bool ncache_move_around(Window frame, Window win, int batch, int ox, int oy, int w, int h, int nx, int ny,
                        const std::function<bool(int *slots)> &send);
int set_copyrect_drag(int idx, Window orig_frame, int try_batch);
int check_copyrect_raise(int idx, Window orig_frame, int try_batch);
// from_screen, for a window just raised: the screen points (as the screen
// shows them before the raise is painted) that become its save-under
// where the windows above it held no backing store.
int try_to_fix_su(Window win, int idx, Window above, int *nbatch, const char *mode,
                  sraRegionPtr from_screen = nullptr);
int try_to_fix_resize_su(Window orig_frame, int orig_x, int orig_y, int orig_w, int orig_h, int x,
                         int y, int w, int h, int try_batch);
void block_stats();

// ---- window event intake --------------------------------------------------------------------

constexpr int kEvSlots = 2048;
constexpr int kEvListSlots = 256;
inline WindowEvent Ev[kEvSlots];
inline Window Ev_win[kEvSlots];
inline int Ev_order[kEvSlots];
inline int Ev_done[kEvSlots];
inline Window Ev_map[kEvSlots];
inline Window Ev_unmap[kEvSlots];
inline NcRect Ev_rects[kEvSlots];
inline int Ev_rects_cnt = 0;

inline Window _ev_list[kEvListSlots];
inline int _ev_case[kEvListSlots];
inline int _ev_list_cnt = 0;

inline int n_MN = 0, n_UN = 0, n_DN = 0, n_VN = 0, n_VN_u = 0, n_VN_p = 0, n_CN = 0, n_ST = 0,
           n_DC = 0;
inline double last_vis_unobs_time = 0.0, last_vis_obs_time = 0.0;

enum NcKind { kCreated = 1, kDestroyed = 2, kUnmapped = 3, kMapped = 4, kUnobscured = 10,
              kObscured = 11 };

int ev_store(Window win, int kind);
int ev_lookup(Window win, int kind);
void read_events(int *count);
const char *Etype(int type);
const char *VState(int state);
const char *MState(int state);

// The outcome of reading one pass's events.
struct NcBatch {
    int count = 0;
    std::vector<Window> skip;    // windows whose events are passed over
    bool dt_guess = false;       // looked like a change of virtual desktop
    bool dt_change = false;      // ... and that guess is acted on
    bool skipped(Window w) const;
};
// Reads the events of a pass with x11Mutex held by the caller; the
// creation pre-pass, the skip list and the desktop-change guess.
void read_event_batch(NcBatch &b);
// Saves windows about to be covered; takes x11Mutex only around lookups.
void visibility_prepass(const NcBatch &b, int *nbatch);

// ---- driver and scheduler -------------------------------------------------------------------

constexpr int kSchedSlots = 128;
inline Window sched_bs[kSchedSlots] = {};
inline double sched_tm[kSchedSlots] = {};
inline double last_sched_bs = 0.0;
inline int saw_desktop_change = 0;
// The wireframe drag and the button-press frame lookup tell the scheduler
// when windows were last dragged.
inline double nc_last_wireframe = 0.0;
inline Window nc_last_get_wm_frame = 0;
inline double nc_last_get_wm_frame_time = 0.0;

void schedule_bs_save(Window w);
void check_sched(int batching, int *did_work);
int try_to_synthesize_su(int force, int revalidate, int *nbatch);
// Entry operations of the driver.
void record_attrs(int idx, Window win, const WindowAttrs &a);
void empty_entry(int idx);
// Draws the three copies of the cache-area banner, clipped to the framebuffer.
void draw_ncache_banner();
// The driver's own state back to that of a fresh process (tests).
void ncache_driver_reset_for_tests();
