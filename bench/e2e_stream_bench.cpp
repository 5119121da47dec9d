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


bench::Server &server() {
    static bench::Server s;
    return s;
}

void full_frames(benchmark::State &state, const char *encodings) {
    bench::measure_full_frames(state, server().port(), server().file(), encodings);
}

void BM_FullFramesRaw(benchmark::State &state) { full_frames(state, "raw"); }
void BM_FullFramesTight(benchmark::State &state) { full_frames(state, "tight"); }
BENCHMARK(BM_FullFramesRaw)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FullFramesTight)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_ChangeLatency(benchmark::State &state) {
    bench::measure_change_latency(state, server().port(), server().file());
}
BENCHMARK(BM_ChangeLatency)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

void BM_IdleCpu(benchmark::State &state) { bench::measure_idle_cpu(state, server().port(), server().pid()); }
BENCHMARK(BM_IdleCpu)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
