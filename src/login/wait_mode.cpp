// The -display WAIT mode: serve a blank stand-by screen, wait for a viewer
// (and its Unix login), then decide what to serve: the display the WAIT
// value names, what the display step finds or creates for the user, or a
// relay to another VNC server.

#include "login/login.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "control/settings.h"
#include "core/settings.h"
#include "core/ssh_tunnel.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "input/settings.h"
#include "login/sessions.h"
#include "ssl/ssl.h"
#include "windows/settings.h"

namespace {

// Pixel layout for the stand-by image. The depth counts colour bits and may be smaller than the
// bits per pixel: 32 bpp gives depth 24.
struct Masks {
    int depth;
    unsigned long red, green, blue;
};

// Depth and colour masks of the stand-by screen by its bits per pixel.
Masks standby_masks(int bpp) {
    static const struct {
        int min_bpp;
        Masks m;
    } rows[] = {
        {24, {24, 0xff0000, 0x00ff00, 0x0000ff}},
        {16, {16, 0x003f, 0x07c0, 0xf800}},
        {2, {8, 0x07, 0x38, 0xc0}},
        {0, {1, 0x1, 0x1, 0x1}},
    };
    // The rows run from the largest min_bpp down and the first match wins, so their order matters:
    // 32 picks the 24 row, 16 its own, 8 the 3-3-2 row and 1 the last.
    for (const auto &r : rows) {
        if (bpp >= r.min_bpp) return r.m;
    }
    // Reached only for a negative bpp, because the last row accepts 0 and up.
    return rows[3].m;
}

// The stand-by image lives for the whole process: the screen keeps
// pointing at it until start-up replaces it with the found source.
XImage *standby_image(int w, int h, int b) {
    static XImage img;
    free(fake_fb);
    // A pixel under 8 bits still takes a whole byte, so 640 pixels need 640 bytes at 4 bpp and
    // 1280 at 16 bpp. The casts come first so that the product is computed in size_t.
    size_t bpl = static_cast<size_t>(w) * static_cast<size_t>(b < 8 ? 8 : b) / 8;
    // calloc rather than malloc, because the zero bytes are what makes the screen blank.
    fake_fb = static_cast<char *>(calloc(static_cast<size_t>(h), bpl));
    if (!fake_fb) {
        rfbLog("wait_for_client: could not allocate the stand-by screen.\n");
        clean_up_exit(1);
    }
    Masks m = standby_masks(b);
    img = XImage();
    img.width = w;
    img.height = h;
    img.format = 2;   // ZPixmap
    img.data = fake_fb;
    img.bitmap_unit = -1;
    img.bits_per_pixel = b;
    img.bytes_per_line = static_cast<int>(bpl);
    img.depth = m.depth;
    img.red_mask = m.red;
    img.green_mask = m.green;
    img.blue_mask = m.blue;
    // The global geometry must agree with the image before initialize_screen is called with it.
    dpy_x = wdpy_x = w;
    dpy_y = wdpy_y = h;
    off_x = off_y = 0;
    depth = m.depth;
    return &img;
}

[[noreturn]] void end_with(int status, const char *msg) {
    if (msg) rfbLog("%s", msg);
    clean_up_exit(status);
}

// Writes the display-finding script to a private file and runs it here
// (-finddpy, -listdpy, -findauth).
[[noreturn]] void run_find_here() {
    // A writable array, because mkstemp puts the real name over the X characters. The file it
    // creates is readable and writable by its owner only.
    char path[] = "/tmp/fd.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        rfbLogPerror("mkstemp");
        exit(1);
    }
    size_t len = strlen(find_display);
    // A short write counts as a failure, so a truncated script is never run.
    bool ok = write(fd, find_display, len) == static_cast<ssize_t>(len);
    close(fd);
    if (!ok) {
        unlink(path);
        exit(1);
    }
    set_env("FINDDISPLAY_run", "1");
    // The script writes to the same stdout and stderr, so text still buffered here has to go out
    // first to keep the order.
    fflush(stdout);
    fflush(stderr);
    // Placed after the script's path, -n is an argument to the script and not the shell's own
    // no-execute option.
    std::string cmd = std::string("/bin/sh ") + path + " -n";
    int st = system(cmd.c_str());
    // A failed -findauth run gets one second try with FD_XDM=1, but only as root and only if
    // FD_XDM was not already in the environment.
    if (WIFEXITED(st) && WEXITSTATUS(st) != 0 && got_findauth && !getenv("FD_XDM") &&
        (getuid() == 0 || geteuid() == 0)) {
        set_env("FD_XDM", "1");
        system(cmd.c_str());
    }
    // Removed only now, because the second try runs the same file.
    unlink(path);
    exit(0);
}

