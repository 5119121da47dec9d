// Reading the -scale, -scale_cursor and -rotate values.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/core.h"
#include "framebuffer/framebuffer.h"

namespace {

// Turns option text into numbers that the layout code can use. parse_scale_string first writes
// defaults, then splits the flags off at the colon, reads the rest as a decimal, a target size or
// a fraction, and stores the results through whichever pointers the caller gave. Rotation words
// are looked up in a table, and scale_round later applies a factor to a length. Bad scale text
// ends the program through helpers that do not return, so the parser carries on after them without
// error codes; a bad rotation word is logged and means no rotation.
[[noreturn]] void invalid_scale(const std::string &s) {
    rfbLogEnable(1);
    rfbLog("invalid -scale arg: %s\n", s.c_str());
    clean_up_exit(1);
}

[[noreturn]] void scale_too_small(double f) {
    rfbLogEnable(1);
    rfbLog("-scale factor too small: %f\n", f);
    clean_up_exit(1);
}

// A factor must be a positive finite number on each axis; zero would make a
// framebuffer of no pixels and a negative one would index before the buffer.
bool usable_factor(double f) { return std::isfinite(f) && f > 0.0; }

// The flags after the ':' are found as substrings; later rows win.
void read_scale_flags(const char *flags, int *blend, int *nomult4, int *pad, int *interpolate) {
    // With both "nb" and "fb" present, blend ends as 2, because the second test overwrites the
    // first.
    if (strstr(flags, "nb")) *blend = 0;
    if (strstr(flags, "fb")) *blend = 2;
    if (strstr(flags, "n4")) *nomult4 = 1;
    if (strstr(flags, "in")) *interpolate = 1;
    if (strstr(flags, "pad")) *pad = 1;
    // "nocr" contains "cr", so it has to be tested first; otherwise turning copyrect off would
    // turn it on. With neither word, the global keeps its value.
    if (strstr(flags, "nocr")) {
        scaling_copyrect = 0;
    } else if (strstr(flags, "cr")) {
        scaling_copyrect = 1;
    }
}

struct RotateWord {
    const char *word;
    int mode;
};

// Several spellings share one mode. Modes below 4 keep width and height in place, while modes 4 to
// 7 are the quarter turns for which the layout code swaps them, so this split must survive any
// renumbering.
constexpr RotateWord rotate_words[] = {
    {"0", 0},     {"x", 1},     {"y", 2},     {"xy", 3},    {"yx", 3},
    {"+180", 3},  {"-180", 3},  {"180", 3},   {"+90", 4},   {"90", 4},
    {"+90x", 5},  {"90x", 5},   {"+90y", 6},  {"90y", 6},   {"-90", 7},
    {"270", 7},   {"+270", 7},
};

}  // namespace

