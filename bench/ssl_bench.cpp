// The TLS road against the plain one, on loopback with a 1920x1080x32
// mapped source and the tests' viewer: full raw frames per second through
// -ssl (the viewer behind the tests' TLS wrapper) and without it, the time
// a new connection takes to finish its handshakes, and the time from a new
// TLS connection to its first complete frame.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_server.h"
#include "bench_viewer.h"
#include "support/tls_relay.h"

namespace {

bench::Server &plain_server() {
    static bench::Server s;
    return s;
}

bench::Server &tls_server() {
    static bench::Server s({"-ssl", "TMP", "-sslonly"});
    return s;
}

TlsRelay &tls_way_in() {
    static TlsRelay r(tls_server().port());
    return r;
}

void BM_FullFramesRawPlain(benchmark::State &state) {
    bench::measure_full_frames(state, plain_server().port(), plain_server().file(), "raw");
}
void BM_FullFramesRawTls(benchmark::State &state) {
    bench::measure_full_frames(state, tls_way_in().port(), tls_server().file(), "raw");
}
BENCHMARK(BM_FullFramesRawPlain)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FullFramesRawTls)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// A new viewer: TCP (and TLS) handshakes, the helper's start and proof,
// the RFB handshake and one whole 1920x1080 frame; the plain road beside it.
void first_frame(benchmark::State &state, int port) {
    for (auto _ : state) {
        // The server takes one new connection per listening socket every
        // half second: apart by more, each viewer is a new viewer.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        auto t0 = bench::Clock::now();
        bench::Viewer v(port);
        auto whole = [&] {
            long area = 0;
            for (const UpdateRect &r : v.rects) area += static_cast<long>(r.w) * r.h;
            return area >= static_cast<long>(bench::W) * bench::H;
        };
        if (!v.ok() || !v.pump_until(whole, 5.0)) {
            state.SkipWithError("no first frame");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(bench::Clock::now() - t0).count());
    }
}
// The handshakes alone: TCP (and TLS) and the helper's proof, then the RFB
// handshake up to the server's init message.
void handshake(benchmark::State &state, int port) {
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        auto t0 = bench::Clock::now();
        bench::Viewer v(port);
        double took = std::chrono::duration<double>(bench::Clock::now() - t0).count();
        if (!v.ok()) {
            state.SkipWithError("no handshake");
            break;
        }
        state.SetIterationTime(took);
    }
}
void BM_HandshakePlain(benchmark::State &state) { handshake(state, plain_server().port()); }
void BM_HandshakeTls(benchmark::State &state) { handshake(state, tls_way_in().port()); }
BENCHMARK(BM_HandshakePlain)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_HandshakeTls)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

void BM_FirstFramePlain(benchmark::State &state) { first_frame(state, plain_server().port()); }
void BM_FirstFrameTls(benchmark::State &state) { first_frame(state, tls_way_in().port()); }
BENCHMARK(BM_FirstFramePlain)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_FirstFrameTls)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace
