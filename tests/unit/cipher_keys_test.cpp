// The -enc tunnel's parts that need no server: SHA-0, the key derivation,
// the cipher argument's grammar, the key sources and one direction's relay.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "ssl/cipher_tunnel.h"
#include "support/process.h"

namespace {

using namespace cipher_tunnel;

// Writes two lower-case digits per byte, high nibble first, so 0xf9 becomes "f9". The loop
// variable is unsigned char because a signed byte above 0x7f would shift to a negative index into
// d.
std::string hex(const std::string &s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Published SHA-0 values: one block, the empty message, a message whose
// padding needs a second block, and many blocks.
TEST(Sha0, KnownDigests) {
    // The third message is 56 bytes long: with the 0x80 byte and the 8-byte length that padding
    // adds, it comes to 65, one more than a 64-byte block holds.
    const struct {
        std::string in;
        const char *digest;
    } rows[] = {
        {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
        {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
        {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
    };
    for (const auto &r : rows) {
        // sha0 gives raw bytes, hence hex(). A failure prints the length and not the message,
        // which in the last row is a million characters.
        EXPECT_EQ(hex(sha0(r.in.data(), r.in.size())), r.digest) << "length " << r.in.size();
    }
}

// Our derivation gives what OpenSSL's EVP_BytesToKey gives for the digests
// OpenSSL still has, also where one digest round is not enough.
TEST(BytesToKey, MatchesOpenSsl) {
    // The rows differ in how many digest rounds fill key and IV. AES-256-CFB takes 32 + 16 = 48
    // bytes, which is three rounds of 16-byte MD5; BF-CFB takes 16 + 8 = 24, two rounds of 20-byte
    // RIPEMD160; the 16-byte RC4 key fits in one SHA1 round.
    const struct {
        DigestKind kind;
        const char *md;
        const char *cipher;
        bool salt;
    } rows[] = {
        {DigestKind::Md5, "MD5", "AES-128-OFB", true},   {DigestKind::Md5, "MD5", "AES-256-CFB", true},
        {DigestKind::Md5, "MD5", "DES-EDE3-CFB", false}, {DigestKind::Sha1, "SHA1", "AES-256-CFB", true},
        {DigestKind::Sha1, "SHA1", "RC4", false},        {DigestKind::Ripemd160, "RIPEMD160", "BF-CFB", true},
    };
    // RC4 and BF-CFB belong to OpenSSL 3's legacy provider, which is not active by default, so
    // this has to come before the fetches below.
    load_cipher_providers();
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string data = "some key data";
    for (const auto &r : rows) {
        std::string err;
        UniqueCipher c = fetch_cipher(r.cipher, &err);
        ASSERT_TRUE(c) << err;
        EVP_MD *md = EVP_MD_fetch(nullptr, r.md, nullptr);
        ASSERT_TRUE(md) << r.md;
        // Large enough for the longest key and IV in the table, 32 and 16 bytes; EVP_BytesToKey
        // writes as many bytes as the cipher asks for and is not told the buffer sizes.
        unsigned char key[64] = {0}, iv[32] = {0};
        // A null salt means that none is mixed in; otherwise exactly 8 bytes are read from it. The
        // iteration count of 1 must match the one given to bytes_to_key below, or the results
        // differ.
        EVP_BytesToKey(c.get(), md, r.salt ? salt : nullptr, reinterpret_cast<const unsigned char *>(data.data()),
                       static_cast<int>(data.size()), 1, key, iv);
        EVP_MD_free(md);
        // The lengths come from the cipher, so both derivations are asked for the same amount. RC4
        // has no IV: il is 0 and the IV comparison is between two empty strings.
        size_t kl = static_cast<size_t>(EVP_CIPHER_get_key_length(c.get()));
        size_t il = static_cast<size_t>(EVP_CIPHER_get_iv_length(c.get()));
        std::string k, v;
        ASSERT_TRUE(bytes_to_key(r.kind, r.salt ? salt : nullptr, data, 1, kl, il, &k, &v));
        EXPECT_EQ(hex(k), hex(std::string(reinterpret_cast<char *>(key), kl))) << r.md << " " << r.cipher;
        EXPECT_EQ(hex(v), hex(std::string(reinterpret_cast<char *>(iv), il))) << r.md << " " << r.cipher;
    }
}

TEST(CipherProviders, LegacyCiphersAreThere) {
    // The loop uses EXPECT, so one missing cipher does not hide the state of the others.
    for (const char *name : {"RC4", "BF-CFB", "DES-EDE3-CFB", "AES-256-CFB"}) {
        std::string err;
        EXPECT_TRUE(fetch_cipher(name, &err)) << err;
    }
    std::string err;
    // An unknown name must give an empty handle and a message that names the cipher, since the
    // caller has nothing else to report.
    EXPECT_FALSE(fetch_cipher("NO-SUCH-CIPHER", &err));
    EXPECT_NE(err.find("enc_helper: cipher NO-SUCH-CIPHER is not available"), std::string::npos) << err;
}

// One argument and the Settings it must produce. In a refused row only cipher_arg and error count;
// the columns between are filler that the test does not compare.
struct CipherArgCase {
    const char *cipher_arg;
    const char *cipher;    // nullptr: refused with error
    const char *evp;
    DigestKind digest;
    int salt, iv;
    bool nomd, noultra, reverse, msrc4_sc;
    const char *error;
};

TEST(EncCipherArg, Grammar) {
    using D = DigestKind;
    // Without an '@' part the result is MD5 with salt 16 and IV 16. Each piece after '@' replaces
    // just its own default: "aes-cfb@sha1+4" sets the digest and a salt of 4 and keeps the IV at
    // 16, while "arc4@-1,0" turns nomd on and leaves both sizes at 0.
    const CipherArgCase rows[] = {
        {"arc4", "arc4", "RC4", D::Md5, 16, 16, false, false, false, false, ""},
        {"noultra:rev:aesv2", "aesv2", "AES-128-OFB", D::Md5, 16, 16, false, true, true, false, ""},
        {"rev:aes-ofb@8,16", "aesv2", "AES-128-OFB", D::Md5, 8, 16, false, false, true, false, ""},
        {"aes-cfb@sha1+4", "aes-cfb", "AES-128-CFB", D::Sha1, 4, 16, false, false, false, false, ""},
        {"arc4@sha+8,16", "arc4", "RC4", D::Sha0, 8, 16, false, false, false, false, ""},
        {"blowfish@ripemd160+0,8", "blowfish", "BF-CFB", D::Ripemd160, 0, 8, false, false, false, false, ""},
        {"3des@ripe+16,0", "3des", "DES-EDE3-CFB", D::Ripemd160, 16, 0, false, false, false, false, ""},
        {"arc4@-1,0", "arc4", "RC4", D::Md5, 0, 0, true, false, false, false, ""},
        {"MSRC4", "msrc4", "RC4", D::Md5, 16, 16, false, false, false, false, ""},
        {"msrc4_SC", "msrc4", "RC4", D::Md5, 16, 16, false, false, false, true, ""},
        {"securevnc", "securevnc", "AES-128-OFB", D::Sha1, 16, 16, false, false, false, false, ""},
        {"securevnc@md5+", "securevnc", "AES-128-OFB", D::Md5, 16, 16, false, false, false, false, ""},
        {"relay", "none", "", D::Md5, 16, 16, false, false, false, false, ""},
        {"showcert", "showcert", "", D::Md5, 16, 16, false, false, false, false, ""},
        // The option order is fixed: "rev:" before "noultra:" is no prefix.
        {"rev:noultra:arc4", nullptr, "", D::Md5, 0, 0, false, false, false, false, "cannot figure out cipher"},
        {"msrc4@8,16", nullptr, "", D::Md5, 0, 0, false, false, false, false,
         "cannot figure out cipher, supply 'msrc4', 'arc4', or 'aesv2' ...\n"},
        {"aes256@20,16", nullptr, "", D::Md5, 0, 0, false, false, false, false, "enc_helper: invalid salt size: 20\n"},
        {"aes256@-2", nullptr, "", D::Md5, 0, 0, false, false, false, false, "enc_helper: invalid salt size: -2\n"},
        {"arc4@8,17", nullptr, "", D::Md5, 0, 0, false, false, false, false, "enc_helper: invalid IV size: 17\n"},
    };
    for (const auto &r : rows) {
        // A new Settings for each row, so that a flag set by one argument, such as reverse, cannot
        // carry over into the next.
        Settings s;
        std::string err;
        bool ok = parse_cipher_arg(r.cipher_arg, "key", &s, &err);
        if (!r.cipher) {
            EXPECT_FALSE(ok) << r.cipher_arg;
            EXPECT_NE(err.find(r.error), std::string::npos) << r.cipher_arg << ": " << err;
            // Leaves before the field checks, because a refused argument has no expected settings.
            continue;
        }
        ASSERT_TRUE(ok) << r.cipher_arg << ": " << err;
        // The cipher is compared in its settled spelling, not as typed: "MSRC4" must come out as
        // "msrc4" and "aes-ofb" as "aesv2".
        EXPECT_EQ(s.cipher, r.cipher) << r.cipher_arg;
        EXPECT_EQ(s.evp_name, r.evp) << r.cipher_arg;
        EXPECT_EQ(s.digest, r.digest) << r.cipher_arg;
        EXPECT_EQ(s.salt_size, r.salt) << r.cipher_arg;
        EXPECT_EQ(s.ivec_size, r.iv) << r.cipher_arg;
        EXPECT_EQ(s.nomd, r.nomd) << r.cipher_arg;
        EXPECT_EQ(s.noultra, r.noultra) << r.cipher_arg;
        EXPECT_EQ(s.reverse, r.reverse) << r.cipher_arg;
        EXPECT_EQ(s.msrc4_sc, r.msrc4_sc) << r.cipher_arg;
    }
}

TEST(EncCipherArg, CipherGuessedFromTheKeyFileName) {
    // With "." as the cipher argument the name is taken from the key path. "rc4" is also the tail
    // of "arc4", so the first two rows pin down that "my.arc4.key" gives arc4 and "my.rc4.key"
    // gives msrc4.
    const struct {
        const char *key;
        const char *cipher;
    } rows[] = {
        {"/k/my.arc4.key", "arc4"},      {"/k/my.rc4.key", "msrc4"},        {"/k/x.aesv2.key", "aesv2"},
        {"/k/x.aes-cfb.key", "aes-cfb"}, {"/k/x.aes256.key", "aes256"},     {"/k/x.blowfish.key", "blowfish"},
        {"/k/x.3des.key", "3des"},       {"/k/x.securevnc.rsa", "securevnc"},
    };
    for (const auto &r : rows) {
        Settings s;
        std::string err;
        ASSERT_TRUE(parse_cipher_arg(".", r.key, &s, &err)) << r.key << ": " << err;
        EXPECT_EQ(s.cipher, r.cipher) << r.key;
    }
    Settings s;
    std::string err;
    // A file name without a cipher word must be refused and not fall back to some default cipher.
    EXPECT_FALSE(parse_cipher_arg(".", "/k/plain.key", &s, &err));
}

TEST(EncKey, Sources) {
    TempDir d;
    std::string reversed;
    for (int i = 0; i < 16; i++) reversed += static_cast<char>('a' + i);
    // The layout is a 7-character label, 16 filler bytes, then the key stored backwards: 7 + 16 +
    // 16 = 39 bytes. The key "abc...p" in the file must therefore come out as "pon...a".
    std::string file128 = "128 bit" + std::string(16, '.') + reversed;
    // The same layout with a 5-byte key, 28 bytes in all; the leading space keeps the label at 7
    // characters. "vwxyz" must be read as "zyxwv".
    std::string file40 = " 40 bit" + std::string(16, '.') + "vwxyz";
    const struct {
        const char *name;
        std::string arg;
        const char *key;     // nullptr: refused
        bool pw_in;
        const char *error;
    } rows[] = {
        {"file", d.file("k16", "0123456789abcdef"), "0123456789abcdef", false, ""},
        {"password", "pw=ten_chars", "ten_chars", true, ""},
        {"long password", "pw=" + std::string(200, 'p'), nullptr, true, ""},
        {"msrc4 128-bit file", d.file("k128", file128), "ponmlkjihgfedcba", false, ""},
        {"msrc4 40-bit file", d.file("k40", file40), "zyxwv", false, ""},
        {"too big", d.file("big", std::string(2000, 'k')), nullptr, false, "enc_helper: key file too big.\n"},
        {"largest", d.file("max", std::string(1024, 'k')), "", false, ""},
        {"missing", d.path() + "/none", nullptr, false, "stat: No such file or directory\n"},
    };
    for (const auto &r : rows) {
        Settings s;
        std::string err;
        // The argument is parsed first because read_key works on the Settings that
        // parse_cipher_arg has filled.
        ASSERT_TRUE(parse_cipher_arg("arc4", r.arg, &s, &err)) << err;
        bool ok = read_key(r.arg, &s, &err);
        // The error column decides whether a row is a refusal. A null or empty key in a row
        // without an error only means that the key's content is not compared, as for the long
        // password.
        if (r.error[0]) {
            EXPECT_FALSE(ok) << r.name;
            EXPECT_EQ(err, r.error) << r.name;
            continue;
        }
        ASSERT_TRUE(ok) << r.name << ": " << err;
        EXPECT_EQ(s.pw_in, r.pw_in) << r.name;
        if (r.key && r.key[0]) EXPECT_EQ(s.keydata, r.key) << r.name;
    }
    Settings s;
    std::string err;
    ASSERT_TRUE(parse_cipher_arg("arc4", "", &s, &err));
    ASSERT_TRUE(read_key("pw=" + std::string(200, 'p'), &s, &err));
    EXPECT_EQ(s.keydata.size(), 102u) << "at most 102 characters of a password are taken";
    // Reads the file that the table above created, into the Settings that still hold the password.
    // A size of 1024 shows that the new key replaces the old one; appending would give 102 + 1024
    // = 1126.
    ASSERT_TRUE(read_key(d.path() + "/max", &s, &err));
    EXPECT_EQ(s.keydata.size(), 1024u);
}

// A direction whose output is gone ends, even while its input stays open:
// without that it would read and throw away the rest of the stream.
TEST(EncPump, OutputGoneEndsTheDirection) {
    // The parent feeds in[1] and the child relays from in[0] to out[0]; out[1] is the receiving
    // peer.
    int in[2], out[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, in), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, out), 0);
    // Closed before the fork, so that neither process holds a copy. With one left open, the
    // child's writes would go into the socket buffer and succeed.
    close(out[1]);
    // The relay runs in a process of its own, so that one that never ends can be killed instead of
    // hanging the test run.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(in[1]);
        Settings s;
        std::string err, notes;
        parse_cipher_arg("aesv2", "", &s, &err);
        // The key is put in directly, which leaves read_key and its sources out of this test.
        s.keydata = "0123456789abcdef";
        Direction d(s, true);
        std::string pre;
        // The same preamble goes through make_preamble, start and pump, in that order. Exit status
        // 3 means that this setup failed, 2 that pump ended for another reason, and 0 that it saw
        // the output go.
        if (!d.make_preamble(&pre) || !d.start(pre, &notes, &err)) _exit(3);
        Ended e = pump(in[0], out[0], d, pre, true);
        _exit(e == Ended::Output ? 0 : 2);
    }
    close(in[0]);
    close(out[0]);
    int status = -1;
    bool ended = false;
    // Allows 60 turns of 50 ms, about three seconds, and keeps sending so that the child has data
    // whose write can fail.
    for (int i = 0; i < 60 && !ended; i++) {
        std::string chunk(1000, 'x');
        // MSG_DONTWAIT keeps a full buffer from blocking the parent, and MSG_NOSIGNAL turns a send
        // to an ended child into an error instead of a SIGPIPE.
        send(in[1], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has been
        // reaped, after which it must not be waited for again.
        ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    // Stays open until the loop is over: closing it earlier would end the child's input and give
    // the direction another reason to stop.
    close(in[1]);
    EXPECT_TRUE(ended) << "the direction went on after its output was gone";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
