// The -unixpw login screen: what the keystroke machine draws and holds for
// sequences of keys, the checks it asks for, and the outcome of a login
// (per-user options, accept, deny, the kept login and preference line).
#include <gtest/gtest.h>

#include <rfb/keysym.h>
#include <rfb/rfb.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "framebuffer/text_console.h"
#include "login/login.h"
#include "login/login_text.h"
#include "support/log_capture.h"

namespace {

// An account every Debian system has; the login screen only hands names of
// accounts to its check.
const char *const kUser = "nobody";
const char *const kRight = "right";

// One call of the password check, copied into strings because the login machine empties its own
// buffers once the check has answered. The calls pile up in a list shared by the whole program, so
// TearDown clears it and each test counts from zero.
struct CheckCall {
    std::string user, pass;
};
std::vector<CheckCall> check_calls;

// Stands in for the real password check through unixpw_set_check. The machine hands over the
// password with a closing newline, so the match is against "right\n", and a bare "right" would be
// refused. It returns 1 to accept and 0 to refuse.
int fake_check(char *user, char *pass) {
    check_calls.push_back({user, pass});
    return std::string(pass) == std::string(kRight) + "\n" ? 1 : 0;
}

// Reads back what the fonts drew: each cell is compared with every
// printable glyph; a blank cell reads ' ', an unknown one '?'.
std::string read_cells(const std::vector<uint32_t> &fb, int width, LoginFont font, int x, int y,
                       int cells) {
    // The y given is the lower edge of the text, not its top: a large cell at y 137 covers pixel
    // rows 121 to 136. Callers must keep y at least the glyph height and the cells within the
    // width, as nothing here clips, and a cell too far right would read pixels of the next row.
    const int w = font == LoginFont::small6x13 ? 6 : 8, h = font == LoginFont::small6x13 ? 13 : 16;
    // Both tables hold one byte per pixel row, indexed by character code, so the glyph of c starts
    // at c * h.
    const unsigned char *glyphs = font == LoginFont::small6x13 ? login_font_6x13 : text_font_8x16;
    std::string out;
    for (int k = 0; k < cells; k++) {
        unsigned char rows[16] = {};
        for (int r = 0; r < h; r++) {
            for (int b = 0; b < w; b++) {
                // A non-zero pixel counts as ink whatever its colour, and the leftmost pixel
                // becomes the top bit. In the small font just six pixels are read, so the two
                // lowest bits stay clear and must be clear in the table too for a match.
                if (fb[static_cast<size_t>(y - h + r) * width + x + k * w + b]) rows[r] |= 0x80 >> b;
            }
        }
        char got = '?';
        // The lowest matching code wins, since the search stops once got is no longer '?'. The
        // comparison covers h bytes, so the last three entries of rows play no part for the small
        // font.
        for (int c = 0x20; c < 0x7f && got == '?'; c++) {
            if (!memcmp(rows, glyphs + c * h, h)) got = static_cast<char>(c);
        }
        out += got;
    }
    return out;
}

// A served screen of its own (not listening), a login viewer record that
// no socket stands behind, and the login settings at their defaults.
class LoginKeys : public ::testing::Test {
protected:
    // With these sizes X0 is 320 - 56 = 264, and Y0 is 137.14 cut to 137. Row r of the prompt
    // therefore ends at y 137 + 16 * r, which puts row 4 at 201 and row 11 at 313.
    static constexpr int W = 640, H = 480;
    // Where the prompt goes on a 640x480 screen.
    static constexpr int X0 = W / 2 - 7 * 8, Y0 = static_cast<int>(H / 3.5);

    void SetUp() override { make_screen(W, H); }

