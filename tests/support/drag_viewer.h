// A viewer on LibVNCClient for window drags on the console: it asks for
// CopyRect first, draws the cursor itself (so the server never paints it
// into the picture), records every CopyRect and every rectangle it is
// sent, and moves and presses the pointer.
#pragma once

#include <rfb/rfbclient.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "support/server_messages.h"
#include "support/client_logs.h"

struct SeenCopy {
    int src_x, src_y, w, h, dest_x, dest_y;
    std::vector<uint32_t> dest;   // the destination's pixels right after the copy
    bool operator==(const SeenCopy &o) const {
        return src_x == o.src_x && src_y == o.src_y && w == o.w && h == o.h && dest_x == o.dest_x &&
               dest_y == o.dest_y;
    }
};

class DragViewer {
public:
    explicit DragViewer(int port, const char *encodings = "copyrect raw") {
        quiet_client_logs();
        cl_ = rfbGetClient(8, 3, 4);
        cl_->format.redShift = 16;
        cl_->format.greenShift = 8;
        cl_->format.blueShift = 0;
        cl_->appData.encodingsString = encodings;
        cl_->appData.useRemoteCursor = TRUE;
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        rfbClientSetClientData(cl_, &kTag, this);
        cl_->GotCopyRect = [](rfbClient *c, int sx, int sy, int w, int h, int dx, int dy) {
            static_cast<DragViewer *>(rfbClientGetClientData(c, &kTag))->copy(sx, sy, w, h, dx, dy);
        };
        cl_->GotFrameBufferUpdate = [](rfbClient *c, int x, int y, int w, int h) {
            auto *v = static_cast<DragViewer *>(rfbClientGetClientData(c, &kTag));
            v->rects++;
            v->covered += static_cast<long long>(w) * h;
            if (v->copy_pending) v->copy_pending = false;  // a CopyRect carries no pixels
            else v->pixel_area += static_cast<long>(w) * h;
        };
        cl_->FinishedFrameBufferUpdate = [](rfbClient *c) {
            static_cast<DragViewer *>(rfbClientGetClientData(c, &kTag))->updates++;
        };
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~DragViewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    DragViewer(const DragViewer &) = delete;
    DragViewer &operator=(const DragViewer &) = delete;

    bool ok() const { return cl_ != nullptr; }
    int width() const { return cl_->width; }
    int height() const { return cl_->height; }
    uint32_t at(int x, int y) const {
        return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[static_cast<size_t>(y) * cl_->width + x] &
               0xffffff;
    }
    // Whether every pixel equals the given picture (rows of 0x00RRGGBB).
    bool equals(const uint32_t *want) const {
        for (int i = 0; i < cl_->width * cl_->height; i++)
            if ((reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[i] & 0xffffff) != (want[i] & 0xffffff))
                return false;
        return true;
    }
    template <class Pred> bool pump_until(Pred p, double seconds) {
        return pump_server_until(cl_, p, seconds, 10000);
    }
    bool pump_for(double seconds) { return pump_server_for(cl_, seconds, 10000); }
    void pump(double seconds) { pump_for(seconds); }
    // Pixels of the top W x H of the picture that differ from want.
    long wrong_pixels(const std::vector<uint32_t> &want, int W, int H) const {
        long n = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                if (at(x, y) != (want[static_cast<size_t>(y) * W + x] & 0xffffff)) n++;
        return n;
    }
    // The whole framebuffer has been sent at least once.
    bool whole() const { return covered >= static_cast<long long>(width()) * height(); }
    void pointer(int x, int y, int mask) { SendPointerEvent(cl_, x, y, mask); }
    // The bytes of the rectangles received so far with raw and CopyRect
    // encodings: 12 of header each, 4 per raw pixel, 4 per CopyRect.
    long bytes() const { return rects * 12L + pixel_area * 4 + static_cast<long>(copies.size()) * 4; }

    std::vector<SeenCopy> copies;
    long pixel_area = 0;  // pixels sent as pixel data (every rectangle but CopyRects)
    int rects = 0;
    int updates = 0;          // complete framebuffer updates received
    long long covered = 0;    // pixels of every rectangle received, CopyRects included
    bool copy_pending = false;

private:
    static inline int kTag = 0xd7;
    void copy(int sx, int sy, int w, int h, int dx, int dy) {
        auto *fb = reinterpret_cast<uint32_t *>(cl_->frameBuffer);
        std::vector<uint32_t> tmp(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; y++)
            memcpy(&tmp[static_cast<size_t>(y) * w], &fb[static_cast<size_t>(sy + y) * cl_->width + sx],
                   static_cast<size_t>(w) * 4);
        for (int y = 0; y < h; y++)
            memcpy(&fb[static_cast<size_t>(dy + y) * cl_->width + dx], &tmp[static_cast<size_t>(y) * w],
                   static_cast<size_t>(w) * 4);
        SeenCopy seen{sx, sy, w, h, dx, dy, {}};
        for (uint32_t v : tmp) seen.dest.push_back(v & 0xffffff);
        copies.push_back(std::move(seen));
        copy_pending = true;
    }
    rfbClient *cl_ = nullptr;
};
