// The -enc cipher tunnel as a viewer meets it: the test viewer reaches the
// server through a peer of our own that speaks the tunnel's wire format,
// for every cipher and parameter form; peers that split, stall or lie;
// and the tunnel's processes ending with either side.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/band_picture.h"
#include "support/cipher_peer.h"
#include "support/files.h"
#include "support/process.h"
#include "support/stalled_viewer.h"
#include "support/viewer.h"

namespace {

using namespace band_picture;
using Key = PeerCipher::Key;

const std::string kKey16 = "0123456789abcdef";

struct EncServer : PortServer {
    EncServer(const TempDir &d, const std::string &enc, std::vector<std::string> extra = {},
              const TaveloProcess::Options &opts = {})
        : PortServer({"-forever", "-shared", "-localhost"}, words(d, enc, extra), opts) {}
    static std::vector<std::string> words(const TempDir &d, const std::string &enc, std::vector<std::string> extra) {
        std::vector<std::string> w = picture(d);
        w.push_back("-enc");
        w.push_back(enc);
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }
};

// Seconds until fd reports end of stream (or an error); -1 when it stays
// open for the whole wait.
double seconds_until_closed(int fd, double limit) {
    auto start = std::chrono::steady_clock::now();
    char buf[4096];
    for (;;) {
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (t > limit) return -1;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return t;
    }
}

struct CipherCase {
    const char *name;
    std::string enc;        // the -enc value; "@KEY" stands for the key file
    std::string key_file;   // the key file's content ("" none)
    PeerCipher peer;
    std::map<std::string, std::string> env;
};
void PrintTo(const CipherCase &c, std::ostream *os) { *os << c.name; }

PeerCipher peer(const std::string &evp, Key mode = Key::WireIv, int salt = 16, int iv = 16,
                const std::string &digest = "MD5", const std::string &key = kKey16) {
    PeerCipher p;
    p.evp = evp;
    p.key_mode = mode;
    p.salt = salt;
    p.iv = iv;
    p.digest = digest;
    p.key = key;
    return p;
}

// An UltraVNC MSRC4 key file: its key stands reversed from byte 23 on.
std::string msrc4_key_file() {
    std::string f = "128 bit";
    f.resize(23, 'x');
    for (int i = 0; i < 16; i++) f += static_cast<char>('A' + i);
    return f + "\r\n";
}
std::string msrc4_file_key() {
    std::string k;
    for (int i = 15; i >= 0; i--) k += static_cast<char>('A' + i);
    return k;
}

PeerCipher single_click() {
    PeerCipher p = peer("RC4", Key::Msrc4);
    p.single_click = true;
    return p;
}

const CipherCase kCiphers[] = {
    {"arc4", "arc4:@KEY", kKey16, peer("RC4")},
    {"aesv2", "aesv2:@KEY", kKey16, peer("AES-128-OFB")},
    {"aes_ofb", "aes-ofb:@KEY", kKey16, peer("AES-128-OFB")},
    {"aes_cfb", "aes-cfb:@KEY", kKey16, peer("AES-128-CFB")},
    {"aes256", "aes256:@KEY", kKey16, peer("AES-256-CFB")},
    {"blowfish", "blowfish:@KEY", kKey16, peer("BF-CFB")},
    {"des3", "3des:@KEY", kKey16, peer("DES-EDE3-CFB")},
    {"msrc4", "msrc4:@KEY", kKey16, peer("RC4", Key::Msrc4)},
    {"msrc4_sc", "msrc4_sc:@KEY", kKey16, single_click()},
    {"short_salt", "aesv2@8,16:@KEY", kKey16, peer("AES-128-OFB", Key::WireIv, 8, 16)},
    {"sha0", "arc4@sha+8,16:@KEY", kKey16, peer("RC4", Key::WireIv, 8, 16, "SHA0")},
    {"sha1_salt_only", "aes-cfb@sha1+4:@KEY", kKey16, peer("AES-128-CFB", Key::WireIv, 4, 16, "SHA1")},
    {"ripemd160", "blowfish@ripe+16,8:@KEY", kKey16, peer("BF-CFB", Key::WireIv, 16, 8, "RIPEMD160")},
    {"iv_derived_when_none_sent", "aes256@md5+16,0:@KEY", kKey16, peer("AES-256-CFB", Key::Derived, 16, 0)},
    {"no_digest", "arc4@-1,0:@KEY", kKey16, peer("RC4", Key::Raw, 0, 0)},
    {"no_digest_aes", "aesv2@-1,16:@KEY", kKey16, peer("AES-128-OFB", Key::Raw, 0, 16)},
    {"password", "arc4:pw=tencharpwd", "", peer("RC4", Key::WireIv, 16, 16, "MD5", "tencharpwd")},
    {"msrc4_password", "msrc4:pw=tencharpwd", "", peer("RC4", Key::Msrc4Pw, 16, 16, "MD5", "tencharpwd")},
    {"msrc4_key_file", "msrc4:@KEY", msrc4_key_file(), peer("RC4", Key::Msrc4, 16, 16, "MD5", msrc4_file_key())},
    {"ultradsm_iv", "aesv2:@KEY", kKey16, peer("AES-128-OFB", Key::Derived), {{"TAVELO_USE_ULTRADSM_IV", "1"}}},
    {"guessed_from_name", ".:@KEY", kKey16, peer("BF-CFB")},
};

class EncCiphers : public ::testing::TestWithParam<CipherCase> {};

// Both directions carry the whole RFB exchange: the viewer's version,
// initialisation and update requests go one way, the picture the other.
TEST_P(EncCiphers, ViewerSeesThePictureThroughThePeer) {
    const CipherCase &c = GetParam();
    TempDir d;
    std::string enc = c.enc;
    size_t at = enc.find("@KEY");
    if (at != std::string::npos) enc.replace(at, 4, d.file("blowfish.key", c.key_file));
    TaveloProcess::Options o;
    o.env = c.env;
    EncServer s(d, enc, {}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CipherPeer p(s.port, c.peer);
    ViewerFrame f = fetch_frame(p.port(), 10);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\npeer: " << p.last_error() << "\n" << s.proc.err();
}

INSTANTIATE_TEST_SUITE_P(Ciphers, EncCiphers, ::testing::ValuesIn(kCiphers),
                         [](const auto &info) { return std::string(info.param.name); });

// What leaves the server is no RFB in clear: a viewer without the tunnel,
// or a peer with another key, gets no picture.
TEST(EncTunnel, OnlyTheRightKeyOpensIt) {
    TempDir d;
    EncServer s(d, "aesv2:" + d.file("k", kKey16));
    ASSERT_TRUE(s.ready()) << s.proc.err();

    int raw = connect_loopback_port(s.port);
    ASSERT_GE(raw, 0);
    timeval tv{5, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[256];
    while (got.size() < 32 + 12) {
        ssize_t n = read(raw, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(raw);
    ASSERT_GE(got.size(), 44u) << "the server's greeting comes after 16 salt and 16 IV bytes";
    EXPECT_EQ(got.find("RFB 003"), std::string::npos);

    EXPECT_FALSE(fetch_frame(s.port, 4).ok);
    CipherPeer wrong(s.port, peer("AES-128-OFB", Key::WireIv, 16, 16, "MD5", "fedcba9876543210"));
    EXPECT_FALSE(fetch_frame(wrong.port(), 4).ok);
    CipherPeer right(s.port, peer("AES-128-OFB"));
    EXPECT_TRUE(shows_picture(fetch_frame(right.port(), 10))) << s.proc.err();
}

// A salt and IV that arrive in pieces still start the tunnel.
TEST(EncTunnel, SaltAndIvInPiecesAreWaitedFor) {
    TempDir d;
    EncServer s(d, "arc4:" + d.file("k", kKey16));
    ASSERT_TRUE(s.ready()) << s.proc.err();
    PeerCipher pc = peer("RC4");
    pc.split_preamble = true;
    CipherPeer p(s.port, pc);
    ViewerFrame f = fetch_frame(p.port(), 10);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\n" << s.proc.err();
}

// A peer that stops halfway through its salt and IV loses its connection
// after the time limit instead of holding a process for ever.
TEST(EncTunnel, StalledSaltEndsTheConnection) {
    TempDir d;
    TaveloProcess::Options o;
    o.env["SSL_INIT_TIMEOUT"] = "2";
    EncServer s(d, "arc4:" + d.file("k", kKey16), {}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    int raw = connect_loopback_port(s.port);
    ASSERT_GE(raw, 0);
    ASSERT_EQ(send(raw, "0123456789", 10, MSG_NOSIGNAL), 10);
    double t = seconds_until_closed(raw, 15);
    close(raw);
    EXPECT_GE(t, 1.5);
    EXPECT_NE(t, -1) << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("could not read enough for salt and ivec: n=10", 3)) << s.proc.err();
}

// The processes forked from the server: the same command line, another pid.
int forks_of(const TaveloProcess &p) {
    auto raw = [](pid_t pid) { return slurp("/proc/" + std::to_string(pid) + "/cmdline"); };
    std::string mine = raw(p.pid());
    int n = 0;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid > 0 && pid != p.pid() && !mine.empty() && raw(pid) == mine) n++;
    }
    if (d) closedir(d);
    return n;
}

// The viewer closing ends both direction processes; the server goes on.
TEST(EncTunnel, ViewerLeavingEndsBothDirections) {
    TempDir d;
    EncServer s(d, "aes-cfb:" + d.file("k", kKey16));
    ASSERT_TRUE(s.ready()) << s.proc.err();
    {
        CipherPeer p(s.port, peer("AES-128-CFB"));
        ViewerSession v(p.port(), 10);
        ASSERT_TRUE(v.ok()) << v.error() << "\n" << s.proc.err();
        EXPECT_GE(forks_of(s.proc), 2) << "the connection's process and its second direction";
    }
    EXPECT_TRUE(s.proc.wait_for_err("decrypt - input stream finished", 5)) << s.proc.err();
    EXPECT_TRUE(wait_until([&] { return forks_of(s.proc) == 0; }, 8)) << forks_of(s.proc) << "\n" << s.proc.err();
    CipherPeer again(s.port, peer("AES-128-CFB"));
    EXPECT_TRUE(shows_picture(fetch_frame(again.port(), 10))) << s.proc.err();
}

// A server that stops takes the whole tunnel with it: no direction process
// may stay behind holding the viewer's connection open.
TEST(EncTunnel, ServerExitClosesTheViewersConnection) {
    TempDir d;
    EncServer s(d, "arc4:" + d.file("k", kKey16));
    ASSERT_TRUE(s.ready()) << s.proc.err();
    int raw = connect_loopback_port(s.port);
    ASSERT_GE(raw, 0);
    std::string salt(32, 's');
    ASSERT_EQ(send(raw, salt.data(), salt.size(), MSG_NOSIGNAL), 32);
    char buf[64];
    timeval tv{5, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_GT(read(raw, buf, sizeof buf), 0) << "the tunnel runs";
    ExitInfo e = s.stop();
    EXPECT_TRUE(e.exited) << s.proc.err();
    double t = seconds_until_closed(raw, 8);
    close(raw);
    EXPECT_NE(t, -1) << "a direction process outlived the server\n" << s.proc.err();
}

// Viewers at the same time each get a tunnel of their own, with -threads too.
TEST(EncTunnel, ViewersAtOnceWithThreads) {
    TempDir d;
    EncServer s(d, "3des:" + d.file("k", kKey16), {"-threads"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CipherPeer p(s.port, peer("DES-EDE3-CFB"));
    std::vector<std::future<ViewerFrame>> frames;
    for (int i = 0; i < 4; i++) frames.push_back(std::async(std::launch::async, [&] { return fetch_frame(p.port(), 15); }));
    for (auto &f : frames) {
        ViewerFrame v = f.get();
        EXPECT_TRUE(shows_picture(v)) << v.error << "\n" << s.proc.err();
    }
}

struct RefusedCase {
    const char *name;
    std::string enc;        // "@KEY" stands for a key file of key_len bytes
    size_t key_len;
    const char *says;
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

const RefusedCase kRefused[] = {
    {"msrc4_takes_no_parameters", "msrc4@8,16:@KEY", 16, "cannot figure out cipher, supply 'msrc4', 'arc4', or 'aesv2' ...\n"},
    {"unknown_cipher", "rot13:@KEY", 16, "cannot figure out cipher"},
    {"salt_too_long", "aes256@20,16:@KEY", 16, "enc_helper: invalid salt size: 20\n"},
    {"iv_too_long", "arc4@8,17:@KEY", 16, "enc_helper: invalid IV size: 17\n"},
    {"key_file_too_big", "arc4:@KEY", 2000, "enc_helper: key file too big.\n"},
    {"no_key_file", "arc4:/nonexistent/key", 0, "stat: No such file or directory"},
};

class EncRefused : public ::testing::TestWithParam<RefusedCase> {};

// A tunnel that cannot be set up ends that connection with its reason;
// the server stays up.
TEST_P(EncRefused, ConnectionEndsWithTheReason) {
    const RefusedCase &c = GetParam();
    TempDir d;
    std::string enc = c.enc;
    size_t at = enc.find("@KEY");
    if (at != std::string::npos) enc.replace(at, 4, d.file("k", std::string(c.key_len, 'k')));
    EncServer s(d, enc);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    int raw = connect_loopback_port(s.port);
    ASSERT_GE(raw, 0);
    EXPECT_NE(seconds_until_closed(raw, 10), -1);
    close(raw);
    EXPECT_TRUE(s.proc.wait_for_err(c.says, 5)) << s.proc.err();
    EXPECT_EQ(kill(s.proc.pid(), 0), 0) << "the server itself goes on";
}

INSTANTIATE_TEST_SUITE_P(Settings, EncRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A viewer behind the tunnel that stops reading is closed by the server
// after -rfbwait, and its tunnel goes with it; the others are served on.
TEST(EncTunnel, StalledViewerIsClosedWithItsTunnel) {
    TempDir d;
    // A large screen fills the buffers along the tunnel within a second.
    std::string fb = d.file("fb.raw", std::string(640 * 480 * 4, '\x40'));
    PortServer s({"-forever", "-shared", "-localhost"},
                 {"-rawfb", "map:" + fb + "@640x480x32", "-enc", "aesv2:" + d.file("k", kKey16), "-rfbwait",
                  "2000", "-speeds", "lan"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CipherPeer p(s.port, peer("AES-128-OFB"));
    StalledViewer stalled;
    ASSERT_TRUE(stalled.connect(p.port())) << stalled.error() << "\n" << s.proc.err();
    EXPECT_TRUE(s.proc.wait_for_err("took no data for 2000 ms, closing it.", 20)) << s.proc.err();
    EXPECT_TRUE(stalled.closed_by_server(10.0)) << s.proc.err();
    ViewerFrame f = fetch_frame(p.port(), 10);
    EXPECT_TRUE(f.ok && f.width == 640 && f.at(320, 240) == 0x404040u) << f.error << "\n" << s.proc.err();
}

}  // namespace

namespace {

// A socket listening on a loopback port the kernel picks; -1 on failure.
int loopback_listener(int *port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (l >= 0) close(l);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return l;
}

// Under -inetd the viewer's TCP connection is the server's standard input
// and output; the tunnel runs on it as on a listening port's connection.
TEST(EncTunnel, InetdConnectionThroughThePeer) {
    TempDir d;
    int listen_port = 0;
    int l = loopback_listener(&listen_port);
    ASSERT_GE(l, 0);
    CipherPeer p(listen_port, peer("BF-CFB"));
    auto frame = std::async(std::launch::async, [&] { return fetch_frame(p.port(), 15); });
    pollfd pl{l, POLLIN, 0};
    ASSERT_EQ(poll(&pl, 1, 10000), 1);
    int conn = accept(l, nullptr, nullptr);
    close(l);
    ASSERT_GE(conn, 0);
    std::vector<std::string> words = picture(d);
    std::string key = d.file("k", kKey16);
    std::string err = d.path() + "/err";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(conn, 0);
        dup2(conn, 1);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(e, 2);
        // The test's own sockets (the viewer's, the peer's) stay out of the
        // server, or their ends would never see the other side close.
        for (int fd = 3; fd < 1024; fd++) close(fd);
        execl(TAVELO_BINARY, TAVELO_BINARY, "-inetd", words[0].c_str(), words[1].c_str(), "-nopw", "-enc",
              ("blowfish:" + key).c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(conn);
    ViewerFrame f = frame.get();
    EXPECT_TRUE(shows_picture(f)) << f.error << "\npeer: " << p.last_error() << "\n" << slurp(err);
    int status = 0;
    bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 15);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "-inetd ends with its viewer\n" << slurp(err);
}

}  // namespace

namespace {

// A reverse connection (-connect) runs the tunnel too: the server reaches
// the peer, which hands the plain stream to a listening viewer.
TEST(EncTunnel, ReverseConnectionToAListeningViewer) {
    TempDir d;
    int listen_port = 0;
    int l = loopback_listener(&listen_port);
    ASSERT_GE(l, 0);
    PeerCipher pc = peer("AES-128-CFB");
    pc.server_connects = true;
    CipherPeer p(listen_port, pc);
    EncServer s(d, "aes-cfb:" + d.file("k", kKey16), {"-connect", "127.0.0.1:" + std::to_string(p.port())});
    ReverseFrame r = accept_reverse_frame(l, 20);
    close(l);
    EXPECT_TRUE(r.connected) << p.last_error() << "\n" << s.proc.err();
    EXPECT_TRUE(shows_picture(r.frame)) << r.frame.error << "\n" << p.last_error() << "\n" << s.proc.err();
}

}  // namespace
