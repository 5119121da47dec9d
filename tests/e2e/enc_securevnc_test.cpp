// The securevnc tunnel: a peer that holds an RSA key pair starts each
// connection with the key exchange, and the server trusts the peer's key
// only through a key store, a first-use store in the certificate
// directory, or the user's explicit word.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/band_picture.h"
#include "support/cipher_peer.h"
#include "support/files.h"
#include "support/process.h"
#include "support/viewer.h"

namespace {

using namespace band_picture;

// Key pairs take a while to make: one set for the whole file.
const std::string &peer_key() {
    static const std::string k = make_rsa_pem();
    return k;
}
const std::string &other_key() {
    static const std::string k = make_rsa_pem();
    return k;
}
const std::string &client_key() {
    static const std::string k = make_rsa_pem();
    return k;
}

PeerCipher secure_peer(const std::string &pem = peer_key(), bool aes = true) {
    PeerCipher p;
    p.key_mode = PeerCipher::Key::SecureVnc;
    p.rsa_pem = pem;
    p.aes = aes;
    return p;
}

struct SecureServer : PortServer {
    SecureServer(const TempDir &d, const std::string &key_arg, const TaveloProcess::Options &opts = {})
        : PortServer({"-forever", "-shared", "-localhost"}, words(d, key_arg), opts) {}
    static std::vector<std::string> words(const TempDir &d, const std::string &key_arg) {
        std::vector<std::string> w = picture(d);
        w.push_back("-enc");
        w.push_back("securevnc:" + key_arg);
        return w;
    }
};

TaveloProcess::Options short_limit() {
    TaveloProcess::Options o;
    o.env["SSL_INIT_TIMEOUT"] = "5";
    return o;
}

std::string flags_text(const std::string &f) {
    std::string out;
    char b[4];
    for (unsigned char c : f) {
        snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

TEST(SecureVnc, KeyInTheStoreGivesAesTunnel) {
    ASSERT_EQ(rsa_public_der(peer_key()).size(), 270u);
    TempDir d;
    SecureServer s(d, d.file("peer.rsa", rsa_public_der(peer_key())), short_limit());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CipherPeer p(s.port, secure_peer());
    ViewerFrame f = fetch_frame(p.port(), 10);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\npeer: " << p.last_error() << "\n" << s.proc.err();
    EXPECT_EQ(flags_text(p.reply_flags()), "01 00 00 00 ");
    EXPECT_NE(s.proc.err().find("securevnc_setup: VERIFY SUCCESS"), std::string::npos);
}

// ARC4 chosen by the peer, with a signature that proves our side: the
// store and our private key come from one "ClientAuth.pkey.rsa" name.
TEST(SecureVnc, ClientAuthSignatureWithArc4) {
    TempDir d;
    std::string base = d.path() + "/Viewer_ClientAuth.pkey";
    d.file("Viewer_ClientAuth.pkey", rsa_private_der(client_key()));
    d.file("Viewer_ClientAuth.pkey.rsa", rsa_public_der(peer_key()));
    SecureServer s(d, base + ".rsa", short_limit());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    PeerCipher pc = secure_peer(peer_key(), false);
    pc.want_client_auth = true;
    pc.client_public_pem = rsa_public_pem(client_key());
    CipherPeer p(s.port, pc);
    ViewerFrame f = fetch_frame(p.port(), 10);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\npeer: " << p.last_error() << "\n" << s.proc.err();
    EXPECT_EQ(flags_text(p.reply_flags()), "00 00 00 10 ");
    EXPECT_TRUE(p.signature_ok());
}

// A bare "ClientAuth.pkey" name is only our private key: the peer's key is
// then trusted on first use like with no file at all.
TEST(SecureVnc, ClientKeyAloneSignsAndTrustsTheFirstKey) {
    TempDir d;
    std::string key = d.file("Viewer_ClientAuth.pkey", rsa_private_der(client_key()));
    SecureServer s(d, key, short_limit());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    PeerCipher pc = secure_peer();
    pc.want_client_auth = true;
    pc.client_public_pem = rsa_public_pem(client_key());
    CipherPeer p(s.port, pc);
    ViewerFrame f = fetch_frame(p.port(), 10);
    EXPECT_TRUE(shows_picture(f)) << f.error << "\npeer: " << p.last_error() << "\n" << s.proc.err();
    EXPECT_TRUE(p.signature_ok());
    EXPECT_EQ(slurp(s.proc.home() + "/.vnc/certs/securevnc_peer.rsa"), rsa_public_der(peer_key()));
}

struct RefusedKey {
    const char *name;
    std::string (*store)();     // the store's content
    bool client_auth;           // the peer asks for a signature
    const char *says;
};
void PrintTo(const RefusedKey &c, std::ostream *os) { *os << c.name; }

class SecureVncRefused : public ::testing::TestWithParam<RefusedKey> {};

// A key the store does not vouch for ends the connection before any of the
// server's data is sent.
TEST_P(SecureVncRefused, ConnectionEnds) {
    const RefusedKey &c = GetParam();
    TempDir d;
    std::string arg = d.file("peer.rsa", c.store());
    SecureServer s(d, arg, short_limit());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    PeerCipher pc = secure_peer();
    pc.want_client_auth = c.client_auth;
    pc.client_public_pem = rsa_public_pem(client_key());
    CipherPeer p(s.port, pc);
    EXPECT_FALSE(fetch_frame(p.port(), 5).ok);
    EXPECT_EQ(p.exchanges(), 0);
    EXPECT_TRUE(s.proc.wait_for_err(c.says, 5)) << s.proc.err();
}

std::string other_public() { return rsa_public_der(other_key()); }
std::string peer_public() { return rsa_public_der(peer_key()); }
std::string short_store() { return peer_public().substr(0, 269); }
std::string long_store() { return peer_public() + "x"; }

const RefusedKey kRefused[] = {
    {"another_key", other_public, false, "securevnc_setup: VERIFY_ERROR: SERVER RSA KEY DID NOT MATCH:"},
    {"store_too_short", short_store, false, "checkserver_rsa: file is wrong size: 269 != 270"},
    {"store_too_long", long_store, false, "checkserver_rsa: file is wrong size: 271 != 270"},
    {"client_auth_without_key", peer_public, true,
     "securevnc_setup: However, NO *ClientAuth.pkey keyfile was supplied on our\n"},
};

INSTANTIATE_TEST_SUITE_P(Keys, SecureVncRefused, ::testing::ValuesIn(kRefused),
                         [](const auto &info) { return std::string(info.param.name); });

// With no store named, the first key seen is stored in the certificate
// directory and only that key is let in afterwards.
TEST(SecureVnc, FirstKeyIsTrustedFromThenOn) {
    TempDir d;
    SecureServer s(d, "none", short_limit());
    ASSERT_TRUE(s.ready()) << s.proc.err();
    std::string store = s.proc.home() + "/.vnc/certs/securevnc_peer.rsa";
    {
        CipherPeer p(s.port, secure_peer());
        EXPECT_TRUE(shows_picture(fetch_frame(p.port(), 10))) << s.proc.err();
    }
    EXPECT_EQ(slurp(store), rsa_public_der(peer_key()));
    struct stat st {};
    ASSERT_EQ(stat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    {
        CipherPeer intruder(s.port, secure_peer(other_key()));
        EXPECT_FALSE(fetch_frame(intruder.port(), 5).ok);
    }
    EXPECT_TRUE(s.proc.wait_for_err("VERIFY_ERROR", 5)) << s.proc.err();
    CipherPeer again(s.port, secure_peer());
    EXPECT_TRUE(shows_picture(fetch_frame(again.port(), 10))) << s.proc.err();
}

// The explicit opt-in lets any key in, with the warning, and stores none.
TEST(SecureVnc, AnyKeyOnlyWhenAskedFor) {
    TempDir d;
    TaveloProcess::Options o = short_limit();
    o.env["TAVELO_SECUREVNC_ANY_KEY"] = "1";
    SecureServer s(d, "none", o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    for (const std::string *k : {&peer_key(), &other_key()}) {
        CipherPeer p(s.port, secure_peer(*k));
        EXPECT_TRUE(shows_picture(fetch_frame(p.port(), 10))) << s.proc.err();
    }
    EXPECT_NE(s.proc.err().find("** WARNING: ULTRAVNC SERVER RSA KEY NOT VERIFIED.   **"), std::string::npos);
    EXPECT_FALSE(path_exists(s.proc.home() + "/.vnc/certs/securevnc_peer.rsa"));
}

struct AskCase {
    const char *name;
    int answer;      // the dialog's exit status; -1: no Tk shell to run
    bool stored;
    const char *says;
};
void PrintTo(const AskCase &c, std::ostream *os) { *os << c.name; }
class SecureVncAsks : public ::testing::TestWithParam<AskCase> {};

// A named store that does not exist yet: the user is asked through the Tk
// shell, and only a yes stores the key and lets the viewer in.
TEST_P(SecureVncAsks, UserDecides) {
    const AskCase &c = GetParam();
    TempDir d;
    std::string script = d.path() + "/no-such-wish";
    if (c.answer >= 0) {
        script = d.file("wish", "#!/bin/sh\ncat > " + d.path() + "/dialog.tcl\nexit " + std::to_string(c.answer) + "\n");
        chmod(script.c_str(), 0755);
    }
    std::string store = d.path() + "/new$store.rsa";
    TaveloProcess::Options o = short_limit();
    o.env["WISH"] = script;
    SecureServer s(d, store, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    CipherPeer p(s.port, secure_peer());
    EXPECT_EQ(shows_picture(fetch_frame(p.port(), c.stored ? 10 : 5)), c.stored) << s.proc.err();
    EXPECT_EQ(path_exists(store), c.stored);
    EXPECT_TRUE(s.proc.wait_for_err(c.says, 5)) << s.proc.err();
    if (c.answer < 0) return;
    std::string dialog = slurp(d.path() + "/dialog.tcl");
    EXPECT_NE(dialog.find("In file: " + d.path() + "/newstore.rsa ?\"]\n"), std::string::npos) << dialog;
    EXPECT_NE(dialog.find("exit 0} else {destroy .; exit 1}"), std::string::npos) << dialog;
}

const AskCase kAsks[] = {
    {"yes", 0, true, "securevnc_setup: Server rsa key stored in:"},
    {"no", 1, false, "securevnc_setup: User cancelled the save and hence the connection."},
    {"no_tk_shell", -1, false, "checkserver_rsa: could not run: "},
};
INSTANTIATE_TEST_SUITE_P(Answers, SecureVncAsks, ::testing::ValuesIn(kAsks),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that stops halfway through its key loses the connection after the
// time limit instead of holding a process for ever.
TEST(SecureVnc, StalledKeyEndsTheConnection) {
    TempDir d;
    TaveloProcess::Options o;
    o.env["SSL_INIT_TIMEOUT"] = "2";
    SecureServer s(d, d.file("peer.rsa", rsa_public_der(peer_key())), o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    int raw = connect_loopback_port(s.port);
    ASSERT_GE(raw, 0);
    std::string half = rsa_public_der(peer_key()).substr(0, 100);
    ASSERT_EQ(send(raw, half.data(), half.size(), MSG_NOSIGNAL), 100);
    timeval tv{15, 0};
    setsockopt(raw, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    EXPECT_EQ(read(raw, buf, sizeof buf), 0) << "closed rather than held";
    close(raw);
    EXPECT_TRUE(s.proc.wait_for_err("securevnc_setup: fail read rsabuf: n=100 len=270", 3)) << s.proc.err();
}

}  // namespace
