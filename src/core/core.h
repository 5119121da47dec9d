// Public surface of the program core: time and string utilities, the event
// pumps, the orderly exit and signal handling, the main loop and start-up.
#pragma once

#include <rfb/rfb.h>

#include "core/settings.h"

// ---- time ---------------------------------------------------------------------------
double dtime(double *t);     // now - *t (or now when *t is 0); *t = now
double dtime0(double *t);    // *t = 0, then dtime: returns now, leaves now in *t
double dnow();               // seconds since the epoch, microsecond resolution
double dnowx();              // dnow() - tavelo_start
double rnow();               // fractional part of dnow(), 0..1
double rfac();               // pseudo-random number in 0..1 (seeded once)
void usleep_select(long usec);  // select() sleep through _mysleep
// Writes all n bytes to fd, going on after interrupted writes; false when
// a write fails (the descriptor's peer is gone, or it takes no more).
bool write_all(int fd, const char *p, size_t n);

// ---- event pumps: the only way anything lets LibVNCServer work ------------------------
int rfbPE(long usec);        // input and pending updates; 1 when something was handled
void rfbCFD(long usec);      // input only
// Waits up to usec for a connection or viewer bytes on the server's sockets
// without reading them; 1 when something is ready, 0 after the full wait.
int wait_for_viewer_input(long usec);
// True for a moment after a wait that watched every descriptor the main
// loop serves and saw nothing: a zero-time look would find nothing either.
bool nothing_arrived_just_now();
// Milliseconds until a viewer's deferred update may be sent: 0 when a pump
// call is due now, -1 when no update waits.
int ms_until_deferred_update();
// Whether an update to the viewer would carry anything now: a change in the
// area it asked for, or a cursor, size or copy it is owed.
bool update_would_send(rfbClientPtr cl);
// The main loop's poll answers every update request received so far.
void note_requests_polled_for();
// Whether a viewer has asked for an update since the last poll while no
// update waits to go out, so that a poll now is what can answer it. Says
// so once for the requests received so far.
bool take_request_awaiting_poll();
void check_allinput_rate();
void do_allinput(long usec);

// ---- strings and lists ---------------------------------------------------------------
char **create_str_list(const char *s);
int match_str_list(const char *s, char **list);
int parse_geom(const char *s, int *w, int *h, int *x, int *y, int W, int H);
void lowercase(char *s);
void uppercase(char *s);
char *lblanks(char *s);
void strzero(char *s);
int is_decimal(const char *s);
int scan_hexdec(const char *s, unsigned long *n);
char *bitprint(int v, int nbits);

// ---- environment and identity (results are heap copies the caller owns) -------------
void set_env(const char *name, const char *value);
char *get_user_name();
char *get_home_dir();
char *get_shell();
char *this_host();

// ---- geometry and title ----------------------------------------------------------------
double rect_overlap(int x1, int y1, int x2, int y2, int X1, int Y1, int X2, int Y2);
char *choose_title(const char *display);

// ---- numbers --------------------------------------------------------------------------
int nfix(int i, int n);
int nmin(int a, int b);
int nmax(int a, int b);
int nabs(int i);
double dabs(double d);

// ---- lenient number reading of option values ---------------------------------------------
int lenient_int(const char *s);        // sign and leading digits; 0 when none
double lenient_double(const char *s);  // longest leading decimal number; 0.0 when none

// ---- orderly exit, signals, crash shell --------------------------------------------------
[[noreturn]] void clean_up_exit(int status);
void interrupted(int sig);
void initialize_signals();
void ignore_sigs(const char *list);
int known_sigpipe_mode(const char *s);
void unset_signals();
void close_exec_fds();
void clean_shm(int fast);
void clean_icon_mode();
void initialize_crash_handler();
void crash_shell();
void crash_shell_help();
// A fatal signal other than SIGINT is recorded by the handler and finished
// here, on the main thread, where the clean-up may safely run.
void check_pending_signal();
// Whether such a signal waits to be finished.
bool fatal_signal_pending();
const char *xerror_string(int code, bool have_event);

// ---- main loop and start-up ------------------------------------------------------------
[[noreturn]] void watch_loop();
int tavelo_main(int argc, char **argv);
[[noreturn]] void appshare_main(int argc, char **argv);

// Holds a pthread mutex for the lifetime of a scope.
class MutexLock {
public:
    explicit MutexLock(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~MutexLock() { pthread_mutex_unlock(&m_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;
private:
    pthread_mutex_t &m_;
};
