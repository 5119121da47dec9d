// The -pipeinput input target and the text stream of viewer input that an
// external command may read on its standard input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "input/input.h"
#include "input/input_lock.h"
#include "platform/platform.h"

namespace {

const char kHeader[] =
    "# \n"
    "# This is the input stream of tavelo: one line for each key and pointer\n"
    "# event that a viewer (or the server's own remote control) sends.\n"
    "# Lines that begin with \"#\" are comments and can be ignored.\n"
    "# \n"
    "# Each event line ends with a newline and its fields are separated by\n"
    "# single blanks.  There are two kinds:\n"
    "# \n"
    "#   Pointer <client> <x> <y> <mask> <hint>\n"
    "#   Keysym <client> <down> <keysym> <name> <hint>\n"
    "# \n"
    "# <client> is the number of the viewer that sent the event, or 0 when no\n"
    "# viewer sent it.  The number is negative when the event would have been\n"
    "# refused: the server is view-only, or the viewer may not type (keys) or\n"
    "# may neither move the pointer nor press its buttons (pointer events).\n"
    "# A reader that wants to honour those rules drops such lines.\n"
    "# \n"
    "# Pointer lines:\n"
    "#   <x> <y>   position in pixels of the desktop, after the scaling and\n"
    "#             rotation of the served picture have been undone.\n"
    "#   <mask>    button mask in decimal: bit 0 is button 1, bit 1 button 2,\n"
    "#             bit 2 button 3; buttons 4 and 5 are the wheel (up, down).\n"
    "#   <hint>    what changed since the previous pointer event: \"None\" for\n"
    "#             motion only, else a comma-separated list such as\n"
    "#             \"ButtonPress-1\" or \"ButtonPress-1,ButtonRelease-3\".\n"
    "# \n"
    "# Keysym lines:\n"
    "#   <down>    1 for a key press, 0 for a key release.\n"
    "#   <keysym>  the X11 keysym in unsigned decimal, after any -remap.\n"
    "#   <name>    the keysym's X11 name, or \"null\" when it has none here.\n"
    "#   <hint>    \"KeyPress\" or \"KeyRelease\".\n"
    "# \n"
    "# Examples:\n"
    "#   Pointer 1 205 117 0 None\n"
    "#   Pointer 1 205 117 1 ButtonPress-1\n"
    "#   Pointer 1 206 119 0 ButtonRelease-1\n"
    "#   Keysym 1 1 65 A KeyPress\n"
    "#   Keysym 1 0 65 A KeyRelease\n"
    "#   Keysym -2 1 65293 Return KeyPress\n"
    "# \n"
    "# Options may be put before the command, separated from it by a colon:\n"
    "#   tee     the events are also handled by the server as usual.\n"
    "#   reopen  the command is started again (with this header) when it\n"
    "#           exits or stops reading.\n"
    "# \n"
    "# END_OF_TOP\n";

bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The server's identity, for the command it starts.
void export_child_info() {
    set_env("TAVELO_PID", std::to_string(getpid()).c_str());
    if (program_name) set_env("TAVELO_PROG", program_name);
    if (program_cmdline) set_env("TAVELO_CMDLINE", program_cmdline);
    set_env("TAVELO_RAWFB_STR", raw_fb_str ? raw_fb_str : "");
}

void open_console(const std::string &target) {
    int n = target.size() > 7 ? lenient_int(target.c_str() + 7) : 0;
    char dev[64];
    snprintf(dev, sizeof dev, "/dev/tty%d", n);
    int fd = open(dev, O_WRONLY);
    if (fd < 0) {
        rfbLog("pipeinput: could not open: %s\n", dev);
        rfbLogPerror("open");
        rfbLog("You may need to be root to open %s.\n", dev);
        rfbLog("\n");
        return;
    }
    rfbLog("pipeinput: using linux console: %s\n", dev);
    if (pipeinput_cons_fd >= 0) close(pipeinput_cons_fd);
    free(pipeinput_cons_dev);
    pipeinput_cons_dev = strdup(dev);
    pipeinput_cons_fd = fd;
    pipeinput_int = 2;
}

void start_command(const std::string &cmd) {
    export_child_info();
    require_cmd_ok("pipeinput", cmd.c_str());
    rfbLog("pipeinput: starting: \"%s\"...\n", cmd.c_str());
    close_exec_fds();
    pipeinput_fh = popen(cmd.c_str(), "w");
    if (!pipeinput_fh) {
        rfbLog("popen(\"%s\", \"w\") failed.\n", cmd.c_str());
        rfbLogPerror("popen");
        rfbLog("Disabling -pipeinput mode.\n");
        return;
    }
    fputs(kHeader, pipeinput_fh);
    fflush(pipeinput_fh);
    if (raw_fb_str) sleep(1);   // let the command start reading
}

// Caller holds InputLock (or runs on the only thread).
void initialize_pipeinput_locked() {
    if (pipeinput_fh) {
        rfbLog("closing pipeinput stream: %p\n", static_cast<void *>(pipeinput_fh));
        pclose(pipeinput_fh);
        pipeinput_fh = nullptr;
    }
    pipeinput_tee = 0;
    free(pipeinput_opts);
    pipeinput_opts = nullptr;
    if (!pipeinput_str) return;

    PipeinputSpec spec = parse_pipeinput_spec(pipeinput_str);
    if (spec.tee) pipeinput_tee = 1;
    if (spec.any_option) pipeinput_opts = strdup(pipeinput_str);

    const std::string &t = spec.target;
    int target = pipeinput_target_of(t);
    switch (target) {
    case 1:
    case 4:
    case 5:
        pipeinput_int = target;
        break;
    case 2:
        open_console(t);
        break;
    case 3: {
        size_t colon = t.find(':');
        // The backend may keep pointers into its option text.
        if (colon != std::string::npos) parse_uinput_str(strdup(t.c_str() + colon + 1));
        pipeinput_int = 3;
        initialize_uinput();
        break;
    }
    default:
        start_command(t);
        break;
    }
}

}  // namespace

