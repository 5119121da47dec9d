// What the server side of a TLS connection, its helper process and the
// helper's relay share: the back-channel message and the helper's entry.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include <rfb/rfb.h>

namespace tls_conn {

// Begins every back-channel message other than the plain cookie; exactly
// ten characters, the same in the server and in every helper.
inline constexpr char kMarker[] = "TAVELO_BCK";
static_assert(sizeof(kMarker) == 11, "the marker has ten characters");

// A fresh cookie for one connection (never sent to the network).
std::string make_cookie();

// How the server judges what a helper wrote first on its channel.
enum class Verdict {
    Plain,       // the cookie: TLS done, RFB follows
    VeNCrypt,    // VeNCrypt negotiated; finish the sub-type in *number
    AnonTls,     // anonymous TLS negotiated
    Https,       // the helper serves an HTTPS request itself
    Failed,      // not this connection's helper
};
// got: the bytes read (at most the cookie's length). number gets the
// VeNCrypt sub-type or the anonymous-TLS flag.
Verdict judge_message(const std::string &got, const std::string &cookie, int *number);

// The message of a helper that relays an HTTPS request to the built-in
// HTTP server: marker, optional "HP=port,", request line up to "HTTP/",
// cookie. port_redir is -httpsredir (negative: guess the port).
std::string https_message(const std::string &request, const std::string &cookie, int port_redir);

// The port a browser used, from the Host header (final under -httpsredir)
// or PORT=/port= of a request: 443 when neither names one.
int https_request_port(const std::string &request, int port_redir);

// Seconds a helper may take until its back-channel message: the
// SSL_INIT_TIMEOUT environment variable, an hour for a repeater, else 20.
int init_timeout_secs();

// Seconds the helper waits for a viewer's first bytes after the handshake,
// to tell a browser (which speaks first) from a VNC viewer.
double sniff_window(int mode, double last_https, const std::string &last_get);

// The TLS helper: the child branch of accept_openssl; never returns.
struct HelperArgs {
    int mode;
    int viewer_sock;       // the viewer's socket (-1 in inetd mode: stdin/stdout)
    int chan_helper;       // the helper's end of the socket pair, or -1
    int chan_server;       // the server's end, closed by the helper
    int loop_port;         // loopback fallback port, 0 with a socket pair
    std::string cookie;
    std::string certret;   // temporary file paths ("" when absent)
    std::string dhret;
    double last_https;
    std::string last_get;
};
[[noreturn]] void run_helper(const HelperArgs &a);

// The relay between the viewer's TLS session (the global ssl) or plain
// descriptors and a plain socket; closes all three descriptors.
// drop_greeting: first read and drop the 12-byte RFB greeting that the
// server writes for the client (the viewer already had one).
void ssl_xfer(int channel, int viewer_in, int viewer_out, int https, bool drop_greeting);

// True when fd holds a whole VeNCrypt Plain login (two lengths, the name
// and the password), lengths beyond what is accepted, or its end: the
// server may then read the login without waiting. Nothing is consumed.
bool plain_login_arrived(int fd);

// A VeNCrypt Plain login as the viewer sent it; wiped when it goes.
struct PlainLogin {
    bool complete = false;   // both lengths and all their bytes came
    bool too_long = false;   // a length beyond what is accepted
    std::string user, pass;
    PlainLogin() = default;
    PlainLogin(const PlainLogin &) = delete;
    PlainLogin &operator=(const PlainLogin &) = delete;
    ~PlainLogin();
};
// Takes from fd the login that plain_login_arrived found there.
void take_plain_login(int fd, PlainLogin *login);
// Refuses an over-long login before any client is made (the rest of it
// may still be on its way): the greeting the helper's relay drops, then the
// failure result and its reason, written straight to the channel.
void refuse_long_plain_login(int channel);
// The Plain authentication for a login already read: the result (and the
// reason on refusal) goes to the client; non-zero when it may go on.
int finish_plain_login(rfbClientPtr cl, PlainLogin &login);

}  // namespace tls_conn

// Finishes helpers whose back-channel message arrived and stops those
// that overstayed; called by check_openssl at every main-loop turn.
void poll_pending_helpers();
// Calls add for the channel of every helper still proving itself.
void pending_helper_fds(const std::function<void(int)> &add);
