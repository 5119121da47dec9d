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
