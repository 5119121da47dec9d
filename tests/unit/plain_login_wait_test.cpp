// When a VeNCrypt Plain login counts as arrived on the helper's channel,
// and what is taken off it then: a socket pair stands in for the channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ssl/tls_internal.h"

namespace {

// Each test plays the client at one end of a socket pair and calls the tls_conn functions on the
// other. The bytes sent are two 4-byte big-endian lengths, name first, then the name and password
// with no terminators. plain_login_arrived is asked first, and take_plain_login is called only
// after it has said yes.
std::string be32(uint32_t v) {
    uint32_t n = htonl(v);
    return std::string(reinterpret_cast<const char *>(&n), 4);
}

std::string login_bytes(const std::string &user, const std::string &pass) {
    return be32(static_cast<uint32_t>(user.size())) + be32(static_cast<uint32_t>(pass.size())) + user + pass;
}

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    // A failed ASSERT_EQ returns from this helper only, so the calling test carries on.
    void send(const std::string &b) { ASSERT_EQ(write(fd[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
    // Setting the descriptor to -1 keeps the destructor from closing it a second time.
    void hang_up() {
        close(fd[1]);
        fd[1] = -1;
    }
};

TEST(PlainLoginWait, ArrivesOnlyWhenWholeTooLongOrEnded) {
    const std::string whole = login_bytes("fred", "secret");
    struct Row {
        const char *name;
        std::string sent;
        bool hang_up;
        bool arrived, complete, too_long;
        const char *user, *pass;
    };
    // The whole login is 8 + 4 + 6 = 18 bytes. A row of 10 bytes therefore holds both lengths and
    // "fr", which counts as arrived only because the client has hung up.
    const Row rows[] = {
        {"nothing yet", "", false, false, false, false, "", ""},
        {"lengths only", whole.substr(0, 8), false, false, false, false, "", ""},
        {"one byte short", whole.substr(0, whole.size() - 1), false, false, false, false, "", ""},
        {"whole", whole, false, true, true, false, "fred", "secret"},
        {"empty name and password", login_bytes("", ""), false, true, true, false, "", ""},
        {"name over 255", be32(256) + be32(1) + "u", false, true, true, true, "", ""},
        {"password over 1024", be32(1) + be32(1025), false, true, true, true, "", ""},
        {"left half-way", whole.substr(0, 10), true, true, false, false, "", ""},
        {"left before anything", "", true, true, false, false, "", ""},
    };
    for (const Row &r : rows) {
        Pair p;
        if (!r.sent.empty()) p.send(r.sent);
        if (r.hang_up) p.hang_up();
        EXPECT_EQ(tls_conn::plain_login_arrived(p.fd[0]), r.arrived) << r.name;
        if (!r.arrived) continue;
        tls_conn::PlainLogin login;
        tls_conn::take_plain_login(p.fd[0], &login);
        EXPECT_EQ(login.complete, r.complete) << r.name;
        EXPECT_EQ(login.too_long, r.too_long) << r.name;
        if (r.complete && !r.too_long) {
            EXPECT_EQ(login.user, r.user) << r.name;
            EXPECT_EQ(login.pass, r.pass) << r.name;
        }
    }
}

TEST(PlainLoginWait, BytesAfterTheLoginStayForTheLibrary) {
    Pair p;
    // The login takes 8 + 4 + 2 = 14 bytes, so the \x01 is the fifteenth and must still be in the
    // socket after the take.
    p.send(login_bytes("fred", "pw") + "\x01");   // then the client's init message
    ASSERT_TRUE(tls_conn::plain_login_arrived(p.fd[0]));
    tls_conn::PlainLogin login;
    tls_conn::take_plain_login(p.fd[0], &login);
    ASSERT_TRUE(login.complete);
    char rest = 0;
    EXPECT_EQ(read(p.fd[0], &rest, 1), 1);
    EXPECT_EQ(rest, 1);
}

}  // namespace
