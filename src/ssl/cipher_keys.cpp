// The -enc tunnel's settings and keys: the cipher argument's grammar, the key
// sources, and the key derivation (OpenSSL's EVP_BytesToKey over MD5,
// SHA-1, RIPEMD-160 or a local SHA-0, which OpenSSL dropped).

#include "ssl/cipher_tunnel.h"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <openssl/evp.h>

namespace cipher_tunnel {

namespace {

// Both the size limit for a key file in read_key and the length msrc4_file_key pads its data to,
// which must stay above 38, the highest index read there.
constexpr size_t kKeyMax = 1024;

// n must lie between 1 and 31. With 0 or 32 one of the two shifts would be as wide as the word,
// which C++ leaves undefined.
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Mixes one 64-byte block at p into the running state h. The caller hands over whole blocks in
// order; sha0 does the padding.
void sha0_block(uint32_t h[5], const unsigned char *p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // SHA-1 rotates this word by one; SHA-0 does not, and that is all
    // that tells them apart.
    for (int i = 16; i < 80; i++) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old state instead of replacing it chains the blocks, so the result depends on
    // their order.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// Null stands for a digest that EVP does not supply. digest_of sends Sha0 to the local code before
// it gets here.
const EVP_MD *evp_digest(DigestKind d) {
    switch (d) {
    case DigestKind::Md5: return EVP_md5();
    case DigestKind::Sha1: return EVP_sha1();
    case DigestKind::Ripemd160: return EVP_ripemd160();
    case DigestKind::Sha0: return nullptr;
    }
    return nullptr;
}

// A string shorter than the prefix compares as unequal, so an empty argument matches none of the
// prefixes used here.
bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// fmt has to take a %s and then a %d, because the program name is put in ahead of v. Text past 159
// characters is cut off.
std::string format(const char *fmt, int v) {
    char buf[160];
    snprintf(buf, sizeof buf, fmt, "enc_helper", v);
    return buf;
}

struct CipherRow {
    const char *name;       // leading text of the cipher argument
    const char *recorded;   // the name kept
    const char *evp;        // OpenSSL's name, "" for none
};
// Names matched as leading text, so that parameters may follow.
const CipherRow kCiphers[] = {
    {"arc4", "arc4", "RC4"},
    {"aesv2", "aesv2", "AES-128-OFB"},
    {"aes-ofb", "aesv2", "AES-128-OFB"},
    {"aes-cfb", "aes-cfb", "AES-128-CFB"},
    {"aes256", "aes256", "AES-256-CFB"},
    {"blowfish", "blowfish", "BF-CFB"},
    {"3des", "3des", "DES-EDE3-CFB"},
    {"securevnc", "securevnc", "AES-128-OFB"},
    {"none", "none", ""},
    {"relay", "none", ""},
    {"showcert", "showcert", ""},
};

// A cipher guessed from the key file's name; the first match wins, so
// "arc4.key" goes before the "rc4.key" it contains.
const struct {
    // Looked for anywhere in the key argument, directories included, and not just at its end.
    const char *in_name;
    const char *cipher;
} kGuesses[] = {
    {"arc4.key", "arc4"},       {"rc4.key", "msrc4"},         {"aesv2.key", "aesv2"},
    {"aes-cfb.key", "aes-cfb"}, {"aes256.key", "aes256"},     {"blowfish.key", "blowfish"},
    {"3des.key", "3des"},       {"securevnc.", "securevnc"},
};

struct DigestRow {
    const char *prefix;
    DigestKind kind;
};
// Longer prefixes first where one begins another ("sha1+" and "sha+" do not).
const DigestRow kDigests[] = {
    {"md5+", DigestKind::Md5},
    {"sha+", DigestKind::Sha0},
    {"sha1+", DigestKind::Sha1},
    {"ripemd160+", DigestKind::Ripemd160},
    {"ripe+", DigestKind::Ripemd160},
};

// Fills in the cipher fields of *s and returns false for an unknown name. The msrc4 names are
// compared whole and in any case, so they take no "@" part; the table's names are case-sensitive
// and match as a prefix, so "aesv2@8,16" finds "aesv2".
bool match_cipher(const std::string &name, Settings *s) {
    if (!strcasecmp(name.c_str(), "msrc4") || !strcasecmp(name.c_str(), "msrc4_sc")) {
        s->cipher = "msrc4";
        s->evp_name = "RC4";
        // Tells the two accepted spellings apart by length: "msrc4" has 5 characters, "msrc4_sc"
        // has 8.
        s->msrc4_sc = name.size() > 5;
        return true;
    }
    for (const auto &r : kCiphers) {
        if (starts(name, r.name)) {
            // Later tests compare against this recorded name, not the typed one: "relay" is kept
            // as "none" and "aes-ofb" as "aesv2".
            s->cipher = r.recorded;
            s->evp_name = r.evp;
            return true;
        }
    }
    return false;
}

}  // namespace

// Returns the 20 raw digest bytes. Whole blocks are hashed in place; the remainder goes through a
// padded tail of one or two blocks.
std::string sha0(const void *data, size_t len) {
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const auto *p = static_cast<const unsigned char *>(data);
    size_t full = len / 64 * 64;
    for (size_t off = 0; off < full; off += 64) sha0_block(h, p + off);
    unsigned char tail[128] = {0};
    size_t rest = len - full;
    // With no remainder the copy is skipped, so a null data pointer with len 0 is never passed to
    // memcpy.
    if (rest) memcpy(tail, p + full, rest);
    tail[rest] = 0x80;
    // The 0x80 mark and the 8-byte length need 9 bytes after the remainder. Up to 55 bytes fit one
    // block; with 60 the mark lands at index 60 and the length at 120 to 127 of a second block.
    size_t tail_len = rest + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = uint64_t(len) * 8;
    // The message length in bits, big-endian, fills the last 8 bytes of the tail.
    for (int i = 0; i < 8; i++) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += 64) sha0_block(h, tail + off);
    std::string out(20, '\0');
    for (int i = 0; i < 20; i++) out[i] = static_cast<char>(h[i / 4] >> (24 - 8 * (i % 4)));
    return out;
}

// Returns raw digest bytes, or an empty string when OpenSSL cannot supply the digest. bytes_to_key
// takes the empty string as failure.
std::string digest_of(DigestKind d, const std::string &data) {
    if (d == DigestKind::Sha0) return sha0(data.data(), data.size());
    const EVP_MD *md = evp_digest(d);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!md || !EVP_Digest(data.data(), data.size(), out, &n, md, nullptr)) return "";
    return std::string(reinterpret_cast<char *>(out), n);
}

