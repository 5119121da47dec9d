// Public surface of the framebuffer and screen polling subsystem.
#pragma once

#include "framebuffer/settings.h"

using Display = struct _XDisplay;

// The image record in which every screen read arrives (X11 layout).
struct XImage {
    int width = 0, height = 0;
    int xoffset = 0;
    int format = 0;
    char *data = nullptr;
    int byte_order = 0;
    int bitmap_unit = 0;
    int bitmap_bit_order = 0;
    int bitmap_pad = 0;
    int depth = 0;
    int bytes_per_line = 0;
    int bits_per_pixel = 0;
    unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;
};

XImage *initialize_xdisplay_fb();
void initialize_screen(int *argc, char **argv, XImage *fb);
int scan_for_updates(int count_only);
int copy_screen();
void nap_sleep(int ms, int split);
void mark_rect_as_modified(int x1, int y1, int x2, int y2, int force);
int shm_clean_all(int fast);   // frees the polling images; returns the last tile row released
void check_padded_fb();
void check_fixscreen();
void check_xdamage_state();
void clear_xdamage_mark_region(sraRegionPtr markregion, int flush);
void set_xdamage_mark(int x, int y, int w, int h);
void eat_viewonly_input(int max_eat, int keep);
int fb_update_sent(int *count);
void check_pm();
int copy_snap();
void initialize_tiles();
void initialize_polling_images();
void initialize_blackouts_and_xinerama();
void solid_bg(int restore);
// The X11 edition's desktop-specific workers: empty here, with fixed results.
int get_pixel(char *colour);
void solid_root(char *colour);
void solid_cde(char *colour);
void solid_gnome(char *colour);
void solid_xfce(char *colour);
void solid_kde(char *colour);
void kde_no_animate(int restore);
void gnome_no_animate();
char *dbus_session();
char *guess_desktop();
int solid_image(char *colour);
void initialize_xdamage();

// ---- raw framebuffer sources -----------------------------------------------------
XImage *initialize_raw_fb(int reset);
// Whether a mapped source file still holds its whole geometry. A file that
// shrank would fault on reads past its new end, so nothing is read from it
// (the last picture stays) until it has grown back; the change is logged.
bool rawfb_source_whole();
// For the life of one polling pass, every read trusts the look at the
// source's size taken when the pass began.
struct RawfbPass {
    RawfbPass();
    ~RawfbPass();
    RawfbPass(const RawfbPass &) = delete;
    RawfbPass &operator=(const RawfbPass &) = delete;
};
// Whether the last raw read failed (its destination was left as it was).
bool last_copy_failed();
void linux_dev_fb_msg(const char *path);

// The whole-string aliases of -rawfb ("null", "rand", ...), compared without
// regard to case; NULL when s is not one of them.
const char *rawfb_alias(const char *s);

// PATH@WxHxB[-BPL][:R/G/B][+OFFSET] taken apart from the end, as the grammar
// cuts it. head is what is left before the "@": a type prefix and a path.
struct RawfbGeometry {
    char head[4096] = "";
    int w = 0, h = 0, b = 0;
    int bytes_per_line = 0;   // 0 when not given
    unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;
    int offset = 0;
};
// False when the string has no "@WxHxB" or its numbers cannot be served.
bool parse_rawfb_geometry(const char *str, RawfbGeometry &g);

// Source and served pixel format for B bits per pixel and the given masks
// (all zero: the defaults for B), after -flipbyteorder.
struct RawfbPixelFormat {
    unsigned long native_mask[3] = {0, 0, 0};
    short native_shift[3] = {100, 100, 100};
    short native_max[3] = {0, 0, 0};
    int served_bpp = 0;
    unsigned long served_mask[3] = {0, 0, 0};
    // The 16-bit pixels are in the byte order opposite to the host's
    // (-flipbyteorder): they are swapped as they are read and served with
    // the masks as given. Swapped masks would not be contiguous (0x7e0
    // becomes 0xe007), which no viewer's pixel format can say.
    bool swap16 = false;
};
// Swaps the bytes of each of the n 16-bit pixels at p.
void swap16_pixels(char *p, size_t n);
RawfbPixelFormat rawfb_pixel_format(int b, unsigned long r, unsigned long g, unsigned long bl,
                                    int flip);

// The -clip rectangle WxH+X+Y cut to a W x H source: negative offsets
// become 0, sizes reaching beyond the source are cut at its edge. False
// when it does not parse or nothing of it lies inside the source.
bool rawfb_clip_rect(const char *clip, int W, int H, int *w, int *h, int *x, int *y);

// Bytes of the source that a read of the whole geometry touches.
long long rawfb_bytes_needed(int offset, int height, int stride, int row_bytes);
// Reads len bytes of a seek source at off (a stream that cannot seek: the
// next len bytes), continuing short reads; what cannot be read is left alone.
void read_source_at(int fd, char *buf, size_t len, long long off);

// ---- the image record and reading the display -------------------------------------
struct Visual;
XImage *XCreateImage_wr(Display *display, Visual *visual, unsigned int depth, int format,
                        int offset, char *data, unsigned int width, unsigned int height,
                        int bitmap_pad, int bytes_per_line);
XImage *XGetImage_wr(Display *display, unsigned long d, int x, int y, unsigned int width,
                     unsigned int height, unsigned long plane_mask, int format);