// Looks at the command before anything is set up; returns what runs later.
std::string setup_cmd(const std::string &cmd, std::string *host, int *port) {
    if (getenv("WAIT_FOR_CLIENT_DB")) fprintf(stderr, "cmd: %s\n", cmd.c_str());
    // Checked before the command is classified, so even the print forms are refused when external
    // commands are off.
    if (no_external_cmds || !cmd_ok("WAIT")) {
        rfbLog("wait_for_client external cmds not allowed: %s\n", use_dpy);
        clean_up_exit(1);
    }
    WaitCmd c = classify_wait_cmd(cmd);
    // Only RedirectTo and Later leave the switch. The other cases depend on clean_up_exit or
    // run_find_here not returning, or they would fall into the next case.
    switch (c.kind) {
    case WaitCmdKind::PrintFind:
        fputs(find_display, stdout);
        fflush(stdout);
        clean_up_exit(0);
    case WaitCmdKind::PrintCreate:
        fputs(create_display, stdout);
        fflush(stdout);
        clean_up_exit(0);
    case WaitCmdKind::RunFind:
        run_find_here();
    case WaitCmdKind::RedirectTooLong:
        rfbLog("wait_for_client string too long: %s\n", cmd.c_str());
        clean_up_exit(1);
    case WaitCmdKind::RedirectBad:
        rfbLog("wait_for_client bad string: %s\n", cmd.c_str());
        clean_up_exit(1);
    case WaitCmdKind::RedirectTo:
        rfbLog("wait_for_client: vnc_redirect: %s:%d\n", c.host.c_str(), c.port);
        break;
    case WaitCmdKind::Later:
        break;
    }
    // 0 means no relay, 1 a relay to the display found later, and 2 a relay to the host and port
    // given in the command itself.
    vnc_redirect = c.vnc_redirect;
    *host = c.host;
    *port = c.port;
    return cmd;
}

// Tells only that the library's client list is not empty; the viewer may still be in its handshake
// or login.
bool viewer_connected() {
    return screen && screen->clientHead != nullptr;
}

// One turn of the event loop (with -threads the library runs its own).
void pump_once() {
    if (use_threads) {
        usleep(10 * 1000);
    } else {
        rfbPE(-1);
    }
}

// The flag is raised just around this one rfbPE call, so other code can tell that events are being
// handled on behalf of the login. With threads the library's loop does the work and the caller's
// sleep sets the pace.
void pump_for_login() {
    if (use_threads) return;
    unixpw_in_rfbPE = 1;
    rfbPE(-1);
    unixpw_in_rfbPE = 0;
}

// A client on hold is not read from by the library, so the login could not go on without this.
// Calling it again is harmless: it acts and logs only while the hold is set.
void release_login_viewer(const char *msg) {
    if (unixpw_client && unixpw_client.load()->onHold) {
        rfbLog("%s", msg);
        unixpw_client.load()->onHold = FALSE;
    }
}

