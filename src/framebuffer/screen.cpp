// Creation of the LibVNCServer screen, its framebuffers and its listeners,
// and the rebuild when the source changes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/fb_modes.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/overlay_power.h"
#include "input/cursor.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/platform.h"
#include "platform/settings.h"
#include "platform/x11_layer.h"
#include "ssl/settings.h"
#include "ssl/ssl.h"
#include "windows/settings.h"
#include "windows/windows.h"

namespace {

// Builds what viewers are served: it sizes and allocates the buffers, describes their pixel format
// to LibVNCServer, and on the first run installs the client hooks and opens the listeners.
// initialize_screen does both jobs and tells them apart by whether the global screen already
// exists; a rebuild returns before the hooks and listeners are touched. do_new_fb wraps that
// rebuild, holding back input and client sends while the old buffers are freed and replaced. The
// buffer pointers, strides and colour masks are globals, so the order of the steps matters
// throughout.
constexpr int kMaxServedHeight = 32767;

// Words handed to the server library that change what it would otherwise
// do on its own; looked for before it takes them out of the list.
struct LibraryWords {
    bool nevershared = false, alwaysshared = false, deferupdate = false;
    bool rfbportv6 = false, http = false;
};

LibraryWords scan_library_words(int argc, char **argv) {
    LibraryWords lw;
    // Starts after the program name. Each test is or-ed in, so a later word cannot clear an
    // earlier hit.
    for (int k = 1; k < argc; k++) {
        const char *a = argv[k];
        if (!a) continue;
        lw.nevershared |= !strcmp(a, "-nevershared");
        lw.alwaysshared |= !strcmp(a, "-alwaysshared");
        lw.deferupdate |= !strcmp(a, "-deferupdate");
        lw.rfbportv6 |= !strcmp(a, "-rfbportv6");
        lw.http |= !strcmp(a, "-httpd") || !strcmp(a, "-httpport") || !strcmp(a, "-httpportv6");
    }
    return lw;
}

// The argument list as logged after a failure: the values of -passwd and
// -rfbauth never reach the log.
void log_args_masked(int argc, char **argv, int first) {
    for (int k = first; k < argc; k++) {
        // The value is recognised by the word before it, so the list must still be in its original
        // order. Index 0 has no predecessor and is printed as it is.
        const char *prev = k > 0 ? argv[k - 1] : nullptr;
        bool secret = prev && (!strcmp(prev, "-passwd") || !strcmp(prev, "-rfbauth"));
        rfbLog("\t[%d]  %s\n", k, secret ? "********" : argv[k]);
    }
}

// Reached when arguments are left over after the library has removed the words it knows. Logging
// is switched on first so the message appears even if logging was off.
[[noreturn]] void unrecognized_options(int argc, char **argv) {
    rfbLogEnable(1);
    rfbLog("*** unrecognized option(s) ***\n");
    log_args_masked(argc, argv, 1);
    static const char *const lines[] = {
        "For a list of options run: tavelo -opts\n",
        "or for the full help: tavelo -help\n",
        "\n",
        "Here is a list of removed or obsolete options:\n",
        "\n",
        "removed: -hints, -nohints\n",
        "removed: -cursorposall\n",
        "removed: -nofilexfer, now the default.\n",
        "\n",
        "renamed: -old_copytile, use -onetile\n",
        "renamed: -mouse,   use -cursor\n",
        "renamed: -mouseX,  use -cursor X\n",
        "renamed: -X,       use -cursor X\n",
        "renamed: -nomouse, use -nocursor\n",
        "renamed: -old_pointer, use -pointer_mode 1\n",
    };
    for (const char *l : lines) rfbLog("%s", l);
    clean_up_exit(1);
}

// A zero-filled framebuffer of n bytes; a screen too large for memory
// ends the program here rather than being served through a null buffer.
char *served_buffer(size_t n, int w, int h) {
    // calloc may return null for a size of zero, so at least one byte is requested and a null
    // result can only mean failure.
    char *p = static_cast<char *>(calloc(n ? n : 1, 1));
    if (!p) {
        rfbLogEnable(1);
        rfbLog("initialize_screen: out of memory for a %dx%d framebuffer.\n", w, h);
        clean_up_exit(1);
    }
    return p;
}

// The screen and its cache bands make one framebuffer whose height a
// viewer is told in 16 bits; a cache too large for that is cut to the
// largest even size that fits, or left off when not even two bands do.
void fit_cache_bands(int rows) {
    // The cache keeps one free region per band in a table of 64 slots.
    constexpr int kCacheBandsMax = 62;
    if (ncache > kCacheBandsMax) {
        rfbLog("-ncache %d is more bands than the cache can keep; using -ncache %d.\n", ncache,
               kCacheBandsMax);
        ncache = kCacheBandsMax;
    }
    // Besides the cache bands there is the visible screen itself, and one more band when
    // ncache_xrootpmap is set.
    const int extra = 1 + (ncache_xrootpmap ? 1 : 0);
    // The product is taken in 64 bits so a tall screen with many bands cannot wrap and appear to
    // fit.
    if (rows <= 0 || static_cast<long long>(rows) * (ncache + extra) <= kMaxServedHeight) return;
    // For 1080 rows and one extra band, 32767 / 1080 is 30, less 1 is 29, rounded down to 28. The
    // total is then 29 bands, or 31320 rows, which fits.
    int fit = kMaxServedHeight / rows - extra;
    if (fit % 2) fit--;
    if (fit < 2) fit = 0;
    rfbLog("-ncache %d makes a framebuffer too tall for a viewer; using -ncache %d.\n", ncache,
           fit);
    ncache = fit;
}

// Gives the shift of a colour mask: 0xf800 yields 11. A mask with no bit set in its low 32 bits
// yields 0.
int lowest_bit(unsigned long m) {
    for (int k = 0; k < 32; k++) {
        if (m >> k & 1) return k;
    }
    return 0;
}

// Served true-colour format from the source masks; made-up masks when
// there are none.
void set_true_colour(int fb_bpp, int fb_depth, int bits_per_sample) {
    if (!quiet && raw_fb_str) {
        rfbLog("\n");
        rfbLog("Raw fb at addr %p is %dbpp depth=%d true color\n", raw_fb_addr, fb_bpp, fb_depth);
    }
    indexed_color = 0;
    if ((!main_red_mask && !main_green_mask && !main_blue_mask) || force_indexed_color) {
        int b = bits_per_sample;
        // Three channels must fit in one pixel. With 16 bits per pixel and b=6, 18 bits are too
        // many, so b drops to 5 and the masks become 0x7c00, 0x3e0 and 0x1f.
        if (fb_bpp < 3 * b) b--;
        if (b < 1) b = 1;
        unsigned long M = (1UL << b) - 1;
        main_red_mask = M << (2 * b);
        main_green_mask = M << b;
        main_blue_mask = M;
        rfbLog("WARNING: all TrueColor RGB masks are zero!\n");
        rfbLog("WARNING: cooking something up for VNC fb...  B=%d M=%lu\n", b, M);
        fprintf(stderr, " red_mask:   0x%08lx  %s\n", main_red_mask, bitprint(static_cast<int>(main_red_mask), 32));
        fprintf(stderr, " green_mask: 0x%08lx  %s\n", main_green_mask, bitprint(static_cast<int>(main_green_mask), 32));
        fprintf(stderr, " blue_mask:  0x%08lx  %s\n", main_blue_mask, bitprint(static_cast<int>(main_blue_mask), 32));
    }
    rfbPixelFormat &f = screen->serverFormat;
    // Ties each mask to both places that hold its maximum and shift, the library's format and the
    // program's globals, so the two are filled from the same values.
    struct Channel {
        unsigned long mask;
        uint16_t *fmax;
        uint8_t *fshift;
        unsigned short *gmax, *gshift;
    } ch[3] = {
        {main_red_mask, &f.redMax, &f.redShift, &main_red_max, &main_red_shift},
        {main_green_mask, &f.greenMax, &f.greenShift, &main_green_max, &main_green_shift},
        {main_blue_mask, &f.blueMax, &f.blueShift, &main_blue_max, &main_blue_shift},
    };
    for (Channel &c : ch) {
        // A channel without a mask keeps the zero maximum and shift that the caller set
        // beforehand.
        if (!c.mask) continue;
        int s = lowest_bit(c.mask);
        *c.fshift = static_cast<uint8_t>(s);
        *c.fmax = static_cast<uint16_t>(c.mask >> s);
        *c.gshift = static_cast<unsigned short>(s);
        *c.gmax = static_cast<unsigned short>(c.mask >> s);
    }
}

// Must run after set_true_colour, which computes the maxima and shifts printed here. The height
// includes any cache bands, because fb->height has been multiplied by then.
void print_fb_info(const XImage *fb, const ServedLayout &L) {
    fprintf(stderr, "FrameBuffer Info:\n");
    fprintf(stderr, " width:            %d\n", fb->width);
    fprintf(stderr, " height:           %d\n", fb->height);
    fprintf(stderr, " scaled_width:     %d\n", L.w);
    fprintf(stderr, " scaled_height:    %d\n", L.h);
    fprintf(stderr, " indexed_color:    %d\n", indexed_color);
    fprintf(stderr, " bits_per_pixel:   %d\n", fb->bits_per_pixel);
    fprintf(stderr, " depth:            %d\n", fb->depth);
    fprintf(stderr, " red_mask:   0x%08lx  %s\n", fb->red_mask, bitprint(static_cast<int>(fb->red_mask), 32));
    fprintf(stderr, " green_mask: 0x%08lx  %s\n", fb->green_mask, bitprint(static_cast<int>(fb->green_mask), 32));
    fprintf(stderr, " blue_mask:  0x%08lx  %s\n", fb->blue_mask, bitprint(static_cast<int>(fb->blue_mask), 32));
    fprintf(stderr, " red:   max: %3d  shift: %2d\n", main_red_max, main_red_shift);
    fprintf(stderr, " green: max: %3d  shift: %2d\n", main_green_max, main_green_shift);
    fprintf(stderr, " blue:  max: %3d  shift: %2d\n", main_blue_max, main_blue_shift);
    fprintf(stderr, " mainfb_bytes_per_line: %d\n", main_bytes_per_line);
    fprintf(stderr, " rfb_fb_bytes_per_line: %d\n", rfb_bytes_per_line);
    fprintf(stderr, " rot_fb_bytes_per_line: %d\n", rot_bytes_per_line);
    fprintf(stderr, " raw_fb_bytes_per_line: %d\n", raw_fb_bytes_per_line);
    static const char *const formats[] = {" format:     XYBitmap\n", " format:     XYPixmap\n",
                                          " format:     ZPixmap\n"};
    // The range is checked before the value is used as an index into the three names.
    if (fb->format >= 0 && fb->format <= 2) fputs(formats[fb->format], stderr);
    else fprintf(stderr, " format:     %d\n", fb->format);
    if (fb->byte_order == 0) fputs(" byte_order: LSBFirst\n", stderr);
    else if (fb->byte_order == 1) fputs(" byte_order: MSBFirst\n", stderr);
    else fprintf(stderr, " byte_order: %d\n", fb->byte_order);
    fprintf(stderr, " bitmap_pad:  %d\n", fb->bitmap_pad);
    fprintf(stderr, " bitmap_unit: %d\n", fb->bitmap_unit);
    if (fb->bitmap_bit_order == 0) fputs(" bitmap_bit_order: LSBFirst\n", stderr);
    else if (fb->bitmap_bit_order == 1) fputs(" bitmap_bit_order: MSBFirst\n", stderr);
    else fprintf(stderr, " bitmap_bit_order: %d\n", fb->bitmap_bit_order);
}

// The library's own port search would also open an IPv6 listener on every
// interface, whatever -listen or -localhost asked for; the free port is
// found here on the requested interface instead.
int probe_free_port(int lo, int hi, in_addr_t iface) {
    for (int p = lo; p <= hi; p++) {
        // A port counts as free if a listener can be opened on it. That socket is closed at once
        // so the library can bind the port itself; 0 means that the whole range was busy.
        rfbSocket s = rfbListenOnTCPPort(p, iface);
        if (s != RFB_INVALID_SOCKET) {
            close(s);
            return p;
        }
    }
    return 0;
}

void choose_port(const LibraryWords &lw) {
    if (!lw.rfbportv6) screen->ipv6port = 0;
    if (!got_rfbport) {
        // The range is 5900 to 5999 by default, or 200 ports upward from auto_port: 6000 tries
        // 6000 to 6200. When a nonzero port was given explicitly, neither branch runs and the
        // library's value stands.
        int lo = auto_port > 0 ? auto_port : 5900;
        int hi = auto_port > 0 ? auto_port + 200 : 5999;
        screen->autoPort = FALSE;
        screen->port = probe_free_port(lo, hi, screen->listenInterface);
    } else if (got_rfbport_val == 0) {
        // -rfbport 0: no TCP listener at all, IPv6 included.
        screen->autoPort = FALSE;
        screen->port = 0;
        screen->ipv6port = 0;
    }
}

void setup_inetd() {
    if (!use_openssl) {
        rfbLog("initialize_screen: -inetd mode: F_GETFL(stdin):  0x%x\n", fcntl(0, F_GETFL));
        rfbLog("initialize_screen: -inetd mode: F_GETFL(stdout): 0x%x\n", fcntl(1, F_GETFL));
        if (!getenv("TAVELO_NO_SET_ENC")) {
            // Both descriptors open for reading and writing are accepted as they are. Otherwise a
            // TCP option is queried on descriptor 0, and failure is taken to mean that it is not a
            // TCP socket.
            if ((fcntl(0, F_GETFL) & O_ACCMODE) == O_RDWR && (fcntl(1, F_GETFL) & O_ACCMODE) == O_RDWR) {
                rfbLog("initialize_screen: -inetd mode and stdio is O_RDWR\n");
            } else {
                int v = 0;
                socklen_t len = sizeof v;
                if (getsockopt(0, IPPROTO_TCP, TCP_NODELAY, &v, &len) < 0) {
                    rfbLogPerror("getsockopt");
                    rfbLog("initialize_screen: -inetd mode with non-socket stdio.\n");
                    rfbLog("initialize_screen: enabling '-enc none' to force socket.\n");
                    rfbLog("If you don't want this use: -env TAVELO_NO_SET_ENC=1\n");
                    // Switching use_openssl on sends the connection through the SSL code with the
                    // "none" setting, which is why the flag is tested again below.
                    use_openssl = 1;
                    enc_str = strdup("none");
                } else {
                    rfbLog("initialize_screen: -inetd getsockopt(TCP_NODELAY) = %d\n", v);
                }
            }
        }
        if (!use_openssl) {
            bool nodup = getenv("TAVELO_INETD_NO_DUP") != nullptr;
            // dup gives the viewer's connection a number of its own, which frees 0 and 1 to be
            // redirected. With TAVELO_INETD_NO_DUP set, descriptor 0 is used directly and no
            // redirection takes place.
            int fd = nodup ? 0 : dup(0);
            if (fd < 0) {
                rfbLogEnable(1);
                rfbErr("dup(0) = %d failed.\n", fd);
                rfbLogPerror("dup");
                clean_up_exit(1);
            }
            if (!nodup) {
                // The viewer's socket now lives on fd. Descriptors 0 and 1
                // point at /dev/null rather than staying closed, so nothing
                // opened later takes their numbers and no stray output
                // reaches the viewer.
                fflush(stdout);
                int null_fd = open("/dev/null", O_RDWR);
                if (null_fd >= 0) {
                    dup2(null_fd, 0);
                    dup2(null_fd, 1);
                    // If open returned 0, 1 or 2, closing it would undo the redirection or remove
                    // a standard descriptor, so only a higher number is closed.
                    if (null_fd > 2) close(null_fd);
                }
            }
            screen->inetdSock = fd;
            screen->port = 0;
            return;
        }
    }
    // The SSL path also opens no TCP port of the library's own; descriptors 0 and 1 are left alone
    // here.
    screen->port = 0;
}

// Runs after rfbInitServer, since it reads the port chosen earlier and the state of the IPv4
// listening socket. With SSL on, listening is handed over to openssl_port entirely.
void listen_beyond_ipv4() {
    if (use_openssl) {
        openssl_port(0);
        return;
    }
    if (!ipv6_listen) return;
    if (got_rfbport && got_rfbport_val == 0) return;   // no TCP listener was asked for
    // An existing port number is reused so that both address families answer on the same one.
    // Without one, the requested port or a free IPv6 port is taken.
    int port = screen->port;
    if (port <= 0) {
        int a = auto_port > 0 ? auto_port : 5900;
        port = got_rfbport ? got_rfbport_val : find_free_port6(a, auto_port > 0 ? a + 200 : 6100);
    }
    int fd = port > 0 ? listen6_within_listen(port) : -1;
    if (fd < 0) {
        // Failure is not fatal: the flag is cleared and the program goes on with its other
        // listeners.
        ipv6_listen = 0;
        rfbLog("Not listening on IPv6 interface.\n");
        return;
    }
    rfbLog("Listening %s on IPv6 port %d (socket %d)\n", screen->listenSock < 0 ? "only" : "also",
           port, fd);
    ipv6_listen_fd = fd;
}

// -unixsock PATH: a listener of its own next to the TCP ones; -unixsockonly
// PATH: the Unix-domain socket takes the place of the TCP listener.
void listen_unix_domain() {
    // A value starting with "fd=" is not a path, so no socket is created for it here.
    if (!unix_sock || !strncmp(unix_sock, "fd=", 3)) return;
    if (!unix_sock_only) {
        unix_sock_fd = listen_unix(unix_sock);
        if (unix_sock_fd < 0) {
            rfbLog("listen_unix() failed to create unix socket: %s\n", unix_sock);
            clean_up_exit(1);
        }
    } else if (rfbListenOnUnixSocket(unix_sock, screen) < 0) {
        rfbLog("rfbListenOnUnixSocket() failed to create unix socket: %s\n", unix_sock);
        clean_up_exit(1);
    }
}

}  // namespace

