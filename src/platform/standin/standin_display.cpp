// The simulated console's display: configuration, the control directory's
// commands, the display memory, screen-refresh reports, the OpenGL
// read-back and the Carbon event loop that delivers reports and timers.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/standin/standin_state.h"

namespace standin {

namespace {

const CGDirectDisplayID kDisplayId = 0x042c0c81;
const int kDefaultW = 1024, kDefaultH = 768;

// Failure switch names, each one a road of the backend.
const char *const kFailNames[] = {
    "display",     // no main display
    "opengl",      // no full-screen pixel format
    "context",     // the context cannot be made
    "readback",    // glReadPixels fails
    "cgs",         // no window-server connection
    "cursorpos",   // the cursor location cannot be read
    "cursorsize",  // the cursor data size cannot be read
    "cursordata",  // the cursor data cannot be read
    "windowlist",  // the window list cannot be read
    "onscreen",    // the on-screen window list cannot be read
    "windowrect",  // window rectangles cannot be read
    "windowlevel", // window levels cannot be read
    "pasteboard",  // no general pasteboard
    "pbwrite",     // declaring pasteboard types fails
    "pbexception", // writing the string raises
    "iokit",       // no I/O Kit master port
    "powermgt",    // no power-management connection
    "aggressiveness",  // power settings cannot be read or set
    "events",      // event objects cannot be created
};

// Rows are packed without padding, so 1024 pixels at 32 bits take 1024 * 32 / 8 = 4096 bytes and
// 2048 at 16 bits. The memory size, the change comparison and the read-back all use this value and
// must agree on it.
size_t stride_of(const State &s) { return static_cast<size_t>(s.w) * s.bpp / 8; }

// Only a mapped block may go to munmap. Without a mapping, mem points into local_mem, which the
// vector frees itself. The retired blocks go too, so addresses given out earlier are dead after
// this call.
void unmap_memory(State &s) {
    if (s.mem_mapped && s.mem) munmap(s.mem, s.mem_len);
    for (auto &m : s.retired_maps) munmap(m.first, m.second);
    s.retired_maps.clear();
    s.retired_local.clear();
    s.mem_mapped = false;
    s.mem = nullptr;
    s.mem_len = 0;
}

// Widens each 5-bit channel to 8 bits by repeating its top bits in the low ones, so full intensity
// stays full: 31 gives 248 | 7 = 255, 16 gives 128 | 4 = 132. Bit 15 is ignored.
uint32_t unpack16(uint32_t p) {
    uint32_t r = p >> 10 & 0x1f, g = p >> 5 & 0x1f, b = p & 0x1f;
    return (r << 3 | r >> 2) << 16 | (g << 3 | g >> 2) << 8 | (b << 3 | b >> 2);
}

// An arrow: black outline, white inside, transparent elsewhere.
void arrow_cursor(State &s) {
    s.cw = 12;
    s.ch = 19;
    s.chx = s.chy = 1;
    s.cursor.assign(static_cast<size_t>(s.cw) * s.ch, 0);
    for (int y = 0; y < s.ch; y++) {
        // The last column of the row: it grows from 1 at row 0 to 12 at row 11, then shrinks from
        // 12 at row 12 to 6 at row 18. The loop below also stops at the image width.
        int span = y < 12 ? y + 1 : 12 - (y - 12);
        for (int x = 0; x < s.cw && x <= span; x++) {
            bool edge = x == 0 || x == span || y == s.ch - 1 || (y == 12 && x >= 6);
            s.cursor[static_cast<size_t>(y) * s.cw + x] = edge ? 0xff000000u : 0xffffffffu;
        }
    }
}

// The menu bar, Dock and desktop rectangles are computed from s.w and s.h, so the size must be set
// before the call. At 1024 x 768 the Dock starts at (200, 708) and is 624 wide.
void builtin_windows(State &s) {
    s.windows.clear();
    // front-most first: two application windows, the menu bar, the Dock,
    // a desktop-sized window at the desktop level.
    s.windows.push_back({104, 0, {{120, 90}, {420, 300}}, true});
    s.windows.push_back({103, 0, {{360, 220}, {480, 340}}, true});
    s.windows.push_back({102, 0, {{560, 60}, {300, 200}}, false});
    // The factor 1.0 turns the int width into a double, because brace initialization refuses to
    // narrow a non-constant int to a double.
    s.windows.push_back({30, CGWindowLevelForKey(kCGMainMenuWindowLevelKey), {{0, 0}, {1.0 * s.w, 22}}, true});
    s.windows.push_back({31, CGWindowLevelForKey(kCGDockWindowLevelKey), {{200, s.h - 60.0}, {s.w - 400.0, 60}}, true});
    s.windows.push_back({20, CGWindowLevelForKey(kCGDesktopWindowLevelKey), {{0, 0}, {1.0 * s.w, 1.0 * s.h}}, true});
}

// (Re)sizes the display memory; a mapped pixels file follows the size.
// The old memory stays readable (a reader may still use the old address
// until it notices the change): its mapping is kept, and a pixels file is
// replaced by a new one rather than cut short.
void allocate(State &s, int w, int h, int bpp) {
    // Retired blocks pile up with each change of size or depth and are released only by
    // unmap_memory.
    if (s.mem_mapped && s.mem) s.retired_maps.emplace_back(s.mem, s.mem_len);
    // Moving the vector hands over its heap block unchanged, so pointers into the old memory keep
    // working. A copy would leave them dangling.
    if (!s.local_mem.empty()) s.retired_local.push_back(std::move(s.local_mem));
    s.local_mem.clear();
    s.mem_mapped = false;
    s.mem = nullptr;
    s.mem_len = 0;
    if (!s.dir.empty() && s.mem_fd >= 0) {
        // Unlinking makes the open below create a new file, while old mappings keep the old one.
        // Truncating the old file instead would make a reader fault on pages past the new end. On
        // the first call no descriptor is open, so a pixels file that already exists is opened and
        // resized.
        close(s.mem_fd);
        s.mem_fd = -1;
        unlink((s.dir + "/pixels").c_str());
    }
    s.w = w;
    s.h = h;
    s.bpp = bpp;
    // At least 4 bytes, since mmap refuses a length of zero.
    size_t len = std::max<size_t>(stride_of(s) * static_cast<size_t>(h), 4);
    if (!s.dir.empty()) {
        if (s.mem_fd < 0) s.mem_fd = open((s.dir + "/pixels").c_str(), O_RDWR | O_CREAT, 0644);
        if (s.mem_fd >= 0 && ftruncate(s.mem_fd, static_cast<off_t>(len)) == 0) {
            void *a = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, s.mem_fd, 0);
            if (a != MAP_FAILED) {
                s.mem = static_cast<unsigned char *>(a);
                s.mem_len = len;
                s.mem_mapped = true;
            }
        }
    }
    // Used when there is no control directory, and also when opening, sizing or mapping the pixels
    // file failed. The display then works inside the process only.
    if (!s.mem) {
        s.local_mem.assign(len, 0);
        s.mem = s.local_mem.data();
        s.mem_len = len;
    }
    // The shadow must have the length of the new memory, because collect_changes compares the two
    // row by row. Its zeros are never compared: the flag below makes the next collection copy the
    // whole screen first.
    s.shadow.assign(len, 0);
    s.whole_screen_changed = true;
}

// Takes two digits at a time, so "4869" becomes "Hi". A single digit left over at the end is
// dropped.
std::string hex_decode(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

void write_state_file(State &s) {
    if (s.dir.empty()) return;
    char buf[256];
    const double now = now_seconds();
    snprintf(buf, sizeof buf, "refresh %zu\nsuppression %g\nfilter %u %u\ncompares %ld %.6f %.6f\n",
             s.callbacks.size(), s.suppression_interval, s.filter[0], s.filter[1], s.compares,
             s.compare_cpu_seconds, now);
    write_file(s, "state", buf);
    // Remembered so that deliver can hold its own periodic rewrites to one every half second.
    // Changes to callbacks, suppression or filters write at once.
    s.last_state_write = now;
}

double seconds_on(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Counts only the time this thread spends running, so waits and other threads do not inflate the
// reported cost of comparing.
double thread_cpu_seconds() { return seconds_on(CLOCK_THREAD_CPUTIME_ID); }

// The console comes back as it was left: same memory, same size.
void give_back(State &s) {
    s.w = s.saved_w;
    s.h = s.saved_h;
    s.whole_screen_changed = true;
}

void apply_line(State &s, const std::string &line) {
    std::istringstream in(line);
    std::string word;
    // Blank lines and lines whose first word starts with '#' do nothing.
    if (!(in >> word) || word[0] == '#') return;
    if (word == "size") {
        int w = 0, h = 0;
        in >> w >> h;
        if (w <= 0 || h <= 0) {
            // Saved only while a size is set, so a second "size 0 0" does not overwrite the
            // remembered size with zeros. Missing numbers count as 0 too. The memory itself is
            // kept for give_back.
            if (s.w > 0) s.saved_w = s.w, s.saved_h = s.h;
            s.w = s.h = 0;  // another user has the console
        } else if (s.w == 0 && w == s.saved_w && h == s.saved_h && s.mem) {
            // After "size 0 0" on a 1024 x 768 console, "size 1024 768" returns the same memory
            // with its pixels untouched. "size 800 600" would instead take the branch below and
            // make and paint new memory.
            give_back(s);
        } else if (w != s.w || h != s.h || !s.mem) {
            allocate(s, w, h, s.bpp);
            paint_desktop(s);
        }
    } else if (word == "back") {
        if (s.w == 0 && s.saved_w > 0) give_back(s);
    } else if (word == "depth") {
        int d = 32;
        in >> d;
        // Ignored while the console is away, when there is no width to allocate for, and when the
        // depth would stay the same, which would needlessly move the memory.
        if ((d == 16 || d == 32) && d != s.bpp && s.w > 0) {
            allocate(s, s.w, s.h, d);
            paint_desktop(s);
        }
    } else if (word == "fill") {
        int x, y, w, h;
        std::string rgb;
        if (in >> x >> y >> w >> h >> rgb) fill(s, x, y, w, h, static_cast<uint32_t>(strtoul(rgb.c_str(), nullptr, 16)));
    } else if (word == "desktop") {
        paint_desktop(s);
    } else if (window_command(s, word, in)) {
    } else if (word == "cursor") {
        int w, h, hx, hy;
        std::string argb;
        // Checked before anything is stored, so a bad line leaves the old cursor whole. The 256
        // limit bounds the image allocated below, which is filled with one ARGB colour.
        if (!(in >> w >> h >> hx >> hy >> argb) || w <= 0 || h <= 0 || w > 256 || h > 256) return;
        s.cw = w, s.ch = h, s.chx = hx, s.chy = hy;
        s.cursor.assign(static_cast<size_t>(w) * h, static_cast<uint32_t>(strtoul(argb.c_str(), nullptr, 16)));
        s.seed++;
    } else if (word == "pointer") {
        in >> s.px >> s.py;
    } else if (word == "buttons") {
        in >> s.buttons;
    } else if (word == "paste") {
        std::string hex;
        in >> hex;
        // The text travels as hex digits of its UTF-8 bytes because commands are split at spaces
        // and line ends. Written this way, it can contain both.
        s.pb_text = utf8_decode(hex_decode(hex));
        s.pb_has_string = true;
        s.pb_count++;
        write_file(s, "pasteboard", utf8_encode(s.pb_text));
    } else if (word == "power") {
        std::string which;
        unsigned long v = 0;
        // Any word other than "dim" sets the sleep minutes.
        if (in >> which >> v) s.power[which == "dim" ? kPMMinutesToDim : kPMMinutesToSleep] = v;
    } else if (word == "timers") {
        // Only raises a flag. The next deliver runs each live timer, due or not, and then clears
        // it.
        s.fire_timers_now = true;
    } else if (word == "fail") {
        std::string name;
        int on = 1;
        in >> name >> on;
        // Without a number the switch goes on, since "on" keeps its 1: "fail opengl" sets it and
        // "fail opengl 0" clears it. Names are not checked, so a misspelt one has no effect on the
        // calls here.
        s.fail[name] = on != 0;
    }
}

}  // namespace

State &state() {
    static State *s = new State;  // lives to the very end of the process
    return *s;
}

double now_seconds() { return seconds_on(CLOCK_MONOTONIC); }

// Looks the name up with find rather than [], so that asking about a switch does not add an entry
// for it.
bool failing(State &s, const char *name) {
    auto it = s.fail.find(name);
    return it != s.fail.end() && it->second;
}

void write_file(State &s, const char *name, const std::string &content) {
    if (s.dir.empty()) return;
    // Written under a temporary name and then renamed over the target, so a test reading at the
    // same moment gets the old content or the new, not a half-written file.
    std::string path = s.dir + "/" + name, tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) return;
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    rename(tmp.c_str(), path.c_str());
}

void log_event(State &s, const std::string &line) {
    // Kept in memory even without a control directory, for tests inside the process. The file is
    // closed after each line, so the line has left this process's buffer when the call returns.
    s.events.push_back(line);
    if (s.dir.empty()) return;
    FILE *f = fopen((s.dir + "/events").c_str(), "a");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

void sync_commands(State &s) {
    if (s.dir.empty()) return;
    std::string path = s.dir + "/commands";
    struct stat sb {};
    if (stat(path.c_str(), &sb) != 0 || sb.st_size == s.commands_size_seen) return;
    // The size is the only sign of new commands. It is noted before reading: if the file grows
    // meanwhile, the next stat differs again and reading resumes at the offset, so no line is lost
    // or applied twice.
    s.commands_size_seen = sb.st_size;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return;
    if (sb.st_size < s.commands_offset) s.commands_offset = 0;  // rewritten from scratch
    fseek(f, static_cast<long>(s.commands_offset), SEEK_SET);
    std::string chunk;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) chunk.append(buf, n);
    fclose(f);
    // Only whole lines count; a line still being written waits.
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    // Moves just past the last line end. For "size 800 600\nfil" end is 12 and the offset advances
    // by 13, so "fil" is read again once the rest of its line has arrived.
    s.commands_offset += static_cast<long long>(end + 1);
    std::istringstream lines(chunk.substr(0, end));
    std::string line;
    while (std::getline(lines, line)) apply_line(s, line);
}

void ensure_configured(State &s) {
    // Later calls only pick up new command lines, so each platform call that comes through ready()
    // sees the commands appended before it.
    if (s.configured) {
        sync_commands(s);
        return;
    }
    s.configured = true;
    const char *d = getenv("TAVELO_STANDIN_DIR");
    // An empty variable counts as unset, giving the built-in desktop without any files.
    s.dir = d && *d ? d : "";
    s.w = kDefaultW;
    s.h = kDefaultH;
    builtin_windows(s);
    arrow_cursor(s);
    s.px = s.w / 2.0;
    s.py = s.h / 2.0;
    s.pb_text = U"Hello from the console";
    s.pb_has_string = true;
    // Commands written before start-up set the first geometry, so read
    // them before the memory is made.
    int w0 = s.w, h0 = s.h;
    allocate(s, w0, h0, 32);
    paint_desktop(s);
    // Lines already in the commands file act on the desktop just painted. A size line among them
    // replaces the memory through allocate before this function returns.
    sync_commands(s);
    write_state_file(s);
}

// Rectangles over everything that differs from what was last reported,
// one run of changed rows at a time (at most 32 rows), spanning the
// columns that changed in it. The shadow is brought up to date.
std::vector<CGRect> collect_changes(State &s) {
    std::vector<CGRect> out;
    if (!s.mem || s.w <= 0 || s.h <= 0) return out;
    const size_t stride = stride_of(s);
    const int P = s.bpp / 8;
    if (s.whole_screen_changed) {
        s.whole_screen_changed = false;
        // The shadow takes the whole picture here, so the next call reports only what changes
        // after this one.
        memcpy(s.shadow.data(), s.mem, stride * s.h);
        out.push_back({{0, 0}, {1.0 * s.w, 1.0 * s.h}});
        return out;
    }
    // run_y is -1 while no run is open. run_x1 is one past the last changed column, so the width
    // is run_x1 - run_x0.
    int run_y = -1, run_x0 = 0, run_x1 = 0;
    auto flush = [&](int y_end) {
        if (run_y >= 0) out.push_back({{1.0 * run_x0, 1.0 * run_y}, {1.0 * (run_x1 - run_x0), 1.0 * (y_end - run_y)}});
        run_y = -1;
    };
    for (int y = 0; y < s.h; y++) {
        unsigned char *a = s.mem + y * stride, *b = s.shadow.data() + y * stride;
        if (memcmp(a, b, stride) == 0) {
            flush(y);
            continue;
        }
        // Narrows the row from both ends to its changed pixels. The memcmp above found a
        // difference, so at least one pixel remains.
        int x0 = 0, x1 = s.w;
        while (x0 < s.w && memcmp(a + x0 * P, b + x0 * P, P) == 0) x0++;
        while (x1 > x0 && memcmp(a + (x1 - 1) * P, b + (x1 - 1) * P, P) == 0) x1--;
        memcpy(b, a, stride);
        // If rows 10 to 50 all changed, row 42 closes a rectangle of 32 rows (10 to 41) and opens
        // a new one, which ends with 9 rows (42 to 50).
        if (run_y >= 0 && y - run_y >= 32) flush(y);
        if (run_y < 0) {
            run_y = y, run_x0 = x0, run_x1 = x1;
        } else {
            run_x0 = std::min(run_x0, x0), run_x1 = std::max(run_x1, x1);
        }
    }
    // Closes a run that reaches the bottom row, which no unchanged row has ended.
    flush(s.h);
    return out;
}

}  // namespace standin

