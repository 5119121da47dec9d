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
#include <functional>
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
    // Nor can anyone read it from the running server's own environment block.
    std::string own = read_file("/proc/" + std::to_string(m.proc.pid()) + "/environ");
    ASSERT_NE(own.find("PATH="), std::string::npos) << "environ not readable";
    EXPECT_EQ(own.find("Zq7secret"), std::string::npos);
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

// Both listening forms wait for the first server on loopback, take its
// connection and serve its picture; the forking form too, which the client
// library's own listener loses in its child.
class ReflectListenForms : public ::testing::TestWithParam<const char *> {};

TEST_P(ReflectListenForms, ListenModeBindsLoopbackAndLogsThePeer) {
    int listen_port = free_loopback_port();
    Mirror m({"-rawfb", std::string("vnc:") + GetParam() + ":" + std::to_string(listen_port)});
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
    // Once connected nobody listens there any more.
    EXPECT_TRUE(listen_addresses("/proc/net/tcp", listen_port).empty());
    ExitInfo e = m.proc.wait(0.1);
    EXPECT_FALSE(e.exited) << m.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Forms, ReflectListenForms, ::testing::Values("listen", "listennofork"),
                         [](const auto &info) { return std::string(info.param); });

// With the start delayed the server is up before the first server
// connects; the picture that comes with the connection is then served, in
// the given geometry when the picture holds it, else in its own.
class ReflectDelayedListen : public ::testing::TestWithParam<const char *> {};

TEST_P(ReflectDelayedListen, ServesThePictureThatComesLater) {
    int listen_port = free_loopback_port();
    TaveloProcess::Options opts;
    opts.env["RAWFB_VNC_REFLECT_LISTEN_DELAY"] = "1";
    Mirror m({"-rawfb", "vnc:listennofork:" + std::to_string(listen_port) + "@" + GetParam()},
             opts);
    ASSERT_TRUE(m.proc.wait_for_err("vnc_reflector: listening on port", 20.0)) << m.proc.err();
    Origin o({"-nopw", "-connect", "127.0.0.1:" + std::to_string(listen_port)});
    ASSERT_TRUE(m.ready()) << m.proc.err() << o.proc.err();
    ViewerFrame f = frame_until(m.port, 20, 30, 0x0000ffu);
    ASSERT_TRUE(f.ok) << f.error << m.proc.err();
    ASSERT_EQ(f.width, W);
    ASSERT_EQ(f.height, H);
    EXPECT_EQ(f.at(20, 30), 0x0000ffu) << m.proc.err();
    EXPECT_EQ(f.at(W - 1, H - 1), 0x00ff00u);
}

INSTANTIATE_TEST_SUITE_P(Geometries, ReflectDelayedListen,
                         ::testing::Values("64x48x32:ff/ff00/ff0000", "100x100x32"),
                         [](const auto &info) {
                             return std::string(info.index == 0 ? "Held" : "Larger");
                         });