    // Builds a fresh screen, viewer record and login, and may be called again in the middle of a
    // test to start over. The old screen goes first because its framebuffer points into store_,
    // which is about to be refilled and perhaps moved.
    void make_screen(int w, int h, int guard = 0) {
        drop_screen();
        width_ = w;
        height_ = h;
        guard_ = guard;
        // Counts 32-bit pixels: a guard of 4096 around a 64x40 picture makes 2560 + 8192 = 10752
        // words. The words of the guard keep the pattern while the picture in between is set to
        // zero, so that unpainted cells read as blanks.
        store_.assign(static_cast<size_t>(w) * h + 2 * guard, 0xa5a5a5a5u);
        for (size_t k = guard; k < store_.size() - guard; k++) store_[k] = 0;
        int argc = 1;
        char arg0[] = "tavelo-test";
        char *argv[] = {arg0, nullptr};
        s_ = rfbGetScreen(&argc, argv, w, h, 8, 3, 4);
        // The picture starts after the leading guard, and its memory stays owned by store_. The
        // framebuffer globals below all get this same address, so text drawn through whichever of
        // them ends up where pixels() looks.
        s_->frameBuffer = reinterpret_cast<char *>(store_.data() + guard);
        screen = s_;
        main_fb = rfb_fb = raw_fb = s_->frameBuffer;
        dpy_x = w;
        dpy_y = h;
        bpp = 32;
        depth = 24;
        main_bytes_per_line = rfb_bytes_per_line = w * 4;

        cl_ = std::make_unique<rfbClientRec>();
        memset(cl_.get(), 0, sizeof(rfbClientRec));
        cl_->sock = -1;
        cl_->screen = s_;
        cd_ = std::make_unique<ClientData>();
        memset(cd_.get(), 0, sizeof(ClientData));
        // The record starts with "-" as its input setting, which is what the option tests expect
        // to find again when no input= option applies.
        strcpy(cd_->input, "-");
        cl_->clientData = cd_.get();

        // The globals must name the viewer before the screen is drawn and the machine reset, since
        // the login's outcome is applied to unixpw_client. The last argument of unixpw_keystroke
        // asks for the reset, which drops any name, password, denial and kept login of an earlier
        // run; no key is pressed by that call.
        unixpw_in_progress = 1;
        unixpw_client = cl_.get();
        unixpw_denied = 0;
        unixpw_screen(1);
        unixpw_keystroke(0, 0, 1);
    }

    // Does nothing without a screen, so make_screen can call it the first time and TearDown after
    // any test. The framebuffer pointer is taken out before the cleanup because the pixels belong
    // to store_.
    void drop_screen() {
        if (!s_) return;
        s_->frameBuffer = nullptr;
        rfbScreenCleanup(s_);
        s_ = nullptr;
    }

    // The order matters: the machine is reset while its screen and viewer record still exist, then
    // the screen goes, then the two names the login stored in the record are freed before the
    // record itself is destroyed.
    void TearDown() override {
        unixpw_keystroke(0, 0, 1);   // the kept login and the buffers go
        unixpw_set_check(nullptr);
        check_calls.clear();
        drop_screen();
        if (cd_) {
            free(cd_->username);
            free(cd_->unixname);
        }
        // Other tests of the same program share these globals, and several now point at this
        // fixture's memory or at string literals. The values put back were taken when the fixture
        // object was constructed, before SetUp changed anything.
        screen = saved_.screen;
        main_fb = saved_.main_fb;
        rfb_fb = saved_.rfb_fb;
        raw_fb = saved_.raw_fb;
        dpy_x = saved_.dpy_x;
        dpy_y = saved_.dpy_y;
        bpp = saved_.bpp;
        depth = saved_.depth;
        main_bytes_per_line = saved_.main_bytes_per_line;
        rfb_bytes_per_line = saved_.rfb_bytes_per_line;
        unixpw_in_progress = saved_.unixpw_in_progress;
        unixpw_client = saved_.unixpw_client;
        unixpw_denied = saved_.unixpw_denied;
        unixpw_last_try_time = saved_.unixpw_last_try_time;
        unixpw_login_viewonly = saved_.unixpw_login_viewonly;
        unixpw_list = saved_.unixpw_list;
        unixpw_system_greeter = saved_.unixpw_system_greeter;
        unixpw_system_greeter_active = saved_.unixpw_system_greeter_active;
        keep_unixpw = saved_.keep_unixpw;
        users_list = saved_.users_list;
        started_as_root = saved_.started_as_root;
        use_dpy = saved_.use_dpy;
        tightfilexfer = saved_.tightfilexfer;
        unixpw_tightvnc_xfer_save = saved_.unixpw_tightvnc_xfer_save;
        unixpw_file_xfer_save = saved_.unixpw_file_xfer_save;
    }

