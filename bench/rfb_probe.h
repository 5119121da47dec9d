// A viewer side written on a plain socket speaking RFB 3.8, for the
// handshake and first-frame figures: no library between the clock and the
// bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "bench_server.h"

namespace bench {

inline uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

struct Geometry {
    int width = 0, height = 0, bytes_per_pixel = 0;
};

// Version, security "None", ClientInit, ServerInit. False on any surprise.
inline bool handshake(int s, Geometry *g) {
    char version[12];
    if (!read_n(s, version, 12)) return false;
    if (!write_all(s, "RFB 003.008\n", 12)) return false;
    unsigned char count = 0;
    if (!read_n(s, &count, 1) || count == 0) return false;
    std::vector<unsigned char> types(count);
    if (!read_n(s, types.data(), count)) return false;
    unsigned char none = 1;
    if (!write_all(s, &none, 1)) return false;
    unsigned char result[4];
    if (!read_n(s, result, 4) || be32(result) != 0) return false;
    unsigned char shared = 1;
    if (!write_all(s, &shared, 1)) return false;
    unsigned char init[24];
    if (!read_n(s, init, 24)) return false;
    g->width = be16(init);
    g->height = be16(init + 2);
    g->bytes_per_pixel = init[4] / 8;
    std::vector<char> name(be32(init + 20));
    return name.empty() || read_n(s, name.data(), name.size());
}

// Asks for the whole screen and reads raw rectangles until they cover it.
inline bool first_frame(int s, const Geometry &g) {
    unsigned char req[10] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    req[6] = static_cast<unsigned char>(g.width >> 8);
    req[7] = static_cast<unsigned char>(g.width);
    req[8] = static_cast<unsigned char>(g.height >> 8);
    req[9] = static_cast<unsigned char>(g.height);
    if (!write_all(s, req, sizeof req)) return false;
    long long covered = 0, want = static_cast<long long>(g.width) * g.height;
    std::vector<char> pixels;
    while (covered < want) {
        unsigned char head[4];
        if (!read_n(s, head, 4) || head[0] != 0) return false;
        int rects = be16(head + 2);
        for (int k = 0; k < rects; k++) {
            unsigned char r[12];
            if (!read_n(s, r, 12)) return false;
            int w = be16(r + 4), h = be16(r + 6);
            if (be32(r + 8) != 0) continue;   // pseudo-rectangles carry no pixels
            pixels.resize(static_cast<size_t>(w) * h * g.bytes_per_pixel);
            if (!read_n(s, pixels.data(), pixels.size())) return false;
            covered += static_cast<long long>(w) * h;
        }
    }
    return true;
}

}  // namespace bench