void rfb_new_framebuffer(rfbScreenInfoPtr s, char *data, int w, int h, int bits_per_sample,
                         int samples_per_pixel, int bytes_per_pixel) {
    // The library takes every client's send mutex itself while it swaps the
    // framebuffer; holding them here would deadlock, so they are let go for
    // the call and taken again after it.
    const int held = lock_client_sends(-1);
    if (held) lock_client_sends(0);
    rfbNewFramebuffer(s, data, w, h, bits_per_sample, samples_per_pixel, bytes_per_pixel);
    if (held) lock_client_sends(1);
}

rfbBool set_xlate_wrapper(rfbClientPtr cl) {
    // The first call in the process passes straight through. Later calls clear the client-side
    // cache, since its contents belong to the earlier pixel format.
    static int first = 1;
    if (first) {
        first = 0;
    } else if (ncache) {
        rfbLog("set_xlate_wrapper: clearing -ncache for new pixel format.\n");
        if (use_threads) pthread_mutex_lock(&inputMutex);
        // ncache_xrootpmap is set to 0 just for the check_ncache call and restored before the
        // mutex is released.
        int save = ncache_xrootpmap;
        ncache_xrootpmap = 0;
        check_ncache(1, 0);
        ncache_xrootpmap = save;
        if (use_threads) pthread_mutex_unlock(&inputMutex);
    }
    return rfbSetTranslateFunction(cl);
}

