// LibVNCClient's log hooks are globals of the library. The test viewers
// keep them quiet, and since viewers start on several threads at once the
// hooks are set once for the whole program instead of by every viewer.
#pragma once

#include <rfb/rfbclient.h>

inline void client_log_nothing(const char *, ...) {}

inline void quiet_client_logs() {
    static const bool set = [] {
        rfbClientLog = client_log_nothing;
        rfbClientErr = client_log_nothing;
        return true;
    }();
    (void)set;
}
