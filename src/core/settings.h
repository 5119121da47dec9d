// Global settings and run-time state of the program core.
//
// Every option of the core has exactly one global here, initialised to its
// built-in default, so that the option table, the settings dump and remote
// control all refer to the same variable.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <atomic>
#include <csignal>

// ---- identity and start-up -------------------------------------------------
inline double tavelo_start = 0.0;      // time of start, seconds since epoch
inline double tavelo_current = 0.0;    // time stamp of the current main-loop turn
inline int started_as_root = 0;        // 0 no, 1 root, 2 root and switched by -users =NAME
inline char **user2group = nullptr;    // USER.GROUP entries for switch_user
inline char *program_name = nullptr;   // argv[0], or -prog
inline pid_t program_pid = 0;
inline char *program_cmdline = nullptr;
inline char *solid_default = const_cast<char *>("cyan4");
inline struct utsname UT {};

// ---- merged argument list ------------------------------------------------------
inline constexpr int ARGV2_SLOTS = 1024;
inline char **argv2 = nullptr;
inline int argc2 = 0;
inline char *rc_rcfile = nullptr;      // rc file in use, "" when none
inline int rc_rcfile_default = 0;      // the rc file is ~/.tavelorc
inline int rc_norc = 0;                // -norc or -QD seen on the command line
inline int got_norc = 0;               // -norc seen on the command line

// ---- logging and debugging --------------------------------------------------------
inline int quiet = 0;                  // -q, -quiet
inline int verbose = 0;                // -v, -verbose
inline char *logfile = nullptr;        // -o, -logfile
inline int logfile_append = 0;         // -oa, -logappend
inline int debug_tiles = 0;
inline int debug_scroll = 0;
inline int debug_wireframe = 0;
inline int debug_grabs = 0;
inline int debug_xevents = 0;         // set by remote control only
inline int hack_val = 0;              // a spare tuning value, set by remote control only

// ---- main loop pacing ----------------------------------------------------------------
inline int waitms = 20;                // -wait
inline double wait_ui = 2.0;           // -wait_ui
inline int wait_bog = 1;               // -nowait_bog clears
inline int defer_update = 20;          // -defer, -deferupdate
inline int set_defer = 1;              // -setdefer
inline int extra_fbur = 1;             // -extra_fbur
inline int first_conn_timeout = 0;     // -timeout
inline int use_threads = 0;            // -threads
inline int started_rfbRunEventLoop = 0;
inline int all_input = 0;              // -allinput
inline int handle_events_eagerly = 0;  // -input_eagerly

// ---- shut-down ------------------------------------------------------------------------
// Set from the signal handler, which runs on whichever thread the signal
// reaches (a viewer's under -threads): lock-free atomics, safe in a handler
// and between threads alike.
inline std::atomic<int> shut_down{0};  // set by SIGINT, -timeout, remote "stop"
inline std::atomic<int> exit_flag{0};  // an exit has begun; counts later signals
inline std::atomic<int> exit_sig{0};   // last signal received
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");
inline int crash_debug = 0;                  // -dbg
inline char *crash_stack_command1 = nullptr;
inline char *crash_stack_command2 = nullptr;
inline char *crash_debug_command = nullptr;
inline char *sigpipe = nullptr;              // -sigpipe, -sig
inline pid_t ssh_pid = 0;                    // the -ssh tunnel process

// ---- run-time flags read across subsystems ------------------------------------------------
inline int inetd = 0;                  // -inetd
inline int got_findauth = 0;           // -findauth
inline int auto_port = 0;              // -autoport
inline int launch_gui = 0;             // -gui
inline int more_safe = 0;              // -safer
inline int got_ultrafilexfer = 0;      // -ultrafilexfer
inline int terminal_services_daemon_set = 0;
inline char *terminal_services_daemon = nullptr;  // -tsd
inline int tightfilexfer = 0;          // -tightfilexfer

// ---- shared sleep value and locks -----------------------------------------------------
// Every sub-second sleep hands this to select().
inline struct timeval _mysleep {};
inline pthread_mutex_t x11Mutex = PTHREAD_MUTEX_INITIALIZER;     // every screen read
inline pthread_mutex_t scrollMutex = PTHREAD_MUTEX_INITIALIZER;
inline pthread_mutex_t clientMutex = PTHREAD_MUTEX_INITIALIZER;  // new_client, client_gone
// Key and pointer delivery. Recursive: a framebuffer rebuild holds it and
// sets up the input target again, which takes it as well.
inline pthread_mutex_t inputMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
inline pthread_mutex_t pointerMutex = PTHREAD_MUTEX_INITIALIZER; // always inside inputMutex

// ---- version ----------------------------------------------------------------------------
inline const char *lastmod = "0.1 lastmod: 2026-12-18";

// ---- per-turn state of the main loop -----------------------------------------------------
inline int urgent_update = 0;          // this turn skips housekeeping and the sleep
// ---- ssh tunnel option ----
inline char *ssh_str = nullptr;        // -ssh USER@HOST:DISPLAY

// ---- pacing and process options seen on the command line ---------------------------------
inline int got_waitms = 0;             // -wait given: the fast-read test keeps it
inline int got_defer = 0;              // -defer given
inline int got_deferupdate = 0;        // -deferupdate given: not added for the server library
inline int opts_bg = 0;                // -bg, -background
inline char *tag_str = nullptr;        // -tag: only marks the command line
