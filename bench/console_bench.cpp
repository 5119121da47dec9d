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
#include <optional>
#include <sstream>

#include "bench_server.h"
#include "bench_viewer.h"

namespace {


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
        proc_ = std::make_unique<bench::Child>(args, nullptr,
                                               std::vector<std::string>{"TAVELO_STANDIN_DIR=" + dir_});
        bench::wait_listening(port_);
    }
    ~ConsoleServer() {
        proc_.reset();
        for (const char *f : {"commands", "pixels", "events", "state", "power", "pasteboard"})
            unlink((dir_ + "/" + f).c_str());
        rmdir(dir_.c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    std::string pixels() const { return dir_ + "/pixels"; }
    // The stand-in's own count of its comparing, from its state file.
    std::optional<bench::OutsideWork> comparing() const {
        std::ifstream in(dir_ + "/state");
        std::string word;
        while (in >> word) {
            if (word != "compares") continue;
            long n = 0;
            bench::OutsideWork w;
            if (in >> n >> w.cpu_seconds >> w.at) return w;
        }
        return std::nullopt;
    }

private:
    std::string dir_;
    int port_ = 0;
    std::unique_ptr<bench::Child> proc_;
};

ConsoleServer &server(bool hints) {
    static std::map<bool, std::unique_ptr<ConsoleServer>> s;
    if (!s[hints]) s[hints] = std::make_unique<ConsoleServer>(hints);
    return *s[hints];
}

void BM_ConsoleFullFrames(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    bench::measure_full_frames(state, s.port(), s.pixels());
}
BENCHMARK(BM_ConsoleFullFrames)->ArgName("hints")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)->UseRealTime();

void BM_ConsoleChangeLatency(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    bench::measure_change_latency(state, s.port(), s.pixels());
}
BENCHMARK(BM_ConsoleChangeLatency)->ArgName("hints")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)
    ->Iterations(60)->UseRealTime();


void BM_ConsoleIdleCpu(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    bench::measure_idle_cpu(state, s.port(), s.pid(), [&] { return s.comparing(); });
}
BENCHMARK(BM_ConsoleIdleCpu)->ArgName("hints")->Arg(1)->Arg(0)->Unit(benchmark::kSecond)
    ->Iterations(1)->UseRealTime();

}  // namespace
