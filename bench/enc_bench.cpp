// Full raw frames per second through the -enc cipher tunnel (the viewer
// behind the tests' own tunnel peer) for a stream cipher of each kind,
// beside the plain road.
#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "bench_viewer.h"
#include "support/cipher_peer.h"

#include <map>
#include <memory>
#include <string>

namespace {

// Both ends of the tunnel use this one value: the server in its -enc option, the peer as its key.
const char kPassword[] = "bench-key-0123";

// Started on first use and kept until exit, so repeated calls of the benchmark share one server.
bench::Server &plain_server() {
    static bench::Server s;
    return s;
}

struct EncRoad {
    // Must stay declared before peer, whose constructor needs server.port(); destruction runs in
    // reverse, so the peer goes before the server is killed.
    bench::Server server;
    CipherPeer peer;
    // For "arc4" the server gets the option value "arc4:pw=bench-key-0123".
    EncRoad(const std::string &cipher, const std::string &evp)
        : server({"-enc", cipher + ":pw=" + kPassword}), peer(server.port(), config(evp)) {}
    static PeerCipher config(const std::string &evp) {
        PeerCipher p;
        p.evp = evp;
        p.key = kPassword;
        return p;
    }
};

// Keyed by cipher alone: evp counts only on the call that builds the road.
EncRoad &road(const std::string &cipher, const std::string &evp) {
    static std::map<std::string, std::unique_ptr<EncRoad>> roads;
    auto &r = roads[cipher];
    if (!r) r = std::make_unique<EncRoad>(cipher, evp);
    return *r;
}

void BM_FullFramesRawPlainRoad(benchmark::State &state) {
    bench::measure_full_frames(state, plain_server().port(), plain_server().file(), "raw");
}
void BM_FullFramesRawEncArc4(benchmark::State &state) {
    EncRoad &r = road("arc4", "RC4");
    // The viewer dials the peer, while frames are painted straight into the server's file.
    bench::measure_full_frames(state, r.peer.port(), r.server.file(), "raw");
}
void BM_FullFramesRawEncAesOfb(benchmark::State &state) {
    EncRoad &r = road("aesv2", "AES-128-OFB");
    bench::measure_full_frames(state, r.peer.port(), r.server.file(), "raw");
}
void BM_FullFramesRawEncBlowfish(benchmark::State &state) {
    EncRoad &r = road("blowfish", "BF-CFB");
    bench::measure_full_frames(state, r.peer.port(), r.server.file(), "raw");
}
// Real time, because the server's work is in another process.
BENCHMARK(BM_FullFramesRawPlainRoad)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FullFramesRawEncArc4)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FullFramesRawEncAesOfb)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FullFramesRawEncBlowfish)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
