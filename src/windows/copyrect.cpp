// CopyRect and push primitives: move a region of the framebuffer and tell
// the viewers with CopyRect, and push pending updates out at once.

#include "windows/windows.h"

#include <rfb/rfb.h>
// The region header carries no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"

namespace {

// Holds a viewer's update mutex under -threads, where the library's own
// threads use the client's regions and buffer too.
class ClientUpdateLock {
public:
    explicit ClientUpdateLock(rfbClientPtr cl) : cl_(cl) {
        if (use_threads) pthread_mutex_lock(&cl_->updateMutex);
    }
    ~ClientUpdateLock() {
        if (use_threads) pthread_mutex_unlock(&cl_->updateMutex);
    }
    ClientUpdateLock(const ClientUpdateLock &) = delete;
    ClientUpdateLock &operator=(const ClientUpdateLock &) = delete;

private:
    rfbClientPtr cl_;
};

// Walks the viewers of the screen; releases the iterator on every exit.
class ClientIterator {
public:
    ClientIterator() : it_(screen ? rfbGetClientIterator(screen) : nullptr) {}
    ~ClientIterator() {
        if (it_) rfbReleaseClientIterator(it_);
    }
    rfbClientPtr next() { return it_ ? rfbClientIteratorNext(it_) : nullptr; }
    ClientIterator(const ClientIterator &) = delete;
    ClientIterator &operator=(const ClientIterator &) = delete;

private:
    rfbClientIteratorPtr it_;
};

int env_flag(int &flag, const char *name) {
    if (flag < 0) flag = getenv(name) ? 1 : 0;
    return flag;
}

// Moves the rows of one destination rectangle of main_fb by (dx, dy), in the
// order that keeps an overlapping source intact. Rows or columns whose source
// or destination lies outside the buffer are left alone.
void move_main_fb_rect(int x1, int y1, int x2, int y2, int dx, int dy) {
    if (!main_fb || bpp <= 0 || dpy_x <= 0) return;
    int Bpp = bpp / 8;
    int rows = dpy_y * (ncache0 > 0 ? ncache0 + 1 : 1);
    int width = dpy_x;
    long line = static_cast<long>(width) * Bpp;
    int sx1 = x1 - dx;
    if (x1 < 0 || sx1 < 0 || x2 > width || x2 - dx > width || x2 <= x1) return;
    size_t len = static_cast<size_t>(x2 - x1) * Bpp;
    auto move_row = [&](int y) {
        int sy = y - dy;
        if (y < 0 || y >= rows || sy < 0 || sy >= rows) return;
        memmove(main_fb + y * line + static_cast<long>(x1) * Bpp,
                main_fb + sy * line + static_cast<long>(sx1) * Bpp, len);
    };
    if (dy >= 0) {
        for (int y = y2 - 1; y >= y1; y--) move_row(y);
    } else {
        for (int y = y1; y < y2; y++) move_row(y);
    }
}

}  // namespace

void do_copyregion(sraRegionPtr region, int dx, int dy, int mode) {
    static int debug = -1;
    env_flag(debug, "TAVELO_DEBUG_COPYRECT");
    last_copyrect = dnow();
    if (debug || debug_scroll > 1) {
        fprintf(stderr, "Start: do_copyregion(dx: %d dy: %d mode: %d)\n", dx, dy, mode);
    }
    if (!screen || !region) return;

    if (rfb_fb == main_fb && mode == DCR_Normal) {
        // The library moves its framebuffer (main_fb) and queues the CopyRect.
        rfbDoCopyRegion(screen, region, dx, dy);
        if (debug || debug_scroll > 1) fprintf(stderr, "do_copyregion(): NORMAL case done: returning.\n");
        return;
    }

    // A served framebuffer that differs from main_fb: move main_fb and let
    // the marking bring the derived framebuffer and the viewers up to date.
    sraRectangleIterator *iter = sraRgnGetReverseIterator(region, dx < 0, dy < 0);
    sraRect r;
    while (sraRgnIteratorNext(iter, &r)) {
        move_main_fb_rect(r.x1, r.y1, r.x2, r.y2, dx, dy);
        if (mode != DCR_FBOnly) mark_rect_as_modified(r.x1, r.y1, r.x2, r.y2, 0);
    }
    sraRgnReleaseIterator(iter);
    if (debug || debug_scroll > 1) fprintf(stderr, "do_copyregion(): TRICKY case done: returning.\n");
}

void get_client_regions(int *req, int *mod, int *cpy, int *num) {
    int r = 0, m = 0, c = 0, n = 0;
    ClientIterator clients;
    while (rfbClientPtr cl = clients.next()) {
        ClientUpdateLock lock(cl);
        r += static_cast<int>(sraRgnCountRects(cl->requestedRegion));
        m += static_cast<int>(sraRgnCountRects(cl->modifiedRegion));
        c += static_cast<int>(sraRgnCountRects(cl->copyRegion));
        n++;
    }
    if (req) *req = r;
    if (mod) *mod = m;
    if (cpy) *cpy = c;
    if (num) *num = n;
}

void fb_push() {
    if (use_threads || !screen) return;
    bool debug = debug_scroll || debug_wireframe;
    int req0 = 0, mod0 = 0, cpy0 = 0, num0 = 0;
    if (debug) get_client_regions(&req0, &mod0, &cpy0, &num0);
    {
        ClientIterator clients;
        while (rfbClientPtr cl = clients.next()) {
            if (cl->sock < 0 || cl->onHold) continue;
            if (!FB_UPDATE_PENDING(cl) || sraRgnEmpty(cl->requestedRegion)) continue;
            if (!rfbSendFramebufferUpdate(cl, cl->modifiedRegion)) {
                fprintf(stderr, "*** rfbSendFramebufferUpdate *FAILED* #1\n");
                if (cl->ublen) fprintf(stderr, "*** fb_push ublen not zero: %d\n", cl->ublen);
                break;
            }
            if (cl->ublen) fprintf(stderr, "*** fb_push ublen NOT ZERO: %d\n", cl->ublen);
        }
    }
    if (debug) {
        int req1 = 0, mod1 = 0, cpy1 = 0, num1 = 0;
        get_client_regions(&req1, &mod1, &cpy1, &num1);
        fprintf(stderr, "\nFB_push: req: %d/%d  mod: %d/%d  cpy: %d/%d  %.4f\n", req0, req1, mod0,
                mod1, cpy0, cpy1, dnowx());
    }
}

int fb_push_wait(double max_wait, int flags) {
    double tm;
    double used = 0.0;
    dtime0(&tm);
    if (max_wait <= 0.0) return 0;
    bool first = true;
    while (used < max_wait) {
        fb_push();
        int req, mod, cpy, num;
        get_client_regions(&req, &mod, &cpy, &num);
        bool pending = ((flags & 1) && cpy > 0) || ((flags & 2) && mod > 0) || ((flags & 4) && req > 0);
        if (!pending) return 1;
        if (!first) {
            rfbCFD(0);
            usleep_select(1000);
            used += dtime(&tm);
        }
        first = false;
    }
    return 0;
}

int direct_fb_copy(int x1, int y1, int x2, int y2, int mark) {
    x1 = nfix(x1, dpy_x);
    y1 = nfix(y1, dpy_y);
    x2 = nfix(x2, dpy_x + 1);
    y2 = nfix(y2, dpy_y + 1);
    if (x1 >= x2 || y1 >= y2) return 1;
    // Rows are re-read through the polling engine's scan-line image, which
    // the framebuffer code does not offer to this path yet: nothing is read.
    return 1;
}