// A scripted VNC server for one mirror: it takes one connection and runs a
// script on it, which ends when told to stop. The helpers speak as the
// mirror's client asked: 32 bits per pixel, red at shift 0, green 8, blue 16.
struct ScriptedServer {
    using Script = std::function<void(ScriptedServer &, int fd)>;
    int listen_fd = -1, port = 0;
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};   // a script may wait for the test's word
    Script script;
    std::thread thread;
    static uint32_t colour(int x, int y) { return (x * 4u) << 16 | (y * 5u) << 8 | 0x40u; }
    explicit ScriptedServer(Script s) : script(std::move(s)) {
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
    static bool wait_in(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    static void drain(int fd, int ms) {
        char buf[4096];
        while (wait_in(fd, ms) && read(fd, buf, sizeof buf) > 0) {}
    }
    // Writes all of s unless told to stop first.
    bool put(int fd, const std::string &s) {
        size_t done = 0;
        while (done < s.size() && !stop) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return done == s.size();
    }
    // Takes in what the client sends until told to stop.
    void idle(int fd) {
        while (!stop) drain(fd, 100);
    }
    bool wait_for_go() {
        while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !stop;
    }
    static void put16(std::string &s, int v) { s += char(v >> 8), s += char(v & 255); }
    static void put32(std::string &s, uint32_t v) {
        put16(s, static_cast<int>(v >> 16));
        put16(s, static_cast<int>(v & 0xffff));
    }
    static void pixel(std::string &s, uint32_t c) {
        s += char(c >> 16), s += char((c >> 8) & 255), s += char(c & 255), s += '\0';
    }
    static void rect(std::string &s, int x, int y, int w, int h, int32_t enc) {
        put16(s, x), put16(s, y), put16(s, w), put16(s, h), put32(s, static_cast<uint32_t>(enc));
    }
    static std::string update_head(int rects) {
        std::string s("\0\0", 2);
        put16(s, rects);
        return s;
    }
    // The whole gradient picture as one raw rectangle.
    static std::string picture() {
        std::string s;
        rect(s, 0, 0, W, H, 0);
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) pixel(s, colour(x, y));
        return s;
    }
    // Version, security type none, ServerInit of a W x H 32-bit screen, and
    // what the client sends after it (format, encodings, first request).
    void handshake(int fd) {
        put(fd, "RFB 003.008\n");
        char buf[64];
        wait_in(fd, 5000), read(fd, buf, 12);
        put(fd, std::string("\x01\x01", 2));        // one type: none
        wait_in(fd, 5000), read(fd, buf, 1);
        put(fd, std::string("\0\0\0\0", 4));        // security result: ok
        wait_in(fd, 5000), read(fd, buf, 1);         // ClientInit
        std::string init;
        put16(init, W), put16(init, H);
        // 32 bpp, depth 24, little endian, true colour, red at 16
        init += std::string("\x20\x18\0\x01\0\xff\0\xff\0\xff\x10\x08\0\0\0\0", 16);
        put32(init, 6), init += "script";
        put(fd, init);
        drain(fd, 300);
    }
    void serve() {
        int fd = -1;
        for (int k = 0; k < 300 && fd < 0 && !stop; k++)
            if (wait_in(listen_fd, 100)) fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0) return;
        script(*this, fd);
        close(fd);
    }
};

// The whole picture, then a CopyRect whose source reaches past the
// picture's right and bottom edges.
void copyrect_past_the_edge(ScriptedServer &srv, int fd) {
    srv.handshake(fd);
    std::string up = ScriptedServer::update_head(2) + ScriptedServer::picture();
    ScriptedServer::rect(up, 30, 20, 20, 20, 1);   // CopyRect
    ScriptedServer::put16(up, 50), ScriptedServer::put16(up, 40);
    srv.put(fd, up);
    srv.idle(fd);
}

// The whole picture with a size x size cursor shape (a filled square with
// its hot spot in the middle), then quiet.
void cursor_of_size(ScriptedServer &srv, int fd, int size) {
    srv.handshake(fd);
    std::string up = ScriptedServer::update_head(2) + ScriptedServer::picture();
    ScriptedServer::rect(up, size / 2, size / 2, size, size, -239);   // RichCursor
    for (int k = 0; k < size * size; k++) ScriptedServer::pixel(up, 0xff8000);
    up += std::string(static_cast<size_t>((size + 7) / 8) * size, '\xff');
    srv.put(fd, up);
    srv.idle(fd);
}

// Takes the connection and says nothing at all.
void silent(ScriptedServer &srv, int fd) { srv.idle(fd); }

// The whole picture; at the test's word, an update that stops halfway
// through its pixels while the connection stays open.
void stops_mid_update(ScriptedServer &srv, int fd) {
    srv.handshake(fd);
    srv.put(fd, ScriptedServer::update_head(1) + ScriptedServer::picture());
    if (!srv.wait_for_go()) return;
    std::string half = ScriptedServer::update_head(1) + ScriptedServer::picture();
    half.resize(half.size() / 2);
    srv.put(fd, half);
    srv.idle(fd);
}

// A pixel of a 32-bit native frame as 0x00RRGGBB.
uint32_t native_at(const NativeFrame &f, int x, int y) {
    uint32_t v;
    memcpy(&v, &f.bytes[(static_cast<size_t>(y) * f.width + x) * 4], 4);
    auto part = [v](int max, int shift) { return ((v >> shift) & max) * 255u / max; };
    return part(f.red_max, f.red_shift) << 16 | part(f.green_max, f.green_shift) << 8 |
           part(f.blue_max, f.blue_shift);
}

