/*
 * Keeps one viewer connection open across calls. connect() returns true only once an update has
 * been counted by the callback, and a failed pump() closes the client, so a null cl_ is the one
 * sign of being disconnected.
 */
#include "support/held_viewer.h"
#include "support/client_logs.h"
#include "support/server_messages.h"

#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>

namespace {

const int kTag = 0x4e1d;        // the password
const int kCountTag = 0x4e1e;   // the update counter

// The library frees the string it gets, so it is handed a copy.
char *give_password(rfbClient *cl) {
    auto *pw = static_cast<std::string *>(rfbClientGetClientData(cl, (void *)&kTag));
    return strdup(pw ? pw->c_str() : "");
}

void count_update(rfbClient *cl) {
    int *n = static_cast<int *>(rfbClientGetClientData(cl, (void *)&kCountTag));
    if (n) ++*n;
}

}  // namespace

HeldViewer::~HeldViewer() { leave(); }

bool HeldViewer::connect(int port, const std::string &password, double seconds) {
    leave();
    quiet_client_logs();
    password_ = password;
    rfbClient *cl = rfbGetClient(8, 3, 4);
    updates_ = 0;
    // The client keeps the addresses of these two members, so they must stay in place until
    // leave().
    rfbClientSetClientData(cl, (void *)&kTag, &password_);
    rfbClientSetClientData(cl, (void *)&kCountTag, &updates_);
    cl->GetPassword = give_password;
    cl->FinishedFrameBufferUpdate = count_update;
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->canHandleNewFBSize = FALSE;
    if (!rfbInitClient(cl, nullptr, nullptr)) return false;   // it freed the client
    cl_ = cl;
    if (!pump_server_until(cl_, [&] { return updates_ > 0; }, seconds)) {
        leave();
        return false;
    }
    return true;
}

bool HeldViewer::pump(double seconds) {
    if (!cl_) return false;
    if (pump_server_for(cl_, seconds)) return true;
    leave();
    return false;
}

// Does nothing when already disconnected, so connect() and the destructor can call it freely.
void HeldViewer::leave() {
    if (!cl_) return;
    rfbClientCleanup(cl_);
    cl_ = nullptr;
}
