// The -v settings dump: exact lines, forced values and masked secrets.
#include <gtest/gtest.h>

#include <rfb/rfb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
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
#include "core/settings_dump.h"
#include "core/startup.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "ssl/settings.h"
#include "windows/settings.h"

namespace {

// The tests print the settings through print_settings, read the output back as text and compare it
// line by line. dump_lines turns one dump into a vector of lines, and the tests check that vector
// for its frame, its values and its column layout. The values come partly from a StartupState
// passed in and partly from global variables, so each test makes its own StartupState and uses
// Keep to put back the globals it changes. The memory stream must be closed before its buffer and
// length are read, and the buffer is freed once the lines are copied out.
std::vector<std::string> dump_lines(const StartupState &st) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    print_settings(st, out);
    fclose(out);
    std::vector<std::string> lines;
    std::istringstream in(std::string(buf, len));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    free(buf);
    return lines;
}

// Compares whole lines, so extra text or one blank too many in the padding counts as a miss.
bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines) {
        if (l == line) return true;
    }
    return false;
}

// Scope guard for a global: it copies the value on construction and writes it back on destruction,
// also when a failed ASSERT leaves the test early. For a char * only the pointer is restored, not
// the text behind it.
template <class T>
class Keep {
public:
    explicit Keep(T &v) : v_(v), old_(v) {}
    ~Keep() { v_ = old_; }
private:
    T &v_;
    T old_;
};

