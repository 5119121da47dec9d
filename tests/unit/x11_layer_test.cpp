// The X11 compatibility layer: neutral answers, the no-X11 exit, the
// short-lived raw authority file, and the helpers that live with it.
#include <glob.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rfb/rfb.h>

#include "support/shared_lock.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "platform/x11_layer.h"
#include "windows/settings.h"

namespace {

// ---- log capture ---------------------------------------------------------------------------

struct LogLine {
    std::string text;
    bool had_xauthority;      // XAUTHORITY at the moment of logging
    std::string xauthority;
};
// Global because rfbLog is a plain function pointer and its handler has nowhere else to keep
// state. The fixture's SetUp empties it before each test.
std::vector<LogLine> g_log;

// Stands in for rfbLog. Messages are cut at 1023 characters. The environment is read here, at
// logging time, because XOpenDisplay_wr has already put XAUTHORITY back by the time it returns, so
// a test could not see the temporary value later.
void capture_log(const char *format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    const char *xa = getenv("XAUTHORITY");
    g_log.push_back({buf, xa != nullptr, xa ? xa : ""});
}

std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const auto &l : g_log) out.push_back(l.text);
    return out;
}

// Puts an environment variable back as it was when the test began.
class EnvRestore {
public:
    // Unset and set-but-empty are remembered as different states, because the destructor must
    // bring back exactly the one it found. The value is copied, as the pointer from getenv may not
    // outlive a later setenv.
    explicit EnvRestore(const char *name) : name_(name) {
        const char *v = getenv(name);
        had_ = v != nullptr;
        if (v) value_ = v;
    }
    ~EnvRestore() {
        if (had_) {
            setenv(name_.c_str(), value_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time when destroyed, possibly over a value set in
    // between.
    EnvRestore(const EnvRestore &) = delete;
    EnvRestore &operator=(const EnvRestore &) = delete;

private:
    std::string name_;
    bool had_ = false;
    std::string value_;
};

// The authority files present right now. Tests compare a set taken before with one taken after, so
// files left by something else do not disturb them, and the order of the listing does not matter.
// No match gives an empty set.
std::set<std::string> xauth_tmp_files() {
    std::set<std::string> out;
    glob_t g{};
    // The structure is zeroed first, so globfree below is valid whether or not the pattern
    // matched.
    if (glob("/tmp/tavelo-xauth.*", 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; i++) out.insert(g.gl_pathv[i]);
    }
    globfree(&g);
    return out;
}

// Binary and length-preserving, so NUL bytes survive. A file that cannot be opened reads as empty.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any stat failure counts as absent, not only a missing file.
bool file_exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Raw authority bytes with an embedded NUL, as a real cookie may have.
const char kCookie[] = {'M', 'I', 'T', '-', 0, 0x12, static_cast<char>(0xff), 'x'};

// Redirects the log and puts the layer into a known state: no console and no cookie. Member order
// matters: the lock is declared first, so it is taken before the environment is saved and released
// after it is restored.
class X11LayerTest : public ::testing::Test {
protected:
    // Every test here may make /tmp/tavelo-xauth.* files, and some count
    // them: one test at a time, across the processes ctest runs.
    SharedResourceLock xauth_files_{"xauth-files"};

    void SetUp() override {
        saved_log_ = rfbLog;
        rfbLog = capture_log;
        g_log.clear();
        saved_raw_fb_ = raw_fb;
        saved_console_ = macosx_console;
        saved_data_ = xauth_raw_data;
        saved_len_ = xauth_raw_len;
        saved_debug_grabs_ = debug_grabs;
        saved_grabbed_ = xserver_grabbed;
        macosx_console = 0;
        xauth_raw_data = nullptr;
        xauth_raw_len = 0;
    }
    // XAUTHORITY is not handled here; the environment member restores it when the fixture is
    // destroyed, which comes after this.
    void TearDown() override {
        rfbLog = saved_log_;
        raw_fb = saved_raw_fb_;
        macosx_console = saved_console_;
        xauth_raw_data = saved_data_;
        xauth_raw_len = saved_len_;
        debug_grabs = saved_debug_grabs_;
        xserver_grabbed = saved_grabbed_;
    }
    // The global borrows the vector's storage, so the cookie lives in the fixture and must not be
    // resized while in use. The length of 8 is passed on separately because the bytes contain a
    // NUL, where a string length would stop at 4.
    void use_cookie() {
        cookie_.assign(kCookie, kCookie + sizeof kCookie);
        xauth_raw_data = cookie_.data();
        xauth_raw_len = static_cast<int>(cookie_.size());
    }

    EnvRestore env_{"XAUTHORITY"};
    std::vector<char> cookie_;

private:
    rfbLogProc saved_log_ = nullptr;
    char *saved_raw_fb_ = nullptr;
    int saved_console_ = 0;
    char *saved_data_ = nullptr;
    int saved_len_ = 0;
    int saved_debug_grabs_ = 0;
    int saved_grabbed_ = 0;
};

// A display pointer that is never dereferenced: only its non-NULL-ness matters.
Display *fake_display() { return reinterpret_cast<Display *>(0x1000); }

// Gives raw_fb a non-null value for tests that need a raw framebuffer to exist.
char g_raw_buffer[16];

const char kOpenLine[] = "This tavelo was built without X11 support (-rawfb only).\n";

// ---- guess_bits_per_color ------------------------------------------------------------------

TEST(X11LayerBitsPerColor, Table) {
    // Among the known sizes, 32 is the one that departs from plain division: it gives 8, where 32
    // / 3 would give 10. For the rest the division rounds down, so 17 gives 5, while 2 would give
    // 0 and is raised to 1.
    const struct {
        int bpp;
        int expected;
    } rows[] = {
        {8, 2},  {15, 5}, {16, 5}, {24, 8},  {32, 8},   // the known pixel sizes
        {12, 4}, {2, 1},  {1, 1},  {0, 1},   {-6, 1},   // bits/3, never below 1
        {9, 3},  {17, 5}, {30, 10}, {48, 16},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(guess_bits_per_color(r.bpp), r.expected) << "bpp " << r.bpp;
    }
}

// ---- neutral wrappers ----------------------------------------------------------------------

TEST_F(X11LayerTest, NeutralWrappersAnswerAbsent) {
    Display *d = fake_display();
    // Four equal marker values, passed as query outputs and compared again at the end.
    int a = 7, b = 7, c = 7, e = 7;
    // Wraps calls of different shapes into one signature. Pointer results are reduced to a null
    // test, so an expected 0 means null for those. The XFree_wr row passes the address of a local
    // variable, which only works because the wrapper does not free it.
    const struct {
        const char *name;
        std::function<long()> call;
        long expected;
    } rows[] = {
        {"XFlush_wr", [&] { return long(XFlush_wr(d)); }, 1},
        {"XFree_wr", [&] { return long(XFree_wr(&a)); }, 1},
        {"XCloseDisplay_wr", [&] { return long(XCloseDisplay_wr(d)); }, 0},
        {"XSelectInput_wr", [&] { return long(XSelectInput_wr(d, 1, 0xffff)); }, 0},
        {"XShmQueryExtension_wr", [&] { return long(XShmQueryExtension_wr(d)); }, 0},
        {"XShmGetEventBase_wr", [&] { return long(XShmGetEventBase_wr(d)); }, 0},
        {"XShmAttach_wr", [&] { return long(XShmAttach_wr(d, nullptr)); }, 0},
        {"XShmDetach_wr", [&] { return long(XShmDetach_wr(d, nullptr)); }, 0},
        {"XShmGetImage_wr", [&] { return long(XShmGetImage_wr(d, 1, nullptr, 0, 0, ~0UL)); }, 0},
        {"XShmCreateImage_wr",
         [&] { return long(XShmCreateImage_wr(d, nullptr, 24, 2, nullptr, nullptr, 64, 64) != nullptr); },
         0},
        {"xreadscreen", [&] { return long(xreadscreen(d, 1, 0, 0, 64, 64, 1) != nullptr); }, 0},
        {"XTestQueryExtension_wr", [&] { return long(XTestQueryExtension_wr(d, &a, &b, &c, &e)); }, 0},
        {"XETrapQueryExtension_wr", [&] { return long(XETrapQueryExtension_wr(d, &a, &b, &c)); }, 0},
        {"XRecordQueryVersion_wr", [&] { return long(XRecordQueryVersion_wr(d, &a, &b)); }, 0},
        {"XTestGrabControl_wr", [&] { return long(XTestGrabControl_wr(d, 1)); }, 0},
        {"XTRAP_GrabControl_wr", [&] { return long(XTRAP_GrabControl_wr(d, 1)); }, 0},
        {"XTestCompareCurrentCursorWithWindow_wr",
         [&] { return long(XTestCompareCurrentCursorWithWindow_wr(d, 1)); }, 0},
        {"XTestCompareCursorWithWindow_wr",
         [&] { return long(XTestCompareCursorWithWindow_wr(d, 1, 2)); }, 0},
        {"XTestDiscard_wr", [&] { XTestDiscard_wr(d); return 0L; }, 0},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(r.call(), r.expected) << r.name;
    }
    // Query outputs are left as the caller had them.
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, 7);
    EXPECT_EQ(e, 7);
    // Absence is reported through the return value alone. Unlike XOpenDisplay_wr, these wrappers
    // must not log.
    EXPECT_TRUE(g_log.empty());
}

TEST_F(X11LayerTest, QueryPointerGivesNoInformation) {
    Window root = 11, child = 12;
    int rx = 1, ry = 2, wx = 3, wy = 4;
    unsigned int mask = 5;
    EXPECT_EQ(XQueryPointer_wr(fake_display(), 1, &root, &child, &rx, &ry, &wx, &wy, &mask), 0);
    EXPECT_EQ(root, 11u);
    EXPECT_EQ(child, 12u);
    // The four coordinates start as 1, 2, 3 and 4, so the sum stays 10 if none is written.
    EXPECT_EQ(rx + ry + wx + wy, 10);
    EXPECT_EQ(mask, 5u);
}

TEST_F(X11LayerTest, QueryTreeOffTheConsoleFailsAndLeavesOutputs) {
    Window root = 11, parent = 12;
    // Something real for the output pointer to refer to. The later comparison then catches both a
    // replacement list and a reset to null.
    Window sentinel[1] = {99};
    Window *children = sentinel;
    unsigned int n = 42;
    EXPECT_EQ(XQueryTree_wr(nullptr, 1, &root, &parent, &children, &n), 0);
    EXPECT_EQ(root, 11u);
    EXPECT_EQ(parent, 12u);
    EXPECT_EQ(children, sentinel);
    EXPECT_EQ(n, 42u);
}

// ---- input faking --------------------------------------------------------------------------

struct FakeCall {
    const char *name;
    void (*call)(Display *d);
};
const FakeCall kFakeCalls[] = {
    {"XTestFakeMotionEvent_wr", [](Display *d) { XTestFakeMotionEvent_wr(d, 0, 10, 20, 0); }},
    {"XTestFakeButtonEvent_wr", [](Display *d) { XTestFakeButtonEvent_wr(d, 1, 1, 0); }},
    {"XTestFakeKeyEvent_wr", [](Display *d) { XTestFakeKeyEvent_wr(d, 38, 1, 0); }},
    {"XTRAP_FakeMotionEvent_wr", [](Display *d) { XTRAP_FakeMotionEvent_wr(d, 0, 10, 20, 0); }},
    {"XTRAP_FakeButtonEvent_wr", [](Display *d) { XTRAP_FakeButtonEvent_wr(d, 3, 0, 0); }},
    {"XTRAP_FakeKeyEvent_wr", [](Display *d) { XTRAP_FakeKeyEvent_wr(d, 38, 0, 0); }},
};

TEST_F(X11LayerTest, FakeInputIsDroppedForRawFramebufferWithoutDisplay) {
    // A call is dropped only when a raw framebuffer is present and the display is null. The two
    // death tests below break one condition each and expect the process to exit.
    raw_fb = g_raw_buffer;
    for (const auto &f : kFakeCalls) {
        // Adds the wrapper's name to any failure inside the loop, since the loop body itself does
        // not mention it.
        SCOPED_TRACE(f.name);
        f.call(nullptr);  // returning at all is the behaviour under test
    }
    EXPECT_TRUE(g_log.empty());
}

// These death tests do not use the fixture, so rfbLog is not redirected and the message reaches
// stderr, where EXPECT_EXIT looks for it. Logging is switched on in the child in case it was
// disabled.
TEST(X11LayerDeathTest, FakeInputWithoutRawFramebufferExits) {
    for (const auto &f : kFakeCalls) {
        EXPECT_EXIT(
            {
                rfbLogEnable(1);
                raw_fb = nullptr;
                f.call(nullptr);
            },
            ::testing::ExitedWithCode(1), "This tavelo was not built with X11 support\\.")
            << f.name;
    }
}

// The counterpart of the case above: the raw framebuffer is there, but a display is given, and
// that alone is enough to end the program.
TEST(X11LayerDeathTest, FakeInputWithDisplayExits) {
    for (const auto &f : kFakeCalls) {
        EXPECT_EXIT(
            {
                rfbLogEnable(1);
                raw_fb = g_raw_buffer;
                f.call(fake_display());
            },
            ::testing::ExitedWithCode(1), "This tavelo was not built with X11 support\\.")
            << f.name;
    }
}

TEST(X11LayerDeathTest, NoX11ExitPassesItsStatusOn) {
    // Status 3 differs from the 1 seen in the other exits, so a fixed exit code inside the
    // function would be noticed.
    EXPECT_EXIT(
        {
            rfbLogEnable(1);
            nox11_exit(3);
        },
        ::testing::ExitedWithCode(3), "This tavelo was not built with X11 support\\.");
}

// ---- XOpenDisplay_wr and the raw authority file ----------------------------------------------

TEST_F(X11LayerTest, OpenDisplayFailsAndLogsEveryTime) {
    EXPECT_EQ(XOpenDisplay_wr(":0"), nullptr);
    EXPECT_EQ(XOpenDisplay_wr(nullptr), nullptr);
    // Two identical lines are expected because the message is not limited to the first failure,
    // and a null display name gets the same treatment as ":0".
    EXPECT_EQ(log_texts(), (std::vector<std::string>{kOpenLine, kOpenLine}));
}

TEST_F(X11LayerTest, OpenDisplayLeavesNoCookieFileAndRestoresXauthority) {
    const struct {
        const char *name;
        const char *old;  // nullptr: XAUTHORITY unset before the call
    } rows[] = {
        {"was set", "/home/someone/.Xauthority"},
        {"was empty", ""},
        {"was unset", nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.old) {
            setenv("XAUTHORITY", r.old, 1);
        } else {
            unsetenv("XAUTHORITY");
        }
        use_cookie();
        // Each row later requires exactly one log line, so lines from the previous row have to go
        // first.
        g_log.clear();
        // Taken after the cookie is set but before the call, so the comparison covers only files
        // made by the attempt itself.
        auto before = xauth_tmp_files();

        EXPECT_EQ(XOpenDisplay_wr(":0"), nullptr);

        EXPECT_EQ(xauth_tmp_files(), before);
        // A variable that was empty must come back as empty, and one that was unset must be gone,
        // not left behind as an empty string.
        const char *now = getenv("XAUTHORITY");
        if (r.old) {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, r.old);
        } else {
            EXPECT_EQ(now, nullptr);
        }
        // During the attempt the cookie file was in place and XAUTHORITY named it.
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].text, kOpenLine);
        ASSERT_TRUE(g_log[0].had_xauthority);
        // A search limited to position 0 is a prefix test; the rest of the name varies from file
        // to file.
        EXPECT_EQ(g_log[0].xauthority.rfind("/tmp/tavelo-xauth.", 0), 0u) << g_log[0].xauthority;
        EXPECT_FALSE(file_exists(g_log[0].xauthority));
    }
}

