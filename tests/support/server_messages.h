// Reading a server's messages with LibVNCClient.
//
// WaitForMessage looks only at the socket. When one read brings in two
// messages, the second sits in the client's own buffer while the socket is
// empty, and would wait there until the server happens to send something
// else. So the buffer is looked at first.
#pragma once

#include <rfb/rfbclient.h>

#include <chrono>

// Handles one message if one comes within usec: 1 when one was handled,
// 0 when none came, -1 when the connection is lost.
inline int pump_server_message(rfbClient *cl, unsigned usec) {
    int n = cl->buffered > 0 ? 1 : WaitForMessage(cl, usec);
    if (n < 0) return -1;
    if (n == 0) return 0;
    return HandleRFBServerMessage(cl) ? 1 : -1;
}

enum class PumpEnd { met, time_up, lost };

// Handles messages until pred() holds, the time is up or the connection is
// lost, waiting at most usec at a time.
template <class Pred>
PumpEnd pump_server(rfbClient *cl, Pred pred, double seconds, unsigned usec = 100000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return PumpEnd::time_up;
        if (pump_server_message(cl, usec) < 0) return PumpEnd::lost;
    }
    return PumpEnd::met;
}

// Handles whatever comes for the given time; false when the connection is lost.
inline bool pump_server_for(rfbClient *cl, double seconds, unsigned usec = 100000) {
    return pump_server(cl, [] { return false; }, seconds, usec) != PumpEnd::lost;
}

// Handles messages until pred() holds; false when it does not in time.
template <class Pred>
bool pump_server_until(rfbClient *cl, Pred pred, double seconds, unsigned usec = 100000) {
    return pump_server(cl, pred, seconds, usec) == PumpEnd::met;
}
