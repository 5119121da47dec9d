/*
 * Connects in the constructor and leaves cl_ null on failure, so ok() must be checked before the
 * picture is read. After that the library fills the framebuffer while messages are pumped, and a
 * callback appends each rectangle to rects.
 */
#include "support/live_viewer.h"
#include "support/client_logs.h"

#include <cstddef>
#include <cstring>

namespace {

const int kTag = 0x11e;

}  // namespace

LiveViewer::LiveViewer(int port, bool remote_cursor, const char *encodings) {
    quiet_client_logs();
    cl_ = rfbGetClient(8, 3, 4);
    cl_->format.redShift = 16;
    cl_->format.greenShift = 8;
    cl_->format.blueShift = 0;
    cl_->appData.encodingsString = encodings;
    cl_->appData.useRemoteCursor = remote_cursor ? TRUE : FALSE;
    cl_->serverHost = strdup("127.0.0.1");
    cl_->serverPort = port;
    // The callback finds its object through this pointer, so the viewer must not move while
    // connected.
    rfbClientSetClientData(cl_, (void *)&kTag, this);
    cl_->GotFrameBufferUpdate = [](rfbClient *c, int x, int y, int w, int h) {
        static_cast<LiveViewer *>(rfbClientGetClientData(c, (void *)&kTag))->rects.push_back({x, y, w, h});
    };
    // rfbInitClient frees the client when it fails.
    if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
}

LiveViewer::~LiveViewer() {
    if (cl_) rfbClientCleanup(cl_);
}

uint32_t LiveViewer::at(int x, int y) const {
    return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[static_cast<size_t>(y) * cl_->width + x] &
           0xffffff;
}