using standin::State;
using standin::state;

CGPoint CGPointMake(double x, double y) { return CGPoint{x, y}; }

// ---- display ------------------------------------------------------------------------------

namespace {
// The entry point of the platform calls: the first one builds the desktop, and later ones apply
// waiting commands before they answer.
State &ready() {
    State &s = state();
    standin::ensure_configured(s);
    return s;
}
bool display_ok(State &s, CGDirectDisplayID d) { return d == standin::kDisplayId && !standin::failing(s, "display"); }
}  // namespace

CGDirectDisplayID CGMainDisplayID() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return standin::failing(s, "display") ? 0 : standin::kDisplayId;
}

size_t CGDisplayPixelsWide(CGDirectDisplayID d) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Gives 0 for an unknown display, under the "display" failure, and also while another user has
    // the console, because "size 0 0" sets the width to 0.
    return display_ok(s, d) ? static_cast<size_t>(s.w) : 0;
}

size_t CGDisplayPixelsHigh(CGDirectDisplayID d) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return display_ok(s, d) ? static_cast<size_t>(s.h) : 0;
}

size_t CGDisplayBitsPerPixel(CGDirectDisplayID d) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return display_ok(s, d) ? static_cast<size_t>(s.bpp) : 0;
}

size_t CGDisplayBitsPerSample(CGDirectDisplayID d) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return display_ok(s, d) ? (s.bpp == 16 ? 5 : 8) : 0;
}

