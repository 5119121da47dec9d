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
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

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

// Holds what the library's sending thread holds while it writes a viewer's
// update buffer, in its order (send, then update), so that bytes written
// straight into that buffer never interleave with an update of its own.
class ClientSendLock {
public:
    explicit ClientSendLock(rfbClientPtr cl) : cl_(cl) {
        if (use_threads) {
            pthread_mutex_lock(&cl_->sendMutex);
            pthread_mutex_lock(&cl_->updateMutex);
        }
    }
    ~ClientSendLock() {
        if (use_threads) {
            pthread_mutex_unlock(&cl_->updateMutex);
            pthread_mutex_unlock(&cl_->sendMutex);
        }
    }
    ClientSendLock(const ClientSendLock &) = delete;
    ClientSendLock &operator=(const ClientSendLock &) = delete;

private:
    rfbClientPtr cl_;
};

struct RegionDeleter {
    void operator()(sraRegion *r) const {
        if (r) sraRgnDestroy(r);
    }
};
using Region = std::unique_ptr<sraRegion, RegionDeleter>;

struct IteratorDeleter {
    void operator()(sraRectangleIterator *i) const {
        if (i) sraRgnReleaseIterator(i);
    }
};
using RegionIterator = std::unique_ptr<sraRectangleIterator, IteratorDeleter>;

// Rows of main_fb: the display, plus the cache bands it was built with.
int main_fb_rows() {
    if (ncache0 <= 0) return dpy_y;
    return dpy_y * (ncache0 + 1 + (ncache_xrootpmap ? 1 : 0));
}

int main_fb_line() {
    int Bpp = bpp / 8;
    return main_bytes_per_line > 0 ? main_bytes_per_line : dpy_x * Bpp;
}

// Moves the rows of one destination rectangle of a buffer by (dx, dy), in
// the order that keeps an overlapping source intact. The caller has clipped
// source and destination to the buffer.
void move_rect_rows(char *fb, long line, int Bpp, int x1, int y1, int x2, int y2, int dx, int dy) {
    if (x2 <= x1 || y2 <= y1) return;
    size_t len = static_cast<size_t>(x2 - x1) * Bpp;
    long sx = static_cast<long>(x1 - dx) * Bpp;
    auto move_row = [&](int y) {
        memmove(fb + y * line + static_cast<long>(x1) * Bpp, fb + (y - dy) * line + sx, len);
    };
    if (dy >= 0) {
        for (int y = y2 - 1; y >= y1; y--) move_row(y);
    } else {
        for (int y = y1; y < y2; y++) move_row(y);
    }
}

// Counts the viewers that cannot take a CopyRect written straight into
// their buffer: those without the CopyRect encoding (nonCR), and those
// that asked for only a part of the screen (smallReq).
void survey_copyrect_viewers(int *noncr, int *smallreq, int *busy) {
    *noncr = *smallreq = 0;
    if (busy) *busy = 0;
    if (!screen) return;
    ClientIterator clients;
    while (rfbClientPtr cl = clients.next()) {
        ClientSendLock lock(cl);
        if (busy && cl->ublen != 0) {
            fprintf(stderr, "batch_copyregion: *** BAD ublen != 0: %d\n", cl->ublen);
            (*busy)++;
        }
        // A viewer still in its handshake must not be sent an update
        // message; the library's queued copy waits for it instead.
        if (!cl->useCopyRect || cl->state != rfbClientRec::RFB_NORMAL) {
            (*noncr)++;
        } else if (!sraRgnEmpty(cl->requestedRegion)) {
            Region whole(sraRgnCreateRect(0, 0, screen->width, screen->height));
            Region req(sraRgnCreateRgn(cl->requestedRegion));
            sraRgnSubtract(whole.get(), req.get());
            if (!sraRgnEmpty(whole.get())) (*smallreq)++;
        }
    }
}

