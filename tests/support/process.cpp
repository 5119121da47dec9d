/*
 * Starts the tavelo binary in a forked child whose standard streams are plain files in a private
 * temporary directory, so its output can be read at any moment and without draining pipes. The
 * constructor forks, the wait functions poll those files or the process itself, and reaped_
 * records whether pid_ may still be signalled or waited for. The destructor ends a running child
 * before it deletes the directory. The port helpers pick a loopback port, which PortServer hands
 * to the child and then looks for in its output.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <random>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string make_temp_dir() {
    char tmpl[] = "/tmp/tavelo-test.XXXXXX";
    char *d = mkdtemp(tmpl);
    return d ? d : "";
}

void remove_tree(const std::string &path) {
    // Refuses a path that does not start with "/tmp/" or has nothing after it. The empty string
    // that make_temp_dir gives on failure is refused here too.
    if (path.size() < 6 || path.compare(0, 5, "/tmp/") != 0) return;
    std::string cmd = "rm -rf '" + path + "'";
    int r = system(cmd.c_str());
    (void)r;
}

// Rereads the whole file every 20 ms, so text written before the call counts as well. The last
// look after the loop catches text that arrived during the final sleep, and gives one check even
// when seconds is 0.
bool wait_for(const std::string &path, const std::string &text, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (slurp(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return slurp(path).find(text) != std::string::npos;
}

}  // namespace

TaveloProcess::TaveloProcess(const std::vector<std::string> &args, const Options &opts) {
    dir_ = make_temp_dir();
    home_ = opts.home.empty() ? dir_ + "/home" : opts.home;
    if (opts.home.empty()) mkdir(home_.c_str(), 0700);
    out_path_ = dir_ + "/stdout";
    err_path_ = dir_ + "/stderr";
    std::string in_path = dir_ + "/stdin";
    {
        // The inner block closes the stream, which flushes the text to disk before the fork; the
        // child opens this file by name.
        std::ofstream in(in_path);
        in << opts.stdin_text;
    }
    // Takes the random suffix of the directory: "/tmp/tavelo-test.Ab3xYz" gives "tvtestAb3xYz".
    user_ = "tvtest" + dir_.substr(dir_.rfind('.') + 1);
    pid_ = fork();
    if (pid_ == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setenv("HOME", home_.c_str(), 1);
        // A user name of its own keeps parallel servers from sharing the
        // default remote-control file under /tmp.
        setenv("USER", user_.c_str(), 1);
        unsetenv("DISPLAY");
        // Removals come before additions, so a name in both lists ends up set, and a test can
        // supply its own DISPLAY through env.
        for (const auto &u : opts.unset_env) unsetenv(u.c_str());
        for (const auto &kv : opts.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        exec_tavelo(args);
    }
}

TaveloProcess::~TaveloProcess() {
    // A failed fork leaves pid_ at -1, which kill would take as every process we may signal. After
    // reaping, the number may belong to another process.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    remove_tree(dir_);
    // A fatal signal leaves the default remote-control file behind.
    unlink(("/tmp/tavelo-macosx-remote." + user_).c_str());
}

std::string TaveloProcess::out() const { return slurp(out_path_); }
std::string TaveloProcess::err() const { return slurp(err_path_); }

bool TaveloProcess::wait_for_out(const std::string &text, double seconds) const {
    return wait_for(out_path_, text, seconds);
}

bool TaveloProcess::wait_for_err(const std::string &text, double seconds) const {
    return wait_for(err_path_, text, seconds);
}

void TaveloProcess::signal(int sig) const {
    if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Polls every 10 ms. The exit status can be collected only once, so a later call returns a default
// ExitInfo; callers must keep the first result.
ExitInfo TaveloProcess::wait(double seconds) {
    ExitInfo info;
    if (pid_ <= 0 || reaped_) return info;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) break;
        // Tested after waitpid, so a child that has already ended is reported properly even when
        // seconds is 0.
        if (std::chrono::steady_clock::now() >= end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
            reaped_ = true;
            info.signal = SIGKILL;
            return info;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    if (WIFEXITED(st)) {
        info.exited = true;
        info.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        info.signal = WTERMSIG(st);
    }
    return info;
}

std::vector<std::string> TaveloProcess::cmdline() const {
    std::string raw = slurp("/proc/" + std::to_string(pid_) + "/cmdline");
    std::vector<std::string> words;
    std::string cur;
    for (char c : raw) {
        // The kernel ends each argument with a NUL byte, so an empty argument is kept as an empty
        // word.
        if (c == '\0') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}

RunResult run_tavelo(const std::vector<std::string> &args, const TaveloProcess::Options &opts,
                     double seconds) {
    TaveloProcess p(args, opts);
    RunResult r;
    r.exit = p.wait(seconds);
    // The output is read after the child has ended and before p goes out of scope, which deletes
    // the files.
    r.out = p.out();
    r.err = p.err();
    return r;
}

size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // The search resumes one character on, so overlapping matches count: "aa" occurs 3 times in
    // "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

namespace {

// Whether a listener could take 127.0.0.1:port now.
bool port_is_free(int port) {
    // Binds without SO_REUSEADDR and closes at once, so the answer holds only for that moment.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The lowest port the kernel hands out to outgoing connections.
int ephemeral_low() {
    std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    // An unreadable range gives 0, which sends free_loopback_port to its fallback.
    return f >> low ? low : 0;
}

// Claims port against the other test processes that pick ports at the
// same time: a lock on a file named for it, which goes when the process
// does, however it ends. A process keeps its last 64 claims (by then the
// older ports have long been bound by their servers, or given up).
bool claim_port(int port) {
    static std::deque<int> held;
    const std::string dir = "/tmp/tavelo-test-ports";
    mkdir(dir.c_str(), 01777);
    // A flock lock is shared with forked children through the inherited descriptor. O_CLOEXEC
    // drops their copy at exec, so a started server does not prolong the claim.
    int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Each open has its own lock, so this also fails for a port that this process itself still
    // holds.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    held.push_back(fd);   // the descriptor stays open, and so the lock held
    if (held.size() > 64) {
        close(held.front());
        held.pop_front();
    }
    return true;
}

}  // namespace

int free_loopback_port() {
    // Ports below the kernel's ephemeral range: a port it handed out once
    // may be handed out again as the local end of some other test's
    // outgoing connection before our server binds it. Each port is claimed
    // for this process, so two test processes never pick the same one.
    static std::mutex mu;
    static std::mt19937 pick{std::random_device{}()};
    // Guards the generator and also the list of held descriptors in claim_port, which has no lock
    // of its own.
    std::lock_guard<std::mutex> lock(mu);
    const int low = 10000, high = ephemeral_low();
    // With an ephemeral range starting at 32768, ports 10000 to 32767 are drawn from.
    if (high - low > 1000) {
        std::uniform_int_distribution<int> any(low, high - 1);
        for (int k = 0; k < 500; k++) {
            int port = any(pick);
            // The bind test comes first, so a busy port does not use up one of the 64 claims.
            if (port_is_free(port) && claim_port(port)) return port;
        }
    }
    // Fallback when the range is too small or 500 draws fail: binding port 0 makes the kernel
    // choose, and getsockname tells which. No claim is taken here.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

void exec_tavelo(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(TAVELO_BINARY));
    // These pointers borrow from args, which must stay alive until execv.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(TAVELO_BINARY, argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
}

int connect_loopback_port(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::file(const std::string &name, const std::string &content) const {
    std::string p = path_ + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
}

namespace {
// Port 5901 with lead {"-a"} and extra {"-b"} gives "-rfbport 5901 -a -b".
std::vector<std::string> port_words(int port, std::vector<std::string> lead,
                                    std::vector<std::string> extra) {
    lead.insert(lead.begin(), {"-rfbport", std::to_string(port)});
    lead.insert(lead.end(), extra.begin(), extra.end());
    return lead;
}
}  // namespace

// Relies on port being declared before proc: members are initialised in that order, and port_words
// reads port.
PortServer::PortServer(std::vector<std::string> lead, std::vector<std::string> extra,
                       const TaveloProcess::Options &opts)
    : proc(port_words(port, std::move(lead), std::move(extra)), opts) {}

bool PortServer::ready(double seconds) const {
    // The newline keeps PORT=1234 from matching the start of PORT=12345.
    return proc.wait_for_out("PORT=" + std::to_string(port) + "\n", seconds);
}

ExitInfo PortServer::stop() {
    proc.signal(SIGINT);
    // A server that ignores SIGINT for 10 seconds is killed, and the result then shows SIGKILL.
    return proc.wait(10);
}
