// Video4Linux capture devices: a -rawfb "video..." name becomes a snapshot
// source text (the picture size probed with v4l-info when none is given),
// the TV channel frequency tables are loaded, and the "VID" input target's
// function keys switch the capture format. The device controls themselves
// do nothing in this build.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <rfb/keysym.h>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/settings.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "input/input.h"
#include "platform/platform.h"
#include "platform/platform.h"

namespace {

// Builds the snapshot source text for a capture device and keeps the channel tables that go with
// it. v4l_guess takes the name apart, settles the device path, fills the tables through
// init_freqs, and then uses the given geometry or asks v4l-info for one. init_freqs computes the
// cable plan and, when a freqtab is set, has load_freqtab read the custom stations; until it has
// run, the lookups return 0. Separately, a function key goes through v4l_key_command to v4l_fmt,
// which rebuilds the framebuffer at once or leaves a flag for check_v4l_fmt.
const int kFreqSlots = 500;
// Both tables are indexed directly by channel or station number, and a slot nobody filled holds 0.
int ntsc_cable[kFreqSlots];
int custom_freq[kFreqSlots];
int last_freq = 0;
// Keeps the listing on stderr to one printing per process, although init_freqs may load the table
// again.
bool freqs_listed = false;

// The US (NTSC) cable plan: visual carriers in kHz, by channel ranges.
struct CableBand {
    // Both ends belong to the band; channels inside it lie 6000 kHz apart.
    int first, last;
    int base;   // frequency of the band's first channel
};
const CableBand cable_bands[] = {
    {1, 1, 73250},     {2, 4, 55250},    {5, 5, 77250},    {6, 6, 83250},
    {7, 13, 175250},   {14, 22, 121250}, {23, 94, 217250}, {95, 99, 91250},
    {100, 125, 649250},
};

bool exists(const std::string &path) {
    struct stat sb;
    // Any kind of file will do. On failure errno is left set, which v4l_guess relies on when it
    // logs the reason.
    return stat(path.c_str(), &sb) == 0;
}

const char *skip_blanks(const char *s) {
    while (*s == ' ' || *s == '\t') s++;
    // The result points into the argument, so it lives no longer than that string. Newlines are
    // not skipped.
    return s;
}

bool starts(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

std::string read_file_lines_text(FILE *f) {
    std::string all;
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    char buf[1024];
    while (fgets(buf, sizeof buf, f)) all += buf;
    return all;
}

// A newline at the very end adds no empty line, while one in the middle does: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The file name of an "#include NAME" line (quotes removed), or "".
std::string include_name(const std::string &line) {
    const char *s = skip_blanks(line.c_str());
    if (!starts(s, "#include")) return "";
    char name[1024] = "";
    // The width leaves room for the terminating zero. The name ends at the first blank, and the
    // size test below keeps a lone quote mark from being taken as a pair.
    if (sscanf(s, "#include %1023s", name) != 1) return "";
    std::string n = name;
    if (n.size() >= 2 && n.front() == '"' && n.back() == '"') n = n.substr(1, n.size() - 2);
    return n;
}

bool wanted_line(const std::string &l) {
    // The bracket must be the first character, so the caller strips leading blanks beforehand.
    return (!l.empty() && l[0] == '[') || l.find("freq") != std::string::npos;
}

// The station number of a "[N]" section whose name is all digits, else -1.
int numeric_section(const std::string &l) {
    size_t close = l.find(']');
    // "[12]" gives 12, while "[]", "[A1]" and a line without a closing bracket give -1.
    if (l.empty() || l[0] != '[' || close == std::string::npos || close == 1) return -1;
    for (size_t k = 1; k < close; k++) {
        if (!isdigit(static_cast<unsigned char>(l[k]))) return -1;
    }
    int n = -1;
    sscanf(l.c_str(), "[%d]", &n);
    return n;
}

// The integer after "=" on a "freq" line, if there is one.
bool freq_value(const std::string &l, int *value) {
    // "freq = 55250" gives 55250. A sign counts just when a digit follows it, and on false the
    // caller's value is left untouched.
    size_t eq = l.find('=');
    if (eq == std::string::npos) return false;
    const char *p = skip_blanks(l.c_str() + eq + 1);
    if (!isdigit(static_cast<unsigned char>(*p)) && !((*p == '-' || *p == '+') && isdigit(static_cast<unsigned char>(p[1])))) {
        return false;
    }
    *value = atoi(p);
    return true;
}

void load_freqtab() {
    // The caller must have checked that freqtab is set, as a std::string cannot be built from a
    // null pointer.
    const std::string path = freqtab;
    size_t slash = path.rfind('/');
    // Includes are looked up beside the table, not in the working directory: "/etc/tv/us.list"
    // gives "/etc/tv/", and a bare name gives "./".
    const std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    const bool listing = !quiet && !freqs_listed;

    // First pass: the table and its includes must all open; their sizes
    // bound the collection buffer.
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        rfbLog("error opening freqtab: %s\n", path.c_str());
        clean_up_exit(1);
    }
    if (listing) fprintf(stderr, "loading frequencies from: %s\n", path.c_str());
    std::string main_text = read_file_lines_text(f);
    fclose(f);
    size_t total = main_text.size();
    std::vector<std::string> main_lines = split_lines(main_text);
    // Runs parallel to main_lines, so that the second pass can put an include's lines exactly
    // where its directive stood. Includes named inside an included file are not opened.
    std::vector<std::vector<std::string>> included(main_lines.size());
    for (size_t k = 0; k < main_lines.size(); k++) {
        std::string name = include_name(main_lines[k]);
        if (name.empty()) continue;
        std::string inc = dir + name;
        FILE *g = fopen(inc.c_str(), "r");
        if (!g) {
            rfbLog("error opening freqtab include: %s %s\n", main_lines[k].c_str(), inc.c_str());
            clean_up_exit(1);
        }
        if (listing) fprintf(stderr, "loading frequencies from: %s\n", inc.c_str());
        std::string text = read_file_lines_text(g);
        fclose(g);
        total += text.size();
        included[k] = split_lines(text);
    }

    // Second pass: the section and frequency lines, includes in place.
    const size_t limit = 4 * total + 40000;
    std::vector<std::string> picked;
    size_t used = 0;
    auto take = [&](const std::string &raw) {
        std::string l = skip_blanks(raw.c_str());
        if (!wanted_line(l)) return;
        picked.push_back(l);
        // The extra one stands for the line's newline, to match the file sizes that make up the
        // total.
        used += l.size() + 1;
    };
    // Collecting stops past half the limit. With 1000 bytes read, the limit is 44000 and the stop
    // comes after 22000.
    for (size_t k = 0; k < main_lines.size() && used <= limit / 2; k++) {
        if (!include_name(main_lines[k]).empty()) {
            for (const auto &l : included[k]) {
                if (used > limit / 2) break;
                take(l);
            }
        } else {
            take(main_lines[k]);
        }
    }

    // Sections without a number follow the highest numbered one.
    int highest = -1;
    // This needs its own pass before numbers are handed out, because a numbered section may come
    // after an unnumbered one. With [3], [A] and [B], A becomes 4 and B becomes 5; with no numbers
    // at all, counting starts at 0.
    for (const auto &l : picked) highest = std::max(highest, numeric_section(l));
    int next = highest + 1;
    int station = -1;
    std::string section;
    bool header = false;
    for (const auto &l : picked) {
        if (l[0] == '[') {
            int n = numeric_section(l);
            station = n >= 0 ? n : next++;
            section = l.substr(0, 100);
            continue;
        }
        int value;
        // Drops frequencies that stand before the first section, where station is still -1, and
        // those whose station is beyond the table. A second value in the same section replaces the
        // first.
        if (!freq_value(l, &value) || station < 0 || station >= kFreqSlots) continue;
        custom_freq[station] = value;
        if (listing) {
            // The heading waits for the first accepted value, so a table without one prints no
            // heading.
            if (!header) fprintf(stderr, "\nname\tstation\tfreq (KHz)\n");
            header = true;
            fprintf(stderr, "%s\t%d\t%d\n", section.c_str(), station, value);
        }
    }
    if (listing) {
        fprintf(stderr, "\n");
        freqs_listed = true;
    }
}

// Zero and the empty string mean "not found yet"; the parser tests for them to keep the first
// value it meets.
struct V4lInfo {
    int width = 0, height = 0, bpp = 0;
    std::string fmt;
};

// The text between the line's last "[" and the next "]".
std::string bracketed(const char *line) {
    const char *open = strrchr(line, '[');
    if (!open) return "";
    const char *close = strchr(open + 1, ']');
    // Without a closing bracket the rest of the line is taken. A line ending in "[YUYV]" gives
    // "YUYV".
    return close ? std::string(open + 1, close) : std::string(open + 1);
}

// The first word after the line's last ":".
std::string word_after_colon(const char *line) {
    const char *c = strrchr(line, ':');
    if (!c) return "";
    const char *p = skip_blanks(c + 1);
    size_t n = strcspn(p, " \t\n");
    return std::string(p, n);
}

// Walks the text as a small state machine: an unindented heading selects the section, and fields
// are read by that section's rules. Fields before the first heading are ignored. Since the first
// value wins, a window size fills in just what the capture section left at zero. The file stays
// open for the caller to close.
V4lInfo parse_v4l_info(FILE *f) {
    enum { None, Capture, Picture, Window } section = None;
    V4lInfo info;
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        // Headings are compared with the raw line and fields with the blanks skipped, so an
        // indented field cannot switch the section.
        if (starts(line, "video capture")) {
            section = Capture;
            continue;
        }
        if (starts(line, "picture")) {
            section = Picture;
            continue;
        }
        if (starts(line, "window")) {
            section = Window;
            continue;
        }
        const char *l = skip_blanks(line);
        switch (section) {
        case Capture:
            if (starts(l, "pixelformat ")) fputs(line, stderr);
            else if (starts(l, "fmt.pix.width ") && !info.width) info.width = colon_n(l);
            else if (starts(l, "fmt.pix.height ") && !info.height) info.height = colon_n(l);
            else if (starts(l, "fmt.pix.pixelformat ") && info.fmt.empty()) info.fmt = bracketed(l);
            break;
        case Picture:
            if (starts(l, "depth ") && !info.bpp) info.bpp = colon_n(l);
            else if (starts(l, "palette ") && info.fmt.empty()) info.fmt = word_after_colon(l);
            break;
        case Window:
            if (starts(l, "width ") && !info.width) info.width = colon_n(l);
            else if (starts(l, "height ") && !info.height) info.height = colon_n(l);
            break;
        case None:
            break;
        }
    }
    return info;
}

