// Server bring-up: from the consolidated settings to the main loop.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/consistency.h"
#include "core/one_shot_tools.h"
#include "core/settings_dump.h"
#include "core/ssh_tunnel.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/platform.h"
#include "ssl/ssl.h"
#include "windows/windows.h"

namespace {

// Has to run before any of these locks is taken; startup_bring_up calls it ahead of all the setup
// that follows. The four mutexes in the list get default attributes, so a thread must not lock one
// it already holds. Only inputMutex is recursive and may be locked again by its holder.
void init_mutexes() {
    for (pthread_mutex_t *m : {&x11Mutex, &scrollMutex, &clientMutex, &pointerMutex}) {
        pthread_mutex_init(m, nullptr);
    }
    pthread_mutexattr_t recursive;
    pthread_mutexattr_init(&recursive);
    pthread_mutexattr_settype(&recursive, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&inputMutex, &recursive);
    pthread_mutexattr_destroy(&recursive);
}

// This build never has an X display: the attempt is made only to keep the
// messages, and the source falls back to the console.
void settle_display_source() {
    Display *d = nullptr;
    if (use_dpy && !strcmp(use_dpy, "console")) {
        // the console itself: no display attempt
    } else if (use_dpy && *use_dpy) {
        d = XOpenDisplay_wr(use_dpy);
    } else {
        const char *disp = getenv("DISPLAY");
        // An ignored $DISPLAY leaves d null, so the code below falls through to the console. With
        // subwin set the value is tried all the same.
        if (!subwin && disp && strstr(disp, "/tmp/")) {
            rfbLog("MacOSX: Ignoring $DISPLAY '%s'\n", disp);
            rfbLog("MacOSX: Use -display $DISPLAY to force it.\n");
        } else if (raw_fb_str && raw_fb_str[0] != '+') {
            rfbLog("Not opening DISPLAY in -rawfb mode (force via -rawfb +str)\n");
        } else {
            d = XOpenDisplay_wr(disp ? disp : "");
        }
    }
    if (terminal_services_daemon) exit(0);
    if (!d) {
        // Only an unset source becomes "console"; a -rawfb choice made earlier is kept.
        // console_and_reflector_hints tests this string, so it has to run after this function.
        if (!raw_fb_str) raw_fb_str = strdup("console");
        rfbLog("Continuing without X display in -rawfb mode.\n");
    }
}

// -N: the port follows the display number (":3.0" gives 5903).
void port_from_display_number(StartupState &st) {
    if (!display_N || got_rfbport) return;
    const char *name = use_dpy ? use_dpy : getenv("DISPLAY");
    if (!name || strstr(name, "cmd=")) return;
    // The last colon is the one that counts, so colons inside a host part do no harm.
    const char *colon = strrchr(name, ':');
    if (!colon) return;
    char *num = strdup(colon + 1);
    if (char *dot = strchr(num, '.')) *dot = '\0';
    int n = lenient_int(num);
    free(num);
    if (st.argc_vnc + 1 > 1023) return;
    char port[16];
    // The remainder keeps the port below 65536 and a negative result becomes 0: display 60000
    // gives 65900, which wraps to 364, and display -6000 gives -100, which becomes 0.
    snprintf(port, sizeof port, "%d", (5900 + n) % 65536 < 0 ? 0 : (5900 + n) % 65536);
    add_vnc_arg(st, "-rfbport");
    add_vnc_arg(st, port);
    got_rfbport = 1;
}

// Reads what "PROGRAM -findauth D ..." printed, at most 4096 bytes, cut
// at the last newline. False when the command could not start.
bool read_findauth(const char *env_word, const char *display, std::string *out) {
    // The display name goes to the command as one quoted word, so a name
    // with shell characters in it cannot change what runs.
    std::string quoted = "'";
    for (const char *p = display; *p; p++) {
        // A quote inside the name closes the quoted word, adds an escaped quote and opens the word
        // again: it's becomes 'it'\''s'.
        if (*p == '\'') quoted += "'\\''";
        else quoted += *p;
    }
    quoted += "'";
    std::string cmd = std::string(program_name) + " -findauth " + quoted + " -env " + env_word;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        rfbLog("-auth guess: could not run cmd '%s'\n", cmd.c_str());
        clean_up_exit(1);
    }
    // One byte more than fread may fill, so the terminator fits even when all 4096 bytes arrive.
    char buf[4097];
    size_t n = fread(buf, 1, 4096, p);
    pclose(p);
    buf[n] = '\0';
    // Without this cut the file path would end in a newline, and the test in guess_auth_file for a
    // bare "XAUTHORITY=" would not match.
    if (char *nl = strrchr(buf, '\n')) *nl = '\0';
    *out = buf;
    return true;
}

