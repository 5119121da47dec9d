// Change marking: bringing the scaled and rotated copies up to date for a
// changed rectangle and telling LibVNCServer about it; the resampler and the
// coordinate maps of the rotation modes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "control/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/cursor.h"

namespace {

// Where a rotation mode sends pixel (x, y) of a W x H frame, as
// x' = ax + xx*x + xy*y and y' = ay + yx*x + yy*y, with the constants
// in units of W-1 and H-1.
struct RotationMap {
    int ax_w, ax_h, xx, xy;  // x' = ax_w*(W-1) + ax_h*(H-1) + xx*x + xy*y
    int ay_w, ay_h, yx, yy;  // y' = ay_w*(W-1) + ay_h*(H-1) + yx*x + yy*y
};

constexpr RotationMap rotation_maps[8] = {
    {0, 0, 1, 0, 0, 0, 0, 1},   // 0 (x, y)
    {1, 0, -1, 0, 0, 0, 0, 1},  // 1 (W-1-x, y)
    {0, 0, 1, 0, 0, 1, 0, -1},  // 2 (x, H-1-y)
    {1, 0, -1, 0, 0, 1, 0, -1}, // 3 (W-1-x, H-1-y)
    {0, 1, 0, -1, 0, 0, 1, 0},  // 4 (H-1-y, x)
    {0, 0, 0, 1, 0, 0, 1, 0},   // 5 (y, x)
    {0, 1, 0, -1, 1, 0, -1, 0}, // 6 (H-1-y, W-1-x)
    {0, 0, 0, 1, 1, 0, -1, 0},  // 7 (y, W-1-x)
};

void default_frame(int *W, int *H) {
    if (scaling) {
        *W = scaled_x;
        *H = scaled_y;
    } else {
        *W = dpy_x;
        *H = dpy_y;
    }
}

template <int N>
struct Pixel {
    unsigned char b[N];
};

// Calls f with the pixel size as a compile-time constant, so that every
// kernel below is compiled per size; false for sizes other than 1 to 4.
template <typename F>
bool with_pixel_size(int Bpp, F &&f) {
    switch (Bpp) {
    case 1: f(std::integral_constant<int, 1>{}); return true;
    case 2: f(std::integral_constant<int, 2>{}); return true;
    case 3: f(std::integral_constant<int, 3>{}); return true;
    case 4: f(std::integral_constant<int, 4>{}); return true;
    default: return false;
    }
}

// Copies the rectangle pixel by pixel to its rotated place. The destination
// offset moves by a constant step per column and per row, so the loops have
// no per-pixel branches. Quarter turns walk 64 x 64 blocks and run down the
// source columns, so that the writes are contiguous and the reads stay in
// cache.
template <int N>
void rotate_loop(const char *src, int src_bpl, char *dst, long origin, long step_x, long step_y,
                 int x1, int y1, int x2, int y2, bool quarter) {
    if (!quarter) {
        for (int y = y1; y < y2; y++) {
            const char *s = src + static_cast<long>(y) * src_bpl + static_cast<long>(x1) * N;
            char *d = dst + origin + y * step_y + x1 * step_x;
            for (int x = x1; x < x2; x++, s += N, d += step_x) memcpy(d, s, N);
        }
        return;
    }
    constexpr int B = 64;
    for (int by = y1; by < y2; by += B) {
        const int ey = by + B < y2 ? by + B : y2;
        for (int bx = x1; bx < x2; bx += B) {
            const int ex = bx + B < x2 ? bx + B : x2;
            for (int x = bx; x < ex; x++) {
                const char *s = src + static_cast<long>(by) * src_bpl + static_cast<long>(x) * N;
                char *d = dst + origin + by * step_y + x * step_x;
                for (int y = by; y < ey; y++, s += src_bpl, d += step_y) memcpy(d, s, N);
            }
        }
    }
}

// Mean truncated to an integer, from the weighted sum and the reciprocal of
// the total weight. Rounding in that arithmetic can leave a value a hair
// below the integer it stands for (a solid 255 coming out 254), so a
// millionth is added before truncating.
inline int mean_of(double sum, double inv_total) {
    return static_cast<int>(sum * inv_total + 0.000001);
}

// Bytes as doubles, looked up rather than converted in the inner loop.
struct ByteValues {
    double v[256];
    constexpr ByteValues() : v() {
        for (int k = 0; k < 256; k++) v[k] = k;
    }
    double operator[](unsigned char k) const { return v[k]; }
};
constexpr ByteValues byte_value;

struct Taps {
    int first = 0;    // first source index
    int count = 0;    // number of source indices
    int offset = 0;   // into the weight table
};

// The source indices and weights of every destination column (or row) of
// the general resampler, worked out once per call instead of once per pixel.
void build_taps(int i1, int i2, double d, int N, bool integrate, bool constant,
                std::vector<Taps> &taps, std::vector<double> &weights) {
    taps.assign(static_cast<size_t>(i2 - i1), Taps{});
    weights.clear();
    for (int i = i1; i < i2; i++) {
        double x1 = i * d;
        if (x1 > N - 1) x1 = N - 1;
        double x2 = x1 + d;
        int I1 = static_cast<int>(x1);
        if (I1 > N - 1) I1 = N - 1;
        if (I1 < 0) I1 = 0;
        Taps &t = taps[static_cast<size_t>(i - i1)];
        t.first = I1;
        t.offset = static_cast<int>(weights.size());
        if (integrate) {
            int c2 = static_cast<int>(x2);
            int I2 = (x2 == c2 ? c2 : c2 + 1) - 1;
            if (I2 > N - 1) I2 = N - 1;
            for (int I = I1; I <= I2; I++) {
                double w = 1.0;
                if (!constant) {
                    if (I < x1) {
                        w = I + 1 - x1;
                    } else if (I + 1 > x2) {
                        w = x2 - I;
                    }
                }
                weights.push_back(w);
            }
        } else {
            double dd = x1 - I1;
            weights.push_back(constant ? 1.0 : 1.0 - dd);
            // a second source pixel of weight 0 adds exactly nothing
            if (I1 + 1 < N && (constant || dd != 0.0)) weights.push_back(constant ? 1.0 : dd);
        }
        t.count = static_cast<int>(weights.size()) - t.offset;
    }
}

// Weighted mean of the source pixels under each destination pixel, N bytes
// per pixel each averaged on its own (N = 0: nbytes, known only at run time).
template <int N>
void blend_rows_bytes(const char *src, int src_bpl, char *dst, int dst_bpl, int i1, int i2,
                      int j1, int j2, const std::vector<Taps> &xt, const std::vector<double> &xw,
                      const std::vector<Taps> &yt, const std::vector<double> &yw, int nbytes) {
    constexpr int K = N > 0 ? N : 8;
    const int n = N > 0 ? N : nbytes;
    for (int j = j1; j < j2; j++) {
        const Taps &ty = yt[static_cast<size_t>(j - j1)];
        const double *wy = &yw[static_cast<size_t>(ty.offset)];
        const unsigned char *srow =
            reinterpret_cast<const unsigned char *>(src + static_cast<long>(ty.first) * src_bpl);
        unsigned char *d = reinterpret_cast<unsigned char *>(dst + static_cast<long>(j) * dst_bpl) +
                           static_cast<long>(i1) * n;
        const Taps *tx = &xt[0];
        for (int i = i1; i < i2; i++, d += n, tx++) {
            const double *wx = &xw[static_cast<size_t>(tx->offset)];
            double sum[K];
#pragma GCC unroll 8
            for (int c = 0; c < K; c++) sum[c] = 0.0;
            double total = 0.0;
            const unsigned char *row = srow + static_cast<long>(tx->first) * n;
            for (int a = 0; a < ty.count; a++, row += src_bpl) {
                const double wya = wy[a];
                const unsigned char *p = row;
                for (int b = 0; b < tx->count; b++, p += n) {
                    const double w = wx[b] * wya;
                    total += w;
                    if (N > 0) {
#pragma GCC unroll 8
                        for (int c = 0; c < K; c++) sum[c] += w * byte_value[p[c]];
                    } else {
                        for (int c = 0; c < n; c++) sum[c] += w * p[c];
                    }
                }
            }
            const double inv = total > 0.0 ? 1.0 / total : 1.0;
            if (N > 0) {
#pragma GCC unroll 8
                for (int c = 0; c < K; c++) d[c] = static_cast<unsigned char>(mean_of(sum[c], inv));
            } else {
                for (int c = 0; c < n; c++) d[c] = static_cast<unsigned char>(mean_of(sum[c], inv));
            }
        }
    }
}

// 16-bit pixels average their three colour fields, cut out with the masks.
void blend_rows_16(const char *src, int src_bpl, char *dst, int dst_bpl, int i1, int i2, int j1,
                   int j2, const std::vector<Taps> &xt, const std::vector<double> &xw,
                   const std::vector<Taps> &yt, const std::vector<double> &yw) {
    const unsigned rm = static_cast<unsigned>(main_red_mask);
    const unsigned gm = static_cast<unsigned>(main_green_mask);
    const unsigned bm = static_cast<unsigned>(main_blue_mask);
    for (int j = j1; j < j2; j++) {
        const Taps &ty = yt[static_cast<size_t>(j - j1)];
        char *d = dst + static_cast<long>(j) * dst_bpl + static_cast<long>(i1) * 2;
        for (int i = i1; i < i2; i++, d += 2) {
            const Taps &tx = xt[static_cast<size_t>(i - i1)];
            double r = 0.0, g = 0.0, b = 0.0, total = 0.0;
            for (int a = 0; a < ty.count; a++) {
                double wy = yw[static_cast<size_t>(ty.offset + a)];
                const char *row = src + static_cast<long>(ty.first + a) * src_bpl +
                                  static_cast<long>(tx.first) * 2;
                const double *wx = &xw[static_cast<size_t>(tx.offset)];
                for (int k = 0; k < tx.count; k++, row += 2) {
                    uint16_t p;
                    memcpy(&p, row, 2);
                    double w = wx[k] * wy;
                    total += w;
                    r += w * (p & rm);
                    g += w * (p & gm);
                    b += w * (p & bm);
                }
            }
            const double inv = total > 0.0 ? 1.0 / total : 1.0;
            auto v = static_cast<uint16_t>((rm & static_cast<unsigned>(mean_of(r, inv))) |
                                           (gm & static_cast<unsigned>(mean_of(g, inv))) |
                                           (bm & static_cast<unsigned>(mean_of(b, inv))));
            memcpy(d, &v, 2);
        }
    }
}

// Means of n x n blocks where every source pixel weighs the same. Each
// destination row sums its source rows into one line of integer sums; the
// quotient comes from a multiplication (exact here: with at most 128 x 128
// pixels per block a true fraction is far above the millionth added).
template <int N>
void block_mean_rows(const char *src, int src_bpl, char *dst, int dst_bpl, int i1, int i2,
                     int j1, int j2, int n, int Nx, int Ny) {
    const int cols = i2 - i1;
    std::vector<uint32_t> acc(static_cast<size_t>(cols) * N);
    // columns past the source (a padded destination) repeat its last pixel
    std::vector<int> start(static_cast<size_t>(cols)), width(static_cast<size_t>(cols));
    for (int i = i1; i < i2; i++) {
        int I1 = i * n;
        if (I1 > Nx - 1) I1 = Nx - 1;
        start[static_cast<size_t>(i - i1)] = I1;
        width[static_cast<size_t>(i - i1)] = (I1 + n < Nx ? I1 + n : Nx) - I1;
    }
    for (int j = j1; j < j2; j++) {
        int J1 = j * n;
        if (J1 > Ny - 1) J1 = Ny - 1;
        const int J2 = J1 + n < Ny ? J1 + n : Ny;
        std::fill(acc.begin(), acc.end(), 0u);
        for (int J = J1; J < J2; J++) {
            const unsigned char *row =
                reinterpret_cast<const unsigned char *>(src + static_cast<long>(J) * src_bpl);
            uint32_t *a = acc.data();
            for (int k = 0; k < cols; k++, a += N) {
                const unsigned char *p = row + static_cast<long>(start[static_cast<size_t>(k)]) * N;
                const int w = width[static_cast<size_t>(k)];
                for (int I = 0; I < w; I++, p += N) {
#pragma GCC unroll 4
                    for (int c = 0; c < N; c++) a[c] += p[c];
                }
            }
        }
        unsigned char *d = reinterpret_cast<unsigned char *>(dst + static_cast<long>(j) * dst_bpl) +
                           static_cast<long>(i1) * N;
        const uint32_t *a = acc.data();
        for (int k = 0; k < cols; k++, a += N, d += N) {
            const double inv = 1.0 / ((J2 - J1) * width[static_cast<size_t>(k)]);
#pragma GCC unroll 4
            for (int c = 0; c < N; c++) d[c] = static_cast<unsigned char>(mean_of(a[c], inv));
        }
    }
}

// Nearest source pixel, no blending.
template <int N>
void nearest_rows(const char *src, int src_bpl, char *dst, int dst_bpl, int i1, int i2, int j1,
                  int j2, const std::vector<Taps> &xt, const std::vector<Taps> &yt) {
    for (int j = j1; j < j2; j++) {
        const char *srow = src + static_cast<long>(yt[static_cast<size_t>(j - j1)].first) * src_bpl;
        char *d = dst + static_cast<long>(j) * dst_bpl + static_cast<long>(i1) * N;
        const Taps *t = &xt[0];
        for (int i = i1; i < i2; i++, d += N, t++) {
            memcpy(d, srow + static_cast<long>(t->first) * N, N);
        }
    }
}

// Integer magnification without blending: each source pixel fills its
// mag x mag block.
template <int N>
void magnify_rows(const char *src, int src_bpl, char *dst, int dst_bpl, int mag, int Nx, int Ny,
                  int nx, int ny, int X1, int Y1, int X2, int Y2) {
    if (X1 < 0) X1 = 0;
    if (Y1 < 0) Y1 = 0;
    if (X2 > Nx) X2 = Nx;
    if (Y2 > Ny) Y2 = Ny;
    for (int J = Y1; J < Y2; J++) {
        const char *s = src + static_cast<long>(J) * src_bpl + static_cast<long>(X1) * N;
        for (int I = X1; I < X2; I++, s += N) {
            Pixel<N> p;
            memcpy(&p, s, N);
            int ex = (I + 1) * mag < nx ? (I + 1) * mag : nx;
            int ey = (J + 1) * mag < ny ? (J + 1) * mag : ny;
            for (int y = J * mag; y < ey; y++) {
                char *d = dst + static_cast<long>(y) * dst_bpl;
                for (int x = I * mag; x < ex; x++) memcpy(d + static_cast<long>(x) * N, &p, N);
            }
        }
    }
}

inline int floor_int(double v) { return static_cast<int>(v); }
inline int ceil_int(double v) {
    int f = static_cast<int>(v);
    return v == f ? f : f + 1;
}

// First n in lo..hi with |f - target(n)| below the tolerance, else 0.
template <typename F>
int first_exact(int lo, int hi, F target, double f) {
    for (int n = lo; n <= hi; n++) {
        if (std::fabs(f - target(n)) < 0.0000001) return n;
    }
    return 0;
}

}  // namespace