TEST_F(X11LayerTest, InstallWritesPrivateCookieFileAndUninstallUndoesIt) {
    setenv("XAUTHORITY", "/home/someone/.Xauthority", 1);
    use_cookie();

    // An argument of 1 writes the cookie file and points XAUTHORITY at it; 0 removes the file and
    // brings the old value back. Both report success as 1.
    ASSERT_EQ(xauth_raw(1), 1);
    const char *xa = getenv("XAUTHORITY");
    ASSERT_NE(xa, nullptr);
    // Copied at once, because uninstalling changes the variable and the pointer from getenv may
    // not stay valid.
    std::string file = xa;
    EXPECT_EQ(file.rfind("/tmp/tavelo-xauth.", 0), 0u) << file;
    // The expected string is built with an explicit length; without it the comparison would stop
    // at the NUL inside the cookie.
    EXPECT_EQ(read_file(file), std::string(kCookie, sizeof kCookie));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions. The cookie grants access to a
    // display, so nobody but the owner may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, getuid());

    EXPECT_EQ(xauth_raw(0), 1);
    EXPECT_FALSE(file_exists(file));
    EXPECT_STREQ(getenv("XAUTHORITY"), "/home/someone/.Xauthority");
}

TEST_F(X11LayerTest, InstallTwiceStillRestoresTheUsersValue) {
    setenv("XAUTHORITY", "/home/someone/.Xauthority", 1);
    use_cookie();
    auto before = xauth_tmp_files();

    ASSERT_EQ(xauth_raw(1), 1);
    std::string first = getenv("XAUTHORITY");
    ASSERT_EQ(xauth_raw(1), 1);
    // The second install must remove the file of the first, as only the newest path is kept in
    // XAUTHORITY and the older one could no longer be found for cleanup.
    EXPECT_FALSE(file_exists(first));

    EXPECT_EQ(xauth_raw(0), 1);
    // The user's value has to be saved on the first install only. Saving again on the second would
    // record the first temporary path, and uninstalling would restore that instead.
    EXPECT_STREQ(getenv("XAUTHORITY"), "/home/someone/.Xauthority");
    EXPECT_EQ(xauth_tmp_files(), before);
}

