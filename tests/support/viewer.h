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

// A viewer that stays connected: it sends clipboard text and UltraVNC text
// chat messages and records the clipboard texts and chat messages the
// server sends it. Every wait is bounded.
struct ChatMessage {
    int value;          // text length, or -1 open, -2 close, -3 finished
    std::string text;
};

class ViewerSession {
public:
    explicit ViewerSession(int port, double seconds = 10.0, const std::string &password = "");
    ~ViewerSession();
    ViewerSession(const ViewerSession &) = delete;
    ViewerSession &operator=(const ViewerSession &) = delete;

    bool ok() const { return client_ != nullptr && !lost_; }
    bool lost() const { return lost_; }
    bool send_cut_text(const std::string &text);
    // One TextChat message: value is the text length or an open, close or
    // finished code (-1, -2, -3).
    bool send_chat(int value, const std::string &text = "");
    // Handles server messages until done() holds or seconds pass; false on
    // time-out or a lost connection.
    template <class Done>
    bool pump_until(Done done, double seconds) {
        for (int n = static_cast<int>(seconds * 10) + 1; n > 0 && !done(); n--) {
            if (!pump(0.1)) return done();
        }
        return done();
    }
    // Handles messages for the given time; false when the connection is lost.
    bool pump(double seconds);
    const std::vector<std::string> &cut_texts() const { return cut_texts_; }
    const std::vector<ChatMessage> &chats() const { return chats_; }

private:
    static void got_cut_text(struct _rfbClient *cl, const char *text, int len);
    static void got_chat(struct _rfbClient *cl, int value, char *text);
    struct _rfbClient *client_ = nullptr;
    bool lost_ = false;
    std::string password_;
    std::vector<std::string> cut_texts_;
    std::vector<ChatMessage> chats_;
};
