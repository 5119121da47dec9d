// The viewer's side of RFB on a plain socket, for tests that need to hold
// a connection at a chosen step: exact reads and writes, and the handshake
// without a password up to the server's initialisation message.
#pragma once

#include <cstddef>
#include <string>

// Reads exactly n bytes; false when the peer closes or a read fails (the
// socket's own time-out bounds the wait).
bool read_exactly(int sock, void *buf, size_t n);
// Writes all n bytes without raising SIGPIPE; false when a write fails.
bool send_all(int sock, const void *buf, size_t n);

struct RfbInit {
    int width = 0, height = 0;
    std::string failed_step;   // empty when the handshake went through
};
// RFB 3.8 with security type None, a shared ClientInit and the whole
// ServerInit (desktop name included).
RfbInit rfb_handshake(int sock);