size_t CGDisplaySamplesPerPixel(CGDirectDisplayID d) { return display_ok(ready(), d) ? 3 : 0; }

size_t CGDisplayBytesPerRow(CGDirectDisplayID d) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return display_ok(s, d) ? standin::stride_of(s) : 0;
}

void *CGDisplayBaseAddress(CGDirectDisplayID d) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Null while the console is away even though the memory is kept, so that the same address can
    // be returned when it comes back.
    return display_ok(s, d) && s.w > 0 ? s.mem : nullptr;
}

CGOpenGLDisplayMask CGDisplayIDToOpenGLDisplayMask(CGDirectDisplayID d) {
    // The one display owns bit 0. CGLChoosePixelFormat accepts exactly this mask.
    return display_ok(ready(), d) ? 1u : 0u;
}

CGError CGSetLocalEventsSuppressionInterval(double seconds) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.suppression_interval = seconds;
    standin::write_state_file(s);
    return kCGErrorSuccess;
}

CGError CGSetLocalEventsFilterDuringSuppressionState(uint32_t filter, uint32_t st) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // The state is used as an index into the two filter slots.
    if (st > 1) return kCGErrorFailure;
    s.filter[st] = filter;
    standin::write_state_file(s);
    return kCGErrorSuccess;
}

CGError CGRegisterScreenRefreshCallback(CGScreenRefreshCallback cb, void *user) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    s.callbacks.emplace_back(cb, user);
    // A new listener hears about the whole screen at its first delivery.
    s.whole_screen_changed = true;
    standin::write_state_file(s);
    return kCGErrorSuccess;
}

