// Small utilities shared by every subsystem: time stamps, sleeps, string
// lists, geometry strings, identity and environment, the default desktop
// title, and the lenient reading of numbers in option values.

#include "core/core.h"

#include <rfb/rfb.h>
// The region header carries no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include <pwd.h>
#include <sys/select.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// ---- time -------------------------------------------------------------------------------

double dtime(double *t) {
    struct timeval now {};
    gettimeofday(&now, nullptr);
    double d = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
    // Returns the seconds since the time stored in *t and then restarts from now. This is
    // wall-clock time, so the result can be negative if the clock is set back.
    double diff = d - *t;
    *t = d;
    return diff;
}

double dtime0(double *t) {
    *t = 0.0;
    // With *t at zero the difference is the full time of day in seconds since the epoch, and *t is
    // left holding the same value.
    return dtime(t);
}

double dnow() {
    // Needs no initial value, because dtime0 clears it before reading it.
    double t;
    return dtime0(&t);
}

// Seconds since startup_raw_scan set tavelo_start; before that call the result is not a run time.
double dnowx() {
    return dnow() - tavelo_start;
}

double rnow() {
    double t = dnow();
    // Keeps only the fraction of the current second: 1000.25 gives 0.25. The limits below hold the
    // result within 0 to 1.
    t = t - static_cast<double>(static_cast<long long>(t));
    if (t < 0.0) t = 0.0;
    if (t > 1.0) t = 1.0;
    return t;
}

// Returns a pseudo-random number from 0 to 1, both ends included, and seeds rand on the first call
// only. A fixed RAND_SEED makes the sequence repeatable.
double rfac() {
    static int first = 1;
    if (first) {
        const char *seed = getenv("RAND_SEED");
        unsigned int s;
        if (seed) {
            s = static_cast<unsigned int>(lenient_int(seed));
        } else {
            // Mixes the process id with the fraction of the current second, so processes started
            // close together are likely to get different seeds.
            s = static_cast<unsigned int>(static_cast<double>(getpid()) + rnow() * 100000);
        }
        srand(s);
        first = 0;
    }
    return static_cast<double>(rand()) / static_cast<double>(RAND_MAX);
}

