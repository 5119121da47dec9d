// A TLS wrapper for the tests' plain viewers: a loopback port whose
// connections are carried over TLS to (or from) the server, and a small
// certificate authority made with the openssl(1) command.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_acceptor.h"

class TlsRelay {
public:
    enum class Role {
        Client,   // takes plain connections, speaks TLS (as client) to 127.0.0.1:target
        Server,   // takes TLS connections (as server), speaks plain to 127.0.0.1:target
    };
    // cert/key: the certificate shown to the peer ("" for none; a server
    // role needs one).
    TlsRelay(int target_port, Role role = Role::Client, const std::string &cert = "",
             const std::string &key = "");
    ~TlsRelay();
    TlsRelay(const TlsRelay &) = delete;
    TlsRelay &operator=(const TlsRelay &) = delete;

    int port() const { return acceptor_.port(); }
    // Handshakes that went through, and the protocol of the last one.
    int handshakes() const { return handshakes_; }
    std::string last_version() const;
    std::string last_error() const;

private:
    void carry(int accepted);
    int target_;
    Role role_;
    std::string cert_, key_;
    std::atomic<int> handshakes_{0};
    mutable std::mutex m_;
    std::string version_, error_;
    LoopbackAcceptor acceptor_{[this](int fd) { carry(fd); }};   // last: joined first
};

// A CA, client certificates it signed (one of them revoked in its
// revocation list) and a self-signed one it did not.
struct TestPki {
    std::string dir;
    std::string ca_cert, ca_key;
    std::string signed_cert, signed_key;       // issued by the CA
    std::string unsigned_cert, unsigned_key;   // self-signed
    std::string server_pem;                    // key and self-signed certificate in one file
    std::string other_cert, other_key;         // issued by the CA too, never revoked
    std::string crl;                           // the CA's revocation list: signed_cert revoked
    bool ok = false;
};
TestPki make_test_pki(const std::string &dir);

// Runs a shell command line with a time limit; its exit status (-1 when it
// could not run or was killed).
int run_shell(const std::string &cmd, double seconds = 30.0);
