// Raw framebuffer sources: the -rawfb grammar, opening, mapping or attaching
// the source, and the image record the screen is made from.
#include <fcntl.h>
#include <strings.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "input/settings.h"
#include "platform/macosx.h"
#include "platform/settings.h"
#include "platform/platform.h"
#include "platform/reflect.h"

namespace {

// One row of the alias table: a short word accepted in place of a whole source string, and the
// full string that replaces it.
struct AliasRow {
    const char *name;
    const char *becomes;
};

// Each replacement is already complete grammar, type, path and geometry, so it goes straight to
// the parser without another lookup. The zero and random devices give endless bytes, so any
// geometry would do for them.
const AliasRow rawfb_aliases[] = {
    {"NULL", "map:/dev/zero@640x480x32"},
    {"ZERO", "map:/dev/zero@640x480x32"},
    {"NONE", "map:/dev/zero@640x480x32"},
    {"NULLBIG", "map:/dev/zero@1024x768x32"},
    {"NONEBIG", "map:/dev/zero@1024x768x32"},
    {"RAND", "file:/dev/urandom@128x128x16"},
    {"RANDBIG", "file:/dev/urandom@640x480x16"},
    {"RANDHUGE", "file:/dev/urandom@1024x768x16"},
};

// False when s is shorter than the prefix, because compare then sees only the shorter text. An
// empty s is therefore accepted without a length check.
bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// Logging is switched on first so that the reason is printed even when the log was silenced.
// Callers rely on this not returning: the parsed geometry is used straight after the check that
// leads here.
[[noreturn]] void fatal_invalid(const std::string &s) {
    rfbLogEnable(1);
    rfbLog("invalid rawfb str: %s\n", s.c_str());
    clean_up_exit(1);
}

// How the current source is read, and the file to reopen it from.
enum { MODE_NONE = 0, MODE_MMAP = 1, MODE_SEEK = 2, MODE_SHM = 3 };
// Decides what a reset does. MODE_MMAP and MODE_SEEK reopen last_file, MODE_SHM stays attached,
// and MODE_NONE goes through the whole set-up again. MODE_NONE also covers display memory and
// reflected servers, whose address comes from elsewhere.
int last_mode = MODE_NONE;
std::string last_file;

// Static records, so the pointers handed out to them stay valid for the whole run. The first
// describes the served picture, the second the snapshot buffer, and each is filled in again on a
// new set-up.
XImage ximage_struct;
XImage ximage_struct_snap;

// Counts the low 32 bits only. For 0x7e0 it gives 6, from which the channel maximum 63 is worked
// out; summed over all three masks it gives the depth.
int bits_set(unsigned long m) {
    int n = 0;
    for (int k = 0; k < 32; k++) n += (m >> k) & 1;
    return n;
}

// ---- generated pictures ---------------------------------------------------------------

constexpr int GEN_W = 1024, GEN_H = 768;

// Takes the text after "solid=". A value such as 0x112233 is used as the pixel itself, red in the
// high byte and blue in the low one, matching the default 32-bit masks.
unsigned solid_colour(const char *text) {
    unsigned c = 0;
    if (strstr(text, "0x")) {
        if (sscanf(text, "0x%x", &c) != 1) c = 0;
    }
    // Colour names need the solid-background colour table; without it an
    // unknown name gets the marker colour.
    if (c == 0) c = 0xff00ff;
    return c;
}

// Writes a 1024x768x32 picture whose pixel at (x, y) is pixel(x, y) into a
// fresh temporary file; returns its path ("" on failure).
template <class F>
std::string write_generated(const char *tmpl, F pixel) {
    // mkstemp writes the chosen name over the trailing XXXXXX, so it needs a writable copy of the
    // template. The template must fit in 64 bytes, or its end is cut off and mkstemp fails.
    char path[64];
    snprintf(path, sizeof path, "%s", tmpl);
    int fd = mkstemp(path);
    if (fd < 0) return "";
    std::string row(GEN_W * 4, '\0');
    bool ok = true;
    for (int y = 0; y < GEN_H && ok; y++) {
        auto *px = reinterpret_cast<unsigned *>(&row[0]);
        for (int x = 0; x < GEN_W; x++) px[x] = pixel(x, y);
        // A partial write counts as failure, as a short file would later be refused by the size
        // check. A full picture is 768 rows of 4096 bytes, 3145728 in all, just what 1024x768x32
        // needs.
        ok = write(fd, row.data(), row.size()) == static_cast<ssize_t>(row.size());
    }
    close(fd);
    if (!ok) {
        unlink(path);
        return "";
    }
    return path;
}

// "solid=COLOUR" and "swirl" become a mapped temporary file; tmpfile gets
// its path so that it can be unlinked once the source is open.
void generated_source(std::string &s, std::string &tmpfile) {
    if (starts(s, "solid=")) {
        unsigned c = solid_colour(s.c_str() + 6);
        tmpfile = write_generated("/tmp/rawfb_solid.XXXXXX", [c](int, int) { return c; });
    } else if (starts(s, "swirl")) {
        // The three channels change at different rates, giving diagonal, vertical and horizontal
        // bands. At (100, 60) red is 160/14 = 11, green 100/8 = 12 and blue 60/3 = 20, so the
        // pixel is 0x0b0c14.
        tmpfile = write_generated("/tmp/rawfb_swirl.XXXXXX", [](int x, int y) {
            unsigned r = static_cast<unsigned>((x + y) / 14) & 0xff;
            unsigned g = static_cast<unsigned>(x / 8) & 0xff;
            unsigned b = static_cast<unsigned>(y / 3) & 0xff;
            return r << 16 | g << 8 | b;
        });
    } else {
        return;
    }
    char buf[256];
    snprintf(buf, sizeof buf, "map:%s@%dx%dx32", tmpfile.c_str(), GEN_W, GEN_H);
    s = buf;
}

// ---- set-up command --------------------------------------------------------------------

void set_rawfb_child_env(const std::string &s) {
    set_env("TAVELO_PID", std::to_string(getpid()).c_str());
    if (program_name) set_env("TAVELO_PROG", program_name);
    if (program_cmdline) set_env("TAVELO_CMDLINE", program_cmdline);
    set_env("TAVELO_RAWFB_STR", s.c_str());
}

// Replaces s with the first line the command prints; further lines are ignored. The answer is not
// looked up as an alias or a generated picture, but it may still name a video, console or
// reflected source, as those are resolved afterwards.
void run_setup_command(std::string &s) {
    std::string cmd = s.substr(6);
    set_rawfb_child_env(s);
    require_cmd_ok("rawfb-setup", cmd.c_str());
    rfbLog("running command to setup rawfb: %s\n", cmd.c_str());
    close_exec_fds();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        rfbLogEnable(1);
        rfbLog("popen of setup command failed.\n");
        rfbLogPerror("popen");
        clean_up_exit(1);
    }
    char line[1024];
    line[0] = '\0';
    char *got = fgets(line, sizeof line, p);
    pclose(p);
    // The exit status is not looked at: what counts is whether a line arrived. A command that
    // prints nothing ends the program here, whereas a bare newline passes and is rejected later as
    // an invalid string.
    if (!got || !line[0]) {
        rfbLogEnable(1);
        rfbLog("read of setup command failed.\n");
        clean_up_exit(1);
    }
    if (char *nl = strchr(line, '\n')) *nl = '\0';
    rfbLog("setup command returned: %s\n", line);
    s = line;
}

