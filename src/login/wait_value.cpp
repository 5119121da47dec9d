// Reading the -display WAIT value: the stand-by size, the display or the
// command, and what the command asks for before anything is set up.

#include "login/sessions.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// A decimal number made of digits only, within 1..max.
bool read_positive(const std::string &s, int max, int *out) {
    // Six digits at most keep atoi within int. Signs and blanks fail the digit test below, and on
    // failure the output is left untouched.
    if (s.empty() || s.size() > 6) return false;
    for (char c : s) {
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    }
    int v = atoi(s.c_str());
    if (v < 1 || v > max) return false;
    *out = v;
    return true;
}

// The largest stand-by side: the screen is one zero-filled buffer, and a
// size beyond what a viewer can show would only exhaust memory.
constexpr int kMaxSide = 16384;

// "WxH": both sides usable.
bool read_size(const std::string &s, int *w, int *h) {
    // Splits at the first x, so "800x600x16" fails on "600x16": a WAIT size has no bpp part.
    size_t x = s.find('x');
    if (x == std::string::npos) return false;
    int ww, hh;
    // Both sides are checked before either is stored, so "800x" leaves the caller's values as they
    // were.
    if (!read_positive(s.substr(0, x), kMaxSide, &ww) || !read_positive(s.substr(x + 1), kMaxSide, &hh))
        return false;
    *w = ww;
    *h = hh;
    return true;
}

// A string shorter than the prefix compares as different, so no length check is needed.
bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// Turns "WAIT:800x600:3" into size 800 by 600 and display ":3". A value without the WAIT: prefix,
// or null, gives the default spec.
WaitSpec parse_wait_spec(const char *use_dpy) {
    WaitSpec spec;
    if (!use_dpy || strncmp(use_dpy, "WAIT:", 5)) return spec;
    std::string rest = use_dpy + 5;

    // A command may hold ':' of its own, so it is found before the size.
    std::string size_text;
    bool has_size_field = false;
    size_t cmd_at = starts(rest, "cmd=") ? 0 : rest.find(":cmd=");
    if (cmd_at != std::string::npos) {
        if (cmd_at > 0) {
            size_text = rest.substr(0, cmd_at);
            has_size_field = true;
            rest = rest.substr(cmd_at + 1);
        }
        spec.has_cmd = true;
        // Drops "cmd=": from "800x600:cmd=FINDDISPLAY" the size text is "800x600" and the command
        // "FINDDISPLAY".
        spec.cmd = rest.substr(4);
    } else {
        size_t colon = rest.find(':');
        std::string tail = rest;
        if (colon != std::string::npos) {
            size_text = rest.substr(0, colon);
            has_size_field = true;
            tail = rest.substr(colon);   // keeps its colon
        } else {
            // A colon is put in front so that "3" and ":3" both end up as display ":3".
            tail = ":" + rest;
        }
        // ":" and a digit names an X display with its colon; anything else
        // ("console", a -rawfb form) is the text after the colon.
        if (tail.size() > 1 && isdigit(static_cast<unsigned char>(tail[1]))) {
            spec.display = tail;
        } else {
            spec.display = tail.substr(1);
        }
    }
    // A size that cannot be read is not an error: the defaults stay and size_given remains false,
    // which lets pad_geometry apply.
    if (has_size_field && read_size(size_text, &spec.width, &spec.height)) spec.size_given = true;
    return spec;
}

// Reads "once:1024x768x16" as 1024 by 768 at 16 bpp. Width, height and bpp are stored only if the
// whole text is valid, but the once flag is set even when the rest fails.
bool parse_pad_geometry(const char *pad, int *w, int *h, int *bpp, bool *once) {
    if (!pad) return false;
    std::string s = pad;
    *once = starts(s, "once:");
    if (*once) s = s.substr(5);
    // Signs are dropped: "-800x600" means 800 x 600.
    std::string cleaned;
    for (char c : s) {
        if (c != '-' && c != '+') cleaned += c;
    }
    size_t x1 = cleaned.find('x');
    if (x1 == std::string::npos) return false;
    size_t x2 = cleaned.find('x', x1 + 1);
    // The bpp starts from the caller's value, which stays when there is no third number.
    int ww, hh, bb = *bpp;
    if (!read_positive(cleaned.substr(0, x1), kMaxSide, &ww)) return false;
    if (x2 == std::string::npos) {
        if (!read_positive(cleaned.substr(x1 + 1), kMaxSide, &hh)) return false;
    } else {
        if (!read_positive(cleaned.substr(x1 + 1, x2 - x1 - 1), kMaxSide, &hh)) return false;
        if (!read_positive(cleaned.substr(x2 + 1), 32, &bb)) return false;
    }
    *w = ww;
    *h = hh;
    *bpp = bb;
    return true;
}

WaitCmd classify_wait_cmd(const std::string &cmd) {
    WaitCmd c;
    struct Fixed {
        const char *text;
        WaitCmdKind kind;
    };
    static const Fixed fixed[] = {
        {"FINDDISPLAY-print", WaitCmdKind::PrintFind},
        {"FINDDISPLAY-run", WaitCmdKind::RunFind},
        {"FINDCREATEDISPLAY-print", WaitCmdKind::PrintCreate},
    };
    for (const Fixed &f : fixed) {
        // The whole text must match; a longer command that merely begins this way goes on to the
        // tests below.
        if (cmd == f.text) {
            c.kind = f.kind;
            return c;
        }
    }
    bool finder = cmd.find("FINDCREATEDISPLAY") != std::string::npos || cmd.find("FINDDISPLAY") != std::string::npos;
    if (finder && (cmd.find("Xvnc.redirect") != std::string::npos || cmd.find("X.redirect") != std::string::npos))
        c.vnc_redirect = 1;
    if (starts(cmd, "FINDDISPLAY-vnc_redirect")) {
        // The longest redirect command accepted has 255 characters.
        if (cmd.size() >= 256) {
            c.kind = WaitCmdKind::RedirectTooLong;
            return c;
        }
        std::string v = cmd.substr(strlen("FINDDISPLAY-vnc_redirect"));
        // Set first, so that each early return below reports a bad string without saying so again.
        c.kind = WaitCmdKind::RedirectBad;
        if (v.empty() || v[0] != '=') return c;
        v = v.substr(1);
        auto integer = [](const std::string &s, int *out) {
            size_t k = (!s.empty() && s[0] == '-') ? 1 : 0;
            // Refuses an empty text and a lone "-". Seven characters, sign included, stay well
            // within int.
            if (k == s.size() || s.size() > 7) return false;
            for (; k < s.size(); k++) {
                if (!isdigit(static_cast<unsigned char>(s[k]))) return false;
            }
            *out = atoi(s.c_str());
            return true;
        };
        size_t blank = v.find(' ');
        int port;
        // "=5901" names just a port and leaves the host at its default, while "=box 2" gives host
        // "box" and port value 2.
        if (blank == std::string::npos) {
            if (!integer(v, &port)) return c;
        } else {
            std::string host = v.substr(0, blank);
            if (host.empty() || !integer(v.substr(blank + 1), &port)) return c;
            c.host = host;
        }
        c.port = port;
        c.vnc_redirect = 2;
        c.kind = WaitCmdKind::RedirectTo;
    }
    return c;
}

// Values below 200 are display numbers, so 5 gives 5905, and larger ones are ports as they stand.
// A minus sign asks for the exact port: -80 gives 80.
int vnc_redirect_port(int p) {
    if (p < 0) return -p;
    if (p < 200) return 5900 + p;
    return p;
}

int display_vnc_port(const std::string &display) {
    // The last colon counts and the host is ignored: "box:3.0" loses its screen number and gives
    // 5903. A result of -1 means no usable number.
    size_t colon = display.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string num = display.substr(colon + 1);
    size_t dot = num.find('.');
    if (dot != std::string::npos) num.resize(dot);
    int n;
    if (num.empty() || num.size() > 5) return -1;
    for (char ch : num) {
        if (!isdigit(static_cast<unsigned char>(ch))) return -1;
    }
    n = atoi(num.c_str());
    // The highest display number that still fits is 59635.
    if (5900 + n > 65535) return -1;
    return 5900 + n;
}

// Everything after the first dash, so later dashes stay in the list; without a dash the list is
// empty.
std::string server_list_of(const std::string &cmd) {
    size_t dash = cmd.find('-');
    return dash == std::string::npos ? std::string() : cmd.substr(dash + 1);
}

bool wait_offers_xdmcp(const char *use_dpy) {
    WaitSpec spec = parse_wait_spec(use_dpy);
    if (!spec.has_cmd || !starts(spec.cmd, "FINDCREATEDISPLAY")) return false;
    std::string list = server_list_of(spec.cmd);
    for (size_t at = list.find("xdmcp"); at != std::string::npos; at = list.find("xdmcp", at + 1)) {
        // The word counts only right after '+', '.' or '-', as in "Xvfb.xdmcp". At the start of
        // the list or after another character the search moves on.
        if (at > 0 && strchr("+.-", list[at - 1])) return true;
    }
    return false;
}