// True means that the command ran and its output was read, not that a size was found; the caller
// has to check the fields.
bool guess_via_v4l_info(const std::string &dev, V4lInfo *info) {
    if (no_external_cmds || !cmd_ok("v4l-info")) {
        rfbLog("guess_via_v4l_info: cannot run external command: v4l-info\n");
        return false;
    }
    // The name goes between single quotes in the shell command below, where a quote of its own
    // would end the quoting and let the shell interpret the rest.
    if (dev.find('\'') != std::string::npos) {
        rfbLog("guess_via_v4l_info: bad dev string: %s\n", dev.c_str());
        return false;
    }
    char tmp[] = "/tmp/tavelo-tmp.XXXXXX";
    // mkstemp creates the file under a unique name. The descriptor can be closed at once because
    // the shell's redirection opens the file by name, but each return from here on has to unlink
    // it.
    int tfd = mkstemp(tmp);
    if (tfd < 0) return false;
    close(tfd);
    rfbLog("guess_via_v4l_info running: v4l-info '%s'\n", dev.c_str());
    std::string cmd = "v4l-info '" + dev + "' > " + tmp;
    close_exec_fds();
    int rc = system(cmd.c_str());
    if (rc != 0) {
        unlink(tmp);
        return false;
    }
    FILE *f = fopen(tmp, "r");
    if (!f) {
        unlink(tmp);
        return false;
    }
    *info = parse_v4l_info(f);
    fclose(f);
    unlink(tmp);
    return true;
}

}  // namespace

