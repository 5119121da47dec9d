// The symmetric-cipher tunnel (-enc) and its SecureVNC key exchange: the
// parts that can be checked without a connection (cipher argument's grammar,
// key sources, key derivation, one direction's cipher state) and the
// process-level entry points.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <openssl/evp.h>

namespace cipher_tunnel {

enum class DigestKind { Md5, Sha0, Sha1, Ripemd160 };

// What the cipher argument and the key argument leave for both directions.
struct Settings {
    std::string cipher;            // "msrc4", "arc4", "aesv2", ..., "securevnc", "none", "showcert"
    std::string evp_name;          // OpenSSL name of the cipher; "" for none and showcert
    DigestKind digest = DigestKind::Md5;
    int salt_size = 16;            // salt bytes ahead of each direction (0 to 16)
    int ivec_size = 16;            // IV bytes after the salt (0 to 16)
    bool nomd = false;             // the key data is the key, no digest
    bool noultra = false;          // the IV on the wire is the IV
    bool reverse = false;          // swap the encrypting and decrypting roles
    bool pw_in = false;            // the key came from "pw="
    bool msrc4_sc = false;         // the UltraVNC single-click variant of msrc4
    bool securevnc = false;
    bool securevnc_arc4 = false;   // the SecureVNC peer chose ARC4
    std::string securevnc_file;    // key store or client key ("" none)
    std::string keydata;           // the meaningful key bytes (at most 1024)
    bool relay() const { return cipher == "none"; }
};

// Parses "[noultra:][rev:]cipher[@[digest+]N[,M]]" into s. key_arg is used
// only to guess a cipher from a name beginning with ".". On failure *err
// holds the whole message for standard error.
bool parse_cipher_arg(const std::string &cipher_arg, const std::string &key_arg, Settings *s, std::string *err);
// Fills s->keydata from the key argument (a file, or "pw=" text); the
// cipher must already be parsed. False with the message in *err.
bool read_key(const std::string &arg, Settings *s, std::string *err);
// An UltraVNC MSRC4 key file ("128 bit", " 56 bit", " 40 bit" header)
// turned into its key; other data comes back unchanged.
std::string msrc4_file_key(const std::string &data);

// SHA-0, which OpenSSL no longer has: 20 bytes.
std::string sha0(const void *data, size_t len);
// The digest of data; empty when the digest is not available.
std::string digest_of(DigestKind d, const std::string &data);
// OpenSSL's EVP_BytesToKey, over any of our digests. salt: 8 bytes or
// nullptr. False when the digest is not available.
bool bytes_to_key(DigestKind d, const unsigned char *salt, const std::string &data, int count,
                  size_t key_len, size_t iv_len, std::string *key, std::string *iv);

// Makes the legacy ciphers (RC4, Blowfish) reachable next to the default
// ones; false when the legacy provider cannot be loaded.
bool load_cipher_providers();
struct CipherFree {
    void operator()(EVP_CIPHER *c) const { EVP_CIPHER_free(c); }
};
using UniqueCipher = std::unique_ptr<EVP_CIPHER, CipherFree>;
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using UniqueCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
// The cipher by OpenSSL name, or none with the reason in *err.
UniqueCipher fetch_cipher(const std::string &name, std::string *err);

// One direction of the tunnel at one end: the clear salt and IV it sends
// or expects, and the stream cipher that follows them.
class Direction {
public:
    // encrypt: this end writes the direction (after any reversal).
    // session: the SecureVNC session key data (1024 bytes) or "".
    Direction(const Settings &s, bool encrypt, std::string session = "");
    bool encrypting() const { return encrypt_; }
    int salt_size() const { return salt_size_; }
    // Clear bytes ahead of the data: what the encrypting side sends, what
    // the decrypting side must read before anything else.
    size_t preamble_size() const;
    // The encrypting side's random salt and IV; false when the random
    // generator fails.
    bool make_preamble(std::string *out);
    // Builds the cipher context from the salt and IV (preamble_size()
    // bytes; any length for a side without one). Warnings go to *notes.
    bool start(const std::string &preamble, std::string *notes, std::string *err);
    // Runs n bytes through the cipher; the output has the same length.
    bool update(const unsigned char *in, size_t n, unsigned char *out);

private:
    const Settings &s_;
    bool encrypt_;
    std::string session_;
    int salt_size_;
    UniqueCipherCtx ctx_;
};

// Relays one direction from in to out through d until the input ends, the
// output fails (the rest could only be lost) or the cipher fails. pending:
// bytes to send first, as they are when pending_clear, else through d.
enum class Ended { Input, Output, Cipher };
Ended pump(int in, int out, Direction &d, std::string pending, bool pending_clear);

// The SecureVNC exchange on the encrypted socket enc; what the peer sent
// ahead of its data goes to the plain socket plain. Fills s (cipher
// choice) and *session (the 1024 bytes of session key data); ends the
// process with status 1 on any failure.
void securevnc_setup(int plain, int enc, Settings *s, std::string *session);
// The MD5 sum of 270 key bytes in lower-case hexadecimal.
std::string rsa_md5_sum(const unsigned char *key, size_t len);

// Where the SecureVNC peer's key is trusted on first use when no key store
// is named: a file in the certificate directory ("" when it has none).
std::string default_keystore();

}  // namespace cipher_tunnel