// ---- sources other parts resolve -----------------------------------------------------
// The video, console and mirrored-server backends turn their own strings
// into this grammar. A guesser that answers nothing ends the program with
// its message.

void resolve_backend_strings(std::string &s) {
    // The guessers take a plain char pointer, so they get a writable copy and s stays intact for
    // the error message.
    std::string copy = s;
    char *str = &copy[0];
    // Takes over a guesser's answer: it is copied into s and then freed, so it must come from
    // malloc. The format in said must hold exactly one %s.
    auto take = [&](char *res, const char *name, const char *said) {
        if (!res) {
            rfbLogEnable(1);
            rfbLog("%s failed for: %s\n", name, s.c_str());
            clean_up_exit(1);
        }
        rfbLog(said, res);
        s = res;
        free(res);
    };
    // "Video" also makes the device the input target, whatever -pipeinput
    // said (the earlier text may belong to the argument list: not freed).
    if (starts(s, "Video")) {
        pipeinput_str = strdup("VID");
        initialize_pipeinput();
        s[0] = 'v';
    }
    if (starts(s, "video") || starts(s, "/dev/video")) {
        // The copy was made before "Video" was lowered to "video", so it is refreshed here. The
        // pointer is taken again because the assignment may move the string's storage.
        copy = s;
        str = &copy[0];
        take(v4l_guess(str, &raw_fb_fd), "v4l_guess", "v4l_guess returned: %s\n");
        rawfb_dev_video = 1;
    } else if (s.find("dev/video") != std::string::npos) {
        // A device inside a longer string, such as map:/dev/video0@640x480x24, already carries its
        // geometry. It is only flagged as video, which changes how it is opened and how 24-bit
        // pixels are handled.
        rawfb_dev_video = 1;
    } else if (starts(s, "console") || starts(s, "fb") || starts(s, "/dev/fb") ||
               starts(s, "vt")) {
        take(console_guess(str, &raw_fb_fd), "console_guess",
             "console_guess returned: %s\n");
    } else if (starts(s, "vnc:")) {
        // The reflector delivers its picture through raw_fb_addr, so the later open step must
        // neither map over that address nor check the file size against it.
        take(vnc_reflect_guess(str, &raw_fb_addr), "vnc_reflect_guess",
             "vnc_reflector set rawfb str to: %s\n");
        rawfb_vnc_reflect = 1;
    }
}

// ---- tearing down and opening ---------------------------------------------------------

