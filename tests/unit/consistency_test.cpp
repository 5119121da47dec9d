// The rules applied after the option loop: settings in, settings and log
// lines out; the rules that end the program are run in a forked child.
#include <gtest/gtest.h>

#include <rfb/rfb.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
#include "core/consistency.h"
#include "core/core.h"
#include "connections/settings.h"
#include "control/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "ssl/settings.h"
#include "windows/settings.h"
#include "core/startup.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "ssl/settings.h"
#include "support/log_capture.h"
#include "windows/settings.h"

namespace {

// Sets -sslverify whether the setting is kept as a flag or as the path.
template <class T>
void set_verify(T &v) {
    // The type decides at compile time. The branch not taken is dropped for that type, so the same
    // call compiles whether the setting is a number or a string pointer.
    if constexpr (std::is_pointer_v<T>) v = strdup("/tmp/ca.pem");
    else v = 1;
}

// Calls f on every global a rule may change.
template <class F>
void each_rule_setting(F &&f) {
    // f has to be generic, as the settings are of different types. BuiltIns and Restore both work
    // from this list: a setting that a rule changes but that is absent here would keep its value
    // into the following tests.
    f(usepw); f(unixpw); f(passwdfile); f(passwd_list); f(viewonly_passwd);
    f(remote_direct); f(more_safe); f(launch_gui); f(vnc_connect);
    f(safe_remote_only); f(accept_remote_cmds); f(users_list); f(user2group);
    f(use_openssl); f(use_stunnel); f(inetd); f(use_threads); f(allow_list);
    f(xrandr); f(nofb); f(cursor_pos_updates); f(tile_fuzz); f(waitms);
    f(alpha_threshold); f(alpha_frac); f(alpha_remove); f(alpha_blend);
    f(cmap8to24); f(overlay); f(tightfilexfer); f(view_only); f(shared);
    f(connect_once); f(http_try_it); f(flip_byte_order); f(using_shm);
    f(wireframe_copyrect); f(scroll_copyrect); f(screen_fixup_str);
    f(rfbMaxClientWait); f(defer_update); f(got_pointer_mode); f(pointer_mode);
    f(ncache); f(ncache_beta_tester); f(subwin); f(raw_fb_str);
    f(debug_pointer); f(debug_keyboard); f(logfile); f(quiet); f(listen_str);
    f(ssl_verify); f(https_port_num); f(terminal_services_daemon); f(argv2);
    f(argc2);
}

// Those globals as the program starts, before any test has run.
class BuiltIns {
public:
    // Copies the values as they stand when the object is built. That is a program's built-in value
    // only if the setting is already initialised by then, which holds for constant initialisers.
    BuiltIns() {
        each_rule_setting([this](auto &v) { take(v); });
    }
    // Can be called any number of times, since the closures only copy their stored values back.
    void put_back() const {
        for (const auto &reset : resets_) reset();
    }

private:
    template <class T>
    void take(T &v) {
        T value = v;
        // The setting is captured by reference and its value by copy. The reference stays good
        // after take returns because v names a global. For a string setting only the pointer is
        // kept, not the text.
        resets_.push_back([&v, value] { v = value; });
    }
    std::vector<std::function<void()>> resets_;
};

// Being at namespace scope, it is built before main starts, and so before a test can change a
// setting.
const BuiltIns built_ins;

// Puts back every global and environment variable a rule may change, and
// starts the test from a plain start-up: those globals at their built-in
// values and the environment variables unset.  What another test left
// behind (a -rawfb, an -allow list, a password list it has since freed)
// would otherwise steer the rules under test.
class Restore {
public:
    Restore() {
        // The present values are saved first; put_back at the end of the constructor overwrites
        // them, so the order cannot be swapped.
        each_rule_setting([this](auto &v) { keep(v); });
        for (const char *name : {"SSH_CONNECTION", "SSH_CLIENT", "UNIXPW_DISABLE_SSL",
                                 "UNIXPW_DISABLE_LOCALHOST", "UNIXPW_THREADS",
                                 "STUNNEL_DISABLE_LOCALHOST", "TAVELO_FORCE_NO_OPENSSL", "HOME"}) {
            const char *v = getenv(name);
            std::string saved = v ? v : "";
            // An unset variable and one set to an empty string both leave saved empty; had tells
            // them apart, so that undoing does not turn the first into the second.
            bool had = v != nullptr;
            std::string n = name;
            undo_.push_back([n, saved, had] {
                if (had) setenv(n.c_str(), saved.c_str(), 1);
                else unsetenv(n.c_str());
            });
            // HOME is saved too but stays set. The tests that depend on it give it their own value
            // afterwards.
            if (strcmp(name, "HOME")) unsetenv(name);
        }
        built_ins.put_back();
    }
    ~Restore() {
        // Undone in reverse order, so that if something was saved twice, the oldest value is
        // written last and stays.
        for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
    }

private:
    template <class T>
    void keep(T &v) {
        // Works like BuiltIns::take but keeps the value from just before the test. For strings
        // that is the pointer alone, so the text behind it must not be freed while this object
        // lives.
        T old = v;
        undo_.push_back([&v, old] { v = old; });
    }
    std::vector<std::function<void()>> undo_;
};

// The words the rules pass on to the server library. Slot 0 is skipped as the program's name, and
// a count of 1 or less gives an empty list.
std::vector<std::string> vnc_words(const StartupState &st) {
    std::vector<std::string> w;
    for (int k = 1; k < st.argc_vnc; k++) w.emplace_back(st.argv_vnc[k]);
    return w;
}

// True when seq appears as neighbouring words in the same order, so an option is found together
// with its value. Writing the bound as k + seq.size() avoids an unsigned subtraction that would
// wrap round when seq is longer than w: with three words and a pair, k takes 0 and 1.
bool has_words(const std::vector<std::string> &w, const std::vector<std::string> &seq) {
    for (size_t k = 0; k + seq.size() <= w.size(); k++) {
        if (std::equal(seq.begin(), seq.end(), w.begin() + k)) return true;
    }
    return false;
}

// ---- rules that change settings ------------------------------------------------------------

struct RuleCase {
    const char *name;
    // Runs after the settings have been put at their built-in values, so a case sets just what
    // differs from a plain start.
    std::function<void(StartupState &)> given;
    std::function<void(const StartupState &)> check;
    std::vector<std::string> logged;       // each logged exactly once
    std::vector<std::string> not_logged;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RuleCase &c, std::ostream *os) { *os << c.name; }

class Rules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(Rules, ChangeSettingsAndLog) {
    const RuleCase &c = GetParam();
    // Built before given runs, so that it saves the values from before the case and puts them back
    // however the test ends.
    Restore restore;
    auto st = std::make_unique<StartupState>();
    st->nopw = 1;  // no password banner and no pause in these cases
    c.given(*st);
    {
        // The block limits the capture to the rules themselves; check runs after the capture has
        // ended.
        LogCapture capture;
        startup_consolidate_late(*st);
        for (const std::string &line : c.logged) {
            EXPECT_EQ(count_lines(line), 1u) << c.name << ": \"" << line << "\" in:\n" << captured_log;
        }
        for (const std::string &line : c.not_logged) {
            // A plain substring search, so the cases may list just the start of a line that must
            // be absent.
            EXPECT_EQ(captured_log.find(line), std::string::npos) << c.name << ": " << line;
        }
    }
    c.check(*st);
}

// Many cases come in pairs: one shows a rule at work, the next the flag or environment variable
// that holds it back. An empty logged list does not assert silence; lines that must be absent go
// in the last list.
const RuleCase kRuleCases[] = {
    {"safer",
     [](StartupState &) { more_safe = 1; launch_gui = 1; vnc_connect = 1; accept_remote_cmds = 1;
                          safe_remote_only = 0; },
     [](const StartupState &) {
         EXPECT_EQ(launch_gui, 0); EXPECT_EQ(vnc_connect, 0);
         EXPECT_EQ(safe_remote_only, 1); EXPECT_EQ(accept_remote_cmds, 0);
     },
     {"-safer mode:\n", "   vnc_connect=0\n", "   accept_remote_cmds=0\n",
      "   safe_remote_only=1\n", "   launch_gui=0\n"}, {}},
    {"safer_quiet",
     [](StartupState &) { more_safe = 1; quiet = 1; vnc_connect = 1; },
     [](const StartupState &) { EXPECT_EQ(vnc_connect, 0); },
     {}, {"-safer mode:"}},
    {"unixpw_switches_on_ssl",
     [](StartupState &) { unixpw = 1; use_openssl = 0; use_stunnel = 0; },
     [](const StartupState &) { EXPECT_EQ(use_openssl, 1); EXPECT_EQ(use_stunnel, 0); },
     {"set -ssl in -unixpw mode.\n", "\n"}, {"Setting -localhost"}},
    {"unixpw_over_ssh_forces_localhost",
     [](StartupState &) { unixpw = 1; setenv("SSH_CONNECTION", "10.1.1.1 50000 10.1.1.2 22", 1); },
     [](const StartupState &st) {
         // The SSH session already encrypts, so SSL is not switched on. In exchange the server is
         // tied to the loopback address twice: in the list of allowed viewers and in the address
         // it listens on, which the library gets as words.
         EXPECT_EQ(use_openssl, 0);
         EXPECT_EQ(st.got_localhost, 1);
         ASSERT_NE(allow_list, nullptr); EXPECT_STREQ(allow_list, "127.0.0.1");
         ASSERT_NE(listen_str, nullptr); EXPECT_STREQ(listen_str, "localhost");
         EXPECT_TRUE(has_words(vnc_words(st), {"-listen", "localhost"}));
     },
     {"Skipping -ssl/-stunnel constraint in -unixpw mode,\n", "assuming your SSH encryption is:\n",
      "   10.1.1.1 50000 10.1.1.2 22\n", "Setting -localhost in SSH + -unixpw mode.\n",
      "If you *actually* want SSL, restart with -ssl on the cmdline\n"}, {}},
    {"unixpw_disable_ssl",
     [](StartupState &) { unixpw = 1; setenv("UNIXPW_DISABLE_SSL", "1", 1); },
     [](const StartupState &st) {
         // Giving up SSL by the environment variable has the same price as the SSH case: only
         // local viewers are let in.
         EXPECT_EQ(use_openssl, 0); EXPECT_EQ(st.got_localhost, 1);
         ASSERT_NE(allow_list, nullptr); EXPECT_STREQ(allow_list, "127.0.0.1");
     },
     {"Skipping -ssl/-stunnel requirement due to\n", "UNIXPW_DISABLE_SSL setting.\n",
      "Forcing -localhost mode.\n"}, {}},
    {"unixpw_disable_ssl_and_localhost",
     [](StartupState &) { unixpw = 1; setenv("UNIXPW_DISABLE_SSL", "1", 1);
                          // The second variable lifts the loopback rule as well, so the allow list
                          // stays null.
                          setenv("UNIXPW_DISABLE_LOCALHOST", "1", 1); },
     [](const StartupState &st) { EXPECT_EQ(st.got_localhost, 0); EXPECT_EQ(allow_list, nullptr); },
     {"UNIXPW_DISABLE_SSL setting.\n"}, {"Forcing -localhost mode."}},
    {"unixpw_inetd_drops_stunnel",
     [](StartupState &) { unixpw = 1; inetd = 1; use_stunnel = 1; },
     [](const StartupState &) { EXPECT_EQ(use_stunnel, 0); EXPECT_EQ(use_openssl, 1); },
     {"set -ssl in -unixpw mode.\n"}, {}},
    {"unixpw_disables_threads",
     [](StartupState &) { unixpw = 1; use_openssl = 1; use_threads = 1; },
     [](const StartupState &) { EXPECT_EQ(use_threads, 0); },
     {"disabling -threads under -unixpw\n"}, {"set -ssl in -unixpw mode."}},
    {"unixpw_threads_kept_by_env",
     [](StartupState &) { unixpw = 1; use_openssl = 1; use_threads = 1;
                          setenv("UNIXPW_THREADS", "1", 1); },
     [](const StartupState &) { EXPECT_EQ(use_threads, 1); },
     {}, {"disabling -threads under -unixpw"}},
    {"stunnel_listens_on_localhost",
     [](StartupState &) { use_stunnel = 1; },
     [](const StartupState &) {
         ASSERT_NE(allow_list, nullptr); EXPECT_STREQ(allow_list, "127.0.0.1");
     },
     {"Setting -localhost in -stunnel mode.\n"}, {}},
    {"stunnel_localhost_disabled",
     [](StartupState &) { use_stunnel = 1; setenv("STUNNEL_DISABLE_LOCALHOST", "1", 1); },
     [](const StartupState &) { EXPECT_EQ(allow_list, nullptr); },
     {}, {"Setting -localhost"}},
    {"threads_enable_xrandr_and_long_client_wait",
     [](StartupState &) { use_threads = 1; xrandr = 0; rfbMaxClientWait = 20000; },
     [](const StartupState &) { EXPECT_EQ(xrandr, 1); EXPECT_EQ(rfbMaxClientWait, 604800000); },
     {"enabling -xrandr in -threads mode.\n"}, {}},
    {"threads_keep_noxrandr_and_rfbwait",
     [](StartupState &st) { use_threads = 1; xrandr = 0; st.got_noxrandr = 1; st.got_rfbwait = 1;
                            // The got_ flags record that the user gave the option. Without them
                            // the rule would replace 20000 by its long default, as the case before
                            // this one shows.
                            rfbMaxClientWait = 20000; },
     [](const StartupState &) { EXPECT_EQ(xrandr, 0); EXPECT_EQ(rfbMaxClientWait, 20000); },
     {}, {"enabling -xrandr"}},
    {"threads_off_under_nofb_cursorpos",
     [](StartupState &st) { use_threads = 1; nofb = 1; cursor_pos_updates = 1; st.got_noxrandr = 1; },
     [](const StartupState &) { EXPECT_EQ(use_threads, 0); },
     {"disabling -threads under -nofb -cursorpos\n"}, {}},
    {"overlay_off_in_8to24",
     [](StartupState &) { cmap8to24 = 1; overlay = 1; },
     [](const StartupState &) { EXPECT_EQ(overlay, 0); },
     {"disabling -overlay in -8to24 mode.\n"}, {}},
    {"no_file_transfer_when_view_only",
     [](StartupState &) { tightfilexfer = 1; view_only = 1; },
     [](const StartupState &) { EXPECT_EQ(tightfilexfer, 0); },
     {"setting -notightfilexfer in -viewonly mode.\n"}, {}},
    {"inetd_one_viewer_foreground",
     [](StartupState &st) { inetd = 1; shared = 1; connect_once = 0; st.bg = 1; },
     [](const StartupState &st) {
         // An inetd process serves the one connection it was started for, so it may not be shared,
         // wait for more viewers or go into the background.
         EXPECT_EQ(shared, 0); EXPECT_EQ(connect_once, 1); EXPECT_EQ(st.bg, 0);
     },
     {}, {}},
    {"http_tried_when_asked",
     [](StartupState &st) { st.got_http = 1; http_try_it = 0; },
     [](const StartupState &) { EXPECT_EQ(http_try_it, 1); },
     {}, {}},
    {"flipbyte_warning",
     [](StartupState &) { flip_byte_order = 1; using_shm = 1; },
     [](const StartupState &) {},
     {"warning: -flipbyte order only works with -noshm\n"}, {}},
    {"nofb_defaults",
     [](StartupState &) { nofb = 1; defer_update = 20; pointer_mode = 4; got_pointer_mode = -1; },
     [](const StartupState &st) {
         // The new delay has to reach two places: the program's own setting and, as decimal text
         // after -deferupdate, the library's argument list.
         EXPECT_EQ(defer_update, defer_update_nofb); EXPECT_EQ(pointer_mode, 2);
         EXPECT_TRUE(has_words(vnc_words(st), {"-deferupdate", std::to_string(defer_update_nofb)}));
     },
     {}, {}},
    {"nofb_keeps_given_values",
     [](StartupState &st) { nofb = 1; defer_update = 30; st.got_defer = 1; pointer_mode = 4;
                            // got_defer and a got_pointer_mode other than -1 mark both values as
                            // the user's, so the -nofb defaults must leave them alone.
                            got_pointer_mode = 4; },
     [](const StartupState &) { EXPECT_EQ(defer_update, 30); EXPECT_EQ(pointer_mode, 4); },
     {}, {}},
    {"deferupdate_given_to_library_directly",
     [](StartupState &st) { st.got_deferupdate = 1; },
     [](const StartupState &st) {
         // The user's own -deferupdate goes straight to the library, so the rules must not add the
         // option again.
         for (const std::string &w : vnc_words(st)) EXPECT_NE(w, "-deferupdate");
     },
     {}, {}},
    {"debug_keeps_output_visible",
     [](StartupState &st) { debug_pointer = 1; quiet = 1; st.bg = 1; logfile = nullptr; },
     [](const StartupState &st) { EXPECT_EQ(quiet, 0); EXPECT_EQ(st.bg, 0); },
     {"disabling -bg/-q under -debug_pointer/-debug_keyboard\n"}, {}},
    {"debug_with_logfile_keeps_quiet",
     [](StartupState &) { debug_keyboard = 1; quiet = 1; logfile = strdup("/tmp/x.log"); },
     [](const StartupState &) { EXPECT_EQ(quiet, 1); },
     {}, {"disabling -bg/-q"}},
    {"localhost_adds_listen",
     [](StartupState &) { allow_list = strdup("127.0.0.1"); },
     [](const StartupState &st) {
         // An allow list of just the loopback address makes any other listening address pointless,
         // so listen_str follows from it.
         ASSERT_NE(listen_str, nullptr); EXPECT_STREQ(listen_str, "localhost");
         EXPECT_TRUE(has_words(vnc_words(st), {"-listen", "localhost"}));
     },
     {}, {}},
    {"listen_loopback_sets_allow",
     [](StartupState &) { listen_str = strdup("127.0.0.1"); allow_list = nullptr; },
     [](const StartupState &st) {
         // The opposite direction: a loopback listen address fills the allow list. It was given
         // already, so no -listen words may be added.
         ASSERT_NE(allow_list, nullptr); EXPECT_STREQ(allow_list, "127.0.0.1");
         for (const std::string &w : vnc_words(st)) EXPECT_NE(w, "-listen");
     },
     {}, {}},
    {"other_listen_leaves_allow",
     [](StartupState &) { listen_str = strdup("192.0.2.1"); allow_list = nullptr; },
     [](const StartupState &) { EXPECT_EQ(allow_list, nullptr); },
     {}, {}},
};

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores and wants each name once.
INSTANTIATE_TEST_SUITE_P(Cases, Rules, ::testing::ValuesIn(kRuleCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- clamps of numbers, including hostile extremes -------------------------------------------

TEST(Clamps, IntegersStayInRange) {
    // The row holds a pointer to the setting, so one loop covers three globals with different
    // limits.
    struct Row { const char *name; int *setting; int given; int expected; };
    // tile_fuzz has a lower limit of 1 and no upper one, waitms a lower limit of 0, and
    // alpha_threshold runs from 0 to 256. The rows at 256 and 257 test both sides of the upper
    // edge.
    const Row rows[] = {
        {"fuzz 0", &tile_fuzz, 0, 1},
        {"fuzz INT_MIN", &tile_fuzz, INT_MIN, 1},
        {"fuzz INT_MAX", &tile_fuzz, INT_MAX, INT_MAX},
        {"fuzz 5", &tile_fuzz, 5, 5},
        {"wait -5", &waitms, -5, 0},
        {"wait INT_MIN", &waitms, INT_MIN, 0},
        {"wait 30", &waitms, 30, 30},
        {"alphacut 300", &alpha_threshold, 300, 256},
        {"alphacut INT_MAX", &alpha_threshold, INT_MAX, 256},
        {"alphacut -1", &alpha_threshold, -1, 0},
        {"alphacut INT_MIN", &alpha_threshold, INT_MIN, 0},
        {"alphacut 256", &alpha_threshold, 256, 256},
        {"alphacut 257", &alpha_threshold, 257, 256},
        {"alphacut 100", &alpha_threshold, 100, 100},
    };
    for (const Row &r : rows) {
        // Inside the loop, so that each row starts from the built-in values and not from what the
        // row before it left.
        Restore restore;
        auto st = std::make_unique<StartupState>();
        st->nopw = 1;
        *r.setting = r.given;
        LogCapture capture;
        startup_consolidate_late(*st);
        EXPECT_EQ(*r.setting, r.expected) << r.name;
    }
}

TEST(Clamps, AlphaFractionAndRemove) {
    struct Row { double given; double expected; };
    // NAN needs its own row: each ordered comparison with it is false, so a clamp made of "below
    // 0" and "above 1" tests alone would let it through. It must become 0.0.
    const Row rows[] = {{2.0, 1.0}, {-0.5, 0.0}, {0.5, 0.5}, {NAN, 0.0}, {1e308, 1.0}, {-1e308, 0.0}};
    for (const Row &r : rows) {
        Restore restore;
        auto st = std::make_unique<StartupState>();
        st->nopw = 1;
        alpha_frac = r.given;
        LogCapture capture;
        startup_consolidate_late(*st);
        EXPECT_EQ(alpha_frac, r.expected) << "given " << r.given;
    }
    Restore restore;
    auto st = std::make_unique<StartupState>();
    st->nopw = 1;
    // Blending and removing the alpha channel exclude each other; with both asked for, blending
    // stays and removing is switched off.
    alpha_blend = 1;
    alpha_remove = 1;
    LogCapture capture;
    startup_consolidate_late(*st);
    EXPECT_EQ(alpha_remove, 0);
}

TEST(Clamps, NegativeCacheSize) {
    struct Row { const char *name; int given; int http; int win; int size; int beta; int kept; };
    // A negative size stands for its magnitude plus the beta flag: -12 gives 12 and beta 1. HTTP
    // or a single window brings the size to 0, but of the negative rows only the HTTP one clears
    // ncache_beta_kept. INT_MIN has no positive counterpart in int, so INT_MAX is expected.
    const Row rows[] = {
        {"-12", -12, 0, 0, 12, 1, 1},
        {"-12 with http", -12, 1, 0, 0, 1, 0},
        {"-12 in a window", -12, 0, 1, 0, 1, 1},
        {"INT_MIN", INT_MIN, 0, 0, INT_MAX, 1, 1},
        {"10", 10, 0, 0, 10, 0, 0},
        {"10 in a window", 10, 0, 1, 0, 0, 0},
    };
    for (const Row &r : rows) {
        Restore restore;
        auto st = std::make_unique<StartupState>();
        st->nopw = 1;
        ncache = r.given;
        // Set explicitly so that a 1 afterwards can only come from the rule.
        ncache_beta_tester = 0;
        st->got_http = r.http;
        subwin = r.win;
        LogCapture capture;
        startup_consolidate_late(*st);
        EXPECT_EQ(ncache, r.size) << r.name;
        EXPECT_EQ(ncache_beta_tester, r.beta) << r.name;
        EXPECT_EQ(st->ncache_beta_kept, r.kept) << r.name;
    }
}

// ---- passwords -------------------------------------------------------------------------------

TEST(Passwords, ThrowawayIsEightPrintableRandomCharacters) {
    // Eight characters and the closing zero.
    char a[9], b[9];
    ASSERT_TRUE(throwaway_vnc_password(a));
    ASSERT_TRUE(throwaway_vnc_password(b));
    EXPECT_EQ(strlen(a), 8u);
    // isgraph is defined only for unsigned char values and EOF, hence the cast. It refuses spaces
    // and control characters.
    for (int k = 0; k < 8; k++) EXPECT_TRUE(isgraph(static_cast<unsigned char>(a[k]))) << a;
    EXPECT_STRNE(a, b);  // 94^8 possibilities: equal only on a broken generator
}

TEST(Passwords, CommandPasswordFileGetsAThrowawayPasswordThatIsNeverLogged) {
    for (const char *file : {"cmd:/bin/true", "custom:/bin/true"}) {
        Restore restore;
        auto st = std::make_unique<StartupState>();
        // A password file with one of these prefixes names a command, so it holds no password to
        // hand over. The rules must still give the library a password, and a random one keeps it
        // from being guessed.
        passwdfile = strdup(file);
        st->got_passwdfile = 1;
        LogCapture capture;
        startup_consolidate_late(*st);
        std::vector<std::string> w = vnc_words(*st);
        auto at = std::find(w.begin(), w.end(), "-passwd");
        ASSERT_NE(at, w.end()) << file;
        // Checked before at + 1 is read: "-passwd" as the last word would have no value after it.
        ASSERT_NE(at + 1, w.end());
        const std::string pw = *(at + 1);
        EXPECT_EQ(pw.size(), 8u);
        for (char c : pw) EXPECT_TRUE(isgraph(static_cast<unsigned char>(c))) << pw;
        // Not the digits of the clock.
        EXPECT_NE(pw.find_first_not_of("0123456789"), std::string::npos) << pw;
        // The password is searched for anywhere in the log, not only as a line of its own.
        EXPECT_EQ(captured_log.find(pw), std::string::npos);
        EXPECT_EQ(st->pw_loc, 100);
        EXPECT_EQ(st->got_passwd, 1);
    }
}

class HomeDir : public ::testing::Test {
protected:
    void SetUp() override {
        // A local array and not a string literal, because mkdtemp writes the chosen name over the
        // X characters.
        char tmpl[] = "/tmp/tavelo-consistency-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Made for every test, so that write can put files under .vnc without creating the
        // directory.
        mkdir((dir_ + "/.vnc").c_str(), 0700);
    }
    void TearDown() override {
        // Takes away the whole tree, including files that a test added; the quotes keep the path
        // one word for the shell.
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // rel is relative to the test's directory, and its parent directory must exist. A failed
    // ASSERT returns from this helper only; the test is marked as failed but goes on.
    void write(const std::string &rel, const std::string &text) {
        FILE *f = fopen((dir_ + "/" + rel).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string dir_;
};

TEST_F(HomeDir, PasswordFileEntryReachesTheServerLibrary) {
    Restore restore;
    // The line ends in a newline that must not become part of the password, as the exact word
    // "secret1" expected below shows.
    write("pw", "secret1\n");
    auto st = std::make_unique<StartupState>();
    std::string path = dir_ + "/pw";
    passwdfile = strdup(path.c_str());
    st->got_passwdfile = 1;
    LogCapture capture;
    startup_consolidate_late(*st);
    EXPECT_TRUE(has_words(vnc_words(*st), {"-passwd", "secret1"}));
    EXPECT_EQ(st->pw_loc, 100);
    EXPECT_EQ(captured_log.find("secret1"), std::string::npos);
}

TEST_F(HomeDir, UsepwFindsTheVncPasswordFile) {
    Restore restore;
    // The content does not matter here, because the library is handed the file's path and not a
    // password read from it.
    write(".vnc/passwd", "x");
    // Comes after Restore is built, so that the real HOME has been saved and is put back at the
    // end.
    setenv("HOME", dir_.c_str(), 1);
    usepw = 1;
    auto st = std::make_unique<StartupState>();
    LogCapture capture;
    startup_consolidate_late(*st);
    std::string path = dir_ + "/.vnc/passwd";
    EXPECT_EQ(st->got_rfbauth, 1);
    EXPECT_TRUE(has_words(vnc_words(*st), {"-rfbauth", path}));
    EXPECT_EQ(count_lines("-usepw: found " + path + "\n"), 1u);
}

TEST_F(HomeDir, UsepwFallsBackToThePasswdfile) {
    Restore restore;
    // There is no .vnc/passwd, so the search goes on to this second file. It is plain text: its
    // path goes into passwdfile and its entry is passed on as -passwd, while got_rfbauth stays 0.
    write(".vnc/passwdfile", "fromfile\n");
    setenv("HOME", dir_.c_str(), 1);
    usepw = 1;
    auto st = std::make_unique<StartupState>();
    LogCapture capture;
    startup_consolidate_late(*st);
    std::string path = dir_ + "/.vnc/passwdfile";
    EXPECT_EQ(st->got_rfbauth, 0);
    EXPECT_EQ(st->got_passwdfile, 1);
    ASSERT_NE(passwdfile, nullptr);
    EXPECT_EQ(std::string(passwdfile), path);
    EXPECT_TRUE(has_words(vnc_words(*st), {"-passwd", "fromfile"}));
    EXPECT_EQ(count_lines("-usepw: found " + path + "\n"), 1u);
}

TEST(Passwords, PasswordWordsAreWipedFromTheArgumentList) {
    Restore restore;
    // Arrays and not string literals, because the wiping writes zeros into the words themselves.
    // They are static, as argv2 is a global that points at them.
    static char w0[] = "tavelo", w1[] = "-passwd", w2[] = "hunter2", w3[] = "-viewpasswd",
                w4[] = "peek";
    static char *list[] = {w0, w1, w2, w3, w4, nullptr};
    argv2 = list;
    argc2 = 5;
    auto st = std::make_unique<StartupState>();
    // Both locations are indexes into argv2: the option word is at pw_loc and its password one
    // further, so 1 and 2 here, and 3 and 4 for the view-only pair.
    st->pw_loc = 1;
    st->got_passwd = 1;
    st->vpw_loc = 3;
    st->got_viewpasswd = 1;
    viewonly_passwd = strdup("peek");
    LogCapture capture;
    startup_consolidate_late(*st);
    EXPECT_STREQ(w0, "tavelo");
    // The option words are emptied along with the passwords, while the program's name in slot 0
    // has to survive. An empty first byte is enough for the word to read as "".
    for (const char *w : {w1, w2, w3, w4}) EXPECT_EQ(w[0], '\0');
}

TEST(Passwords, WarningOnlyWithoutAnyProtection) {
    struct Row { const char *name; std::function<void(StartupState &)> given; bool warned; };
    // The last row shows that the flag alone is not protection: a password file that yields no
    // entry must still bring the warning. Unlike in most other tests, nopw is set only in its own
    // row.
    const Row rows[] = {
        {"nothing", [](StartupState &) {}, true},
        {"passwd", [](StartupState &st) { st.got_passwd = 1; }, false},
        {"rfbauth", [](StartupState &st) { st.got_rfbauth = 1; }, false},
        {"nopw", [](StartupState &st) { st.nopw = 1; }, false},
        {"unixpw", [](StartupState &) { unixpw = 1; use_openssl = 1; }, false},
        {"inetd", [](StartupState &) { inetd = 1; }, false},
        {"passwdfile without entries", [](StartupState &st) { st.got_passwdfile = 1; }, true},
    };
    for (const Row &r : rows) {
        Restore restore;
        auto st = std::make_unique<StartupState>();
        r.given(*st);
        // The banner goes straight to standard error, not through the log.
        LogCapture capture;
        // Flushed on both sides of the switch, so that text buffered earlier goes to the real
        // standard error and the banner goes to the file.
        fflush(stderr);
        // A file, unlike a pipe, takes any amount of text without a reader, so the rules cannot
        // block while writing.
        FILE *banner = tmpfile();
        // Keeps the original descriptor so that it can be put back; until then failure messages
        // written to standard error would land in the file.
        int saved = dup(2);
        dup2(fileno(banner), 2);
        startup_consolidate_late(*st);
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string text(4096, '\0');
        rewind(banner);
        // fread reports how much was read, and the string is cut to that length, so a short banner
        // leaves no zero bytes at the end. At most 4096 bytes are looked at.
        text.resize(fread(&text[0], 1, text.size(), banner));
        fclose(banner);
        bool warned = text.find("YOU ARE RUNNING TAVELO WITHOUT A PASSWORD!!") != std::string::npos;
        EXPECT_EQ(warned, r.warned) << r.name << ":\n" << text << captured_log;
    }
}

// ---- user groups -----------------------------------------------------------------------------

TEST(UserGroups, GroupsAreSplitOffTheUserList) {
    struct Row { const char *list; const char *users; std::vector<std::string> groups; };
    // The first dot ends the user's name, and the rest up to the comma belongs to the group:
    // "a.b.c" gives user "a" and the entry "a.b.c". The prefixes "+" and "view=" stay in the user
    // list but are left out of the group entry.
    const Row rows[] = {
        {"alice.staff,bob", "alice,bob", {"alice.staff"}},
        {"+alice.staff", "+alice", {"alice.staff"}},
        {"view=+carol.wheel,dave.x", "view=+carol,dave", {"carol.wheel", "dave.x"}},
        {"a.b.c", "a", {"a.b.c"}},
        {"plain", "plain", {}},
    };
    for (const Row &r : rows) {
        UserGroups g = split_user_groups(r.list);
        EXPECT_EQ(g.users_list, r.users) << r.list;
        EXPECT_EQ(g.groups, r.groups) << r.list;
    }
}

// ---- rules that end the program --------------------------------------------------------------- ---------------------------------------------------------------

struct ChildResult {
    // Stays -1 when no child was run, a value that no case expects.
    int status = -1;
    std::string err;
};

// Runs the rules in a child with standard error caught; status 0 when they
// all passed.
ChildResult run_rules_in_child(const std::function<void(StartupState &)> &given) {
    ChildResult r;
    FILE *errf = tmpfile();
    if (!errf) return r;
    // Text still in the stdio buffers would be copied by fork and could then be written by both
    // processes.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        // The child writes into the same open file that the parent reads after waiting. The file
        // offset is shared between them, which is why the parent rewinds first.
        dup2(fileno(errf), 2);
        auto st = std::make_unique<StartupState>();
        // Settings and environment changed here are the child's copies; the parent's stay as they
        // were.
        given(*st);
        startup_consolidate_late(*st);
        // _exit does not flush stdio, so this must come first. Leaving by _exit also keeps the
        // child from running the test program's exit handlers.
        fflush(stderr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal is shown as 128 plus its number, for example 139 for SIGSEGV, which is 11.
    // A crash thus cannot pass for the ordinary exit status 1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    rewind(errf);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, errf)) > 0) r.err.append(buf, n);
    fclose(errf);
    return r;
}

// Status 0 means that the rules let the program go on; such a case can still demand messages.
struct ExitCase {
    const char *name;
    std::function<void(StartupState &)> given;
    int status;
    std::vector<std::string> err;   // each must appear in standard error
};

void PrintTo(const ExitCase &c, std::ostream *os) { *os << c.name; }

class Exits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(Exits, StatusAndMessage) {
    const ExitCase &c = GetParam();
    // Built in the parent before the fork, so the child inherits the plain start-up state.
    Restore restore;
    ChildResult r = run_rules_in_child(c.given);
    EXPECT_EQ(r.status, c.status) << c.name << ":\n" << r.err;
    for (const std::string &text : c.err) {
        EXPECT_NE(r.err.find(text), std::string::npos) << c.name << ": \"" << text << "\" in:\n" << r.err;
    }
}

// Most cases stop at a contradiction between options, with status 1. nopw is set where a missing
// password is beside the point.
const ExitCase kExitCases[] = {
    {"usepw_without_home", [](StartupState &) { usepw = 1; unsetenv("HOME"); }, 1,
     {"HOME unset in -usepw mode.\n"}},
    {"usepw_finds_nothing",
     [](StartupState &) {
         usepw = 1;
         setenv("HOME", "/nonexistent/home", 1);
         // Both are static because argv2 keeps pointing at them after the lambda has returned,
         // while the rules run.
         static char self[] = "/nonexistent/tavelo";
         static char *list[] = {self, nullptr};
         argv2 = list;
         argc2 = 1;
     },
     1, {"tavelo -usepw: could not find a password to use.\n"}},
    {"rfbauth_with_passwd", [](StartupState &st) { st.got_rfbauth = 1; st.got_passwd = 1; }, 1,
     {"option -rfbauth is incompatible with:\n", "            -passwd, -viewpasswd, and -passwdfile\n"}},
    {"passwdfile_with_viewpasswd",
     [](StartupState &st) { st.got_passwdfile = 1; st.got_viewpasswd = 1; }, 1,
     {"option -passwdfile is incompatible with:\n", "            -passwd and -viewpasswd\n"}},
    {"viewpasswd_without_passwd", [](StartupState &) { viewonly_passwd = strdup("v"); }, 1,
     {"-passwd must be supplied when using -viewpasswd\n"}},
    {"ssl_option_without_ssl", [](StartupState &st) { st.ssl_opt_count = 1; st.nopw = 1; }, 1,
     {"SSL: Error: you did not supply the '-ssl ...' option even\n",
      "SSL: though you supplied one of these related options:\n",
      "SSL:   -sslonly, -sslverify, -sslCRL, -vencrypt, -anontls,\n",
      "SSL:   -dhparams, -https, -http_ssl, or -httpsredir.\n",
      "SSL: Restart with, for example, '-ssl SAVE' on the cmd line.\n",
      "SSL: See the '-ssl' tavelo -help description for more info.\n"}},
    {"ssl_option_forced_without_ssl",
     [](StartupState &st) { st.ssl_opt_count = 1; st.nopw = 1;
                            // With this variable set the same complaint is printed, but the
                            // program goes on, hence status 0.
                            setenv("TAVELO_FORCE_NO_OPENSSL", "1", 1); },
     0, {"SSL: Error: you did not supply the '-ssl ...' option even\n"}},
    {"sslverify_without_ssl",
     [](StartupState &st) { st.ssl_opt_count = -999; st.nopw = 1; set_verify(ssl_verify); }, 1,
     {"-sslverify must be used with -ssl or -stunnel\n"}},
    {"https_with_stunnel",
     [](StartupState &st) { use_stunnel = 1; https_port_num = 0; st.nopw = 1; }, 1,
     {"-https must be used with -ssl\n"}},
    {"inetd_with_stunnel", [](StartupState &st) { inetd = 1; use_stunnel = 1; st.nopw = 1; }, 1,
     {"-stunnel cannot be used in -inetd mode.\n"}},
    {"user_groups_are_reported",
     [](StartupState &st) { users_list = strdup("alice.staff,bob"); st.nopw = 1; }, 0,
     {"users_list: alice.staff,bob\n", "u2g: alice.staff\n", "users_list: alice,bob\n"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Exits, ::testing::ValuesIn(kExitCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HomeDir, UsepwEndsWhenTheServerLibraryListIsFull) {
    Restore restore;
    write(".vnc/passwd", "x");
    // A local copy, so that the lambda captures the path by value and does not depend on the
    // fixture object.
    std::string home = dir_;
    ChildResult r = run_rules_in_child([home](StartupState &st) {
        usepw = 1;
        setenv("HOME", home.c_str(), 1);
        // Fills slots 1 to 99, which leaves no place for "-rfbauth" and the path that would be
        // added for the password file. The rules must end with status 1 rather than write past the
        // list or drop the password.
        st.argc_vnc = 100;
        for (int k = 1; k < 100; k++) st.argv_vnc[k] = strdup("-x");
    });
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("-usepw: too many arguments for the server library.\n"), std::string::npos)
        << r.err;
}

}  // namespace
