// Many viewers on one server (a class watching one screen): 50 LibVNCClient
// viewers on one `tavelo -rawfb map:FILE@1920x1080x32`; the whole file is
// changed once and the time until the last viewer shows the whole change is
// compared with the same for one viewer. The server's open descriptors and
// resident memory are read before the viewers come and after they left.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench_server.h"
#include "support/server_messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;
constexpr int kViewers = 50;

void quiet(const char *, ...) {}

class Source {
public:
    explicit Source(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR);
        px_ = static_cast<uint32_t *>(mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    ~Source() {
        if (px_ != MAP_FAILED) munmap(px_, size());
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return px_ != MAP_FAILED; }
    static size_t size() { return static_cast<size_t>(W) * H * 4; }
    void fill(uint32_t v) { std::fill(px_, px_ + static_cast<size_t>(W) * H, v); }

private:
    int fd_ = -1;
    uint32_t *px_ = static_cast<uint32_t *>(MAP_FAILED);
};

// One viewer on a thread of its own, as a real viewer is a process of its
// own: it keeps reading while the server writes to it, so a server that
// blocks on one viewer cannot stall the others through the benchmark.
class Viewer {
public:
    explicit Viewer(int port) : thread_([this, port] { run(port); }) {}
    ~Viewer() {
        stop_ = true;
        thread_.join();
    }
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;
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

using Viewers = std::vector<std::unique_ptr<Viewer>>;

// Waits until each viewer shows the colour; the seconds it took, or a
// negative value when one did not get there in time or was lost.
double until_all_show(Viewers &vs, uint32_t colour, double limit) {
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

int open_fds(pid_t pid) {
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The time for n viewers to get one whole-screen change; -1 on failure.
double change_time(bench::Server &srv, Source &src, int n, uint32_t *colour) {
    Viewers vs;
    for (int k = 0; k < n; k++) vs.push_back(std::make_unique<Viewer>(srv.port()));
    // Everyone first has the current picture, so only the change is timed.
    if (until_all_show(vs, *colour, 60) < 0) return -1;
    *colour = (*colour + 0x0a0703) & 0xffffff;
    for (auto &v : vs) v->want(*colour);
    auto t0 = Clock::now();
    src.fill(*colour);
    if (until_all_show(vs, *colour, 60) < 0) return -1;
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool settle_fds(pid_t pid, int target, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (open_fds(pid) <= target) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void BM_FiftyViewersOneChange(benchmark::State &state) {
    rfbClientLog = quiet;
    rfbClientErr = quiet;
    // Argument 1: link speeds given (-speeds lan), so no viewer's link is
    // probed; shows what the per-viewer probe costs.
    std::vector<std::string> extra;
    if (state.range(0)) extra = {"-speeds", "lan"};
    bench::Server srv(extra);
    Source src(srv.file());
    if (!src.ok()) {
        state.SkipWithError("no source");
        return;
    }
    uint32_t colour = 0x203040;
    src.fill(colour);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Warm the server up once, so that the figures after do not count
    // buffers made for the first viewer ever.
    if (change_time(srv, src, 1, &colour) < 0) {
        state.SkipWithError("a single viewer did not get the change");
        return;
    }
    settle_fds(srv.pid(), 0, 0.5);
    int fds0 = open_fds(srv.pid());
    long rss0 = rss_kb(srv.pid());

    double one = 0, many = 0;
    for (auto _ : state) {
        std::vector<double> singles;
        for (int k = 0; k < 3; k++) singles.push_back(change_time(srv, src, 1, &colour));
        std::sort(singles.begin(), singles.end());
        one = singles[1];
        many = change_time(srv, src, kViewers, &colour);
        if (one <= 0 || many <= 0) {
            state.SkipWithError("a viewer did not get the change");
            return;
        }
    }
    settle_fds(srv.pid(), fds0, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    state.counters["one_viewer_ms"] = one * 1000;
    state.counters["fifty_viewers_ms"] = many * 1000;
    state.counters["ratio"] = many / one;
    state.counters["fds_before"] = fds0;
    state.counters["fds_after"] = open_fds(srv.pid());
    state.counters["rss_kb_before"] = static_cast<double>(rss0);
    state.counters["rss_kb_after"] = static_cast<double>(rss_kb(srv.pid()));
}
BENCHMARK(BM_FiftyViewersOneChange)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
