// Mirroring another VNC server: we connect to it as a viewer through
// LibVNCClient, hand the client's framebuffer to the raw-framebuffer code as
// the screen to poll, relay its CopyRects, cursor, bell and clipboard to our
// own viewers, and forward their keys, pointer and clipboard to it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <rfb/rfb.h>
#include <rfb/rfbclient.h>
// The region header carries no C++ linkage block of its own.
extern "C" {
#include <rfb/rfbregion.h>
}

#include "connections/connections.h"
#include "connections/settings.h"
#include "core/core.h"
#include "core/settings.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "input/cursor.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/platform.h"
#include "platform/reflect.h"
#include "platform/settings.h"
#include "windows/windows.h"

namespace {

rfbClient *client = nullptr;
int client_argc = 0;
char *client_argv[16];

bool guess_first = true;
bool resize_first = true;
int cursor_serial = 1;
int last_copy_dx = 0, last_copy_dy = 0;
int debug_reflect = -1;

// The password is taken out of the environment once, at the first guess,
// so that no command we start later inherits it.
bool password_taken = false;
bool password_set = false;
std::string password_value;

void take_password_env() {
    if (password_taken) return;
    password_taken = true;
    if (char *p = getenv("TAVELO_REFLECT_PASSWORD")) {
        password_set = true;
        password_value = p;
        // unsetenv only drops the pointer: the text itself would stay in
        // the process's environment block, which /proc/PID/environ shows
        // to anyone who may read it. It is blanked where it lies first.
        volatile char *v = p;
        for (size_t k = 0, n = strlen(p); k < n; k++) v[k] = '\0';
        unsetenv("TAVELO_REFLECT_PASSWORD");
    }
}

int env_int(const char *name, int dflt) {
    const char *v = getenv(name);
    return v ? atoi(v) : dflt;
}

char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Viewers may be told nothing while a login runs or while one of them is
// still in its protocol start; the latter is logged with the caller's line.
bool viewers_ready(const char *no_send_line) {
    if (unixpw_in_progress) return false;
    if (!all_clients_initialized()) {
        rfbLog("%s", no_send_line);
        return false;
    }
    return true;
}

int read_line_noecho(char *buf, int size) {
    bool tty = isatty(0);
    struct termios saved {};
    if (tty && tcgetattr(0, &saved) == 0) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &quiet);
    } else {
        tty = false;
    }
    char *got = fgets(buf, size, stdin);
    if (tty) {
        tcsetattr(0, TCSANOW, &saved);
        fputc('\n', stderr);
    }
    return got != nullptr;
}

// ---- LibVNCClient callbacks -------------------------------------------------------------

rfbBool vnc_reflect_resize(rfbClient *cl) {
    free(cl->frameBuffer);
    size_t size = static_cast<size_t>(cl->width) * cl->height * cl->format.bitsPerPixel / 8;
    cl->frameBuffer = static_cast<uint8_t *>(calloc(size ? size : 1, 1));
    rfbLog("vnc_reflect_resize: %dx%dx%d first=%d\n", cl->width, cl->height,
           cl->format.bitsPerPixel, resize_first ? 1 : 0);
    bool was_first = resize_first;
    resize_first = false;
    if (!cl->frameBuffer) return FALSE;
    if (!was_first) do_new_fb(1);
    return TRUE;
}

void vnc_reflect_got_update(rfbClient *, int x, int y, int w, int h) {
    static bool first = true;
    if (!use_xdamage) return;
    if (first) {
        collect_non_X_xdamage(-1, -1, -1, -1, 0);
        first = false;
    }
    collect_non_X_xdamage(x, y, w, h, 1);
}

template <typename T>
void copy_pixels(uint8_t *fb, int stride, const ReflectCopy &c) {
    T *base = reinterpret_cast<T *>(fb);
    bool down = c.dest_y < c.src_y, right = c.dest_x < c.src_x;
    for (int j = 0; j < c.h; j++) {
        int row = down ? j : c.h - 1 - j;
        T *src = base + static_cast<size_t>(c.src_y + row) * stride + c.src_x;
        T *dst = base + static_cast<size_t>(c.dest_y + row) * stride + c.dest_x;
        for (int i = 0; i < c.w; i++) {
            int col = right ? i : c.w - 1 - i;
            dst[col] = src[col];
        }
    }
}

