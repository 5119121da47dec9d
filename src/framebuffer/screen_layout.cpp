// The served size of the screen: scaling and rotation of the source size.
#include "core/core.h"
#include "framebuffer/framebuffer.h"

void round_scaled_size(int *w, int *h, int denom, int pad, int nomult4) {
    if (denom && pad) {
        rfbLog("width  %% denom: %d %% %d = %d\n", *w, denom, *w % denom);
        rfbLog("height %% denom: %d %% %d = %d\n", *h, denom, *h % denom);
        if (*w % denom) {
            *w += denom - *w % denom;
            for (int k = 0; !nomult4 && *w % 4 && k < 6; k++) *w += denom;
            rfbLog("padded width  to: %d (mult of %d%s\n", *w, denom, nomult4 ? ")" : " and 4)");
        }
        if (*h % denom) {
            *h += denom - *h % denom;
            rfbLog("padded height to: %d (mult of %d)\n", *h, denom);
        }
    }
    if (!nomult4 && *w >= 3 && *w % 4) {
        int w0 = *w;
        static const int step[4] = {0, -1, 2, 1};   // by remainder: 1 -> -1, 2 -> +2, 3 -> +1
        *w += step[*w % 4];
        rfbLog("reset scaled width %d -> %d to be a multiple of 4 (to\n", w0, *w);
        rfbLog("make vncviewers happy). use -scale m/n:n4 to disable.\n");
    }
}

// The scaling and rotation grammars plug in here: they set the scale
// factors and the rotation mode, and this turns them into the served size
// and strides. Until they are connected the screen is served at source
// size, unrotated.
ServedLayout screen_served_layout(int w0, int h0, int bpl0) {
    ServedLayout L;
    L.w = L.sw = w0;
    L.h = L.sh = h0;
    L.rfb_bpl = L.rot_bpl = bpl0;
    return L;
}