    // Sends the press and then the release, as a viewer would. Both go through the machine, so a
    // test that uses this helper also covers that the release adds no second character.
    void key(rfbKeySym ks) {
        unixpw_keystroke(1, ks, 0);
        unixpw_keystroke(0, ks, 0);
    }
    void type(const std::string &s) {
        // The cast keeps a character above 0x7f from turning into a huge key number through sign
        // extension. For printable ASCII the X key symbol equals the character code, so no table
        // is needed.
        for (char c : s) key(static_cast<unsigned char>(c));
    }
    // Keys written as words: a word of the table below, else its characters.
    void keys(const std::string &seq) {
        static const struct {
            const char *word;
            rfbKeySym ks;
        } named[] = {{"Return", XK_Return}, {"Linefeed", XK_Linefeed}, {"Tab", XK_Tab},
                     {"BackSpace", XK_BackSpace}, {"Delete", XK_Delete}, {"Escape", XK_Escape},
                     {"Up", XK_Up}, {"F1", XK_F1}, {"F2", XK_F2}};
        // The sequence is cut at blanks, and the blanks themselves are not sent: "fr F2 ed" types
        // f and r, presses F2, then types e and d. Two blanks in a row give an empty word, which
        // types nothing. To type the letters of a word in the table, use type() instead.
        size_t start = 0;
        while (start < seq.size()) {
            size_t end = seq.find(' ', start);
            if (end == std::string::npos) end = seq.size();
            std::string word = seq.substr(start, end - start);
            bool done = false;
            for (const auto &n : named) {
                if (word == n.word) {
                    key(n.ks);
                    done = true;
                }
            }
            if (!done) type(word);
            start = end + 1;
        }
    }
    // A copy of the picture without its guard words, so that index 0 is the top left pixel
    // whatever guard was asked for.
    std::vector<uint32_t> pixels() const {
        return std::vector<uint32_t>(store_.begin() + guard_, store_.end() - guard_);
    }
    // The text on a row of the prompt, from its left edge.
    std::string row(int r, int cells = 24) const {
        // The 24 cells read by default are too few for "Password:  Please wait...", which has 25
        // characters; tests of that line ask for 30.
        return read_cells(pixels(), width_, LoginFont::large8x16, X0, Y0 + 16 * r, cells);
    }
    // Prompts end in a blank and unused cells read as blanks too, so both are cut before
    // comparing. The prompt "login: " therefore shows up in the expectations as "login:".
    std::string rtrim(std::string s) const {
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return s;
    }

    int width_ = 0, height_ = 0, guard_ = 0;
    std::vector<uint32_t> store_;
    rfbScreenInfoPtr s_ = nullptr;
    std::unique_ptr<rfbClientRec> cl_;
    std::unique_ptr<ClientData> cd_;

