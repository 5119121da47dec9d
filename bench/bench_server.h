// The real server binary on a free loopback port, serving a 1920x1080x32
// mapped file, for the end-to-end benchmarks.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace bench {

inline int free_port() {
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

inline int dial(int port) {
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

inline bool read_n(int s, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(s, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

inline bool write_all(int s, const void *buf, size_t n) {
    return write(s, buf, n) == static_cast<ssize_t>(n);
}

// A child process started by the benchmarks, in our environment with the
// NAME=VALUE entries given added or replaced: standard output goes to
// /dev/null, standard error to /dev/null or to the file given. Killed and
// reaped when it goes.
class Child {
public:
    explicit Child(const std::vector<std::string> &args, const char *log = nullptr,
                   const std::vector<std::string> &env = {}) {
        std::vector<std::string> copy = args;
        std::vector<char *> argv;
        for (auto &a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = env;
        for (char **e = environ; *e; e++) {
            bool replaced = false;
            for (auto &mine : env)
                replaced = replaced || strncmp(*e, mine.c_str(), mine.find('=') + 1) == 0;
            if (!replaced) env_s.push_back(*e);
        }
        std::vector<char *> envp;
        for (auto &e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, log ? log : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Waits (bounded) until something accepts connections on the port.
inline bool wait_listening(int port, double seconds = 5.0) {
    for (int k = 0; k < seconds * 40; k++) {
        int s = dial(port);
        if (s >= 0) {
            close(s);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// The words of TAVELO_BENCH_ARGS, which adds options to compare settings.
inline std::vector<std::string> bench_args() {
    std::vector<std::string> words;
    std::string word;
    if (const char *more = getenv("TAVELO_BENCH_ARGS"))
        for (const char *p = more;; p++) {
            if (*p && *p != ' ') {
                word += *p;
                continue;
            }
            if (!word.empty()) words.push_back(word);
            word.clear();
            if (!*p) break;
        }
    return words;
}

// The server binary the benchmarks start: this tree's, or the one that
// TAVELO_BENCH_BINARY names, so that two builds can be timed by the same
// benchmark code one after the other.
inline std::string server_binary() {
    const char *other = getenv("TAVELO_BENCH_BINARY");
    return other && *other ? other : TAVELO_BINARY;
}

// One server for the whole run: 1920x1080x32 from a mapped file.
class Server {
public:
    explicit Server(std::vector<std::string> extra = {}) {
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
        std::vector<std::string> args = {server_binary(), "-rawfb", "map:" + file_ + "@1920x1080x32",
                                         "-rfbport", std::to_string(port_),
                                         "-forever", "-shared", "-nopw", "-q"};
        args.insert(args.end(), extra.begin(), extra.end());
        for (auto &w : bench_args()) args.push_back(w);
        // TAVELO_BENCH_LOG names a file for the server's log.
        proc_ = std::make_unique<Child>(args, getenv("TAVELO_BENCH_LOG"));
        wait_listening(port_);
    }
    ~Server() {
        proc_.reset();
        unlink(file_.c_str());
        rmdir(dir_.c_str());
    }
    int port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    const std::string &file() const { return file_; }

private:
    std::string dir_, file_;
    int port_ = 0;
    std::unique_ptr<Child> proc_;
};

}  // namespace bench