void rotate_coords(int x, int y, int *xo, int *yo, int W, int H) {
    if (rotating < 0 || rotating > 7) return;
    if (W < 0) default_frame(&W, &H);
    const RotationMap &m = rotation_maps[rotating];
    *xo = m.ax_w * (W - 1) + m.ax_h * (H - 1) + m.xx * x + m.xy * y;
    *yo = m.ay_w * (W - 1) + m.ay_h * (H - 1) + m.yx * x + m.yy * y;
}

void rotate_coords_inverse(int x, int y, int *xo, int *yo, int W, int H) {
    if (rotating < 0 || rotating > 7) return;
    if (W < 0) default_frame(&W, &H);
    switch (rotating) {
    case 0: *xo = x;         *yo = y;         break;
    case 1: *xo = W - 1 - x; *yo = y;         break;
    case 2: *xo = x;         *yo = H - 1 - y; break;
    case 3: *xo = W - 1 - x; *yo = H - 1 - y; break;
    case 4: *xo = y;         *yo = H - 1 - x; break;
    case 5: *xo = y;         *yo = x;         break;
    case 6: *xo = W - 1 - y; *yo = H - 1 - x; break;
    case 7: *xo = W - 1 - y; *yo = x;         break;
    }
}

void rotate_rect_copy(int mode, const char *src, int src_bpl, char *dst, int dst_bpl, int Bpp,
                      int W, int H, int x1, int y1, int x2, int y2) {
    if (mode < 0 || mode > 7 || !src || !dst) return;
    if (x1 < 0) x1 = 0;
    if (y1 < 0) y1 = 0;
    if (x2 > W) x2 = W;
    if (y2 > H) y2 = H;
    if (x2 <= x1 || y2 <= y1) return;
    const RotationMap &m = rotation_maps[mode];
    long ax = m.ax_w * (W - 1) + m.ax_h * (H - 1);
    long ay = m.ay_w * (W - 1) + m.ay_h * (H - 1);
    long origin = ay * dst_bpl + ax * Bpp;
    long step_x = static_cast<long>(m.xx) * Bpp + static_cast<long>(m.yx) * dst_bpl;
    long step_y = static_cast<long>(m.xy) * Bpp + static_cast<long>(m.yy) * dst_bpl;
    // other pixel sizes are not copied
    with_pixel_size(Bpp, [&](auto n) {
        rotate_loop<decltype(n)::value>(src, src_bpl, dst, origin, step_x, step_y, x1, y1, x2, y2,
                                        mode >= 4);
    });
}

