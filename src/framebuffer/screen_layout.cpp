// The served size of the screen: scaling and rotation of the source size.
#include <climits>
#include <cstring>

#include "core/core.h"
#include "framebuffer/framebuffer.h"

namespace {
constexpr int kMaxServedSide = 32767;
}

void round_scaled_size(int *w, int *h, int denom, int pad, int nomult4) {
    // In 64 bits: a large denominator would wrap the padded size; what does
    // not fit an int comes back as INT_MAX, which no viewer can be told.
    long long W = *w, H = *h;
    if (denom && pad) {
        rfbLog("width  %% denom: %d %% %d = %d\n", *w, denom, *w % denom);
        rfbLog("height %% denom: %d %% %d = %d\n", *h, denom, *h % denom);
        if (W % denom) {
            W += denom - W % denom;
            for (int k = 0; !nomult4 && W % 4 && k < 6; k++) W += denom;
            rfbLog("padded width  to: %lld (mult of %d%s\n", W, denom, nomult4 ? ")" : " and 4)");
        }
        if (H % denom) {
            H += denom - H % denom;
            rfbLog("padded height to: %lld (mult of %d)\n", H, denom);
        }
    }
    if (!nomult4 && W >= 3 && W % 4) {
        long long w0 = W;
        static const int step[4] = {0, -1, 2, 1};   // by remainder: 1 -> -1, 2 -> +2, 3 -> +1
        W += step[W % 4];
        rfbLog("reset scaled width %lld -> %lld to be a multiple of 4 (to\n", w0, W);
        rfbLog("make vncviewers happy). use -scale m/n:n4 to disable.\n");
    }
    *w = W > INT_MAX ? INT_MAX : static_cast<int>(W);
    *h = H > INT_MAX ? INT_MAX : static_cast<int>(H);
}

// The served size and strides from the source size: -scale first, then
// -rotate, whose quarter turns exchange width and height.
ServedLayout screen_served_layout(int w0, int h0, int bpl0) {
    ServedLayout L;
    int w = w0, h = h0;
    const int Bpp = w0 > 0 ? bpl0 / w0 : 0;
    parse_scale_string(scale_str, &scale_fac_x, &scale_fac_y, &scaling, &scaling_blend,
                       &scaling_nomult4, &scaling_pad, &scaling_interpolate, &scale_numer,
                       &scale_denom, w0, h0);
    L.rfb_bpl = bpl0;
    if (scaling) {
        w = scale_round(w0, scale_fac_x);
        h = scale_round(h0, scale_fac_y);
        round_scaled_size(&w, &h, scale_denom, scaling_pad, scaling_nomult4);
        // A viewer is told the size in 16 bits (and many read them signed);
        // a larger served screen would reach it wrapped.
        if (w > kMaxServedSide || h > kMaxServedSide) refuse_scale_arg(scale_str);
        scaled_x = w;
        scaled_y = h;
        rfbLog("scaling screen: %dx%d -> %dx%d\n", w0, h0, w, h);
        rfbLog("scaling screen: scale_fac_x=%.5f scale_fac_y=%.5f\n", scale_fac_x, scale_fac_y);
        L.rfb_bpl = Bpp * w;
    }
    rotating_cursors = 1;
    char *rot = rotating_str;
    if (rot && !strncmp(rot, "nc:", 3)) {
        rot += 3;
        rotating_cursors = 0;
    }
    rotating = parse_rotate_string(rot, nullptr);
    if (!rotating) rotating_cursors = 0;
    rotating_same = rotating < 4 ? 1 : 0;
    L.w = L.sw = w;
    L.h = L.sh = h;
    L.rot_bpl = L.rfb_bpl;
    if (rotating && !rotating_same) {
        L.rot_bpl = Bpp * h;
        L.sw = h;
        L.sh = w;
    }
    L.scaling = scaling != 0;
    L.rotating = rotating;
    return L;
}