void CGUnregisterScreenRefreshCallback(CGScreenRefreshCallback cb, void *user) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    auto &v = s.callbacks;
    // Both the function and its user pointer must match. If the same pair was registered twice,
    // both entries go.
    v.erase(std::remove(v.begin(), v.end(), std::make_pair(cb, user)), v.end());
    standin::write_state_file(s);
}

// ---- CGL and OpenGL -------------------------------------------------------------------------

struct _CGLPixelFormatObject {
    int display_mask = 0;
};
struct _CGLContextObject {
    bool full_screen = false;
};

CGLError CGLChoosePixelFormat(const CGLPixelFormatAttribute *attribs, CGLPixelFormatObj *pix,
                              GLint *npix) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    *pix = nullptr;
    if (npix) *npix = 0;
    bool full = false;
    int mask = 0;
    for (const CGLPixelFormatAttribute *a = attribs; a && *a; a++) {
        if (*a == kCGLPFAFullScreen) full = true;
        // The mask attribute is followed by its value, and ++a steps over it so that the loop does
        // not take the value for another attribute. A zero there is not consumed and ends the
        // list, leaving the mask at 0, which is refused below.
        if (*a == kCGLPFADisplayMask && a[1]) mask = *++a;
    }
    if (standin::failing(s, "opengl") || standin::failing(s, "display") || !full || mask != 1)
        return kCGLBadPixelFormat;
    *pix = new _CGLPixelFormatObject{mask};
    if (npix) *npix = 1;
    return kCGLNoError;
}