void rotate_fb(int x1, int y1, int x2, int y2) {
    if (!rotating || !rot_fb || !rfb_fb) return;
    int W, H;
    default_frame(&W, &H);
    FramebufferWriteLock lock;
    rotate_rect_copy(rotating, rfb_fb, rfb_bytes_per_line, rot_fb, rot_bytes_per_line, bpp / 8, W,
                     H, x1, y1, x2, y2);
}

char *rotate_curs(char *dest, char *src, int w, int h, int bytes_per_pixel) {
    if (!rotating) return dest;
    int dst_bpl = (rotating >= 4 ? h : w) * bytes_per_pixel;
    rotate_rect_copy(rotating, src, w * bytes_per_pixel, dest, dst_bpl, bytes_per_pixel, w, h, 0,
                     0, w, h);
    return dest;
}

void mark_wrapper(int x1, int y1, int x2, int y2) {
    if (!screen || x2 <= x1 || y2 <= y1) return;
    if (rotating) {
        int ax = x1, ay = y1, bx = x2, by = y2;
        rotate_coords(x1, y1, &ax, &ay, -1, -1);
        rotate_coords(x2, y2, &bx, &by, -1, -1);
        rotate_fb(x1, y1, x2, y2);
        x1 = ax < bx ? ax : bx;
        x2 = ax < bx ? bx : ax;
        y1 = ay < by ? ay : by;
        y2 = ay < by ? by : ay;
        // the corner maps are off by one for the exclusive edges
        x1 -= 1;
        y1 -= 1;
        x2 += 1;
        y2 += 1;
    }
    rfbMarkRectAsModified(screen, x1, y1, x2, y2);
}

