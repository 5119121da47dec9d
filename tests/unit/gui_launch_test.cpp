// The GUI launcher's decisions: the -gui option list, the icon parameters
// with the window id they may carry, where wish is found and how it is
// run, and the port prompt's answer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/gui_launch.h"
#include "core/settings.h"
#include "ssl/settings.h"
#include "support/process.h"

namespace {

// DISPLAY changes what the option list starts from: it is set for the test
// and put back afterwards.
class GuiOpts : public ::testing::Test {
protected:
    // With DISPLAY unset, the ":5" handed to parse_gui_opts is what shows up as the display, so
    // the rows give the same result on a desktop and on a headless machine.
    void SetUp() override {
        const char *d = getenv("DISPLAY");
        had_ = d != nullptr;
        if (d) saved_ = d;
        unsetenv("DISPLAY");
    }
    void TearDown() override {
        if (had_) setenv("DISPLAY", saved_.c_str(), 1);
        else unsetenv("DISPLAY");
    }

private:
    // Kept apart from saved_ because an empty DISPLAY and an absent one both leave saved_ empty,
    // yet TearDown must set the first and unset the second.
    bool had_ = false;
    std::string saved_;
};

// Each row is one option string with the full result expected. Words combine: "wait,none" has
// start off and none on, while "simple,conn,wait" ends with neither start nor connect.
// "tray=setpass" turns on icon, tray and setpass together and also keeps "setpass" as the icon
// parameters. An empty item, as in "bogus,,full", is not reported as unrecognized.
TEST_F(GuiOpts, OptionList) {
    struct Case {
        const char *opts;
        bool start, connect, simple, none, portprompt, icon, tray, setpass;
        const char *display, *params, *font, *geom, *unrecognized;
    } cases[] = {
        {nullptr, true, false, false, false, false, false, false, false, ":5", "", "", "", ""},
        {"none", true, false, false, true, false, false, false, false, ":5", "", "", "", ""},
        {"wait,none", false, false, false, true, false, false, false, false, ":5", "", "", "", ""},
        {"conn,localhost:10", false, true, false, false, false, false, false, false, "localhost:10", "", "", "", ""},
        {"connect", false, true, false, false, false, false, false, false, ":5", "", "", "", ""},
        {"portprompt", false, false, false, false, true, false, false, false, ":5", "", "", "", ""},
        {"tray=setpass", true, false, false, false, false, true, true, true, ":5", "setpass", "", "", ""},
        {"icon=minimal+0x3600028", true, false, false, false, false, true, false, false, ":5",
         "minimal+0x3600028", "", "", ""},
        {"iconfont=5x8", true, false, false, false, false, false, false, false, ":5", "", "5x8", "", ""},
        {"ez,geom=+10+10,bogus,,full", true, false, true, false, false, false, false, false, ":5", "", "",
         "+10+10", "bogus"},
        {"simple,conn,wait", false, false, true, false, false, false, false, false, ":5", "", "", "", ""},
    };
    for (const Case &c : cases) {
        GuiChoice g = parse_gui_opts(c.opts, ":5");
        // A std::string must not be built from a null pointer, so the row without a value gets a
        // label of its own.
        std::string row = c.opts ? c.opts : "(no value)";
        EXPECT_EQ(g.start, c.start) << row;
        EXPECT_EQ(g.connect, c.connect) << row;
        EXPECT_EQ(g.simple, c.simple) << row;
        EXPECT_EQ(g.none, c.none) << row;
        EXPECT_EQ(g.portprompt, c.portprompt) << row;
        EXPECT_EQ(g.icon, c.icon) << row;
        EXPECT_EQ(g.tray, c.tray) << row;
        EXPECT_EQ(g.setpass, c.setpass) << row;
        EXPECT_EQ(g.display, c.display) << row;
        EXPECT_EQ(g.icon_params, c.params) << row;
        EXPECT_EQ(g.icon_font, c.font) << row;
        EXPECT_EQ(g.geometry, c.geom) << row;
        // Unrecognized words are joined with no separator, so a row with two of them would have to
        // list them run together.
        std::string bad;
        for (const std::string &u : g.unrecognized) bad += u;
        EXPECT_EQ(bad, c.unrecognized) << row;
    }
    // DISPLAY wins over -display.
    setenv("DISPLAY", ":9", 1);
    // The changed DISPLAY needs no cleanup here, since TearDown also runs after a failed
    // expectation.
    EXPECT_EQ(parse_gui_opts(nullptr, ":5").display, ":9");
}

// An accepted id is "0x" followed by hex digits alone, in either case. A bare "0x", a shell
// character, a space or a 17-digit number (more than 64 bits hold) gets the whole id refused, not
// cut back to its valid start.
TEST(GuiIconParams, WindowIdIsOnlyHexDigits) {
    struct Case {
        const char *params;
        bool setpass, noadvanced, minimal;
        const char *id;
        size_t refused;
    } cases[] = {
        {"minimal+0x3600028", false, false, true, "0x3600028", 0},
        {"setpass,noadvanced", true, true, false, "", 0},
        {"0xABCdef01", false, false, false, "0xABCdef01", 0},
        {"0x", false, false, false, "", 1},
        {"0x12;rm", false, false, false, "", 1},
        {"0x12$(id)", false, false, false, "", 1},
        {"0x12345678901234567", false, false, false, "", 1},
        {"0x1 0x2", false, false, false, "", 1},
    };
    for (const Case &c : cases) {
        IconParams p = parse_icon_params(c.params);
        EXPECT_EQ(p.setpass, c.setpass) << c.params;
        EXPECT_EQ(p.noadvanced, c.noadvanced) << c.params;
        EXPECT_EQ(p.minimal, c.minimal) << c.params;
        // A refused id must leave embed_id empty as well as being counted in refused_ids.
        EXPECT_EQ(p.embed_id, c.id) << c.params;
        EXPECT_EQ(p.refused_ids.size(), c.refused) << c.params;
    }
}

// The id travels as an argument of its own after "-use". wish_argv checks it again rather than
// relying on parse_icon_params, and drops "-use" along with a bad id.
TEST(GuiWish, ArgumentVector) {
    EXPECT_EQ(wish_argv("wish", ""), (std::vector<std::string>{"wish", "-"}));
    EXPECT_EQ(wish_argv("wish8.6", "0x3600028"), (std::vector<std::string>{"wish8.6", "-", "-use", "0x3600028"}));
    // An id that is not one never reaches wish.
    EXPECT_EQ(wish_argv("wish", "0x1;reboot"), (std::vector<std::string>{"wish", "-"}));
}

// Directory a holds only wish8.6; b holds wish and wish8.4. With b first the answer is wish8.4: it
// comes before plain wish within b, and b's names are tried before a's newer version. The result
// is the bare name, not a path.
TEST(GuiWish, SearchOrderAndOverride) {
    TempDir a, b;
    std::string wish_b = b.file("wish", "");
    std::string w84 = b.file("wish8.4", "");
    std::string w86 = a.file("wish8.6", "");
    // Directory by directory, then name by name in the fixed order.
    EXPECT_EQ(find_wish(a.path() + ":" + b.path(), nullptr), "wish8.6");
    EXPECT_EQ(find_wish(b.path() + ":" + a.path(), nullptr), "wish8.4");
    // Nothing is created under this directory, and the answer is then plain "wish".
    EXPECT_EQ(find_wish(b.path() + "/none", nullptr), "wish");
    // The override is returned as given, even though a wish8.6 exists on the path; an empty
    // override, as in the next check, counts as none.
    EXPECT_EQ(find_wish(a.path(), "/opt/tk/bin/wish"), "/opt/tk/bin/wish");
    EXPECT_EQ(find_wish(a.path(), ""), "wish8.6");
    EXPECT_EQ(wish_search_path("/x"), "/x:/usr/local/bin:/usr/bin/X11:/usr/sfw/bin:/usr/X11R6/bin:"
                                      "/usr/openwin/bin:/usr/dt/bin:/opt/sfw/bin");
    // rfind with position 0 matches only at the start, so this tests a prefix: a null PATH is
    // replaced by /bin:/usr/bin before the extra directories.
    EXPECT_EQ(wish_search_path(nullptr).rfind("/bin:/usr/bin:/usr/bin/X11:", 0), 0u);
}

// The settings the answer changes are put back after each row.
class PortAnswer : public ::testing::Test {
protected:
    // The two strings are saved as pointers, not copied, and TearDown puts the same pointers back.
    void SetUp() override {
        port = got_rfbport_val;
        ssl = use_openssl;
        pem = openssl_pem;
        allow = allow_list;
        ultra = got_ultrafilexfer;
        tight = tightfilexfer;
        const char *g = getenv("TAVELO_GOT_SSL");
        had_got_ssl = g != nullptr;
    }
    void TearDown() override {
        got_rfbport_val = port;
        use_openssl = ssl;
        openssl_pem = pem;
        allow_list = allow;
        got_ultrafilexfer = ultra;
        tightfilexfer = tight;
        // Removed only if it was absent before the test, so that an accepted ssl answer cannot
        // affect later tests.
        if (!had_got_ssl) unsetenv("TAVELO_GOT_SSL");
    }
    int port, ssl, ultra, tight;
    char *pem, *allow;
    bool had_got_ssl;
};

TEST_F(PortAnswer, LineChangesTheSettings) {
    struct Case {
        const char *line;
        int start_ssl;
        const char *start_allow;
        bool taken;
        int port, ssl;
        const char *pem, *allow;
        int ultra, tight;
    } cases[] = {
        {"5905:ssl1:localhost1:ft_none\n", 0, nullptr, true, 5905, 1, "SAVE_NOPROMPT", "127.0.0.1", 0, 0},
        {"5901:ssl0:localhost0:ft_ultra\n", 1, "127.0.0.1", true, 5901, 0, nullptr, nullptr, 1, 0},
        {"5902:ssl1:localhost0:ft_tight", 1, "10.0.0.1", true, 5902, 1, nullptr, "10.0.0.1", 0, 1},
        {"", 0, nullptr, false, -1, 0, nullptr, nullptr, 7, 7},
        {"abc:ssl1", 0, nullptr, false, -1, 0, nullptr, nullptr, 7, 7},
        {"0:ssl1", 0, nullptr, false, -1, 0, nullptr, nullptr, 7, 7},
        {"70000:ssl1", 0, nullptr, false, -1, 0, nullptr, nullptr, 7, 7},
    };
    for (const Case &c : cases) {
        // -1 is not a port an answer can give, so finding it afterwards shows that the line was
        // refused before the port was stored.
        got_rfbport_val = -1;
        use_openssl = c.start_ssl;
        openssl_pem = nullptr;
        allow_list = c.start_allow ? strdup(c.start_allow) : nullptr;
        // 7 is neither of the values an accepted answer stores (0 or 1), which tells "set to off"
        // from "left alone".
        got_ultrafilexfer = tightfilexfer = 7;
        EXPECT_EQ(apply_port_answer(c.line), c.taken) << c.line;
        EXPECT_EQ(got_rfbport_val, c.port) << c.line;
        EXPECT_EQ(use_openssl, c.ssl) << c.line;
        // EXPECT_STREQ accepts null only against null, so an empty string would not pass for an
        // unset one.
        EXPECT_STREQ(openssl_pem, c.pem) << c.line;
        EXPECT_STREQ(allow_list, c.allow) << c.line;
        EXPECT_EQ(got_ultrafilexfer, c.ultra) << c.line;
        EXPECT_EQ(tightfilexfer, c.tight) << c.line;
    }
}

// The spaces around "shared" and "wait:" make these whole-word matches, so a longer keyword
// containing them would not satisfy the test.
TEST(GuiKeywordData, ListsComeFromTheKeywordTable) {
    std::string d = gui_keyword_data();
    EXPECT_NE(d.find("set tavelo_remote_words {"), std::string::npos);
    EXPECT_NE(d.find(" shared "), std::string::npos);
    EXPECT_NE(d.find(" wait: "), std::string::npos);
    EXPECT_NE(d.find("set tavelo_ro_words {display vncdisplay"), std::string::npos);
}

}  // namespace