void tear_down_source() {
    if (macosx_console) {
        // the display's own memory: only forgotten
        if (raw_fb_fd >= 0) close(raw_fb_fd);
        raw_fb_fd = -1;
    } else if (raw_fb_addr || raw_fb_seek) {
        if (raw_fb_shm) {
            shmdt(raw_fb_addr);
        } else if (raw_fb_mmap && raw_fb_addr && !rawfb_vnc_reflect && !macosx_console) {
            munmap(raw_fb_addr, static_cast<size_t>(raw_fb_mmap));
        }
        if (raw_fb_fd >= 0) close(raw_fb_fd);
        raw_fb_fd = -1;
    }
    raw_fb_addr = nullptr;
    raw_fb_mmap = 0;
    raw_fb_seek = 0;
}

// A video device is first tried read-write and falls back to read-only, while any other source is
// opened read-only at once. Returns -1 with errno from the last attempt, which the callers then
// log.
int open_source_file(const std::string &path) {
    int fd = -1;
    if (rawfb_dev_video) fd = open(path.c_str(), O_RDWR);
    if (fd < 0) fd = open(path.c_str(), O_RDONLY);
    return fd;
}

// A source shorter than its geometry would be read past its end; it is
// refused before anything is mapped or read.
void refuse_short_source(const std::string &what, long long have, long long need, int w, int h,
                         int b) {
    if (have >= need) return;
    rfbLogEnable(1);
    rfbLog("rawfb: %s is %lld bytes, shorter than its geometry %dx%dx%d needs:\n", what.c_str(),
           have, w, h, b);
    rfbLog("rawfb: offset %d + height %d x %d bytes per line = %lld bytes.\n", raw_fb_offset, h,
           raw_fb_bytes_per_line, need);
    clean_up_exit(1);
}

// A text console (a path naming /dev/vcsa) in snapshot mode is read by
// seek as characters and attributes, never as pixels of the geometry; a
// saved console holds only its own header and cells.
bool text_console_by_seek(const std::string &full, const std::string &type) {
    return use_snapfb && type == "file:" && full.find("/dev/vcsa") != std::string::npos;
}

// The first two bytes give rows and columns, and each cell takes two bytes after a four-byte
// header. With 25 rows of 80 columns that is 4 + 2 x 25 x 80 = 4004 bytes. pread leaves the file
// position alone.
void refuse_short_console(const std::string &path, int fd, long long have) {
    unsigned char head[4] = {0, 0, 0, 0};
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
        rfbLogEnable(1);
        rfbLog("rawfb: %s is %lld bytes, too short for a text console header.\n", path.c_str(),
               have);
        clean_up_exit(1);
    }
    const long long need = 4 + 2LL * head[0] * head[1];
    if (have >= need) return;
    rfbLogEnable(1);
    rfbLog("rawfb: %s is %lld bytes, shorter than its text console of %d rows x %d columns "
           "needs: %lld bytes.\n",
           path.c_str(), have, head[0], head[1], need);
    clean_up_exit(1);
}

void attach_shm(const std::string &head, long long need, int w, int h, int b) {
    int id = atoi(head.c_str() + 4);
    struct shmid_ds ds {};
    // If the segment cannot be queried, the size check is skipped and shmat below decides whether
    // the source is usable.
    if (shmctl(id, IPC_STAT, &ds) == 0) {
        refuse_short_source("shm " + std::to_string(id), static_cast<long long>(ds.shm_segsz),
                            need, w, h, b);
    }
    void *a = shmat(id, nullptr, SHM_RDONLY);
    if (a == reinterpret_cast<void *>(-1)) {
        rfbLogEnable(1);
        rfbLog("failed to attach to shm: %d, %s\n", id, head.c_str());
        rfbLogPerror("shmat");
        clean_up_exit(1);
    }
    raw_fb_addr = static_cast<char *>(a);
    raw_fb_shm = 1;
    rfbLog("rawfb: shm: %d W: %d H: %d B: %d addr: %p\n", id, w, h, b, a);
    last_mode = MODE_SHM;
}

