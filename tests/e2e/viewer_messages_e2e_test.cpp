// Clipboard, remote-control requests in clipboard text, text chat and file
// transfer as viewers meet them on the real server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"
#include "support/chat_session.h"

namespace {

struct Server {
    int port = free_loopback_port();
    TaveloProcess proc;
    explicit Server(std::vector<std::string> extra) : proc(with_port(std::move(extra), port)) {}
    static std::vector<std::string> with_port(std::vector<std::string> a, int port) {
        // A raw framebuffer: the served console would add its own
        // pasteboard text to what the viewers receive. A raw source turns
        // clipboard exchange off unless -noviewonly keeps it.
        a.insert(a.begin(), {"-rfbport", std::to_string(port), "-listen", "127.0.0.1", "-forever",
                             "-shared", "-rawfb", "null", "-noviewonly"});
        return a;
    }
    bool ready() { return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    ~Server() {
        proc.signal(SIGINT);
        proc.wait(10);
    }
};

// A bare RFB 3.8 viewer without authentication, for the messages our
// LibVNCClient viewer cannot send or read (extended clipboard, file transfer).
class RawViewer {
public:
    explicit RawViewer(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        ok_ = handshake(port);
        if (!ok_) close_fd();
    }
    ~RawViewer() { close_fd(); }
    bool ok() const { return ok_; }
    bool send(const std::string &bytes) {
        return fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // True when the server closes the connection within the time.
    bool closed_within(double seconds) {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        char buf[4096];
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0) return true;
        }
        return false;
    }

private:
    bool handshake(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        std::string version;
        if (!read_exact(12, &version) || version.compare(0, 4, "RFB ")) return false;
        send("RFB 003.008\n");
        std::string n, types, result, init, name;
        if (!read_exact(1, &n) || n[0] == 0 || !read_exact(static_cast<uint8_t>(n[0]), &types)) {
            return false;
        }
        if (types.find('\1') == std::string::npos) return false;
        send(std::string(1, '\1'));
        if (!read_exact(4, &result) || result != std::string(4, '\0')) return false;
        send(std::string(1, '\1'));   // shared
        if (!read_exact(24, &init)) return false;
        uint32_t len;
        memcpy(&len, init.data() + 20, 4);
        return read_exact(ntohl(len), &name);
    }
    bool read_exact(size_t n, std::string *out) {
        out->clear();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out->size() < n && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
            ssize_t r = read(fd_, buf, want);
            if (r <= 0) return false;
            out->append(buf, static_cast<size_t>(r));
        }
        return out->size() == n;
    }
    void close_fd() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    bool ok_ = false;
};

std::string be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

