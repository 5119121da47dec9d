// The console path end to end: `tavelo` with no source serving the
// stand-in console display at 1920x1080, a LibVNCClient viewer on loopback.
// Full frames per second, the time from a small change in the display
// memory to its pixels at the viewer, and idle CPU; each with damage hints
// on and with -noxdamage.
#include <benchmark/benchmark.h>
#include <rfb/rfbclient.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "bench_server.h"
#include "bench_viewer.h"

namespace {

using bench::Clock;
using bench::H;
using bench::W;

class ConsoleServer {
public:
    explicit ConsoleServer(bool hints) {
        char dir[] = "/tmp/tavelo-console-bench-XXXXXX";
        dir_ = mkdtemp(dir);
        std::ofstream(dir_ + "/commands") << "size 1920 1080\nnowindows\nfill 0 0 1920 1080 000000\n";
        port_ = bench::free_port();
        std::vector<std::string> args = {TAVELO_BINARY, "-rfbport", std::to_string(port_),
                                         "-forever", "-shared", "-nopw", "-q"};
        if (!hints) args.push_back("-noxdamage");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s;
        for (char **e = environ; *e; e++)
            if (strncmp(*e, "TAVELO_STANDIN_DIR=", 19)) env_s.push_back(*e);
        env_s.push_back("TAVELO_STANDIN_DIR=" + dir_);
        std::vector<char *> envp;
        for (auto &e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        for (int k = 0; k < 200; k++) {
            int s = bench::dial(port_);
            if (s >= 0) {
                close(s);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~ConsoleServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (const char *f : {"commands", "pixels", "events", "state", "power", "pasteboard"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string pixels() const { return dir_ + "/pixels"; }

private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

ConsoleServer &server(bool hints) {
    static std::map<bool, std::unique_ptr<ConsoleServer>> s;
    if (!s[hints]) s[hints] = std::make_unique<ConsoleServer>(hints);
    return *s[hints];
}

void BM_ConsoleFullFrames(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    bench::MappedFrame d(s.pixels());
    bench::Viewer v(s.port());
    if (!d.ok() || !v.ok()) {
        state.SkipWithError("no console or viewer");
        return;
    }
    uint32_t colour = 0x102030;
    d.fill(colour);
    v.pump_until([&] { return v.shows(colour); }, 5.0);
    long frames = 0;
    for (auto _ : state) {
        colour = (colour + 0x050301) & 0xffffff;
        d.fill(colour);
        if (!v.pump_until([&] { return v.shows(colour); }, 5.0)) {
            state.SkipWithError("frame did not arrive");
            break;
        }
        frames++;
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConsoleFullFrames)->ArgName("hints")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)->UseRealTime();

void BM_ConsoleChangeLatency(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    bench::MappedFrame d(s.pixels());
    bench::Viewer v(s.port());
    if (!d.ok() || !v.ok()) {
        state.SkipWithError("no console or viewer");
        return;
    }
    d.fill(0);
    v.pump_until([&] { return v.shows(0); }, 5.0);
    std::vector<double> ms;
    uint32_t colour = 1;
    for (auto _ : state) {
        state.PauseTiming();
        v.pump_until([] { return false; }, 0.05 + (colour % 5) * 0.011);
        state.ResumeTiming();
        int x = static_cast<int>((colour * 397) % (W - 16)), y = static_cast<int>((colour * 211) % (H - 16));
        colour = (colour * 2654435761u + 1) & 0xffffff;
        if (!colour) colour = 1;
        auto t0 = Clock::now();
        d.square(x, y, 16, colour);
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
BENCHMARK(BM_ConsoleChangeLatency)->ArgName("hints")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->Iterations(60)->UseRealTime();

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

void BM_ConsoleIdleCpu(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    bench::Viewer v(s.port());
    if (!v.ok()) {
        state.SkipWithError("no viewer");
        return;
    }
    for (auto _ : state) {
        v.pump_until([] { return false; }, 0.5);
        double c0 = cpu_seconds(s.pid());
        auto t0 = Clock::now();
        v.pump_until([] { return false; }, 3.0);
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        state.counters["core_percent"] = 100.0 * (cpu_seconds(s.pid()) - c0) / wall;
    }
}
BENCHMARK(BM_ConsoleIdleCpu)->ArgName("hints")->Arg(1)->Arg(0)->Unit(benchmark::kSecond)
    ->Iterations(1)->UseRealTime();

}  // namespace