void open_file_source(const std::string &type, std::string path, long long need, int w, int h,
                      int b, const std::string &full) {
    macosx_console = 0;
    if (starts(path, "macosx:")) {
        path = path.substr(7);
        macosx_console = 1;
    }
    // Kept without the "macosx:" prefix, because a reset opens this name directly.
    last_file = path;
    // A guesser may already have handed over an open descriptor; opening again would lose it.
    if (raw_fb_fd < 0) {
        raw_fb_fd = open_source_file(path);
        if (raw_fb_fd < 0) {
            rfbLogEnable(1);
            rfbLog("failed to open file: %s, %s\n", path.c_str(), full.c_str());
            rfbLogPerror("open");
            linux_dev_fb_msg(path.c_str());
            clean_up_exit(1);
        }
    }
    struct stat sb {};
    if (fstat(raw_fb_fd, &sb) == 0) {
        // Devices do not report their picture size in st_size, so only regular files are measured.
        // A text console is measured by its own header, and a reflected server by nothing here,
        // since its memory does not come from this file.
        if (!S_ISREG(sb.st_mode)) {
            rfbLog("raw fb is non-regular file: %s\n", path.c_str());
        } else if (text_console_by_seek(full, type)) {
            refuse_short_console(path, raw_fb_fd, static_cast<long long>(sb.st_size));
        } else if (!rawfb_vnc_reflect) {
            refuse_short_source(path, static_cast<long long>(sb.st_size), need, w, h, b);
        }
    }
    if (macosx_console) {
        raw_fb_addr = static_cast<char *>(macosx_get_fb_addr());
        raw_fb_mmap = need;
        rfbLog("rawfb: macosx fb: %s\n", path.c_str());
        rfbLog("   w: %d h: %d b: %d addr: %p sz: %lld\n", w, h, b, raw_fb_addr, need);
        last_mode = MODE_NONE;
        return;
    }
    if (rawfb_vnc_reflect) {
        raw_fb_mmap = need;
        rfbLog("rawfb: vnc fb: %s\n", path.c_str());
        rfbLog("   w: %d h: %d b: %d addr: %p sz: %lld\n", w, h, b, raw_fb_addr, need);
        last_mode = MODE_NONE;
        return;
    }
    if (type == "file:") {
        raw_fb_seek = need;
        last_mode = MODE_SEEK;
        rfbLog("rawfb: seek file: %s\n", path.c_str());
        rfbLog("   W: %d H: %d B: %d sz: %lld\n", w, h, b, need);
        return;
    }
    // The mapping starts at byte 0 and not at raw_fb_offset, because mmap wants page-aligned
    // offsets. The offset is added when pixels are read, and need already includes it.
    void *a = mmap(nullptr, static_cast<size_t>(need), PROT_READ, MAP_SHARED, raw_fb_fd, 0);
    if (a && a != MAP_FAILED) {
        raw_fb_addr = static_cast<char *>(a);
        raw_fb_mmap = need;
        rfbLog("rawfb: mmap file: %s\n", path.c_str());
        rfbLog("   w: %d h: %d b: %d addr: %p sz: %lld\n", w, h, b, a, need);
        last_mode = MODE_MMAP;
        return;
    }
    // Some devices can be read but not mapped. This is logged but not fatal: the source is read by
    // seek from then on, and last_mode records that so a reset will not try to map it again.
    rfbLogEnable(1);
    rfbLog("failed to mmap file: %s, %s\n", path.c_str(), full.c_str());
    rfbLog("   raw_fb_addr: %p\n", a);
    rfbLogPerror("mmap");
    raw_fb_addr = nullptr;
    rfbLog("mmap(2) failed, trying slower lseek(2)\n");
    raw_fb_seek = need;
    last_mode = MODE_SEEK;
}

// Opens the same name again, so a file replaced since then, or a device reset, is picked up.
// Geometry, format and image record stay as they are, and raw_fb_mmap still holds the length for
// both the munmap and the new mmap. Unlike the first opening, a failed mapping ends the program.
void reopen_source() {
    if (last_mode == MODE_MMAP && raw_fb_addr) munmap(raw_fb_addr, static_cast<size_t>(raw_fb_mmap));
    if (raw_fb_fd >= 0) close(raw_fb_fd);
    raw_fb_fd = -1;
    int fd = open_source_file(last_file);
    if (fd < 0) {
        rfbLogEnable(1);
        rfbLog("failed to rawfb file: %s\n", last_file.c_str());
        rfbLogPerror("open");
        clean_up_exit(1);
    }
    raw_fb_fd = fd;
    if (last_mode == MODE_MMAP) {
        void *a = mmap(nullptr, static_cast<size_t>(raw_fb_mmap), PROT_READ, MAP_SHARED, fd, 0);
        if (!a || a == MAP_FAILED) {
            rfbLogEnable(1);
            rfbLog("failed to mmap file: %s\n", last_file.c_str());
            rfbLog("   raw_fb_addr: %p\n", a);
            rfbLogPerror("mmap");
            clean_up_exit(1);
        }
        raw_fb_addr = static_cast<char *>(a);
    }
}

// ---- the parts every source shares ---------------------------------------------------------

void apply_clip() {
    // Cleared first, so a missing or invalid clip leaves the whole source served. With a valid one
    // dpy_x and dpy_y shrink to the rectangle, while wdpy_x and wdpy_y keep the source's full
    // size.
    coff_x = coff_y = cdpy_x = cdpy_y = clipshift = 0;
    if (!clip_str) return;
    int w = 0, h = 0, x = 0, y = 0;
    if (rawfb_clip_rect(clip_str, wdpy_x, wdpy_y, &w, &h, &x, &y)) {
        coff_x = x;
        coff_y = y;
        cdpy_x = dpy_x = w;
        cdpy_y = dpy_y = h;
        clipshift = 1;
        return;
    }
    rfbLog("*** ignoring invalid -clip WxH+X+Y: %s\n", clip_str);
}

// The copy buffer and image record for a source whose geometry, format
// and memory or descriptor are in place; b is the served bits per pixel.
XImage *finish_raw_fb(int b, const RawfbPixelFormat &pf) {
    if (!raw_fb_image) raw_fb_image = &ximage_struct;
    // Must come before the line length and buffer size are worked out, as it may shrink dpy_x and
    // dpy_y.
    apply_clip();
    XImage *im = raw_fb_image;
    im->bytes_per_line = dpy_x * b / 8;
    raw_fb = static_cast<char *>(malloc(static_cast<size_t>(dpy_y) * im->bytes_per_line));
    if (!raw_fb) {
        rfbLogEnable(1);
        rfbLog("rawfb: out of memory for %dx%d.\n", dpy_x, dpy_y);
        clean_up_exit(1);
    }
    im->data = raw_fb;
    im->format = 2;
    im->width = dpy_x;
    im->height = dpy_y;
    im->bits_per_pixel = b;
    im->bitmap_unit = -1;
    im->xoffset = 0;
    im->byte_order = 0;
    im->red_mask = pf.served_mask[0];
    im->green_mask = pf.served_mask[1];
    im->blue_mask = pf.served_mask[2];
    im->depth = bits_set(im->red_mask | im->green_mask | im->blue_mask);
    // Sources under 8 bits per pixel are served expanded to whole bytes, so their depth follows
    // the expanded size and not the mask bits.
    if (raw_fb_native_bpp < 8) im->depth = 8 * raw_fb_expand_bytes;
    if (im->depth == 0) im->depth = b == 32 ? 24 : b;
    // Masks of 5 bits each add up to 15; the screen treats that as 16, while the image record
    // keeps 15.
    depth = im->depth == 15 ? 16 : im->depth;

    // The snapshot keeps the source's own layout: under 24-to-32 conversion it holds 3 bytes per
    // pixel while the served picture holds 4. Attached shared memory gets no snapshot.
    if (use_snapfb && (raw_fb_seek || raw_fb_mmap)) {
        free(snap_fb);
        int sb = xform24to32 ? 24 : b;
        snap_fb = static_cast<char *>(calloc(static_cast<size_t>(sb) * dpy_x * dpy_y / 8, 1));
        XImage *s = &ximage_struct_snap;
        s->width = dpy_x;
        s->height = dpy_y;
        s->data = snap_fb;
        s->bitmap_unit = -1;
        s->bytes_per_line = sb * dpy_x / 8;
        s->format = 2;
        s->bits_per_pixel = sb;
        snap = s;
    }

    // The first picture: memory sources are copied row by row with their
    // own stride; the others are read by the first poll.
    memset(raw_fb, 0xff, static_cast<size_t>(dpy_y) * im->bytes_per_line);
    if (raw_fb_addr && raw_fb_native_bpp >= 8 && !xform24to32) {
        MutexLock lock(x11Mutex);
        const int P = b / 8;
        // The start of the clip inside the full source. With a stride of 2560, 32 bits per pixel
        // and a clip at +100+50, that is the offset plus 50 x 2560 + 100 x 4 = 128400 bytes.
        const char *src = raw_fb_addr + raw_fb_offset +
                          static_cast<size_t>(coff_y) * raw_fb_bytes_per_line +
                          static_cast<size_t>(coff_x) * P;
        for (int r = 0; r < dpy_y; r++) {
            memcpy(raw_fb + static_cast<size_t>(r) * im->bytes_per_line,
                   src + static_cast<size_t>(r) * raw_fb_bytes_per_line,
                   static_cast<size_t>(im->bytes_per_line));
        }
        // Done on our copy, never on the source, which is mapped or attached read-only. The copied
        // rows are packed without padding, so width times height is the exact pixel count.
        if (raw_fb_swap16) swap16_pixels(raw_fb, static_cast<size_t>(dpy_x) * dpy_y);
    }

    if (verbose) {
        rfbLog("\n");
        rfbLog("rawfb:  raw_fb  %p\n", raw_fb);
        rfbLog("        format  %d\n", im->format);
        rfbLog("        width   %d\n", im->width);
        rfbLog("        height  %d\n", im->height);
        rfbLog("        bpp     %d\n", im->bits_per_pixel);
        rfbLog("        depth   %d\n", im->depth);
        rfbLog("        bpl     %d\n", im->bytes_per_line);
        if (snap_fb) rfbLog("        snap_fb %p\n", snap_fb);
    }
    return im;
}

// raw_fb_native_bpp keeps the source's own size even when the picture is served at 8 bits.
// finish_raw_fb tells the two cases apart by it, so this must run first.
void set_native_format(const RawfbPixelFormat &pf, int b) {
    raw_fb_native_red_mask = pf.native_mask[0];
    raw_fb_native_green_mask = pf.native_mask[1];
    raw_fb_native_blue_mask = pf.native_mask[2];
    raw_fb_native_red_shift = pf.native_shift[0];
    raw_fb_native_green_shift = pf.native_shift[1];
    raw_fb_native_blue_shift = pf.native_shift[2];
    raw_fb_native_red_max = pf.native_max[0];
    raw_fb_native_green_max = pf.native_max[1];
    raw_fb_native_blue_max = pf.native_max[2];
    raw_fb_native_bpp = b;
    raw_fb_expand_bytes = 1;
    raw_fb_swap16 = pf.swap16 ? 1 : 0;
}


}  // namespace