CGLError CGLDestroyPixelFormat(CGLPixelFormatObj pix) {
    delete pix;
    return kCGLNoError;
}

namespace {
CGLContextObj current_context = nullptr;
}

CGLError CGLCreateContext(CGLPixelFormatObj pix, CGLContextObj, CGLContextObj *ctx) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    *ctx = nullptr;
    if (!pix) return kCGLBadPixelFormat;
    if (standin::failing(s, "context")) return kCGLBadContext;
    *ctx = new _CGLContextObject;
    return kCGLNoError;
}

CGLError CGLDestroyContext(CGLContextObj ctx) {
    // Without this, glGetIntegerv and glReadPixels would follow a pointer to a deleted context.
    if (ctx == current_context) current_context = nullptr;
    delete ctx;
    return kCGLNoError;
}

CGLError CGLSetCurrentContext(CGLContextObj ctx) {
    current_context = ctx;
    return kCGLNoError;
}

CGLError CGLSetFullScreen(CGLContextObj ctx) {
    if (!ctx) return kCGLBadContext;
    ctx->full_screen = true;
    return kCGLNoError;
}

CGLError CGLClearDrawable(CGLContextObj ctx) {
    if (!ctx) return kCGLBadContext;
    ctx->full_screen = false;
    return kCGLNoError;
}