// argc and argv may be null only when the screen already exists, as that branch never reads them.
// The caller supplies a filled image, whose data pointer may be replaced here by a larger buffer.
void initialize_screen(int *argc, char **argv, XImage *fb) {
    // Copied before the cache multiplies fb->height, so the layout and the visible byte count use
    // the source size.
    const int W0 = fb->width, H0 = fb->height, Bpl0 = fb->bytes_per_line;
    const int B = fb->bits_per_pixel, D = fb->depth;
    const bool existing = screen != nullptr;

    bpp = B;
    main_bytes_per_line = Bpl0;
    rfbLog("initialize_screen: fb_depth/fb_bpp/fb_Bpl %d/%d/%d\n", D, B, Bpl0);
    int fb_bpp = B, fb_depth = D;
    gate_8to24(raw_fb != nullptr || raw_fb_str != nullptr, D, B, &fb_bpp, &fb_depth);

    ServedLayout L = screen_served_layout(W0, H0, Bpl0);
    rfb_bytes_per_line = L.rfb_bpl;
    rot_bytes_per_line = L.rot_bpl;
    int SW = L.sw, SH = L.sh;

    // Off-screen bands of the client-side cache, below the visible rows.
    if (ncache > 0 && !nofb && (!raw_fb_str || macosx_console)) fit_cache_bands(H0);
    // The test is repeated because fit_cache_bands may have lowered ncache to 0.
    if (ncache > 0 && !nofb && (!raw_fb_str || macosx_console)) {
        // With ncache 10 and ncache_xrootpmap set, n is 12, so a 1080-row screen becomes 12960
        // rows. The visible part is copied to the top and the bands below start as zeros.
        int n = ncache + 1 + (ncache_xrootpmap ? 1 : 0);
        size_t visible = static_cast<size_t>(H0) * Bpl0;
        char *bands = served_buffer(static_cast<size_t>(n) * visible, W0, H0 * n);
        memcpy(bands, fb->data, visible);
        // raw_fb may point at the same memory as the image. It has to follow the move before the
        // old block is freed, or it would be left dangling.
        if (fb->data == raw_fb) raw_fb = bands;
        free(fb->data);
        fb->data = bands;
        fb->height *= n;
        SH *= n;
        ncache0 = ncache;
    }

    const int bits_per_sample = guess_bits_per_color(fb_bpp);
    LibraryWords lw;

    // The served buffers exist before the library is handed the new frame:
    // under -threads a viewer's thread may send from it the moment the
    // library lets go of that viewer, before this rebuild is over.
    if (!nofb) {
        main_fb = fb->data;
        rot_fb = cmap8to24_fb = rfb_fb = nullptr;
        // After a quarter turn a row is as long as the screen was high, so the rotated stride
        // applies; in the other cases it is the unrotated one.
        size_t served = static_cast<size_t>(SH) * (L.rotating >= 4 ? rot_bytes_per_line : rfb_bytes_per_line);
        if (L.rotating) rot_fb = served_buffer(static_cast<size_t>(SH) * rot_bytes_per_line, SW, SH);
        // Without scaling, rfb_fb is the same memory as main_fb, not a copy, so code that frees
        // the buffers has to allow for the two being equal.
        rfb_fb = L.scaling ? served_buffer(served, L.w, L.h) : main_fb;
    } else {
        main_fb = rfb_fb = rot_fb = cmap8to24_fb = nullptr;
    }

    if (existing) {
        rfbLog("rfbNewFramebuffer(0x%x, 0x%x, %d, %d, %d, %d, %d)\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(screen)), 0, SW, SH,
               bits_per_sample, 1, fb_bpp / 8);
        screen->bitsPerPixel = fb_bpp;
        screen->depth = fb_depth;
        rfb_new_framebuffer(screen, rot_fb ? rot_fb : rfb_fb, SW, SH, bits_per_sample, 1, fb_bpp / 8);
    } else {
        // Has to come before rfbGetScreen, which removes the words it handles from argv.
        lw = scan_library_words(*argc, argv);
        if (use_stunnel) setup_stunnel(0, argc, argv);
        if (use_openssl && !(use_stunnel && enc_str && !strcmp(enc_str, "none"))) openssl_init(0);
        screen = rfbGetScreen(argc, argv, SW, SH, bits_per_sample, 1, fb_bpp / 8);
        if (!screen) {
            rfbLogEnable(1);
            rfbLog("\n");
            rfbLog("failed to create rfb screen.\n");
            log_args_masked(*argc, argv, 0);
            clean_up_exit(1);
        }
        // Only the program name may remain once the library and the earlier option handling have
        // taken their words.
        if (*argc != 1) unrecognized_options(*argc, argv);
        // The library's HTTP listener stays off unless its words asked for it.
        if (!lw.http) {
            screen->httpDir = nullptr;
            screen->httpPort = 0;
            screen->http6Port = 0;
        }
    }

    // Set after the library call because the library derives its own stride from width and pixel
    // size, which need not match the real row length.
    screen->paddedWidthInBytes = L.rotating >= 4 ? rot_bytes_per_line : rfb_bytes_per_line;
    rfbPixelFormat &f = screen->serverFormat;
    f.bitsPerPixel = static_cast<uint8_t>(fb_bpp);
    f.depth = static_cast<uint8_t>(fb_depth);
    f.trueColour = TRUE;
    // Cleared before set_true_colour, which skips channels with an empty mask; values from the
    // previous screen would otherwise survive a rebuild.
    f.redMax = f.greenMax = f.blueMax = 0;
    f.redShift = f.greenShift = f.blueShift = 0;
    main_red_max = main_green_max = main_blue_max = 0;
    main_red_shift = main_green_shift = main_blue_shift = 0;
    main_red_mask = fb->red_mask;
    main_green_mask = fb->green_mask;
    main_blue_mask = fb->blue_mask;
    set_true_colour(fb_bpp, fb_depth, bits_per_sample);

    if (verbose) print_fb_info(fb, L);

    if (nofb) screen->displayHook = nofb_hook;
    screen->frameBuffer = rot_fb ? rot_fb : rfb_fb;
    if (verbose) {
        fprintf(stderr, " rfb_fb:      %p\n", static_cast<void *>(rfb_fb));
        fprintf(stderr, " main_fb:     %p\n", static_cast<void *>(main_fb));
        fprintf(stderr, " 8to24_fb:    %p\n", static_cast<void *>(cmap8to24_fb));
        fprintf(stderr, " rot_fb:      %p\n", static_cast<void *>(rot_fb));
        fprintf(stderr, " snap_fb:     %p\n", static_cast<void *>(snap_fb));
        fprintf(stderr, " raw_fb:      %p\n", static_cast<void *>(raw_fb));
        fprintf(stderr, " fake_fb:     %p\n", static_cast<void *>(fake_fb));
        fprintf(stderr, "\n");
    }

    parse_wireframe();
    parse_scroll_copyrect();
    setup_cursors_and_push();
    // Scaled and rotated buffers start out zero-filled, so the whole source area is marked as
    // changed for viewers to receive real content.
    if (L.scaling || L.rotating) mark_rect_as_modified(0, 0, dpy_x, dpy_y, 0);

    if (existing) {
        if (!quiet) rfbLog("calling setTranslateFunction()...\n");
        // Clients that stay connected across a rebuild need their pixel translation set up again
        // for the new server format. The iterator must be released afterwards.
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) screen->setTranslateFunction(cl);
        rfbReleaseClientIterator(it);
        if (!quiet) rfbLog("  done.\n");
        do_copy_screen = 1;
        // Hooks, ports and passwords were set up on the first run and stay in force, so a rebuild
        // stops here.
        return;
    }

    screen->setTranslateFunction = set_xlate_wrapper;
    screen->newClientHook = new_client;
    screen->kbdAddEvent = keyboard;
    screen->ptrAddEvent = pointer_event;
    screen->setXCutText = xcut_receive;
    screen->setXCutTextUTF8 = xcut_receive_utf8;
    screen->kbdReleaseAllKeys = kbd_release_all_keys;
    screen->setSingleWindow = set_single_window;
    screen->setServerInput = set_server_input;
    screen->setTextChat = set_text_chat;
    screen->getFileTransferPermission = get_file_transfer_permitted;

    // Port choice precedes rfbInitServer, which opens the listeners from these fields. In inetd
    // mode the connection already exists and no port is searched for.
    if (!inetd) choose_port(lw);
    if (inetd) setup_inetd();

    if (!lw.nevershared && !lw.alwaysshared) {
        if (shared) screen->alwaysShared = TRUE;
        else screen->neverShared = TRUE;
        // Together with neverShared, this makes the library turn a new non-shared viewer away
        // instead of dropping the one already connected.
        screen->dontDisconnect = TRUE;
    }
    // Whichever side set the delay, the program's variable and the library's field end up equal.
    if (!lw.deferupdate) screen->deferUpdateTime = defer_update;
    else defer_update = screen->deferUpdateTime;

    const bool ipv4_fails = getenv("IPV4_FAILS") != nullptr;
    if (noipv4 || ipv4_fails) {
        if (ipv4_fails) rfbLog("TESTING: IPV4_FAILS for rfbInitServer()\n");
        // The port is zeroed so that the library opens no IPv4 listener, then restored because
        // listen_beyond_ipv4 takes its port number from the screen.
        rfbBool ap = screen->autoPort;
        int port = screen->port;
        screen->autoPort = FALSE;
        screen->port = 0;
        rfbInitServer(screen);
        screen->autoPort = ap;
        screen->port = port;
    } else {
        rfbInitServer(screen);
    }

    listen_beyond_ipv4();
    if (http_dir) http_connections(1);
    // The HTTPS port serves the viewer files, so it opens once the HTTP
    // service has its directory.
    if (use_openssl && https_port_num >= 0) https_port(0);
    install_passwds();
    listen_unix_domain();
}