// -auth guess: asks this program's own -findauth for the cookie file.
void guess_auth_file() {
    const char *disp = use_dpy ? use_dpy : "";
    if (!program_name) {
        rfbLog("-auth guess: no program_name found.\n");
        clean_up_exit(1);
    }
    // The name goes unquoted into the shell command that read_findauth builds, where a blank would
    // split it into two words.
    if (strpbrk(program_name, " \t")) {
        rfbLog("-auth guess: whitespace in program_name '%s'\n", program_name);
        clean_up_exit(1);
    }
    if (no_external_cmds || !cmd_ok("findauth")) {
        rfbLog("-auth guess: cannot run external commands in -nocmds mode:\n");
        clean_up_exit(1);
    }
    std::string out;
    read_findauth("_D_XDM=1", disp, &out);
    std::string shown = *disp ? disp : (getenv("DISPLAY") ? getenv("DISPLAY") : "unset");
    // The second try is for root only, and is skipped when FD_XDM is already in the environment or
    // the display is a cmd=FIND request. Its output replaces that of the first try, so the tests
    // below judge whichever ran last.
    if (out.rfind("XAUTHORITY=", 0) != 0 && !getenv("FD_XDM") &&
        !(use_dpy && strstr(use_dpy, "cmd=FIND")) && (getuid() == 0 || geteuid() == 0)) {
        rfbLog("-auth guess: failed for display='%s'\n", shown.c_str());
        rfbLog("-auth guess: since we are root, retrying with FD_XDM=1\n");
        read_findauth("FD_XDM=1", disp, &out);
    }
    if (out.empty()) {
        rfbLog("-auth guess: failed for display='%s'\n", shown.c_str());
        clean_up_exit(1);
    }
    if (out.rfind("XAUTHORITY=", 0) != 0) {
        rfbLog("-auth guess: failed. '%s' for display='%s'\n", out.c_str(), shown.c_str());
        clean_up_exit(1);
    }
    // An answer with no path means the default cookie file. The variable is removed and auth_file
    // becomes null, so that settle_auth_file does not export it again.
    if (out == "XAUTHORITY=") {
        rfbLog("-auth guess: using default XAUTHORITY for display='%s'\n", shown.c_str());
        unsetenv("XAUTHORITY");
        auth_file = nullptr;
    } else {
        auth_file = strdup(out.c_str() + strlen("XAUTHORITY="));
        rfbLog("-auth guess: using '%s' for disp='%s'\n", auth_file, shown.c_str());
    }
}

void settle_auth_file() {
    if (!auth_file) return;
    if (!strcasecmp(auth_file, "guess")) guess_auth_file();
    // Tested a second time because guess_auth_file may have set auth_file to null.
    if (auth_file) set_env("XAUTHORITY", auth_file);
}

