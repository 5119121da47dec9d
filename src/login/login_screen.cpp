// The -unixpw login screen: the prompt drawn into the framebuffer, the
// keystrokes of the login viewer, and the check of what it typed.

#include "login/login.h"
#include "login/sessions.h"
#include "login/login_text.h"

#include <rfb/rfb.h>
#include <rfb/keysym.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/cursor.h"
#include "platform/keysyms.h"

namespace {

constexpr int char_w = 8, char_h = 16;
constexpr int kBuf = 100;
constexpr int kMaxName = 99, kMaxPass = 98;
// A wrong password costs at least this long, whichever check judged it, so
// that guessing through the prompt stays slow.
constexpr double kFailurePause = 3.0;

struct Machine {
    int char_x = 0, char_y = 0, char_col = 0, char_row = 0;
    int f1_help = 0;
    int in_login = 0, in_passwd = 0, echo = 1, tries = 0;
    int skip_it = 0;
    char user[kBuf] = {}, pass[kBuf] = {}, user_r[kBuf] = {};
    int u_cnt = 0, p_cnt = 0, t_cnt = 0;
};
Machine M;
UnixpwCheck login_check = unixpw_verify;

void wipe(char *buf) {
    volatile char *p = buf;
    for (int k = 0; k < kBuf; k++) p[k] = 0;
}

void wipe_free(char *&s) {
    if (!s) return;
    strzero(s);
    free(s);
    s = nullptr;
}

void discard_kept_login() {
    free(keep_unixpw_user);
    keep_unixpw_user = nullptr;
    wipe_free(keep_unixpw_pass);
    wipe_free(keep_unixpw_opts);
}

bool help_fits(const TextTarget &t) {
    // A rotated picture has no room the help could be placed in sensibly.
    return t.data && !rotating && t.width >= 640 && t.height >= 480;
}

// Under -threads the login viewer's keys draw on its own input thread while
// its output thread may be sending it the very rows being drawn: the text
// goes in between two of its updates. From any other thread the viewer
// could be going away meanwhile, so nothing of it is touched there.
class LoginSendHold {
public:
    LoginSendHold() {
        rfbClientPtr cl = unixpw_client;
        if (use_threads && cl && pthread_equal(pthread_self(), cl->client_thread)) {
            cl_ = cl;
            pthread_mutex_lock(&cl_->sendMutex);
        }
    }
    ~LoginSendHold() {
        if (cl_) pthread_mutex_unlock(&cl_->sendMutex);
    }
    LoginSendHold(const LoginSendHold &) = delete;
    LoginSendHold &operator=(const LoginSendHold &) = delete;

private:
    rfbClientPtr cl_ = nullptr;
};

void draw(LoginFont font, int x, int y, const char *s, unsigned long pixel) {
    LoginSendHold sends;
    FramebufferWriteLock lock;
    draw_text(login_target(), font, x, y, s, static_cast<uint32_t>(pixel));
}

void mark_cell(int x, int y) {
    mark_rect_as_modified(x, y - char_h, x + char_w, y, scaling ? 1 : 0);
}

void draw_char_at_cursor(char c) {
    char s[2] = {c, 0};
    int x = text_x(), y = text_y();
    if (M.echo) draw(LoginFont::large8x16, x, y, s, white_pixel());
    mark_cell(x, y);
}

// The name field's erase of the cell left of the cursor, in the unscaled
// picture that the framebuffer code blanks.
void erase_cell_left() {
    int x = text_x(), y = text_y(), w = char_w, h = char_h;
    if (scaling) {
        x = nfix(static_cast<int>(x / scale_fac_x), dpy_x);
        y = nfix(static_cast<int>(y / scale_fac_y), dpy_y);
        w = static_cast<int>(w / scale_fac_x);
        h = static_cast<int>(h / scale_fac_y);
    }
    int x1 = x - w < 0 ? 0 : x - w, y1 = y - h < 0 ? 0 : y - h;
    {
        LoginSendHold sends;
        zero_fb(x1, y1, x, y);
    }
    mark_rect_as_modified(x1, y1, x, y, 0);
}

// The help's second line depends on what the -display WAIT mode does after
// the login.
const char *help_line_2() {
    const char *d = use_dpy ? use_dpy : "";
    if (strstr(d, "cmd=FINDDISPLAY")) {
        return "  Once logged in, username's X session will be searched for and if found then attached to.";
    }
    if (strstr(d, "cmd=FINDCREATEDISPLAY")) {
        if (strstr(d, "xdmcp")) {
            return "  Once logged in, username's X session is sought and attached to, otherwise a login greeter is presented.";
        }
        return "  Once logged in, username's X session is sought and attached to, otherwise a new session is created.";
    }
    return nullptr;
}

struct HelpLine {
    int y;
    const char *text;
};

void toggle_help() {
    const HelpLine lines[] = {
        {15, "F1-Help:  For 'login:' type in the username and press Enter, then for 'Password:' enter the password."},
        {28, help_line_2()},
        {41, "  Specify options after a ':' like this:  username:opt,opt=val,...    Where an opt may be any of:"},
        {54, "    scale=... (n/m); scale_cursor=... (sc=); solid (so); id=; repeat; clear_mods (cm); clear_keys (ck);"},
        {67, "    clear_all (ca); speeds=... (sp=); readtimeout=... (rd=) rotate=... (ro=); noncache (nc) (nc=n);"},
        {80, "    geom=WxHxD (ge=); nodisplay=... (nd=); viewonly (vo); tag=...; gnome kde twm fvwm mwm dtwm wmaker"},
        {93, "    xfce lxde enlightenment Xsession failsafe.   Examples:  fred:3/4,so,cm  wilma:geom=1024x768x16,kde"},
    };
    if (!help_fits(login_target())) return;
    unsigned long pixel = M.f1_help ? black_pixel() : white_pixel();
    for (const HelpLine &l : lines) {
        if (l.text) draw(LoginFont::small6x13, 8, l.y, l.text, pixel);
    }
    if (M.f1_help) {
        M.f1_help = 0;
        draw(LoginFont::small6x13, 8, 15, "F1-Help:", white_pixel());
    } else {
        M.f1_help = 1;
        unixpw_last_try_time = time(nullptr) + 45;
    }
    unixpw_mark();
}

// Escape while the greeter is offered: the display manager's own greeter
// asks for the password later, so the viewer goes on as the server's user.
void choose_greeter() {
    char *name = get_user_name();
    if (keep_unixpw) {
        discard_kept_login();
        keep_unixpw_user = strdup(name ? name : "");
        keep_unixpw_pass = strdup("");
        const char *colon = strchr(M.user, ':');
        keep_unixpw_opts = strdup(colon ? colon + 1 : "");
        check_unixpw_userprefs();
    }
    unixpw_system_greeter_active = 2;
    setenv("TAVELO_XDM_ONLY", "1", 1);
    rfbLog("unixpw_system_greeter: VNC client pressed 'Escape'. Allowing\n");
    rfbLog("unixpw_system_greeter: a *FREE* (no password) connection to\n");
    rfbLog("unixpw_system_greeter: the system XDM/GDM/KDM login greeter.\n");
    login_draw_at_cursor(" Please wait... ");
    unixpw_mark();
    progress_skippy();
    unixpw_accept(name);
    free(name);
}

bool acts_on_release(rfbKeySym ks) {
    return ks == XK_Return || ks == XK_Linefeed || ks == XK_Tab;
}

bool printable(rfbKeySym ks) { return ks >= 0x20 && ks <= 0x7e; }

// Keys that could be part of a password are never written to the log.
unsigned shown_keysym(rfbKeySym ks) { return ks >= 0x20 && ks <= 0xff ? 0 : ks; }

void reset(int init) {
    M.in_login = 1;
    M.echo = 1;
    M.in_passwd = 0;
    unixpw_denied = 0;
    if (init == 1) {
        M.tries = 0;
        // A name typed on an earlier connection is not offered to the next
        // viewer.
        wipe(M.user_r);
    }
    M.u_cnt = M.t_cnt = M.p_cnt = 0;
    wipe(M.user);
    wipe(M.pass);
    discard_kept_login();
}

void password_key(rfbKeySym ks) {
    if (ks == XK_BackSpace || ks == XK_Delete) {
        if (M.p_cnt > 0) M.pass[--M.p_cnt] = 0;
        return;
    }
    if (ks == XK_Return || ks == XK_Linefeed) {
        // The password itself is never drawn: the message follows "Password: ".
        login_draw_at_cursor(" Please wait... ");
        unixpw_mark();
        progress_skippy();
        M.in_passwd = M.in_login = 0;
        M.pass[M.p_cnt++] = '\n';
        unixpw_verify_screen(M.user, M.pass);
        wipe(M.user);
        wipe(M.pass);
        M.u_cnt = M.p_cnt = 0;
        return;
    }
    if (!printable(ks)) return;
    if (M.p_cnt >= kMaxPass) {
        rfbLog("unixpw_deny: password too long: %d\n", M.p_cnt);
        wipe(M.user);
        wipe(M.pass);
        M.u_cnt = M.p_cnt = 0;
        unixpw_deny();
        return;
    }
    M.pass[M.p_cnt++] = static_cast<char>(ks);
}

void recall_name() {
    wipe(M.user);
    M.u_cnt = 0;
    for (int k = 0; k < kMaxName && M.user_r[k]; k++) {
        M.user[M.u_cnt++] = M.user_r[k];
        draw_char_at_cursor(M.user_r[k]);
        usleep(10 * 1000);
        M.char_col++;
    }
}

void name_key(rfbKeySym ks) {
    if (ks == XK_BackSpace || ks == XK_Delete) {
        if (M.u_cnt < 1) return;
        M.user[--M.u_cnt] = 0;
        erase_cell_left();
        M.char_col--;
        return;
    }
    if (acts_on_release(ks)) {
        // The release of the key that started the viewer is not a name.
        if (M.t_cnt == 1) return;
        M.in_login = 0;
        M.in_passwd = 1;
        M.char_col = 0;
        M.char_row++;
        login_draw_at_cursor("Password: ");
        M.char_col = 10;
        unixpw_mark();
        return;
    }
    if (ks == XK_Up && M.u_cnt == 0) {
        recall_name();
        return;
    }
    if (printable(ks)) {
        if (M.u_cnt >= kMaxName) {
            rfbLog("unixpw_deny: username too long: %d\n", M.u_cnt);
            wipe(M.user);
            wipe(M.pass);
            M.u_cnt = M.p_cnt = 0;
            unixpw_deny();
            return;
        }
        M.user[M.u_cnt++] = static_cast<char>(ks);
        memcpy(M.user_r, M.user, kBuf);
        draw_char_at_cursor(static_cast<char>(ks));
        M.char_col++;
        return;
    }
    rfbLog("unixpw_keystroke: bad keysym4: 0x%x\n", shown_keysym(ks));
}

// The account's name as the log may show it: what a viewer typed that is
// no account (a password typed into the name field, say) never is.
const char *loggable_name(const char *name) {
    return name && unix_user_ok(name) ? name : "UNKNOWN";
}

// Waits out the rest of the pause a wrong password costs.
void pause_after_failure(double started) {
    if (!login_viewer_connected()) return;
    double left = kFailurePause - (dnow() - started);
    if (left > 0) usleep(static_cast<useconds_t>(left * 1e6));
}

}  // namespace