// Returns once a viewer is connected.
void loop_for_connect(int did_connect) {
    time_t start = time(nullptr);
    // The sign is dropped, so -30 and 30 both allow 30 seconds, and 0 waits without limit.
    int timeout = first_conn_timeout < 0 ? -first_conn_timeout : first_conn_timeout;
    bool first = true;
    for (;;) {
        if (timeout && time(nullptr) > start + timeout) {
            rfbLog("no client connect after %d seconds.\n", timeout);
            // Setting the flag is enough, since the next check turns it into an exit with status
            // 0.
            shut_down = 1;
        }
        if (shut_down) clean_up_exit(0);
        // The first turn goes straight to the viewer check if a viewer may already be there: a
        // reverse connection was tried, inetd passed a socket, or the client list is not empty.
        // Later turns pump events as usual.
        bool skip = first && (did_connect || inetd || viewer_connected());
        first = false;
        if (!skip) {
            if ((use_openssl || use_stunnel) && !inetd) {
                // Encrypted connections come in through sockets of their own, so they are polled
                // here beside the library's events. With stunnel that is done only when enc_str is
                // "none".
                if (!use_stunnel || (enc_str && !strcmp(enc_str, "none"))) {
                    check_openssl();
                    check_https();
                }
                pump_once();
                if (viewer_connected()) {
                    // With unixpw a viewer must already be in the login at this point. Otherwise
                    // the program ends rather than serve it, except where the plain login of
                    // VeNCrypt is enabled.
                    if (unixpw && !unixpw_in_progress && !vencrypt_enable_plain_login) {
                        end_with(1, "unixpw but no unixpw_in_progress\n");
                    }
                    release_login_viewer("taking unixpw_client off hold\n");
                    // At most ten turns of 20 ms, about 200 ms plus event time, move the new
                    // viewer along before the outer loop looks again.
                    for (int k = 0; k < 10 && viewer_connected(); k++) {
                        if (shut_down) clean_up_exit(0);
                        usleep(20 * 1000);
                        if (unixpw) {
                            pump_for_login();
                            if (!unixpw_in_progress) break;
                        } else if (!use_threads) {
                            rfbPE(-1);
                        }
                    }
                }
            } else if (use_openssl && inetd) {
                check_openssl();
                pump_once();
            } else {
                pump_once();
            }
        }
        if (viewer_connected()) {
            rfbLog("wait_for_client: got client\n");
            return;
        }
        usleep(100 * 1000);
    }
}

// Waits for the viewer's login on the login screen to end.
void login_loop(const std::string &cmd, char **saved_users) {
    if (cmd.rfind("FINDCREATEDISPLAY", 0) == 0 && users_list && !strncmp(users_list, "unixpw=", 7)) {
        // The switch to the user waits until the user's display exists.
        *saved_users = users_list;
        // The pointer itself moves to the caller, which hands it to do_run_cmd; no copy is made.
        users_list = nullptr;
    }
    if (!unixpw_in_progress) {
        if (vencrypt_enable_plain_login) return;
        end_with(1, "unixpw but no unixpw_in_progress\n");
    }
    release_login_viewer("taking unixpw_client off hold.\n");
    for (;;) {
        if (shut_down) clean_up_exit(0);
        // Events are pumped before the state is tested, because it is the viewer's typing that
        // brings the login to an end.
        pump_for_login();
        if (!unixpw_in_progress) break;
        // The waiting viewer keeps receiving updates.
        mark_rect_as_modified(0, 0, 1, 1, 1);
        // The 45 seconds count from unixpw_last_try_time, not from the moment the viewer
        // connected.
        if (time(nullptr) > unixpw_last_try_time + 45) {
            rfbLog("unixpw_deny: timed out waiting for reply.\n");
            unixpw_deny();
        }
        usleep(20 * 1000);
    }
    rfbLog("wait_for_client: unixpw finished.\n");
}