// Finding or creating the user's display waits here for the first viewer.
int wait_for_user_display(StartupState &st) {
    // use_dpy is not null here: the caller has already matched its "WAIT:" prefix. An explicit
    // -noxrandr keeps xrandr from being switched on.
    if (strstr(use_dpy, "Divoro") && !xrandr && !st.got_noxrandr) {
        if (!quiet) rfbLog("Enabling -xrandr for possible use of Divoro server.\n");
        xrandr = 1;
    }
    // Notes whether a cursor mode was set before the wait. One that first appears during the wait
    // is thrown away, which leaves console_and_reflector_hints free to choose "most".
    char *cursors_before = multiple_cursors_mode;
    int waited = wait_for_client(&st.argc_vnc, st.argv_vnc, st.got_http && !st.got_httpdir);
    if (!cursors_before && multiple_cursors_mode) {
        free(multiple_cursors_mode);
        multiple_cursors_mode = nullptr;
    }
    return waited;
}

// The console and a mirrored server report their own changes and cursor.
void console_and_reflector_hints(const StartupState &st) {
    // These are prefix tests, so a source with more text after "console" or "vnc" also counts. The
    // "console" that settle_display_source fills in is caught here too.
    if (!raw_fb_str || (strncmp(raw_fb_str, "console", 7) && strncmp(raw_fb_str, "vnc", 3))) return;
    if (!multiple_cursors_mode) multiple_cursors_mode = strdup("most");
    initialize_cursors_mode();
    use_xdamage = st.saved_use_xdamage;
    if (use_xdamage) {
        xdamage_present = 1;
        initialize_xdamage();
    }
}

void start_reflector_listener() {
    if (!rawfb_vnc_reflect_listen) return;
    rfbLog("now calling rawfb_vnc_reflect_init_client()\n");
    if (!rawfb_vnc_reflect_init_client()) {
        rfbLog("vnc_reflector failed.\n");
        clean_up_exit(1);
    }
    for (int k = 0; k < 10; k++) vnc_reflect_process_client();
}

// After a wait for a client: the popup accept form asks about that client.
void after_waited_client() {
    // free accepts null, so this also holds when there was no such buffer. Clearing the pointer
    // keeps later code from using or freeing it again.
    free(fake_fb);
    fake_fb = nullptr;
    if (use_solid_bg && client_count) solid_bg(0);
    if (accept_cmd && !strncmp(accept_cmd, "popup", 5)) {
        rfbClientPtr only = nullptr;
        int n = 0;
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        // Counts the viewers and keeps the last one seen. Both tests below end the process unless
        // n is exactly 1, so "only" is then the single waiting viewer and not null.
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            only = cl;
            n++;
        }
        rfbReleaseClientIterator(it);
        if (n > 1) {
            rfbLog("WAIT popup: too many clients\n");
            clean_up_exit(1);
        }
        if (n == 0) {
            rfbLog("WAIT popup: no clients.\n");
            clean_up_exit(1);
        }
        if (!accept_client(only)) {
            rfbLog("WAIT popup: denied.\n");
            clean_up_exit(1);
        }
        rfbLog("waited_for_client: popup accepted.\n");
        // The library does not serve a client that is on hold, so the hold is lifted only after
        // the popup has accepted the viewer.
        only->onHold = FALSE;
    }
    if (macosx_console) refresh_screen(1);
}

// A fast source halves the default pacing.
void fast_read_pacing(const StartupState &st) {
    if (speeds_read_rate_measured <= 80) return;
    // Kept because waitms may change next, while the -defer step has to know whether the two
    // settings were equal beforehand.
    int old_wait = waitms;
    if (!st.got_wait) {
        // Halved, but never below 5: 20 becomes 10, and 8 becomes 5 rather than 4.
        waitms = waitms / 2 < 5 ? 5 : waitms / 2;
        if (!quiet) rfbLog("fast read: reset -wait  ms to: %d\n", waitms);
    }
    if (!st.got_deferupdate && !st.got_defer && defer_update > 10) {
        int old_defer = defer_update;
        // Equal settings stay equal: 40 and 40 both become 20. With a wait of 30 and a defer of
        // 20, the defer becomes 10.
        defer_update = old_wait == old_defer ? waitms : 10;
        // The screen was created with the earlier value, so the library's own copy has to be
        // changed as well.
        if (screen) screen->deferUpdateTime = defer_update;
        rfbLog("fast read: reset -defer ms to: %d\n", defer_update);
    }
}