int text_x() { return M.char_x + M.char_col * char_w; }
int text_y() { return M.char_y + M.char_row * char_h; }

unsigned long white_pixel() {
    // No X display exists here: a raw source takes the full 24-bit white,
    // which every narrower true-colour format truncates to its own white.
    if (raw_fb) return 0xffffff;
    return depth < 24 ? 0xffff : 0xffffff;
}

unsigned long black_pixel() { return 0; }

TextTarget login_target() {
    TextTarget t;
    if (!screen || !screen->frameBuffer) return t;
    t.data = screen->frameBuffer;
    t.bytes_per_line = screen->paddedWidthInBytes;
    t.width = screen->width;
    t.height = screen->height;
    t.Bpp = screen->serverFormat.bitsPerPixel / 8;
    return t;
}

void login_draw_at_cursor(const char *s) {
    draw(LoginFont::large8x16, text_x(), text_y(), s, white_pixel());
}

void login_cursor_down(int rows) {
    M.char_col = 0;
    M.char_row += rows;
}

void set_login_skip_keys(bool skip) { M.skip_it = skip ? 1 : 0; }

void unixpw_mark() {
    if (scaling) mark_rect_as_modified(0, 0, scaled_x, scaled_y, 1);
    else mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);
}

void unixpw_screen(int draw_it) {
    if (draw_it) {
        zero_fb(0, 0, dpy_x, dpy_y);
        mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);

        int x = nfix(dpy_x / 2 - 7 * char_w, dpy_x);
        int y = unixpw_system_greeter ? dpy_y / 3 : static_cast<int>(dpy_y / 3.5);
        if (scaling) {
            x = nfix(static_cast<int>(x * scale_fac_x), scaled_x);
            y = nfix(static_cast<int>(y * scale_fac_y), scaled_y);
        }
        if (help_fits(login_target())) draw(LoginFont::small6x13, 8, 15, "F1-Help:", white_pixel());
        M.f1_help = 0;

        if (unixpw_system_greeter) {
            unixpw_system_greeter_active = 0;
            if (wait_offers_xdmcp(use_dpy)) {
                if (getenv("TAVELO_SYSTEM_GREETER1")) {
                    draw(LoginFont::large8x16, x - 90, y - 30, "Press 'Escape' for System Greeter",
                         white_pixel());
                } else {
                    draw(LoginFont::small6x13, x - 110, y - 38,
                         "Press 'Escape' for a New Session via System Greeter, or", white_pixel());
                    draw(LoginFont::small6x13, x - 110, y - 25,
                         "otherwise login here to connect to an Existing Session:", white_pixel());
                }
                setenv("TAVELO_XDM_ONLY", "0", 1);
                unixpw_system_greeter_active = 1;
            }
        }
        draw(LoginFont::large8x16, x, y, "login: ", white_pixel());
        M.char_x = x;
        M.char_y = y;
        M.char_col = 7;
        M.char_row = 0;
        set_warrow_cursor();
    }
    unixpw_mark();
}

