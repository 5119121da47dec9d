// A listener on a loopback port of its own whose connections are each
// carried by a thread of their own, for the tests' relays and peers. Its
// owner declares it last, so that it stops and joins every thread before
// anything those threads use goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class LoopbackAcceptor {
public:
    // carry gets each accepted socket and owns it from then on.
    explicit LoopbackAcceptor(std::function<void(int)> carry) : carry_(std::move(carry)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { serve(); });
    }
    ~LoopbackAcceptor() {
        stop_ = true;
        acceptor_.join();
        for (auto &w : workers_) w.join();
        close(fd_);
    }
    LoopbackAcceptor(const LoopbackAcceptor &) = delete;
    LoopbackAcceptor &operator=(const LoopbackAcceptor &) = delete;

    int port() const { return port_; }
    // True once the owner is going: carriers end their loops.
    bool stopping() const { return stop_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            int fd = accept(fd_, nullptr, nullptr);
            if (fd < 0) continue;
            workers_.emplace_back([this, fd] { carry_(fd); });
        }
    }

    std::function<void(int)> carry_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};
