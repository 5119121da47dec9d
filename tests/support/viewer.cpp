/*
 * Runs VNC client sessions on LibVNCClient and hands back what arrived: a frame as RGB, a frame in
 * the server's own pixel format, or whether the connection held. The callbacks find their Session
 * through client data under kTag: got_rect adds up the pixels received, and frame_done sets done
 * once they reach the screen's area. pump_server then stops at that flag, at the time limit or at
 * a lost connection. Callbacks must be in place before rfbInitClient, which may already ask for
 * the password, and results are copied out before rfbClientCleanup. ViewerSession keeps client and
 * state alive between calls instead.
 */
#include "support/viewer.h"
#include "support/client_logs.h"
#include "support/server_messages.h"

#include <rfb/rfbclient.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

struct Session {
    bool done = false;
    long long covered = 0;   // pixels received since connecting
    std::string password;
};

// The address is the key for the client data, not the value, so setter and getters must all use
// this one object.
const int kTag = 0x7a7e;

// Returns a heap copy because the library frees the password after use; handing out the Session's
// own buffer would corrupt the string.
char *give_password(rfbClient *cl) {
    auto *s = static_cast<Session *>(rfbClientGetClientData(cl, (void *)&kTag));
    return strdup(s ? s->password.c_str() : "");
}

void got_rect(rfbClient *cl, int, int, int w, int h) {
    auto *s = static_cast<Session *>(rfbClientGetClientData(cl, (void *)&kTag));
    // Widened before the multiplication, so a large rectangle cannot overflow int. On an 800x600
    // screen two rectangles of 800x300 add up to 480000, the full area.
    if (s) s->covered += static_cast<long long>(w) * h;
}

// Done once updates have covered the whole screen: the server may first
// send updates that carry only pseudo-rectangles.
void frame_done(rfbClient *cl) {
    auto *s = static_cast<Session *>(rfbClientGetClientData(cl, (void *)&kTag));
    if (s && s->covered >= static_cast<long long>(cl->width) * cl->height) s->done = true;
}

}  // namespace

ViewerFrame fetch_frame(int port, double seconds, const std::string &password) {
    return fetch_frame_at("127.0.0.1", port, seconds, password);
}

ViewerFrame fetch_frame_at(const std::string &host, int port, double seconds,
                           const std::string &password) {
    // A server that closes on the viewer must fail the fetch, not end the
    // test program.
    signal(SIGPIPE, SIG_IGN);
    ViewerFrame f;
    quiet_client_logs();
    rfbClient *cl = rfbGetClient(8, 3, 4);
    Session s;
    s.password = password;
    rfbClientSetClientData(cl, (void *)&kTag, &s);
    cl->GetPassword = give_password;
    cl->GotFrameBufferUpdate = got_rect;
    cl->FinishedFrameBufferUpdate = frame_done;
    cl->serverHost = strdup(host.c_str());
    cl->serverPort = port;
    // The size stays as announced at set-up, so the area that frame_done compares with does not
    // move during the fetch.
    cl->canHandleNewFBSize = FALSE;
    if (!rfbInitClient(cl, nullptr, nullptr)) {
        // rfbInitClient frees the client on failure.
        f.error = "could not connect";
        return f;
    }
    // The flag decides below, not the pump's result: a frame completed before the connection
    // dropped is still returned, with the error text beside it.
    if (pump_server(cl, [&] { return s.done; }, seconds) == PumpEnd::lost) f.error = "connection lost";
    if (s.done) {
        f.ok = true;
        f.width = cl->width;
        f.height = cl->height;
        f.desktop_name = cl->desktopName ? cl->desktopName : "";
        f.pixels.resize(static_cast<size_t>(f.width) * f.height);
        const auto *px = reinterpret_cast<const uint32_t *>(cl->frameBuffer);
        for (size_t k = 0; k < f.pixels.size(); k++) {
            uint32_t v = px[k];   // red in the low byte as we asked
            // Swaps red and blue and clears the top byte: 0x00332211 has red 0x11, green 0x22 and
            // blue 0x33, and becomes 0x112233.
            f.pixels[k] = (v & 0xff) << 16 | (v & 0xff00) | (v >> 16 & 0xff);
        }
    } else if (f.error.empty()) {
        f.error = "no complete frame in time";
    }
    rfbClientCleanup(cl);
    return f;
}