void parse_scale_string(const char *str, double *factor_x, double *factor_y, int *scaling_out,
                        int *blend, int *nomult4, int *pad, int *interpolate, int *numer,
                        int *denom, int ref_width, int ref_height) {
    int dummy_int = 0;
    double dummy_f = 0.0;
    // The factors and the scaling flag are written without further tests, so a null pointer is
    // redirected to a local; the other outputs are tested for null in store.
    if (!factor_x) factor_x = &dummy_f;
    if (!factor_y) factor_y = &dummy_f;
    if (!scaling_out) scaling_out = &dummy_int;
    int b = 1, n4 = 0, pd = 0, in = 0, m_out = 0, n_out = 0;
    *factor_x = 1.0;
    *factor_y = 1.0;
    *scaling_out = 0;
    auto store = [&] {
        if (blend) *blend = b;
        if (nomult4) *nomult4 = n4;
        if (pad) *pad = pd;
        if (interpolate) *interpolate = in;
        if (numer) *numer = m_out;
        if (denom) *denom = n_out;
    };
    // This first call puts the defaults in place, so a null or empty string returns with factor 1,
    // blending on and a 0/0 fraction.
    store();
    if (!str || !*str) return;

    std::string s(str);
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        read_scale_flags(s.c_str() + colon + 1, &b, &n4, &pd, &in);
        s.resize(colon);
    }

    double fx = 1.0, fy = 1.0;
    if (s.find('.') != std::string::npos) {
        if (sscanf(s.c_str(), "%lfx%lf", &fx, &fy) == 2) {
        } else if (sscanf(s.c_str(), "%lf", &fx) == 1) {
            fy = fx;
        } else {
            invalid_scale(s);
        }
        if (!usable_factor(fx) || !usable_factor(fy)) invalid_scale(s);
        if (fx == fy) {
            // Looks for a small fraction equal to the decimal so that padding has a denominator to
            // work with. For 0.75 nothing matches until n=4, m=3, and the search stops there.
            // Factors of 1 or more find no match, as m stays below n, and leave 0/0.
            for (int n = 2; n <= 10 && !n_out; n++) {
                for (int m = 1; m < n; m++) {
                    if (std::fabs(fx - static_cast<double>(m) / n) < 0.0000001) {
                        m_out = m;
                        n_out = n;
                        break;
                    }
                }
            }
            if (fx < 0.01) scale_too_small(fx);
        }
    } else {
        int w = 0, h = 0, m = 0, n = 0;
        // A target size needs the source size to become factors: 640x480 from 1280x1024 gives 0.5
        // and 0.46875. No fraction is recorded, so the denominator stays 0 and padding is skipped.
        if (ref_width > 0 && ref_height > 0 && sscanf(s.c_str(), "%dx%d", &w, &h) == 2) {
            fx = static_cast<double>(w) / ref_width;
            fy = static_cast<double>(h) / ref_height;
            if (!usable_factor(fx) || !usable_factor(fy)) invalid_scale(s);
        } else {
            if (sscanf(s.c_str(), "%d/%d", &m, &n) == 2) {
            } else if (sscanf(s.c_str(), "%d", &m) == 1) {
                // A whole number is a fraction over 1, so "2" is stored as 2/1.
                n = 1;
            } else {
                invalid_scale(s);
            }
            if (m < 1 || n < 1) invalid_scale(s);
            fx = fy = static_cast<double>(m) / n;
            if (fx < 0.01) scale_too_small(fx);
            m_out = m;
            n_out = n;
        }
    }
    *factor_x = fx;
    *factor_y = fy;
    store();
    // A factor of exactly 1 on both axes leaves scaling_out at 0, though the flags and fraction
    // have already been stored.
    if (fx == 1.0 && fy == 1.0) {
        if (!quiet) rfbLog("scaling disabled for factor %f %f\n", fx, fy);
    } else {
        *scaling_out = 1;
    }
}

int parse_rotate_string(char *str, int *mode) {
    int m = 0;
    if (str && *str) {
        bool found = false;
        for (const RotateWord &r : rotate_words) {
            // The whole word must match, so "90" cannot be taken for the start of "90x".
            if (!strcmp(str, r.word)) {
                m = r.mode;
                found = true;
                break;
            }
        }
        if (!found) rfbLog("invalid -rotate mode: %s\n", str);
    }
    if (mode) *mode = m;
    return m;
}

int scale_round(int len, double factor) {
    // A length beyond int is no length a screen can have: INT_MAX stands
    // for it rather than an undefined conversion.
    double v = len * factor + 0.000001;
    // Written as a negated less-than so that a NaN is caught here as well. The small addition
    // above rescues products just under a whole number: 895.9999999 becomes 896, not 895. Other
    // fractions are cut off, and the result is at least 1.
    if (!(v < static_cast<double>(INT_MAX))) return INT_MAX;
    int r = static_cast<int>(v);
    return r < 1 ? 1 : r;
}

void refuse_scale_arg(const char *str) {
    std::string s = str ? str : "";
    size_t colon = s.find(':');
    if (colon != std::string::npos) s.resize(colon);
    invalid_scale(s);
}
