// Serialises tests that share one machine-wide resource (a fixed port such
// as ident's 113, or a family of files under /tmp) across the test
// processes that ctest runs in parallel.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

class SharedResourceLock {
public:
    explicit SharedResourceLock(const std::string &name) {
        std::string path = "/tmp/tavelo-test-" + name + ".lock";
        fd_ = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);  // a server left behind must not hold it
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~SharedResourceLock() {
        if (fd_ >= 0) {
            flock(fd_, LOCK_UN);
            close(fd_);
        }
    }
    SharedResourceLock(const SharedResourceLock &) = delete;
    SharedResourceLock &operator=(const SharedResourceLock &) = delete;

private:
    int fd_ = -1;
};
