// A small viewer of our own for the clear-text bytes of VeNCrypt (security
// type 19) and anonymous TLS (type 18), the TLS handshake that follows and
// the RFB start inside the tunnel. Every read is bounded; a step that fails
// says where in `stopped`.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

// One connection, byte by byte: clear text first, then through TLS.
class VencryptPeer {
public:
    explicit VencryptPeer(int fd);      // takes the descriptor
    static int connect_loopback(int port);  // -1 when nothing answers
    ~VencryptPeer();
    VencryptPeer(const VencryptPeer &) = delete;
    VencryptPeer &operator=(const VencryptPeer &) = delete;

    int fd() const { return fd_; }
    // Reads exactly n bytes (clear text or through TLS once it started);
    // false on end of stream, error or after `seconds`.
    bool read(size_t n, std::string *out, double seconds = 10);
    bool write(const std::string &bytes);
    // True when the server closed the connection, reading nothing more.
    bool sees_close(double seconds = 10);
    std::string read_be32_string();   // a 4-byte length and its text

    // The TLS client handshake: anonymous Diffie-Hellman only, or any
    // server certificate (not checked).
    bool start_tls(bool anon);
    std::string tls_version, cipher, peer_name;   // once start_tls succeeded
    // Session tickets the server sent after the handshake, counted as the
    // TLS layer reads them.
    int session_tickets = 0;

private:
    int fd_;
    SSL_CTX *tls_ctx_ = nullptr;
    SSL *tls_ = nullptr;
};

uint32_t be32_of(const std::string &four);
std::string be32_bytes(uint32_t v);

// What to do as a viewer on the TLS port.
struct VencryptPlan {
    std::string version = "RFB 003.008\n";
    int sec_type = 19;          // 19 VeNCrypt, 18 anonymous TLS
    uint32_t subtype = 0;       // 0: the last sub-type offered
    std::string password;       // for the Vnc sub-types and type 18 with passwords
    std::string user, pass;     // for the Plain sub-types
    bool shared = true;
    bool fetch_frame = true;    // ask for one whole frame after the initialisation
};

// What the viewer met.
struct VencryptOutcome {
    std::string greeting;                // the server's 12 bytes
    std::vector<int> types;              // security types offered
    std::vector<uint32_t> subtypes;      // VeNCrypt sub-types offered
    bool tls = false;
    std::string tls_version, cipher, peer_name;
    int inner_type = -1;                 // type 18: the security type chosen inside the tunnel
    int security_result = -1;            // 0 accepted, 1 refused
    std::string reason;                  // refusal text, if any
    int width = 0, height = 0;           // from the server's initialisation
    std::string desktop_name;
    std::vector<uint32_t> pixels;        // one whole frame in the server's format, when asked
    std::string stopped;                 // empty when all went through
};

VencryptOutcome run_vencrypt(VencryptPeer &peer, const VencryptPlan &plan, double seconds = 10);
// One more whole frame on a connection that run_vencrypt took to the
// normal protocol; o needs the width and height.
bool fetch_whole_frame(VencryptPeer &peer, VencryptOutcome &o, double seconds = 10);
