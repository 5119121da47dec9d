// Raw rectangles straight from the framebuffer.
//
// The library sends a raw rectangle by copying it, row by row, through the
// client's 32 KB update buffer, and writes that buffer each time it fills:
// about 270 copies and write() calls for one 1920x1080x32 frame. When the
// viewer takes the server's own pixel format nothing needs translating, so
// the rows are written from the framebuffer itself with writev. Every other
// case (a translated format, a WebSocket or TLS stream) is the library's.
//
// The library reaches rfbSendRectEncodingRaw through its exported symbol,
// so this definition takes its place; the library's own stays reachable for
// the cases handed back.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

using RawSend = rfbBool (*)(rfbClientPtr, int, int, int, int);

RawSend library_raw_send() {
    static RawSend f = reinterpret_cast<RawSend>(dlsym(RTLD_NEXT, "rfbSendRectEncodingRaw"));
    return f;
}

bool direct_possible(rfbClientPtr cl) {
    return cl->translateFn == rfbTranslateNone && !cl->sslctx && !cl->wsctx && cl->sock >= 0 &&
           cl->scaledScreen && cl->scaledScreen->frameBuffer;
}

// Holds the client's output lock, as the library's own writes do, so that a
// message written from another thread cannot land inside the rectangle.
class OutputLock {
public:
    explicit OutputLock(rfbClientPtr cl) : cl_(cl) { pthread_mutex_lock(&cl_->outputMutex); }
    ~OutputLock() { pthread_mutex_unlock(&cl_->outputMutex); }
    OutputLock(const OutputLock &) = delete;
    OutputLock &operator=(const OutputLock &) = delete;

private:
    rfbClientPtr cl_;
};

// Writes every byte the vector names, waiting for the socket as the library
// does: while it cannot take more, up to the screen's maxClientWait in all.
bool write_vector(rfbClientPtr cl, std::vector<iovec> &iov) {
    using Clock = std::chrono::steady_clock;
    const int wait_ms = cl->screen && cl->screen->maxClientWait > 0 ? cl->screen->maxClientWait : 20000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    size_t first = 0;
    while (first < iov.size()) {
        int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = writev(cl->sock, &iov[first], count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p{cl->sock, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        // Step past what was written, part of an entry included.
        size_t done = static_cast<size_t>(n);
        while (first < iov.size() && done >= iov[first].iov_len) done -= iov[first++].iov_len;
        if (first < iov.size() && done) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + done;
            iov[first].iov_len -= done;
        }
    }
    return true;
}

bool send_raw_rect_direct(rfbClientPtr cl, int x, int y, int w, int h) {
    rfbScreenInfoPtr s = cl->scaledScreen;
    const int bpp = cl->format.bitsPerPixel / 8;
    const size_t row_bytes = static_cast<size_t>(w) * bpp;

    if (cl->ublen + sz_rfbFramebufferUpdateRectHeader > UPDATE_BUF_SIZE && !rfbSendUpdateBuf(cl))
        return false;
    rfbFramebufferUpdateRectHeader rect;
    rect.r.x = Swap16IfLE(x);
    rect.r.y = Swap16IfLE(y);
    rect.r.w = Swap16IfLE(w);
    rect.r.h = Swap16IfLE(h);
    rect.encoding = Swap32IfLE(rfbEncodingRaw);
    memcpy(&cl->updateBuf[cl->ublen], &rect, sz_rfbFramebufferUpdateRectHeader);
    cl->ublen += sz_rfbFramebufferUpdateRectHeader;
    const int bytes = sz_rfbFramebufferUpdateRectHeader + static_cast<int>(row_bytes) * h;
    rfbStatRecordEncodingSent(cl, rfbEncodingRaw, bytes, bytes);

    // What is already buffered goes first, then the rows: one entry for
    // rows that lie back to back, else one a row.
    std::vector<iovec> iov;
    iov.push_back({cl->updateBuf, static_cast<size_t>(cl->ublen)});
    char *top = s->frameBuffer + static_cast<size_t>(s->paddedWidthInBytes) * y + static_cast<size_t>(x) * bpp;
    if (row_bytes == static_cast<size_t>(s->paddedWidthInBytes)) {
        iov.push_back({top, row_bytes * h});
    } else {
        for (int k = 0; k < h; k++)
            iov.push_back({top + static_cast<size_t>(s->paddedWidthInBytes) * k, row_bytes});
    }
    bool ok;
    {
        OutputLock lock(cl);
        ok = write_vector(cl, iov);
    }
    cl->ublen = 0;
    if (!ok) {
        rfbLogPerror("rfbSendRectEncodingRaw: write");
        rfbCloseClient(cl);
        return false;
    }
    return true;
}

// A viewer's thread takes its update region before it waits for its turn
// to send; a framebuffer rebuild in between may leave the region naming
// rows and columns the new, smaller framebuffer does not have. Only what
// lies inside is read (an empty rectangle keeps the announced count right).
void clip_to_screen(rfbClientPtr cl, int *x, int *y, int *w, int *h) {
    rfbScreenInfoPtr s = cl->scaledScreen ? cl->scaledScreen : cl->screen;
    if (!s) return;
    int x2 = std::min(*x + *w, s->width), y2 = std::min(*y + *h, s->height);
    *x = std::clamp(*x, 0, s->width);
    *y = std::clamp(*y, 0, s->height);
    *w = std::max(0, x2 - *x);
    *h = std::max(0, y2 - *y);
}

// The header alone; the library's sender divides by the row length.
bool send_empty_rect(rfbClientPtr cl, int x, int y) {
    if (cl->ublen + sz_rfbFramebufferUpdateRectHeader > UPDATE_BUF_SIZE && !rfbSendUpdateBuf(cl))
        return false;
    rfbFramebufferUpdateRectHeader rect;
    rect.r.x = Swap16IfLE(x);
    rect.r.y = Swap16IfLE(y);
    rect.r.w = 0;
    rect.r.h = 0;
    rect.encoding = Swap32IfLE(rfbEncodingRaw);
    memcpy(&cl->updateBuf[cl->ublen], &rect, sz_rfbFramebufferUpdateRectHeader);
    cl->ublen += sz_rfbFramebufferUpdateRectHeader;
    rfbStatRecordEncodingSent(cl, rfbEncodingRaw, sz_rfbFramebufferUpdateRectHeader,
                              sz_rfbFramebufferUpdateRectHeader);
    return true;
}

}  // namespace

extern "C" rfbBool rfbSendRectEncodingRaw(rfbClientPtr cl, int x, int y, int w, int h) {
    clip_to_screen(cl, &x, &y, &w, &h);
    if (w <= 0 || h <= 0) return send_empty_rect(cl, x, y) ? TRUE : FALSE;
    if (direct_possible(cl)) return send_raw_rect_direct(cl, x, y, w, h) ? TRUE : FALSE;
    RawSend library = library_raw_send();
    return library ? library(cl, x, y, w, h) : FALSE;
}