TEST(SettingsDump, FramedByBlankLinesAndHeading) {
    auto st = std::make_unique<StartupState>();
    std::vector<std::string> lines = dump_lines(*st);
    // The fixed indexes below, and size() - 2, need at least this many lines; ASSERT stops the
    // test before they could run past the end.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "Settings:");
    EXPECT_EQ(lines.back(), "");
    // 142 settings plus the leading blank line, the heading and the closing blank line make 145. A
    // setting added to or dropped from the dump changes this number.
    EXPECT_EQ(lines.size(), 142u + 3u);
    EXPECT_EQ(lines[2].rfind(" display:    ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[lines.size() - 2], " pid:        " + std::to_string(getpid()));
}

struct LineCase {
    const char *name;
    // Changes globals or the passed state just before the dump is printed. A global changed here
    // needs its own Keep in ShowTheSetting, or the value leaks into later tests.
    std::function<void(StartupState &)> given;
    std::vector<std::string> lines;       // present exactly
    std::vector<std::string> absent_text; // nowhere in the dump
};

// googletest finds this overload by argument lookup and prints the case name for a failing
// parameter instead of its raw bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class DumpLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(DumpLines, ShowTheSetting) {
    const LineCase &c = GetParam();
    // The guards must stand before c.given() so that they copy the values from before the case.
    Keep<char *> k1(use_dpy), k2(unixpw_list), k3(passwdfile), k4(rc_rcfile), k5(wireframe_str),
        k6(afteraccept_cmd), k7(wireframe_copyrect);
    Keep<int> k8(shared), k9(connect_once), k10(rfbMaxClientWait), k11(accept_remote_cmds),
        k12(safe_remote_only), k13(subwin), k14(scaling), k15(unixpw);
    Keep<double> k16(scale_fac_x), k17(scale_fac_y), k18(alpha_frac);
    auto st = std::make_unique<StartupState>();
    c.given(*st);
    std::vector<std::string> lines = dump_lines(*st);
    // One joined text lets the search for a secret cover the whole dump, whatever line it might
    // turn up on, and gives the failure message its context.
    std::string all;
    for (const std::string &l : lines) all += l + "\n";
    for (const std::string &l : c.lines) EXPECT_TRUE(has_line(lines, l)) << c.name << ": [" << l << "] in:\n" << all;
    for (const std::string &t : c.absent_text) EXPECT_EQ(all.find(t), std::string::npos) << c.name << ": " << t;
}

// Rows show how a stored value differs from the printed one. A wait of 20000 prints as 20,
// accept_remote_cmds 0 prints as noremote 1, and alpha_frac 0.333 is cut to 0.33. A null string
// prints null, except rc_file, which prints empty quotes for both null and empty text. Masked rows
// check both sides: the placeholder is there and the secret is not, while the cmd: or custom:
// prefix stays visible.
const LineCase kLineCases[] = {
    {"unset_strings_show_null", [](StartupState &) { use_dpy = nullptr; afteraccept_cmd = nullptr; },
     {" display:    null", " afteraccept:null"}, {}},
    {"string_value", [](StartupState &) { use_dpy = strdup(":1"); }, {" display:    :1"}, {}},
    {"inetd_forced_values", [](StartupState &) { shared = 0; connect_once = 1; },
     {" shared:     0", " conn_once:  1"}, {}},
    {"library_wait_in_seconds", [](StartupState &) { rfbMaxClientWait = 20000; },
     {" readtimeout: 20"}, {}},
    {"library_wait_under_threads", [](StartupState &) { rfbMaxClientWait = 604800000; },
     {" readtimeout: 604800"}, {}},
    {"rc_file_quoted", [](StartupState &) { rc_rcfile = strdup("/home/u/.tavelorc"); },
     {" rc_file:    \"/home/u/.tavelorc\""}, {}},
    {"no_rc_file", [](StartupState &) { rc_rcfile = strdup(""); }, {" rc_file:    \"\""}, {}},
    {"rc_file_never_set", [](StartupState &) { rc_rcfile = nullptr; }, {" rc_file:    \"\""}, {}},
    {"remote_flags_inverted", [](StartupState &) { accept_remote_cmds = 0; safe_remote_only = 1; },
     {" noremote:   1", " unsafe:     0"}, {}},
    {"subwin_in_hex", [](StartupState &) { subwin = 0x1a2b; }, {" subwin:     0x1a2b"}, {}},
    {"scaling_factors", [](StartupState &) { scaling = 1; scale_fac_x = 0.5; scale_fac_y = 0.75; },
     {" scaling:    1 0.5000 0.7500"}, {}},
    {"two_decimals", [](StartupState &) { alpha_frac = 0.333; }, {" alphafrac:  0.33"}, {}},
    {"wireframe_built_in",
     [](StartupState &) { wireframe_str = nullptr; wireframe_copyrect = nullptr; },
     {" wireframe:  0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125",
      std::string(" wirecopy:   ") + wireframe_copyrect_default}, {}},
    {"http_and_bg_from_startup", [](StartupState &st) { st.got_http = 1; st.bg = 1; },
     {" http:       1", " bg:         1"}, {}},
    {"gui_mode_from_startup", [](StartupState &st) { st.gui_str = const_cast<char *>("tray"); },
     {" gui_mode:   tray"}, {}},
    {"unixpw_list_masked",
     [](StartupState &) { unixpw = 1; unixpw_list = strdup("alice,bob:deny"); },
     {" unixpw:     1", " unixpw_lst: (set)"}, {"alice", "bob:deny"}},
    {"unixpw_list_unset", [](StartupState &) { unixpw_list = nullptr; }, {" unixpw_lst: null"}, {}},
    {"password_command_masked",
     [](StartupState &) { passwdfile = strdup("cmd:echo s3cret"); },
     {" passfile:   cmd:(set)"}, {"s3cret"}},
    {"custom_password_command_masked",
     [](StartupState &) { passwdfile = strdup("custom:check --key=s3cret"); },
     {" passfile:   custom:(set)"}, {"s3cret"}},
    {"password_file_path_shown",
     [](StartupState &) { passwdfile = strdup("/home/u/.vnc/passwdfile"); },
     {" passfile:   /home/u/.vnc/passwdfile"}, {}},
};

// googletest accepts only letters, digits and underscores here, and each name must be unique
// within the suite.
INSTANTIATE_TEST_SUITE_P(Cases, DumpLines, ::testing::ValuesIn(kLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SettingsDump, EveryLabelEndsWhereTheValueBegins) {
    // All labels but the few long ones are padded to column 13.  An empty
    // -allow list that another test left would print no value at all.
    Keep<char *> allow(allow_list);
    allow_list = nullptr;
    auto st = std::make_unique<StartupState>();
    std::vector<std::string> lines = dump_lines(*st);
    const char *long_labels[] = {" tightfilexfer:", " readtimeout:", "  scr_keyrep:"};
    // Starts after the blank line and the heading and stops before the closing blank line, so only
    // setting lines are measured.
    for (size_t k = 2; k + 1 < lines.size(); k++) {
        const std::string &l = lines[k];
        bool is_long = false;
        // These labels end with their colon at index 12 or later and cannot meet the rule below;
        // for " readtimeout: 20" the colon is at 12 and index 13 is a blank.
        for (const char *p : long_labels) is_long = is_long || l.rfind(p, 0) == 0;
        if (is_long) continue;
        // Guards the reads of l[12] and l[13]. In " display:    :1" the blanks end at index 12 and
        // the value starts at 13; in " afteraccept:null" the colon itself is at 12.
        ASSERT_GT(l.size(), 13u) << l;
        EXPECT_TRUE(l[12] == ' ' || l[12] == ':') << "label runs past column 13: [" << l << "]";
        EXPECT_NE(l[13], ' ') << "value does not begin at column 13: [" << l << "]";
    }
}

}  // namespace
