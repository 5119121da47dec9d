// The TLS road against the plain one, on loopback with a 1920x1080x32
// mapped source and the tests' viewer: full raw frames per second through
// -ssl (the viewer behind the tests' TLS wrapper, or LibVNCClient speaking
// anonymous TLS itself) and without it, and, for scale, through a TLS road
// with no helper at all (the tests' wrapper on both sides of it), the time
// a new connection takes to finish its handshakes, the time from a new
// TLS connection to its first complete frame, a 16x16 change until the
// viewer shows it and the CPU ticks of an idle server with one viewer.
// Beside them, the helper's relay alone: whole frames from its channel into
// TLS, without the server's own pacing around them.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_viewer.h"
#include "ssl/settings.h"
#include "ssl/tls_internal.h"
#include "support/tls_relay.h"
#include "support/self_signed.h"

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

// A viewer that decrypts in its own process, as a real TLS viewer does:
// LibVNCClient (built with GnuTLS) takes anonymous TLS when the server
// offers nothing else.
bench::Server &anon_tls_server() {
    static bench::Server s({"-ssl", "TMP", "-vencrypt", "never"});
    return s;
}
void BM_FullFramesRawAnonTls(benchmark::State &state) {
    bench::measure_full_frames(state, anon_tls_server().port(), anon_tls_server().file(), "raw");
}
BENCHMARK(BM_FullFramesRawAnonTls)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// For scale, the same viewer over TLS with no helper on the way: the tests'
// wrapper in its server role in front of the plain server, so that the
// decrypting side is the same as on the -ssl road.
// The wrapper's certificate, in a directory removed at the end of the run.
struct PkiDir {
    std::string path;
    PkiDir() {
        char d[] = "/tmp/tavelo-bench-pki-XXXXXX";
        if (mkdtemp(d)) path = d;
    }
    ~PkiDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
};
TestPki &wrapper_pki() {
    static PkiDir dir;
    static TestPki pki = dir.path.empty() ? TestPki{} : make_test_pki(dir.path);
    return pki;
}
TlsRelay &tls_way_without_helper() {
    const TestPki &pki = wrapper_pki();
    static TlsRelay front(plain_server().port(), TlsRelay::Role::Server, pki.server_pem, pki.server_pem);
    static TlsRelay back(front.port());
    return back;
}
void BM_FullFramesRawTlsWithoutHelper(benchmark::State &state) {
    if (!wrapper_pki().ok) {
        state.SkipWithError("no certificate");
        return;
    }
    bench::measure_full_frames(state, tls_way_without_helper().port(), plain_server().file(), "raw");
}
BENCHMARK(BM_FullFramesRawTlsWithoutHelper)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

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

// A 16x16 change until the viewer shows it, after a random pause of 50 to
// 75 ms so that no median locks onto the server's turn.
void change_latency(benchmark::State &state, int port, const std::string &pixels) {
    bench::MappedFrame src(pixels);
    if (!src.ok()) {
        state.SkipWithError("no source");
        return;
    }
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> pause(0.0, 0.025);
    bench::measure_change_latency(state, port, src, [&](uint32_t) { return 0.05 + pause(random); });
}
void BM_ChangeLatencyPlain(benchmark::State &state) {
    change_latency(state, plain_server().port(), plain_server().file());
}
void BM_ChangeLatencyTls(benchmark::State &state) {
    change_latency(state, tls_way_in().port(), tls_server().file());
}
BENCHMARK(BM_ChangeLatencyPlain)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();
BENCHMARK(BM_ChangeLatencyTls)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();

long ticks(double seconds) {
    return std::lround(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The CPU seconds of the server's child processes (a TLS viewer's helper).
double children_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    double sum = 0;
    for (pid_t child; f >> child;) sum += bench::cpu_seconds(child);
    return sum;
}