    // Takes the values of the globals through its default member initialisers. The leading :: is
    // needed because each member has the name of its global and would otherwise be initialised
    // from itself. A global that a new test changes has to be added both here and in TearDown.
    struct Saved {
        rfbScreenInfoPtr screen = ::screen;
        char *main_fb = ::main_fb, *rfb_fb = ::rfb_fb, *raw_fb = ::raw_fb;
        int dpy_x = ::dpy_x, dpy_y = ::dpy_y, bpp = ::bpp, depth = ::depth;
        int main_bytes_per_line = ::main_bytes_per_line, rfb_bytes_per_line = ::rfb_bytes_per_line;
        int unixpw_in_progress = ::unixpw_in_progress;
        struct _rfbClientRec *unixpw_client = ::unixpw_client;
        int unixpw_denied = ::unixpw_denied;
        time_t unixpw_last_try_time = ::unixpw_last_try_time;
        int unixpw_login_viewonly = ::unixpw_login_viewonly;
        char *unixpw_list = ::unixpw_list;
        int unixpw_system_greeter = ::unixpw_system_greeter;
        int unixpw_system_greeter_active = ::unixpw_system_greeter_active;
        int keep_unixpw = ::keep_unixpw;
        char *users_list = ::users_list;
        int started_as_root = ::started_as_root;
        char *use_dpy = ::use_dpy;
        int tightfilexfer = ::tightfilexfer;
        int unixpw_tightvnc_xfer_save = ::unixpw_tightvnc_xfer_save;
        int unixpw_file_xfer_save = ::unixpw_file_xfer_save;
    } saved_;
};

// The cursor column is counted in cells from the prompt's left edge, so it stands at 7 after
// "login: ". The hint is in the small font with its lower edge at y 15, thus on pixel rows 2 to
// 14.
TEST_F(LoginKeys, ThePromptIsDrawnWithItsHelpHint) {
    EXPECT_EQ(row(0, 7), "login: ");
    EXPECT_EQ(read_cells(pixels(), W, LoginFont::small6x13, 8, 15, 8), "F1-Help:");
    UnixpwMachineView v = unixpw_machine_view();
    EXPECT_EQ(v.in_login, 1);
    EXPECT_EQ(v.char_col, 7);
}

// Key sequences before any check: what the rows show and the machine holds.
struct EditCase {
    const char *name;
    const char *keys;
    const char *row0, *row1;   // the text of the prompt's rows, trailing blanks dropped
    // What the machine must hold after the keys: whether it has moved on to the password, the
    // number of characters in the name and in the password, and whether the name is shown as it is
    // typed.
    int in_passwd, u_cnt, p_cnt, echo;
    const char *user, *pass;
};

// Each row sends its keys to a new login and compares both the picture and the machine. No row
// ends a password with Return, so no login is decided. In the third row the name is empty after
// two Deletes, and the extra one must leave the count at 0 and the prompt intact.
TEST_F(LoginKeys, EditingTheNameAndThePassword) {
    const EditCase cases[] = {
        {"typed name", "fred", "login: fred", "", 0, 4, 0, 1, "fred", ""},
        {"backspace erases on screen too", "fred BackSpace", "login: fre", "", 0, 3, 0, 1, "fre", ""},
        {"delete erases", "fr Delete Delete Delete", "login:", "", 0, 0, 0, 1, "", ""},
        {"first return is the start key's release", "Return", "login:", "", 0, 0, 0, 1, "", ""},
        {"second return moves on", "Return Return", "login:", "Password:", 1, 0, 0, 1, "", ""},
        {"return after a name", "fred Return", "login: fred", "Password:", 1, 4, 0, 1, "fred", ""},
        {"tab after a name", "fred Tab", "login: fred", "Password:", 1, 4, 0, 1, "fred", ""},
        {"linefeed after a name", "fred Linefeed", "login: fred", "Password:", 1, 4, 0, 1, "fred", ""},
        {"password never drawn", "fred Return s3cret", "login: fred", "Password:", 1, 4, 6, 1, "fred",
         "s3cret"},
        {"tab in the password does nothing", "fred Return se Tab", "login: fred", "Password:", 1, 4, 2,
         1, "fred", "se"},
        {"backspace in the password", "fred Return abc BackSpace", "login: fred", "Password:", 1, 4, 2,
         1, "fred", "ab"},
        {"escape first types blind", "Escape fred", "login:", "", 0, 4, 0, 0, "fred", ""},
        {"escape later is ignored", "fr Escape ed", "login: fred", "", 0, 4, 0, 1, "fred", ""},
        {"function keys are no name", "fr F2 ed", "login: fred", "", 0, 4, 0, 1, "fred", ""},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each row, because what a key does depends on those before it: a Return or
        // Escape has its special meaning just as the first key of a login.
        make_screen(W, H);
        keys(c.keys);
        EXPECT_EQ(rtrim(row(0)), c.row0);
        EXPECT_EQ(rtrim(row(1)), c.row1);
        UnixpwMachineView v = unixpw_machine_view();
        EXPECT_EQ(v.in_passwd, c.in_passwd);
        EXPECT_EQ(v.in_login, c.in_passwd ? 0 : 1);
        EXPECT_EQ(v.u_cnt, c.u_cnt);
        EXPECT_EQ(v.p_cnt, c.p_cnt);
        EXPECT_EQ(v.echo, c.echo);
        EXPECT_STREQ(v.user, c.user);
        EXPECT_STREQ(v.pass, c.pass);
        EXPECT_TRUE(check_calls.empty());
    }
}

// With the echo off the cursor must move as if the name were drawn: 7 cells of prompt plus 4
// letters give column 11. After Return it stands in row 1 behind the 10 cells of "Password: ", and
// typed password characters leave it there, so its place does not give away their number.
TEST_F(LoginKeys, BlindNameStillMovesTheCursor) {
    keys("Escape fred Return");
    EXPECT_EQ(unixpw_machine_view().char_row, 1);
    keys("x");
    EXPECT_EQ(unixpw_machine_view().char_col, 10);   // password keys never move it
    make_screen(W, H);
    keys("Escape fred");
    EXPECT_EQ(unixpw_machine_view().char_col, 11);
}

// Follows two attempts down the screen. The first uses rows 0 to 2 for name, password and result,
// the next prompt is in row 4, and so the second result lands in row 6. The viewer's username is
// already set by the failed attempt, while unixname is checked after the success.
TEST_F(LoginKeys, ARightPasswordIsAcceptedAndAWrongOneCostsATry) {
    unixpw_set_check(fake_check);
    keys(std::string(kUser) + " Return wrong Return");
    // Stops the test here if the check was not called, since the lines below read the first entry.
    ASSERT_EQ(check_calls.size(), 1u);
    EXPECT_EQ(check_calls[0].user, kUser);
    EXPECT_EQ(check_calls[0].pass, "wrong\n");
    EXPECT_EQ(rtrim(row(1, 30)), "Password:  Please wait...");
    EXPECT_EQ(rtrim(row(2)), "Login incorrect");
    EXPECT_EQ(rtrim(row(4)), "login:");
    UnixpwMachineView v = unixpw_machine_view();
    EXPECT_EQ(v.tries, 1);
    EXPECT_EQ(v.in_login, 1);
    EXPECT_EQ(v.char_row, 4);
    EXPECT_EQ(v.char_col, 7);
    EXPECT_STREQ(v.pass, "");
    EXPECT_EQ(unixpw_in_progress, 1);
    EXPECT_STREQ(cd_->username, "UNIX:nobody");

    keys(std::string(kUser) + " Return " + kRight + " Return");
    EXPECT_EQ(rtrim(row(6)), "Login succeeded");
    EXPECT_EQ(unixpw_in_progress, 0);
    EXPECT_EQ(unixpw_client, nullptr);
    EXPECT_STREQ(cd_->unixname, kUser);
    EXPECT_STREQ(unixpw_machine_view().pass, "");
}

// Each failed attempt moves the prompt four rows down, so the three attempts start at rows 0, 4
// and 8. Their results would go to rows 2, 6 and 10, but row 10 must stay empty: the third failure
// writes the denial to row 11 instead. The check is still asked all three times.
TEST_F(LoginKeys, TheThirdFailureDeniesWithoutAThirdLoginIncorrect) {
    unixpw_set_check(fake_check);
    for (int k = 0; k < 3; k++) keys(std::string(kUser) + " Return bad Return");
    EXPECT_EQ(check_calls.size(), 3u);
    EXPECT_EQ(rtrim(row(6)), "Login incorrect");
    EXPECT_EQ(rtrim(row(10)), "");
    EXPECT_EQ(rtrim(row(11)), "Permission denied.");
    EXPECT_EQ(unixpw_denied, 1);
    EXPECT_EQ(unixpw_in_progress, 0);
    EXPECT_EQ(unixpw_client, nullptr);
}

// Somebody may type a password where the name belongs, so a name that is no account is logged and
// stored as UNKNOWN. The password sent is the one fake_check would accept, which shows that the
// name alone causes the refusal.
TEST_F(LoginKeys, NamesThatAreNoAccountNeverReachTheCheckOrTheLog) {
    unixpw_set_check(fake_check);
    LogCapture log;
    keys("hunter2secret Return right Return");
    EXPECT_TRUE(check_calls.empty());
    EXPECT_EQ(rtrim(row(2)), "Login incorrect");
    EXPECT_EQ(captured_log.find("hunter2secret"), std::string::npos) << captured_log;
    EXPECT_NE(captured_log.find("unixpw_verify: 'UNKNOWN'"), std::string::npos) << captured_log;
    EXPECT_STREQ(cd_->username, "UNIX:UNKNOWN");
}

// The four letters have the codes 0x77 to 0x7a, the form in which a logged key would show up. They
// are sent once into the password and once after a denial, as the two cases take different paths.
// No Return follows, so the check is not involved.
TEST_F(LoginKeys, PasswordKeysNeverReachTheLog) {
    unixpw_set_check(fake_check);
    LogCapture log;
    keys(std::string(kUser) + " Return wxyz");
    unixpw_denied = 1;   // keys that arrive after a denial are logged as they are dropped
    keys("wxyz");
    unixpw_denied = 0;
    for (const char *hex : {"0x77", "0x78", "0x79", "0x7a"}) {
        EXPECT_EQ(captured_log.find(hex), std::string::npos) << captured_log;
    }
}

// The name is cut at the first colon: the check gets "nobody", and "3/4,so,cm" is kept as the
// options without being judged. The password is kept with its newline, just as the check received
// it. All of this needs keep_unixpw to be set.
TEST_F(LoginKeys, OptionsAfterAColonGoToTheKeptLogin) {
    unixpw_set_check(fake_check);
    keep_unixpw = 1;
    keys(std::string(kUser) + ":3/4,so,cm Return " + kRight + " Return");
    ASSERT_EQ(check_calls.size(), 1u);
    EXPECT_EQ(check_calls[0].user, kUser);
    ASSERT_NE(keep_unixpw_user, nullptr);
    EXPECT_STREQ(keep_unixpw_user, kUser);
    EXPECT_STREQ(keep_unixpw_pass, "right\n");
    EXPECT_STREQ(keep_unixpw_opts, "3/4,so,cm");
    unixpw_keystroke(0, 0, 1);   // the next login's reset discards it
    EXPECT_EQ(keep_unixpw_user, nullptr);
    EXPECT_EQ(keep_unixpw_pass, nullptr);
    EXPECT_EQ(keep_unixpw_opts, nullptr);
}

// The password is right and the check accepts it, so the denial comes from the list alone. It
// shows up in row 4 because the result of the password already took row 2. The name and password
// must be gone even though keep_unixpw is on.
TEST_F(LoginKeys, ALoginItsOptionsDenyIsNotKept) {
    unixpw_set_check(fake_check);
    keep_unixpw = 1;
    unixpw_list = const_cast<char *>("*:deny");
    keys(std::string(kUser) + ":kde Return " + kRight + " Return");
    EXPECT_EQ(unixpw_denied, 1);
    EXPECT_EQ(rtrim(row(4)), "Permission denied.");
    EXPECT_EQ(keep_unixpw_user, nullptr);
    EXPECT_EQ(keep_unixpw_pass, nullptr);
}

// The name is corrected while it is typed, so the recall must bring back the edited "nobody" and
// not the keys that were pressed. The recalled text can be edited like a typed one: BackSpace
// leaves 5 of its 6 characters.
TEST_F(LoginKeys, UpRecallsTheLastNameOfThisConnectionOnly) {
    unixpw_set_check(fake_check);
    keys("nobodx BackSpace y Return bad Return");
    keys("Up");
    EXPECT_EQ(rtrim(row(4)), "login: nobody");
    EXPECT_EQ(unixpw_machine_view().u_cnt, 6);
    keys("BackSpace");
    EXPECT_EQ(rtrim(row(4)), "login: nobod");
    EXPECT_STREQ(unixpw_machine_view().user, "nobod");
    keys("Up");   // only at an empty name
    EXPECT_STREQ(unixpw_machine_view().user, "nobod");

    make_screen(W, H);   // the next viewer's login
    keys("Up");
    EXPECT_EQ(rtrim(row(0)), "login:");
    EXPECT_EQ(unixpw_machine_view().u_cnt, 0);
}

// One field filled with a given number of characters: the password if the flag is set, else the
// name. The flag denied tells whether the last of them must end the login.
struct LimitCase {
    const char *name;
    bool password;
    int length;
    bool denied;
};

// Pins both limits from either side. A name may hold 99 characters and a password 98; one more key
// denies the login. The log gives the number held before that key, hence 99 for a name of 100 and
// 98 for a password of 99.
TEST_F(LoginKeys, OverlongNamesAndPasswordsDeny) {
    const LimitCase cases[] = {
        {"99 name characters", false, 99, false},
        {"100 name characters", false, 100, true},
        {"98 password characters", true, 98, false},
        {"99 password characters", true, 99, true},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(c.name);
        make_screen(W, H);
        LogCapture log;
        if (c.password) keys("fred Return");
        type(std::string(c.length, 'a'));
        EXPECT_EQ(unixpw_denied, c.denied ? 1 : 0);
        EXPECT_EQ(unixpw_in_progress, c.denied ? 0 : 1);
        if (c.denied) {
            const char *line = c.password ? "unixpw_deny: password too long: 98\n"
                                          : "unixpw_deny: username too long: 99\n";
            // Exactly one line means that the denial ran once, on the key that went too far. Name
            // and password must both be wiped by then, whichever of them was too long.
            EXPECT_EQ(count_lines(line), 1u);
            EXPECT_STREQ(unixpw_machine_view().user, "");
            EXPECT_STREQ(unixpw_machine_view().pass, "");
        }
    }
}

TEST_F(LoginKeys, TextNeverReachesPastTheFramebuffer) {
    // A screen too small for the prompt: nothing may be written outside it.
    const int guard = 4096;
    // Here the usual formulas give a left edge of 32 - 56 = -24 and a first lower edge of 11, so
    // the prompt would start left of the picture and above it. Any write beyond the picture lands
    // in the guard words and changes their pattern.
    make_screen(64, 40, guard);
    keys("abcdefghijklmnop Return secret");
    for (int k = 0; k < guard; k++) {
        ASSERT_EQ(store_[k], 0xa5a5a5a5u) << "before the picture, word " << k;
        ASSERT_EQ(store_[store_.size() - 1 - k], 0xa5a5a5a5u) << "after the picture, word " << k;
    }
    // Whole glyphs that fit are still drawn: "Password: " at x 0, row 1.
    EXPECT_EQ(read_cells(pixels(), 64, LoginFont::large8x16, 0, 11 + 16, 8), "Password");
}

// Help lines are 13 pixels apart, so the third one ends at 15 + 2 * 13 = 41. Opening the help also
// moves the last try time at least 45 seconds ahead of the clock. The second F1 must blank the
// same 40 cells and bring the hint back.
TEST_F(LoginKeys, F1ShowsAndHidesTheHelp) {
    const time_t before = time(nullptr);
    keys("F1");
    const std::string third = "  Specify options after a ':' like this:";
    EXPECT_EQ(read_cells(pixels(), W, LoginFont::small6x13, 8, 41, static_cast<int>(third.size())), third);
    EXPECT_GE(unixpw_last_try_time, before + 45);
    EXPECT_EQ(unixpw_machine_view().f1_help, 1);
    EXPECT_EQ(unixpw_machine_view().t_cnt, 0);   // not counted as a key

    keys("F1");
    EXPECT_EQ(unixpw_machine_view().f1_help, 0);
    EXPECT_EQ(rtrim(read_cells(pixels(), W, LoginFont::small6x13, 8, 41, 40)), "");
    EXPECT_EQ(rtrim(read_cells(pixels(), W, LoginFont::small6x13, 8, 15, 12)), "F1-Help:");

    make_screen(320, 240);   // too small for the help
    keys("F1");
    EXPECT_EQ(unixpw_machine_view().f1_help, 0);
}

// ---- the outcome -------------------------------------------------------------------------------

struct OptionCase {
    // A row of the table: the option list, whether view-only was already asked for, and the
    // view-only state, denial and input letters that the viewer must end up with.
    const char *name;
    const char *list;
    bool viewonly_before;
    bool viewonly, denied;
    const char *input;
};

// Calls unixpw_accept directly, so no keys or password are involved. For
// "*:viewonly,nobody:fullaccess" the star's options are applied first and set view-only, then the
// user's own entry lifts it again. View-only that was set before the login is not lifted by
// fullaccess.
TEST_F(LoginKeys, PerUserOptionsOfTheList) {
    const OptionCase cases[] = {
        {"no options", "nobody", false, false, false, "-"},
        {"star applies to a named user too", "nobody,*:viewonly", false, true, false, "-"},
        {"own options come after star's", "*:viewonly,nobody:fullaccess", false, false, false, "-"},
        {"another user's options do not apply", "*:viewonly,boss:fullaccess", false, true, false, "-"},
        {"allowed input letters", "nobody:input=KM", false, false, false, "KM"},
        {"words joined with plus", "*:viewonly+input=K", false, true, false, "K"},
        {"deny by option", "!guest,*:deny", false, true, true, "-"},
        {"view-only before stays view-only", "nobody:fullaccess", true, true, false, "-"},
        {"the last entry naming the user", "nobody:viewonly,nobody:fullaccess", false, false, false, "-"},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.name);
        make_screen(W, H);
        unixpw_list = const_cast<char *>(c.list);
        unixpw_login_viewonly = c.viewonly_before ? 1 : 0;
        unixpw_accept(const_cast<char *>(kUser));
        EXPECT_EQ(cl_->viewOnly != 0, c.viewonly);
        EXPECT_EQ(unixpw_denied, c.denied ? 1 : 0);
        EXPECT_EQ(unixpw_in_progress, 0);
        EXPECT_EQ(unixpw_client, nullptr);
        EXPECT_STREQ(cd_->input, c.input);
        // Nothing was typed, so the cursor is still in row 0 and the denial is written two rows
        // below it.
        if (c.denied) EXPECT_EQ(rtrim(row(2)), "Permission denied.");
    }
}