int colon_n(const char *line) {
    // The last colon counts, so "width : 640" gives 640. A line without a colon or without a
    // number gives 0, which the parser treats as not found.
    const char *c = strrchr(line, ':');
    if (!c) return 0;
    return atoi(skip_blanks(c + 1));
}

V4lProbe v4l_probe_from(FILE *f) {
    V4lInfo i = parse_v4l_info(f);
    return V4lProbe{i.width, i.height, i.bpp, i.fmt};
}

// Returns a string from strdup that the caller must free, or null when no full size could be
// found. For "video:fn=/dev/video1@640x480x24" the geometry is cut off at "@" first, then the
// options at ":", and the result is "snap:/dev/video1@640x480x24".
char *v4l_guess(char *spec, int *fd) {
    std::string s = spec ? spec : "";
    std::string geom, opts;
    size_t at = s.find('@');
    if (at != std::string::npos) {
        geom = s.substr(at + 1);
        s.erase(at);
    }
    size_t colon = s.find(':');
    if (colon != std::string::npos) {
        opts = s.substr(colon + 1);
        s.erase(colon);
    }

    std::string dev;
    size_t fn = opts.find("fn=");
    if (fn != std::string::npos) {
        dev = opts.substr(fn + 3);
        size_t comma = dev.find(',');
        if (comma != std::string::npos) dev.erase(comma);
    } else {
        // A bare "video" becomes "/dev/video" and, if that is absent, "/dev/video0". If neither
        // exists, the advice is logged and the work goes on with the second name. A device given
        // by "fn=" skips these checks.
        dev = starts(s.c_str(), "/dev/") ? s : "/dev/" + s;
        rfbLog("Checking existence of '%s'\n", dev.c_str());
        if (!exists(dev)) {
            rfbLogPerror("stat");
            dev += "0";
            rfbLog("switching to '%s'\n", dev.c_str());
            if (!exists(dev)) {
                rfbLogPerror("stat");
                rfbLog("You will need to specify the video device more explicity.\n");
            }
        }
    }
    rfbLog("set video device to: '%s'\n", dev.c_str());

    // Stands before the early return below, so the tables are filled whether or not a geometry was
    // given.
    init_freqs();
    *fd = -1;
    auto result = [](const std::string &d, const std::string &g) {
        std::string r = "snap:" + d + "@" + g;
        return strdup(r.c_str());
    };
    // A given geometry is passed on as it stands, and v4l-info is not run.
    if (!geom.empty()) return result(dev, geom);

    V4lInfo info;
    bool ok = guess_via_v4l_info(dev, &info);
    if (ok) {
        // Width, height and depth are all needed for the geometry; the pixel format is merely
        // logged.
        if (!info.width) {
            rfbLog("could not guess device width.\n");
            ok = false;
        } else {
            rfbLog("guessed device width:  %d\n", info.width);
            if (!info.height) {
                rfbLog("could not guess device height.\n");
                ok = false;
            } else {
                rfbLog("guessed device height: %d\n", info.height);
                if (!info.fmt.empty()) rfbLog("guessed pixel fmt:     %s\n", info.fmt.c_str());
                if (!info.bpp) {
                    rfbLog("could not guess device bpp.\n");
                    ok = false;
                } else {
                    rfbLog("guessed device bpp:    %d\n", info.bpp);
                }
            }
        }
    }
    if (!ok) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return nullptr;
    }
    return result(dev, std::to_string(info.width) + "x" + std::to_string(info.height) + "x" +
                           std::to_string(info.bpp));
}

