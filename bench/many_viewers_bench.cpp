// Many viewers on one server (a class watching one screen): 50 LibVNCClient
// viewers on one `tavelo -rawfb map:FILE@1920x1080x32`; the whole file is
// changed once and the time until the last viewer shows the whole change is
// compared with the same for one viewer. The server's open descriptors and
// resident memory are read before the viewers come and after they left.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>

#include "bench_server.h"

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

class Viewer {
public:
    explicit Viewer(int port) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl_ = rfbGetClient(8, 3, 4);
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        cl_->appData.encodingsString = "raw";
        cl_->appData.useRemoteCursor = TRUE;
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~Viewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    Viewer(const Viewer &) = delete;
    Viewer &operator=(const Viewer &) = delete;
    bool ok() const { return cl_ != nullptr && !lost_; }
    int fd() const { return cl_ ? cl_->sock : -1; }
    // Handles whatever has arrived, without waiting.
    void drain() {
        while (ok()) {
            int n = WaitForMessage(cl_, 0);
            if (n == 0) return;
            if (n < 0 || !HandleRFBServerMessage(cl_)) lost_ = true;
        }
    }
    // Every pixel of the whole screen, so that "has the whole change" means
    // exactly that; checked on rows of the changed colour only after a
    // sample says the change may be there.
    bool shows(uint32_t v) const {
        if (!cl_) return false;
        const auto *px = reinterpret_cast<const uint32_t *>(cl_->frameBuffer);
        uint32_t want = (v >> 16 & 0xff) | (v & 0xff00) | (v & 0xff) << 16;
        static const size_t samples[] = {0, static_cast<size_t>(W) * H / 2, static_cast<size_t>(W) * H - 1};
        for (size_t s : samples)
            if ((px[s] & 0xffffff) != want) return false;
        for (size_t k = 0; k < static_cast<size_t>(W) * H; k++)
            if ((px[k] & 0xffffff) != want) return false;
        return true;
    }

private:
    rfbClient *cl_ = nullptr;
    bool lost_ = false;
};

using Viewers = std::vector<std::unique_ptr<Viewer>>;

// Pumps all viewers until each shows the colour; the seconds it took, or a
// negative value when one did not get there in time or was lost.
double until_all_show(Viewers &vs, uint32_t colour, double limit) {
    auto t0 = Clock::now();
    std::vector<bool> done(vs.size(), false);
    size_t left = vs.size();
    std::vector<pollfd> fds;
    while (left) {
        if (std::chrono::duration<double>(Clock::now() - t0).count() > limit) return -1;
        fds.clear();
        std::vector<size_t> idx;
        for (size_t k = 0; k < vs.size(); k++) {
            if (done[k]) continue;
            if (!vs[k]->ok()) return -1;
            fds.push_back({vs[k]->fd(), POLLIN, 0});
            idx.push_back(k);
        }
        poll(fds.data(), fds.size(), 5);
        for (size_t j = 0; j < idx.size(); j++) {
            size_t k = idx[j];
            vs[k]->drain();
            if (vs[k]->shows(colour)) {
                done[k] = true;
                left--;
            }
        }
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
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
    for (int k = 0; k < n; k++) {
        vs.push_back(std::make_unique<Viewer>(srv.port()));
        if (!vs.back()->ok()) return -1;
    }
    // Everyone first has the current picture, so only the change is timed.
    if (until_all_show(vs, *colour, 60) < 0) return -1;
    *colour = (*colour + 0x0a0703) & 0xffffff;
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
    bench::Server srv;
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
BENCHMARK(BM_FiftyViewersOneChange)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
