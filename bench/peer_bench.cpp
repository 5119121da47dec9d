// Side by side with TigerVNC's x0vncserver, the server users compare us
// with: one Xvfb 1920x1080 screen, x0vncserver on the display and tavelo on
// the screen's file (-rawfb map:), at our defaults and with the fast set-up
// for a local link. The screen is changed through X, so that the peer's
// damage reports see each change as ours see the file change. Every figure
// of ours carries its ratio to the peer's as x_peer_<counter>.
//
// Runs only where Xvfb and x0vncserver are installed.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_server.h"
#include "bench_viewer.h"
#include "rfb_probe.h"
#include "viewer_crowd.h"

namespace {

using bench::Clock;
using bench::H;
using bench::W;

const char *const kXvfb = "/usr/bin/Xvfb";
// The peer's server binary; x0vncserver itself is a wrapper script that
// would stand between us and the process whose CPU we count.
const char *const kPeerBinaries[] = {"/usr/bin/X0tigervnc", "/usr/bin/x0vncserver"};

const char *peer_binary() {
    for (const char *p : kPeerBinaries)
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

// Xvfb with its screen in a file, and an X client that draws on it.
class XScreen : public bench::Painter {
public:
    XScreen() {
        char dir[] = "/tmp/tavelo-peer-bench-XXXXXX";
        dir_ = mkdtemp(dir);
        int fds[2];
        if (pipe(fds) != 0) return;
        // Xvfb writes its display number to the descriptor once it is ready.
        proc_ = std::make_unique<bench::Child>(std::vector<std::string>{
            kXvfb, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
            "-fbdir", dir_, "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        display_ = ":" + number;
        dpy_ = XOpenDisplay(display_.c_str());
        if (!dpy_) return;
        Window root = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root, 0, nullptr);
        // Xvfb draws its cursor into the screen memory that we serve; an
        // empty cursor keeps the picture the same for both servers.
        Pixmap blank = XCreatePixmap(dpy_, root, 1, 1, 1);
        XColor black{};
        Cursor none = XCreatePixmapCursor(dpy_, blank, blank, &black, &black, 0, 0);
        XDefineCursor(dpy_, root, none);
        XFreePixmap(dpy_, blank);
        XSync(dpy_, False);
    }
    ~XScreen() override {
        if (dpy_) {
            XFreeGC(dpy_, gc_);
            XCloseDisplay(dpy_);
        }
        proc_.reset();
        unlink(screen_file().c_str());
        rmdir(dir_.c_str());
    }
    bool ok() const { return dpy_ != nullptr && offset() > 0; }
    const std::string &display() const { return display_; }
    std::string screen_file() const { return dir_ + "/Xvfb_screen0"; }
    // Where the pixels start in the screen file: after the XWD header and
    // its colour table.
    long offset() const {
        std::ifstream in(screen_file(), std::ios::binary);
        unsigned char head[100];
        if (!in.read(reinterpret_cast<char *>(head), sizeof head)) return -1;
        auto field = [&](int k) { return static_cast<long>(bench::be32(head + 4 * k)); };
        const long header_size = field(0), colours = field(19);
        return header_size + colours * 12;
    }
    void fill(uint32_t rgb) override { square_of(0, 0, W, H, rgb); }
    void square(int x0, int y0, int n, uint32_t rgb) override { square_of(x0, y0, n, n, rgb); }

private:
    void square_of(int x, int y, int w, int h, uint32_t rgb) {
        XSetForeground(dpy_, gc_, rgb);
        XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc_, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
        XSync(dpy_, False);
    }

    std::string dir_, display_;
    std::unique_ptr<bench::Child> proc_;
    Display *dpy_ = nullptr;
    GC gc_{};
};

XScreen &screen() {
    static XScreen s;
    return s;
}

// The servers compared, in the order they run: the peer first, so that
// each of ours can be given as a ratio to it.
struct Contender {
    const char *name;
    bool peer;
    std::vector<std::string> options;   // ours: added to the common words
};
const Contender kContenders[] = {
    {"x0vncserver", true, {}},
    {"tavelo_defaults", false, {}},
    {"tavelo_fast", false, {"-threads", "-defer", "0", "-wait", "5"}},
};

std::vector<std::string> command_for(const Contender &c, int port) {
    if (c.peer)
        return {peer_binary(), "-display", screen().display(), "-rfbport", std::to_string(port),
                "-SecurityTypes", "None", "-localhost", "-AlwaysShared",
                // Fifty viewers arriving at once would otherwise be taken
                // for a password-guessing host and turned away.
                "-UseBlacklist=0"};
    std::vector<std::string> args = {
        bench::server_binary(), "-rawfb",
        "map:" + screen().screen_file() + "@1920x1080x32+" + std::to_string(screen().offset()),
        "-rfbport", std::to_string(port), "-localhost", "-forever", "-shared", "-nopw", "-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (auto &w : bench::bench_args()) args.push_back(w);
    return args;
}

// One server at a time runs, so that no other poller takes the CPU from
// the one being measured.
class Running {
public:
    bool serve(const Contender &c) {
        if (current_ == &c && proc_) return true;
        proc_.reset();
        current_ = &c;
        port_ = bench::free_port();
        proc_ = std::make_unique<bench::Child>(command_for(c, port_), getenv("TAVELO_BENCH_LOG"));
        if (!bench::wait_listening(port_, 10)) {
            proc_.reset();
            return false;
        }
        // Let the start-up probes and the first polls pass before timing.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
    }
    int port() const { return port_; }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }

private:
    const Contender *current_ = nullptr;
    std::unique_ptr<bench::Child> proc_;
    int port_ = 0;
};

Running &running() {
    static Running r;
    return r;
}

// The peer's figures, to give ours as ratios.
std::map<std::string, double> &peer_figures() {
    static std::map<std::string, double> f;
    return f;
}

void record(benchmark::State &state, const Contender &c, const std::string &figure,
            const std::string &counter, double value) {
    state.counters[counter] = value;
    std::string key = figure + "/" + counter;
    if (c.peer) {
        peer_figures()[key] = value;
        return;
    }
    auto it = peer_figures().find(key);
    if (it != peer_figures().end() && it->second > 0) state.counters["x_peer_" + counter] = value / it->second;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each figure as the servers are compared on it; the counters named are
// the ones given as ratios.
void full_frames(benchmark::State &state, const Contender &c, const std::string &figure,
                 const char *encodings) {
    bench::measure_full_frames(state, running().port(), screen(), encodings);
    if (state.counters.count("fps")) record(state, c, figure, "fps", state.counters["fps"]);
}

void change_latency(benchmark::State &state, const Contender &c, const std::string &figure) {
    // A random wait before each sample, so that no median locks onto a
    // poller's cycle.
    std::mt19937 random(12345);
    std::uniform_real_distribution<double> wait(0.0, 0.025);
    bench::measure_change_latency(state, running().port(), screen(),
                                  [&](uint32_t) { return 0.05 + wait(random); });
    for (const char *k : {"median_ms", "p90_ms"})
        if (state.counters.count(k)) record(state, c, figure, k, state.counters[k]);
}

long cpu_ticks(pid_t pid) {
    return std::lround(bench::cpu_seconds(pid) * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

void idle_ticks(benchmark::State &state, const Contender &c, const std::string &figure) {
    bench::Viewer v(running().port());
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    for (auto _ : state) {
        v.pump_until([] { return false; }, 1.0);
        long t0 = cpu_ticks(running().pid());
        v.pump_until([] { return false; }, 10.0);
        record(state, c, figure, "ticks_per_10s", static_cast<double>(cpu_ticks(running().pid()) - t0));
    }
}

void many_viewers(benchmark::State &state, const Contender &c, const std::string &figure, int n) {
    bench::quiet_client_log();
    uint32_t colour = 0x203040;
    screen().fill(colour);
    for (auto _ : state) {
        double one = bench::change_time(running().port(), screen(), 1, &colour);
        double many = bench::change_time(running().port(), screen(), n, &colour);
        if (one <= 0 || many <= 0) {
            state.SkipWithError("a viewer did not get the change");
            return;
        }
        record(state, c, figure, "one_viewer_ms", one * 1000);
        record(state, c, figure, "last_viewer_ms", many * 1000);
        state.counters["x_one_viewer"] = many / one;
    }
}

void connect_times(benchmark::State &state, const Contender &c, const std::string &figure) {
    std::vector<double> hand, first;
    for (auto _ : state) {
        auto t0 = Clock::now();
        int s = bench::dial(running().port());
        bench::Geometry g;
        if (s < 0 || !bench::handshake(s, &g)) {
            state.SkipWithError("handshake failed");
            if (s >= 0) close(s);
            return;
        }
        auto t1 = Clock::now();
        bool framed = bench::first_frame(s, g);
        auto t2 = Clock::now();
        close(s);
        if (!framed) {
            state.SkipWithError("no first frame");
            return;
        }
        hand.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        first.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    record(state, c, figure + "/handshake", "handshake_ms", median(hand));
    record(state, c, figure + "/first", "first_frame_ms", median(first));
}

struct Figure {
    const char *name;
    std::function<void(benchmark::State &, const Contender &, const std::string &)> run;
    std::function<void(benchmark::internal::Benchmark *)> shape;
};

const std::vector<Figure> &figures() {
    static const std::vector<Figure> f = {
        {"full_frames_raw", [](auto &s, auto &c, auto &n) { full_frames(s, c, n, "raw"); },
         [](auto *b) { b->MinTime(3.0); }},
        {"full_frames_tight", [](auto &s, auto &c, auto &n) { full_frames(s, c, n, "tight"); },
         [](auto *b) { b->MinTime(3.0); }},
        {"full_frames_zrle", [](auto &s, auto &c, auto &n) { full_frames(s, c, n, "zrle"); },
         [](auto *b) { b->MinTime(3.0); }},
        {"change_16x16", change_latency, [](auto *b) { b->Iterations(60); }},
        {"idle", idle_ticks, [](auto *b) { b->Iterations(1); }},
        {"viewers_10", [](auto &s, auto &c, auto &n) { many_viewers(s, c, n, 10); },
         [](auto *b) { b->Iterations(1); }},
        {"viewers_50", [](auto &s, auto &c, auto &n) { many_viewers(s, c, n, 50); },
         [](auto *b) { b->Iterations(1); }},
        {"connect", connect_times, [](auto *b) { b->Iterations(20); }},
    };
    return f;
}

// Registered at start-up, server by server, so that each server starts once
// and the peer's figures are there before ours.
[[maybe_unused]] const bool registered = [] {
    if (access(kXvfb, X_OK) != 0) return false;
    for (const Contender &c : kContenders) {
        if (c.peer && !peer_binary()) continue;
        for (const Figure &f : figures()) {
            std::string name = std::string("BM_Peer/") + f.name + "/" + c.name;
            auto *b = benchmark::RegisterBenchmark(name.c_str(), [&c, &f](benchmark::State &state) {
                if (!screen().ok()) {
                    state.SkipWithError("Xvfb did not start");
                    return;
                }
                if (!running().serve(c)) {
                    state.SkipWithError("the server did not start");
                    return;
                }
                f.run(state, c, f.name);
            });
            b->Unit(benchmark::kMillisecond)->UseRealTime();
            f.shape(b);
        }
    }
    return true;
}();

}  // namespace
