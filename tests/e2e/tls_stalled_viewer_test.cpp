// A TLS viewer that stops reading, next to one that keeps watching, in the
// unthreaded and the threaded server: the watching viewer keeps getting the
// screen's changes, the stalled one's helper sleeps while it waits for
// room, and the stalled one is closed after -rfbwait, its helper with it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/live_viewer.h"
#include "support/process.h"
#include "support/solid_picture.h"
#include "support/tls_relay.h"

namespace {

constexpr int kW = 640, kH = 480;

// One colour over the whole screen, changed under the server.
struct Picture : SolidPicture {
    Picture() : SolidPicture(kW, kH) {}
};

// CPU seconds a process has used, or -1 once it is gone.
double cpu_seconds(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line) || line.rfind(')') == std::string::npos) return -1;
    std::istringstream in(line.substr(line.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int k = 3; k <= 15 && in >> field; k++)
        if (k == 14 || k == 15) ticks += std::stol(field);
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A viewer that speaks TLS itself, takes the RFB handshake (no password)
// and then asks for the whole screen every 20 ms but never reads, over a
// socket with a small receive buffer: the helper's writes to it soon find
// it full while its requests keep reaching the server.
class SilentTlsViewer {
public:
    ~SilentTlsViewer() {
        stop_ = true;
        if (asking_.joinable()) asking_.join();
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) close(fd_);
    }
    bool connect(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) return false;
        unsigned char version[12], count = 0, types[255], result[4], init[24];
        const unsigned char none = 1, shared = 1;
        if (!get(version, 12) || !put("RFB 003.008\n", 12) || !get(&count, 1) || count == 0 ||
            !get(types, count) || !put(&none, 1) || !get(result, 4) || !put(&shared, 1) || !get(init, 24))
            return false;
        uint32_t name_len = static_cast<uint32_t>(init[20]) << 24 | init[21] << 16 | init[22] << 8 | init[23];
        std::string name(name_len, '\0');
        if (name_len && !get(name.data(), name_len)) return false;
        const unsigned char raw_only[] = {2, 0, 0, 1, 0, 0, 0, 0};
        if (!put(raw_only, sizeof raw_only)) return false;
        unsigned char whole[] = {3, 0, 0, 0, 0, 0, init[0], init[1], init[2], init[3]};
        asking_ = std::thread([this, whole] {
            while (!stop_ && SSL_write(ssl_, whole, sizeof whole) == static_cast<int>(sizeof whole))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
        return true;
    }

private:
    bool get(void *p, size_t n) {
        for (size_t done = 0; done < n;) {
            int r = SSL_read(ssl_, static_cast<char *>(p) + done, static_cast<int>(n - done));
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    }
    bool put(const void *p, size_t n) { return SSL_write(ssl_, p, static_cast<int>(n)) == static_cast<int>(n); }

    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread asking_;
};

std::vector<int> helper_pids(const std::string &log) {
    std::vector<int> pids;
    std::regex re("SSL: helper for peerport [0-9]+ is pid ([0-9]+)");
    for (std::sregex_iterator it(log.begin(), log.end(), re), e; it != e; ++it) pids.push_back(std::stoi((*it)[1]));
    return pids;
}

struct LoopMode {
    const char *name;
    std::vector<std::string> words;
};
void PrintTo(const LoopMode &m, std::ostream *os) { *os << m.name; }

class TlsStalledViewer : public ::testing::TestWithParam<LoopMode> {};

TEST_P(TlsStalledViewer, OthersKeepWatchingAndTheStalledOnesHelperSleeps) {
    Picture pic;
    std::vector<std::string> extra = {"-rawfb", pic.rawfb(),
                                      "-rfbwait", "5000", "-speeds", "lan"};
    extra.insert(extra.end(), GetParam().words.begin(), GetParam().words.end());
    PortServer s({"-forever", "-shared", "-localhost", "-nopw", "-ssl", "TMP", "-sslonly"}, extra);
    ASSERT_TRUE(s.ready(20)) << s.proc.err();
    TlsRelay watching_way(s.port);

    LiveViewer live(watching_way.port());
    ASSERT_TRUE(live.ok()) << s.proc.err();
    ASSERT_TRUE(live.pump_until([&] { return !live.rects.empty(); }, 10.0)) << s.proc.err();
    SilentTlsViewer stalled;
    ASSERT_TRUE(stalled.connect(s.port)) << s.proc.err();
    ASSERT_TRUE(wait_until([&] { return helper_pids(s.proc.err()).size() == 2; }, 10)) << s.proc.err();
    int stalled_helper = helper_pids(s.proc.err()).back();

    // Its sockets fill within a second; the changes go on for the other,
    // while the stalled one's helper waits for room without spinning.
    live.pump_until([] { return false; }, 1.0);
    double cpu0 = cpu_seconds(stalled_helper);
    for (int i = 1; i <= 4; i++) {
        uint32_t c = 0x102030u * static_cast<uint32_t>(i) & 0xffffff;
        pic.fill(c);
        ASSERT_TRUE(live.pump_until([&] { return live.at(kW / 2, kH / 2) == c; }, 5.0))
            << "change " << i << "\n" << s.proc.err();
        live.pump_until([] { return false; }, 0.3);
    }
    double cpu1 = cpu_seconds(stalled_helper);
    ASSERT_GE(cpu0, 0) << "the stalled viewer's helper went early\n" << s.proc.err();
    ASSERT_GE(cpu1, 0) << "the stalled viewer's helper went early\n" << s.proc.err();
    EXPECT_LT(cpu1 - cpu0, 0.5) << "the stalled viewer's helper kept busy";

    // Closed by the server after -rfbwait; its helper goes with it.
    ASSERT_TRUE(wait_until([&] {
        live.pump_until([] { return false; }, 0.1);
        return s.proc.err().find("Client 127.0.0.1 gone") != std::string::npos;
    }, 20)) << s.proc.err();
    EXPECT_TRUE(wait_until([&] { return cpu_seconds(stalled_helper) < 0; }, 10)) << s.proc.err();
    pic.fill(0x996633);
    EXPECT_TRUE(live.pump_until([&] { return live.at(kW / 2, kH / 2) == 0x996633u; }, 5.0)) << s.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Loops, TlsStalledViewer,
                         ::testing::Values(LoopMode{"main_loop", {}}, LoopMode{"threads", {"-threads"}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