void glGetIntegerv(GLenum pname, GLint *params) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (pname != GL_VIEWPORT) {
        s.gl_error = 0x0500;  // GL_INVALID_ENUM
        return;
    }
    // The viewport is empty until a context is both current and full screen, so
    // CGLSetCurrentContext and CGLSetFullScreen must come before this call.
    bool live = current_context && current_context->full_screen;
    params[0] = params[1] = 0;
    params[2] = live ? s.w : 0;
    params[3] = live ? s.h : 0;
}

void glFinish() {}

void glPixelStorei(GLenum pname, GLint param) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    if (pname == GL_PACK_ALIGNMENT) s.pack_alignment = param;
}

GLenum glGetError() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    GLenum e = static_cast<GLenum>(s.gl_error);
    s.gl_error = 0;
    return e;
}

void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  GLvoid *pixels) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    bool live = current_context && current_context->full_screen && s.mem && s.w > 0;
    // The rectangle must lie wholly inside the screen; nothing is clipped. On any refusal the
    // caller's buffer is left untouched and the error waits for glGetError.
    if (!live || standin::failing(s, "readback") || format != GL_BGRA ||
        type != GL_UNSIGNED_INT_8_8_8_8_REV || x < 0 || y < 0 || width < 0 || height < 0 ||
        x + width > s.w || y + height > s.h) {
        s.gl_error = GL_INVALID_OPERATION;
        return;
    }
    auto *out = static_cast<uint32_t *>(pixels);
    const size_t stride = standin::stride_of(s);
    for (int r = 0; r < height; r++) {
        // OpenGL counts rows from the bottom and the display memory from the top. With a height of
        // 768, GL row 0 is screen row 767.
        int screen_row = s.h - 1 - (y + r);  // GL row y + r, counted from the bottom
        const unsigned char *src = s.mem + screen_row * stride;
        uint32_t *dst = out + static_cast<size_t>(r) * width;
        if (s.bpp == 16) {
            const uint16_t *p = reinterpret_cast<const uint16_t *>(src) + x;
            for (int c = 0; c < width; c++) dst[c] = standin::unpack16(p[c]);
        } else {
            const uint32_t *p = reinterpret_cast<const uint32_t *>(src) + x;
            // Clears the top byte, so both depths deliver 0x00RRGGBB words.
            for (int c = 0; c < width; c++) dst[c] = p[c] & 0xffffff;
        }
    }
}

// ---- Carbon event loop ----------------------------------------------------------------------

