// A LibVNCServer screen of its own for tests that drive the library
// directly: 32x32, listening on a loopback port, or on nothing when the
// port is -1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <rfb/rfb.h>

#include <vector>

class LibraryScreen {
public:
    explicit LibraryScreen(int port) : fb_(32 * 32 * 4) {
        int argc = 1;
        char arg0[] = "tavelo-test";
        char *argv[] = {arg0, nullptr};
        s_ = rfbGetScreen(&argc, argv, 32, 32, 8, 3, 4);
        s_->frameBuffer = fb_.data();
        s_->autoPort = FALSE;
        s_->port = port;
        s_->ipv6port = -1;
        s_->listenInterface = htonl(INADDR_LOOPBACK);
        rfbInitServer(s_);
    }
    ~LibraryScreen() {
        rfbShutdownServer(s_, TRUE);
        rfbScreenCleanup(s_);
    }
    LibraryScreen(const LibraryScreen &) = delete;
    LibraryScreen &operator=(const LibraryScreen &) = delete;
    rfbScreenInfoPtr get() const { return s_; }

private:
    std::vector<char> fb_;
    rfbScreenInfoPtr s_;
};
