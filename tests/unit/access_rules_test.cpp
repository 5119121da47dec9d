// The host rules: which address texts each -allow entry admits, the one-shot
// entry, rules files with comments read at every check, and the labels of
// peers that are not TCP.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "ssl/settings.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

// Puts the settings check_access reads back as they were.
class AccessSettings {
public:
    AccessSettings()
        : list_(allow_list), once_(allow_once), deny_(deny_all), ssl_(use_openssl),
          stunnel_(use_stunnel), lookup_(host_lookup) {}
    ~AccessSettings() {
        allow_list = list_;
        allow_once = once_;
        deny_all = deny_;
        use_openssl = ssl_;
        use_stunnel = stunnel_;
        host_lookup = lookup_;
        unsetenv("TAVELO_ALLOW_FULLMATCH");
    }
private:
    char *list_, *once_;
    int deny_, ssl_, stunnel_, lookup_;
};

struct Row {
    const char *allow;    // nullptr: no -allow
    const char *addr;
    int expect;
    int ssl = 0;
    int deny = 0;
    int lookup = 1;
};

TEST(AccessRules, EntriesAdmitTheirAddresses) {
    const Row rows[] = {
        // No rules: everyone, labels of local sockets included.
        {nullptr, "10.1.2.3", 1},
        {nullptr, "UNNAMED_AF_UNIX", 1},
        {nullptr, "/tmp/s", 1},
        // IPv4 prefixes end in a dot; anything else must be equal.
        {"192.168.100.", "192.168.100.7", 1},
        {"192.168.100.", "192.168.1.7", 0},
        {"192.168.100.", "10.192.168.100", 0},
        {"192.168.100", "192.168.100", 1},
        {"192.168.100", "192.168.100.7", 0},
        // -localhost.
        {"127.0.0.1", "127.0.0.1", 1},
        {"127.0.0.1", "::1", 1},
        {"127.0.0.1", "10.0.0.1", 0},
        {"127.0.0.1", "::2", 0},
        // IPv6: a prefix ends at a ':', a whole address must be equal.
        {"fe80::", "fe80::1", 1},
        {"fe80::", "fe80::abcd:1", 1},
        {"fe80::", "fe81::1", 0},
        {"fe80::1", "fe80::1", 1},
        {"fe80::1", "fe80::10", 0},
        {"fe80::1", "fe80::1:2", 0},
        {"2001:db8:", "2001:db8::5", 1},
        {"2001:db8::5", "2001:db8::50", 0},
        {"::1", "::1", 1},
        // Lists, with blanks and newlines between the entries.
        {"10.0.0.2, 10.0.0.3\n10.0.0.4", "10.0.0.4", 1},
        {"10.0.0.2,,10.0.0.3", "10.0.0.5", 0},
        // Unix-domain sockets and other labels need the whole text.
        {"10.0.0.2,unix=/tmp/s", "/tmp/s", 1},
        {"10.0.0.2", "/tmp/s", 0},
        {"UNNAMED_AF_UNIX", "UNNAMED_AF_UNIX", 1},
        {"UNNAMED", "UNNAMED_AF_UNIX", 0},
        {"10.0.0.2", "NON_SOCKET", 0},
        // Host names resolve only while lookups are on.
        {"localhost", "127.0.0.1", 1},
        {"localhost", "127.0.0.1", 0, 0, 0, 0},
        {"no-such-host.invalid", "127.0.0.1", 0},
        // Encrypted viewers arrive from the local tunnel end.
        {"10.0.0.2", "127.0.0.1", 1, 1},
        {"10.0.0.2", "127.0.0.1", 0, 0},
        // deny_all refuses a listed viewer too; empty and blank texts never pass.
        {"127.0.0.1", "127.0.0.1", 0, 0, 1},
        {nullptr, "", 0},
        {nullptr, " \t", 0},
    };
    LogCapture log;
    for (const Row &r : rows) {
        AccessSettings saved;
        allow_list = r.allow ? strdup(r.allow) : nullptr;
        allow_once = nullptr;
        use_openssl = r.ssl;
        use_stunnel = 0;
        deny_all = r.deny;
        host_lookup = r.lookup;
        EXPECT_EQ(check_access(r.addr), r.expect)
            << "allow=" << (r.allow ? r.allow : "(none)") << " addr=" << r.addr
            << " ssl=" << r.ssl << " deny=" << r.deny << " lookup=" << r.lookup;
    }
}

TEST(AccessRules, RefusalsAndMatchesAreLogged) {
    AccessSettings saved;
    LogCapture log;
    allow_list = nullptr;
    allow_once = nullptr;
    host_lookup = 0;
    deny_all = 1;
    check_access("10.0.0.1");
    EXPECT_EQ(count_lines("check_access: new connections are currently blocked.\n"), 1u);
    deny_all = 0;
    check_access("");
    EXPECT_EQ(count_lines("check_access: denying empty host IP address string.\n"), 1u);
    check_access("  ");
    EXPECT_EQ(count_lines("check_access: denying blank host IP address string.\n"), 1u);
    allow_list = strdup("myhost,192.168.");
    EXPECT_EQ(check_access("192.168.4.4"), 1);
    EXPECT_EQ(count_lines("check_access: failed lookup \"myhost\"\n"), 1u);
    EXPECT_EQ(count_lines("check_access: client 192.168.4.4 matches pattern 192.168.\n"), 1u);
}