struct OpaqueEventLoopRef {};
// The timer must stay the first member: s.timers holds pointers to it, and deliver and reset cast
// them back to the whole object.
struct OpaqueEventLoopTimerRef {
    standin::Timer t;
};

namespace {

OpaqueEventLoopRef main_loop;

// Delivers what is pending: changed areas to the refresh callbacks and
// due timers. Returns whether anything was delivered.
bool deliver(State &s, bool fresh_only) {
    // Filled under the lock and used after it is released. The callbacks run without the lock
    // held, and one that registers or unregisters a listener does not disturb the list being
    // walked.
    std::vector<CGRect> rects;
    std::vector<std::pair<CGScreenRefreshCallback, void *>> cbs;
    std::vector<std::pair<EventLoopTimerUPP, EventLoopTimerRef>> due;
    {
        std::lock_guard<std::recursive_mutex> g(s.mu);
        standin::sync_commands(s);
        // Comparing the whole display is the costly part of a turn; at the
        // start of a turn that follows right on the last comparison there
        // is little new to find, and the end of the turn looks anyway.
        const double t0 = standin::now_seconds();
        // The first pass of a turn skips the comparison when the last one is under 20 ms old. With
        // no listener nothing is compared, and changes stay pending for the first one to register.
        if (!s.callbacks.empty() && !(fresh_only && t0 - s.last_compare < 0.02)) {
            const double c0 = standin::thread_cpu_seconds();
            rects = standin::collect_changes(s);
            s.compare_cpu_seconds += standin::thread_cpu_seconds() - c0;
            s.compares++;
            cbs = s.callbacks;
            s.last_compare = t0;
            if (t0 - s.last_state_write >= 0.5) standin::write_state_file(s);
        }
        double t = standin::now_seconds();
        for (standin::Timer *tm : s.timers) {
            if (!tm->live || (!s.fire_timers_now && tm->next > t)) continue;
            // Counted from now rather than from the missed due time, so a late timer fires once
            // instead of several times to catch up.
            tm->next = t + tm->interval;
            // A timer without an interval fires once. It stays in the list, inactive, until
            // RemoveEventLoopTimer frees it.
            if (tm->interval <= 0) tm->live = false;
            due.emplace_back(tm->proc, reinterpret_cast<EventLoopTimerRef>(tm));
        }
        s.fire_timers_now = false;
    }
    if (!rects.empty()) {
        for (auto &cb : cbs) cb.first(static_cast<uint32_t>(rects.size()), rects.data(), cb.second);
    }
    for (auto &d : due) d.first(d.second, reinterpret_cast<standin::Timer *>(d.second)->user);
    return !rects.empty() || !due.empty();
}

bool commands_pending(State &s) {
    std::lock_guard<std::recursive_mutex> g(s.mu);
    struct stat sb {};
    // The same size test as in sync_commands, but it reads nothing; the lines are applied by the
    // next deliver.
    return !s.dir.empty() && stat((s.dir + "/commands").c_str(), &sb) == 0 &&
           sb.st_size != s.commands_size_seen;
}

// The descriptor that becomes readable when a file in the control
// directory is written, made on first use; -1 when there is none.
int commands_watch(State &s) {
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // -2 means not tried yet and -1 means no watch is available, so a failed attempt is not
    // repeated on every wait.
    if (s.commands_watch == -2) {
        s.commands_watch = -1;
        if (!s.dir.empty()) {
            int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            // Watches the directory rather than the commands file, which may not exist yet or may
            // be replaced by a rename.
            if (fd >= 0 && inotify_add_watch(fd, s.dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
                close(fd);
                fd = -1;
            }
            s.commands_watch = fd;
        }
    }
    return s.commands_watch;
}

void drain(int fd) {
    char buf[4096];
    // The descriptor is non-blocking, so the read fails once the queue is empty and the loop ends.
    // The contents do not matter, since commands_pending decides whether there is news.
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Waits until the time is up or a new command line may have arrived.
void wait_for_commands(State &s, double seconds) {
    const double end = standin::now_seconds() + seconds;
    const int fd = commands_watch(s);
    while (!commands_pending(s)) {
        const double left = end - standin::now_seconds();
        if (left <= 0) return;
        if (fd < 0) {
            // Without a watch, look at the file every few milliseconds.
            usleep(static_cast<useconds_t>(std::min(left, 0.005) * 1e6));
            continue;
        }
        struct pollfd p = {fd, POLLIN, 0};
        // The added millisecond rounds up: with 0.4 ms left, a timeout of 0 would spin until the
        // deadline. Writes to other files in the directory also wake the poll, and the loop then
        // simply waits on.
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) > 0) drain(fd);
    }
}

}  // namespace