// A user missing from the unixpw= list is still let in, but the process keeps running as root.
// When a switch is due and fails, the viewer must not stay connected to a process that is still
// root, so the login is denied.
TEST_F(LoginKeys, UsersUnixpwSwitchesOnlyListedUsersAndAFailedSwitchDenies) {
    started_as_root = 1;
    if (getuid() != 0 && geteuid() != 0) GTEST_SKIP() << "needs root";
    {
        LogCapture log;
        users_list = const_cast<char *>("unixpw=fred,wilma");
        unixpw_accept(const_cast<char *>(kUser));
        EXPECT_EQ(count_lines("unixpw_accept skipping switch to user: nobody\n"), 1u);
        EXPECT_EQ(unixpw_denied, 0);
        EXPECT_EQ(unixpw_in_progress, 0);
        EXPECT_EQ(getuid(), 0u);
    }
    // The first accept ended its login, so the second part needs a new one. Each part has its own
    // log capture and counts its own lines.
    make_screen(W, H);
    {
        // Root is never switched to: the switch fails and the viewer goes.
        LogCapture log;
        users_list = const_cast<char *>("unixpw=");
        unixpw_accept(const_cast<char *>("root"));
        EXPECT_EQ(count_lines("unixpw_accept failed to switch to user: root\n"), 1u);
        EXPECT_EQ(unixpw_denied, 1);
        EXPECT_EQ(unixpw_in_progress, 0);
        EXPECT_EQ(getuid(), 0u);
    }
}

