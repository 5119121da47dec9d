// A LibVNCClient viewer that stays connected, in the server's own pixel
// format (32-bit, red in bits 16-23) so that no pixel is translated on
// either side, recording every rectangle of every update.
#pragma once

#include <cstdint>
#include <vector>

#include "support/server_messages.h"

struct UpdateRect {
    int x, y, w, h;
};

class LiveViewer {
public:
    // remote_cursor: take cursor shapes, so that the server does not draw
    // its cursor into the picture. encodings: raw unless told otherwise, so
    // that no lossy encoding can interfere.
    explicit LiveViewer(int port, bool remote_cursor = false, const char *encodings = "raw");
    ~LiveViewer();
    LiveViewer(const LiveViewer &) = delete;
    LiveViewer &operator=(const LiveViewer &) = delete;

    bool ok() const { return cl_ != nullptr; }
    int width() const { return cl_->width; }
    int height() const { return cl_->height; }
    // The pixel's 0xRRGGBB value in the viewer's copy of the screen.
    uint32_t at(int x, int y) const;
    // Handles the server's messages until pred() holds; false when it does
    // not in time or the connection is lost.
    template <class Pred> bool pump_until(Pred pred, double seconds, unsigned usec = 100000) {
        return pump_server_until(cl_, pred, seconds, usec);
    }
    std::vector<UpdateRect> rects;  // every rectangle received, in order

private:
    rfbClient *cl_ = nullptr;
};