void mark_rect_as_modified(int x1, int y1, int x2, int y2, int force) {
    if (damage_time != 0) {
        if (dnow() <= damage_time + damage_delay) return;
        if (!quiet) rfbLog("damaging turned off.\n");
        damage_time = 0;
        damage_delay = 0;
    }
    if (rfb_fb != main_fb && !force) {
        if (scaling) {
            scale_and_mark_rect(x1, y1, x2, y2, 1);
            return;
        }
    }
    mark_wrapper(x1, y1, x2, y2);
}

void scale_and_mark_rect(int X1, int Y1, int X2, int Y2, int mark) {
    if (!screen || !rfb_fb || !main_fb) return;
    // A colour-map index cannot be averaged; only ":fb" insists. This
    // system records no display visual, so the StaticGray exception, which
    // needs one, never applies.
    if (!screen->serverFormat.trueColour && scaling_blend == 1) scaling_blend = 0;
    char *src = main_fb;
    int Bpp = bpp / 8;
    int src_bpl = main_bytes_per_line;
    if (cmap8to24 && cmap8to24_fb) {
        src = cmap8to24_fb;
        if (scaling) {
            int k = depth <= 8 ? 4 : depth <= 16 ? 2 : 1;
            Bpp *= k;
            src_bpl *= k;
        }
    }
    scale_rect(scale_fac_x, scale_fac_y, scaling_blend, scaling_interpolate, Bpp, src, src_bpl,
               rfb_fb, rfb_bytes_per_line, dpy_x, dpy_y, scaled_x, scaled_y, X1, Y1, X2, Y2, mark);
}