// A saved file transfer setting of 1 must be put back when the login ends, which registers the
// extension again. The registration belongs to the library and outlasts this screen, so the test
// undoes it by hand.
TEST_F(LoginKeys, DenyEndsTheLoginOnceAndShowsWhy) {
    LogCapture log;
    unixpw_tightvnc_xfer_save = 1;
    unixpw_deny();
    rfbUnregisterTightVNCFileTransferExtension();
    EXPECT_EQ(rtrim(row(2)), "Permission denied.");
    EXPECT_EQ(count_lines("rfbRegisterTightVNCFileTransferExtension: 2\n"), 1u);
    EXPECT_EQ(tightfilexfer, 1);
    EXPECT_EQ(unixpw_in_progress, 0);
    EXPECT_EQ(unixpw_client, nullptr);
    // Keys after the denial change nothing.
    keys("abc");
    EXPECT_EQ(unixpw_machine_view().u_cnt, 0);
}

// A preferences file in root's home directory, removed afterwards.
class UserPrefs : public LoginKeys {
protected:
    // The base class goes first because its reset throws away a kept login, which is set up here
    // at the end. The kept strings are heap copies, since that same reset frees them in TearDown.
    // The process id in the file name keeps parallel runs apart.
    void SetUp() override {
        LoginKeys::SetUp();
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        struct passwd *pw = getpwnam("root");
        ASSERT_NE(pw, nullptr);
        name_ = ".tavelo-prefs-test-" + std::to_string(getpid());
        path_ = std::string(pw->pw_dir) + "/" + name_;
        setenv("FD_USERPREFS", name_.c_str(), 1);
        keep_unixpw_user = strdup("root");
        keep_unixpw_opts = strdup("a");
    }
    // Removes the file and the link target here rather than in the tests, so they go even when an
    // assertion ends a test early. The base class then frees the kept login.
    void TearDown() override {
        unlink(path_.c_str());
        unlink((path_ + ".target").c_str());
        unsetenv("FD_USERPREFS");
        LoginKeys::TearDown();
    }
    void write(const std::string &path, const std::string &text) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    std::string name_, path_;
};