void vnc_reflect_got_copyrect(rfbClient *cl, int src_x, int src_y, int w, int h, int dest_x,
                              int dest_y) {
    if (debug_reflect < 0) debug_reflect = getenv("TAVELO_DEBUG_REFLECT") ? 1 : 0;
    ReflectCopy c{src_x, src_y, w, h, dest_x, dest_y};
    // The mirrored server's rectangle may reach outside the picture; only
    // the part that lies inside on both ends is copied or passed on.
    if (!clip_reflect_copy(c, cl->width, cl->height)) return;
    int dx = c.dest_x - c.src_x, dy = c.dest_y - c.src_y;
    bool ready = !unixpw_in_progress;
    if (ready && !all_clients_initialized()) {
        rfbLog("vnc_reflect_got_copyrect: no send: uninitialized clients\n");
        ready = false;
    }
    if (ready && !clipshift && screen && c.dest_x + c.w <= dpy_x && c.dest_y + c.h <= dpy_y) {
        int rc = -1;
        if (dx != last_copy_dx || dy != last_copy_dy) rc = fb_push_wait(0.05, 3);
        if (debug_reflect) {
            fprintf(stderr,
                    "vnc_reflect_got_copyrect: %03dx%03d dest: +%03d+%03d src: +%3d+%3d  dx/dy: "
                    "%3d %3d  rc=%d\n",
                    c.w, c.h, c.dest_x, c.dest_y, c.src_x, c.src_y, dx, dy, rc);
        }
        sraRegionPtr reg = sraRgnCreateRect(c.dest_x, c.dest_y, c.dest_x + c.w, c.dest_y + c.h);
        do_copyregion(reg, dx, dy, DCR_Normal);
        sraRgnDestroy(reg);
        // Only a displacement the viewers were sent lets the next copy
        // skip pushing what is pending first.
        last_copy_dx = dx;
        last_copy_dy = dy;
    }
    switch (cl->format.bitsPerPixel) {
    case 8: copy_pixels<uint8_t>(cl->frameBuffer, cl->width, c); break;
    case 16: copy_pixels<uint16_t>(cl->frameBuffer, cl->width, c); break;
    case 32: copy_pixels<uint32_t>(cl->frameBuffer, cl->width, c); break;
    default: rfbClientLog("Unsupported bitsPerPixel: %d\n", cl->format.bitsPerPixel);
    }
}

void vnc_reflect_got_cursorshape(rfbClient *cl, int xhot, int yhot, int width, int height,
                                 int bpp) {
    // A shape that comes while a viewer is still joining is kept, only not
    // shown yet: the first server sends a shape once, when it changes, so a
    // dropped one would leave the wrong cursor until the next change.
    const bool ready = viewers_ready("vnc_reflect_got_copyshape: no send: uninitialized clients\n");
    if (!cl->rcSource || !cl->rcMask || (bpp != 1 && bpp != 2 && bpp != 4)) return;
    if (width <= 0 || height <= 0) return;
    size_t n = static_cast<size_t>(width) * height;
    auto *img = static_cast<uint32_t *>(malloc(n * sizeof(uint32_t)));
    if (!img) return;
    const rfbPixelFormat &f = cl->format;
    for (size_t k = 0; k < n; k++) {
        uint32_t v = 0;
        const uint8_t *p = cl->rcSource + k * bpp;
        if (bpp == 1) v = p[0];
        else if (bpp == 2) {
            uint16_t v16;
            memcpy(&v16, p, 2);
            v = v16;
        }
        else memcpy(&v, p, 4);
        img[k] = reflect_cursor_pixel(v, f.redMax, f.redShift, f.greenMax, f.greenShift,
                                      f.blueMax, f.blueShift, cl->rcMask[k] != 0);
    }
    store_cursor(cursor_serial++, img, width, height, 32, xhot, yhot);
    free(img);
    if (ready) set_cursor(cursor_x, cursor_y, get_which_cursor());
}