// The served rectangle of a main_fb rectangle and move: scaled, then
// rotated, with the corners put in order.
void served_rect(int &x1, int &y1, int &x2, int &y2, int &dx, int &dy) {
    if (scaling && dpy_x > 0 && dpy_y > 0) {
        auto sx = [](int v) { return static_cast<int>(static_cast<double>(v) / dpy_x * scaled_x); };
        auto sy = [](int v) { return static_cast<int>(static_cast<double>(v) / dpy_y * scaled_y); };
        x1 = sx(x1), x2 = sx(x2), dx = sx(dx);
        y1 = sy(y1), y2 = sy(y2), dy = sy(dy);
    }
    if (rotating) {
        int W = scaling ? scaled_x : dpy_x, H = scaling ? scaled_y : dpy_y;
        int a, b, c, d;
        rotate_coords(x1, y1, &a, &b, W, H);
        rotate_coords(x2, y2, &c, &d, W, H);
        x1 = a, y1 = b, x2 = c, y2 = d;
        static const struct { int xx, xy, yx, yy; } turn[8] = {
            {1, 0, 0, 1},  {-1, 0, 0, 1}, {1, 0, 0, -1}, {-1, 0, 0, -1},
            {0, -1, 1, 0}, {0, 1, 1, 0},  {0, -1, -1, 0}, {0, 1, -1, 0},
        };
        const auto &t = turn[rotating & 7];
        int ndx = t.xx * dx + t.xy * dy, ndy = t.yx * dx + t.yy * dy;
        dx = ndx, dy = ndy;
    }
    if (x2 < 0) x2 = 0;
    if (y2 < 0) y2 = 0;
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
}

// Every viewer gets the rectangle appended to its update buffer.
void send_copyrect_to_all(int x1, int y1, int x2, int y2, int dx, int dy) {
    Region r(sraRgnCreateRect(x1, y1, x2, y2));
    ClientIterator clients;
    while (rfbClientPtr cl = clients.next()) {
        ClientSendLock lock(cl);
        rfbSendCopyRegion(cl, r.get(), dx, dy);
    }
}

// The library's own copy: it moves the served pixels and queues the
// CopyRect for every viewer. Its queueing reads the screen's cursor for the
// viewers that do not draw their own, and there is none under -nocursor:
// then the pixels are moved here and the viewers get the area as changed.
void library_copy_region(sraRegionPtr region, int dx, int dy) {
    if (screen->cursor) {
        rfbDoCopyRegion(screen, region, dx, dy);
        return;
    }
    const int Bpp = screen->serverFormat.bitsPerPixel / 8;
    RegionIterator iter(sraRgnGetReverseIterator(region, dx < 0, dy < 0));
    sraRect r;
    while (sraRgnIteratorNext(iter.get(), &r)) {
        move_rect_rows(screen->frameBuffer, screen->paddedWidthInBytes, Bpp, r.x1, r.y1, r.x2, r.y2,
                       dx, dy);
    }
    rfbMarkRegionAsModified(screen, region);
}

void library_copy_rect(int x1, int y1, int x2, int y2, int dx, int dy) {
    Region r(sraRgnCreateRect(x1, y1, x2, y2));
    library_copy_region(r.get(), dx, dy);
}

}  // namespace

sraRegionPtr batch_reg[BATCH_SLOTS];
int batch_dxs[BATCH_SLOTS];
int batch_dys[BATCH_SLOTS];

bool clip_copy_rect(int *x1, int *y1, int *x2, int *y2, int dx, int dy, int W, int H) {
    // Destination inside the buffer, and its source (destination - d) too.
    // Wide arithmetic: a request may carry any int as the move.
    using L = long long;
    L lx = std::max({L(*x1), L(0), L(dx)}), ly = std::max({L(*y1), L(0), L(dy)});
    L hx = std::min({L(*x2), L(W), L(W) + dx}), hy = std::min({L(*y2), L(H), L(H) + dy});
    if (hx <= lx || hy <= ly) {
        *x1 = *y1 = *x2 = *y2 = 0;
        return false;
    }
    *x1 = int(lx), *y1 = int(ly), *x2 = int(hx), *y2 = int(hy);
    return true;
}

sraRegionPtr clip_copy_region(sraRegionPtr region, int dx, int dy, int W, int H) {
    int x1 = 0, y1 = 0, x2 = W, y2 = H;
    if (!region || !clip_copy_rect(&x1, &y1, &x2, &y2, dx, dy, W, H)) {
        return sraRgnCreate();
    }
    sraRegionPtr out = sraRgnCreateRect(x1, y1, x2, y2);
    sraRgnAnd(out, region);
    return out;
}

int crfix(int x, int d, int n) {
    if (d > 0 && x - d < 0) return d;
    if (d <= 0 && x - d >= n) return d + n - 1;
    return x;
}

void scale_mark(int x1, int y1, int x2, int y2, int mark) {
    scale_and_mark_rect(nfix(x1 - 2, dpy_x), nfix(y1 - 2, dpy_y), nfix(x2 + 2, dpy_x + 1),
                        nfix(y2 + 2, dpy_y + 1), mark);
}