namespace {

// Called once the server's format is known, before ours is sent: take it.
rfbBool malloc_native(rfbClient *cl) {
    cl->format = cl->si.format;
    free(cl->frameBuffer);
    // The buffer must fit the format just taken, not the one given to rfbGetClient: 800x600 at 16
    // bits needs 480000 * 2 = 960000 bytes.
    size_t n = static_cast<size_t>(cl->width) * cl->height * (cl->format.bitsPerPixel / 8);
    // At least one byte is asked for, since calloc may return null for size zero and that would
    // read as a failure.
    cl->frameBuffer = static_cast<uint8_t *>(calloc(n ? n : 1, 1));
    return cl->frameBuffer ? TRUE : FALSE;
}

}  // namespace

// Works like fetch_frame_at, but malloc_native switches the client to the server's format during
// rfbInitClient, and the bytes are returned unconverted, with the shifts and maxima needed to read
// them.
NativeFrame fetch_native_frame(int port, double seconds) {
    NativeFrame f;
    quiet_client_logs();
    rfbClient *cl = rfbGetClient(8, 3, 4);
    Session s;
    rfbClientSetClientData(cl, (void *)&kTag, &s);
    cl->GetPassword = give_password;
    cl->GotFrameBufferUpdate = got_rect;
    cl->FinishedFrameBufferUpdate = frame_done;
    cl->MallocFrameBuffer = malloc_native;
    cl->appData.encodingsString = "raw";
    cl->appData.enableJPEG = FALSE;
    // Cursor shapes travel apart, so the server draws no cursor into the
    // pixels it sends.
    cl->appData.useRemoteCursor = TRUE;
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->canHandleNewFBSize = FALSE;
    if (!rfbInitClient(cl, nullptr, nullptr)) {
        f.error = "could not connect";
        return f;
    }
    if (pump_server(cl, [&] { return s.done; }, seconds) == PumpEnd::lost) f.error = "connection lost";
    if (s.done) {
        f.ok = true;
        f.width = cl->width;
        f.height = cl->height;
        // A reference into the client, so everything is read from it before the cleanup below.
        const rfbPixelFormat &pf = cl->format;
        f.bits_per_pixel = pf.bitsPerPixel;
        f.depth = pf.depth;
        f.big_endian = pf.bigEndian != 0;
        f.red_max = pf.redMax, f.green_max = pf.greenMax, f.blue_max = pf.blueMax;
        f.red_shift = pf.redShift, f.green_shift = pf.greenShift, f.blue_shift = pf.blueShift;
        size_t n = static_cast<size_t>(f.width) * f.height * (pf.bitsPerPixel / 8);
        f.bytes.assign(cl->frameBuffer, cl->frameBuffer + n);
    } else if (f.error.empty()) {
        f.error = "no complete frame in time";
    }
    rfbClientCleanup(cl);
    return f;
}

// Sets no callbacks and no Session: completeness of the picture does not matter here, and the
// result is what pump_server_for reports for the whole period.
bool stay_connected(int port, double seconds) {
    quiet_client_logs();
    rfbClient *cl = rfbGetClient(8, 3, 4);
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->canHandleNewFBSize = FALSE;
    // Raw pixels: the first update is large however plain the picture.
    cl->appData.encodingsString = "raw";
    if (!rfbInitClient(cl, nullptr, nullptr)) return false;
    bool ok = pump_server_for(cl, seconds);
    rfbClientCleanup(cl);
    return ok;
}

namespace {

// Extends Session so that got_rect and frame_done serve reverse connections unchanged, while the
// password callback can also note that it was called.
struct ReverseSession : Session {
    bool asked = false;
};

char *give_reverse_password(rfbClient *cl) {
    auto *s = static_cast<ReverseSession *>(rfbClientGetClientData(cl, (void *)&kTag));
    if (!s) return strdup("");
    s->asked = true;
    return strdup(s->password.c_str());
}

}  // namespace