TEST(ViewerClipboard, RemotePrefixRequestIsAnsweredToTheSenderAlone) {
    Server s({"-remote_prefix", "DO_THIS:"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port), b(s.port);
    ASSERT_TRUE(a.ok() && b.ok()) << s.proc.err();
    ASSERT_TRUE(a.send_cut_text("DO_THIS:clients"));
    EXPECT_TRUE(a.pump_until([&] { return !a.cut_texts().empty(); }, 10.0)) << s.proc.err();
    ASSERT_EQ(a.cut_texts().size(), 1u);
    EXPECT_EQ(a.cut_texts()[0].compare(0, 8, "DO_THIS:"), 0) << a.cut_texts()[0];
    EXPECT_GT(a.cut_texts()[0].size(), 8u);
    EXPECT_TRUE(has(s.proc.err(), "remote_prefix command: 'qry=clients'")) << s.proc.err();
    b.pump(1.0);
    EXPECT_TRUE(b.cut_texts().empty()) << "the answer reached another viewer";
}

// Under -threads a viewer's thread never runs a request itself: it is left
// in the connect file for the main loop.
TEST(ViewerClipboard, RemotePrefixUnderThreadsGoesToTheConnectFile) {
    Server s({"-threads", "-remote_prefix", "DO:"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    const std::string mark = "set -connect file to ";
    std::string err = s.proc.err();
    size_t at = err.find(mark);
    ASSERT_NE(at, std::string::npos) << err;
    std::string path = err.substr(at + mark.size(), err.find('\n', at) - at - mark.size());
    ChatSession a(s.port);
    ASSERT_TRUE(a.ok()) << s.proc.err();
    ASSERT_TRUE(a.send_cut_text("DO:cmd=ping"));
    std::string content;
    for (int k = 0; k < 50 && content != "cmd=ping\n"; k++) {
        a.pump(0.1);
        FILE *f = fopen(path.c_str(), "r");
        if (!f) continue;
        char buf[100] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        content.assign(buf, n);
    }
    EXPECT_EQ(content, "cmd=ping\n") << s.proc.err();
    EXPECT_TRUE(a.cut_texts().empty());
    unlink(path.c_str());
}

TEST(ViewerClipboard, RemotePrefixNeedsAViewerWithFullRights) {
    // Viewers here may type and point but not use the clipboard for requests
    // unless they hold every letter; this one lacks B.
    Server s({"-remote_prefix", "DO_THIS:", "-input", "KMC"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.send_cut_text("DO_THIS:cmd=stop"));
    a.pump(1.5);
    EXPECT_TRUE(a.cut_texts().empty());
    EXPECT_FALSE(has(s.proc.err(), "remote_prefix command:")) << s.proc.err();
    EXPECT_TRUE(has(s.proc.err(), "remote_prefix request refused")) << s.proc.err();
}

// -input gives view-only logins every letter here, which clears the
// library's view-only flag so that their input reaches the hooks; a
// view-only login still may not change the server.
struct LoginCase {
    const char *name;
    const char *password;
    bool answered;
};

void PrintTo(const LoginCase &c, std::ostream *os) { *os << c.name; }
class ViewerClipboardLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(ViewerClipboardLogin, RemotePrefixFollowsTheLoginNotTheLetters) {
    const LoginCase &c = GetParam();
    Server s({"-remote_prefix", "DO:", "-passwd", "fullpass", "-viewpasswd", "viewpass",
              "-input", "KMBCF,KMBCF"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port, 10.0, c.password);
    ASSERT_TRUE(a.ok()) << s.proc.err();
    // The login's letters are settled by the main loop a moment after it
    // is taken in; until then the library drops its clipboard text.
    const char *decided = c.answered ? "remote_prefix command:" : "remote_prefix request refused";
    for (int k = 0; k < 50 && !has(s.proc.err(), decided); k++) {
        ASSERT_TRUE(a.send_cut_text("DO:clients"));
        a.pump(0.2);
    }
    EXPECT_TRUE(has(s.proc.err(), decided)) << s.proc.err();
    if (c.answered) {
        EXPECT_TRUE(a.pump_until([&] { return !a.cut_texts().empty(); }, 10.0));
    } else {
        a.pump(0.5);
        EXPECT_FALSE(has(s.proc.err(), "remote_prefix command:")) << s.proc.err();
        EXPECT_TRUE(a.cut_texts().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ViewerClipboardLogin,
                         ::testing::Values(LoginCase{"full_login", "fullpass", true},
                                           LoginCase{"viewonly_login", "viewpass", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ViewerClipboard, RemotePrefixValueLeavesTheProcessArguments) {
    Server s({"-remote_prefix", "SECRET_PREFIX:"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    std::string joined;
    for (const auto &w : s.proc.cmdline()) joined += w + " ";
    EXPECT_FALSE(has(joined, "SECRET_PREFIX")) << joined;
    EXPECT_TRUE(has(joined, "-remote_prefix")) << joined;
}

struct SeldirCase {
    const char *name;
    std::vector<std::string> args;
    bool logged, accepted;
};
void PrintTo(const SeldirCase &c, std::ostream *os) { *os << c.name; }

class ViewerClipboardSeldir : public ::testing::TestWithParam<SeldirCase> {};

TEST_P(ViewerClipboardSeldir, DirectionDecidesAndDebugLogs) {
    const SeldirCase &c = GetParam();
    Server s(c.args);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port), b(s.port);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.send_cut_text("hello from a viewer"));
    a.pump(0.5);
    const std::string head = "xcut_receive: 'hello from a viewer'";
    if (c.logged) {
        ASSERT_TRUE(s.proc.wait_for_err(head, 5.0)) << s.proc.err();
        EXPECT_TRUE(has(s.proc.err(), c.accepted ? "xcut_receive: recv-ing it."
                                                 : "xcut_receive: NOT recv-ing it."))
            << s.proc.err();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(has(s.proc.err(), "xcut_receive:")) << s.proc.err();
    }
    // A raw framebuffer has no desktop clipboard: nothing comes back to
    // any viewer.
    b.pump(0.5);
    EXPECT_TRUE(b.cut_texts().empty());
    EXPECT_TRUE(a.cut_texts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerClipboardSeldir,
    ::testing::Values(
        SeldirCase{"send_only", {"-seldir", "send"}, false, false},
        SeldirCase{"send_debug", {"-seldir", "send,debug"}, true, false},
        SeldirCase{"debug_alone", {"-seldir", "debug"}, true, true},
        SeldirCase{"recv_debug", {"-seldir", "recv,debug"}, true, true},
        SeldirCase{"debug_sel", {"-debug_sel"}, true, true},
        SeldirCase{"no_clipboard_letter", {"-debug_sel", "-input", "KMB"}, false, false},
        SeldirCase{"viewonly", {"-debug_sel", "-viewonly"}, false, false},
        SeldirCase{"nosel", {"-debug_sel", "-nosel"}, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// A viewer with the extended clipboard sends UTF-8 text through the
// library's other hook; it arrives as Latin-1 like plain clipboard text.
TEST(ViewerClipboard, ExtendedClipboardTextArrivesAsLatin1) {
    Server s({"-debug_sel"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    RawViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    // SetEncodings: raw and the extended clipboard pseudo-encoding.
    std::string enc = std::string("\x02\x00", 2) + std::string("\x00\x02", 2) + be32(0) +
                      be32(0xC0A1E5CEu);
    ASSERT_TRUE(v.send(enc));
    const std::string text = "caf\xc3\xa9 \xe2\x82\xac ok";
    std::string plain = be32(static_cast<uint32_t>(text.size() + 1)) + text + '\0';
    // Flushed, not finished, as such viewers keep one stream open.
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
    std::string z(plain.size() + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(&plain[0]);
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef *>(&z[0]);
    zs.avail_out = static_cast<uInt>(z.size());
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    z.resize(z.size() - zs.avail_out);
    deflateEnd(&zs);
    const uint32_t provide_text = (1u << 28) | 1u;
    std::string body = be32(provide_text) + z;
    std::string msg = std::string("\x06\0\0\0", 4) +
                      be32(static_cast<uint32_t>(-static_cast<int32_t>(body.size()))) + body;
    ASSERT_TRUE(v.send(msg));
    EXPECT_TRUE(s.proc.wait_for_err("xcut_receive: 'caf\xe9 ? ok'", 5.0)) << s.proc.err();
}

TEST(ViewerChat, MessagesAreRelayedToTheOtherViewers) {
    Server s({});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port), b(s.port), c(s.port);
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    ASSERT_TRUE(a.send_chat(-1));
    ASSERT_TRUE(a.send_chat(5, "hello"));
    ASSERT_TRUE(a.send_chat(-2));
    auto done = [](ChatSession &v) { return [&v] { return v.chats().size() >= 4; }; };
    EXPECT_TRUE(b.pump_until(done(b), 10.0)) << s.proc.err();
    EXPECT_TRUE(c.pump_until(done(c), 10.0));
    for (ChatSession *v : {&b, &c}) {
        ASSERT_EQ(v->chats().size(), 4u);
        EXPECT_EQ(v->chats()[0].value, -1);
        EXPECT_EQ(v->chats()[1].value, 5);
        EXPECT_EQ(v->chats()[1].text, "hello");
        EXPECT_EQ(v->chats()[2].value, -2);
        EXPECT_EQ(v->chats()[3].value, -3);
    }
    // The sender gets only the finished message for its close.
    EXPECT_TRUE(a.pump_until([&] { return !a.chats().empty(); }, 5.0));
    ASSERT_EQ(a.chats().size(), 1u);
    EXPECT_EQ(a.chats()[0].value, -3);
}

// The server library takes chat texts from viewers only below 4096
// characters and drops a viewer that sends a longer one.
TEST(ViewerChat, LongestTextIsRelayedAndLongerIsNot) {
    Server s({});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port), b(s.port);
    ASSERT_TRUE(a.ok() && b.ok());
    std::string longest(4095, 'x');
    ASSERT_TRUE(a.send_chat(4095, longest));
    EXPECT_TRUE(b.pump_until([&] { return !b.chats().empty(); }, 10.0)) << s.proc.err();
    ASSERT_EQ(b.chats().size(), 1u);
    EXPECT_EQ(b.chats()[0].text, longest);

    for (int n : {4096, 4097}) {
        ChatSession c(s.port);
        ASSERT_TRUE(c.ok());
        ASSERT_TRUE(c.send_chat(n, std::string(static_cast<size_t>(n), 'y')));
        c.pump_until([&] { return c.lost(); }, 5.0);
        EXPECT_TRUE(c.lost()) << n;
    }
    b.pump(1.0);
    EXPECT_EQ(b.chats().size(), 1u) << "a longer text was relayed";
    EXPECT_TRUE(b.ok());
}

TEST(ViewerChat, NoUltraExtRelaysNothing) {
    Server s({"-noultraext"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    ChatSession a(s.port), b(s.port);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a.send_chat(3, "hey"));
    b.pump(1.5);
    EXPECT_TRUE(b.chats().empty());
}

// The chat-window tests share the helper's ports 7300 to 7389 (one of them
// takes them all): tests run in parallel processes take turns.
class HelperPortsTurn {
public:
    HelperPortsTurn() {
        fd_ = open("/tmp/tavelo-chat-helper-ports.lock", O_RDWR | O_CREAT, 0666);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~HelperPortsTurn() {
        if (fd_ >= 0) close(fd_);
    }
    HelperPortsTurn(const HelperPortsTurn &) = delete;
    HelperPortsTurn &operator=(const HelperPortsTurn &) = delete;

private:
    int fd_ = -1;
};

// A server with -chatwindow whose chat-window viewer ("corvy", found on
// the PATH) is the given shell script, kept in dir.
struct ChatWindowServer {
    int port = free_loopback_port();
    std::unique_ptr<TaveloProcess> proc;
    // An empty script leaves corvy missing.
    ChatWindowServer(TempDir &dir, const std::string &corvy_script,
                     const std::vector<std::string> &extra = {}) {
        if (!corvy_script.empty()) {
            dir.file("corvy", corvy_script);
            chmod((dir.path() + "/corvy").c_str(), 0755);
        }
        TaveloProcess::Options opts;
        opts.env["PATH"] = dir.path() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        std::vector<std::string> args = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                         "-forever", "-shared", "-chatwindow"};
        args.insert(args.end(), extra.begin(), extra.end());
        proc = std::make_unique<TaveloProcess>(args, opts);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0); }
    ~ChatWindowServer() {
        proc->signal(SIGINT);
        proc->wait(10);
    }
};

TEST(ViewerChat, ChatWindowWithEveryHelperPortTakenStillRelays) {
    HelperPortsTurn turn;
    std::vector<int> taken;
    for (int p = 7300; p < 7390; p++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
            close(fd);
            continue;   // taken by someone else already
        }
        taken.push_back(fd);
    }
    TempDir dir;
    std::string marker = dir.path() + "/helper-ran";
    // A corvy on the PATH that would show if it were started.
    ChatWindowServer s(dir, "#!/bin/sh\ntouch " + marker + "\n");
    TaveloProcess &proc = *s.proc;
    ASSERT_TRUE(s.ready()) << proc.err();
    {
        ChatSession a(s.port), b(s.port);
        ASSERT_TRUE(a.ok() && b.ok()) << proc.err();
        ASSERT_TRUE(a.send_chat(-1));
        EXPECT_TRUE(b.pump_until([&] { return !b.chats().empty(); }, 10.0));
        ASSERT_FALSE(b.chats().empty());
        EXPECT_EQ(b.chats()[0].value, -1);
    }
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the helper was started";
    for (int fd : taken) close(fd);
}

// The helper gets a fresh password of its own each time it is started.
TEST(ViewerChat, ChatWindowHelperGetsAFreshPassword) {
    HelperPortsTurn turn;
    TempDir dir;
    std::string seen = dir.path() + "/passwords";
    ChatWindowServer s(dir, "#!/bin/sh\necho \"$VNCVIEWER_PASSWORD $*\" >> " + seen + "\n");
    TaveloProcess &proc = *s.proc;
    ASSERT_TRUE(s.ready()) << proc.err();
    ChatSession a(s.port);
    ASSERT_TRUE(a.ok()) << proc.err();
    // The helper never connects: the server gives up on it after 10 s.
    ASSERT_TRUE(a.send_chat(-1));
    ASSERT_TRUE(proc.wait_for_err("wsock_timeout", 20.0)) << proc.err();
    ASSERT_TRUE(a.send_chat(-1));
    a.pump(0.5);
    ASSERT_TRUE(proc.wait_for_err("wsock_timeout.\n", 20.0));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_of(proc.err(), "wsock_timeout.") < 2 && std::chrono::steady_clock::now() < end) {
        a.pump(0.2);
    }
    ASSERT_EQ(count_of(proc.err(), "wsock_timeout."), 2u) << proc.err();
    FILE *f = fopen(seen.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char l1[200] = "", l2[200] = "";
    ASSERT_NE(fgets(l1, sizeof l1, f), nullptr);
    ASSERT_NE(fgets(l2, sizeof l2, f), nullptr);
    fclose(f);
    std::string p1 = std::string(l1).substr(0, std::string(l1).find(' '));
    std::string p2 = std::string(l2).substr(0, std::string(l2).find(' '));
    EXPECT_EQ(p1.size(), 8u) << l1;
    EXPECT_NE(p1, "wuj");
    EXPECT_NE(p1, p2);
    EXPECT_TRUE(has(l1, "-cmd VNC://localhost:73")) << l1;
    EXPECT_TRUE(has(l1, "-chatonly")) << l1;
    EXPECT_FALSE(has(proc.err(), p1)) << "the helper password was logged";
}

// Started as "corvy" by the server (through a script), this test binary
// plays the chat-window viewer: it connects with the password it was
// handed, records what it gets into TAVELO_FAKE_CORVY_OUT and ends.
const bool fake_corvy_ran = [] {
    const char *out = getenv("TAVELO_FAKE_CORVY_OUT");
    const char *target = getenv("TAVELO_FAKE_CORVY_TARGET");
    if (!out || !target) return false;
    const char *pw = getenv("VNCVIEWER_PASSWORD");
    int port = atoi(target);
    FILE *f = fopen(out, "a");
    if (!f) _exit(2);
    if (getenv("TAVELO_FAKE_CORVY_STALL")) {
        // Connects and never logs in: holds the login window open until
        // the server gives up on it (or 15 s pass).
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        fprintf(f, "%s\n", up ? "stalling" : "refused");
        fflush(f);
        char buf[256];
        for (int k = 0; up && k < 150; k++) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && read(fd, buf, sizeof buf) <= 0) break;
        }
        close(fd);
        fclose(f);
        _exit(0);
    }
    {
        ChatSession v(port, 10.0, pw ? pw : "");
        fprintf(f, "%s\n", v.ok() ? "connected" : "refused");
        fflush(f);
        if (v.ok()) {
            v.pump_until([&] { return !v.chats().empty(); }, 5.0);
            for (const auto &c : v.chats()) fprintf(f, "chat %d %s\n", c.value, c.text.c_str());
        }
    }
    fclose(f);
    _exit(0);
}();

// The script that starts this test binary as the chat-window viewer; the
// port comes from "-cmd VNC://localhost:PORT".
std::string fake_corvy_script(const std::string &out, const std::string &env = "") {
    char self[4096] = "";
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    return std::string("#!/bin/sh\n") + "port=${2##*:}\n" + env + " TAVELO_FAKE_CORVY_OUT=" + out +
           " TAVELO_FAKE_CORVY_TARGET=$port exec " + self + "\n";
}

std::string read_all(const std::string &path) {
    std::string got;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char line[200];
        while (fgets(line, sizeof line, f)) got += line;
        fclose(f);
    }
    return got;
}

struct HelperCase {
    const char *name;
    std::vector<std::string> args;
    std::string password;   // the viewers' password, if any
};

// The helper logs in with its own password, with or without server
// passwords, and under -threads as in one thread.
void PrintTo(const HelperCase &c, std::ostream *os) { *os << c.name; }
class ViewerChatHelper : public ::testing::TestWithParam<HelperCase> {};

TEST_P(ViewerChatHelper, LogsInWithItsPasswordAndGetsTheChat) {
    const HelperCase &c = GetParam();
    HelperPortsTurn turn;
    TempDir dir;
    std::string out = dir.path() + "/corvy.out";
    ChatWindowServer s(dir, fake_corvy_script(out), c.args);
    TaveloProcess &proc = *s.proc;
    ASSERT_TRUE(s.ready()) << proc.err();
    ChatSession a(s.port, 10.0, c.password);
    ASSERT_TRUE(a.ok()) << proc.err();
    ASSERT_TRUE(a.send_chat(-1));
    EXPECT_TRUE(proc.wait_for_err("chat_helper login accepted", 15.0)) << proc.err();
    ASSERT_TRUE(a.send_chat(2, "hi"));
    EXPECT_TRUE(proc.wait_for_err("finished chat helper", 15.0)) << proc.err();
    EXPECT_TRUE(has(proc.err(), "new chat helper")) << proc.err();
    std::string got = read_all(out);
    EXPECT_EQ(got.compare(0, 10, "connected\n"), 0) << got;
    EXPECT_TRUE(has(got, "chat 2 hi")) << got;
}

// While the helper is logging in, no other viewer logs in in its place.
TEST_P(ViewerChatHelper, NoOtherViewerLogsInWhileTheHelperDoes) {
    const HelperCase &c = GetParam();
    HelperPortsTurn turn;
    TempDir dir;
    std::string out = dir.path() + "/corvy.out";
    ChatWindowServer s(dir, fake_corvy_script(out, "TAVELO_FAKE_CORVY_STALL=1"), c.args);
    TaveloProcess &proc = *s.proc;
    ASSERT_TRUE(s.ready()) << proc.err();
    ChatSession a(s.port, 10.0, c.password);
    ASSERT_TRUE(a.ok()) << proc.err();
    ASSERT_TRUE(a.send_chat(-1));
    ASSERT_TRUE(proc.wait_for_err("new chat helper", 15.0)) << proc.err();
    {
        // Without server passwords it answers the helper's challenge too.
        ChatSession other(s.port, 10.0, c.password.empty() ? "guess123" : c.password);
        EXPECT_FALSE(other.ok()) << "another viewer logged in while the helper did\n" << proc.err();
    }
    EXPECT_TRUE(has(proc.err(), "invalid client during chat_helper login")) << proc.err();
    // Once the window has closed, viewers log in as before.
    ASSERT_TRUE(proc.wait_for_err("finished chat helper", 20.0)) << proc.err();
    ChatSession later(s.port, 10.0, c.password);
    EXPECT_TRUE(later.ok()) << proc.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerChatHelper,
    ::testing::Values(HelperCase{"one_thread", {}, ""}, HelperCase{"threads", {"-threads"}, ""},
                      HelperCase{"passwd", {"-passwd", "viewers1"}, "viewers1"},
                      HelperCase{"threads_passwd", {"-threads", "-passwd", "viewers1"}, "viewers1"}),
    [](const auto &info) { return std::string(info.param.name); });

// Under -threads the wait for a helper that never comes is the opening
// viewer's own: once it is over, that viewer is served again.
TEST(ViewerChat, ChatWindowWithoutItsProgramUnderThreadsLeavesTheViewerServed) {
    HelperPortsTurn turn;
    TempDir dir;
    ChatWindowServer s(dir, "", {"-threads"});
    TaveloProcess &proc = *s.proc;
    ASSERT_TRUE(s.ready()) << proc.err();
    ChatSession a(s.port), b(s.port);
    ASSERT_TRUE(a.ok() && b.ok()) << proc.err();
    ASSERT_TRUE(a.send_chat(-1));
    ASSERT_TRUE(proc.wait_for_err("sig: 14, wsock_timeout.\n", 20.0)) << proc.err();
    ASSERT_TRUE(a.send_chat(5, "again"));
    EXPECT_TRUE(b.pump_until(
        [&] {
            for (const auto &m : b.chats())
                if (m.text == "again") return true;
            return false;
        },
        10.0))
        << proc.err();
}

struct FileCase {
    const char *name;
    std::vector<std::string> args;
    bool permitted;
};
void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class ViewerFileTransfer : public ::testing::TestWithParam<FileCase> {};

TEST_P(ViewerFileTransfer, PermissionFollowsTheViewersRights) {
    const FileCase &c = GetParam();
    Server s(c.args);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    RawViewer v(s.port);
    ASSERT_TRUE(v.ok()) << s.proc.err();
    const std::string path = "/tmp";
    // A directory listing request.
    std::string msg = std::string("\x07\x01\x01\x00", 4) + be32(0) +
                      be32(static_cast<uint32_t>(path.size())) + path;
    ASSERT_TRUE(v.send(msg));
    EXPECT_EQ(v.closed_within(2.0), !c.permitted) << s.proc.err();
    EXPECT_EQ(has(s.proc.err(), "Ultra File Transfer is disabled"), !c.permitted) << s.proc.err();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerFileTransfer,
    ::testing::Values(FileCase{"permitted", {"-permitfiletransfer"}, true},
                      FileCase{"library_off", {}, false},
                      FileCase{"viewonly", {"-permitfiletransfer", "-viewonly"}, false},
                      FileCase{"no_f_letter", {"-permitfiletransfer", "-input", "KMBC"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The processes a process has started and not yet reaped, from every one
// of its threads.
std::vector<std::string> children_of(pid_t pid) {
    std::vector<std::string> kids;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(tasks.c_str());
    if (!d) return kids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        FILE *f = fopen((tasks + "/" + e->d_name + "/children").c_str(), "r");
        if (!f) continue;
        char buf[4096];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = '\0';
        for (char *w = strtok(buf, " \n"); w; w = strtok(nullptr, " \n")) kids.emplace_back(w);
    }
    closedir(d);
    return kids;
}

// There is no display connection for a grab buster to watch: no helper
// process is started for it, with or without viewers.
TEST(XEventChecks, GrabBusterStartsNothingAndTheServerRuns) {
    Server s({"-grab_buster"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_EQ(children_of(s.proc.pid()), std::vector<std::string>{});
    {
        ChatSession v(s.port);
        ASSERT_TRUE(v.ok()) << s.proc.err();
        v.pump(0.5);
        EXPECT_EQ(children_of(s.proc.pid()), std::vector<std::string>{});
    }
    EXPECT_TRUE(fetch_frame(s.port).ok) << s.proc.err();
    EXPECT_EQ(children_of(s.proc.pid()), std::vector<std::string>{});
    s.proc.signal(SIGINT);
    ExitInfo e = s.proc.wait(10);
    EXPECT_TRUE(e.exited);
    EXPECT_EQ(e.status, 0);
}

}  // namespace
