// A LibVNCClient viewer that stays connected until it is closed, for tests
// of what the server does while viewers come and go.
#pragma once

#include <string>

struct _rfbClient;

class HeldViewer {
public:
    HeldViewer() = default;
    ~HeldViewer();   // leaves, if still connected
    HeldViewer(const HeldViewer &) = delete;
    HeldViewer &operator=(const HeldViewer &) = delete;

    // Connects to 127.0.0.1:port, answers a password request with password,
    // and waits (bounded) for the first framebuffer update, so that the
    // viewer is in normal operation. false when the server refused it or
    // closed the connection.
    bool connect(int port, const std::string &password = "", double seconds = 10.0);
    // Handles what the server sent, for up to seconds; false when the
    // connection is gone.
    bool pump(double seconds);
    void leave();
    bool connected() const { return cl_ != nullptr; }

private:
    _rfbClient *cl_ = nullptr;
    std::string password_;
    int updates_ = 0;
};