rfbBool vnc_reflect_cursor_pos(rfbClient *, int x, int y) {
    if (debug_pointer) rfbLog("vnc_reflect_cursor_pos: %d %d\n", x, y);
    if (unixpw_in_progress) {
        if (debug_pointer) rfbLog("vnc_reflect_cursor_pos: unixpw_in_progress%d\n", unixpw_in_progress.load());
        return TRUE;
    }
    if (!all_clients_initialized()) {
        rfbLog("vnc_reflect_cursor_pos: no send: uninitialized clients\n");
        return TRUE;
    }
    // The first server speaks of its whole screen; ours is the -clip cut.
    if (clipshift) {
        x -= coff_x;
        y -= coff_y;
    }
    cursor_position(x, y);
    set_cursor(x, y, get_which_cursor());
    return TRUE;
}

void vnc_reflect_bell(rfbClient *) {
    if (!sound_bell || unixpw_in_progress) return;
    if (!all_clients_initialized()) {
        rfbLog("vnc_reflect_bell: not sending bell: uninitialized clients\n");
        return;
    }
    if (screen && client_count > 0) rfbSendBell(screen);
}

void vnc_reflect_recv_cuttext(rfbClient *, const char *text, int len) {
    if (unixpw_in_progress || !watch_selection) return;
    if (!viewers_ready("vnc_reflect_recv_cuttext: no send: uninitialized clients\n")) return;
    if (screen) rfbSendServerCutText(screen, const_cast<char *>(text), len);
}

char *vnc_reflect_get_password(rfbClient *) {
    ReflectPassword p = reflect_password_from(password_value);
    if (p.ask) {
        fprintf(stderr, "VNC Reflect Password: ");
        char line[100] = {0};
        if (read_line_noecho(line, sizeof line)) p.password = line;
        if (size_t nl = p.password.find('\n'); nl != std::string::npos) p.password.resize(nl);
        p.ok = !p.password.empty();
    }
    if (!p.ok) {
        rfbLog("vnc_reflect_get_password: no password could be read.\n");
        return nullptr;
    }
    auto *buf = static_cast<char *>(calloc(110 + 2 * password_value.size() + p.password.size(), 1));
    if (buf) memcpy(buf, p.password.data(), p.password.size());
    return buf;
}

rfbCredential *vnc_reflect_get_credential(rfbClient *, int type) {
    if (type == rfbCredentialTypeUser) {
        const char *user = getenv("TAVELO_REFLECT_USER");
        if (!user && !password_set) return nullptr;
        auto *c = static_cast<rfbCredential *>(calloc(1, sizeof(rfbCredential)));
        c->userCredential.username = dup_or_null(user);
        c->userCredential.password = password_set ? strdup(password_value.c_str()) : nullptr;
        return c;
    }
    if (type == rfbCredentialTypeX509) {
        const char *ca = getenv("TAVELO_REFLECT_CACERT"), *crl = getenv("TAVELO_REFLECT_CACRL");
        const char *cert = getenv("TAVELO_REFLECT_CLIENTCERT");
        const char *key = getenv("TAVELO_REFLECT_CLIENTKEY");
        if (!ca && !crl && !cert && !key) return nullptr;
        auto *c = static_cast<rfbCredential *>(calloc(1, sizeof(rfbCredential)));
        c->x509Credential.x509CACertFile = dup_or_null(ca);
        c->x509Credential.x509CACrlFile = dup_or_null(crl);
        c->x509Credential.x509ClientCertFile = dup_or_null(cert);
        c->x509Credential.x509ClientKeyFile = dup_or_null(key);
        return c;
    }
    return nullptr;
}

// A first server that stops talking, in the handshake or in the middle of
// a message, would otherwise hold the mirror (and, without -threads, every
// one of its viewers) for ever. Twenty seconds is the wait the server
// library grants our own viewers.
constexpr unsigned kConnectTimeout = 20;
constexpr unsigned kReadTimeout = 20;

void apply_client_settings() {
    client->connectTimeout = kConnectTimeout;
    client->readTimeout = kReadTimeout;
    client->appData.useRemoteCursor = TRUE;
    client->canHandleNewFBSize = TRUE;
    client->GotCopyRect = vnc_reflect_got_copyrect;
    client->HandleCursorPos = vnc_reflect_cursor_pos;
    client->GotFrameBufferUpdate = vnc_reflect_got_update;
    client->MallocFrameBuffer = vnc_reflect_resize;
    client->Bell = vnc_reflect_bell;
    client->GotXCutText = vnc_reflect_recv_cuttext;
    client->GotCursorShape = vnc_reflect_got_cursorshape;
    if (password_set) client->GetPassword = vnc_reflect_get_password;
    client->GetCredential = getenv("LIBVNCCLIENT_GET_CREDENTIAL") ? vnc_reflect_get_credential
                                                                   : nullptr;
}

void log_listen_peer() {
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (getpeername(client->sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return;
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
    }
    rfbLog("vnc_reflector: accepted connection from %s port %d\n", host, port);
}

bool listening = false;
bool listen_nofork = false;

// A listening socket that is closed when it goes out of scope.
struct Listener {
    int fd;
    explicit Listener(int f) : fd(f) {}
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
};

// Waits for the first server to connect and hands its connection to the
// client. The client library's own forking listener loses the connection in
// the child it forks ("read (9: Bad file descriptor)"), and the sockets its
// listeners give block, out of reach of the read time-out; so both forms
// listen here and take one connection in this process.
bool accept_first_server() {
    const int port = client->listenPort;
    Listener v4(ListenAtTcpPortAndAddress(port, client->listenAddress));
    Listener v6(ListenAtTcpPortAndAddress(port, client->listen6Address));
    pollfd fds[2];
    int n = 0;
    for (const Listener *l : {&v4, &v6})
        if (l->fd >= 0) fds[n++] = pollfd{l->fd, POLLIN, 0};
    if (n == 0) {
        rfbLog("vnc_reflector: cannot listen on port %d\n", port);
        return false;
    }
    rfbLog("vnc_reflector: listening on port %d for the server to connect\n", port);
    if (!listen_nofork)
        rfbLog("vnc_reflector: -listen takes one connection, in this process, as -listennofork "
               "does\n");
    for (;;) {
        int ready = poll(fds, static_cast<nfds_t>(n), 1000);
        if (shut_down) return false;
        if (ready < 0 && errno != EINTR) {
            rfbLogPerror("vnc_reflector: poll");
            return false;
        }
        for (int k = 0; k < n && ready > 0; k++) {
            if (!(fds[k].revents & POLLIN)) continue;
            int fd = accept(fds[k].fd, nullptr, nullptr);
            if (fd < 0) continue;   // the peer gave up already, or a signal came
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            SetNonBlocking(fd);
            client->sock = fd;
            client->listenSpecified = TRUE;
            return true;
        }
    }
}

void set_up_arguments(const std::string &host) {
    client_argv[client_argc++] = strdup("tavelo_rawfb_vnc");
    if (host.compare(0, 6, "listen") == 0) {
        ReflectListen l = parse_reflect_listen(host);
        listen_nofork = getenv("TAVELO_REFLECT_NO_FORK") || l.nofork;
        client->listenPort = l.port;
        // Both address families listen; each is bound to loopback unless
        // an address of that family was given.
        bool v6 = l.address.find(':') != std::string::npos;
        client->listenAddress = strdup(!l.address.empty() && !v6 ? l.address.c_str() : "127.0.0.1");
        client->listen6Address = strdup(v6 ? l.address.c_str() : "::1");
        client->listen6Port = l.port;
        rawfb_vnc_reflect_listen = 1;
        listening = true;
    } else {
        client_argv[client_argc++] = strdup(host.c_str());
    }
    if (!getenv("RAWFB_VNC_REFLECT_LISTEN_DELAY")) rawfb_vnc_reflect_listen = 0;
}

}  // namespace

// ---- pure parts ---------------------------------------------------------------------------

long long reflect_geometry_bytes(const std::string &geom, bool packed24) {
    RawfbGeometry g;
    if (!parse_rawfb_geometry(("map:/dev/null@" + geom).c_str(), g)) return -1;
    // The same row and stride the raw-framebuffer reader will use.
    int row = g.b < 8 ? (g.b * g.w + 7) / 8 : packed24 ? g.w * 3 : g.w * (g.b / 8);
    int stride = g.bytes_per_line ? g.bytes_per_line : row;
    return rawfb_bytes_needed(g.offset, g.h, stride, row);
}