TEST_F(X11LayerTest, WithoutRawDataNothingIsTouched) {
    setenv("XAUTHORITY", "/home/someone/.Xauthority", 1);
    auto before = xauth_tmp_files();
    // Either a null pointer or a length of zero or less means there is no cookie. The two rows
    // with data show that the length is checked even when the pointer is usable.
    const struct {
        const char *name;
        char *data;
        int len;
    } rows[] = {
        {"no data", nullptr, 0},
        {"zero length", const_cast<char *>("abc"), 0},
        {"negative length", const_cast<char *>("abc"), -1},
    };
    for (const auto &r : rows) {
        xauth_raw_data = r.data;
        xauth_raw_len = r.len;
        // Having nothing to install still counts as success, so a caller cannot tell from the
        // result whether a file was made.
        EXPECT_EQ(xauth_raw(1), 1) << r.name;
        EXPECT_STREQ(getenv("XAUTHORITY"), "/home/someone/.Xauthority") << r.name;
        EXPECT_EQ(xauth_raw(0), 1) << r.name;
        EXPECT_STREQ(getenv("XAUTHORITY"), "/home/someone/.Xauthority") << r.name;
    }
    EXPECT_EQ(xauth_tmp_files(), before);
    EXPECT_TRUE(g_log.empty());
}

