// What follows the TLS 1.3 handshake on the -ssl port. The server resumes
// no sessions, so it must offer none: a session ticket sent after the
// handshake reaches TigerVNC's viewer (on GnuTLS) together with the
// server's next message, and that viewer handles the ticket, then waits on
// its socket for the message it already holds - the connection hangs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/band_picture.h"
#include "support/process.h"
#include "support/vencrypt_client.h"

namespace {

using namespace band_picture;

// How a row's viewer goes through the TLS handshake and takes the server's
// first message after it.
enum class Road { VeNCrypt, TlsFirst };

struct Row {
    const char *name;
    Road road;
    uint32_t subtype;                  // for VeNCrypt
    std::vector<std::string> options;  // beyond -ssl and the picture
};

TEST(TlsSession, NoSessionTicketFollowsTheHandshake) {
    const Row rows[] = {
        // The security result is the first message after the handshake.
        {"x509_none", Road::VeNCrypt, 260, {}},
        // The password challenge is.
        {"x509_vnc", Road::VeNCrypt, 261, {"-passwd", "secret7"}},
        // A viewer that speaks TLS at once: the RFB greeting is.
        {"tls_first", Road::TlsFirst, 0, {}},
    };
    for (const Row &r : rows) {
        TempDir d;
        std::vector<std::string> extra = picture(d);
        extra.insert(extra.end(), r.options.begin(), r.options.end());
        PortServer s({"-forever", "-shared", "-localhost", "-ssl", "TMP"}, extra);
        ASSERT_TRUE(s.ready(30)) << r.name << "\n" << s.proc.err();
        int fd = VencryptPeer::connect_loopback(s.port);
        ASSERT_GE(fd, 0) << r.name;
        VencryptPeer peer(fd);
        std::string version;
        if (r.road == Road::VeNCrypt) {
            VencryptPlan plan;
            plan.subtype = r.subtype;
            plan.password = r.subtype == 261 ? "secret7" : "";
            VencryptOutcome o = run_vencrypt(peer, plan, 15);
            EXPECT_EQ(o.stopped, "") << r.name << "\n" << s.proc.err();
            EXPECT_EQ(o.security_result, 0) << r.name;
            EXPECT_TRUE(shows_pixels(o.pixels, o.width, o.height)) << r.name;
            version = o.tls_version;
        } else {
            ASSERT_TRUE(peer.start_tls(false)) << r.name << "\n" << s.proc.err();
            std::string greeting;
            EXPECT_TRUE(peer.read(12, &greeting, 15)) << r.name << "\n" << s.proc.err();
            EXPECT_EQ(greeting, "RFB 003.008\n") << r.name;
            version = peer.tls_version;
        }
        // Only TLS 1.3 sends its tickets after the handshake.
        EXPECT_EQ(version, "TLSv1.3") << r.name;
        EXPECT_EQ(peer.session_tickets, 0) << r.name;
        EXPECT_TRUE(s.stop().exited) << r.name;
    }
}

}  // namespace
