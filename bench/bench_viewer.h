// A 1920x1080x32 frame in a shared file and a viewer that keeps the
// server's own pixel format, for the end-to-end benchmarks.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <rfb/rfbclient.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "support/live_viewer.h"

namespace bench {

constexpr int W = 1920, H = 1080;
using Clock = std::chrono::steady_clock;

// Whatever changes the screen a server serves: its memory written
// directly, or an X client drawing on it. Each call returns once the change
// is in the screen.
class Painter {
public:
    virtual ~Painter() = default;
    virtual void fill(uint32_t rgb) = 0;
    virtual void square(int x0, int y0, int n, uint32_t rgb) = 0;
};

// The frame memory, written through its own shared mapping.
class MappedFrame : public Painter {
public:
    explicit MappedFrame(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR);
        struct stat sb {};
        if (fd_ >= 0 && fstat(fd_, &sb) == 0 && static_cast<size_t>(sb.st_size) >= size())
            px_ = static_cast<uint32_t *>(mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    ~MappedFrame() {
        if (px_ != MAP_FAILED) munmap(px_, size());
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return px_ != MAP_FAILED; }
    static size_t size() { return static_cast<size_t>(W) * H * 4; }
    void fill(uint32_t v) override { std::fill(px_, px_ + static_cast<size_t>(W) * H, v); }
    void square(int x0, int y0, int n, uint32_t v) override {
        for (int y = y0; y < y0 + n; y++)
            for (int x = x0; x < x0 + n; x++) px_[static_cast<size_t>(y) * W + x] = v;
    }

private:
    int fd_ = -1;
    uint32_t *px_ = static_cast<uint32_t *>(MAP_FAILED);
};

// The test viewer at the benchmark's frame size, taking cursor shapes so
// that the server draws no cursor into the picture.
class Viewer : public LiveViewer {
public:
    explicit Viewer(int port, const char *encodings = "raw") : LiveViewer(port, true, encodings) {}
    bool ok() const { return LiveViewer::ok() && width() == W; }
    template <class Pred> bool pump_until(Pred pred, double seconds) {
        return LiveViewer::pump_until(pred, seconds, 2000);
    }
    // Away from the top left corner, where the server draws its cursor for
    // a viewer that takes no cursor shapes.
    bool shows(uint32_t v) const {
        static const int xs[] = {64, W / 2, W - 1}, ys[] = {64, H / 2, H - 1};
        for (int y : ys)
            for (int x : xs)
                if (at(x, y) != v) return false;
        return true;
    }
};

// Full frames per second: the whole frame changes as fast as the viewer
// takes frames.
inline void measure_full_frames(benchmark::State &state, int port, Painter &src,
                                const char *encodings = "raw") {
    bench::Viewer v(port, encodings);
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    uint32_t colour = 0x102030;
    src.fill(colour);
    v.pump_until([&] { return v.shows(colour); }, 5.0);
    long frames = 0;
    const size_t rects_before = v.rects.size();
    auto t0 = Clock::now();
    for (auto _ : state) {
        colour = (colour + 0x050301) & 0xffffff;
        src.fill(colour);
        if (!v.pump_until([&] { return v.shows(colour); }, 5.0)) {
            state.SkipWithError("frame did not arrive");
            break;
        }
        frames++;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["fps"] = seconds > 0 ? static_cast<double>(frames) / seconds : 0;
    // More than one rectangle a frame: the server caught the screen while
    // it was being drawn and sent the frame in parts.
    if (frames > 0) state.counters["rects_per_frame"] = static_cast<double>(v.rects.size() - rects_before) / frames;
}

inline void measure_full_frames(benchmark::State &state, int port, const std::string &pixels,
                                const char *encodings = "raw") {
    bench::MappedFrame src(pixels);
    if (!src.ok()) {
        state.SkipWithError("no source");
        return;
    }
    measure_full_frames(state, port, src, encodings);
}


// How long to let the server settle before the next latency sample, given
// the sample's number.
using SettleTime = std::function<double(uint32_t)>;

// A 16x16 square written into the frame, timed until the viewer shows it.
inline void measure_change_latency(benchmark::State &state, int port, Painter &src,
                                   const SettleTime &settle) {
    bench::Viewer v(port);
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    src.fill(0);
    v.pump_until([&] { return v.shows(0); }, 5.0);
    std::vector<double> ms;
    uint32_t colour = 1;
    for (auto _ : state) {
        state.PauseTiming();
        // let the server settle into its idle pace first
        v.pump_until([] { return false; }, settle(colour));
        state.ResumeTiming();
        int x = static_cast<int>((colour * 397) % (W - 16)), y = static_cast<int>((colour * 211) % (H - 16));
        colour = (colour * 2654435761u + 1) & 0xffffff;
        if (!colour) colour = 1;
        auto t0 = Clock::now();
        src.square(x, y, 16, colour);
        if (!v.pump_until([&] { return v.at(x + 8, y + 8) == colour; }, 5.0)) {
            state.SkipWithError("change did not arrive");
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

inline void measure_change_latency(benchmark::State &state, int port, const std::string &pixels) {
    bench::MappedFrame src(pixels);
    if (!src.ok()) {
        state.SkipWithError("no source");
        return;
    }
    measure_change_latency(state, port, src, [](uint32_t k) { return 0.05 + (k % 5) * 0.011; });
}

inline double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream in(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int k = 3; k <= 15 && in >> field; k++) {
        if (k == 14) utime = std::stol(field);
        if (k == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}


// CPU share of one core used by the server with one idle viewer connected.
// A running count of work the server's process does on behalf of something
// else (the simulated console's window server): CPU seconds spent so far
// and the monotonic-clock time of that count, or nothing when unknown.
struct OutsideWork {
    double cpu_seconds = 0, at = 0;
};
using OutsideClock = std::function<std::optional<OutsideWork>()>;

// Idle CPU with one viewer connected, in percent of one core. When the
// process also does outside work, that share is reported apart and
// server_percent is what is left for the server itself.
inline void measure_idle_cpu(benchmark::State &state, int port, pid_t pid,
                             const OutsideClock &outside = nullptr) {
    bench::Viewer v(port);
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    for (auto _ : state) {
        v.pump_until([] { return false; }, 0.5);
        double c0 = cpu_seconds(pid);
        auto o0 = outside ? outside() : std::nullopt;
        auto t0 = Clock::now();
        // Long enough that the clock ticks of the process's CPU count
        // (10 ms each) move the figure by a tenth of a percent at most.
        v.pump_until([] { return false; }, 10.0);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double core = 100.0 * (cpu_seconds(pid) - c0) / wall;
        auto o1 = outside ? outside() : std::nullopt;
        state.counters["core_percent"] = core;
        if (o0 && o1 && o1->at > o0->at) {
            double share = 100.0 * (o1->cpu_seconds - o0->cpu_seconds) / (o1->at - o0->at);
            state.counters["outside_percent"] = share;
            state.counters["server_percent"] = core - share;
        }
    }
}

}  // namespace bench
