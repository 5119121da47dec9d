// Owners for the descriptors, streams, child processes and OpenSSL objects
// of the encryption code, so that its many early returns cannot leak one.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ssl_handles {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) { reset(); fd_ = o.release(); }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }
private:
    int fd_;
};

struct FileCloser {
    void operator()(FILE *f) const { if (f) fclose(f); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;

// A path that is deleted when its owner goes, unless it was kept.
class TempPath {
public:
    TempPath() = default;
    explicit TempPath(std::string path) : path_(std::move(path)) {}
    ~TempPath() { if (!path_.empty()) unlink(path_.c_str()); }
    TempPath(const TempPath &) = delete;
    TempPath &operator=(const TempPath &) = delete;
    const std::string &path() const { return path_; }
    std::string keep() { std::string p = path_; path_.clear(); return p; }
private:
    std::string path_;
};

// A forked child that is always reaped: wait() for its status, or the
// destructor kills and reaps one that was left running.
class Child {
public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return pid_; }
    // The child's wait status; -1 when there is no child or waiting failed.
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        pid_ = -1;
        return r < 0 ? -1 : status;
    }
private:
    pid_t pid_;
};

template <typename T, void (*Free)(T *)>
struct OsslFree {
    void operator()(T *p) const { if (p) Free(p); }
};
using UniqueBio = std::unique_ptr<BIO, OsslFree<BIO, BIO_free_all>>;
using UniquePkey = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using UniquePkeyCtx = std::unique_ptr<EVP_PKEY_CTX, OsslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using UniqueStoreCtx = std::unique_ptr<X509_STORE_CTX, OsslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
using UniqueX509Object = std::unique_ptr<X509_OBJECT, OsslFree<X509_OBJECT, X509_OBJECT_free>>;

// How a program run by the encryption code sees the server's descriptors.
enum class ChildFds {
    None,            // every descriptor below 256 closed, as for openssl req
    StderrOnly,      // only standard error left open, as for openssl dhparam
    Output,          // standard output and error kept (standard output goes to
                     // standard error under -inetd, where it is the viewer)
};

// Runs a program with these arguments (argv[0] included) and waits for it;
// the wait status, or -1 when it could not be started.
int run_program(const std::string &path, const std::vector<std::string> &argv, ChildFds fds);

// Copies the lines from the one holding "BEGIN CERTIFICATE" through the one
// holding "END CERTIFICATE" from a PEM file to a stream; a line holding
// "PRIVATE KEY" inside them also ends the copy, so a key is never shown.
void copy_cert_lines(const char *pem, FILE *to);

}  // namespace ssl_handles
