// A LibVNCServer screen in memory with one real client record on a
// loopback TCP connection, for tests of what the library and our hooks do
// with a viewer: the test holds the viewer's end of the socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

inline void library_quiet(const char *, ...) {}

// A connected loopback pair: the server's end and the viewer's.
inline bool loopback_pair(int *server_end, int *viewer_end) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(l, 1) ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &n)) {
        close(l);
        return false;
    }
    *viewer_end = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(*viewer_end, reinterpret_cast<sockaddr *>(&a), sizeof a)) {
        close(l);
        return false;
    }
    *server_end = accept(l, nullptr, nullptr);
    close(l);
    return *server_end >= 0;
}

// Reads exactly n bytes (bounded), with an optional pause between reads so
// that the server meets a socket that cannot take more.
inline std::string read_exactly(int fd, size_t n, int pause_us = 0, size_t chunk = 1 << 20) {
    std::string got;
    std::vector<char> buf(chunk);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        ssize_t r = read(fd, buf.data(), std::min(chunk, n - got.size()));
        if (r <= 0) break;
        got.append(buf.data(), static_cast<size_t>(r));
        if (pause_us) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
    return got;
}

// A 32-bit screen whose rows may be padded, with a client connected to it.
class LibraryClient {
public:
    LibraryClient(int w, int h, int pad_pixels = 0) {
        // The library's log is quiet while the client lives and is put back
        // afterwards: other tests read what it writes.
        saved_log_ = rfbLog;
        saved_err_ = rfbErr;
        rfbLog = library_quiet;
        rfbErr = library_quiet;
        int argc = 0;
        screen_ = rfbGetScreen(&argc, nullptr, w, h, 8, 3, 4);
        screen_->paddedWidthInBytes = (w + pad_pixels) * 4;
        fb_.assign(static_cast<size_t>(w + pad_pixels) * h, 0);
        for (size_t k = 0; k < fb_.size(); k++) fb_[k] = static_cast<uint32_t>(k * 2654435761u) & 0xffffff;
        screen_->frameBuffer = reinterpret_cast<char *>(fb_.data());
        int server_end = -1;
        if (!loopback_pair(&server_end, &viewer_)) return;
        cl_ = rfbNewClient(screen_, server_end);
        if (cl_ && read_exactly(viewer_, 12) != "RFB 003.008\n") cl_ = nullptr;
    }
    ~LibraryClient() {
        if (cl_) rfbClientConnectionGone(cl_);
        if (screen_) {
            screen_->frameBuffer = nullptr;
            rfbScreenCleanup(screen_);
        }
        if (viewer_ >= 0) close(viewer_);
        rfbLog = saved_log_;
        rfbErr = saved_err_;
    }
    LibraryClient(const LibraryClient &) = delete;
    LibraryClient &operator=(const LibraryClient &) = delete;
    bool ok() const { return cl_ != nullptr; }
    // The rows of the rectangle as the framebuffer holds them.
    std::string rows(int x, int y, int w, int h) const {
        std::string s;
        for (int r = y; r < y + h; r++)
            s.append(screen_->frameBuffer + static_cast<size_t>(screen_->paddedWidthInBytes) * r + x * 4,
                     static_cast<size_t>(w) * 4);
        return s;
    }

    rfbScreenInfoPtr screen_ = nullptr;
    rfbClientPtr cl_ = nullptr;   // the library's record of the viewer
    int viewer_ = -1;
    std::vector<uint32_t> fb_;

private:
    rfbLogProc saved_log_ = nullptr, saved_err_ = nullptr;
};