// Builds a byte stream from chained digests, D1 = H(data+salt), D2 = H(D1+data+salt) and so on,
// then cuts the key and after it the IV from the front. For a 16-byte key and IV, MD5 needs two
// rounds exactly; SHA-1 makes 40 bytes in two and the last 8 go unused. A null salt leaves the
// salt out; otherwise 8 bytes must be readable there.
bool bytes_to_key(DigestKind d, const unsigned char *salt, const std::string &data, int count,
                  size_t key_len, size_t iv_len, std::string *key, std::string *iv) {
    std::string stream, prev;
    while (stream.size() < key_len + iv_len) {
        std::string in = prev + data;
        if (salt) in.append(reinterpret_cast<const char *>(salt), 8);
        prev = digest_of(d, in);
        // count includes the digest just made, so a count of 1 adds no further hashing.
        for (int i = 1; i < count && !prev.empty(); i++) prev = digest_of(d, prev);
        if (prev.empty()) return false;
        stream += prev;
    }
    if (key) *key = stream.substr(0, key_len);
    if (iv) *iv = stream.substr(key_len, iv_len);
    return true;
}

// Reads [noultra:][rev:]name[@[digest+][salt[,iv]]] into *s. The two prefixes are recognised in
// that order, which is how enc_tunnel writes them. On false, *err has the message and *s may
// already be partly filled in.
bool parse_cipher_arg(const std::string &arg_in, const std::string &key_arg, Settings *s, std::string *err) {
    std::string cipher_arg = arg_in;
    if (starts(cipher_arg, "noultra:")) {
        s->noultra = true;
        cipher_arg.erase(0, 8);
    }
    if (starts(cipher_arg, "rev:")) {
        s->reverse = true;
        cipher_arg.erase(0, 4);
    }
    std::string name = cipher_arg;
    // A leading '.' asks for the cipher to be guessed from the key argument, while the parameters
    // are kept: ".@sha1+8,16" with a key file "aesv2.key" becomes "aesv2@sha1+8,16". Without a
    // match the name stays empty and is refused below.
    if (!name.empty() && name[0] == '.') {
        name.clear();
        for (const auto &g : kGuesses) {
            if (key_arg.find(g.in_name) != std::string::npos) {
                name = g.cipher;
                break;
            }
        }
        size_t at = cipher_arg.find('@');
        if (!name.empty() && at != std::string::npos) name += cipher_arg.substr(at);
    }
    if (!match_cipher(name, s)) {
        *err = "cannot figure out cipher, supply 'msrc4', 'arc4', or 'aesv2' ...\n";
        return false;
    }
    // The default digest, which a prefix after the '@' can still replace.
    s->digest = s->cipher == "securevnc" ? DigestKind::Sha1 : DigestKind::Md5;
    s->securevnc = s->cipher == "securevnc";
    size_t at = name.find('@');
    if (at == std::string::npos) return true;
    std::string p = name.substr(at + 1);
    for (const auto &d : kDigests) {
        if (starts(p, d.prefix)) {
            // Note that "sha+" picks SHA-0 and "sha1+" picks SHA-1. The prefix is then removed so
            // that the numbers come first for sscanf.
            s->digest = d.kind;
            p.erase(0, strlen(d.prefix));
            break;
        }
    }
    // Starting from the current sizes lets "@8" change the salt alone. When no number follows, as
    // in "@md5+", both sizes stay as they were.
    int n = s->salt_size, m = s->ivec_size;
    if (sscanf(p.c_str(), "%d,%d", &n, &m) < 1) return true;
    // The upper limit of 16 matches the fixed salt and IV buffers in Direction::start, so raising
    // it means enlarging those too.
    if (n < -1 || n > 16) {
        *err = format("%s: invalid salt size: %d\n", n);
        return false;
    }
    if (m < 0 || m > 16) {
        *err = format("%s: invalid IV size: %d\n", m);
        return false;
    }
    // A salt size of -1 is a switch, not a length: it turns key hashing off and is stored as 0, so
    // that later size sums stay non-negative.
    if (n == -1) {
        s->nomd = true;
        n = 0;
    }
    s->salt_size = n;
    s->ivec_size = m;
    return true;
}

