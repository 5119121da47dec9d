// A 64x48 picture of four plain colour bands, served from a mapped file:
// no lossy encoding can change its colours, so a viewer's frame either
// shows it exactly or something else.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace band_picture {

constexpr int kW = 64, kH = 48;

inline uint32_t pixel_at(int x, int y) {
    static const uint32_t bands[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
    return bands[(x / 16 + y / 24 * 2) % 4];
}

// The picture's bytes, 32 bits a pixel in host order.
inline std::string picture_bytes() {
    std::string px;
    for (int y = 0; y < kH; y++)
        for (int x = 0; x < kW; x++) {
            uint32_t v = pixel_at(x, y);
            px.append(reinterpret_cast<const char *>(&v), 4);
        }
    return px;
}

// The options that serve it from a file in d.
inline std::vector<std::string> picture(const TempDir &d) {
    return {"-rawfb", "map:" + d.file("picture.raw", picture_bytes()) + "@64x48x32"};
}

// Sample points in the middle of the bands, away from the top-left corner
// where a cursor could be drawn.
inline bool shows_pixels(const std::vector<uint32_t> &px, int w, int h) {
    if (w != kW || h != kH || px.size() != static_cast<size_t>(kW) * kH) return false;
    for (int y : {12, 30, 40})
        for (int x : {8, 24, 40, 56})
            if ((px[static_cast<size_t>(y) * kW + x] & 0xffffff) != pixel_at(x, y)) return false;
    return true;
}

inline bool shows_picture(const ViewerFrame &f) {
    if (!f.ok || f.width != kW || f.height != kH) return false;
    for (int y : {12, 36})
        for (int x : {8, 24, 40, 56})
            if (f.at(x, y) != pixel_at(x, y)) return false;
    return true;
}

}  // namespace band_picture