int unixpw_keystroke(int down, rfbKeySym keysym, int init) {
    if (init) {
        reset(init);
        return 0;
    }
    if (M.skip_it) return 0;
    if (unixpw_denied) {
        rfbLog("unixpw_keystroke: unixpw_denied state: 0x%x\n", shown_keysym(keysym));
        return 0;
    }
    if (keysym == 0) {
        rfbLog("unixpw_keystroke: bad keysym1: 0x%x\n", keysym);
        return 0;
    }
    const char *name;
    {
        MutexLock lock(x11Mutex);
        name = XKeysymToString(static_cast<KeySym>(keysym));
    }
    if (!name) {
        rfbLog("unixpw_keystroke: bad keysym2: 0x%x\n", keysym);
        return 0;
    }
    size_t len = strlen(name);
    if (len == 0 || len > 90) {
        rfbLog("unixpw_keystroke: bad keysym3: 0x%x\n", keysym);
        return 0;
    }
    if (acts_on_release(keysym) ? down : !down) return 0;

    if (keysym == XK_F1) {
        toggle_help();
        return 0;
    }
    if (keysym == XK_Escape && unixpw_system_greeter_active) {
        choose_greeter();
        return 0;
    }
    if (keysym == XK_Escape && M.in_login && M.u_cnt == 0) {
        M.echo = 0;
        rfbLog("unixpw_keystroke: echo off.\n");
        return 0;
    }
    M.t_cnt++;

    if (M.in_passwd) {
        password_key(keysym);
    } else if (M.in_login) {
        name_key(keysym);
    } else {
        // A check is running or has ended: nothing typed now counts.
        M.u_cnt = M.p_cnt = 0;
        wipe(M.user);
        wipe(M.pass);
        wipe(M.user_r);
    }
    return 0;
}