void do_copyregion(sraRegionPtr region, int dx, int dy, int mode) {
    static int debug = -1;
    static int force = -1;
    env_flag(debug, "TAVELO_DEBUG_COPYRECT");
    env_flag(force, "TAVELO_FORCE_COPYRECT");
    last_copyrect = dnow();
    if (debug || debug_scroll > 1) {
        fprintf(stderr, "Start: do_copyregion(dx: %d dy: %d mode: %d)\n", dx, dy, mode);
    }
    if (!screen || !region || !main_fb) return;

    if (rfb_fb == main_fb && !rotating && mode == DCR_Normal) {
        // The library moves its framebuffer (main_fb) and queues the
        // CopyRect; it does not look at the bounds itself.
        Region inside(clip_copy_region(region, dx, dy, screen->width, screen->height));
        if (!sraRgnEmpty(inside.get())) library_copy_region(inside.get(), dx, dy);
        if (debug || debug_scroll > 1) fprintf(stderr, "do_copyregion(): NORMAL case done: returning.\n");
        return;
    }

    const int Bpp = bpp / 8;
    const long line = main_fb_line();
    // The 8-to-24 buffer always holds 32-bit pixels.
    const int wide = depth <= 8 ? 4 : depth <= 16 ? 2 : 1;
    const bool move_8to24 = cmap8to24 && cmap8to24_fb && !(rfb_fb == cmap8to24_fb && mode == DCR_Normal);

    Region inside(clip_copy_region(region, dx, dy, dpy_x, main_fb_rows()));
    RegionIterator iter(sraRgnGetReverseIterator(inside.get(), dx < 0, dy < 0));
    sraRect r;
    while (sraRgnIteratorNext(iter.get(), &r)) {
        move_rect_rows(main_fb, line, Bpp, r.x1, r.y1, r.x2, r.y2, dx, dy);
        if (move_8to24) {
            move_rect_rows(cmap8to24_fb, line * wide, Bpp * wide, r.x1, r.y1, r.x2, r.y2, dx, dy);
        }
        if (mode == DCR_FBOnly) continue;

        int x1 = r.x1, y1 = r.y1, x2 = r.x2, y2 = r.y2, sdx = dx, sdy = dy;
        served_rect(x1, y1, x2, y2, sdx, sdy);
        // Rounding of the scaled corners may reach past the served frame.
        if (!clip_copy_rect(&x1, &y1, &x2, &y2, sdx, sdy, screen->width, screen->height)) continue;

        bool direct = false;
        if (mode == DCR_Direct) {
            int noncr = 0, smallreq = 0;
            survey_copyrect_viewers(&noncr, &smallreq, nullptr);
            if (debug) rfbLog("nonCR=%d smallReq=%d\n", noncr, smallreq);
            direct = (noncr == 0 && smallreq == 0) || force;
        }
        if (direct) {
            send_copyrect_to_all(x1, y1, x2, y2, sdx, sdy);
        } else {
            library_copy_rect(x1, y1, x2, y2, sdx, sdy);
        }
    }
    if (debug || debug_scroll > 1) fprintf(stderr, "do_copyregion(): TRICKY case done: returning.\n");
}

