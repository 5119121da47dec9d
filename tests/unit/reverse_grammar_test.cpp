// The -connect target grammar, pre-strings and their escapes, and the
// -proxy chain grammar.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "connections/connections.h"

namespace {

// Port numbers follow the display convention: a missing port means 5500, 0 to 19 are added to
// 5500, and 20 and up are taken as they are. So 19 gives 5519 but 20 stays 20. A minus sign forces
// a literal port, which is how "host:-7" reaches port 7.
TEST(ReverseGrammar, ViewerPorts) {
    struct Row { const char *text; const char *host; int port; };
    // The last colon separates the port, so "a:b:3" keeps "a:b" as its host. Numbers too large for
    // an int stop at 2147483647 and do not wrap into a valid port.
    const Row rows[] = {
        {"host:1", "host", 5501},   {"host:5600", "host", 5600}, {"host:-7", "host", 7},
        {"host", "host", 5500},     {"host:0", "host", 5500},    {"host:19", "host", 5519},
        {"host:20", "host", 20},    {"a:b:3", "a:b", 5503},      {"10.0.0.9:0", "10.0.0.9", 5500},
        // Beyond 16 bits: kept whole, so that the connection can refuse it.
        {"h:88726", "h", 88726},    {"h:-88726", "h", 88726},    {"h:65536", "h", 65536},
        {"h:-2147483648", "h", 2147483647}, {"h:99999999999", "h", 2147483647},
    };
    for (const Row &r : rows) {
        std::string host;
        EXPECT_EQ(reverse_host_port(r.text, &host), r.port) << r.text;
        EXPECT_EQ(host, r.host) << r.text;
    }
}

// A plain pre= sends just its text, while a number after pre fixes the length: short text is
// padded with zero bytes, and long text is cut so that the last byte is still zero. Thus
// pre4=abcdef gives "abc" and one zero. The repeater form has a fixed length of 250, here 7
// characters and 243 zeros.
TEST(ReverseGrammar, PreStrings) {
    // The expected bytes are a std::string because they contain zeros, at which a C string would
    // end.
    struct Row { const char *item; std::string bytes; };
    const Row rows[] = {
        {"repeater=ID:1234+rep:5901", "ID:1234" + std::string(243, '\0')},
        {"pre=hello\\r\\n+rep", "hello\r\n"},
        {"pre16=a\\cb+rep", "a,b" + std::string(13, '\0')},
        {"pre=\\t\\a\\b\\v\\f\\\\+h", "\t\a\b\v\f\\"},
        {"pre=a\\qb+h", "a\\qb"},            // unknown escape: both characters stay
        {"pre=ab\\+h", "ab\\"},              // a backslash at the end stays
        {"pre=x+y+h", "x+y"},                // the last '+' separates the host
        {"pre=a=b+h", "a=b"},                // the text starts after the first '='
        {"pre4=abcdef+h", std::string("abc\0", 4)},
        {"pre1=abc+h", std::string(1, '\0')},
        {"pre16384=x+h", "x" + std::string(16383, '\0')},
    };
    for (const Row &r : rows) {
        // Starts at a value no result can have, so the function must be seen to write the length
        // itself.
        int len = -1;
        char *p = get_repeater_string(r.item, &len);
        // The test has to stop on null, since the next check builds a string from the pointer. The
        // returned buffer belongs to the caller and is released with free.
        ASSERT_NE(p, nullptr) << r.item;
        EXPECT_EQ(std::string(p, len), r.bytes) << r.item;
        free(p);
    }
    // 300 characters do not fit the 250-byte block: 249 are kept and the last byte is zero.
    std::string long_id(300, 'x');
    int len = 0;
    char *p = get_repeater_string(("repeater=" + long_id + "+h").c_str(), &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 250);
    EXPECT_EQ(std::string(p, len), std::string(249, 'x') + '\0');
    free(p);
}

// Lengths from 1 to 16384 are valid, so 0 and 16385 lie just outside. The other items lack a
// number, a '+', a known word or the right order of '=' and '+'. Failure means a null pointer and
// a length of 0.
TEST(ReverseGrammar, InvalidPreStrings) {
    for (const char *item : {"pre0=a+h", "pre16385=a+h", "prex=a+h", "pre=a", "repeater=ab",
                             "pre+h=a", "other=a+h"}) {
        int len = -1;
        char *p = get_repeater_string(item, &len);
        EXPECT_EQ(p, nullptr) << item;
        EXPECT_EQ(len, 0) << item;
        free(p);
    }
}

// The scheme picks the kind of hop; without one it is an HTTP CONNECT proxy, or a GET proxy if a
// path follows. An ssh hop may lack a port and gets 0, but other hops with no port or port 0 are
// dropped, so only r:1 survives from its row. At most three hops are kept.
TEST(ReverseGrammar, ProxyChains) {
    struct Hop { ProxyKind kind; const char *host; int port; const char *path; };
    struct Row { const char *text; std::vector<Hop> hops; };
    const Row rows[] = {
        {"socks://p:1080", {{ProxyKind::Socks4, "p", 1080, ""}}},
        {"socks4://p:1080", {{ProxyKind::Socks4, "p", 1080, ""}}},
        {"socks5://p:1080", {{ProxyKind::Socks5, "p", 1080, ""}}},
        {"http://p:3128", {{ProxyKind::HttpConnect, "p", 3128, ""}}},
        {"https://p:3128", {{ProxyKind::HttpConnect, "p", 3128, ""}}},
        {"p:3128", {{ProxyKind::HttpConnect, "p", 3128, ""}}},
        {"http://gw:80/cgi-bin/vnc?", {{ProxyKind::HttpGet, "gw", 80, "/cgi-bin/vnc?"}}},
        {"gw:80/x?", {{ProxyKind::HttpGet, "gw", 80, "/x?"}}},
        {"ssh://me@gate", {{ProxyKind::Ssh, "me@gate", 0, ""}}},
        {"ssh://gate:2222", {{ProxyKind::Ssh, "gate", 2222, ""}}},
        {"socks://p,http://q:0,socks5://r:1", {{ProxyKind::Socks5, "r", 1, ""}}},
        {"a:1,b:2,c:3,d:4",
         {{ProxyKind::HttpConnect, "a", 1, ""},
          {ProxyKind::HttpConnect, "b", 2, ""},
          {ProxyKind::HttpConnect, "c", 3, ""}}},
        {"", {}},
    };
    for (const Row &r : rows) {
        std::vector<ProxyHop> got = parse_proxy_chain(r.text);
        // The sizes must match before the loop indexes both lists with the same i.
        ASSERT_EQ(got.size(), r.hops.size()) << r.text;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, r.hops[i].kind) << r.text << " hop " << i;
            EXPECT_EQ(got[i].host, r.hops[i].host) << r.text << " hop " << i;
            EXPECT_EQ(got[i].port, r.hops[i].port) << r.text << " hop " << i;
            EXPECT_EQ(got[i].path, r.hops[i].path) << r.text << " hop " << i;
        }
    }
}

// A leading '-' is refused because a command would read the text as an option, while a hyphen
// inside a name is fine. Blanks, quotes and shell characters are refused as well, but the brackets
// and '%' of a scoped IPv6 address pass.
TEST(ReverseGrammar, HostTextsHandedToCommands) {
    struct Row { const char *text; int ok; };
    const Row rows[] = {
        {"gate", 1},     {"user@gate.example.org", 1}, {"[fe80::1%eth0]", 1}, {"10.0.0.1", 1},
        {"a-b_c", 1},    {"-oProxyCommand=x", 0},      {"gate;rm", 0},         {"gate host", 0},
        {"$(x)", 0},     {"", 0},                      {"gate'", 0},           {"a-b", 1},
    };
    for (const Row &r : rows) EXPECT_EQ(host_text_ok(r.text), r.ok) << r.text;
    EXPECT_EQ(host_text_ok(nullptr), 0);
}

}  // namespace
