// The viewer's end of the -enc cipher tunnel, written from its wire format
// alone: a loopback port whose plain connections (a test viewer's) are
// carried to the server through the cipher, and the SecureVNC key
// exchange with its RSA keys.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "support/loopback_acceptor.h"

struct PeerCipher {
    enum class Key {
        Derived,      // key and IV from EVP_BytesToKey; the IV on the wire is ignored
        WireIv,       // key from EVP_BytesToKey, IV as sent
        Raw,          // the key data is the key (zero-filled to 32), IV as sent
        Msrc4,        // the key data's first 16 bytes are the RC4 key, nothing derived
        Msrc4Pw,      // the RC4 key is EVP_BytesToKey of the key data without salt
        SecureVnc,    // the SecureVNC exchange gives the key
    };
    std::string evp = "RC4";     // OpenSSL name of the session cipher
    std::string digest = "MD5";  // "MD5", "SHA1", "RIPEMD160" or "SHA0"
    int salt = 16, iv = 16;      // clear bytes ahead of each direction
    Key key_mode = Key::WireIv;
    std::string key;             // key data
    bool split_preamble = false; // send the salt and IV in two writes, 300 ms apart
    bool single_click = false;   // msrc4_sc: no salt and IV either way
    // A reverse connection: the server connects to the peer's port and the
    // peer connects on to the listening viewer at the target port.
    bool server_connects = false;

    // SecureVNC: our RSA key pair (PEM of the private key), its flags and
    // the viewer's public key for checking its signature ("" none).
    std::string rsa_pem;
    bool aes = true;
    bool want_client_auth = false;
    std::string client_public_pem;
};

class CipherPeer {
public:
    CipherPeer(int target_port, PeerCipher cfg);
    ~CipherPeer();
    CipherPeer(const CipherPeer &) = delete;
    CipherPeer &operator=(const CipherPeer &) = delete;

    int port() const { return acceptor_.port(); }
    std::string last_error() const;
    // SecureVNC: the reply flags of the last exchange (4 bytes, "" none)
    // and whether its signature checked out.
    std::string reply_flags() const;
    bool signature_ok() const { return signature_ok_; }
    int exchanges() const { return exchanges_; }

private:
    void carry(int viewer);
    int target_;
    PeerCipher cfg_;
    std::atomic<bool> signature_ok_{false};
    std::atomic<int> exchanges_{0};
    mutable std::mutex m_;
    std::string error_, flags_;
    LoopbackAcceptor acceptor_{[this](int fd) { carry(fd); }};   // last: joined first
};

// A new 2048-bit RSA key as PEM; the public half as PEM and as the 270
// DER bytes of an RSAPublicKey; the private key as DER RSAPrivateKey.
std::string make_rsa_pem();
std::string rsa_public_pem(const std::string &pem);
std::string rsa_public_der(const std::string &pem);
std::string rsa_private_der(const std::string &pem);
