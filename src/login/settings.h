// Global settings and state of logins, passwords and user sessions.
#pragma once

#include <atomic>

#include <ctime>

struct _rfbClientRec;

inline int unixpw = 0;                       // -unixpw in use
inline int unixpw_nis = 0;                   // -unixpw_nis: check with crypt
inline char *unixpw_list = nullptr;          // -unixpw user list
inline char *unixpw_cmd = nullptr;           // -unixpw_cmd: command that judges logins
inline int unixpw_system_greeter = 0;        // -unixpw_system_greeter
// Under -threads the login viewer's keys run the login on its own thread
// while the main loop watches its time-outs: these three are shared.
inline std::atomic<int> unixpw_in_progress{0};  // a login runs on the login screen
inline std::atomic<struct _rfbClientRec *> unixpw_client{nullptr};
inline int unixpw_in_rfbPE = 0;              // the login is driven from inside the pump
inline std::atomic<int> unixpw_denied{0};
// 1 while a VeNCrypt Plain viewer's login, already checked and answered in
// the protocol, is taken through the login's outcome: nothing is drawn or
// pumped for it, since the viewer never sees a login screen.
inline int unixpw_plain_login = 0;
inline int unixpw_login_viewonly = 0;
inline std::atomic<time_t> unixpw_last_try_time{0};  // the login viewer last tried (its own thread)
inline int unixpw_file_xfer_save = 0;
inline int unixpw_tightvnc_xfer_save = 0;
inline char *passwdfile = nullptr;           // -passwdfile value
inline char **passwd_list = nullptr;         // NULL-terminated; view-only from begin_viewonly on
inline int begin_viewonly = -1;
inline char *viewonly_passwd = nullptr;
inline char *users_list = nullptr;           // -users
inline char *xauth_raw_data = nullptr;       // raw X authority bytes from the display finder
inline int xauth_raw_len = 0;
// ---- display finding options ----
inline char *auth_file = nullptr;          // -auth, -xauth: XAUTHORITY file or "guess"

// ---- password options ----------------------------------------------------------------------
inline int usepw = 0;                        // -usepw

// ---- the find-or-create-display wait ------------------------------------------------------
inline int waited_for_client = 0;          // the wait returned with a viewer

// ---- the login screen's greeter offer and the kept login ----------------------------------
inline int unixpw_system_greeter_active = 0; // 0 none, 1 offered, 2 chosen with Escape
inline int keep_unixpw = 0;                  // the WAIT mode needs the login afterwards
inline char *keep_unixpw_user = nullptr;
inline char *keep_unixpw_pass = nullptr;     // as the check received it
inline char *keep_unixpw_opts = nullptr;     // the text after ':' in the typed name

// ---- the WAIT mode's relay and display step -------------------------------------------------
inline int vnc_redirect = 0;        // 1 relay to the found display's server, 2 to a given host
inline int vnc_redirect_sock = -1;  // the viewer's plain stream for the relay
inline char *xdmcp_insert = nullptr;  // login name of a session that logs in through XDMCP
inline int findcreatedisplay = 0;   // the display step ran the creating script
