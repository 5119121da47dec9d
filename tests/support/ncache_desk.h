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

struct CopySeen {
    int src_x, src_y, w, h, dest_x, dest_y;
    std::vector<uint32_t> dest;   // the destination's pixels right after the copy
    bool operator==(const CopySeen &o) const {
        return src_x == o.src_x && src_y == o.src_y && w == o.w && h == o.h && dest_x == o.dest_x &&
               dest_y == o.dest_y;
    }
};

// A viewer in the server's pixel format that asks for CopyRect first,
// records each copy and draws the cursor itself.
class CopyViewer {
public:
    explicit CopyViewer(int port, const char *encodings = "copyrect raw") {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl_ = rfbGetClient(8, 3, 4);
        cl_->format.redShift = 16;
        cl_->format.greenShift = 8;
        cl_->format.blueShift = 0;
        cl_->appData.encodingsString = encodings;
        cl_->appData.useRemoteCursor = TRUE;
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        rfbClientSetClientData(cl_, &tag(), this);
        cl_->GotCopyRect = [](rfbClient *c, int sx, int sy, int w, int h, int dx, int dy) {
            static_cast<CopyViewer *>(rfbClientGetClientData(c, &tag()))->copy(sx, sy, w, h, dx, dy);
        };
        cl_->GotFrameBufferUpdate = [](rfbClient *c, int, int, int w, int h) {
            static_cast<CopyViewer *>(rfbClientGetClientData(c, &tag()))->covered +=
                static_cast<long long>(w) * h;
        };
        cl_->FinishedFrameBufferUpdate = [](rfbClient *c) {
            static_cast<CopyViewer *>(rfbClientGetClientData(c, &tag()))->updates++;
        };
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~CopyViewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    CopyViewer(const CopyViewer &) = delete;
    CopyViewer &operator=(const CopyViewer &) = delete;
    bool ok() const { return cl_ != nullptr; }
    int width() const { return cl_->width; }
    int height() const { return cl_->height; }
    uint32_t at(int x, int y) const {
        return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[static_cast<size_t>(y) * cl_->width + x] &
               0xffffff;
    }
    void pointer(int x, int y, int mask) { SendPointerEvent(cl_, x, y, mask); }
    template <class Pred> bool pump_until(Pred p, double seconds) { return pump_server_until(cl_, p, seconds, 20000); }
    void pump(double seconds) { pump_server_for(cl_, seconds, 20000); }
    // Pixels of the visible band that differ from the picture.
    long wrong_pixels(const std::vector<uint32_t> &want, int W, int H) const {
        long n = 0;
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                if (at(x, y) != (want[static_cast<size_t>(y) * W + x] & 0xffffff)) n++;
        return n;
    }
    std::vector<CopySeen> copies;
    int updates = 0;          // complete framebuffer updates received
    long long covered = 0;    // pixels those updates carried
    // The whole framebuffer has been sent at least once.
    bool whole() const { return covered >= static_cast<long long>(width()) * height(); }

private:
    static int &tag() {
        static int t = 0xcace;
        return t;
    }
    static void quiet(const char *, ...) {}
    void copy(int sx, int sy, int w, int h, int dx, int dy) {
        auto *fb = reinterpret_cast<uint32_t *>(cl_->frameBuffer);
        std::vector<uint32_t> tmp(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; y++)
            memcpy(&tmp[static_cast<size_t>(y) * w], &fb[static_cast<size_t>(sy + y) * cl_->width + sx],
                   static_cast<size_t>(w) * 4);
        for (int y = 0; y < h; y++)
            memcpy(&fb[static_cast<size_t>(dy + y) * cl_->width + dx], &tmp[static_cast<size_t>(y) * w],
                   static_cast<size_t>(w) * 4);
        CopySeen seen{sx, sy, w, h, dx, dy, {}};
        for (uint32_t v : tmp) seen.dest.push_back(v & 0xffffff);
        copies.push_back(std::move(seen));
    }
    rfbClient *cl_ = nullptr;
};

}  // namespace ncdesk
