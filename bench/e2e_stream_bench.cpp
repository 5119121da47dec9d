// End-to-end streaming figures with a LibVNCClient viewer on loopback against
// `tavelo -rawfb map:FILE@1920x1080x32`: full frames per second while a
// writer changes the whole file as fast as the viewer takes frames (raw and
// tight), the time from a small change in the file to its pixels reaching
// the viewer, and the server's CPU use while idle with one viewer.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_server.h"
#include "bench_viewer.h"

namespace {

using bench::Clock;
using bench::H;
using bench::W;

bench::Server &server() {
    static bench::Server s;
    return s;
}

void full_frames(benchmark::State &state, const char *encodings) {
    bench::MappedFrame src(server().file());
    bench::Viewer v(server().port(), encodings);
    if (!src.ok() || !v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    uint32_t colour = 0x102030;
    src.fill(colour);
    v.pump_until([&] { return v.shows(colour); }, 5.0);
    long frames = 0;
    for (auto _ : state) {
        colour = (colour + 0x050301) & 0xffffff;
        src.fill(colour);
        if (!v.pump_until([&] { return v.shows(colour); }, 5.0)) {
            state.SkipWithError("frame did not arrive");
            break;
        }
        frames++;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

void BM_FullFramesRaw(benchmark::State &state) { full_frames(state, "raw"); }
void BM_FullFramesTight(benchmark::State &state) { full_frames(state, "tight"); }
BENCHMARK(BM_FullFramesRaw)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FullFramesTight)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// A 16x16 square written into the file, timed until the viewer shows it.
void BM_ChangeLatency(benchmark::State &state) {
    bench::MappedFrame src(server().file());
    bench::Viewer v(server().port());
    if (!src.ok() || !v.ok()) {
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
        v.pump_until([] { return false; }, 0.05 + (colour % 5) * 0.011);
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
BENCHMARK(BM_ChangeLatency)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

double cpu_seconds(pid_t pid) {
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
void BM_IdleCpu(benchmark::State &state) {
    bench::Viewer v(server().port());
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    for (auto _ : state) {
        v.pump_until([] { return false; }, 0.5);
        double c0 = cpu_seconds(server().pid());
        auto t0 = Clock::now();
        v.pump_until([] { return false; }, 3.0);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["core_percent"] = 100.0 * (cpu_seconds(server().pid()) - c0) / wall;
    }
}
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
