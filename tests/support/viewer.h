// A minimal VNC viewer on LibVNCClient for end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ViewerFrame {
    bool ok = false;
    std::string error;
    std::string desktop_name;
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;   // 0x00RRGGBB per pixel, row by row
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Connects to 127.0.0.1:port, waits (bounded) for one complete framebuffer
// update and disconnects. password is used when the server asks for one.
ViewerFrame fetch_frame(int port, double seconds = 10.0, const std::string &password = "");

// A frame in the server's own pixel format, byte for byte as the server
// holds it: the viewer asks for exactly the format the server announced.
struct NativeFrame {
    bool ok = false;
    std::string error;
    int width = 0, height = 0;
    int bits_per_pixel = 0, depth = 0;
    bool big_endian = false;
    int red_max = 0, green_max = 0, blue_max = 0;
    int red_shift = 0, green_shift = 0, blue_shift = 0;
    std::vector<uint8_t> bytes;   // width * height * bits_per_pixel / 8, row by row
};

// Connects, takes the server's pixel format, waits (bounded) for one
// complete update in raw encoding, so that no lossy encoding can interfere.
NativeFrame fetch_native_frame(int port, double seconds = 10.0);

// What a viewer that draws the cursor itself learns about it: the shapes
// the server sends (GotCursorShape).
struct CursorView {
    bool ok = false;            // the first complete frame arrived
    std::string error;
    int shapes = 0;             // cursor shape messages received
    int xhot = 0, yhot = 0, width = 0, height = 0, bytes_per_pixel = 0;
    std::vector<uint8_t> mask;  // of the last shape: width * height, 1 where drawn
    std::vector<uint32_t> colours;   // of the last shape: 0x00RRGGBB per pixel
    // The last shape's mask as rows of 'x' and blanks.
    std::string mask_rows() const;
};

// Connects asking for cursor shape and position updates, waits (bounded)
// for one complete frame and then linger seconds more for cursor messages.
CursorView watch_cursor(int port, double seconds = 10.0, double linger = 1.0);

// A listening viewer, as for reverse connections: waits (bounded) for the
// server to connect to listen_fd, then reads one complete frame. The
// listening socket stays open and belongs to the caller.
struct ReverseFrame {
    ViewerFrame frame;
    bool connected = false;       // the server connected at all
    bool asked_password = false;  // the server asked this viewer to authenticate
};
ReverseFrame accept_reverse_frame(int listen_fd, double seconds = 15.0,
                                  const std::string &password = "");

// A viewer that stays connected and sends input: keys and pointer events
// through LibVNCClient's SendKeyEvent and SendPointerEvent.
struct _rfbClient;
class ViewerSession {
public:
    // Connects to 127.0.0.1:port and waits (bounded) for the first complete
    // framebuffer update, so that the server has taken the viewer in.
    explicit ViewerSession(int port, double seconds = 10.0, const std::string &password = "");
    ~ViewerSession();
    ViewerSession(const ViewerSession &) = delete;
    ViewerSession &operator=(const ViewerSession &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    int width() const;
    int height() const;
    bool key(uint32_t keysym, bool down);
    bool pointer(int x, int y, int mask);
    // Handles server messages for a while, so that the connection stays served.
    void pump(double seconds);

private:
    _rfbClient *cl_ = nullptr;
    bool ok_ = false;
    std::string error_;
    void *state_ = nullptr;
};
