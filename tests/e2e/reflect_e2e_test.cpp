// Mirroring: a second tavelo serves a raw file, a mirror connects to it as a
// viewer and serves the same picture; our viewer of the mirror sees its
// pixels and live changes, and the viewer's keys reach the first server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"

namespace {

constexpr int W = 64, H = 48;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Left half blue, right half green, at 32 bits per pixel. The served
// picture carries the cursor near the top left corner, so checks stay away
// from it.
std::string left_right_picture() {
    std::string px;
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            px += x < W / 2 ? std::string("\xff\0\0\0", 4) : std::string("\0\xff\0\0", 4);
    return px;
}

// Writes one 32-bit pixel value over a block of the mapped file.
void paint_block(const std::string &path, int x0, int y0, int w, int h, const std::string &px) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    for (int y = y0; y < y0 + h; y++) {
        f.seekp((static_cast<long>(y) * W + x0) * 4);
        for (int x = 0; x < w; x++) f.write(px.data(), 4);
    }
}

// The first server: a raw file, no password unless one is given, its input
// written to a file.
struct Origin {
    TempDir dir;
    std::string fb = dir.file("fb.raw", left_right_picture());
    std::string input = dir.path() + "/input.txt";
    int port = free_loopback_port();
    TaveloProcess proc;
    explicit Origin(std::vector<std::string> extra = {"-nopw"})
        : proc(args(std::move(extra))) {}
    std::vector<std::string> args(std::vector<std::string> extra) {
        std::vector<std::string> a = {"-rawfb", "map:" + fb + "@64x48x32", "-rfbport",
                                      std::to_string(port), "-listen", "127.0.0.1", "-forever",
                                      "-shared", "-pipeinput", "cat > " + input};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 15.0); }
};

