// Many viewers on one server, each a LibVNCClient viewer on a thread of its
// own, and the time until every one of them shows one whole-screen change.
#pragma once

#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_viewer.h"
#include "support/server_messages.h"

namespace bench {

inline void quiet(const char *, ...) {}
inline void quiet_client_log() {
    rfbClientLog = quiet;
    rfbClientErr = quiet;
}

// One viewer on a thread of its own, as a real viewer is a process of its
// own: it keeps reading while the server writes to it, so a server that
// blocks on one viewer cannot stall the others through the benchmark.
class CrowdViewer {
public:
    explicit CrowdViewer(int port) : thread_([this, port] { run(port); }) {}
    ~CrowdViewer() {
        stop_ = true;
        thread_.join();
    }
    CrowdViewer(const CrowdViewer &) = delete;
    CrowdViewer &operator=(const CrowdViewer &) = delete;
    bool failed() const { return failed_; }
    void want(uint32_t colour) { target_ = colour; }
    bool shows_target() const { return shown_ == target_ && has_shown_; }

private:
    void run(int port) {
        rfbClient *cl = rfbGetClient(8, 3, 4);
        cl->serverHost = strdup("127.0.0.1");
        cl->serverPort = port;
        cl->appData.encodingsString = "raw";
        cl->appData.useRemoteCursor = TRUE;
        // A server that stops in the middle of a message must not leave the
        // viewer's thread blocked in a read for good.
        cl->readTimeout = 10;
        if (!rfbInitClient(cl, nullptr, nullptr)) {
            failed_ = true;
            return;
        }
        while (!stop_) {
            if (pump_server_message(cl, 5000) < 0) {
                failed_ = true;
                break;
            }
            uint32_t t = target_;
            if (!(has_shown_ && shown_ == t) && shows(cl, t)) {
                shown_ = t;
                has_shown_ = true;
            }
        }
        rfbClientCleanup(cl);
    }
    // Every pixel of the whole screen, so that "has the whole change" means
    // exactly that; three samples first keep the full check rare.
    static bool shows(rfbClient *cl, uint32_t v) {
        const auto *px = reinterpret_cast<const uint32_t *>(cl->frameBuffer);
        uint32_t want = (v >> 16 & 0xff) | (v & 0xff00) | (v & 0xff) << 16;
        const size_t n = static_cast<size_t>(W) * H;
        for (size_t s : {size_t{0}, n / 2, n - 1})
            if ((px[s] & 0xffffff) != want) return false;
        for (size_t k = 0; k < n; k++)
            if ((px[k] & 0xffffff) != want) return false;
        return true;
    }

    std::atomic<bool> stop_{false}, failed_{false}, has_shown_{false};
    std::atomic<uint32_t> target_{0}, shown_{0};
    std::thread thread_;
};

using Viewers = std::vector<std::unique_ptr<CrowdViewer>>;

// Waits until each viewer shows the colour; the seconds it took, or a
// negative value when one did not get there in time or was lost.
inline double until_all_show(Viewers &vs, uint32_t colour, double limit) {
    auto t0 = Clock::now();
    for (auto &v : vs) v->want(colour);
    for (;;) {
        bool all = true;
        for (auto &v : vs) {
            if (v->failed()) return -1;
            all = all && v->shows_target();
        }
        double dt = std::chrono::duration<double>(Clock::now() - t0).count();
        if (all) return dt;
        if (dt > limit) return -1;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// The time for n viewers to get one whole-screen change; -1 on failure.
inline double change_time(int port, Painter &src, int n, uint32_t *colour) {
    Viewers vs;
    for (int k = 0; k < n; k++) vs.push_back(std::make_unique<CrowdViewer>(port));
    // Everyone first has the current picture, so only the change is timed.
    if (until_all_show(vs, *colour, 60) < 0) return -1;
    *colour = (*colour + 0x0a0703) & 0xffffff;
    for (auto &v : vs) v->want(*colour);
    auto t0 = Clock::now();
    src.fill(*colour);
    if (until_all_show(vs, *colour, 60) < 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace bench