XImage *XGetSubImage_wr(Display *display, unsigned long d, int x, int y, unsigned int width,
                        unsigned int height, unsigned long plane_mask, int format,
                        XImage *dest_image, int dest_x, int dest_y);
// Callers hold x11Mutex: the reader's buffers are shared.
void copy_image(XImage *dest, int x, int y, unsigned int w, unsigned int h);
void copy_raw_fb(XImage *dest, int x, int y, unsigned int w, unsigned int h);
// The source's own memory at served pixel (x, y) and its row length, when
// its bytes are the served pixels as they stand; false when they must be
// copied through copy_raw_fb.
bool rawfb_pixels_in_place(int x, int y, const char **data, int *bytes_per_line);

// ---- the served screen ---------------------------------------------------------------
void do_new_fb(int reset_mem);
rfbBool set_xlate_wrapper(rfbClientPtr cl);
void rfb_new_framebuffer(rfbScreenInfoPtr s, char *data, int w, int h, int bits_per_sample,
                         int samples_per_pixel, int bytes_per_pixel);

// Served size and strides after scaling and rotation. The scaling and
// rotation grammars decide them; screen_served_layout is where they plug in.
struct ServedLayout {
    int w = 0, h = 0;          // scaled size, before rotation
    int sw = 0, sh = 0;        // served size, after rotation
    int rfb_bpl = 0, rot_bpl = 0;
    bool scaling = false;
    int rotating = 0;          // rotation mode 0..7
};
ServedLayout screen_served_layout(int w0, int h0, int bpl0);
// Rounds a scaled width and height as viewers want them: padded to the
// scale denominator with :pad, and the width to a multiple of 4 unless :n4.
void round_scaled_size(int *w, int *h, int denom, int pad, int nomult4);

// ---- scale and rotate grammars, change marking, blackouts and screen pushes ----
void parse_scale_string(const char *str, double *factor_x, double *factor_y, int *scaling,
                        int *blend, int *nomult4, int *pad, int *interpolate, int *numer,
                        int *denom, int ref_width, int ref_height);
int parse_rotate_string(char *str, int *mode);
int scale_round(int len, double factor);
// Ends the program with "invalid -scale arg: " and the value before its ':'.
[[noreturn]] void refuse_scale_arg(const char *str);
void mark_wrapper(int x1, int y1, int x2, int y2);
void rotate_coords(int x, int y, int *xo, int *yo, int W, int H);
void rotate_coords_inverse(int x, int y, int *xo, int *yo, int W, int H);
// Copies the pixels x1..x2 x y1..y2 of a W x H frame to their places under
// rotation mode; dst is the rotated frame.
void rotate_rect_copy(int mode, const char *src, int src_bpl, char *dst, int dst_bpl, int Bpp,
                      int W, int H, int x1, int y1, int x2, int y2);
void rotate_fb(int x1, int y1, int x2, int y2);
char *rotate_curs(char *dest, char *src, int w, int h, int bytes_per_pixel);
void scale_and_mark_rect(int X1, int Y1, int X2, int Y2, int mark);
void scale_rect(double factor_x, double factor_y, int blend, int interpolate, int Bpp,
                char *src_fb, int src_bytes_per_line, char *dst_fb, int dst_bytes_per_line, int Nx,
                int Ny, int nx, int ny, int X1, int Y1, int X2, int Y2, int mark);
// A viewer's pointer position in display pixels: undoes rotation, then scaling.
void viewer_to_display(int x, int y, int *xo, int *yo);
// Parses a -blackout value against a W x H display into out (at most max).
int parse_blackouts(const char *str, int W, int H, BlackoutRect *out, int max, int *noptr);
void compute_tile_blackouts(const BlackoutRect *rects, int n, int W, int H, int tw, int th,
                            int ntx, int nty, TileBlackoutEntry *tiles);
void check_xinerama_clip();
// Blanks the blackouts inside the display rectangle x1..x2 x y1..y2 held in
// fb, whose first byte is display pixel (x1, y1) and whose rows are bpl
// bytes apart (pixel size from bpp). Every read of the display goes through
// this before its pixels are compared with or copied into main_fb.
void blackout_region_in(char *fb, int bpl, int x1, int y1, int x2, int y2);
// 1 + index of the blackout that holds (x, y), edges included; 0 for none.
int pointer_in_blackout(int x, int y);
void zero_fb(int x1, int y1, int x2, int y2);
void refresh_screen(int n);
void push_black_screen(int n);
void push_sleep(int n);
int xdamage_hint_skip(int y);
// A failed display read may have lost changes whose hints are forgotten
// before reads work again; the hints then skip nothing until a whole cycle
// of scan-line offsets has been polled with every read succeeding.
void xdamage_read_failed();
// A full polling pass ended with no failed read.
void xdamage_pass_read_whole();
// Forgets the cache-activity pause of xdamage_hint_skip (for tests).
void reset_xdamage_cache_pause();
void collect_non_X_xdamage(int x, int y, int w, int h, int call);
void record_desired_xdamage_rect(int x, int y, int w, int h);
void mark_for_xdamage(int x, int y, int w, int h);
void mark_region_for_xdamage(sraRegionPtr region);
void add_region_xdamage(sraRegionPtr region);
void collect_xdamage(int scan_count, int call);
void create_xdamage_if_needed();
void destroy_xdamage_if_needed();