// The whole string must match, in either letter case. Returns static text that must not be freed,
// or null for no match and for a null argument.
const char *rawfb_alias(const char *s) {
    for (const AliasRow &a : rawfb_aliases) {
        if (s && !strcasecmp(s, a.name)) return a.becomes;
    }
    return nullptr;
}

// Peels the string from its right end: offset, masks, line length, geometry, and what remains is
// the head. For map:/tmp/a@640x480x32-2560+64 the offset is 64, the stride 2560, the size
// 640x480x32 and the head map:/tmp/a. On false, g may be partly filled and must not be used.
bool parse_rawfb_geometry(const char *str, RawfbGeometry &g) {
    g = RawfbGeometry{};
    std::string s = str;
    size_t plus = s.rfind('+');
    if (plus != std::string::npos && sscanf(s.c_str() + plus, "+%d", &g.offset) == 1) {
        s.erase(plus);
    } else {
        g.offset = 0;
    }
    size_t colon = s.rfind(':');
    // The last colon may just be the one after the type, as in "map:". It is removed only when
    // three numbers follow it; otherwise the text stays whole and the masks stay 0, meaning
    // defaults.
    if (colon != std::string::npos) {
        const char *m = s.c_str() + colon;
        unsigned long r = 0, gr = 0, b = 0;
        if (sscanf(m, ":%lx/%lx/%lx", &r, &gr, &b) == 3 ||
            sscanf(m, ":0x%lx/0x%lx/0x%lx", &r, &gr, &b) == 3 ||
            sscanf(m, ":%lu/%lu/%lu", &r, &gr, &b) == 3) {
            g.red_mask = r;
            g.green_mask = gr;
            g.blue_mask = b;
            s.erase(colon);
        }
    }
    size_t at = s.rfind('@');
    if (at == std::string::npos) return false;
    size_t dash = s.find_last_of('-');
    // A dash counts only after the '@', so file names with dashes are left alone.
    if (dash != std::string::npos && dash > at) {
        g.bytes_per_line = atoi(s.c_str() + dash + 1);
        s.erase(dash);
    }
    if (sscanf(s.c_str() + at, "@%dx%dx%d", &g.w, &g.h, &g.b) != 3) return false;
    s.erase(at);
    // A head too long for its buffer is refused, not cut, since a shortened path could name
    // another file.
    if (s.size() >= sizeof g.head) return false;
    snprintf(g.head, sizeof g.head, "%s", s.c_str());
    // Sizes the protocol can carry and pixel sizes the reader knows; the
    // buffer sizes computed from them then cannot overflow.
    if (g.w <= 0 || g.h <= 0 || g.w > 32767 || g.h > 32767) return false;
    if (!(g.b >= 1 && g.b <= 8) && g.b != 16 && g.b != 24 && g.b != 32) return false;
    if (g.bytes_per_line < 0 || g.offset < 0) return false;
    return true;
}

// Works out two descriptions: the native one for reading the source and the served one for
// clients. They differ below 8 bits per pixel, where the served format is fixed at 8 bits with 3
// bits each of red and green and 2 of blue.
RawfbPixelFormat rawfb_pixel_format(int b, unsigned long r, unsigned long g, unsigned long bl,
                                    int flip) {
    RawfbPixelFormat pf;
    if (r == 0 && g == 0 && bl == 0) {
        if (b == 24 || b == 32) {
            r = 0xff0000, g = 0xff00, bl = 0xff;
        } else if (b == 16) {
            r = 0xf800, g = 0x7e0, bl = 0x1f;
        } else if (b == 8) {
            r = 0x07, g = 0x38, bl = 0xc0;
        }
    }
    // At 24 and 32 bits flipping is done by exchanging the red and blue masks, so no pixel is
    // touched. At 16 bits a channel can straddle the two bytes, so masks cannot express it and the
    // pixels themselves must be swapped.
    if (flip) {
        if (b == 24 || b == 32) {
            unsigned long t = r;
            r = bl;
            bl = t;
        } else if (b == 16) {
            pf.swap16 = true;
        }
    }
    const unsigned long m[3] = {r, g, bl};
    for (int c = 0; c < 3; c++) {
        pf.native_mask[c] = m[c];
        // 100 marks a channel without bits, as no real shift reaches it. For 0xf800 the shift is
        // 11 and the maximum 2^5 - 1 = 31.
        pf.native_shift[c] = 100;
        for (int k = 0; k < 32; k++) {
            if (m[c] >> k & 1) {
                pf.native_shift[c] = static_cast<short>(k);
                break;
            }
        }
        pf.native_max[c] = static_cast<short>((1L << bits_set(m[c])) - 1);
        pf.served_mask[c] = m[c];
    }
    pf.served_bpp = b;
    if (b < 8) {
        pf.served_bpp = 8;
        pf.served_mask[0] = 0x07;
        pf.served_mask[1] = 0x38;
        pf.served_mask[2] = 0xc0;
    }
    return pf;
}

