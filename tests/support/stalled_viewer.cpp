/*
 * Connects to a loopback port, completes the RFB handshake, asks for raw encoding, then leaves a
 * thread sending whole-screen requests while nothing reads the replies. The socket is shared:
 * closed_by_server() reads it in the caller's thread, possibly while the asking thread still
 * sends. Call it only after connect() has returned true.
 */
#include "support/stalled_viewer.h"

#include "support/rfb_socket.h"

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
    // The join comes before the close, because the thread sends on sock_ until it sees stop_ or a
    // send fails, and a closed descriptor's number could be given to another file.
    stop_ = true;
    if (asking_.joinable()) asking_.join();
    if (sock_ >= 0) close(sock_);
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

    timeval wait{kHandshakeMs / 1000, 0};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    RfbInit init = rfb_handshake(sock_);
    if (!init.failed_step.empty()) return fail(init.failed_step.c_str());
    width_ = init.width;
    height_ = init.height;

    const unsigned char raw_only[] = {2, 0, 0, 1, 0, 0, 0, 0};   // SetEncodings: raw
    if (!send_all(sock_, raw_only, sizeof raw_only)) return fail("set encodings");
    // The size goes out as big-endian 16-bit values: a width of 1024 becomes the bytes 4 and 0.
    const unsigned char whole[] = {3, 0, 0, 0, 0, 0,   // FramebufferUpdateRequest, non-incremental
                                   static_cast<unsigned char>(width_ >> 8),
                                   static_cast<unsigned char>(width_),
                                   static_cast<unsigned char>(height_ >> 8),
                                   static_cast<unsigned char>(height_)};
    if (!send_all(sock_, whole, sizeof whole)) return fail("update request");
    // Bounded: at most 30 s of asking, whatever happens.
    asking_ = std::thread([this, whole] {
        for (int i = 0; i < 1500 && !stop_; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!send_all(sock_, whole, sizeof whole)) return;
        }
    });
    return true;
}

bool StalledViewer::closed_by_server(double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<char> buf(1 << 16);
    while (std::chrono::steady_clock::now() < end) {
        pollfd pf{sock_, POLLIN, 0};
        // Waiting in slices of 100 ms keeps the deadline checked even when nothing arrives.
        if (poll(&pf, 1, 100) <= 0) continue;
        ssize_t r = read(sock_, buf.data(), buf.size());
        // An end of stream and a failed read, such as a reset connection, both count as closed.
        if (r <= 0) return true;
    }
    return false;
}
