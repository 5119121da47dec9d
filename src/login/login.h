// Public surface of logins, passwords and user sessions: the -unixpw login
// screen and its checks, password files, user switching, and the -display
// WAIT mode with its display-finding scripts.
#pragma once

#include <rfb/rfb.h>

#include "login/settings.h"

// ---- login screen ---------------------------------------------------------------------------
// With draw non-zero blanks the screen and draws the prompt; always marks
// the served screen as changed.
void unixpw_screen(int draw);
// One key of the login viewer; init 1 starts a new login, 2 a new attempt.
int unixpw_keystroke(int down, rfbKeySym keysym, int init);
// Verifies a typed (or VeNCrypt Plain) login and shows its outcome; user may
// carry ":options", pass ends with a newline.
void unixpw_verify_screen(char *user, char *pass);
// Draws msg two rows below the cursor and keeps the viewer updated for a while.
void unixpw_msg(const char *msg, int n);
void unixpw_mark();
int text_x();
int text_y();
unsigned long white_pixel();
unsigned long black_pixel();

// What the keystroke machine holds, for tests and diagnostics.
struct UnixpwMachineView {
    int in_login, in_passwd, echo, tries, u_cnt, p_cnt, t_cnt, char_col, char_row, f1_help;
    char user[100], pass[100], user_r[100];
};
UnixpwMachineView unixpw_machine_view();
// The check the login screen asks (unixpw_verify unless replaced); returns
// the one it replaces.
using UnixpwCheck = int (*)(char *user, char *pass);
UnixpwCheck unixpw_set_check(UnixpwCheck check);

// ---- login outcome ----------------------------------------------------------------------------
// Accepts the login viewer as the Unix user and ends the login.
void unixpw_accept(char *user);
// Refuses the login viewer: "Permission denied.", its connection closed (the
// event loop lets it go), the login ended.
void unixpw_deny();
// Closes, from the main loop, a viewer denied on its own input thread
// (-threads) once its picture with the denial had time to reach it.
void unixpw_deny_due();
// A short event pump that shows progress lines before slow work.
void progress_skippy();
// Adds the first line of the user's FD_USERPREFS file to the kept options.
void check_unixpw_userprefs();

// ---- login checks: non-zero when the login is good ------------------------------------------
// Picks the check the settings name: -unixpw_cmd, -unixpw_nis, else su.
int unixpw_verify(char *user, char *pass);
int su_verify(char *user, char *pass, char *cmd, char *rbuf, int *rbuf_l, int nodisplay);
int cmd_verify(char *user, char *pass);
int crypt_verify(char *user, char *pass);
// The -unixpw_cmd check run with a request to run cmd; its output goes to
// out (at most *outlen - 1 bytes, terminated) and *outlen becomes its size.
int unixpw_cmd_run(char *user, char *pass, char *cmd, char *out, int *outlen);
// Opens a pseudo-terminal: the slave's device name (static storage) and
// the master through fd; NULL and -1 when none can be had.
char *get_pty(int *fd);
// 1 when str is printable ASCII ending within bound bytes (a password may
// also hold newlines); what is "username" or "password".
int scheck(const char *str, int bound, const char *what);
// 1 for a portable user name: letters, digits, '.', '_', '-', not starting
// with '-', at most 32 characters.
int portable_user_name(const char *user);
// 1 for a portable user name that is a local account.
int unix_user_ok(const char *user);
// 1 when the -unixpw list admits the user.
int unixpw_list_match(char *user);

// ---- password files ---------------------------------------------------------------------------
int read_passwds(char *passfile);
void install_passwds();
rfbBool custom_passwd_check(rfbClientPtr cl, const char *response, int len);
void check_new_passwds(int force);

// ---- sessions ------------------------------------------------------------------------------------
void progress_client();
int switch_user(char *user, int fb_mode);
void check_switched_user();
void lurk_loop(char *str);
int wait_for_client(int *argc, char **argv, int http);

// ---- embedded display scripts ------------------------------------------------------------------
extern const char *const find_display;
extern const char *const create_display;
