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

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    int port = ntohs(a.sin_port);
    close(s);
    return port;
}

int dial(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

bool read_n(int s, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int s, const void *buf, size_t n) {
    return write(s, buf, n) == static_cast<ssize_t>(n);
}

uint16_t be16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

struct Geometry {
    int width = 0, height = 0, bytes_per_pixel = 0;
};

// Version, security "None", ClientInit, ServerInit. False on any surprise.
bool handshake(int s, Geometry *g) {
    char version[12];
    if (!read_n(s, version, 12)) return false;
    if (!write_all(s, "RFB 003.008\n", 12)) return false;
    unsigned char count = 0;
    if (!read_n(s, &count, 1) || count == 0) return false;
    std::vector<unsigned char> types(count);
    if (!read_n(s, types.data(), count)) return false;
    unsigned char none = 1;
    if (!write_all(s, &none, 1)) return false;
    unsigned char result[4];
    if (!read_n(s, result, 4) || be32(result) != 0) return false;
    unsigned char shared = 1;
    if (!write_all(s, &shared, 1)) return false;
    unsigned char init[24];
    if (!read_n(s, init, 24)) return false;
    g->width = be16(init);
    g->height = be16(init + 2);
    g->bytes_per_pixel = init[4] / 8;
    std::vector<char> name(be32(init + 20));
    return name.empty() || read_n(s, name.data(), name.size());
}

// Asks for the whole screen and reads raw rectangles until they cover it.
bool first_frame(int s, const Geometry &g) {
    unsigned char req[10] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    req[6] = static_cast<unsigned char>(g.width >> 8);
    req[7] = static_cast<unsigned char>(g.width);
    req[8] = static_cast<unsigned char>(g.height >> 8);
    req[9] = static_cast<unsigned char>(g.height);
    if (!write_all(s, req, sizeof req)) return false;
    long long covered = 0, want = static_cast<long long>(g.width) * g.height;
    std::vector<char> pixels;
    while (covered < want) {
        unsigned char head[4];
        if (!read_n(s, head, 4) || head[0] != 0) return false;
        int rects = be16(head + 2);
        for (int k = 0; k < rects; k++) {
            unsigned char r[12];
            if (!read_n(s, r, 12)) return false;
            int w = be16(r + 4), h = be16(r + 6);
            if (be32(r + 8) != 0) continue;   // pseudo-rectangles carry no pixels
            pixels.resize(static_cast<size_t>(w) * h * g.bytes_per_pixel);
            if (!read_n(s, pixels.data(), pixels.size())) return false;
            covered += static_cast<long long>(w) * h;
        }
    }
    return true;
}

// One server for the whole run: 1920x1080x32 from a mapped file.
class Server {
public:
    Server() {
        char dir[] = "/tmp/tavelo-bench-XXXXXX";
        dir_ = mkdtemp(dir);
        file_ = dir_ + "/fb";
        int fd = open(file_.c_str(), O_CREAT | O_RDWR, 0600);
        std::vector<uint32_t> row(1920);
        for (int y = 0; y < 1080; y++) {
            for (int x = 0; x < 1920; x++) row[x] = static_cast<uint32_t>(x * 7 + y * 13);
            if (write(fd, row.data(), row.size() * 4) < 0) break;
        }
        close(fd);
        port_ = free_port();
        std::string raw = "map:" + file_ + "@1920x1080x32";
        std::string port = std::to_string(port_);
        std::vector<std::string> args = {TAVELO_BINARY, "-rawfb", raw, "-rfbport", port,
                                         "-forever", "-shared", "-nopw", "-q"};
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        for (int k = 0; k < 200; k++) {
            int s = dial(port_);
            if (s >= 0) {
                close(s);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Server() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &file() const { return file_; }

private:
    std::string dir_, file_;
    int port_ = 0;
    pid_t pid_ = -1;
};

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
