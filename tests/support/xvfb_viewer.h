// A real X display for the tests' real viewers: Xvfb with its screen in a
// file, and a program of the test's own (a viewer) that is always reaped.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/band_picture.h"
#include "support/files.h"
#include "support/process.h"

namespace x_display {

using band_picture::kH;
using band_picture::kW;
using band_picture::pixel_at;

// A program of the test's own, stopped and reaped when it goes.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
          const std::string &log) {
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char *> args;
            for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int k = 0; k < 100; k++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            usleep(20 * 1000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Xvfb with a black root and its screen in a file.
struct XServer {
    TempDir dir;
    std::string display;
    std::unique_ptr<Child> proc;
    XServer() {
        // The first display number nothing uses.
        for (int n = 150; n < 250 && display.empty(); n++) {
            if (path_exists("/tmp/.X11-unix/X" + std::to_string(n)) || path_exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            proc = std::make_unique<Child>(
                std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", "320x240x24", "-fbdir",
                                         dir.path(), "-nolisten", "tcp", "-br", "-noreset"},
                std::map<std::string, std::string>{}, dir.path() + "/xvfb.log");
            if (wait_until([&] { return path_exists("/tmp/.X11-unix/X" + std::to_string(n)); }, 10))
                display = ":" + std::to_string(n);
            else
                proc.reset();
        }
    }
    // Whether the picture is on the screen anywhere (a viewer window with
    // no window manager sits at the top left, the picture centred in it).
    // A 24-bit screen is stored as 32-bit pixels in the XWD file.
    bool shows_picture_somewhere() const {
        std::string f = slurp(dir.path() + "/Xvfb_screen0");
        if (f.size() < 100) return false;
        auto field = [&](int k) {
            uint32_t v;
            memcpy(&v, f.data() + 4 * k, 4);
            return ntohl(v);
        };
        const size_t off = field(0) + static_cast<size_t>(field(19)) * 12, stride = field(12);
        const int w = static_cast<int>(field(4)), h = static_cast<int>(field(5));
        if (field(11) != 32 || off + stride * h > f.size()) return false;
        auto at = [&](int x, int y) {
            uint32_t v;
            memcpy(&v, f.data() + off + stride * y + static_cast<size_t>(x) * 4, 4);
            return v & 0xffffff;
        };
        for (int oy = 0; oy + kH <= h; oy++)
            for (int ox = 0; ox + kW <= w; ox++) {
                bool all = true;
                for (int y : {0, 12, 30, 40, kH - 1})
                    for (int x : {0, 8, 24, 40, 56, kW - 1}) all = all && at(ox + x, oy + y) == pixel_at(x, y);
                if (all) return true;
            }
        return false;
    }
};

}  // namespace x_display
