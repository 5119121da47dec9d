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
#include "bench_viewer.h"
#include "viewer_crowd.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kViewers = 50;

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

bool settle_fds(pid_t pid, int target, double seconds) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        if (open_fds(pid) <= target) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void BM_FiftyViewersOneChange(benchmark::State &state) {
    bench::quiet_client_log();
    // Argument 1: link speeds given (-speeds lan), so no viewer's link is
    // probed; shows what the per-viewer probe costs.
    std::vector<std::string> extra;
    if (state.range(0)) extra = {"-speeds", "lan"};
    bench::Server srv(extra);
    bench::MappedFrame src(srv.file());
    if (!src.ok()) {
        state.SkipWithError("no source");
        return;
    }
    uint32_t colour = 0x203040;
    src.fill(colour);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Warm the server up once, so that the figures after do not count
    // buffers made for the first viewer ever.
    if (bench::change_time(srv.port(), src, 1, &colour) < 0) {
        state.SkipWithError("a single viewer did not get the change");
        return;
    }
    settle_fds(srv.pid(), 0, 0.5);
    int fds0 = open_fds(srv.pid());
    long rss0 = rss_kb(srv.pid());

    double one = 0, many = 0;
    for (auto _ : state) {
        std::vector<double> singles;
        for (int k = 0; k < 3; k++) singles.push_back(bench::change_time(srv.port(), src, 1, &colour));
        std::sort(singles.begin(), singles.end());
        one = singles[1];
        many = bench::change_time(srv.port(), src, kViewers, &colour);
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
