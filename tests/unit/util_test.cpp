// Utilities of the program core: geometry strings, string lists, number
// reading, the default title, time stamps and identity fallbacks.

#include "core/core.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or unsets environment variables for one test and puts the old
// values back afterwards.
class EnvGuard {
public:
    // Undoes the changes in reverse order. When one variable was changed twice, as HOME is in
    // FallbacksInOrder, its first saved value is written last, so the original wins over the
    // intermediate one.
    ~EnvGuard() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    void set(const char *name, const char *value) {
        save(name);
        setenv(name, value, 1);
    }
    void unset(const char *name) {
        save(name);
        unsetenv(name);
    }

private:
    // The value is copied because a later setenv may invalidate the pointer from getenv. An empty
    // optional marks a variable that was unset, which differs from one set to an empty string.
    void save(const char *name) {
        const char *v = getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Takes ownership of a heap string: copies it, frees it and returns the copy. Null becomes
// "(null)", so a failing comparison prints something readable.
std::string take(char *s) {
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

// The zeroed buffer and the length reduced by one guarantee a terminator even if the name is cut.
std::string host_name() {
    char buf[256] = {};
    gethostname(buf, sizeof(buf) - 1);
    return buf;
}

// Takes ownership of a null-terminated array, freeing each string and then the array. A null list
// also gives an empty vector, so a test that must tell the two apart compares the pointer itself.
std::vector<std::string> take_list(char **list) {
    std::vector<std::string> out;
    if (!list) return out;
    for (char **e = list; *e; e++) {
        out.emplace_back(*e);
        free(*e);
    }
    free(list);
    return out;
}

}  // namespace

// An offset with a minus sign counts from the far edge of a W by H screen: "100x50-10-20" on
// 1024x768 gives x = 1024 - 10 - 100 = 914 and y = 768 - 20 - 50 = 698. After a plus sign the
// number is taken as it stands, so "+-10" yields -10.
TEST(UtilParseGeom, AllFormsAndRejections) {
    struct Row {
        const char *s;
        int W, H;
        int ret, w, h, x, y;
    };
    // In the row starting "-2147483648x50" the sign of the width is dropped and the width is
    // clamped to 2147483647, yet x is computed from the unclamped width: 1024 - 0 - 2147483648 =
    // -2147482624. For "--2147483648" the sum 1024 + 2147483648 - 100 exceeds int, so x stops at
    // 2147483647.
    const Row rows[] = {
        {"100x50+10+20", 1024, 768, 1, 100, 50, 10, 20},
        {"100x50-10+20", 1024, 768, 1, 100, 50, 914, 20},
        {"100x50+10-20", 1024, 768, 1, 100, 50, 10, 698},
        {"100x50-10-20", 1024, 768, 1, 100, 50, 914, 698},
        {"640x480+-10+0", 1024, 768, 1, 640, 480, -10, 0},
        {"-100x50-10+20", 1024, 768, 1, 100, 50, 914, 20},
        {"0x0+0+0", 1024, 768, 1, 0, 0, 0, 0},
        // Numbers beyond int come back at its limits, never wrapped.
        {"100x50-2147483647+0", 1024, 768, 1, 100, 50, 1024 - 2147483647 - 100, 0},
        {"100x50--2147483648+0", 1024, 768, 1, 100, 50, 2147483647, 0},
        {"4294967297x1+0+0", 1024, 768, 1, 2147483647, 1, 0, 0},
        {"-2147483648x50-0+0", 1024, 768, 1, 2147483647, 50, -2147482624, 0},
        // No offsets, missing parts or no numbers at all: outputs untouched.
        {"640x480", 1024, 768, 0, -7, -7, -7, -7},
        {"640x480+10", 1024, 768, 0, -7, -7, -7, -7},
        {"640", 1024, 768, 0, -7, -7, -7, -7},
        {"", 1024, 768, 0, -7, -7, -7, -7},
        {"wide", 1024, 768, 0, -7, -7, -7, -7},
        {nullptr, 1024, 768, 0, -7, -7, -7, -7},
    };
    for (const Row &r : rows) {
        // The marker -7 appears in no accepted row, so finding it afterwards proves that a
        // rejected string left the output alone.
        int w = -7, h = -7, x = -7, y = -7;
        int ret = parse_geom(r.s, &w, &h, &x, &y, r.W, r.H);
        SCOPED_TRACE(r.s ? r.s : "(null)");
        EXPECT_EQ(ret, r.ret);
        EXPECT_EQ(w, r.w);
        EXPECT_EQ(h, r.h);
        EXPECT_EQ(x, r.x);
        EXPECT_EQ(y, r.y);
    }
}

// Commas separate the fields and spaces are kept, so "x y,z" has two entries.
TEST(UtilStrList, CreateDropsEmptyFields) {
    struct Row {
        const char *s;
        std::vector<std::string> want;
    };
    const Row rows[] = {
        {"a,,b", {"a", "b"}},
        {"abc", {"abc"}},
        {",a,", {"a"}},
        {",,,", {}},
        {"", {}},
        {"x y,z", {"x y", "z"}},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(take_list(create_str_list(r.s)), r.want) << "input \"" << r.s << "\"";
    }
    // A null input gives a null list, whereas "" goes through take_list above and gives no
    // entries.
    EXPECT_EQ(create_str_list(nullptr), nullptr);
}

// The list entry is looked for inside the string, not the other way round: "bar" matches "xbarx".
// A "*" anywhere in the list matches every non-null string, even an empty one.
TEST(UtilStrList, MatchIsSubstringOrStar) {
    struct Row {
        const char *list;
        const char *s;
        int want;
    };
    const Row rows[] = {
        {"foo,bar", "xbarx", 1},
        {"foo,bar", "foo", 1},
        {"foo,bar", "baz", 0},
        {"foo,bar", "", 0},
        {"*", "anything", 1},
        {"*", "", 1},
        {"nope,*", "x", 1},
        {"", "x", 0},
    };
    for (const Row &r : rows) {
        char **list = create_str_list(r.list);
        EXPECT_EQ(match_str_list(r.s, list), r.want) << r.list << " / " << r.s;
        EXPECT_EQ(match_str_list(nullptr, list), 0) << r.list;
        // Called only to free the list; the returned copy is dropped.
        take_list(list);
    }
    EXPECT_EQ(match_str_list("x", nullptr), 0);
}

// Checks for an optional minus followed by nothing but digits. Because "" and "-" pass too, a
// caller cannot conclude from a 1 that there is a digit to read.
TEST(UtilStrings, IsDecimal) {
    struct Row {
        const char *s;
        int want;
    };
    const Row rows[] = {
        {"", 1}, {"-", 1}, {"0", 1}, {"123", 1}, {"-42", 1},
        {"12a", 0}, {"+1", 0}, {" 1", 0}, {"--1", 0}, {"1-", 0}, {"1.5", 0}, {nullptr, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(is_decimal(r.s), r.want) << (r.s ? r.s : "(null)");
    }
}

TEST(UtilStrings, ScanHexdec) {
    struct Row {
        const char *s;
        int ret;
        unsigned long n;
    };
    // On failure the function returns 0 and leaves the marker 12345 in n. Leading blanks are
    // accepted, as " 7" shows.
    const Row rows[] = {
        {"0x1f", 1, 31},
        {"0X10", 1, 0},   // only a lower-case prefix is hexadecimal; "0" reads as decimal
        {"0xFFFF", 1, 0xffff},
        {"42", 1, 42},
        {" 7", 1, 7},
        {"zz", 0, 12345},
        {"", 0, 12345},
        {nullptr, 0, 12345},
    };
    for (const Row &r : rows) {
        unsigned long n = 12345;
        EXPECT_EQ(scan_hexdec(r.s, &n), r.ret) << (r.s ? r.s : "(null)");
        EXPECT_EQ(n, r.n) << (r.s ? r.s : "(null)");
    }
}

TEST(UtilStrings, Bitprint) {
    struct Row {
        int v, nbits;
        std::string want;
    };
    // The lowest nbits bits are printed, highest first: 5 in 4 bits is "0101", and the single
    // lowest bit of 6 is "0". A request for 40 bits yields 32 digits, here 29 zeros and "101". The
    // order of the rows matters, since the 8-bit row checks for leftovers of the 32-digit ones.
    const Row rows[] = {
        {5, 4, "0101"},
        {5, 40, std::string(29, '0') + "101"},
        {-1, 32, std::string(32, '1')},
        {INT_MIN, 32, "1" + std::string(31, '0')},
        {5, 8, "00000101"},  // after a longer result: nothing of it remains
        {0xff, 0, ""},
        {6, 1, "0"},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(std::string(bitprint(r.v, r.nbits)), r.want) << r.v << "/" << r.nbits;
    }
}

TEST(UtilStrings, InPlaceHelpers) {
    // These helpers write into their argument, so the tests use char arrays and not string
    // literals.
    char mixed[] = "MiXeD 9!";
    lowercase(mixed);
    EXPECT_STREQ(mixed, "mixed 9!");
    uppercase(mixed);
    EXPECT_STREQ(mixed, "MIXED 9!");
    lowercase(nullptr);
    uppercase(nullptr);

    char padded[] = " \t\n word ";
    // lblanks returns a pointer to the first non-blank character. Trailing blanks stay, and an
    // all-blank string ends at its terminator.
    EXPECT_STREQ(lblanks(padded), "word ");
    char blank[] = "   ";
    EXPECT_STREQ(lblanks(blank), "");

    char secret[] = "hunter2";
    strzero(secret);
    // sizeof counts the terminator, so all 8 bytes of the array are checked.
    for (size_t i = 0; i < sizeof(secret); i++) EXPECT_EQ(secret[i], '\0') << i;
    strzero(nullptr);
}

// Reads blanks, one sign and the digits directly after it, then stops. That is why "0x10" gives 0,
// "3 4" gives 3, and "- 5", with a blank after the sign, gives 0.
TEST(UtilLenient, IntReadsSignAndLeadingDigits) {
    struct Row {
        const char *s;
        int want;
    };
    const Row rows[] = {
        {"auto", 0},
        {"5x", 5},
        {"42", 42},
        {"  -12", -12},
        {"\t+7", 7},
        {"3 4", 3},
        {"0x10", 0},
        {"- 5", 0},
        {"-", 0},
        {"", 0},
        {nullptr, 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        // Out of range: clamped to the ends of int.
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999x", INT_MIN},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(lenient_int(r.s), r.want) << (r.s ? r.s : "(null)");
    }
}

// An exponent counts only when it has digits, so "1e+" falls back to 1. The words "inf" and "nan"
// and hexadecimal input, which strtod would accept, read as 0 here.
TEST(UtilLenient, DoubleReadsLongestDecimal) {
    struct Row {
        const char *s;
        double want;
    };
    const Row rows[] = {
        {"1.5", 1.5},
        {"  -0.25s", -0.25},
        {"2.5e3x", 2500.0},
        {"1E-2", 0.01},
        {"1e", 1.0},
        {"1e+", 1.0},
        {".5", 0.5},
        {"5.", 5.0},
        {"1.5.5", 1.5},
        {"+3", 3.0},
        {".", 0.0},
        {"-", 0.0},
        {"abc", 0.0},
        {"inf", 0.0},
        {"nan", 0.0},
        {"0x10", 0.0},
        {"", 0.0},
        {nullptr, 0.0},
    };
    for (const Row &r : rows) {
        EXPECT_DOUBLE_EQ(lenient_double(r.s), r.want) << (r.s ? r.s : "(null)");
    }
}

// nfix forces an index into 0 to n - 1: with n = 10, an index of 10 becomes 9 and -1 becomes 0.
TEST(UtilNumbers, NfixClampsIntoRange) {
    struct Row {
        int i, n, want;
    };
    const Row rows[] = {
        {-1, 10, 0}, {INT_MIN, 10, 0}, {0, 10, 0}, {9, 10, 9}, {10, 10, 9}, {INT_MAX, 10, 9}, {5, 1, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(nfix(r.i, r.n), r.want) << r.i << " in " << r.n;
    }
}

// The result is the shared area divided by the area of the smaller rectangle, with corners given
// as x1, y1, x2, y2. For {5,5,25,25} the shared part is 5 by 5, so 25 / 100 = 0.25. An empty
// rectangle gives 0, not a division by zero.
TEST(UtilGeometry, RectOverlap) {
    struct Row {
        int a[4], b[4];
        double want;
    };
    const Row rows[] = {
        {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},
        {{0, 0, 10, 10}, {5, 0, 15, 10}, 0.5},
        {{0, 0, 100, 100}, {10, 10, 20, 20}, 1.0},  // measured against the smaller one
        {{0, 0, 10, 10}, {5, 5, 25, 25}, 0.25},
        {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0},     // edges are exclusive
        {{0, 0, 10, 10}, {50, 50, 60, 60}, 0.0},
        {{0, 0, 0, 10}, {0, 0, 10, 10}, 0.0},       // no area
        {{0, 0, 10, 10}, {3, 3, 3, 3}, 0.0},
    };
    for (const Row &r : rows) {
        EXPECT_DOUBLE_EQ(rect_overlap(r.a[0], r.a[1], r.a[2], r.a[3], r.b[0], r.b[1], r.b[2], r.b[3]),
                         r.want)
            << r.b[0] << "," << r.b[1] << "," << r.b[2] << "," << r.b[3];
    }
}

TEST(UtilTitle, ChooseTitle) {
    const std::string host = host_name();
    // An empty host name would make the expected titles meaningless, so the test stops here.
    ASSERT_FALSE(host.empty());
    const std::string long_display(300, 'd');
    const std::string long_user(65, 'n');
    struct Row {
        const char *display;      // argument
        const char *env_display;  // DISPLAY, nullptr for unset
        const char *user;
        std::string want;
    };
    // A display starting with ":" gets the host name in front. Without an argument DISPLAY is
    // used, but a path, from either source, falls back to user@host; a path argument does so even
    // when DISPLAY holds ":5". A 65-character user name is replaced by "someone", and a title is
    // cut to 256 characters.
    const Row rows[] = {
        {":0", nullptr, "u", host + ":0"},
        {"other:1", nullptr, "u", "other:1"},
        {nullptr, nullptr, "u", "u@" + host},
        {nullptr, ":5", "u", host + ":5"},
        {nullptr, "/tmp/launch-x/org.x:0", "u", "u@" + host},
        {"/tmp/.X11-unix/X0", ":5", "u", "u@" + host},
        {nullptr, nullptr, long_user.c_str(), "someone@" + host},
        {long_display.c_str(), nullptr, "u", std::string(256, 'd')},
    };
    for (const Row &r : rows) {
        // A guard for each row restores the environment before the next row sets its own.
        EnvGuard env;
        if (r.env_display) env.set("DISPLAY", r.env_display);
        else env.unset("DISPLAY");
        env.set("USER", r.user);
        SCOPED_TRACE(r.display ? r.display : "(null)");
        EXPECT_EQ(std::string(choose_title(r.display)), r.want);
    }
    {
        EnvGuard env;
        env.unset("DISPLAY");
        // A name of 64 characters is the longest one kept, one below the row that is replaced.
        env.set("USER", std::string(64, 'n').c_str());
        EXPECT_EQ(std::string(choose_title(nullptr)), std::string(64, 'n') + "@" + host);
    }
}

TEST(UtilTime, DtimeAndDtime0) {
    double t = 0.0;
    double abs_now = dtime(&t);
    EXPECT_GT(abs_now, 1.0e9);  // a zero stamp gives the absolute time
    EXPECT_DOUBLE_EQ(t, abs_now);

    // dtime0 ignores the old stamp: it stores the present time and returns it, while dtime with a
    // non-zero stamp returns the time elapsed since then.
    double t0 = 12345.0;
    double now = dtime0(&t0);
    EXPECT_GT(now, 1.0e9);
    EXPECT_DOUBLE_EQ(t0, now);

    double before = t0;
    double interval = dtime(&t0);
    EXPECT_GE(interval, 0.0);
    EXPECT_LT(interval, 3600.0);
    EXPECT_GE(t0, before);
    // dtime also moves the stamp forward by the interval it returns, so repeated calls measure
    // successive intervals.
    EXPECT_DOUBLE_EQ(t0, before + interval);

    double r = rnow();
    EXPECT_GE(r, 0.0);
    EXPECT_LE(r, 1.0);
    for (int i = 0; i < 100; i++) {
        double f = rfac();
        ASSERT_GE(f, 0.0);
        ASSERT_LE(f, 1.0);
    }
}

TEST(UtilIdentity, FallbacksInOrder) {
    // The expected values come from the password database with the last-resort defaults applied,
    // so the test also works for a user id without an entry.
    struct passwd *pw = getpwuid(getuid());
    const std::string pw_name = pw && pw->pw_name ? pw->pw_name : "unknown-user";
    const std::string pw_dir = pw && pw->pw_dir ? pw->pw_dir : "/";
    const std::string pw_shell = pw && pw->pw_shell ? pw->pw_shell : "/bin/sh";
    {
        EnvGuard env;
        env.set("HOME", "/home/elsewhere");
        EXPECT_EQ(take(get_home_dir()), "/home/elsewhere");
        env.unset("HOME");
        EXPECT_EQ(take(get_home_dir()), pw_dir);
    }
    {
        EnvGuard env;
        // USER comes before LOGNAME, and the password database is asked only when both are unset.
        // Removing them one by one uncovers the next source.
        env.set("USER", "alice");
        env.set("LOGNAME", "bob");
        EXPECT_EQ(take(get_user_name()), "alice");
        env.unset("USER");
        EXPECT_EQ(take(get_user_name()), "bob");
        env.unset("LOGNAME");
        EXPECT_EQ(take(get_user_name()), pw_name);
    }
    {
        EnvGuard env;
        env.set("SHELL", "/bin/zsh-test");
        EXPECT_EQ(take(get_shell()), "/bin/zsh-test");
        env.unset("SHELL");
        EXPECT_EQ(take(get_shell()), pw_shell);
    }
    EXPECT_EQ(take(this_host()), host_name());
}

TEST(UtilIdentity, SetEnv) {
    EnvGuard env;
    // set_env works without the guard's knowledge. Unsetting the variable through the guard first
    // records its old state, so the destructor can undo what set_env does.
    env.unset("TAVELO_UTIL_TEST_VAR");
    set_env("TAVELO_UTIL_TEST_VAR", "a=b c");
    ASSERT_NE(getenv("TAVELO_UTIL_TEST_VAR"), nullptr);
    EXPECT_STREQ(getenv("TAVELO_UTIL_TEST_VAR"), "a=b c");
    // A null value sets the variable to an empty string; it does not remove it.
    set_env("TAVELO_UTIL_TEST_VAR", nullptr);
    ASSERT_NE(getenv("TAVELO_UTIL_TEST_VAR"), nullptr);
    EXPECT_STREQ(getenv("TAVELO_UTIL_TEST_VAR"), "");
    set_env(nullptr, "x");  // does nothing
}