// HTTPONCE: one HTTP request (the Java viewer) and the end.
[[noreturn]] void handle_one_http_request() {
    rfbLog("handle_one_http_request: begin.\n");
    if (inetd || screen->httpPort == 0) {
        // Any free port from 5800 to 5860 will do, and 0 means none was free. In inetd mode the
        // port is only reached by the child process below.
        int port = find_free_port(5800, 5860);
        if (!port) end_with(1, "handle_one_http_request: no http port.\n");
        screen->httpPort = port;
    }
    // With autoPort off and port 0 the library opens no VNC listener, leaving just the HTTP one.
    screen->autoPort = FALSE;
    screen->port = 0;
    http_connections(1);
    rfbInitServer(screen);
    if (!inetd) {
        bool opened = false;
        for (;;) {
            rfbHttpCheckFds(screen);
            // The request is over once the HTTP socket has been seen open and is then closed.
            // Without this flag the loop would end before the first connection, when the socket is
            // also below 0.
            if (screen->httpSock >= 0) opened = true;
            if (opened && screen->httpSock < 0) break;
            if (!screen->httpDir || screen->httpListenSock < 0) break;
            usleep(10 * 1000);
        }
    } else {
        if (screen->inetdSock < 0) end_with(1, "handle_one_http_request: inetdSock not set up.\n");
        // The inetd socket is already connected, so the library's HTTP listener cannot accept it.
        // A child connects to that listener over loopback and copies bytes between the two, while
        // the parent answers the request.
        pid_t pid = fork();
        if (pid < 0) end_with(1, "handle_one_http_request: could not fork.\n");
        if (pid == 0) {
            int s = connect_tcp("127.0.0.1", screen->httpPort);
            if (s < 0) exit(1);
            raw_xfer(s, screen->inetdSock, screen->inetdSock);
            exit(0);
        }
        for (;;) {
            rfbHttpCheckFds(screen);
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            // waitpid gives 0 while the child still runs. The loop ends when it has exited, with
            // either status, or when there is no child left to wait for.
            if (r < 0 || (r == pid && WIFEXITED(st))) break;
            usleep(10 * 1000);
        }
    }
    rfbLog("handle_one_http_request: finished.\n");
    clean_up_exit(0);
}

void announce_waiting() {
    if (remote_direct) return;
    if (!inetd) {
        do_mention_java_urls();
        do_announce_http();
    }
    if (!use_openssl) {
        announce(screen->port, 0, listen_str);
        fprintf(stdout, "PORT=%d\n", screen->port);
    } else {
        fprintf(stdout, "PORT=%d\n", screen->port);
        // Without a separate stunnel port both lines name the same port.
        fprintf(stdout, "SSLPORT=%d\n", stunnel_port ? stunnel_port : screen->port);
    }
    // Stdout may be a pipe, where the lines would otherwise sit in the buffer while the program
    // waits for a viewer.
    fflush(stdout);
    if (inetd && !use_openssl && avahi) {
        char *host = this_host();
        avahi_initialise();
        avahi_advertise(rfb_desktop_name ? rfb_desktop_name : use_dpy, host ? host : "", screen->port);
        free(host);
    }
}

void wait_in_background() {
    pid_t pid = fork();
    if (pid < 0) {
        rfbLog("could not fork\n");
        rfbLogPerror("fork");
        clean_up_exit(1);
    }
    // The parent leaves after the ports were announced, so whoever started the program has them by
    // the time it returns.
    if (pid > 0) exit(0);
    // setsid fails for a process group leader, which a freshly forked child is not.
    if (setsid() < 0) {
        rfbLog("setsid failed\n");
        rfbLogPerror("setsid");
        clean_up_exit(1);
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    // Standard error is left alone when a log file is in use.
    if (!logfile) dup2(fd, 2);
    // The descriptor may itself be 0, 1 or 2 if one of those was closed, and then it has to stay
    // open.
    if (fd > 2) close(fd);
}

// A reverse connection (-connect) to the first host of the list.
int connect_first_host() {
    if (!client_connect) return 0;
    int made = 0;
    std::string list = client_connect;
    std::string first = list, rest;
    size_t comma = list.find(',');
    // "a:1,b:2" gives "a:1" to connect to now and "b:2" as the rest.
    if (comma != std::string::npos) {
        first = list.substr(0, comma);
        rest = list.substr(comma + 1);
    }
    if (inetd) {
        rfbLog("wait_for_client: -connect disallowed in inetd mode: %s\n", client_connect);
    } else if (viewer_connected()) {
        rfbLog("wait_for_client: -connect disallowed: client exists: %s\n", client_connect);
    } else if (strchr(client_connect, '=')) {
        rfbLog("wait_for_client: invalid -connect string: %s\n", client_connect);
    } else {
        if (comma != std::string::npos) {
            rfbLog("wait_for_client: only using first connect host in: %s\n", client_connect);
        }
        rfbLog("wait_for_client: reverse_connect(%s)\n", first.c_str());
        reverse_connect(first.c_str());
        // Means that a connection was tried, not that it succeeded; loop_for_connect uses it just
        // to skip its first pump.
        made = 1;
    }
    // The first host is taken off the list in every case, and a list of one becomes null.
    client_connect = rest.empty() ? nullptr : strdup(rest.c_str());
    return made;
}

}  // namespace