struct Mirror {
    int port = free_loopback_port();
    TaveloProcess proc;
    Mirror(std::vector<std::string> source, const TaveloProcess::Options &opts = {})
        : proc(args(std::move(source)), opts) {}
    std::vector<std::string> args(std::vector<std::string> a) {
        a.insert(a.end(), {"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                           "-nopw"});
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 20.0); }
};

// Fetches frames from port until one matches want at (x, y) (bounded).
ViewerFrame frame_until(int port, int x, int y, uint32_t want, double seconds = 15.0) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ViewerFrame f;
    while (std::chrono::steady_clock::now() < end) {
        f = fetch_frame(port, 5.0);
        if (f.ok && f.at(x, y) == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return f;
}

// Both options that name the first server. The client library reads a
// number of 100 or more after the colon as a port, a smaller one as a
// display number.
struct SourceForm {
    const char *name;
    std::vector<std::string> (*args)(int port);
};
void PrintTo(const SourceForm &c, std::ostream *os) { *os << c.name; }
const SourceForm kForms[] = {
    {"Reflect",
     [](int p) { return std::vector<std::string>{"-reflect", "127.0.0.1:" + std::to_string(p)}; }},
    {"Rawfb",
     [](int p) { return std::vector<std::string>{"-rawfb", "vnc:127.0.0.1:" + std::to_string(p)}; }},
};

class ReflectForms : public ::testing::TestWithParam<SourceForm> {};

TEST_P(ReflectForms, MirrorServesTheSourcePixelsAndItsLiveChanges) {
    Origin o;
    ASSERT_TRUE(o.ready()) << o.proc.err();
    ASSERT_GE(o.port, 100);
    Mirror m(GetParam().args(o.port));
    ASSERT_TRUE(m.ready()) << m.proc.err();
    EXPECT_NE(m.proc.err().find("vnc_reflector set rawfb str to: map:/dev/null@64x48x32:"),
              std::string::npos)
        << m.proc.err();

    ViewerFrame src = fetch_frame(o.port);
    ViewerFrame got = frame_until(m.port, W - 1, H - 1, 0x00ff00u);
    ASSERT_TRUE(src.ok) << src.error;
    ASSERT_TRUE(got.ok) << got.error << "\n" << m.proc.err();
    ASSERT_EQ(got.width, W);
    ASSERT_EQ(got.height, H);
    EXPECT_EQ(got.pixels, src.pixels);
    EXPECT_EQ(got.at(20, 30), 0x0000ffu);
    EXPECT_EQ(got.at(W - 1, H - 1), 0x00ff00u);

    // A red block written into the file reaches the mirror's viewers.
    paint_block(o.fb, 8, 8, 16, 12, std::string("\0\0\xff\0", 4));
    ViewerFrame after = frame_until(m.port, 10, 10, 0xff0000u);
    ASSERT_TRUE(after.ok) << after.error;
    EXPECT_EQ(after.at(10, 10), 0xff0000u) << m.proc.err();
    EXPECT_EQ(after.at(8 + 15, 8 + 11), 0xff0000u);
    EXPECT_EQ(after.at(8 + 16, 8), 0x0000ffu);
    EXPECT_EQ(after.at(40, 30), 0x00ff00u);
}

INSTANTIATE_TEST_SUITE_P(Forms, ReflectForms, ::testing::ValuesIn(kForms),
                         [](const auto &info) { return std::string(info.param.name); });

Mirror mirror_of(const Origin &o, const TaveloProcess::Options &opts = {},
                 std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"-rawfb", "vnc:127.0.0.1:" + std::to_string(o.port)};
    a.insert(a.end(), extra.begin(), extra.end());
    return Mirror(a, opts);
}

TEST(Reflect, ViewerKeysAndPointerReachTheFirstServer) {
    Origin o;
    ASSERT_TRUE(o.ready()) << o.proc.err();
    Mirror m = mirror_of(o);
    ASSERT_TRUE(m.ready()) << m.proc.err();
    ViewerSession v(m.port);
    ASSERT_TRUE(v.ok()) << v.error() << "\n" << m.proc.err();
    v.key(0x61, true);
    v.key(0x61, false);
    v.pointer(12, 34, 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
        text = read_file(o.input);
        if (text.find("\nPointer ") != std::string::npos) break;
        v.pump(0.1);
    }
    EXPECT_NE(text.find(" 97 a KeyPress"), std::string::npos) << text << m.proc.err();
    EXPECT_NE(text.find(" 97 a KeyRelease"), std::string::npos) << text;
    EXPECT_NE(text.find(" 12 34 1 "), std::string::npos) << text;
}

struct Landing {
    int x, y, mask;
};

// The positions and masks of the "Pointer" lines the first server wrote.
std::vector<Landing> pointer_lines(const std::string &text) {
    std::vector<Landing> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string word;
        int client;
        Landing l{};
        if (f >> word && word == "Pointer" && f >> client >> l.x >> l.y >> l.mask) out.push_back(l);
    }
    return out;
}