int batch_copyregion(sraRegionPtr *regions, int *dxs, int *dys, int n, double wait) {
    static int debug = -1;
    static int force = -1;
    env_flag(debug, "TAVELO_DEBUG_COPYRECT");
    env_flag(force, "TAVELO_FORCE_COPYRECT");
    if (debug || debug_scroll > 1) {
        fprintf(stderr, "batch_copyregion(ncr: %d dx[0]: %d dy[0]: %d)\n", n, n > 0 ? dxs[0] : 0,
                n > 0 ? dys[0] : 0);
    }
    if (n <= 0 || !screen || !main_fb) return 0;

    // The whole batch is dropped when a move would read or write outside
    // the framebuffer, at its source or at its destination.
    const int W = dpy_x;
    const int H = std::min(dpy_y * (ncache + 1), main_fb_rows());
    int bad = 0;
    long nrects = 0;
    for (int k = 0; k < n; k++) {
        if (!regions[k]) continue;
        RegionIterator iter(sraRgnGetIterator(regions[k]));
        sraRect r;
        while (sraRgnIteratorNext(iter.get(), &r)) {
            nrects++;
            int sx1 = r.x1 - dxs[k], sy1 = r.y1 - dys[k], sx2 = r.x2 - dxs[k], sy2 = r.y2 - dys[k];
            auto out = [&](int a1, int b1, int a2, int b2) {
                return a1 < 0 || b1 < 0 || a2 < 0 || b2 < 0 || a1 > W || a2 > W || b1 > H || b2 > H;
            };
            if (out(r.x1, r.y1, r.x2, r.y2) || out(sx1, sy1, sx2, sy2)) {
                bad++;
                if (debug || ncdb) {
                    fprintf(stderr, "batch_copyregion: BAD RECTANGLE: %d,%d %d,%d\n", r.x1, r.y1,
                            r.x2, r.y2);
                }
            }
        }
    }
    if (bad || nrects == 0) return 0;

    // One update message holds its header and every rectangle; a batch too
    // large for a viewer's buffer goes as moves of their own.
    const bool fits = 4 + 16 * nrects <= UPDATE_BUF_SIZE;

    if (fb_push_wait(wait < 0.0 ? 0.1 : wait, 3) == 0) {
        usleep_select(100 * 1000);
        fb_push_wait(0.75, 3);
    }

    int noncr = 0, smallreq = 0, busy = 0;
    survey_copyrect_viewers(&noncr, &smallreq, &busy);

    if (fits && ((noncr == 0 && smallreq == 0) || force)) {
        // A viewer still holding bytes of another message cannot take this
        // one now: nothing moves, and the caller must repaint instead.
        if (busy) return 0;
        {
            ClientIterator clients;
            while (rfbClientPtr cl = clients.next()) {
                ClientSendLock lock(cl);
                if (cl->ublen != 0) {
                    fprintf(stderr, "batch_copyregion: *** BAD-2 ublen != 0: %d\n", cl->ublen);
                }
                auto *fu = reinterpret_cast<rfbFramebufferUpdateMsg *>(cl->updateBuf);
                fu->type = rfbFramebufferUpdate;
                fu->nRects = Swap16IfLE(static_cast<uint16_t>(nrects & 0xffff));
                cl->ublen = sz_rfbFramebufferUpdateMsg;
            }
        }
        if (rfb_fb == main_fb && !rotating) {
            for (int k = 0; k < n; k++) {
                if (regions[k]) do_copyregion(regions[k], dxs[k], dys[k], DCR_FBOnly);
            }
            ClientIterator clients;
            while (rfbClientPtr cl = clients.next()) {
                ClientSendLock lock(cl);
                for (int k = 0; k < n; k++) {
                    if (regions[k]) rfbSendCopyRegion(cl, regions[k], dxs[k], dys[k]);
                }
            }
        } else {
            for (int k = 0; k < n; k++) {
                if (regions[k]) do_copyregion(regions[k], dxs[k], dys[k], DCR_Direct);
            }
        }
        {
            ClientIterator clients;
            while (rfbClientPtr cl = clients.next()) {
                ClientSendLock lock(cl);
                rfbSendUpdateBuf(cl);
            }
        }
        last_copyrect = dnow();
        return 1;
    }

    for (int k = 0; k < n; k++) {
        if (regions[k]) do_copyregion(regions[k], dxs[k], dys[k], DCR_Normal);
    }
    return 1;
}

int batch_push(int n, double wait) {
    if (n > BATCH_SLOTS) n = BATCH_SLOTS;
    int sent = batch_copyregion(batch_reg, batch_dxs, batch_dys, n, wait);
    fb_push();
    for (int k = 0; k < n; k++) {
        if (batch_reg[k]) sraRgnDestroy(batch_reg[k]);
        batch_reg[k] = nullptr;
    }
    return sent;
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
    if (!main_fb || !scanline || !scanline->data || scanline->width < x2 - x1) return 1;

    const int Bpp = bpp / 8;
    const long line = main_fb_line();
    const int piece = 32;
    int bx1 = -1, bx2 = -1, by1 = -1, by2 = -1;
    pthread_mutex_lock(&x11Mutex);
    for (int y = y1; y < y2; y++) {
        copy_image(scanline, x1, y, static_cast<unsigned>(x2 - x1), 1);
        char *src = scanline->data;
        char *dst = main_fb + y * line + static_cast<long>(x1) * Bpp;
        if (!mark) {
            memcpy(dst, src, static_cast<size_t>(x2 - x1) * Bpp);
            continue;
        }
        for (int x = x1; x < x2; x += piece) {
            int w = std::min(piece, x2 - x);
            size_t off = static_cast<size_t>(x - x1) * Bpp;
            size_t len = static_cast<size_t>(w) * Bpp;
            if (!memcmp(dst + off, src + off, len)) continue;
            memcpy(dst + off, src + off, len);
            if (bx1 < 0 || x < bx1) bx1 = x;
            if (x + w > bx2) bx2 = x + w;
            if (by1 < 0) by1 = y;
            by2 = y + 1;
        }
    }
    pthread_mutex_unlock(&x11Mutex);
    if (mark && bx1 >= 0) mark_rect_as_modified(bx1, by1, bx2, by2, 0);
    return 1;
}
