// Remote control as an admin meets it, against `tavelo -rawfb
// map:FILE@1920x1080x32 -connect FILE`: the time from starting `tavelo -Q
// ping` to its printed answer, and from starting `tavelo -R scale:...` to a
// viewer having the new size; each with the server idle and with one
// more viewer taking full frames as fast as it can. Medians of 20.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_server.h"
#include "bench_viewer.h"

namespace {

using bench::Clock;
using bench::W;

struct Controlled {
    std::string dir = [] {
        char d[] = "/tmp/tavelo-rbench-XXXXXX";
        return std::string(mkdtemp(d));
    }();
    std::string cf = dir + "/connect";
    bench::Server server{{"-connect", cf}};
    ~Controlled() {
        unlink(cf.c_str());
        rmdir(dir.c_str());
    }
};

Controlled &controlled() {
    static Controlled c;
    return c;
}

// Starts `tavelo -connect FILE words...`; its standard output comes through
// the returned descriptor.
pid_t start_client(const std::vector<std::string> &words, int *out_fd) {
    std::vector<std::string> args = {TAVELO_BINARY, "-connect", controlled().cf};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int p[2];
    if (pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    *out_fd = p[0];
    return pid;
}

std::string read_line(int fd) {
    std::string s;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') s += c;
    return s;
}

void reap(pid_t pid, int fd) {
    if (fd >= 0) close(fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
}

void quiet_log(const char *, ...) {}

// Another viewer that asks for the whole frame again as soon as it has it,
// so that the server sends full 1920x1080 frames without pause while the
// figure is taken (the picture itself stays as it is).
class FullFrameLoad {
public:
    explicit FullFrameLoad(bool on) {
        if (!on) return;
        t_ = std::thread([this] {
            rfbClientLog = rfbClientErr = quiet_log;
            rfbClient *cl = rfbGetClient(8, 3, 4);
            cl->appData.encodingsString = "raw";
            cl->serverHost = strdup("127.0.0.1");
            cl->serverPort = controlled().server.port();
            if (!rfbInitClient(cl, nullptr, nullptr)) return;
            while (!stop_) {
                SendFramebufferUpdateRequest(cl, 0, 0, cl->width, cl->height, FALSE);
                int n = WaitForMessage(cl, 100000);
                if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl))) break;
                if (n > 0) frames_++;
            }
            rfbClientCleanup(cl);
        });
        // Under way (past the server's first look at its link) before the
        // first sample.
        for (int k = 0; k < 400 && frames_ < 20; k++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~FullFrameLoad() {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }
    long frames() const { return frames_; }

private:
    std::thread t_;
    std::atomic<bool> stop_{false};
    std::atomic<long> frames_{0};
};

// A request comes at any moment, not just after the previous answer:
// a pause of 0 to 0.6 s before each sample.
double arrival() {
    static std::mt19937 g(17);
    return std::uniform_real_distribution<double>(0.0, 0.6)(g);
}

void report(benchmark::State &state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

void query_round_trip(benchmark::State &state, bool busy) {
    controlled();
    FullFrameLoad load(busy);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::duration<double>(arrival()));
        state.ResumeTiming();
        int fd = -1;
        auto t0 = Clock::now();
        pid_t pid = start_client({"-Q", "ping"}, &fd);
        std::string line = read_line(fd);
        double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        reap(pid, fd);
        if (line.rfind("ans=ping:", 0) != 0) {
            state.SkipWithError(("no answer: " + line).c_str());
            break;
        }
        ms.push_back(t);
    }
    report(state, ms);
    if (busy) state.counters["load_frames"] = static_cast<double>(load.frames());
}

// The request changes what the viewer is served: "scale:1/2" and back to
// "scale:1" in turn, each rebuilding the framebuffer; the figure is the time
// until the viewer has the new size. (A change of the pixels alone would be
// undone by the next poll of the unchanged source, perhaps before a viewer
// that has not asked again yet is sent it.)
void change_reaches_viewer(benchmark::State &state, bool busy) {
    Controlled &c = controlled();
    bench::Viewer v(c.server.port());
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    // The server measures a new viewer's link in its first seconds; the
    // samples begin once that is over.
    v.pump_until([] { return false; }, 6.0);
    FullFrameLoad load(busy);
    std::vector<double> ms;
    bool half = false;
    for (auto _ : state) {
        // The next sample comes at a random moment of the server's
        // connect-file pace.
        state.PauseTiming();
        v.pump_until([] { return false; }, arrival());
        state.ResumeTiming();
        half = !half;
        const int want = half ? W / 2 : W;
        int fd = -1;
        auto t0 = Clock::now();
        pid_t pid = start_client({"-R", half ? "scale:1/2" : "scale:1"}, &fd);
        bool seen = v.pump_until([&] { return v.width() == want; }, 10.0);
        double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        reap(pid, fd);
        if (!seen) {
            state.SkipWithError("the change did not reach the viewer");
            break;
        }
        ms.push_back(t);
    }
    if (half) {
        int fd = -1;
        reap(start_client({"-R", "scale:1", "-sync"}, &fd), fd);
    }
    report(state, ms);
    if (busy) state.counters["load_frames"] = static_cast<double>(load.frames());
}

void BM_QueryRoundTripIdle(benchmark::State &s) { query_round_trip(s, false); }
void BM_QueryRoundTripFullFrames(benchmark::State &s) { query_round_trip(s, true); }
void BM_RemoteChangeReachesViewerIdle(benchmark::State &s) { change_reaches_viewer(s, false); }
void BM_RemoteChangeReachesViewerFullFrames(benchmark::State &s) { change_reaches_viewer(s, true); }
BENCHMARK(BM_QueryRoundTripIdle)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_QueryRoundTripFullFrames)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_RemoteChangeReachesViewerIdle)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_RemoteChangeReachesViewerFullFrames)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
