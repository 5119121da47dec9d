// A window drag on the stand-in console at 1920x1080: an 800x600 window
// dragged by its title bar by (+400, +200) in 20 steps of 20 ms, seen by
// a LibVNCClient viewer (CopyRect and raw) on loopback. Per drag: the
// bytes of the rectangles the viewer received from the press until its
// picture equals the display, and the time from the release to that
// moment; with the outline and move CopyRect, and with -nowireframe
// (which polls the move as the window goes).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>

#include "bench_server.h"
#include "support/drag_viewer.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr int kX = 200, kY = 150, kDx = 400, kDy = 200, kSteps = 20;

class MotionServer {
public:
    explicit MotionServer(bool wireframe) {
        char dir[] = "/tmp/tavelo-motion-bench-XXXXXX";
        dir_ = mkdtemp(dir);
        std::ofstream(dir_ + "/commands") << "size 1920 1080\nnowindows\ndesktop\nwindow 7 0 " << kX << " " << kY
                                          << " 800 600 1 4080c0\n";
        port_ = bench::free_port();
        std::vector<std::string> args = {TAVELO_BINARY, "-rfbport", std::to_string(port_), "-forever",
                                         "-shared", "-nopw", "-q"};
        if (!wireframe) args.push_back("-nowireframe");
        for (const std::string &a : bench::bench_args()) args.push_back(a);
        proc_ = std::make_unique<bench::Child>(args, getenv("TAVELO_BENCH_LOG"),
                                               std::vector<std::string>{"TAVELO_STANDIN_DIR=" + dir_});
        bench::wait_listening(port_);
    }
    ~MotionServer() {
        if (px_) munmap(const_cast<uint32_t *>(px_), len_);
        proc_.reset();
        for (const char *f : {"commands", "pixels", "events", "state", "power", "pasteboard"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    int port() const { return port_; }
    const uint32_t *pixels() {
        if (!px_) {
            int fd = open((dir_ + "/pixels").c_str(), O_RDONLY);
            struct stat sb {};
            if (fd >= 0 && fstat(fd, &sb) == 0 && sb.st_size >= W * H * 4) {
                len_ = static_cast<size_t>(sb.st_size);
                void *a = mmap(nullptr, len_, PROT_READ, MAP_SHARED, fd, 0);
                if (a != MAP_FAILED) px_ = static_cast<const uint32_t *>(a);
            }
            if (fd >= 0) close(fd);
        }
        return px_;
    }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<bench::Child> proc_;
    const uint32_t *px_ = nullptr;
    size_t len_ = 0;
};

void BM_WindowDrag(benchmark::State &state) {
    const bool wireframe = state.range(0) != 0;
    MotionServer s(wireframe);
    DragViewer v(s.port());
    const uint32_t *display = s.pixels();
    if (!v.ok() || !display || !v.pump_until([&] { return v.equals(display); }, 20.0)) {
        state.SkipWithError("no viewer picture");
        return;
    }
    double bytes = 0, release_ms = 0, copies = 0;
    int drags = 0, sign = 1, x = kX, y = kY;
    for (auto _ : state) {
        const long bytes0 = v.bytes();
        const size_t copies0 = v.copies.size();
        const int gx = x + 300, gy = y + 10;
        v.pointer(gx, gy, 0);
        v.pump_for(0.05);
        v.pointer(gx, gy, 1);
        v.pump_for(0.02);
        for (int k = 1; k <= kSteps; k++) {
            v.pointer(gx + sign * kDx * k / kSteps, gy + sign * kDy * k / kSteps, 1);
            v.pump_for(0.02);
        }
        v.pointer(gx + sign * kDx, gy + sign * kDy, 0);
        const auto released = std::chrono::steady_clock::now();
        if (!v.pump_until([&] { return v.equals(display); }, 10.0)) {
            state.SkipWithError("picture not right after the drag");
            return;
        }
        release_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
        v.pump_for(0.3);  // whatever still comes belongs to this drag
        bytes += static_cast<double>(v.bytes() - bytes0);
        copies += static_cast<double>(v.copies.size() - copies0);
        drags++;
        x += sign * kDx;
        y += sign * kDy;
        sign = -sign;
    }
    state.counters["bytes_per_drag"] = bytes / drags;
    state.counters["release_to_picture_ms"] = release_ms / drags;
    state.counters["copyrects_per_drag"] = copies / drags;
}
BENCHMARK(BM_WindowDrag)->ArgName("wireframe")->Arg(1)->Arg(0)->Iterations(8)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