// Returns 1 when use_dpy is ready for normal start-up, and 0 when it is not a WAIT value or
// do_run_cmd reports failure. A relay never returns: the process ends with it. The screen must
// exist before a viewer can connect, and the login comes before the command that depends on the
// user.
int wait_for_client(int *argc, char **argv, int http) {
    vnc_redirect = 0;
    if (!use_dpy || strncmp(use_dpy, "WAIT:", 5)) return 0;

    bool debug = getenv("WAIT_FOR_CLIENT_DB") != nullptr;
    bool desktop_given = false;
    for (int k = 0; argv && k < *argc; k++) {
        if (debug) fprintf(stderr, "args %d %s\n", k, argv[k]);
        if (argv[k] && !strcmp(argv[k], "-desktop")) desktop_given = true;
    }
    if (!quiet && !strstr(use_dpy, "FINDDISPLAY-run")) {
        rfbLog("\n");
        rfbLog("wait_for_client: %s\n", use_dpy);
        rfbLog("\n");
    }

    xdmcp_insert = nullptr;
    WaitSpec spec = parse_wait_spec(use_dpy);
    int w = spec.width, h = spec.height, b = spec.bpp;
    if (spec.size_given) {
        rfbLog("wait_for_client set: w=%d h=%d\n", w, h);
    } else if (pad_geometry) {
        bool once = false;
        // Used only when the WAIT value gave no usable size. "once:800x600" sets 800 by 600, keeps
        // the bpp and clears pad_geometry so that it is not applied again.
        if (parse_pad_geometry(pad_geometry, &w, &h, &b, &once) && once) pad_geometry = nullptr;
    }
    std::string cmd, redirect_host = "localhost";
    int redirect_port_spec = -1;
    // Runs before the screen is made, since many commands finish or are refused right here.
    if (spec.has_cmd) cmd = setup_cmd(spec.cmd, &redirect_host, &redirect_port_spec);

    XImage *img = standby_image(w, h, b);

    if (!desktop_given && argv) {
        std::string title = choose_title(spec.has_cmd ? ":0" : spec.display.c_str());
        if (spec.has_cmd) {
            size_t at = title.find(":0");
            if (at != std::string::npos) title.resize(at);
        }
        // The caller's argv must have room for the added entries. With argc at 1021 they go to
        // slots 1021 and 1022; from 1022 on only rfb_desktop_name carries the title.
        if (*argc + 2 < 1024) {
            argv[(*argc)++] = strdup("-desktop");
            argv[(*argc)++] = strdup(title.c_str());
        }
        rfb_desktop_name = strdup(title.c_str());
    }

    int saved_ncache = ncache;
    ncache = 0;   // no client-side cache on the stand-by screen
    initialize_allowed_input();
    if (!multiple_cursors_mode) multiple_cursors_mode = strdup("default");
    initialize_cursors_mode();
    initialize_screen(argc, argv, img);

    // A missing listener is an error only where one was expected: not under inetd or TLS, and not
    // when port 0 was asked for.
    if (!inetd && !use_openssl && (!screen->port || screen->listenSock < 0) &&
        (!got_rfbport || got_rfbport_val != 0)) {
        if (ipv6_listen_fd >= 0) {
            rfbLog("Info: listening on IPv6 interface only.  (wait for client)\n");
        } else {
            // Logging is switched on so that the reason for the exit is seen even in a quiet run.
            rfbLogEnable(1);
            rfbLog("Error: could not obtain listening port.  (wait for client)\n");
            if (!got_rfbport && !got_ipv6_listen) rfbLog("If this system is IPv6-only, use the -6 option.\n");
            clean_up_exit(1);
        }
    }
    initialize_signals();
    if (ssh_str) ssh_remote_tunnel(ssh_str, screen->port);

    if (cmd == "HTTPONCE") handle_one_http_request();
    if (http && check_httpdir()) http_connections(1);
    if (spec.has_cmd && unixpw) keep_unixpw = 1;

    announce_waiting();
    // Has to stay ahead of rfbRunEventLoop, because a thread started before the fork would not
    // exist in the child.
    if (getenv("WAITBG")) wait_in_background();

    char *saved_users = nullptr;
    char early[1];
    int early_n = 0;
    // For a relay the library must not begin its own session with the viewer, so the event loop
    // and the login are both left out.
    if (!vnc_redirect) {
        if (use_threads && !started_rfbRunEventLoop) {
            started_rfbRunEventLoop = 1;
            rfbRunEventLoop(screen, -1, TRUE);
        }
        if (inetd && use_openssl) accept_openssl(OPENSSL_INETD, -1);
        int did_connect = connect_first_host();
        loop_for_connect(did_connect);
        if (unixpw) {
            login_loop(cmd, &saved_users);
        } else if (spec.has_cmd && !use_threads) {
            // Moves the handshake along before do_run_cmd, during which nothing in this function
            // pumps events.
            progress_client();
        }
    } else {
        vnc_redirect_loop(early, &early_n);
    }

    // With a target given in the command there is no display to find.
    if (vnc_redirect != 2) {
        if (!spec.has_cmd) {
            use_dpy = strdup(spec.display.c_str());
        } else if (!do_run_cmd(cmd.c_str(), saved_users, debug)) {
            return 0;
        }
    }

    ncache = saved_ncache;
    if (unixpw && keep_unixpw_opts && *keep_unixpw_opts) user_supplied_opts(keep_unixpw_opts);

    if (vnc_redirect) {
        std::string host = redirect_host;
        int port;
        if (vnc_redirect == 2) {
            // The host stays the one from the command; a port value of 5 becomes 5905.
            port = vnc_redirect_port(redirect_port_spec);
        } else {
            // The relay goes to the server of the display just found, so ":3" leads to port 5903
            // on this machine.
            port = display_vnc_port(use_dpy);
            if (port < 0) {
                rfbLog("wait_for_client: can't find number in X display: %s\n", use_dpy);
                clean_up_exit(1);
            }
            host = "localhost";
        }
        do_vnc_redirect(host, port, early_n, early);
        clean_up_exit(0);
    }
    return 1;
}