void init_freqs() {
    // Clearing first keeps stations of an earlier table from surviving a reload.
    memset(ntsc_cable, 0, sizeof ntsc_cable);
    memset(custom_freq, 0, sizeof custom_freq);
    for (const auto &b : cable_bands) {
        // Channel 13 lies in the band that starts at 7, so it gets 175250 + 6000 * 6 = 211250.
        for (int n = b.first; n <= b.last; n++) ntsc_cable[n] = b.base + 6000 * (n - b.first);
    }
    // Must follow the loop above, which gives channel 1 its 73250.
    last_freq = ntsc_cable[1];
    if (freqtab) load_freqtab();
}

int v4l_cable_freq(int channel) {
    // A number outside the table gives 0, the same as a channel without a frequency.
    return channel >= 0 && channel < kFreqSlots ? ntsc_cable[channel] : 0;
}
int v4l_custom_freq(int station) {
    return station >= 0 && station < kFreqSlots ? custom_freq[station] : 0;
}
int v4l_last_freq() { return last_freq; }

const char *v4l_key_format(rfbKeySym keysym) {
    static const struct {
        rfbKeySym key;
        const char *fmt;
    } keys[] = {
        {XK_F1, "HI240"}, {XK_F2, "RGB565"}, {XK_F3, "RGB24"},
        {XK_F4, "RGB32"}, {XK_F5, "RGB555"}, {XK_F6, "GREY"},
    };
    for (const auto &k : keys) {
        if (k.key == keysym) return k.fmt;
    }
    return nullptr;
}

void v4l_key_command(rfbBool down, rfbKeySym keysym, rfbClientPtr client) {
    // Acts on the press alone, so one keystroke does not rebuild twice. Keys without a format, and
    // viewers not allowed keystrokes, change nothing.
    if (!down || raw_fb_fd < 0 || view_only) return;
    AllowedInput in;
    get_allowed_input(client, &in);
    if (!in.keystroke) return;
    if (const char *fmt = v4l_key_format(keysym)) v4l_fmt(fmt);
}

void v4l_pointer_command(int mask, int x, int y, rfbClientPtr client) {}

namespace {
// A format switch waiting for the main loop (-threads).
std::atomic<bool> fmt_rebuild_wanted{false};
}  // namespace

// The device-side format change does nothing here; the framebuffer is
// rebuilt from the source all the same. Under -threads the key arrives on
// its viewer's own thread, which holds the input lock that the rebuild
// takes as well: the main loop rebuilds at its next turn instead.
void v4l_fmt(const char *fmt) {
    if (use_threads) {
        // The flag holds no count, so several switches before the main loop's next turn end in a
        // single rebuild.
        fmt_rebuild_wanted = true;
        return;
    }
    do_new_fb(1);
}

void check_v4l_fmt() {
    // exchange reads and clears in one step, and before the rebuild starts: a request that arrives
    // while do_new_fb runs sets the flag again and is served on the next call.
    if (fmt_rebuild_wanted.exchange(false)) do_new_fb(1);
}

void v4l_br(int b) {}
void v4l_hu(int b) {}
void v4l_co(int b) {}
void v4l_cn(int b) {}
void v4l_sz(int b) {}
void v4l_sta(int sta) {}
void v4l_inp(int inp) {}