// ---- disable_grabserver and the key state ----------------------------------------------------

const std::vector<std::string> kGrabWarning = {
    "*********************************************************\n",
    "* No XTEST or DEC-XTRAP protection from XGrabServer !!! *\n",
    "* DEADLOCK if your window manager calls XGrabServer !!! *\n",
    "*********************************************************\n",
};

TEST_F(X11LayerTest, DisableGrabserverWarnsOnEveryCall) {
    debug_grabs = 0;
    // The warning goes through rfbLog into the capture list, so stderr would show only the debug
    // line, and with debugging off it must stay empty.
    testing::internal::CaptureStderr();
    EXPECT_EQ(disable_grabserver(nullptr, 1), 0);
    EXPECT_EQ(disable_grabserver(fake_display(), 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Two calls must give all four lines twice, eight in total, whatever display or flag is
    // passed.
    std::vector<std::string> twice = kGrabWarning;
    twice.insert(twice.end(), kGrabWarning.begin(), kGrabWarning.end());
    EXPECT_EQ(log_texts(), twice);
}

TEST_F(X11LayerTest, DisableGrabserverDebugLineShowsGrabState) {
    debug_grabs = 1;
    xserver_grabbed = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(disable_grabserver(nullptr, 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The digit after the slash is the value of xserver_grabbed, set to 1 above. The number that
    // follows depends on timing, so only its form is checked: an optional minus and five decimals.
    EXPECT_TRUE(std::regex_match(err, std::regex("disable_grabserver/1 -?[0-9]+\\.[0-9]{5}\n")))
        << err;
    // The debug line comes in addition to the warning and does not replace it.
    EXPECT_EQ(log_texts(), kGrabWarning);
}

TEST_F(X11LayerTest, InitTrackKeycodeStateClearsStaleKeys) {
    // Setting the lowest bit makes every entry non-zero, including index 0, which becomes 1. The
    // largest value is 255, so nothing is lost in the cast and any entry the reset misses will
    // show.
    for (int i = 0; i < 256; i++) keycode_state[i] = static_cast<unsigned char>(i | 1);
    init_track_keycode_state();
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(keycode_state[i], 0) << "keycode " << i;
    }
}

}  // namespace
