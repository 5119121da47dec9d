// What the server and its TLS helpers say to each other: the judgement of
// the helper's first message, and the message of a helper that relays an
// HTTPS request (with the port a browser used).
#include <gtest/gtest.h>

#include <string>

#include "ssl/tls_internal.h"

namespace {

using tls_conn::Verdict;

// Checks the first message between helper and server from both ends: judge_message reads it and
// https_message writes it. A plain session sends the bare cookie, while other kinds start with the
// marker, may add fields, and end with the cookie. The two cookies have equal length and differ
// only in their leading number, so a mismatch cannot be put down to size.
const std::string kCookie = "RB=12345678910111/3.250000/1700000000.000000/0x7ffc1234";
const std::string kOther = "RB=99999999999999/3.250000/1700000000.000000/0x7ffc1234";
const std::string kMark = tls_conn::kMarker;

// Keeps at most a cookie's length, so a marker and fields push the end of the cookie off. The min
// matters because resize would pad a shorter string with zero bytes.
std::string cut(std::string s, size_t n = kCookie.size()) {
    s.resize(std::min(s.size(), n));
    return s;
}

struct JudgeRow {
    const char *name;
    std::string got;
    Verdict verdict;
    int number;
};

TEST(TlsMessage, JudgesTheHelpersFirstMessage) {
    // A number is accepted only with the marker, a nonzero value and a matching start of the
    // cookie in a full-length message. If one of the last three fails, the marker still makes it
    // Https; without the marker it is Failed.
    const JudgeRow rows[] = {
        {"plain cookie", kCookie, Verdict::Plain, 0},
        {"short cookie", cut(kCookie, kCookie.size() - 1), Verdict::Failed, 0},
        {"other cookie", kOther, Verdict::Failed, 0},
        {"nothing", "", Verdict::Failed, 0},
        {"vencrypt", cut(kMark + ",VENCRYPT=261," + kCookie), Verdict::VeNCrypt, 261},
        {"anontls", cut(kMark + ",ANONTLS=1," + kCookie), Verdict::AnonTls, 1},
        {"vencrypt zero", cut(kMark + ",VENCRYPT=0," + kCookie), Verdict::Https, 0},
        {"vencrypt other cookie", cut(kMark + ",VENCRYPT=260," + kOther), Verdict::Https, 0},
        {"vencrypt short read", cut(kMark + ",VENCRYPT=260," + kCookie, kCookie.size() - 3), Verdict::Https, 0},
        {"https relay", cut(kMark + "HP=8000,GET / " + kCookie), Verdict::Https, 0},
        {"proxy check", cut(kMark + kCookie), Verdict::Https, 0},
        {"field without marker", cut("XXXXXXXXXX,VENCRYPT=260," + kCookie), Verdict::Failed, 0},
    };
    for (const JudgeRow &r : rows) {
        // Starting at -1 shows that judge_message stores 0 itself when there is no number to
        // report.
        int number = -1;
        EXPECT_EQ(tls_conn::judge_message(r.got, kCookie, &number), r.verdict) << r.name;
        EXPECT_EQ(number, r.number) << r.name;
    }
}

TEST(TlsMessage, CookiesDifferAndStayShort) {
    std::string a = tls_conn::make_cookie(), b = tls_conn::make_cookie();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind("RB=", 0), 0u);
    EXPECT_LT(a.size(), 256u);
}

struct HttpsRow {
    const char *name;
    std::string request;
    // -1 guesses the port from the Host header, 0 uses only a PORT= in the request, and a positive
    // port here leaves the HP= field out.
    int port_redir;
    std::string expect;   // what follows the marker, before the cookie
};

TEST(TlsMessage, HttpsRelayMessageNamesTheBrowsersPort) {
    const std::string host8000 = "GET / HTTP/1.1\r\nHost: example.org:8000\r\n\r\n";
    // A guess falls back to 443 when Host has no port or one out of range, such as 70000. The
    // request is kept up to the space after its path, and without "HTTP/" nothing stands between
    // marker and cookie.
    const HttpsRow rows[] = {
        {"guess from Host", host8000, -1, "HP=8000,GET / "},
        {"given port, no PORT=", host8000, 5900, "GET / "},
        {"no -httpsredir, no PORT=", host8000, 0, "GET / "},
        {"no -httpsredir, PORT= decides", "GET /a?PORT=5901 HTTP/1.1\r\nHost: h:8000\r\n\r\n", 0,
         "HP=5901,GET /a?PORT=5901 "},
        {"guess, Host is final", "GET /a?PORT=5901 HTTP/1.1\r\nHost: h:8000\r\n\r\n", -1,
         "HP=8000,GET /a?PORT=5901 "},
        {"guess without any port", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", -1, "HP=443,GET / "},
        {"port out of range", "GET / HTTP/1.1\r\nHost: h:70000\r\n\r\n", -1, "HP=443,GET / "},
        {"lower-case port=", "GET /?port=5555 HTTP/1.0\r\n\r\n", 0, "HP=5555,GET /?port=5555 "},
        {"no HTTP/ in the bytes", "GET /inde", 0, ""},
    };
    for (const HttpsRow &r : rows) {
        // The whole message is compared here, so the cookie must follow uncut.
        EXPECT_EQ(tls_conn::https_message(r.request, kCookie, r.port_redir), kMark + r.expect + kCookie) << r.name;
    }
}

}  // namespace