bool clip_reflect_copy(ReflectCopy &c, int width, int height) {
    if (c.w <= 0 || c.h <= 0 || width <= 0 || height <= 0) return false;
    long dx = static_cast<long>(c.dest_x) - c.src_x, dy = static_cast<long>(c.dest_y) - c.src_y;
    long x0 = std::max<long>({c.src_x, 0L, -dx});
    long x1 = std::min<long>({static_cast<long>(c.src_x) + c.w, width, width - dx});
    long y0 = std::max<long>({c.src_y, 0L, -dy});
    long y1 = std::min<long>({static_cast<long>(c.src_y) + c.h, height, height - dy});
    if (x0 >= x1 || y0 >= y1) return false;
    c.src_x = static_cast<int>(x0);
    c.src_y = static_cast<int>(y0);
    c.w = static_cast<int>(x1 - x0);
    c.h = static_cast<int>(y1 - y0);
    c.dest_x = static_cast<int>(x0 + dx);
    c.dest_y = static_cast<int>(y0 + dy);
    return true;
}

uint32_t reflect_cursor_pixel(uint32_t v, int rmax, int rshift, int gmax, int gshift, int bmax,
                              int bshift, bool opaque) {
    auto part = [v](int max, int shift) -> uint32_t {
        if (max <= 0) return 0;
        return ((v >> shift) & static_cast<uint32_t>(max)) * 255u / static_cast<uint32_t>(max);
    };
    return (opaque ? 0xff000000u : 0u) | (part(rmax, rshift) << 16) | (part(gmax, gshift) << 8) |
           part(bmax, bshift);
}

ReflectListen parse_reflect_listen(const std::string &host) {
    ReflectListen l;
    l.nofork = host.compare(0, 12, "listennofork") == 0;
    size_t last = host.rfind(':');
    if (last != std::string::npos) {
        l.port = atoi(host.c_str() + last + 1);
        size_t first = host.find(':');
        if (first < last) l.address = host.substr(first + 1, last - first - 1);
    }
    if (l.address.size() > 1 && l.address.front() == '[' && l.address.back() == ']')
        l.address = l.address.substr(1, l.address.size() - 2);
    return l;
}

ReflectPassword reflect_password_from(const std::string &value) {
    ReflectPassword p;
    if (value.empty()) {
        p.ask = true;
        return p;
    }
    if (value.compare(0, 5, "file:") == 0) {
        // A password file that cannot be read must not turn its own name
        // into the password.
        FILE *f = fopen(value.c_str() + 5, "r");
        char line[100] = {0};
        bool got = f && fgets(line, sizeof line, f);
        if (f) fclose(f);
        if (!got) return p;
        p.password = line;
    } else {
        p.password = value.substr(0, 100);
    }
    if (size_t nl = p.password.find('\n'); nl != std::string::npos) p.password.resize(nl);
    p.ok = !p.password.empty();
    return p;
}

// ---- entry points ---------------------------------------------------------------------------

