// A scripted desktop on the stand-in console for the client-side cache
// tests and benchmark: windows opened, hidden, shown, raised and moved
// through the console's control lines (the stand-in draws them), the
// display memory read back, and a viewer that takes CopyRect and records
// every copy it is sent.
//
// Each step holds the server's screen reads off while the window list and
// the pixels change together, and lets them go once the server has handled
// the change: a window server reports a window before its pixels reach
// the screen memory the server polls.
#pragma once

#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/server_messages.h"
#include "support/drag_viewer.h"

namespace ncdesk {

struct Win {
    int id, x, y, w, h;
    bool shown;
};

class Desk {
public:
    Desk(int w, int h) : W(w), H(h) {
        char tmpl[] = "/tmp/tavelo-ncache-XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "";
        std::ofstream(commands()) << "size " << W << " " << H << "\nnowindows\n";
    }
    ~Desk() {
        if (px_) munmap(px_, len_);
        for (const char *f : {"commands", "pixels", "events", "state", "power", "pasteboard"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    Desk(const Desk &) = delete;
    Desk &operator=(const Desk &) = delete;

    const std::string &dir() const { return dir_; }
    std::string commands() const { return dir_ + "/commands"; }
    // Lines appended in one write, so that the console applies them together.
    void command(const std::string &lines) const {
        std::ofstream f(commands(), std::ios::app);
        f << lines;
    }
    // Maps the display memory the server made; false when it is not there.
    bool map() {
        int fd = open((dir_ + "/pixels").c_str(), O_RDWR);
        struct stat sb {};
        const size_t need = static_cast<size_t>(W) * H * 4;
        if (fd >= 0 && fstat(fd, &sb) == 0 && static_cast<size_t>(sb.st_size) >= need) {
            void *a = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (a != MAP_FAILED) px_ = static_cast<uint32_t *>(a), len_ = need;
        }
        if (fd >= 0) close(fd);
        return px_ != nullptr;
    }
    uint32_t at(int x, int y) const { return px_ ? px_[static_cast<size_t>(y) * W + x] & 0xffffff : 0; }
    // The display memory as it is now.
    std::vector<uint32_t> picture() const {
        std::vector<uint32_t> out(static_cast<size_t>(W) * H, 0);
        if (px_)
            for (size_t k = 0; k < out.size(); k++) out[k] = px_[k] & 0xffffff;
        return out;
    }

    // Window changes, each with the screen reads held off; release() lets
    // the reads go again.
    void open_window(int id, int x, int y, int w, int h, uint32_t rgb) {
        drop(id);
        wins_.insert(wins_.begin(), {id, x, y, w, h, true});
        char c[16];
        snprintf(c, sizeof c, "%06x", rgb & 0xffffff);
        held("window " + std::to_string(id) + " 0 " + std::to_string(x) + " " + std::to_string(y) + " " +
             std::to_string(w) + " " + std::to_string(h) + " 1 " + c);
    }
    void hide(int id) {
        if (Win *w = find(id)) w->shown = false;
        held("unmap " + std::to_string(id));
    }
    void show(int id) {
        if (Win *w = find(id)) w->shown = true;
        held("map " + std::to_string(id));
    }
    void raise(int id) { held("raise " + std::to_string(id)); }
    void lower(int id) { held("lower " + std::to_string(id)); }
    void move(int id, int x, int y) {
        if (Win *w = find(id)) w->x = x, w->y = y;
        held("move " + std::to_string(id) + " " + std::to_string(x) + " " + std::to_string(y));
    }
    void close(int id) {
        drop(id);
        held("destroy " + std::to_string(id));
    }
    void release() const { command("fail readback 0\n"); }
    const Win *find_const(int id) const {
        for (const Win &w : wins_)
            if (w.id == id) return &w;
        return nullptr;
    }

    const int W, H;

private:
    void held(const std::string &line) const { command("fail readback\n" + line + "\n"); }
    Win *find(int id) {
        for (Win &w : wins_)
            if (w.id == id) return &w;
        return nullptr;
    }
    void drop(int id) {
        wins_.erase(std::remove_if(wins_.begin(), wins_.end(), [&](const Win &w) { return w.id == id; }),
                    wins_.end());
    }
    std::string dir_;
    uint32_t *px_ = nullptr;
    size_t len_ = 0;
    std::vector<Win> wins_;
};

// The drag viewer serves the cache's tests too: it asks for CopyRect first,
// records each copy with its destination pixels, and draws the cursor itself.
using CopySeen = SeenCopy;
using CopyViewer = DragViewer;

}  // namespace ncdesk