// Fetches raw frames from port until one shows want at (x, y) (bounded).
NativeFrame native_until(int port, int x, int y, uint32_t want) {
    NativeFrame f;
    for (int k = 0; k < 50; k++) {
        f = fetch_native_frame(port, 5.0);
        if (f.ok && f.bits_per_pixel == 32 && native_at(f, x, y) == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return f;
}

TEST(Reflect, CopyRectReachingPastTheEdgeIsClippedAndMirrored) {
    ScriptedServer srv(copyrect_past_the_edge);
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

namespace {

// A first server that stops talking during the handshake ends the mirror's
// start-up as a failure instead of holding it for ever.
void silent_after_version(ScriptedServer &srv, int fd) {
    srv.put(fd, "RFB 003.008\n");
    srv.idle(fd);
}

void silent_after_security_types(ScriptedServer &srv, int fd) {
    srv.put(fd, "RFB 003.008\n");
    char buf[12];
    ScriptedServer::wait_in(fd, 5000), read(fd, buf, 12);
    srv.put(fd, std::string("\x01\x01", 2));
    srv.idle(fd);
}

struct HandshakeStall {
    const char *name;
    void (*script)(ScriptedServer &, int);
};

void PrintTo(const HandshakeStall &c, std::ostream *os) { *os << c.name; }
class ReflectHandshakeStall : public ::testing::TestWithParam<HandshakeStall> {};

TEST_P(ReflectHandshakeStall, SilentFirstServerFailsTheStartUp) {
    ScriptedServer srv(GetParam().script);
    Mirror m({"-rawfb", "vnc:127.0.0.1:" + std::to_string(srv.port)});
    ExitInfo e = m.proc.wait(90.0);
    ASSERT_TRUE(e.exited) << "the mirror hung\n" << m.proc.err();
    EXPECT_EQ(e.status, 1);
    EXPECT_NE(m.proc.err().find("vnc_reflector failed for: vnc:127.0.0.1:" +
                                std::to_string(srv.port)),
              std::string::npos)
        << m.proc.err();
    EXPECT_EQ(m.proc.out().find("PORT="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Points, ReflectHandshakeStall,
                         ::testing::Values(HandshakeStall{"Silent", silent},
                                           HandshakeStall{"AfterVersion", silent_after_version},
                                           HandshakeStall{"AfterSecurityTypes",
                                                          silent_after_security_types}),
                         [](const auto &info) { return std::string(info.param.name); });

// A first server that stops in the middle of an update: the mirror ends
// with the lost-server message instead of hanging. Under -threads its
// viewers are still served while it waits, so a viewer that joins then
// gets its first frame.
struct StallCase {
    const char *name;
    std::vector<std::string> extra;
    bool served_meanwhile;
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }
class ReflectStall : public ::testing::TestWithParam<StallCase> {};

TEST_P(ReflectStall, FirstServerStoppingMidUpdateEndsTheMirror) {
    ScriptedServer srv(stops_mid_update);
    std::vector<std::string> a = {"-rawfb", "vnc:127.0.0.1:" + std::to_string(srv.port)};
    a.insert(a.end(), GetParam().extra.begin(), GetParam().extra.end());
    Mirror m(a);
    ASSERT_TRUE(m.ready()) << m.proc.err();
    {
        NativeFrame first = native_until(m.port, 40, 30, ScriptedServer::colour(40, 30));
        ASSERT_TRUE(first.ok) << first.error << m.proc.err();
        ASSERT_EQ(native_at(first, 40, 30), ScriptedServer::colour(40, 30));
    }
    srv.go = true;
    if (GetParam().served_meanwhile) {
        NativeFrame f = fetch_native_frame(m.port, 10.0);
        const std::string lost = "vnc_reflect_process_client: read failure to server";
        ASSERT_TRUE(f.ok) << f.error << m.proc.err();
        EXPECT_EQ(native_at(f, 40, 30), ScriptedServer::colour(40, 30));
        EXPECT_EQ(m.proc.err().find(lost), std::string::npos) << "served only after the end";
    }
    ExitInfo e = m.proc.wait(90.0);
    ASSERT_TRUE(e.exited) << "the mirror hung\n" << m.proc.err();
    EXPECT_NE(e.status, 0);
    EXPECT_NE(m.proc.err().find("vnc_reflect_process_client: read failure to server"),
              std::string::npos)
        << m.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Modes, ReflectStall,
                         ::testing::Values(StallCase{"OneThread", {}, false},
                                           StallCase{"Threads", {"-threads"}, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// A first server's cursor shape too large for one of our updates is cut
// down to one that fits: viewers that take cursor shapes still get their
// frames, and the shape.
struct CursorSizeCase {
    int size;
    bool threads;
};

void PrintTo(const CursorSizeCase &c, std::ostream *os) {
    *os << "size" << c.size << (c.threads ? "_threads" : "");
}
class ReflectCursorSize : public ::testing::TestWithParam<CursorSizeCase> {};

TEST_P(ReflectCursorSize, LargeCursorShapeStillLetsViewersIn) {
    const int size = GetParam().size;
    ScriptedServer srv([size](ScriptedServer &s, int fd) { cursor_of_size(s, fd, size); });
    std::vector<std::string> a = {"-rawfb", "vnc:127.0.0.1:" + std::to_string(srv.port)};
    if (GetParam().threads) a.push_back("-threads");
    Mirror m(a);
    ASSERT_TRUE(m.ready()) << m.proc.err();
    for (int viewer = 0; viewer < 2; viewer++) {
        SCOPED_TRACE(viewer);
        CursorView v = watch_cursor(m.port, 15.0, 1.0);
        ASSERT_TRUE(v.ok) << v.error << "\n" << m.proc.err();
        ASSERT_GE(v.shapes, 1);
        EXPECT_LE(v.width, size);
        EXPECT_LE(v.height, size);
        // 32-bit shape and mask of one update buffer
        EXPECT_LE(v.width * v.height * 4 + (v.width + 7) / 8 * v.height, 32768 - 18);
        EXPECT_EQ(v.width, v.height);   // the proportions are kept
        EXPECT_NEAR(v.xhot, v.width / 2, 1);
        EXPECT_EQ(v.colours[static_cast<size_t>(v.height / 2) * v.width + v.width / 2], 0xff8000u);
    }
    if (size > 88) EXPECT_NE(m.proc.err().find("scaled down"), std::string::npos) << m.proc.err();
    ExitInfo e = m.proc.wait(0.1);
    EXPECT_FALSE(e.exited) << m.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReflectCursorSize,
                         ::testing::Values(CursorSizeCase{64, false}, CursorSizeCase{96, false},
                                           CursorSizeCase{128, false}, CursorSizeCase{300, false},
                                           CursorSizeCase{96, true}, CursorSizeCase{300, true}),
                         [](const auto &info) {
                             return "Size" + std::to_string(info.param.size) +
                                    (info.param.threads ? "Threads" : "");
                         });

// A geometry after "@" is read out of the mirrored picture: one that
// reaches past it is replaced by the mirrored screen's own, one inside it
// is kept.
struct GeometryCase {
    const char *name;
    const char *geom;
    int width, height;
    bool replaced;
};

void PrintTo(const GeometryCase &c, std::ostream *os) { *os << c.name; }
class ReflectGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(ReflectGeometry, GeometryStaysInsideTheMirroredScreen) {
    ScriptedServer srv(stops_mid_update);   // the whole picture, then quiet
    Mirror m({"-rawfb",
              "vnc:127.0.0.1:" + std::to_string(srv.port) + "@" + GetParam().geom});
    ASSERT_TRUE(m.ready()) << m.proc.err();
    NativeFrame f = native_until(m.port, 40, 20, ScriptedServer::colour(40, 20));
    ASSERT_TRUE(f.ok) << f.error << m.proc.err();
    EXPECT_EQ(f.width, GetParam().width);
    EXPECT_EQ(f.height, GetParam().height);
    EXPECT_EQ(native_at(f, 40, 20), ScriptedServer::colour(40, 20)) << m.proc.err();
    EXPECT_EQ(native_at(f, f.width - 1, f.height - 1),
              ScriptedServer::colour(f.width - 1, f.height - 1));
    const std::string line = "vnc_reflector: serving the mirrored screen's own geometry instead";
    EXPECT_EQ(m.proc.err().find(line) != std::string::npos, GetParam().replaced) << m.proc.err();
    ExitInfo e = m.proc.wait(0.1);
    EXPECT_FALSE(e.exited) << m.proc.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReflectGeometry,
    // The mirror's client takes pixels with red in the low byte.
    ::testing::Values(GeometryCase{"Inside", "64x24x32:ff/ff00/ff0000", 64, 24, false},
                      GeometryCase{"Exact", "64x48x32:ff/ff00/ff0000", 64, 48, false},
                      GeometryCase{"Taller", "100x100x32", W, H, true},
                      GeometryCase{"Huge", "1000x1000x32", W, H, true},
                      GeometryCase{"OffsetPastTheEnd", "64x48x32+4", W, H, true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
