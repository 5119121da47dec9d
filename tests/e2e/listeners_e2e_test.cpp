// The ways in besides IPv4 TCP: IPv6, a Unix-domain socket (next to the TCP
// port or in its place), an open descriptor handed over with -unixsock fd=N;
// and the HTTP port on IPv4 and IPv6.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <cstdint>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/band_picture.h"
#include "support/process.h"
#include "support/rfb_socket.h"
#include "support/viewer.h"

namespace {

struct Server : PortServer {
    explicit Server(std::vector<std::string> extra, const TaveloProcess::Options &opts = {})
        : PortServer({"-forever"}, std::move(extra), opts) {}
};

using namespace band_picture;

// A server whose only way in is a Unix-domain socket next to no TCP port
// (-rfbport 0): no interface is opened beyond the socket file.
struct UnixServer {
    std::string path;
    TaveloProcess proc;
    UnixServer(const std::string &p, std::vector<std::string> extra = {})
        : path(p), proc(args(p, std::move(extra))) {}
    static std::vector<std::string> args(const std::string &p, std::vector<std::string> a) {
        a.insert(a.begin(), {"-rfbport", "0", "-no6", "-forever", "-unixsock", p});
        return a;
    }
    bool ready() { return proc.wait_for_err("listening on unix socket: " + path + " fd=", 10.0); }
    void stop() {
        proc.signal(SIGINT);
        proc.wait(10);
    }
};

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Output of a command run through the shell (curl for the HTTP tests).
std::string run_cmd(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Under -threads the library's threads serve only its own listener: the
// IPv6 and Unix-domain viewers are taken in by the main loop and given
// threads of their own.
const char *const kPumps[] = {"unthreaded", "-threads"};

void add_pump(std::vector<std::string> &a, const char *pump) {
    if (!strcmp(pump, "-threads")) a.push_back(pump);
}

TEST(Listeners, ViewerThroughIpv6Loopback) {
    for (const char *pump : kPumps) {
        SCOPED_TRACE(pump);
        TempDir d;
        std::vector<std::string> a = picture(d);
        a.push_back("-localhost");
        add_pump(a, pump);
        Server s(a);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        ASSERT_TRUE(s.proc.wait_for_err("on IPv6 port " + std::to_string(s.port), 5)) << s.proc.err();
        ViewerFrame f = fetch_frame_at("::1", s.port);
        ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
        EXPECT_TRUE(shows_picture(f));
        EXPECT_TRUE(s.proc.wait_for_err("ipv6 client: ::1\n", 5)) << s.proc.err();
        EXPECT_NE(s.proc.err().find("ipv6 client: old client name: '::1'\n"), std::string::npos);
        s.stop();
    }
}

// -noipv4 leaves only the IPv6 way in.
TEST(Listeners, NoIpv4ListenerWithNoipv4) {
    TempDir d;
    std::vector<std::string> a = picture(d);
    a.insert(a.end(), {"-localhost", "-noipv4"});
    Server s(a);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ASSERT_TRUE(s.proc.wait_for_err("on IPv6 port " + std::to_string(s.port), 5)) << s.proc.err();
    EXPECT_FALSE(fetch_frame_at("127.0.0.1", s.port, 3).ok);
    ViewerFrame f = fetch_frame_at("::1", s.port);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    EXPECT_TRUE(shows_picture(f));
    s.stop();
}

TEST(Listeners, NoIpv6ListenerWithNo6) {
    Server s({"-localhost", "-no6"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ViewerFrame f = fetch_frame_at("::1", s.port, 3);
    EXPECT_FALSE(f.ok);
    s.stop();
}

TEST(Listeners, UnixSocketServesAndIsOwnerOnly) {
    for (const char *pump : kPumps) {
        SCOPED_TRACE(pump);
        TempDir d;
        std::string path = d.path() + "/vnc.sock";
        std::vector<std::string> a = picture(d);
        add_pump(a, pump);
        UnixServer s(path, a);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        struct stat sb;
        ASSERT_EQ(lstat(path.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISSOCK(sb.st_mode));
        EXPECT_EQ(sb.st_mode & 077, 0u) << std::oct << sb.st_mode;
        ViewerFrame f = fetch_frame_at(path, 0);
        ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
        EXPECT_TRUE(shows_picture(f));
        EXPECT_TRUE(s.proc.wait_for_err("unix sock client: " + path + "\n", 5)) << s.proc.err();
        s.stop();
    }
}

TEST(Listeners, UnixSocketOnlyTakesThePlaceOfTcp) {
    TempDir d;
    std::string path = d.path() + "/only.sock";
    std::vector<std::string> a = picture(d);
    a.insert(a.end(), {"-unixsockonly", path, "-forever", "-no6"});
    TaveloProcess p(a);
    ASSERT_TRUE(p.wait_for_err("Listening on Unix Socket: " + path, 10)) << p.err();
    ViewerFrame f = fetch_frame_at(path, 0);
    ASSERT_TRUE(f.ok) << f.error << "\n" << p.err();
    EXPECT_TRUE(shows_picture(f));
    EXPECT_EQ(p.out().find("PORT="), std::string::npos);
    EXPECT_EQ(p.err().find("Listening for VNC connections on TCP port"), std::string::npos) << p.err();
    p.signal(SIGINT);
    p.wait(10);
}

TEST(Listeners, StaleSocketIsReplacedOtherFilesAreKept) {
    TempDir d;
    // A socket left over from an earlier run at the path: replaced.
    std::string stale = d.path() + "/stale.sock";
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(s);
    }
    {
        UnixServer s(stale);
        ASSERT_TRUE(s.ready()) << s.proc.err();
        EXPECT_TRUE(fetch_frame_at(stale, 0).ok);
        s.stop();
    }
    // Anything else at the path is not ours: the server refuses to start
    // and leaves the file (or the link and its target) alone.
    std::string file = d.file("data", "precious\n");
    std::string target = d.file("target", "also precious\n");
    std::string link = d.path() + "/link";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    for (const std::string &path : {file, link}) {
        RunResult r = run_tavelo({"-rfbport", "0", "-no6", "-unixsock", path});
        EXPECT_TRUE(r.exit.exited);
        EXPECT_EQ(r.exit.status, 1) << r.err;
        EXPECT_NE(r.err.find("listen_unix() failed to create unix socket: " + path), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(slurp(file), "precious\n");
    struct stat sb;
    ASSERT_EQ(lstat(link.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISLNK(sb.st_mode));
    EXPECT_EQ(slurp(target), "also precious\n");
}

TEST(Listeners, SocketPathLengthLimit) {
    TempDir d;
    // 103 characters fit the socket address, 104 do not.
    auto path_of = [&](size_t len) {
        std::string p = d.path() + "/";
        p += std::string(len - p.size(), 'x');
        return p;
    };
    struct Case {
        size_t len;
        bool accepted;
    } cases[] = {{103, true}, {104, false}};
    for (const Case &c : cases) {
        std::string path = path_of(c.len);
        ASSERT_EQ(path.size(), c.len);
        UnixServer s(path);
        if (c.accepted) {
            EXPECT_TRUE(s.ready()) << s.proc.err();
            EXPECT_TRUE(fetch_frame_at(path, 0).ok) << c.len;
            s.stop();
        } else {
            ExitInfo e = s.proc.wait(15);
            EXPECT_EQ(e.status, 1) << s.proc.err();
            EXPECT_NE(s.proc.err().find("rfbListenOnUnixSocket: invalid filename"), std::string::npos)
                << s.proc.err();
        }
    }
}

// A child of our own with one end of a socket pair as descriptor 3.
struct FdServer {
    pid_t pid = -1;
    int sock = -1;
    std::string err_path;
    explicit FdServer(const std::string &dir, const std::string &fd_word) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        err_path = dir + "/err";
        pid = fork();
        if (pid == 0) {
            dup2(sv[1], 3);
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            int n = open("/dev/null", O_RDWR);
            dup2(n, 1);
            for (int fd = 4; fd < 64; fd++) close(fd);
            setenv("HOME", dir.c_str(), 1);
            execl(TAVELO_BINARY, TAVELO_BINARY, "-rawfb", "null", "-rfbport", "0", "-unixsock",
                  fd_word.c_str(), "-forever", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(sv[1]);
        sock = sv[0];
        timeval tv{10, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FdServer() {
        if (sock >= 0) close(sock);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool read_n(void *buf, size_t n) { return read_exactly(sock, buf, n); }
    std::string err() const { return slurp(err_path); }
    int wait_exit(double seconds) {
        for (int k = 0; k < seconds * 20; k++) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            usleep(50000);
        }
        return -2;
    }
};

TEST(Listeners, DescriptorHandedOverWithUnixsockFd) {
    TempDir d;
    FdServer s(d.path(), "fd=3");
    // The adopted descriptor is a viewer: the RFB handshake up to the
    // server's initialisation message, which names the screen size.
    char version[12];
    ASSERT_TRUE(s.read_n(version, 12)) << s.err();
    EXPECT_EQ(std::string(version, 12), "RFB 003.008\n");
    ASSERT_EQ(write(s.sock, "RFB 003.008\n", 12), 12);
    unsigned char ntypes;
    ASSERT_TRUE(s.read_n(&ntypes, 1));
    std::vector<unsigned char> types(ntypes);
    ASSERT_TRUE(s.read_n(types.data(), ntypes));
    unsigned char none = 1;
    ASSERT_EQ(write(s.sock, &none, 1), 1);
    unsigned char result[4];
    ASSERT_TRUE(s.read_n(result, 4));
    EXPECT_EQ(result[3], 0);
    unsigned char shared = 1;
    ASSERT_EQ(write(s.sock, &shared, 1), 1);
    unsigned char init[24];
    ASSERT_TRUE(s.read_n(init, 24)) << s.err();
    EXPECT_EQ(init[0] << 8 | init[1], 640);   // -rawfb null: black 640x480
    EXPECT_EQ(init[2] << 8 | init[3], 480);
    std::string err = s.err();
    EXPECT_NE(err.find("unixsock: connecting to client on preexisting fd=3"), std::string::npos) << err;
    close(s.sock);
    s.sock = -1;
    // The peer is a socket pair: named by its label.
    for (int k = 0; k < 100 && s.err().find("Client UNNAMED_AF_UNIX gone") == std::string::npos; k++) {
        usleep(50000);
    }
    EXPECT_NE(s.err().find("Client UNNAMED_AF_UNIX gone"), std::string::npos) << s.err();
}

TEST(Listeners, InvalidUnixsockDescriptorEndsTheProgram) {
    TempDir d;
    FdServer s(d.path(), "fd=-3");
    EXPECT_EQ(s.wait_exit(15), 1) << s.err();
    EXPECT_NE(s.err().find("invalid fd=n unixsock: fd=-3"), std::string::npos) << s.err();
}

TEST(Listeners, HttpPortServesTheAppletDirectoryOnIpv4AndIpv6) {
    TempDir d;
    mkdir((d.path() + "/classes").c_str(), 0700);
    d.file("classes/index.vnc", "applet page\n");
    int http = free_loopback_port();
    Server s({"-localhost", "-httpdir", d.path() + "/classes", "-httpport", std::to_string(http)});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("http_connections: Listening also on IPv6 port " +
                                        std::to_string(http), 5))
        << s.proc.err();
    std::string p = std::to_string(http);
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(run_cmd("curl -s -m 5 http://127.0.0.1:" + p + "/index.vnc"), "applet page\n");
        EXPECT_EQ(run_cmd("curl -s -m 5 -g 'http://[::1]:" + p + "/index.vnc'"), "applet page\n")
            << s.proc.err();
    }
    EXPECT_NE(s.proc.err().find("Java viewer URL:         http://"), std::string::npos);
    // The viewer port still works next to the HTTP traffic.
    EXPECT_TRUE(fetch_frame(s.port).ok);
    s.stop();
}

TEST(Listeners, HttpWithoutADirectoryIsDisabled) {
    TempDir d;
    Server s({"-localhost", "-http"}, TaveloProcess::Options{});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_NE(s.proc.err().find("check_httpdir: *HTTP disabled*  Use -httpdir path"), std::string::npos)
        << s.proc.err();
    EXPECT_EQ(s.proc.err().find("Java viewer URL"), std::string::npos);
    EXPECT_TRUE(fetch_frame(s.port).ok);
    s.stop();
}

}  // namespace

namespace {

// The local addresses of the IPv6 sockets listening on a port.
std::vector<std::string> ipv6_listen_addresses(int port) {
    std::vector<std::string> out;
    std::ifstream in("/proc/net/tcp6");
    std::string line;
    std::getline(in, line);
    char hex[8];
    snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st;
        ls >> sl >> local >> remote >> st;
        if (st == "0A" && local.size() > 5 && local.substr(local.size() - 5) == hex) {
            out.push_back(local.substr(0, local.size() - 5));
        }
    }
    return out;
}

// -listen with a loopback address: the IPv6 listener is on ::1, not on
// every interface behind the user's back.
TEST(Listeners, LoopbackListenAddressKeepsIpv6OnLoopback) {
    int port = free_loopback_port();
    TaveloProcess p({"-rfbport", std::to_string(port), "-listen", "127.0.0.2", "-forever"});
    ASSERT_TRUE(p.wait_for_out("PORT=" + std::to_string(port), 10)) << p.err();
    std::vector<std::string> want = {"00000000000000000000000001000000"};
    EXPECT_EQ(ipv6_listen_addresses(port), want);
    p.signal(SIGINT);
    p.wait(10);
}

}  // namespace

namespace {

// The first large update to a viewer and three small round trips give its
// network rate and latency. The source changes all the time, so that
// large updates keep going out while the viewer is connected.
TEST(LinkSpeed, ViewerRateAndLatencyAreMeasured) {
    TempDir d;
    const int w = 320, h = 240;
    std::string fb = d.file("fb", std::string(static_cast<size_t>(w) * h * 4, '\0'));
    Server s({"-localhost", "-rawfb", "map:" + fb + "@320x240x32"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        int fd = open(fb.c_str(), O_WRONLY);
        std::vector<uint32_t> px(static_cast<size_t>(w) * h);
        for (uint32_t round = 1; !stop && round < 100; round++) {
            for (size_t k = 0; k < px.size(); k++) px[k] = static_cast<uint32_t>(k * 2654435761u + round * 40503u);
            pwrite(fd, px.data(), px.size() * 4, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        close(fd);
    });
    EXPECT_TRUE(stay_connected(s.port, 5));
    stop = true;
    writer.join();
    std::string err = s.proc.err();
    EXPECT_NE(err.find(" network rate "), std::string::npos) << err;
    EXPECT_NE(err.find(" latency:  "), std::string::npos) << err;
    EXPECT_NE(err.find("link_rate: LR_"), std::string::npos) << err;
    s.stop();
}

// Both given by -speeds: nothing is measured.
TEST(LinkSpeed, GivenSpeedsSkipTheProbe) {
    Server s({"-localhost", "-speeds", "lan"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_TRUE(stay_connected(s.port, 3));
    EXPECT_EQ(s.proc.err().find(" network rate "), std::string::npos) << s.proc.err();
    s.stop();
}

}  // namespace

namespace {

// A Unix-domain viewer meets the access rules under its socket path.
TEST(Listeners, UnixViewerIsNamedByItsPathInTheAccessRules) {
    struct Case {
        std::string allow;   // "%" stands for the socket path
        bool admitted;
    } cases[] = {
        {"10.0.0.2,unix=%", true},
        {"10.0.0.2", false},
    };
    for (const Case &c : cases) {
        TempDir d;
        std::string path = d.path() + "/acl.sock";
        std::string allow = c.allow;
        if (size_t p = allow.find('%'); p != std::string::npos) allow.replace(p, 1, path);
        UnixServer s(path, {"-allow", allow});
        ASSERT_TRUE(s.ready()) << s.proc.err();
        ViewerFrame f = fetch_frame_at(path, 0, 5);
        EXPECT_EQ(f.ok, c.admitted) << allow << "\n" << s.proc.err();
        if (!c.admitted) {
            EXPECT_TRUE(s.proc.wait_for_err("denying client: " + path + " does not match", 5))
                << s.proc.err();
        }
        s.stop();
    }
}

}  // namespace
