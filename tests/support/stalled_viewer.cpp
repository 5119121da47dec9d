#include "support/stalled_viewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

constexpr int kSmallReceiveBuffer = 4096;
constexpr int kHandshakeMs = 10000;

}  // namespace

StalledViewer::~StalledViewer() {
    stop_ = true;
    if (asking_.joinable()) asking_.join();
    if (sock_ >= 0) close(sock_);
}

bool StalledViewer::read_n(void *buf, size_t n) {
    auto *p = static_cast<unsigned char *>(buf);
    while (n > 0) {
        pollfd pf{sock_, POLLIN, 0};
        if (poll(&pf, 1, kHandshakeMs) <= 0) return false;
        ssize_t r = read(sock_, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool StalledViewer::write_all(const void *buf, size_t n) {
    const auto *p = static_cast<const unsigned char *>(buf);
    while (n > 0) {
        ssize_t w = send(sock_, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool StalledViewer::connect(int port) {
    auto fail = [&](const char *why) {
        error_ = why;
        return false;
    };
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    if (sock_ < 0) return fail("socket");
    // Set before connecting, so that the window the server is offered is small.
    int rcv = kSmallReceiveBuffer;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) return fail("connect");

    char version[12];
    if (!read_n(version, 12) || !write_all("RFB 003.008\n", 12)) return fail("version");
    unsigned char ntypes = 0;
    if (!read_n(&ntypes, 1) || ntypes == 0) return fail("security types");
    std::vector<unsigned char> types(ntypes);
    if (!read_n(types.data(), ntypes)) return fail("security types");
    unsigned char none = 1, result[4];
    if (!write_all(&none, 1) || !read_n(result, 4) || result[3] != 0) return fail("security result");
    unsigned char shared = 1, init[24];
    if (!write_all(&shared, 1) || !read_n(init, 24)) return fail("server init");
    width_ = init[0] << 8 | init[1];
    height_ = init[2] << 8 | init[3];
    uint32_t name_len = static_cast<uint32_t>(init[20]) << 24 | init[21] << 16 | init[22] << 8 | init[23];
    std::vector<char> name(name_len);
    if (name_len && !read_n(name.data(), name_len)) return fail("desktop name");

    const unsigned char raw_only[] = {2, 0, 0, 1, 0, 0, 0, 0};   // SetEncodings: raw
    if (!write_all(raw_only, sizeof raw_only)) return fail("set encodings");
    const unsigned char whole[] = {3, 0, 0, 0, 0, 0,   // FramebufferUpdateRequest, non-incremental
                                   static_cast<unsigned char>(width_ >> 8),
                                   static_cast<unsigned char>(width_),
                                   static_cast<unsigned char>(height_ >> 8),
                                   static_cast<unsigned char>(height_)};
    if (!write_all(whole, sizeof whole)) return fail("update request");
    // Bounded: at most 30 s of asking, whatever happens.
    asking_ = std::thread([this, whole] {
        for (int i = 0; i < 1500 && !stop_; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!write_all(whole, sizeof whole)) return;
        }
    });
    return true;
}

bool StalledViewer::closed_by_server(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<char> buf(1 << 16);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pf{sock_, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        ssize_t r = read(sock_, buf.data(), buf.size());
        if (r <= 0) return true;
    }
    return false;
}