void timed_console_copy(const StartupState &st) {
    if (st.remote_cmd || st.query_cmd || !macosx_console) return;
    double t = dnow();
    copy_screen();
    double dt = dnow() - t;
    // Pixels times bits per pixel, divided by the 8000000 bits in a megabyte: 1920 x 1080 at 32
    // bits in 0.1 seconds is logged as 82.9 MB/sec. The cast makes the product a double before it
    // can overflow an int, and a zero time gives 0 instead of a division by zero.
    double rate = dt > 0 ? dpy_x * static_cast<double>(dpy_y) * bpp / (dt * 8000000.0) : 0.0;
    rfbLog("macosx_console: copied screen in %.3f sec %.1f MB/sec\n", dt, rate);
}

void check_listening_port(const StartupState &st) {
    if (inetd || use_openssl || !screen) return;
    if (screen->port != 0 && screen->listenSock >= 0) return;
    // A port explicitly given as 0 means that no listener is expected, so its absence is not an
    // error.
    if (got_rfbport && got_rfbport_val == 0) return;
    if (ipv6_listen && ipv6_listen_fd >= 0) {
        rfbLog("Info: listening only on IPv6 interface.\n");
        return;
    }
    // -q has switched logging off by now; without this the process would end with no explanation.
    rfbLogEnable(1);
    rfbLog("Error: could not obtain listening port.\n");
    if (!got_rfbport && !got_ipv6_listen) rfbLog("If this system is IPv6-only, use the -6 option.\n");
    clean_up_exit(1);
}

// Under a -loop supervisor in -bg mode, a re-run must not hold the ports the
// next run will take.
void close_listeners_for_loop() {
    if (!getenv("TAVELO_LOOP_MODE_BG")) return;
    // Takes the descriptor by reference, so that the stored value becomes -1 and later ">= 0"
    // tests see it as closed.
    auto drop = [](int &fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    };
    if (screen) {
        // Must come before the close: drop sets listenSock to -1, and a number left in allFds
        // would have select watch a closed descriptor.
        if (screen->listenSock >= 0) FD_CLR(screen->listenSock, &screen->allFds);
        drop(screen->listenSock);
        drop(screen->httpListenSock);
        mirror_http_listener();
    }
    for (int *fd : {&openssl_sock, &https_sock, &openssl_sock6, &https_sock6, &ipv6_listen_fd, &ipv6_http_fd}) {
        drop(*fd);
    }
}

void daemonize() {
    close_listeners_for_loop();
    pid_t pid = fork();
    if (pid < 0) {
        rfbLogEnable(1);
        fprintf(stderr, "could not fork\n");
        perror("fork");
        clean_up_exit(1);
    }
    if (pid > 0) exit(0);
    // The child is not a process group leader, which setsid requires. The new session cuts it off
    // from the terminal it was started on.
    if (setsid() < 0) {
        rfbLogEnable(1);
        fprintf(stderr, "setsid failed\n");
        perror("setsid");
        clean_up_exit(1);
    }
    rmflag_after_fork();
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    // With a log file, descriptor 2 is left as it is, so that error output is not sent to
    // /dev/null.
    if (!logfile) dup2(fd, 2);
    // When a standard descriptor was closed at the start, open may have returned 0, 1 or 2, and
    // closing it here would undo the redirection.
    if (fd > 2) close(fd);
}

}  // namespace