// Repeats write until all n bytes are out, since one call may accept only part of them. After a
// false return some of the data may already have been written.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        // A signal that arrived before anything was written is no failure, so the same bytes are
        // tried again.
        if (w < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise a descriptor that takes nothing would keep the
        // loop running for ever.
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void usleep_select(long usec) {
    if (usec < 0) usec = 0;
    // tv_usec must stay below one million, so 2500000 is split into 2 seconds and 500000
    // microseconds. Both fields are set on each call because select may change the structure on
    // some systems.
    _mysleep.tv_sec = usec / 1000000;
    _mysleep.tv_usec = usec % 1000000;
    // With no descriptors to watch, select just sleeps. A signal can end the sleep early, and the
    // rest is not made up.
    select(0, nullptr, nullptr, nullptr, &_mysleep);
}

// ---- strings and lists ------------------------------------------------------------------

char **create_str_list(const char *s) {
    if (!s) return nullptr;
    // One more than the number of commas is the most entries there can be; the allocation adds a
    // slot for the closing null pointer.
    size_t n = 1;
    for (const char *p = s; *p; p++) {
        if (*p == ',') n++;
    }
    char **list = static_cast<char **>(calloc(n + 1, sizeof(char *)));
    size_t i = 0;
    const char *p = s;
    while (*p && i < n) {
        const char *comma = strchr(p, ',');
        size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
        // Empty pieces are dropped, so "a,,b," gives "a" and "b". Each entry is a heap copy that,
        // like the list itself, belongs to the caller. An empty string gives an empty list,
        // whereas a null one gives null.
        if (len > 0) list[i++] = strndup(p, len);
        if (!comma) break;
        p = comma + 1;
    }
    list[i] = nullptr;
    return list;
}

// The list entries are looked for inside s, not the other way round: "foobar" matches the entry
// "oba". An entry "*" matches any string.
int match_str_list(const char *s, char **list) {
    if (!s || !list) return 0;
    for (char **e = list; *e; e++) {
        if (!strcmp(*e, "*") || strstr(s, *e)) return 1;
    }
    return 0;
}

namespace {

// One accepted spelling of a geometry: its scan format and whether the x and
// y offsets are measured from the right and bottom edges.
struct GeomForm {
    const char *format;
    bool x_from_right;
    bool y_from_bottom;
};

// The signs between the numbers are literal characters, so at most one form reads all four
// numbers. A second sign belongs to the number itself: "10x10+-5+0" has an x of -5 from the left
// edge.
constexpr GeomForm geom_forms[] = {
    {"%lldx%lld+%lld+%lld", false, false},
    {"%lldx%lld-%lld+%lld", true, false},
    {"%lldx%lld+%lld-%lld", false, true},
    {"%lldx%lld-%lld-%lld", true, true},
};

// Numbers of any size are read; arithmetic on them stays inside 64 bits
// and what is handed back inside int, so a huge size or offset comes out
// as a huge (off-screen) int rather than as a wrapped one.
constexpr long long kGeomLimit = 1LL << 40;
long long geom_bound(long long v) { return v < -kGeomLimit ? -kGeomLimit : v > kGeomLimit ? kGeomLimit : v; }
int geom_int(long long v) {
    return v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

// Returns 1 and fills the four outputs, or returns 0 and leaves them untouched. W and H matter
// only for offsets from the right or bottom edge.
int parse_geom(const char *s, int *w, int *h, int *x, int *y, int W, int H) {
    if (!s) return 0;
    for (const GeomForm &f : geom_forms) {
        long long w0 = 0, h0 = 0, x0 = 0, y0 = 0;
        if (sscanf(s, f.format, &w0, &h0, &x0, &y0) != 4) continue;
        w0 = geom_bound(w0), h0 = geom_bound(h0), x0 = geom_bound(x0), y0 = geom_bound(y0);
        if (f.x_from_right) {
            // The size is subtracted from the far edge, so it is made positive first. On a 1280
            // wide display "100x50-10+20" gives x = 1280 - 10 - 100 = 1170.
            w0 = w0 < 0 ? -w0 : w0;
            x0 = W - x0 - w0;
        }
        if (f.y_from_bottom) {
            h0 = h0 < 0 ? -h0 : h0;
            y0 = H - y0 - h0;
        }
        *w = geom_int(w0);
        *h = geom_int(h0);
        *x = geom_int(x0);
        *y = geom_int(y0);
        return 1;
    }
    return 0;
}

void lowercase(char *s) {
    if (!s) return;
    // The cast is needed because tolower is undefined for negative char values other than EOF.
    for (; *s; s++) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

void uppercase(char *s) {
    if (!s) return;
    for (; *s; s++) *s = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
}

// Returns a pointer into the same string, not a copy, so the result must not be freed in place of
// s.
char *lblanks(char *s) {
    if (!s) return s;
    while (*s && isspace(static_cast<unsigned char>(*s))) s++;
    return s;
}

void strzero(char *s) {
    if (!s) return;
    // Clears up to the first NUL only; anything stored behind it stays.
    memset(s, 0, strlen(s));
}

// No digit is required: an empty string and a lone "-" also return 1, so a caller that needs a
// number has to check for that itself.
int is_decimal(const char *s) {
    if (!s) return 0;
    if (*s == '-') s++;
    for (; *s; s++) {
        if (!isdigit(static_cast<unsigned char>(*s))) return 0;
    }
    return 1;
}

int scan_hexdec(const char *s, unsigned long *n) {
    if (!s) return 0;
    // The hexadecimal form has to be tried first, because "%lu" would accept "0x1f" as 0 by
    // stopping at the "x".
    if (sscanf(s, "0x%lx", n) == 1) return 1;
    if (sscanf(s, "%lu", n) == 1) return 1;
    return 0;
}

// Writes the lowest nbits bits with the highest first: 5 with 4 bits gives "0101". The buffer is
// static, so the next call overwrites the result.
char *bitprint(int v, int nbits) {
    static char str[33];
    // At most 32 digits leave room in the 33-byte buffer for the closing NUL.
    if (nbits > 32) nbits = 32;
    if (nbits < 0) nbits = 0;
    memset(str, 0, sizeof(str));
    unsigned int u = static_cast<unsigned int>(v);
    for (int i = 0; i < nbits; i++) {
        str[nbits - 1 - i] = (u >> i) & 1u ? '1' : '0';
    }
    return str;
}

// ---- environment and identity ------------------------------------------------------------

void set_env(const char *name, const char *value) {
    if (!name) return;
    if (!value) value = "";
    size_t len = strlen(name) + 1 + strlen(value) + 1;
    char *str = static_cast<char *>(malloc(len));
    snprintf(str, len, "%s=%s", name, value);
    putenv(str);  // the string now belongs to the environment
}

namespace {

// The first of an environment variable, a field of the password entry and a
// fixed fallback that is available, as a heap copy.
char *identity_value(const char *env, char *passwd::*field, const char *fallback) {
    // A variable that is set but empty still counts as available and yields an empty string.
    if (const char *v = getenv(env)) return strdup(v);
    if (struct passwd *pw = getpwuid(getuid())) {
        if (pw->*field) return strdup(pw->*field);
    }
    return strdup(fallback);
}

}  // namespace

// USER is preferred, then LOGNAME, then the password entry of the real user id. The result is a
// heap copy that the caller frees, as with the home directory, shell and host name below.
char *get_user_name() {
    if (const char *v = getenv("USER")) return strdup(v);
    return identity_value("LOGNAME", &passwd::pw_name, "unknown-user");
}

char *get_home_dir() {
    return identity_value("HOME", &passwd::pw_dir, "/");
}

char *get_shell() {
    return identity_value("SHELL", &passwd::pw_shell, "/bin/sh");
}

char *this_host() {
    char host[256];
    if (gethostname(host, sizeof(host)) == 0) {
        // gethostname need not terminate a name it had to cut, so the last byte is set here.
        host[sizeof(host) - 1] = '\0';
        return strdup(host);
    }
    // UT is filled by uname in startup_consolidate_early, so this fallback has a name to offer
    // only after that.
    return strdup(UT.nodename);
}

// ---- geometry and title -------------------------------------------------------------------

namespace {

double rect_area(int x1, int y1, int x2, int y2) {
    // The sides are converted before multiplying, since the product of two int sides could
    // overflow. Corners swapped on one axis give a negative area, which rect_overlap treats as
    // empty.
    return static_cast<double>(x2 - x1) * static_cast<double>(y2 - y1);
}

}  // namespace

// Returns the shared area as a fraction of the smaller rectangle: a 50x50 one lying wholly inside
// a 100x100 one gives 1.0. Empty rectangles return 0 early, which also keeps the division away
// from zero.
double rect_overlap(int x1, int y1, int x2, int y2, int X1, int Y1, int X2, int Y2) {
    double a1 = rect_area(x1, y1, x2, y2);
    double a2 = rect_area(X1, Y1, X2, Y2);
    if (a1 <= 0.0 || a2 <= 0.0) return 0.0;

    sraRegionPtr r1 = sraRgnCreateRect(x1, y1, x2, y2);
    sraRegionPtr r2 = sraRgnCreateRect(X1, Y1, X2, Y2);
    // The intersection replaces the contents of r1, which is why the iterator below walks r1.
    sraRgnAnd(r1, r2);

    double common = 0.0;
    sraRectangleIterator *iter = sraRgnGetIterator(r1);
    sraRect rect;
    while (sraRgnIteratorNext(iter, &rect)) {
        common += rect_area(rect.x1, rect.y1, rect.x2, rect.y2);
    }
    sraRgnReleaseIterator(iter);
    sraRgnDestroy(r1);
    sraRgnDestroy(r2);

    return common / (a1 < a2 ? a1 : a2);
}

// Builds the title in a static buffer that the next call overwrites. Without a display, or with
// one that is a path under /tmp/, the title is user@host.
char *choose_title(const char *display) {
    static char title[266];
    constexpr size_t cut = 256;
    memset(title, 0, sizeof(title));

    if (!display) display = getenv("DISPLAY");

    std::string t;
    if (!display || !strncmp(display, "/tmp/", 5)) {
        char *user = get_user_name();
        char *host = this_host();
        t = strlen(user) > 64 ? "someone" : user;
        t += "@";
        t += host;
        free(user);
        free(host);
    } else {
        // A local display lacks a host part, so ":0" becomes "box:0" on host "box", while "far:0"
        // is used as it stands.
        if (display[0] == ':') {
            char *host = this_host();
            t = host;
            free(host);
        }
        t += display;
    }
    // The cut leaves spare zeroed bytes in the 266-byte buffer, so the copied text is always
    // terminated.
    if (t.size() > cut) t.resize(cut);
    memcpy(title, t.data(), t.size());
    return title;
}

// ---- numbers ------------------------------------------------------------------------------

int nfix(int i, int n) {
    // Forces i into 0 to n - 1; n must be at least 1 for that range to exist.
    if (i < 0) return 0;
    if (i >= n) return n - 1;
    return i;
}

int nmin(int a, int b) { return a < b ? a : b; }
int nmax(int a, int b) { return a > b ? a : b; }
int nabs(int i) { return i < 0 ? -i : i; }
double dabs(double d) { return d < 0.0 ? -d : d; }

// ---- lenient number reading -----------------------------------------------------------------

int lenient_int(const char *s) {
    // Reads as many digits as there are after blanks and a sign and ignores the rest: "12abc"
    // gives 12, and text without digits gives 0.
    if (!s) return 0;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = (*s == '-');
        s++;
    }
    // Accumulate as a negative number so that INT_MIN itself is reachable;
    // values beyond the int range stop at its ends.
    long long v = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); s++) {
        v = v * 10 - (*s - '0');
        // Checked after each digit, so v never grows far enough to overflow 64 bits, however long
        // the number is.
        if (v < INT_MIN) {
            v = INT_MIN;
            break;
        }
    }
    if (negative) return static_cast<int>(v);
    // "2147483648" has reached INT_MIN here, which has no positive int counterpart, so INT_MAX is
    // returned. With a minus sign the same digits give INT_MIN exactly.
    return v < -static_cast<long long>(INT_MAX) ? INT_MAX : static_cast<int>(-v);
}

double lenient_double(const char *s) {
    if (!s) return 0.0;
    while (isspace(static_cast<unsigned char>(*s))) s++;
    const char *p = s;
    // Moves p over a run of digits and returns their count, which tells whether any were there.
    auto digits = [&p]() {
        const char *start = p;
        while (isdigit(static_cast<unsigned char>(*p))) p++;
        return p - start;
    };
    if (*p == '+' || *p == '-') p++;
    auto mantissa = digits();
    if (*p == '.') {
        p++;
        mantissa += digits();
    }
    // A sign or a point without a digit on either side is not a number, while ".5" and "5." both
    // are.
    if (mantissa == 0) return 0.0;
    const char *end = p;
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-') p++;
        // An exponent counts only if it has digits: "2e+" is read as 2, while "1.5e3x" is read as
        // 1500.
        if (digits() > 0) end = p;
    }
    // Only the decimal text found above goes to strtod, so that hexadecimal,
    // "inf" and "nan" spellings are not taken for numbers.
    std::string number(s, end);
    return strtod(number.c_str(), nullptr);
}