// Extracts the key from data that begins with one of three 7-character heads; other data is
// returned unchanged.
std::string msrc4_file_key(const std::string &data) {
    const struct {
        const char *head;
        size_t len;
    } heads[] = {{"128 bit", 16}, {" 56 bit", 7}, {" 40 bit", 5}};
    for (const auto &h : heads) {
        if (data.compare(0, 7, h.head) != 0) continue;
        // Read as from the zero-filled key buffer: a short file gives zeros.
        std::string padded = data;
        padded.resize(kKeyMax, '\0');
        std::string key(h.len, '\0');
        // The key bytes are stored in reverse, starting at offset 23. For the 16-byte key, key[0]
        // comes from offset 38 and key[15] from offset 23.
        for (size_t i = 0; i < h.len; i++) key[i] = padded[22 + h.len - i];
        return key;
    }
    return data;
}

// Fills s->keydata from a file or a "pw=" string. It depends on s->cipher and s->securevnc, so
// parse_cipher_arg must run first. An existing file wins over the "pw=" reading.
bool read_key(const std::string &arg, Settings *s, std::string *err) {
    s->keydata.clear();
    if (s->cipher == "none" || s->cipher == "showcert") return true;
    if (s->securevnc) {
        // Just the file name is kept here; an empty one stands for no file.
        s->securevnc_file = arg.empty() || !strcasecmp(arg.c_str(), "none") ? "" : arg;
        return true;
    }
    struct stat st;
    if (stat(arg.c_str(), &st) == 0) {
        if (st.st_size > static_cast<off_t>(kKeyMax)) {
            *err = "enc_helper: key file too big.\n";
            return false;
        }
        int fd = open(arg.c_str(), O_RDONLY);
        if (fd < 0) {
            *err = std::string("open: ") + strerror(errno) + "\n";
            return false;
        }
        std::string data(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < data.size()) {
            ssize_t r = read(fd, &data[got], data.size() - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        // Saved before close, which may overwrite errno.
        int e = errno;
        close(fd);
        if (got != data.size()) {
            *err = std::string("read: ") + strerror(e) + "\nenc_helper, could not read key file.\n";
            return false;
        }
        s->keydata = data;
    } else if (starts(arg, "pw=")) {
        // At most 102 characters of the password count; the rest is dropped silently.
        s->keydata = arg.substr(3, 102);
        s->pw_in = true;
    } else {
        *err = std::string("stat: ") + strerror(errno) + "\n";
        return false;
    }
    // Applies to every cipher that gets this far, and to passwords as well as files.
    s->keydata = msrc4_file_key(s->keydata);
    return true;
}

}  // namespace cipher_tunnel
