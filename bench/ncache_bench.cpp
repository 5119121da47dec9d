// The client-side cache on a scripted session: `tavelo` serving the
// stand-in console at 1920x1080, ten windows opened, raised, hidden, shown
// again and dragged in turn, one viewer behind a relay that counts what the
// server sends it. Bytes sent (in all and by kind of step) and the time
// until the viewer's picture is the display's after each step, with
// -ncache 10 and without, for a viewer asking for raw or for zrle; the
// wrong pixels left at the end (0 expected).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "bench_server.h"
#include "support/ncache_desk.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

// Carries one viewer's connection to the server and counts the bytes the
// server sends.
class CountingRelay {
public:
    explicit CountingRelay(int server_port) : server_port_(server_port) {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_, 1);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~CountingRelay() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    long long sent() const { return sent_; }

private:
    void run() {
        pollfd lp{listen_, POLLIN, 0};
        while (!stop_ && poll(&lp, 1, 100) <= 0) {
        }
        if (stop_) return;
        const int viewer = accept(listen_, nullptr, nullptr);
        const int server = bench::dial(server_port_);
        char buf[1 << 16];
        while (!stop_ && viewer >= 0 && server >= 0) {
            pollfd p[2] = {{viewer, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 100) <= 0) continue;
            if (p[0].revents) {
                ssize_t r = read(viewer, buf, sizeof buf);
                if (r <= 0 || !bench::write_all(server, buf, static_cast<size_t>(r))) break;
            }
            if (p[1].revents) {
                ssize_t r = read(server, buf, sizeof buf);
                if (r <= 0 || !bench::write_all(viewer, buf, static_cast<size_t>(r))) break;
                sent_ += r;
            }
        }
        if (viewer >= 0) close(viewer);
        if (server >= 0) close(server);
    }
    int server_port_, port_ = 0, listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long long> sent_{0};
    std::thread thread_;
};

struct Session {
    ncdesk::Desk desk{W, H};
    int port = bench::free_port();
    std::string log = desk.dir() + "/log";
    std::unique_ptr<bench::Child> proc;
    explicit Session(int ncache) {
        // NCACHE_BENCH_SERVER=path measures another build of the server.
        const char *server = getenv("NCACHE_BENCH_SERVER");
        std::vector<std::string> args = {server ? server : TAVELO_BINARY, "-rfbport", std::to_string(port), "-forever",
                                         "-nopw", "-listen", "127.0.0.1"};
        if (ncache) args.insert(args.end(), {"-ncache", std::to_string(ncache), "-debug_ncache"});
        proc = std::make_unique<bench::Child>(args, log.c_str(),
                                              std::vector<std::string>{"TAVELO_STANDIN_DIR=" + desk.dir()});
        bench::wait_listening(port, 10.0);
        for (int i = 0; i < 100 && !desk.map(); i++) usleep(50 * 1000);
    }
    ~Session() {
        // NCACHE_BENCH_LOG=path keeps the server's log of the last session.
        if (const char *keep = getenv("NCACHE_BENCH_LOG")) rename(log.c_str(), keep);
        else unlink(log.c_str());
    }
    size_t traces(const std::string &t) const {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string s = ss.str();
        size_t n = 0;
        for (size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) n++;
        return n;
    }
};

std::string hex(int id) {
    char b[16];
    snprintf(b, sizeof b, "0x%x", id);
    return b;
}

// What each kind of step cost, in bytes sent.
enum Kind { kFirst, kRaise, kHide, kShow, kDrag, kKinds };