void unixpw_verify_screen(char *user, char *pass) {
    char *colon = user ? strchr(user, ':') : nullptr;
    if (colon) *colon = '\0';
    const bool account = user && unix_user_ok(user);
    if (colon) *colon = ':';
    rfbLog("unixpw_verify: '%s'\n", !user ? "(null)" : account ? user : "UNKNOWN");
    if (colon) {
        *colon = '\0';
        rfbLog("unixpw_verify: colon: '%s'\n", loggable_name(user));
    }

    if (unixpw_client) {
        if (auto *cd = static_cast<ClientData *>(unixpw_client.load()->clientData)) {
            free(cd->username);
            std::string u = std::string("UNIX:") + (account ? user : "UNKNOWN");
            cd->username = strdup(u.c_str());
        }
    }

    double started = dnow();
    // A name that is no account is never handed to a check.
    // A VeNCrypt Plain login was checked before the viewer was told it
    // succeeded; checking again could only contradict that answer.
    int ok = account && pass ? (unixpw_plain_login ? 1 : login_check(user, pass)) : 0;

    if (ok) {
        if (!unixpw_plain_login) {
            login_cursor_down(1);
            login_draw_at_cursor("Login succeeded");
            unixpw_mark();
            progress_skippy();
        }
        unixpw_accept(user);
        // A login turned into a denial by its options is not kept for
        // the display step.
        if (keep_unixpw && !unixpw_denied) {
            discard_kept_login();
            keep_unixpw_user = strdup(user);
            keep_unixpw_pass = strdup(pass);
            keep_unixpw_opts = strdup(colon ? colon + 1 : "");
            check_unixpw_userprefs();
        }
    } else if (M.tries >= 2) {
        pause_after_failure(started);
        unixpw_deny();
    } else {
        pause_after_failure(started);
        login_cursor_down(1);
        login_draw_at_cursor("Login incorrect");
        login_cursor_down(2);
        login_draw_at_cursor("login: ");
        M.char_col = 7;
        unixpw_mark();
        unixpw_last_try_time = time(nullptr);
        unixpw_keystroke(0, 0, 2);
        M.tries++;
    }
    if (colon) *colon = ':';
}