// A mirror under -clip serves a cut of the first server's screen. A press
// lands at the same place of it however it comes: from the viewer's
// pointer, from a key remapped to a button, or from a viewer that may
// press buttons but not move the pointer.
TEST(Reflect, PointerUnderClipLandsAtThePlaceOnTheFirstServer) {
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        bool moves;  // the viewer's own position counts
    };
    const Case cases[] = {
        {"pointer", {}, true},
        {"remapped key", {"-remap", "a-Button1"}, true},
        {"buttons only", {"-input", "KB"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Origin o;
        ASSERT_TRUE(o.ready()) << o.proc.err();
        std::vector<std::string> extra = {"-clip", "32x24+16+8"};
        extra.insert(extra.end(), c.extra.begin(), c.extra.end());
        Mirror m = mirror_of(o, {}, extra);
        ASSERT_TRUE(m.ready()) << m.proc.err();
        ViewerSession v(m.port);
        ASSERT_TRUE(v.ok()) << v.error() << "\n" << m.proc.err();
        ASSERT_EQ(v.width(), 32);
        v.pointer(5, 6, 0);
        v.pointer(5, 6, 1);
        v.pointer(5, 6, 0);
        v.key(0x61, true);
        v.key(0x61, false);
        v.pointer(5, 6, 1);
        v.pointer(5, 6, 0);
        std::vector<Landing> got;
        for (int i = 0; i < 150; i++) {
            got = pointer_lines(read_file(o.input));
            if (got.size() >= 5) break;
            v.pump(0.1);
        }
        ASSERT_GE(got.size(), 4u) << read_file(o.input) << m.proc.err();
        v.pump(0.5);
        got = pointer_lines(read_file(o.input));
        const Landing first = got.front();
        if (c.moves) {
            EXPECT_EQ(first.x, 5 + 16);
            EXPECT_EQ(first.y, 6 + 8);
        }
        int presses = 0;
        for (const Landing &l : got) {
            EXPECT_EQ(l.x, first.x) << read_file(o.input);
            EXPECT_EQ(l.y, first.y) << read_file(o.input);
            presses += l.mask & 1;
        }
        EXPECT_GE(presses, 2);
    }
}

TEST(Reflect, LosingTheFirstServerEndsTheMirrorWithFailure) {
    Origin o;
    ASSERT_TRUE(o.ready()) << o.proc.err();
    Mirror m = mirror_of(o);
    ASSERT_TRUE(m.ready()) << m.proc.err();
    o.proc.signal(SIGKILL);
    o.proc.wait(5.0);
    ExitInfo e = m.proc.wait(30.0);
    ASSERT_TRUE(e.exited) << m.proc.err();
    EXPECT_NE(e.status, 0);
    EXPECT_NE(m.proc.err().find("vnc_reflect_process_client: read failure to server"),
              std::string::npos)
        << m.proc.err();
}

TEST(Reflect, PasswordIsUsedButNotInheritedByCommands) {
    Origin o({"-passwd", "Zq7secret"});
    ASSERT_TRUE(o.ready()) << o.proc.err();
    TempDir d;
    std::string env_out = d.path() + "/env.txt";
    TaveloProcess::Options opts;
    opts.env["TAVELO_REFLECT_PASSWORD"] = "Zq7secret";
    Mirror m = mirror_of(o, opts, {"-accept", "env > " + env_out});
    ASSERT_TRUE(m.ready()) << m.proc.err();
    ViewerFrame f = frame_until(m.port, 20, 30, 0x0000ffu);
    ASSERT_TRUE(f.ok) << f.error << m.proc.err();
    EXPECT_EQ(f.at(20, 30), 0x0000ffu);
    std::string env;
    for (int k = 0; k < 100 && env.find("PATH=") == std::string::npos; k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        env = read_file(env_out);
    }
    ASSERT_NE(env.find("PATH="), std::string::npos) << "the command did not run";
    EXPECT_EQ(env.find("TAVELO_REFLECT_PASSWORD"), std::string::npos);
    EXPECT_EQ(env.find("Zq7secret"), std::string::npos);
}

struct PasswordFileCase {
    const char *name;
    bool readable;
    bool connects;
};
void PrintTo(const PasswordFileCase &c, std::ostream *os) { *os << c.name; }

class ReflectPasswordFile : public ::testing::TestWithParam<PasswordFileCase> {};

TEST_P(ReflectPasswordFile, FilePasswordIsReadOrTheConnectionFails) {
    Origin o({"-passwd", "Zq7secret"});
    ASSERT_TRUE(o.ready()) << o.proc.err();
    TempDir d;
    std::string path = GetParam().readable ? d.file("pw", "Zq7secret\nignored\n")
                                           : d.path() + "/missing";
    TaveloProcess::Options opts;
    opts.env["TAVELO_REFLECT_PASSWORD"] = "file:" + path;
    Mirror m = mirror_of(o, opts);
    if (GetParam().connects) {
        ASSERT_TRUE(m.ready()) << m.proc.err();
        ViewerFrame f = frame_until(m.port, W - 1, H - 1, 0x00ff00u);
        ASSERT_TRUE(f.ok) << f.error;
        EXPECT_EQ(f.at(W - 1, H - 1), 0x00ff00u);
    } else {
        ExitInfo e = m.proc.wait(20.0);
        ASSERT_TRUE(e.exited) << m.proc.err();
        EXPECT_EQ(e.status, 1);
        EXPECT_NE(m.proc.err().find("vnc_reflector failed for: vnc:127.0.0.1:"),
                  std::string::npos)
            << m.proc.err();
        // the first server never saw the file name as a password attempt
        // that it accepted
        EXPECT_EQ(m.proc.out().find("PORT="), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReflectPasswordFile,
                         ::testing::Values(PasswordFileCase{"Readable", true, true},
                                           PasswordFileCase{"Missing", false, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Whether /proc/net/tcp shows a listening socket on port, and on which
// address (hex as the kernel writes it).
std::vector<std::string> listen_addresses(const char *table, int port) {
    std::ifstream f(table);
    std::string line;
    std::vector<std::string> out;
    char want[8];
    snprintf(want, sizeof want, "%04X", port);
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, st;
        in >> sl >> local >> remote >> st;
        size_t colon = local.rfind(':');
        if (st == "0A" && local.substr(colon + 1) == want) out.push_back(local.substr(0, colon));
    }
    return out;
}

TEST(Reflect, ListenModeBindsLoopbackAndLogsThePeer) {
    int listen_port = free_loopback_port();
    Mirror m({"-rawfb", "vnc:listennofork:" + std::to_string(listen_port)});
    std::vector<std::string> v4, v6;
    for (int k = 0; k < 100 && v4.empty(); k++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        v4 = listen_addresses("/proc/net/tcp", listen_port);
        v6 = listen_addresses("/proc/net/tcp6", listen_port);
    }
    ASSERT_FALSE(v4.empty()) << m.proc.err();
    for (const std::string &a : v4) EXPECT_EQ(a, "0100007F");
    for (const std::string &a : v6) EXPECT_EQ(a, "00000000000000000000000001000000");

    // The first server connects to the listening mirror.
    Origin o({"-nopw", "-connect", "127.0.0.1:" + std::to_string(listen_port)});
    ASSERT_TRUE(m.ready()) << m.proc.err() << o.proc.err();
    EXPECT_NE(m.proc.err().find("vnc_reflector: accepted connection from 127.0.0.1"),
              std::string::npos)
        << m.proc.err();
    ViewerFrame f = frame_until(m.port, 20, 30, 0x0000ffu);
    ASSERT_TRUE(f.ok) << f.error << m.proc.err();
    EXPECT_EQ(f.at(20, 30), 0x0000ffu) << m.proc.err() << o.proc.err();
    EXPECT_EQ(f.at(W - 1, H - 1), 0x00ff00u);
}

// A scripted VNC server for one mirror: the handshake, one update with a
// whole picture and a CopyRect whose source reaches past the picture's
// right and bottom edges, then it stays connected until told to stop.
struct ScriptedServer {
    int listen_fd = -1, port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    static uint32_t colour(int x, int y) { return (x * 4u) << 16 | (y * 5u) << 8 | 0x40u; }
    ScriptedServer() {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd, 1);
        socklen_t len = sizeof a;
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop = true;
        thread.join();
        close(listen_fd);
    }
    bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    void drain(int fd, int ms) {
        char buf[4096];
        while (wait_in(fd, ms) && read(fd, buf, sizeof buf) > 0) {}
    }
    static void put16(std::string &s, int v) { s += char(v >> 8), s += char(v & 255); }
    static void put32(std::string &s, uint32_t v) {
        put16(s, static_cast<int>(v >> 16));
        put16(s, static_cast<int>(v & 0xffff));
    }
    void serve() {
        int fd = -1;
        for (int k = 0; k < 200 && fd < 0 && !stop; k++)
            if (wait_in(listen_fd, 100)) fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        std::string s = "RFB 003.008\n";
        write(fd, s.data(), s.size());
        char buf[64];
        wait_in(fd, 5000), read(fd, buf, 12);
        write(fd, "\x01\x01", 2);                   // one type: none
        wait_in(fd, 5000), read(fd, buf, 1);
        write(fd, "\0\0\0\0", 4);                   // security result: ok
        wait_in(fd, 5000), read(fd, buf, 1);         // ClientInit
        std::string init;
        put16(init, W), put16(init, H);
        // 32 bpp, depth 24, little endian, true colour, red at 16
        init += std::string("\x20\x18\0\x01\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 16);
        put32(init, 6), init += "script";
        write(fd, init.data(), init.size());
        drain(fd, 300);   // the client's format, encodings and first request
        std::string up = std::string("\0\0", 2);
        put16(up, 2);
        put16(up, 0), put16(up, 0), put16(up, W), put16(up, H), put32(up, 0);   // raw
        // The client asked for red at shift 0, green 8, blue 16.
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint32_t c = colour(x, y);
                up += char(c >> 16), up += char((c >> 8) & 255), up += char(c & 255), up += '\0';
            }
        put16(up, 30), put16(up, 20), put16(up, 20), put16(up, 20), put32(up, 1);  // CopyRect
        put16(up, 50), put16(up, 40);
        write(fd, up.data(), up.size());
        while (!stop) drain(fd, 100);
        close(fd);
    }
};

// A pixel of a 32-bit native frame as 0x00RRGGBB.
uint32_t native_at(const NativeFrame &f, int x, int y) {
    uint32_t v;
    memcpy(&v, &f.bytes[(static_cast<size_t>(y) * f.width + x) * 4], 4);
    auto part = [v](int max, int shift) { return ((v >> shift) & max) * 255u / max; };
    return part(f.red_max, f.red_shift) << 16 | part(f.green_max, f.green_shift) << 8 |
           part(f.blue_max, f.blue_shift);
}

TEST(Reflect, CopyRectReachingPastTheEdgeIsClippedAndMirrored) {
    ScriptedServer srv;
    Mirror m({"-rawfb", "vnc:127.0.0.1:" + std::to_string(srv.port)});
    ASSERT_TRUE(m.ready()) << m.proc.err();
    // (30, 20) onwards takes the 14x8 part of the source that exists. Raw
    // encoding, so that the gradient arrives exactly.
    NativeFrame f;
    for (int k = 0; k < 50; k++) {
        f = fetch_native_frame(m.port, 5.0);
        if (f.ok && f.bits_per_pixel == 32 && native_at(f, 30, 20) == ScriptedServer::colour(50, 40))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(f.ok) << f.error << m.proc.err();
    ASSERT_EQ(f.bits_per_pixel, 32);
    ASSERT_EQ(f.width, W);
    EXPECT_EQ(native_at(f, 30, 20), ScriptedServer::colour(50, 40)) << m.proc.err();
    EXPECT_EQ(native_at(f, 43, 27), ScriptedServer::colour(63, 47));
    EXPECT_EQ(native_at(f, 36, 25), ScriptedServer::colour(56, 45));
    // just outside the clipped rectangle nothing moved
    EXPECT_EQ(native_at(f, 44, 20), ScriptedServer::colour(44, 20));
    EXPECT_EQ(native_at(f, 30, 28), ScriptedServer::colour(30, 28));
    EXPECT_EQ(native_at(f, 60, 45), ScriptedServer::colour(60, 45));
    ExitInfo e = m.proc.wait(0.1);
    EXPECT_FALSE(e.exited) << m.proc.err();
}

}  // namespace
