// A 1920x1080x32 frame in a shared file and a viewer that keeps the
// server's own pixel format, for the end-to-end benchmarks.
#pragma once

#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

constexpr int W = 1920, H = 1080;
using Clock = std::chrono::steady_clock;

inline void quiet(const char *, ...) {}

// The frame memory, written through its own shared mapping.
class MappedFrame {
public:
    explicit MappedFrame(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR);
        struct stat sb {};
        if (fd_ >= 0 && fstat(fd_, &sb) == 0 && static_cast<size_t>(sb.st_size) >= size())
            px_ = static_cast<uint32_t *>(mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    ~MappedFrame() {
        if (px_ != MAP_FAILED) munmap(px_, size());
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return px_ != MAP_FAILED; }
    static size_t size() { return static_cast<size_t>(W) * H * 4; }
    void fill(uint32_t v) { std::fill(px_, px_ + static_cast<size_t>(W) * H, v); }
    void square(int x0, int y0, int n, uint32_t v) {
        for (int y = y0; y < y0 + n; y++)
            for (int x = x0; x < x0 + n; x++) px_[static_cast<size_t>(y) * W + x] = v;
    }

private:
    int fd_ = -1;
    uint32_t *px_ = static_cast<uint32_t *>(MAP_FAILED);
};

// A viewer in the server's pixel format (32-bit, red in bits 16-23), so
// no pixel is translated on either side.
class Viewer {
public:
    explicit Viewer(int port, const char *encodings = "raw") {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl_ = rfbGetClient(8, 3, 4);
        cl_->format.redShift = 16;
        cl_->format.greenShift = 8;
        cl_->format.blueShift = 0;
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        cl_->appData.encodingsString = encodings;
        cl_->appData.useRemoteCursor = TRUE;
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~Viewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    bool ok() const { return cl_ != nullptr && cl_->width == W; }
    template <class Pred> bool pump_until(Pred pred, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (Clock::now() > end) return false;
            int n = WaitForMessage(cl_, 2000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl_))) return false;
        }
        return true;
    }
    uint32_t at(int x, int y) const {
        return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[static_cast<size_t>(y) * W + x] & 0xffffff;
    }
    // Away from the top left corner, where the server draws its cursor for
    // a viewer that takes no cursor shapes.
    bool shows(uint32_t v) const {
        static const int xs[] = {64, W / 2, W - 1}, ys[] = {64, H / 2, H - 1};
        for (int y : ys)
            for (int x : xs)
                if (at(x, y) != v) return false;
        return true;
    }

private:
    rfbClient *cl_ = nullptr;
};

}  // namespace bench
