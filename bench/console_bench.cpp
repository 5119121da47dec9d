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

namespace {

using Clock = std::chrono::steady_clock;
constexpr int W = 1920, H = 1080;

void quiet(const char *, ...) {}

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

class Display {
public:
    explicit Display(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR);
        struct stat sb {};
        if (fd_ >= 0 && fstat(fd_, &sb) == 0 && static_cast<size_t>(sb.st_size) >= size())
            px_ = static_cast<uint32_t *>(mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    }
    ~Display() {
        if (px_ != MAP_FAILED) munmap(px_, size());
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return px_ != MAP_FAILED; }
    static size_t size() { return static_cast<size_t>(W) * H * 4; }
    void fill(uint32_t v) { std::fill(px_, px_ + static_cast<size_t>(W) * H, v); }
    void square(int x0, int y0, int n, uint32_t v) {
        for (int y = y0; y < y0 + n; y++)
            for (int x = x0; x < x0 + n; x++) px_[static_cast<size_t>(y) * W + x] = v;
    }

private:
    int fd_ = -1;
    uint32_t *px_ = static_cast<uint32_t *>(MAP_FAILED);
};

class Viewer {
public:
    explicit Viewer(int port) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl_ = rfbGetClient(8, 3, 4);
        cl_->format.redShift = 16;
        cl_->format.greenShift = 8;
        cl_->format.blueShift = 0;
        cl_->serverHost = strdup("127.0.0.1");
        cl_->serverPort = port;
        cl_->appData.encodingsString = "raw";
        cl_->appData.useRemoteCursor = TRUE;
        if (!rfbInitClient(cl_, nullptr, nullptr)) cl_ = nullptr;
    }
    ~Viewer() {
        if (cl_) rfbClientCleanup(cl_);
    }
    bool ok() const { return cl_ != nullptr && cl_->width == W; }
    template <class Pred> bool pump_until(Pred pred, double seconds) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!pred()) {
            if (Clock::now() > end) return false;
            int n = WaitForMessage(cl_, 2000);
            if (n < 0 || (n > 0 && !HandleRFBServerMessage(cl_))) return false;
        }
        return true;
    }
    uint32_t at(int x, int y) const {
        return reinterpret_cast<const uint32_t *>(cl_->frameBuffer)[static_cast<size_t>(y) * W + x] & 0xffffff;
    }
    bool shows(uint32_t v) const {
        static const int xs[] = {64, W / 2, W - 1}, ys[] = {64, H / 2, H - 1};
        for (int y : ys)
            for (int x : xs)
                if (at(x, y) != v) return false;
        return true;
    }

private:
    rfbClient *cl_ = nullptr;
};

void BM_ConsoleFullFrames(benchmark::State &state) {
    ConsoleServer &s = server(state.range(0) != 0);
    Display d(s.pixels());
    Viewer v(s.port());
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
    Display d(s.pixels());
    Viewer v(s.port());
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
    Viewer v(s.port());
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