TEST(AccessRules, FullMatchFromTheEnvironment) {
    AccessSettings saved;
    LogCapture log;
    allow_list = strdup("192.168.100.");
    allow_once = nullptr;
    EXPECT_EQ(check_access("192.168.100.7"), 1);
    setenv("TAVELO_ALLOW_FULLMATCH", "1", 1);
    EXPECT_EQ(check_access("192.168.100.7"), 0);
}

TEST(AccessRules, OneShotEntryServesOneCheck) {
    AccessSettings saved;
    LogCapture log;
    use_openssl = use_stunnel = 0;
    allow_list = strdup("10.0.0.2");
    allow_once = strdup("10.0.0.9");
    EXPECT_EQ(check_access("10.0.0.9"), 1);
    EXPECT_EQ(allow_once, nullptr);
    EXPECT_EQ(check_access("10.0.0.9"), 0);

    // Consumed even when another entry let the viewer in, or nothing did.
    allow_once = strdup("10.0.0.9");
    EXPECT_EQ(check_access("10.0.0.2"), 1);
    EXPECT_EQ(allow_once, nullptr);
    allow_list = strdup("");
    allow_once = strdup("10.0.0.9");
    EXPECT_EQ(check_access("10.0.0.3"), 0);
    EXPECT_EQ(allow_once, nullptr);
    EXPECT_EQ(check_access("10.0.0.3"), 1);   // empty rules again: everyone
}

TEST(AccessRules, RulesFileWithCommentsIsReadAtEveryCheck) {
    AccessSettings saved;
    LogCapture log;
    use_openssl = use_stunnel = 0;
    allow_once = nullptr;
    TempDir d;
    std::string path = d.file("allow", "10.0.0.2 # the office\n#10.0.0.3\n\n");
    allow_list = strdup(path.c_str());
    EXPECT_EQ(check_access("10.0.0.2"), 1);
    EXPECT_EQ(check_access("10.0.0.3"), 0);
    d.file("allow", "10.0.0.3\n");
    EXPECT_EQ(check_access("10.0.0.3"), 1);
    EXPECT_EQ(check_access("10.0.0.2"), 0);
    // The one-shot entry and the tunnel's address join the file's entries.
    allow_once = strdup("10.0.0.7");
    EXPECT_EQ(check_access("10.0.0.7"), 1);
    use_stunnel = 1;
    EXPECT_EQ(check_access("127.0.0.1"), 1);
}

// The entries joined to a rules file never crowd out the file's own.
TEST(AccessRules, EveryFileEntryCountsBesideTheJoinedOnes) {
    AccessSettings saved;
    LogCapture log;
    TempDir d;
    allow_list = strdup(d.file("allow", "10.0.0.2\n10.0.0.3\n").c_str());
    const struct {
        const char *name;
        const char *once;
        int stunnel;
    } rows[] = {{"nothing joined", nullptr, 0}, {"a tunnel", nullptr, 1},
                {"a one-shot entry", "10.0.0.7", 0}, {"both", "10.0.0.7", 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        use_openssl = 0;
        use_stunnel = r.stunnel;
        for (const char *addr : {"10.0.0.2", "10.0.0.3"}) {
            allow_once = r.once ? strdup(r.once) : nullptr;
            EXPECT_EQ(check_access(addr), 1) << addr;
        }
        EXPECT_EQ(check_access("10.0.0.4"), 0);
    }
}

TEST(AccessRulesDeathTest, AMissingRulesFileEndsTheServer) {
    AccessSettings saved;
    allow_list = strdup("/nonexistent/tavelo-allow");
    allow_once = nullptr;
    EXPECT_EXIT(check_access("10.0.0.2"), ::testing::ExitedWithCode(1),
                "check_access: failure stating file: /nonexistent/tavelo-allow");
}

// ---- peer labels ---------------------------------------------------------------------------

std::string label_of(int fd) {
    char *l = peer_label(fd);
    std::string s = l;
    free(l);
    return s;
}

TEST(PeerLabels, EachKindOfDescriptorHasItsName) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(label_of(pair[0]), "UNNAMED_AF_UNIX");
    close(pair[0]);
    close(pair[1]);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(label_of(p[0]), "NON_SOCKET");
    close(p[0]);
    close(p[1]);

    // A viewer on a Unix-domain listener goes by the listener's path.
    TempDir d;
    std::string path = d.path() + "/sock";
    int lsn = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(lsn, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(lsn, 1), 0);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int s = accept(lsn, nullptr, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(label_of(s), path);
    close(s);
    close(c);
    close(lsn);

    // A TCP viewer goes by its numeric address.
    int tl = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(tl, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    getsockname(tl, reinterpret_cast<sockaddr *>(&in), &len);
    ASSERT_EQ(listen(tl, 1), 0);
    int tc = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(tc, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    int ts = accept(tl, nullptr, nullptr);
    EXPECT_EQ(label_of(ts), "127.0.0.1");
    close(ts);
    close(tc);
    close(tl);
}

}  // namespace
