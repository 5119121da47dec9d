// A viewer that asks for cursor shapes and positions.
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>

#include "support/viewer.h"
#include "support/client_logs.h"
#include "support/server_messages.h"

namespace {

// Lives on the stack of watch_cursor and is reached from the callbacks through the client data, so
// it must outlast the client. covered is a running sum of rectangle areas and is not reset between
// updates.
struct CursorSession {
    long long covered = 0;
    bool frame = false;
    CursorView *view = nullptr;
};

const int kCursorTag = 0x7a7f;

CursorSession *session_of(rfbClient *cl) {
    return static_cast<CursorSession *>(rfbClientGetClientData(cl, (void *)&kCursorTag));
}

void got_rect(rfbClient *cl, int, int, int w, int h) {
    session_of(cl)->covered += static_cast<long long>(w) * h;
}

// The sum may build up over several updates: a 32x32 screen needs 1024 pixels, and two updates of
// 512 reach that. Overlapping rectangles count twice.
void frame_done(rfbClient *cl) {
    CursorSession *s = session_of(cl);
    if (s->covered >= static_cast<long long>(cl->width) * cl->height) s->frame = true;
}

// Each new shape replaces the last one in the view, while shapes keeps counting. The library's
// mask holds one byte per pixel, hence n bytes are copied.
void got_shape(rfbClient *cl, int xhot, int yhot, int w, int h, int bytes_per_pixel) {
    CursorView *v = session_of(cl)->view;
    v->shapes++;
    v->xhot = xhot, v->yhot = yhot, v->width = w, v->height = h;
    v->bytes_per_pixel = bytes_per_pixel;
    size_t n = static_cast<size_t>(w) * h;
    v->mask.assign(cl->rcMask, cl->rcMask + n);
    v->colours.assign(n, 0);
    // With other pixel sizes the colours stay zero, but the mask and the sizes are still recorded.
    if (bytes_per_pixel != 4) return;
    const auto *px = reinterpret_cast<const uint32_t *>(cl->rcSource);
    for (size_t k = 0; k < n; k++) {   // red in the low byte as we asked
        uint32_t c = px[k];
        // Swaps red and blue: 0x332211 has red 0x11 in its low byte and becomes 0x112233.
        v->colours[k] = (c & 0xff) << 16 | (c & 0xff00) | (c >> 16 & 0xff);
    }
}

}  // namespace

std::string CursorView::mask_rows() const {
    std::string out;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) out += mask[static_cast<size_t>(y) * width + x] ? 'x' : ' ';
        out += '\n';
    }
    return out;
}

CursorView watch_cursor(int port, double seconds, double linger) {
    CursorView v;
    quiet_client_logs();
    rfbClient *cl = rfbGetClient(8, 3, 4);
    CursorSession s;
    s.view = &v;
    rfbClientSetClientData(cl, (void *)&kCursorTag, &s);
    cl->GotFrameBufferUpdate = got_rect;
    cl->FinishedFrameBufferUpdate = frame_done;
    cl->GotCursorShape = got_shape;
    cl->appData.useRemoteCursor = TRUE;
    cl->appData.encodingsString = "raw";
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->canHandleNewFBSize = FALSE;
    // A server that stops in the middle of a message fails the wait
    // instead of holding the test.
    cl->readTimeout = 10;
    // rfbInitClient frees the client when it fails, so this path must not clean it up again.
    if (!rfbInitClient(cl, nullptr, nullptr)) {
        v.error = "could not connect";
        return v;
    }
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (pump_server_message(cl, 50000) < 0) {
            v.error = "connection lost";
            break;
        }
        // The first complete frame replaces the deadline with linger seconds from now, leaving
        // time for shapes that come later. A connection lost after this sets error while ok stays
        // true.
        if (s.frame && !v.ok) {
            v.ok = true;
            end = Clock::now() + std::chrono::duration<double>(linger);
        }
    }
    if (!v.ok && v.error.empty()) v.error = "no complete frame in time";
    rfbClientCleanup(cl);
    return v;
}
