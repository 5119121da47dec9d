// Server bring-up: from the consolidated settings to the main loop.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/settings_dump.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/platform.h"
#include "ssl/ssl.h"

namespace {

void init_mutexes() {
    for (pthread_mutex_t *m : {&x11Mutex, &scrollMutex, &clientMutex, &inputMutex, &pointerMutex}) {
        pthread_mutex_init(m, nullptr);
    }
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
        if (!raw_fb_str) raw_fb_str = strdup("console");
        rfbLog("Continuing without X display in -rawfb mode.\n");
    }
}

void check_listening_port(const StartupState &st) {
    if (inetd || use_openssl || !screen) return;
    if (screen->port != 0 && screen->listenSock >= 0) return;
    if (got_rfbport && got_rfbport_val == 0) return;
    if (ipv6_listen && ipv6_listen_fd >= 0) {
        rfbLog("Info: listening only on IPv6 interface.\n");
        return;
    }
    rfbLogEnable(1);
    rfbLog("Error: could not obtain listening port.\n");
    if (!got_rfbport && !got_ipv6_listen) rfbLog("If this system is IPv6-only, use the -6 option.\n");
    clean_up_exit(1);
}

void daemonize() {
    pid_t pid = fork();
    if (pid < 0) {
        rfbLogEnable(1);
        fprintf(stderr, "could not fork\n");
        perror("fork");
        clean_up_exit(1);
    }
    if (pid > 0) exit(0);
    if (setsid() < 0) {
        rfbLogEnable(1);
        fprintf(stderr, "setsid failed\n");
        perror("setsid");
        clean_up_exit(1);
    }
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    if (!logfile) dup2(fd, 2);
    if (fd > 2) close(fd);
}

}  // namespace

void startup_bring_up(StartupState &st) {
    initialize_crash_handler();
    if (verbose && !quiet) print_settings(st, stderr);
    if (!quiet) {
        rfbLog("tavelo version: %s  pid: %d\n", lastmod, (int)getpid());
    } else {
        rfbLogEnable(0);
    }
    init_mutexes();
    initialize_allowed_input();

    if (use_dpy && !strncmp(use_dpy, "WAIT:", 5)) {
        wait_for_client(&st.argc_vnc, st.argv_vnc, st.got_http && !st.got_httpdir);
    }
    settle_display_source();

    if (!st.got_desktop) {
        const char *title = choose_title(use_dpy);
        add_vnc_arg(st, "-desktop");
        add_vnc_arg(st, title);
        rfb_desktop_name = strdup(title);
    }

    XImage *fb = initialize_xdisplay_fb();
    initialize_pipeinput();
    initialize_screen(&st.argc_vnc, st.argv_vnc, fb);

    initialize_tiles();
    initialize_blackouts_and_xinerama();
    initialize_polling_images();
    initialize_signals();
    initialize_speeds();
    initialize_keyboard_and_pointer();

    check_listening_port(st);
    if (!quiet) rfbLog("screen setup finished.\n");
    set_vnc_desktop_name();

    if (st.remote_cmd || st.query_cmd) {
        do_remote_query(st.remote_cmd, st.query_cmd, st.remote_sync, query_default);
        {
            MutexLock lock(x11Mutex);
            XFlush_wr(nullptr);
        }
        if (const char *s = getenv("SLEEP")) sleep(atoi(s));
        clean_up_exit(0);
    }
    if (st.bg) daemonize();
    watch_loop();
}