void BM_NcacheWindowScript(benchmark::State &state) {
    long long kind_bytes[kKinds] = {};
    const int ncache = static_cast<int>(state.range(0));
    // zrle: what a viewer asks for by default, lossless (a viewer's tight
    // would pick JPEG for the patterned windows and never match exactly).
    const char *enc = state.range(1) ? "copyrect zrle hextile zlib raw" : "copyrect raw";
    const int drags = static_cast<int>(state.range(2));
    double settle_seconds = 0;
    long long bytes = 0;
    long wrong = -1;
    for (auto _ : state) {
        Session s(ncache);
        CountingRelay relay(s.port);
        ncdesk::CopyViewer v(relay.port(), enc);
        if (!v.ok()) {
            state.SkipWithError("no viewer");
            return;
        }
        v.pump(5.0);  // the cache's quiet time after a viewer connects
        // The first held read changes how the console is read; that is done
        // before the script so that its full-screen repaint is not counted.
        s.desk.command("fail readback\n");
        v.pump(0.5);
        s.desk.release();
        v.pump(1.0);
        const long long start_bytes = relay.sent();
        settle_seconds = 0;
        for (long long &b : kind_bytes) b = 0;
        // One step: the change with the screen reads held, the server's
        // handling (its trace, with the cache), the reads let go, and the
        // time until the viewer shows the display.
        auto step = [&](Kind kind, auto change, const std::string &trace) {
            const long long b0 = relay.sent();
            const size_t before = ncache && !trace.empty() ? s.traces(trace) : 0;
            const auto t0 = Clock::now();
            change();
            if (ncache && !trace.empty()) {
                v.pump_until([&] { return s.traces(trace) > before; }, 5.0);
            } else {
                v.pump(0.03);
            }
            s.desk.release();
            const std::vector<uint32_t> want = s.desk.picture();
            v.pump_until([&] { return v.wrong_pixels(want, W, H) == 0; }, 10.0);
            settle_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
            kind_bytes[kind] += relay.sent() - b0;
        };
        for (int k = 0; k < 10; k++) {
            const int id = 100 + k;
            const int x = 60 + 150 * k, y = 60 + 70 * k;
            step(kFirst, [&] { s.desk.open_window(id, x, y, 520, 380, 0x205080u + 0x101010u * k); },
                 "check_ncache: map " + hex(id) + " ");
            const long long b0 = relay.sent();
            v.pump(0.7);  // the delayed save of a new window
            kind_bytes[kFirst] += relay.sent() - b0;
            if (k > 0) step(kRaise, [&] { s.desk.raise(100 + k - 1); }, "check_ncache: raise " + hex(100 + k - 1) + " ");
            step(kHide, [&] { s.desk.hide(id); }, "check_ncache: unmap " + hex(id) + " ");
            step(kShow, [&] { s.desk.show(id); }, "check_ncache: map " + hex(id) + " ");
            if (drags == 1)
                for (int d = 1; d <= 5; d++) step(kDrag, [&] { s.desk.move(id, x + 16 * d, y + 8 * d); }, "");
            if (drags == 2) {
                // The viewer takes the title bar right of where the window
                // raised before lies, drags in five steps and lets go.
                const int gx = x + 450, gy = y + 10;
                step(
                    kDrag,
                    [&] {
                        v.pointer(gx, gy, 0);
                        v.pump(0.1);
                        v.pointer(gx, gy, 1);
                        v.pump(0.03);
                        for (int d = 1; d <= 5; d++) {
                            v.pointer(gx + 16 * d, gy + 8 * d, 1);
                            v.pump(0.04);
                        }
                        v.pump(0.2);
                        v.pointer(gx + 80, gy + 40, 0);
                    },
                    "");
            }
        }
        bytes = relay.sent() - start_bytes;
        v.pump(1.0);
        wrong = v.wrong_pixels(s.desk.picture(), W, H);
        state.SetIterationTime(settle_seconds);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["settle_s"] = settle_seconds;
    state.counters["wrong_px"] = static_cast<double>(wrong);
    static const char *const names[] = {"first_B", "raise_B", "hide_B", "show_B", "drag_B"};
    for (int k = 0; k < kKinds; k++) state.counters[names[k]] = static_cast<double>(kind_bytes[k]);
}
// drag: each window is also moved in five steps, by the console's script
// (1: the server sees only the changed pixels) or by the viewer dragging
// its title bar (2: the drag tracker sends the move and the cache's
// restore of what the window uncovered as CopyRects).
BENCHMARK(BM_NcacheWindowScript)
    ->ArgNames({"ncache", "zrle", "drag"})
    ->Args({10, 0, 2})
    ->Args({0, 0, 2})
    ->Args({10, 1, 2})
    ->Args({0, 1, 2})
    ->Args({10, 0, 1})
    ->Args({0, 0, 1})
    ->Args({10, 1, 1})
    ->Args({0, 1, 1})
    ->Args({10, 0, 0})
    ->Args({0, 0, 0})
    ->Args({10, 1, 0})
    ->Args({0, 1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