OSStatus RunCurrentEventLoop(EventTimeout timeout) {
    State &s = ready();
    // A turn that already delivered something ends at once, without using up its timeout.
    if (deliver(s, true)) return noErr;
    // Nothing yet: wait out the turn, watching the commands file, then
    // report what changed meanwhile.
    wait_for_commands(s, timeout > 0 ? timeout : 0);
    // Compares regardless of when the last comparison was. The wait does not look at timers, so
    // one that falls due during it runs here, at the end of the turn.
    deliver(s, false);
    return noErr;
}

UInt32 GetCurrentButtonState() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.buttons;
}

EventLoopRef GetMainEventLoop() { return &main_loop; }

// The procedure pointer itself serves as the UPP, so disposing of it has nothing to free.
EventLoopTimerUPP NewEventLoopTimerUPP(EventLoopTimerProcPtr proc) { return proc; }
void DisposeEventLoopTimerUPP(EventLoopTimerUPP) {}

OSStatus InstallEventLoopTimer(EventLoopRef loop, EventTimerInterval first,
                               EventTimerInterval interval, EventLoopTimerUPP proc, void *user,
                               EventLoopTimerRef *out) {
    if (!loop || !proc) return -50;  // paramErr
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    // Lives until RemoveEventLoopTimer or reset deletes it, also after a single-shot timer has
    // fired.
    auto *t = new OpaqueEventLoopTimerRef;
    t->t = {proc, user, standin::now_seconds() + first, interval, true};
    s.timers.push_back(&t->t);
    if (out) *out = t;
    return noErr;
}

OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer) {
    if (!timer) return -50;
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    auto &v = s.timers;
    // Taken out of the list before it is deleted, so a later deliver does not reach freed memory.
    v.erase(std::remove(v.begin(), v.end(), &timer->t), v.end());
    delete timer;
    return noErr;
}

// ---- for tests inside the process -----------------------------------------------------------

namespace standin {

void reset() {
    // Uses state() rather than ready(), which would configure the console or apply commands just
    // before everything is dropped.
    State &s = state();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    unmap_memory(s);
    if (s.mem_fd >= 0) close(s.mem_fd);
    // Timer handles still held by a caller are invalid from here on and must not be passed to
    // RemoveEventLoopTimer.
    for (Timer *t : s.timers) delete reinterpret_cast<OpaqueEventLoopTimerRef *>(t);
    s.timers.clear();
    s.mem_fd = -1;
    if (s.commands_watch >= 0) close(s.commands_watch);
    // Back to "not tried", so the next wait sets up a watch on whatever directory is then
    // configured.
    s.commands_watch = -2;
    s.configured = false;
    s.commands_offset = 0;
    // No file has this size, so even an empty commands file counts as unseen.
    s.commands_size_seen = -1;
    s.fail.clear();
    s.callbacks.clear();
    s.events.clear();
    s.windows.clear();
    s.buttons = 0;
    s.drag_id = 0;
    s.left_was_down = false;
    s.seed = 1;
    s.bpp = 32;
    s.saved_w = s.saved_h = 0;
    s.pb_count = 1;
    s.power = {{kPMMinutesToDim, 10}, {kPMMinutesToSleep, 30}};
    s.activity = 0;
    s.gl_error = 0;
    s.suppression_interval = -1;
    s.filter[0] = s.filter[1] = 0;
    current_context = nullptr;
    ensure_configured(s);
}

void command(const std::string &lines) {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    std::istringstream in(lines);
    std::string line;
    while (std::getline(in, line)) apply_line(s, line);
}

// The address changes when a size or depth command allocates new memory, so fetch it again after
// one. The words are whole pixels only at depth 32; at depth 16 each holds two.
uint32_t *pixels() { return reinterpret_cast<uint32_t *>(ready().mem); }
int width() { return ready().w; }
int height() { return ready().h; }

std::vector<std::string> events() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return s.events;
}

bool refresh_callback_registered() {
    State &s = ready();
    std::lock_guard<std::recursive_mutex> g(s.mu);
    return !s.callbacks.empty();
}

}  // namespace standin
