// A one-colour picture in a mapped file that a test changes under the
// server: every change is a whole-screen update.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

struct SolidPicture {
    SolidPicture(int width, int height)
        : w(width), h(height), path(dir.file("fb.raw", std::string(static_cast<size_t>(w) * h * 4, '\0'))) {}
    void fill(uint32_t rgb) const {
        std::vector<uint32_t> px(static_cast<size_t>(w) * h, rgb);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.write(reinterpret_cast<const char *>(px.data()), static_cast<std::streamsize>(px.size() * 4));
    }
    // The -rawfb value that serves it.
    std::string rawfb() const { return "map:" + path + "@" + std::to_string(w) + "x" + std::to_string(h) + "x32"; }

    TempDir dir;
    int w, h;
    std::string path;
};