// The wait for the server and the wait for the frame each get the full seconds, so a call with 15
// can last about 30 and the set-up time. Neither path closes listen_fd.
ReverseFrame accept_reverse_frame(int listen_fd, double seconds, const std::string &password) {
    ReverseFrame r;
    pollfd p{listen_fd, POLLIN, 0};
    // Zero means the time ran out and a negative value means poll failed; both are reported as no
    // connection.
    if (poll(&p, 1, static_cast<int>(seconds * 1000)) <= 0) {
        r.frame.error = "the server did not connect";
        return r;
    }
    int sock = accept(listen_fd, nullptr, nullptr);
    if (sock < 0) {
        r.frame.error = "accept failed";
        return r;
    }
    // Set before the RFB set-up, so a caller can tell a server that never came from one that came
    // and then failed.
    r.connected = true;
    quiet_client_logs();
    rfbClient *cl = rfbGetClient(8, 3, 4);
    ReverseSession s;
    s.password = password;
    // Stored as the base type, because got_rect and frame_done cast the pointer back to Session.
    rfbClientSetClientData(cl, (void *)&kTag, static_cast<Session *>(&s));
    cl->GetPassword = give_reverse_password;
    cl->GotFrameBufferUpdate = got_rect;
    cl->FinishedFrameBufferUpdate = frame_done;
    cl->canHandleNewFBSize = FALSE;
    // A viewer that has accepted its connection itself: the library skips
    // its own connect and speaks RFB on this socket.
    cl->listenSpecified = TRUE;
    cl->sock = sock;
    if (!rfbInitClient(cl, nullptr, nullptr)) {
        // Copied on this path too: a set-up that fails after the password was asked for looks
        // different from one that failed earlier.
        r.asked_password = s.asked;
        r.frame.error = "RFB set-up failed";
        return r;
    }
    if (pump_server(cl, [&] { return s.done; }, seconds) == PumpEnd::lost) r.frame.error = "connection lost";
    r.asked_password = s.asked;
    if (s.done) {
        ViewerFrame &f = r.frame;
        f.ok = true;
        f.width = cl->width;
        f.height = cl->height;
        f.desktop_name = cl->desktopName ? cl->desktopName : "";
        f.pixels.resize(static_cast<size_t>(f.width) * f.height);
        const auto *px = reinterpret_cast<const uint32_t *>(cl->frameBuffer);
        for (size_t k = 0; k < f.pixels.size(); k++) {
            uint32_t v = px[k];
            f.pixels[k] = (v & 0xff) << 16 | (v & 0xff00) | (v >> 16 & 0xff);
        }
    } else if (r.frame.error.empty()) {
        r.frame.error = "no complete frame in time";
    }
    rfbClientCleanup(cl);
    return r;
}

namespace {
// The type behind the header's void pointer state_, which keeps Session out of the header. It
// lives on the heap because the callbacks still write to it in later pump calls.
struct SessionState {
    Session s;
};
}  // namespace

ViewerSession::ViewerSession(int port, double seconds, const std::string &password) {
    quiet_client_logs();
    auto *st = new SessionState;
    st->s.password = password;
    // Handed to the object before anything can fail, so the destructor frees it on every early
    // return.
    state_ = st;
    rfbClient *cl = rfbGetClient(8, 3, 4);
    rfbClientSetClientData(cl, (void *)&kTag, &st->s);
    cl->GetPassword = give_password;
    cl->GotFrameBufferUpdate = got_rect;
    cl->FinishedFrameBufferUpdate = frame_done;
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = port;
    cl->canHandleNewFBSize = FALSE;
    if (!rfbInitClient(cl, nullptr, nullptr)) {
        error_ = "could not connect";
        return;
    }
    // Set only after rfbInitClient succeeded: on failure the library has already freed the client,
    // and the destructor would free it again. From here on the destructor owns the cleanup, also
    // after the errors below.
    cl_ = cl;
    if (pump_server(cl, [&] { return st->s.done; }, seconds) == PumpEnd::lost) {
        error_ = "connection lost";
        return;
    }
    if (!st->s.done) {
        error_ = "no complete frame in time";
        return;
    }
    ok_ = true;
}

// The client goes first because its client data points into the state. The cast back is needed for
// the delete to run the destructor of the password string.
ViewerSession::~ViewerSession() {
    if (cl_) rfbClientCleanup(cl_);
    delete static_cast<SessionState *>(state_);
}

// Depends on cl_ rather than ok_, so the size can still be read after the connection was lost; it
// is 0 when set-up failed.
int ViewerSession::width() const { return cl_ ? cl_->width : 0; }
int ViewerSession::height() const { return cl_ ? cl_->height : 0; }

// ok_ is true only while cl_ is set, so the check also keeps a null client from reaching the
// library.
bool ViewerSession::key(uint32_t keysym, bool down) {
    return ok_ && SendKeyEvent(cl_, keysym, down ? TRUE : FALSE);
}

bool ViewerSession::pointer(int x, int y, int mask) {
    return ok_ && SendPointerEvent(cl_, x, y, mask);
}

void ViewerSession::pump(double seconds) {
    if (!ok_) return;
    if (!pump_server_for(cl_, seconds, 20000)) {
        // A loss is final: key and pointer return false from now on and further pumps do nothing.
        // The client itself stays until the destructor.
        ok_ = false;
        error_ = "connection lost";
    }
}