// Cuts the rectangle to the part inside a W by H source. 200x200+600+400 in 640x480 becomes
// 40x80+600+400. A negative offset is moved to 0 without shrinking the size. On false the outputs
// are left unwritten.
bool rawfb_clip_rect(const char *clip, int W, int H, int *w, int *h, int *x, int *y) {
    int gw = 0, gh = 0, gx = 0, gy = 0;
    if (!parse_geom(clip, &gw, &gh, &gx, &gy, W, H)) return false;
    // In 64 bits: an offset or size near the int limit must not wrap into
    // something that looks inside the source.
    long long cw = gw, ch = gh, cx = gx < 0 ? 0 : gx, cy = gy < 0 ? 0 : gy;
    if (cx + cw > W) cw = W - cx;
    if (cy + ch > H) ch = H - cy;
    if (cw <= 0 || ch <= 0) return false;
    *w = static_cast<int>(cw);
    *h = static_cast<int>(ch);
    *x = static_cast<int>(cx);
    *y = static_cast<int>(cy);
    return true;
}

// The larger of two extents, plus the offset. Normally that is height x stride, but a stride below
// the row length lets the last row stick out: 2 rows of 120 bytes at stride 100 need 220, not 200.
long long rawfb_bytes_needed(int offset, int height, int stride, int row_bytes) {
    long long full = static_cast<long long>(height) * stride;
    long long last = static_cast<long long>(height - 1) * stride + row_bytes;
    return offset + (last > full ? last : full);
}

// A reset of a mapped or seek source only reopens it and returns null, leaving the existing image
// record in use. Null also means there is no source string. In every other case the whole set-up
// runs and a filled record comes back; a bad source ends the program instead.
XImage *initialize_raw_fb(int reset) {
    if (reset && (last_mode == MODE_MMAP || last_mode == MODE_SEEK)) {
        reopen_source();
        return nullptr;
    }
    if (reset && last_mode == MODE_SHM) return nullptr;

    tear_down_source();
    if (!raw_fb_str) return nullptr;

    std::string s = raw_fb_str[0] == '+' ? raw_fb_str + 1 : raw_fb_str;
    if (const char *a = rawfb_alias(s.c_str())) s = a;
    std::string tmpfile;
    generated_source(s, tmpfile);
    if (starts(s, "setup:")) run_setup_command(s);

    // Cleared after the old source is released but before the backends are asked, because a
    // guesser may store a descriptor or an address here that the open step must find.
    last_mode = MODE_NONE;
    raw_fb_fd = -1;
    raw_fb_shm = raw_fb_mmap = raw_fb_seek = 0;
    raw_fb_addr = nullptr;
    raw_fb_offset = 0;
    rawfb_vnc_reflect = 0;
    raw_fb_bytes_per_line = 0;
    last_file.clear();

    resolve_backend_strings(s);

    free(raw_fb_full_str);
    raw_fb_full_str = strdup(s.c_str());

    RawfbGeometry g;
    if (!parse_rawfb_geometry(s.c_str(), g)) fatal_invalid(s);
    raw_fb_offset = g.offset;
    raw_fb_bytes_per_line = g.bytes_per_line;
    int b = g.b;

    RawfbPixelFormat pf = rawfb_pixel_format(b, g.red_mask, g.green_mask, g.blue_mask,
                                             flip_byte_order);
    set_native_format(pf, b);
    if (b < 8) {
        rfbLog("raw_fb_native_bpp: %d 0x%02lx 0x%02lx 0x%02lx %d/%d/%d %d/%d/%d\n", b,
               pf.native_mask[0], pf.native_mask[1], pf.native_mask[2], pf.native_max[0],
               pf.native_max[1], pf.native_max[2], pf.native_shift[0], pf.native_shift[1],
               pf.native_shift[2]);
    }
    int served_b = pf.served_bpp;

    wdpy_x = dpy_x = g.w;
    wdpy_y = dpy_y = g.h;
    off_x = off_y = 0;
    // For a video device the pixel size decides the conversion and overrides the setting: on for
    // 24 bits, off for anything else.
    if (rawfb_dev_video) {
        if (b == 24) {
            rfbLog("enabling -24to32 for 24bpp video\n");
            xform24to32 = 1;
        } else if (xform24to32) {
            rfbLog("disabling -24to32 for 24bpp video\n");
            xform24to32 = 0;
        }
    }
    if (xform24to32) {
        if (b != 24) rfbLog("warning: -24to32 mode and bpp=%d\n", b);
        served_b = 32;
    }

    // The source stride: rows of the whole source width unless -BPL says
    // otherwise; a -clip rectangle is read out of these rows.
    int src_row = b < 8 ? (b * g.w + 7) / 8 : xform24to32 ? g.w * 3 : g.w * (b / 8);
    if (raw_fb_bytes_per_line == 0 && starts(s, "map:macosx:"))
        raw_fb_bytes_per_line = macosxCG_CGDisplayBytesPerRow();
    if (raw_fb_bytes_per_line == 0) raw_fb_bytes_per_line = src_row;
    long long need = rawfb_bytes_needed(raw_fb_offset, g.h, raw_fb_bytes_per_line, src_row);

    std::string head = g.head;
    std::string type;
    // Rewritten to "file:" before the type is taken, because the text console check and the seek
    // reader know only that name.
    if (starts(head, "snap:")) {
        use_snapfb = 1;
        head = "file:" + head.substr(5);
    }
    struct stat sb {};
    if (!starts(head, "shm:") && !starts(head, "mmap:") && !starts(head, "map:") &&
        !starts(head, "file:") && stat(head.c_str(), &sb) == 0) {
        rfbLog("no type prefix: %s\n", raw_fb_str);
        rfbLog("  but file exists, so assuming: map:%s\n", raw_fb_str);
        head = "map:" + head;
    }
    if (starts(head, "shm:")) {
        attach_shm(head, need, g.w, g.h, b);
    } else if (starts(head, "map:") || starts(head, "mmap:") || starts(head, "file:")) {
        size_t c = head.find(':');
        type = head.substr(0, c + 1);
        open_file_source(type, head.substr(c + 1), need, g.w, g.h, b, s);
    } else {
        if (!tmpfile.empty()) unlink(tmpfile.c_str());
        fatal_invalid(s);
    }
    // Once the file is open its contents outlive the name, through the descriptor and the mapping.
    // The branch above unlinks for itself because fatal_invalid never returns.
    if (!tmpfile.empty()) unlink(tmpfile.c_str());

    return finish_raw_fb(served_b, pf);
}