char *vnc_reflect_guess(char *spec, char **raw_fb_addr) {
    std::string whole = spec;
    take_password_env();
    if (guess_first) {
        int bps = env_int("TAVELO_REFLECT_bitsPerSample", 8);
        int spp = env_int("TAVELO_REFLECT_samplesPerPixel", 3);
        int bpp = env_int("TAVELO_REFLECT_bytesPerPixel", 4);
        rfbLog("rfbGetClient(bitsPerSample=%d, samplesPerPixel=%d, bytesPerPixel=%d)\n", bps, spp,
               bpp);
        client = rfbGetClient(bps, spp, bpp);
        if (!client) {
            rfbLog("vnc_reflector failed for: %s\n", whole.c_str());
            clean_up_exit(1);
        }
    }
    rfbLog("rawfb: %s\n", spec);
    char *host = spec + 4;
    std::string geom;
    if (char *at = strchr(host, '@')) {
        *at = '\0';
        geom = at + 1;
    }
    apply_client_settings();
    if (guess_first) {
        set_up_arguments(host);
        if (!pipeinput_str) pipeinput_str = strdup("VNC");
        if (!rawfb_vnc_reflect_listen) {
            if (!rawfb_vnc_reflect_init_client()) {
                rfbLogEnable(1);
                rfbLog("vnc_reflector failed for: %s\n", whole.c_str());
                clean_up_exit(1);
            }
        } else {
            rfbLog("vnc_reflector delaying rfbInitClient()\n");
        }
    }
    // The picture is read straight out of the client's framebuffer: a
    // geometry that reaches past it would serve (or fault on) whatever
    // memory follows. The mirrored screen's own geometry is served instead.
    if (!geom.empty() && client->frameBuffer) {
        const long long have = static_cast<long long>(client->width) * client->height *
                               client->format.bitsPerPixel / 8;
        const long long need = reflect_geometry_bytes(geom, xform24to32 != 0);
        if (need > have) {
            rfbLog("vnc_reflector: geometry %s needs %lld bytes, more than the %dx%dx%d mirrored "
                   "screen holds (%lld)\n",
                   geom.c_str(), need, client->width, client->height, client->format.bitsPerPixel,
                   have);
            rfbLog("vnc_reflector: serving the mirrored screen's own geometry instead\n");
            geom.clear();
        }
    }
    std::string out = "map:/dev/null@" + geom;
    if (geom.empty()) {
        char buf[160];
        const rfbPixelFormat &f = client->format;
        snprintf(buf, sizeof buf, "map:/dev/null@%dx%dx%d:0x%lx/0x%lx/0x%lx", client->width,
                 client->height, f.bitsPerPixel, static_cast<unsigned long>(f.redMax) << f.redShift,
                 static_cast<unsigned long>(f.greenMax) << f.greenShift,
                 static_cast<unsigned long>(f.blueMax) << f.blueShift);
        out = buf;
    }
    *raw_fb_addr = reinterpret_cast<char *>(client->frameBuffer);
    if (guess_first) {
        guess_first = false;
        setup_cursors_and_push();
        if (!rawfb_vnc_reflect_listen) {
            for (int k = 0; k < 10; k++) vnc_reflect_process_client();
        }
    }
    guess_first = false;
    return strdup(out.c_str());
}

int rawfb_vnc_reflect_init_client() {
    if (!client) return 0;
    if (listening && !accept_first_server()) return 0;
    int argc = client_argc;
    if (!rfbInitClient(client, &argc, client_argv)) {
        // the library frees the client record when it fails
        client = nullptr;
        return 0;
    }
    if (listening) log_listen_peer();
    // A delayed start connects after the server screen was made from a
    // client that had no picture yet: it is made again from this one (which
    // also holds the given geometry against the picture's real size).
    if (screen && raw_fb_addr != reinterpret_cast<char *>(client->frameBuffer)) do_new_fb(1);
    return 1;
}

void vnc_reflect_process_client() {
    if (!client) return;
    // Bytes the library already read ahead are a pending message that the
    // socket no longer shows.
    int n = client->buffered > 0 ? 1 : WaitForMessage(client, 1000);
    if (n == 0 || (n < 0 && errno == EINTR)) return;
    if (n < 0 || !HandleRFBServerMessage(client)) {
        rfbLog("vnc_reflect_process_client: read failure to server\n");
        // Losing the mirrored server is a failure, not a normal end.
        shut_down = 1;
        clean_up_exit(1);
    }
}

void vnc_reflect_send_pointer(int x, int y, int mask) {
    if (!client) return;
    if (mask >= 0) {
        got_user_input++;
        got_pointer_input++;
        last_pointer_time = static_cast<double>(time(nullptr));
    }
    if (x != cursor_x || y != cursor_y) last_pointer_motion_time = dnow();
    // The pointer stays in the served screen's pixels, as everywhere else;
    // only the mirrored server, whose screen the -clip rectangle is cut
    // from, is given the offset. Keeping the shifted place here would shift
    // a later click at the pointer's place a second time.
    cursor_x = x;
    cursor_y = y;
    cursor_position(x, y);
    cursor_changes += set_cursor(x, y, get_which_cursor());
    if (clipshift) {
        x += coff_x;
        y += coff_y;
    }
    SendPointerEvent(client, x, y, mask);
}

void vnc_reflect_send_key(int keysym, int down) {
    if (client) SendKeyEvent(client, static_cast<uint32_t>(keysym), down ? TRUE : FALSE);
}

void vnc_reflect_send_cuttext(char *text, int len) {
    if (client) SendClientCutText(client, text, len);
}