// CPU clock ticks in 10 s with one viewer connected and nothing changing:
// the server's own, and beside them its TLS helpers'.
void idle_ticks(benchmark::State &state, int port, pid_t server) {
    bench::Viewer v(port);
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    for (auto _ : state) {
        v.pump_until([] { return false; }, 1.0);
        double own = bench::cpu_seconds(server), helpers = children_cpu_seconds(server);
        v.pump_until([] { return false; }, 10.0);
        state.counters["ticks_per_10s"] = static_cast<double>(ticks(bench::cpu_seconds(server) - own));
        state.counters["helper_ticks_per_10s"] =
            static_cast<double>(ticks(children_cpu_seconds(server) - helpers));
    }
}
void BM_IdleTicksPlain(benchmark::State &state) { idle_ticks(state, plain_server().port(), plain_server().pid()); }
void BM_IdleTicksTls(benchmark::State &state) { idle_ticks(state, tls_way_in().port(), tls_server().pid()); }
BENCHMARK(BM_IdleTicksPlain)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleTicksTls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();



// A key and self-signed certificate made in memory, for the relay alone.
SSL_CTX *relay_server_context() {
    static SSL_CTX *made = self_signed_server_context("bench");
    return made;
}

// The helper's relay in a child process, as accept_openssl makes it: its
// channel a socket pair with the same room, the viewer's side TCP on
// loopback. The benchmark writes whole 1920x1080x32 frames into the channel
// and times each until the last byte is decrypted on the viewer's side;
// helper_cpu_ms is the relay process's CPU time per frame.
void BM_RelayFramesIntoTls(benchmark::State &state) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    int room = 1 << 20;
    for (int fd : pair) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(ls, 1);
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen);
    SSL_CTX *server_ctx = relay_server_context();
    pid_t pid = fork();
    if (pid == 0) {
        int v = accept(ls, nullptr, nullptr);
        int one = 1;
        setsockopt(v, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        close(pair[0]);
        ssl = SSL_new(server_ctx);
        SSL_set_fd(ssl, v);
        if (SSL_accept(ssl) != 1) _exit(2);
        tls_conn::ssl_xfer(pair[1], v, v, 0, false);
        _exit(0);
    }
    close(pair[1]);
    close(ls);
    int t = bench::dial(ntohs(a.sin_port));
    if (t < 0) kill(pid, SIGKILL);
    SSL_CTX *client_ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_read_ahead(client_ctx, 1);
    SSL_CTX_set_default_read_buffer_len(client_ctx, 1 << 17);
    SSL *c = SSL_new(client_ctx);
    SSL_set_fd(c, t);
    const size_t frame = static_cast<size_t>(bench::W) * bench::H * 4;
    std::vector<char> src(frame, 7), dst(1 << 18);
    if (t < 0 || SSL_connect(c) != 1) {
        state.SkipWithError("no handshake");
    } else {
        double cpu0 = bench::cpu_seconds(pid);
        long frames = 0;
        for (auto _ : state) {
            std::thread writer([&] {
                for (size_t done = 0; done < frame;) {
                    ssize_t n = write(pair[0], src.data() + done, std::min<size_t>(frame - done, 4 << 20));
                    if (n <= 0) break;
                    done += static_cast<size_t>(n);
                }
            });
            size_t got = 0;
            while (got < frame) {
                int n = SSL_read(c, dst.data(), static_cast<int>(std::min(dst.size(), frame - got)));
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            writer.join();
            if (got < frame) {
                state.SkipWithError("frame lost");
                break;
            }
            frames++;
        }
        state.counters["helper_cpu_ms"] = 1000.0 * (bench::cpu_seconds(pid) - cpu0) / std::max(1L, frames);
        state.counters["MB/s"] =
            benchmark::Counter(static_cast<double>(frame) * static_cast<double>(frames) / 1e6,
                               benchmark::Counter::kIsRate);
    }
    // The channel's end ends the relay: its close notification, then its exit.
    close(pair[0]);
    char sink[4096];
    while (SSL_read(c, sink, sizeof sink) > 0) {
    }
    SSL_free(c);
    SSL_CTX_free(client_ctx);
    if (t >= 0) close(t);
    waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_RelayFramesIntoTls)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
