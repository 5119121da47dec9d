// End-to-end figures a user compares servers on: how long a viewer waits for
// the handshake and for its first complete frame. The real binary runs on a
// free loopback port; the viewer side is a plain socket speaking RFB 3.8.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "rfb_probe.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace bench;


Server &server() {
    static Server s;
    return s;
}

void BM_Handshake(benchmark::State &state) {
    for (auto _ : state) {
        int s = dial(server().port());
        Geometry g;
        if (s < 0 || !handshake(s, &g)) {
            state.SkipWithError("handshake failed");
            if (s >= 0) close(s);
            break;
        }
        close(s);
    }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_FirstFullFrame(benchmark::State &state) {
    for (auto _ : state) {
        int s = dial(server().port());
        Geometry g;
        if (s < 0 || !handshake(s, &g) || !first_frame(s, g)) {
            state.SkipWithError("no first frame");
            if (s >= 0) close(s);
            break;
        }
        state.counters["width"] = g.width;
        state.counters["height"] = g.height;
        close(s);
    }
}
BENCHMARK(BM_FirstFullFrame)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