void unixpw_msg(const char *msg, int n) {
    login_cursor_down(2);
    login_draw_at_cursor(msg);
    unixpw_mark();
    int passes = n <= 0 ? 1 : (n + 1 < 5 ? n + 1 : 5);
    for (int k = 0; k < passes; k++) {
        login_rfbPE(-1);
        login_rfbPE(-1);
        login_rfbPE(50000);
        login_rfbPE(-1);
        usleep(500 * 1000);
    }
}

UnixpwMachineView unixpw_machine_view() {
    UnixpwMachineView v{};
    v.in_login = M.in_login;
    v.in_passwd = M.in_passwd;
    v.echo = M.echo;
    v.tries = M.tries;
    v.u_cnt = M.u_cnt;
    v.p_cnt = M.p_cnt;
    v.t_cnt = M.t_cnt;
    v.char_col = M.char_col;
    v.char_row = M.char_row;
    v.f1_help = M.f1_help;
    memcpy(v.user, M.user, kBuf);
    memcpy(v.pass, M.pass, kBuf);
    memcpy(v.user_r, M.user_r, kBuf);
    return v;
}

UnixpwCheck unixpw_set_check(UnixpwCheck check) {
    UnixpwCheck old = login_check;
    login_check = check ? check : unixpw_verify;
    return old;
}