void scale_rect(double factor_x, double factor_y, int blend, int interpolate, int Bpp,
                char *src_fb, int src_bytes_per_line, char *dst_fb, int dst_bytes_per_line, int Nx,
                int Ny, int nx, int ny, int X1, int Y1, int X2, int Y2, int mark) {
    static double last_factor = -1.0;
    static int last_Nx = -1, last_Ny = -1;
    static int constant_weights = -1, mag_int = -1;
    static bool told_constant = false;

    if (!src_fb || !dst_fb || Nx < 1 || Ny < 1 || nx < 1 || ny < 1) return;
    const double dx = 1.0 / factor_x;
    const double dy = 1.0 / factor_y;
    const bool shrink = factor_x <= 1.0 && factor_y <= 1.0;

    if (factor_x != last_factor || Nx != last_Nx || Ny != last_Ny) {
        last_factor = factor_x;
        last_Nx = Nx;
        last_Ny = Ny;
        constant_weights = -1;
        mag_int = -1;
    }
    if (constant_weights < 0 || mag_int < 0) {
        constant_weights = 0;
        mag_int = 0;
        if (factor_x == factor_y) {
            int inverse_n = first_exact(2, 128, [](int n) { return 1.0 / n; }, factor_x);
            if (blend && shrink && !interpolate && inverse_n && Nx % inverse_n == 0 &&
                Ny % inverse_n == 0) {
                constant_weights = 1;
                if (mark && !told_constant) {
                    told_constant = true;
                    rfbLog("scale_and_mark_rect: using constant pixel weight speedup for 1/%d\n",
                           inverse_n);
                }
            }
            int n = first_exact(2, 32, [](int k) { return static_cast<double>(k); }, factor_x);
            if (!blend && factor_x > 1.0 && n) mag_int = n;
        }
    }

    // A blended magnification reads one pixel up and left of each output
    // pixel, on whichever axis grows: the output just before a change must
    // be recomputed too, or it keeps the old picture.
    if (mark && blend && (factor_x > 1.0 || factor_y > 1.0)) {
        if (X1 > 0) X1--;
        if (Y1 > 0) Y1--;
    }
    const int i1 = nfix(floor_int(X1 / dx), nx);
    const int i2 = nfix(ceil_int((X2 + 1) / dx) - 1, nx) + 1;
    const int j1 = nfix(floor_int(Y1 / dy), ny);
    const int j2 = nfix(ceil_int((Y2 + 1) / dy) - 1, ny) + 1;

    const char *s = src_fb;
    const int sb = src_bytes_per_line;
    char *d = dst_fb;
    const int db = dst_bytes_per_line;
    const bool integrate = shrink && !interpolate;
    // Cursor pictures are scaled here too, into memory of their own.
    std::optional<FramebufferWriteLock> lock;
    lock.emplace(screen && dst_fb == screen->frameBuffer);
    if (mark && !blend && mag_int > 0 && Bpp != 3) {
        with_pixel_size(Bpp, [&](auto n) {
            magnify_rows<decltype(n)::value>(s, sb, d, db, mag_int, Nx, Ny, nx, ny, X1, Y1, X2, Y2);
        });
    } else if (i2 <= i1 || j2 <= j1) {
        // nothing to recompute
    } else if (blend && constant_weights == 1 && integrate && Bpp != 2 && Bpp >= 1 && Bpp <= 4) {
        const int side = static_cast<int>(dx + 0.5);  // the n of 1/n
        with_pixel_size(Bpp, [&](auto n) {
            block_mean_rows<decltype(n)::value>(s, sb, d, db, i1, i2, j1, j2, side, Nx, Ny);
        });
    } else {
        // 16-bit pixels and the other factors: per-column and per-row taps
        std::vector<Taps> xt, yt;
        std::vector<double> xw, yw;
        const bool constant = constant_weights == 1;
        build_taps(i1, i2, dx, Nx, integrate, constant, xt, xw);
        build_taps(j1, j2, dy, Ny, integrate, constant, yt, yw);
        if (!blend) {
            // other pixel sizes are not written
            with_pixel_size(Bpp, [&](auto n) {
                nearest_rows<decltype(n)::value>(s, sb, d, db, i1, i2, j1, j2, xt, yt);
            });
        } else if (Bpp == 2) {
            blend_rows_16(s, sb, d, db, i1, i2, j1, j2, xt, xw, yt, yw);
        } else if (Bpp > 0 && Bpp <= 8) {
            bool done = with_pixel_size(Bpp, [&](auto n) {
                constexpr int N = decltype(n)::value;
                blend_rows_bytes<N>(s, sb, d, db, i1, i2, j1, j2, xt, xw, yt, yw, N);
            });
            if (!done) blend_rows_bytes<0>(s, sb, d, db, i1, i2, j1, j2, xt, xw, yt, yw, Bpp);
        }
    }
    lock.reset();
    if (mark) mark_rect_as_modified(i1, j1, i2, j2, 1);
}

void viewer_to_display(int x, int y, int *xo, int *yo) {
    if (rotating) rotate_coords_inverse(x, y, &x, &y, -1, -1);
    if (scaling && scaled_x > 0 && scaled_y > 0) {
        x = nfix(static_cast<int>(static_cast<double>(x) / scaled_x * dpy_x), dpy_x);
        y = nfix(static_cast<int>(static_cast<double>(y) / scaled_y * dpy_y), dpy_y);
    }
    *xo = x;
    *yo = y;
}