namespace {
// Inside a polling pass the reads trust one look taken as the pass begins:
// a pass reads dozens of lines and tiles within a millisecond, and a look
// for each read cost an idle server more than the reads.
bool pass_running = false;
bool pass_found_whole = true;
}  // namespace

// The look must be taken before pass_running is set, or rawfb_source_whole would just hand back
// the answer of the previous pass. There is one flag for all passes, so they must not be nested.
RawfbPass::RawfbPass() {
    pass_found_whole = rawfb_source_whole();
    pass_running = true;
}

RawfbPass::~RawfbPass() { pass_running = false; }

// Touching a mapped page beyond the end of a shrunken file raises SIGBUS, so readers of the
// mapping ask here first. Only a mapped regular file can fail; other sources, and a file that
// cannot be examined, count as whole.
bool rawfb_source_whole() {
    if (pass_running) return pass_found_whole;
    static bool told_short = false;
    if (last_mode != MODE_MMAP || !raw_fb_addr || raw_fb_fd < 0) return true;
    struct stat sb {};
    if (fstat(raw_fb_fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return true;
    const bool whole = static_cast<long long>(sb.st_size) >= raw_fb_mmap;
    // told_short remembers the last answer, so each change is logged once and not on every poll.
    if (!whole && !told_short) {
        rfbLog("rawfb: %s shrank to %lld bytes, below the %lld its geometry needs;\n",
               last_file.c_str(), static_cast<long long>(sb.st_size), raw_fb_mmap);
        rfbLog("rawfb: keeping the last picture until it is whole again.\n");
    } else if (whole && told_short) {
        rfbLog("rawfb: %s holds its geometry again.\n", last_file.c_str());
    }
    told_short = !whole;
    return whole;
}

// Sets a default source only when none was given. The text is duplicated so that raw_fb_str points
// at writable heap memory and not at a literal.
XImage *initialize_xdisplay_fb() {
    if (!raw_fb_str) raw_fb_str = strdup("console");
    return initialize_raw_fb(0);
}

void linux_dev_fb_msg(const char *path) {
    // Stays silent unless the path names a framebuffer device and the system is Linux, so callers
    // may pass any failed path, null included.
    if (!path || !strstr(path, "/dev/fb") || !strstr(UT.sysname, "Linux")) return;
    static const char *const lines[] = {
        "\n",
        "On Linux you may need to load a kernel module to enable\n",
        "the framebuffer device /dev/fb*; e.g.:\n",
        "   vga=0x303 (and others) kernel boot parameter\n",
        "   modprobe uvesafb\n",
        "   modprobe radeonfb (card specific)\n",
        "   modprobe nvidiafb (card specific, others)\n",
        "   modprobe vesafb (?)\n",
        "   modprobe vga16fb\n",
        "\n",
        "You may also need root permission to open /dev/fb*\n",
        "and/or /dev/tty*.\n",
        "\n",
    };
    for (const char *l : lines) rfbLog("%s", l);
}
