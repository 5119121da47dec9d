// Small helpers the tests share for files the server writes and for
// waiting on them.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

// The whole file, or "" when it cannot be read.
inline std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Whether the path names anything, a dangling link included.
inline bool path_exists(const std::string &path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

// Polls cond every 50 ms for up to seconds; its last answer.
inline bool wait_until(const std::function<bool()> &cond, double seconds) {
    for (int k = 0; k < seconds * 20; k++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}