// Locks are taken in a fixed order: rebuild flag, input mutex, client sends. The old buffers are
// freed and replaced only while all of them are held. A nonzero reset_mem also rebuilds the tiles,
// blackouts and polling images.
void do_new_fb(int reset_mem) {
    // A viewer arriving during the rebuild waits for it (see new_client).
    new_fb_rebuild_begin();
    if (use_threads) {
        const char *e = getenv("TAVELO_THREADS_NEW_FB_SLEEP");
        // The environment value wins; otherwise the wait is 500 ms for a subwindow and 1000 ms for
        // a full screen.
        int ms = e ? atoi(e) : subwin ? 500 : 1000;
        rfbLog("Warning: changing framebuffers in threaded mode may be unstable.\n");
        // Set before the sleep, so input is already being dropped while the other threads get time
        // to finish what they were doing.
        threads_drop_input = 1;
        usleep(static_cast<useconds_t>(ms) * 1000);
        pthread_mutex_lock(&inputMutex);
    }
    lock_client_sends(1);
    if (use_threads) settle_clients(1);
    fb_rebuilds++;
    if (macosx_console) macosxCG_fini();
    // Shared memory is cleaned for the value 1 alone, whereas the later initialisation runs for
    // any nonzero value.
    if (reset_mem == 1) clean_shm(0);
    // The old buffers go before initialize_screen overwrites the global pointers to them;
    // afterwards they could no longer be reached.
    free_old_fb();
    initialize_screen(nullptr, nullptr, initialize_xdisplay_fb());
    if (reset_mem) {
        initialize_tiles();
        initialize_blackouts_and_xinerama();
        initialize_polling_images();
    }
    // Runs after the new frame exists, because the cache bands lie inside that buffer.
    if (ncache) check_ncache(1, 0);
    if (use_threads && screen) {
        rfbClientIteratorPtr it = rfbGetClientIterator(screen);
        while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
            if (!cl->newFBSizePending) {
                rfbLog("** set_new_fb_size_pending client:   %p\n", static_cast<void *>(cl));
                // Makes the library announce the new size to each client before further pixels;
                // clients already marked are left as they are.
                cl->newFBSizePending = TRUE;
            }
            cl->cursorWasChanged = FALSE;
            cl->cursorWasMoved = FALSE;
        }
        rfbReleaseClientIterator(it);
    }
    // Sends are released first, then input, and dropping of input ends last, so events are not
    // accepted until the clients have been let go again.
    lock_client_sends(0);
    if (use_threads) {
        pthread_mutex_unlock(&inputMutex);
        settle_clients(0);
        threads_drop_input = 0;
    }
    new_fb_rebuild_end();
}