// The line ending is cut off whether it is "\n" or "\r\n", the second line is ignored, and the
// rest is joined to the kept "a" with a comma.
TEST_F(UserPrefs, TheFirstLineJoinsTheKeptOptions) {
    write(path_, "geom=800x600\r\nsecond line\n");
    check_unixpw_userprefs();
    EXPECT_STREQ(keep_unixpw_opts, "a,geom=800x600");
}

// The comment is dropped but the comma is still added, so "a" becomes "a,".
TEST_F(UserPrefs, ACommentLineAddsAnEmptyEntry) {
    write(path_, "# nothing\n");
    check_unixpw_userprefs();
    EXPECT_STREQ(keep_unixpw_opts, "a,");
}

// The link leads to a readable file of root's, so the refusal comes from its being a link. The
// second half uses a plain file of the right name whose owner is not the user who logged in.
TEST_F(UserPrefs, ALinkOrSomeoneElsesFileIsNotRead) {
    write(path_ + ".target", "kde\n");
    ASSERT_EQ(symlink((path_ + ".target").c_str(), path_.c_str()), 0);
    check_unixpw_userprefs();
    EXPECT_STREQ(keep_unixpw_opts, "a");

    // The link must go before the file is written, since fopen would follow it and fill the target
    // instead.
    unlink(path_.c_str());
    write(path_, "kde\n");
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(path_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    check_unixpw_userprefs();
    EXPECT_STREQ(keep_unixpw_opts, "a");
}

// Where root's home is /root, this path leads back to the very file just written, so it is refused
// for its slash and not for being absent.
TEST_F(UserPrefs, ANameWithASlashIsRefused) {
    write(path_, "kde\n");
    setenv("FD_USERPREFS", ("../root/" + name_).c_str(), 1);
    check_unixpw_userprefs();
    EXPECT_STREQ(keep_unixpw_opts, "a");
}

}  // namespace