// The order of steps matters. Words for the server library must be in argv_vnc before
// initialize_screen reads it, the auth file must be settled before a display is tried, and the
// source must be settled before the framebuffer is made. Control normally ends in watch_loop, but
// a remote command or query exits first.
void startup_bring_up(StartupState &st) {
    initialize_crash_handler();
    if (!quiet) {
        if (verbose) print_settings(st, stderr);
        rfbLog("tavelo version: %s  pid: %d\n", lastmod, (int)getpid());
    } else {
        rfbLogEnable(0);
    }
    init_mutexes();
    watch_bell = 0;          // no X server to ring
    use_xkb_modtweak = 0;
    if (tightfilexfer) {
        rfbLog("rfbRegisterTightVNCFileTransferExtension: 6\n");
        rfbRegisterTightVNCFileTransferExtension();
    } else {
        rfbUnregisterTightVNCFileTransferExtension();
    }
    initialize_allowed_input();
    port_from_display_number(st);

    int waited = 0;
    bool lurked = false;
    if (users_list && strstr(users_list, "lurk=")) {
        if (use_dpy) rfbLog("warning: -display does not make sense in \"lurk=\" mode...\n");
        if (auth_file && strcasecmp(auth_file, "guess")) set_env("XAUTHORITY", auth_file);
        lurk_loop(users_list);
        lurked = true;
    } else if (use_dpy && !strncmp(use_dpy, "WAIT:", 5)) {
        waited = wait_for_user_display(st);
    }
    waited_for_client = waited;
    // Puts XAUTHORITY in the environment before settle_display_source tries to open a display. In
    // lurk mode an explicit file was exported above, and "guess" is not resolved.
    if (!lurked) settle_auth_file();
    settle_display_source();
    last_open_xdisplay = time(nullptr);
    console_and_reflector_hints(st);

    if (!st.got_desktop) {
        const char *title = choose_title(use_dpy);
        add_vnc_arg(st, "-desktop");
        add_vnc_arg(st, title);
        rfb_desktop_name = strdup(title);
    }

    XImage *fb = initialize_xdisplay_fb();
    initialize_pipeinput();
    initialize_screen(&st.argc_vnc, st.argv_vnc, fb);
    start_reflector_listener();

    if (waited) {
        after_waited_client();
    } else {
        // Skipped after a wait, where wait_for_client was already handed the same http choice. The
        // tunnel needs screen->port, so it cannot start before initialize_screen.
        if (st.got_http && !st.got_httpdir && check_httpdir()) http_connections(1);
        if (ssh_str && screen) ssh_remote_tunnel(ssh_str, screen->port);
    }

    initialize_tiles();
    initialize_blackouts_and_xinerama();
    initialize_polling_images();
    initialize_signals();
    initialize_speeds();
    fast_read_pacing(st);
    initialize_keyboard_and_pointer();
    if (inetd && use_openssl && !waited) accept_openssl(1, -1);

    check_listening_port(st);
    timed_console_copy(st);
    if (!quiet) {
        rfbLog("screen setup finished.\n");
        if (running_without_password(st)) {
            rfbLog("\n");
            rfbLog("WARNING: You are running tavelo WITHOUT a password.  See\n");
            rfbLog("WARNING: the warning message printed above for more info.\n");
        }
    }
    set_vnc_desktop_name();
    if (ncache_beta_tester && (ncache || st.ncache_beta_kept)) ncache_beta_tester_message();

    if (st.remote_cmd || st.query_cmd) {
        // One-shot use: the request is sent, the output flushed and the process ends with status
        // 0, without going to the background or serving viewers.
        do_remote_query(st.remote_cmd, st.query_cmd, st.remote_sync, query_default);
        {
            // The inner block releases x11Mutex before the optional sleep and the exit.
            MutexLock lock(x11Mutex);
            XFlush_wr(nullptr);
        }
        if (const char *s = getenv("SLEEP")) sleep(atoi(s));
        clean_up_exit(0);
    }
    // Forking only after all the setup means that a startup failure still reaches the caller's
    // terminal and exit status.
    if (st.bg) daemonize();
    watch_loop();
}