// latest_client may point to a viewer that has left, so it is only compared with the live list
// here and never dereferenced. Callers should use the returned pointer instead of the global.
rfbClientPtr newest_viewer_still_here() {
    if (!screen || !latest_client) return nullptr;
    rfbClientPtr found = nullptr;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        if (cl == latest_client) found = cl;
    }
    rfbReleaseClientIterator(it);
    return found;
}

// Runs the event loop until the newest viewer has got past the protocol version step. It is
// bounded at 15 passes of up to 11 calls, 165 in all, and then gives up with no more than a log
// line.
void progress_client() {
    bool dbg = getenv("PROGRESS_CLIENT_DBG") != nullptr;
    double start = dnow();
    if (dbg) rfbLog("progress_client: begin\n");
    int pass = 0, inner = 0;
    bool progressed = false;
    for (pass = 0; pass < 15 && !progressed; pass++) {
        if (newest_viewer_still_here()) {
            for (inner = 0; inner < 10; inner++) {
                // Looked up afresh on each turn, because the rfbCFD call before it may have
                // dropped the viewer.
                rfbClientPtr cl = newest_viewer_still_here();
                if (!cl) break;
                if (cl->state != rfbClientRec::RFB_PROTOCOL_VERSION) {
                    progressed = true;
                    break;
                }
                if (dbg) rfbLog("progress_client: calling-1 rfbCFD(1) %.6f\n", dnow() - start);
                rfbCFD(1);
            }
        }
        if (progressed) break;
        if (dbg) rfbLog("progress_client: calling-2 rfbCFD(1) %.6f\n", dnow() - start);
        rfbCFD(1);
    }
    if (!quiet) {
        rfbLog("client progressed=%d in %d/%d %.6f s\n", progressed ? 1 : 0, pass, inner, dnow() - start);
    }
}