PipeinputSpec parse_pipeinput_spec(const char *text) {
    PipeinputSpec spec;
    std::string s = text ? text : "";
    size_t colon = s.find(':');
    if (starts(s, "UINPUT") || colon == std::string::npos) {
        spec.target = s;
        return spec;
    }
    std::string opts = s.substr(0, colon);
    spec.target = s.substr(colon + 1);
    size_t start = 0;
    while (start <= opts.size()) {
        size_t end = opts.find(',', start);
        if (end == std::string::npos) end = opts.size();
        std::string word = opts.substr(start, end - start);
        if (word == "tee") {
            spec.tee = spec.any_option = true;
        } else if (word == "reopen") {
            spec.reopen = spec.any_option = true;
        } else if (word == "key" || word == "keycodes") {
            spec.any_option = true;   // accepted; the stream is the same
        }
        start = end + 1;
    }
    return spec;
}

int pipeinput_target_of(const std::string &target) {
    if (target == "VID") return 1;
    if (starts(target, "CONSOLE")) return 2;
    if (starts(target, "UINPUT")) return 3;
    if (starts(target, "MACOSX")) return 4;
    if (starts(target, "VNC")) return 5;
    return 0;
}

const char *pipeinput_header() { return kHeader; }

std::string pipeinput_keysym_line(int client_number, int down, rfbKeySym keysym) {
    const char *name;
    {
        MutexLock lock(x11Mutex);
        name = XKeysymToString(keysym);
    }
    char buf[256];
    snprintf(buf, sizeof buf, "Keysym %d %d %u %s %s\n", client_number, down,
             static_cast<unsigned>(keysym), name ? name : "null",
             down ? "KeyPress" : "KeyRelease");
    return buf;
}

std::string pipeinput_pointer_line(int client_number, int x, int y, int mask, int old_mask) {
    std::string hint;
    for (int b = 1; b <= 5; b++) {
        int bit = 1 << (b - 1);
        if (!((mask ^ old_mask) & bit)) continue;
        if (!hint.empty()) hint += ",";
        hint += (mask & bit) ? "ButtonPress-" : "ButtonRelease-";
        hint += std::to_string(b);
    }
    if (hint.empty()) hint = "None";
    char buf[256];
    snprintf(buf, sizeof buf, "Pointer %d %d %d %d %s\n", client_number, x, y, mask, hint.c_str());
    return buf;
}

int stream_client_number(rfbClientPtr client, bool refused) {
    int n = 0;
    if (client && client->clientData) n = static_cast<ClientData *>(client->clientData)->client_id;
    return refused ? -n : n;
}

void write_pipeinput_line(const char *line) {
    if (!pipeinput_fh) return;
    fputs(line, pipeinput_fh);
    fflush(pipeinput_fh);
    check_pipeinput();
}

void initialize_pipeinput() {
    InputLock lock;
    initialize_pipeinput_locked();
}

int check_pipeinput() {
    if (!pipeinput_fh || !ferror(pipeinput_fh)) return 1;
    rfbLog("pipeinput pipe has ferror. %p\n", static_cast<void *>(pipeinput_fh));
    if (pipeinput_opts && parse_pipeinput_spec(pipeinput_opts).reopen) {
        rfbLog("restarting -pipeinput pipe...\n");
        initialize_pipeinput_locked();
        return pipeinput_fh ? 1 : 0;
    }
    rfbLog("closing -pipeinput pipe...\n");
    pclose(pipeinput_fh);
    pipeinput_fh = nullptr;
    return 0;
}
