// A viewer that keeps asking for whole-screen updates but reads nothing,
// over a socket with a small receive buffer: the server's sends to it soon
// find its socket full.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class StalledViewer {
public:
    StalledViewer() = default;
    ~StalledViewer();
    StalledViewer(const StalledViewer &) = delete;
    StalledViewer &operator=(const StalledViewer &) = delete;

    // Connects to 127.0.0.1:port (a server without a password), completes
    // the handshake in raw encoding, and from then on asks for the whole
    // screen every 20 ms until the server closes the connection or the
    // viewer is destroyed. false, with error() saying why, when a step fails.
    bool connect(int port);
    // Reads (and drops) what the server had sent, until it closes the
    // connection: true when it did so within seconds.
    bool closed_by_server(double seconds);
    const std::string &error() const { return error_; }

private:
    int sock_ = -1;
    int width_ = 0, height_ = 0;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread asking_;
};
