// The -pipeinput input target and the text stream of viewer input that an
// external command may read on its standard input.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

// Turns viewers' key and pointer events into text lines and keeps the command that reads them
// running, or else sets up one of the built-in input targets. initialize_pipeinput_locked parses
// the option text and either records a target number or starts the command, which first receives
// the header below. From then on write_pipeinput_line sends one line per event without blocking,
// and check_pipeinput closes or restarts the stream once a write has failed for good. The stream,
// its options and the running command are shared state, so restarting needs the input lock held.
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

// compare stops at the end of a shorter string, so "VN" against "VNC" is simply unequal.
bool starts(const std::string &s, const char *prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// The server's identity, for the command it starts.
void export_child_info() {
    // These are set in the server's own environment before the fork, and the command inherits
    // them.
    set_env("TAVELO_PID", std::to_string(getpid()).c_str());
    if (program_name) set_env("TAVELO_PROG", program_name);
    if (program_cmdline) set_env("TAVELO_CMDLINE", program_cmdline);
    // Set even when there is no raw framebuffer, so that a value the server inherited does not
    // reach the command.
    set_env("TAVELO_RAWFB_STR", raw_fb_str ? raw_fb_str : "");
}

void open_console(const std::string &target) {
    // The number follows the seven letters of CONSOLE. Plain "CONSOLE" gives 0, and /dev/tty0 is
    // the console in the foreground on Linux.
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
    // The previous console is let go only now that the new one is open; after a failed open it
    // stays in use.
    if (pipeinput_cons_fd >= 0) close(pipeinput_cons_fd);
    free(pipeinput_cons_dev);
    pipeinput_cons_dev = strdup(dev);
    pipeinput_cons_fd = fd;
    pipeinput_int = 2;
}

// The running command of the stream. A command that stops reading must
// not hold up the server: the stream's descriptor does not block, lines
// that find the pipe full are dropped (and counted), and the command is
// ended if it outlives its closed input.
struct StreamCommand {
    // -1 while no command runs; end_command ignores it.
    pid_t pid = -1;
    bool broken = false;   // a write failed for good: the command is gone
    // Lines lost since the last one that got through; it goes back to 0 when the command reads
    // again.
    unsigned long dropped = 0;
};
StreamCommand command;

// Waits up to seconds for the command; true once it is reaped.
bool reap_within(pid_t pid, double seconds) {
    // One second means 101 polls with 100 sleeps of 10 ms between them. The last poll is not
    // followed by a sleep.
    for (int k = static_cast<int>(seconds * 100); k >= 0; k--) {
        pid_t r = waitpid(pid, nullptr, WNOHANG);
        // An error other than an interruption, such as no such child, also counts as done, since
        // there is nothing left to wait for.
        if (r == pid || (r < 0 && errno != EINTR)) return true;
        if (k) usleep(10000);
    }
    return false;
}

void end_command(pid_t pid) {
    // The pid must be positive: kill with 0 would signal the server's own process group. A command
    // that ends by itself at end of input gets a second to do so before any signal.
    if (pid <= 0 || reap_within(pid, 1.0)) return;
    rfbLog("pipeinput: the command did not end when its input was closed: stopping it.\n");
    // A negative pid addresses the whole group that spawn_writer made; the single process is the
    // fallback when that group cannot be signalled.
    if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
    if (reap_within(pid, 1.0)) return;
    if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
    reap_within(pid, 5.0);
}

void close_stream() {
    if (!pipeinput_fh) return;
    // Closing comes before waiting, because the end of its input is what tells the command to
    // finish.
    fclose(pipeinput_fh);
    pipeinput_fh = nullptr;
    pid_t pid = command.pid;
    // The shared record is cleared before the wait, which can take about seven seconds when both
    // signals are needed (1 + 1 + 5).
    command = StreamCommand{};
    end_command(pid);
}

// Returns a stream on the command's standard input, or null with errno kept for the caller's log.
// The pid is stored only on success.
FILE *spawn_writer(const std::string &cmd, pid_t *pid) {
    int fds[2];
    // With close-on-exec set from the start, neither this command nor another child keeps a copy
    // of the write end. Such a copy would keep end of file from ever arriving.
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    close_exec_fds();
    pid_t child = fork();
    if (child < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        errno = e;
        return nullptr;
    }
    if (child == 0) {
        // A group of its own, so that the command and whatever its shell
        // started can be ended together.
        setpgid(0, 0);
        // dup2 gives descriptor 0 without the close-on-exec flag. If the read end already is 0,
        // dup2 would change nothing and exec would close it, so the flag is cleared by hand.
        if (fds[0] != 0) dup2(fds[0], 0);
        else fcntl(0, F_SETFD, 0);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        // _exit rather than exit, so that the child does not flush stdio buffers copied from the
        // server.
        _exit(127);
    }
    setpgid(child, child);   // as the child does, whichever runs first
    // The server must not keep a read end itself, or writes would go on succeeding into the pipe
    // after the command has gone.
    close(fds[0]);
    FILE *fh = fdopen(fds[1], "w");
    if (!fh) {
        // close, kill and waitpid may all change errno, which the caller still wants to print.
        int e = errno;
        close(fds[1]);
        kill(child, SIGKILL);
        reap_within(child, 5.0);
        errno = e;
        return nullptr;
    }
    *pid = child;
    return fh;
}

void start_command(const std::string &cmd) {
    export_child_info();
    require_cmd_ok("pipeinput", cmd.c_str());
    rfbLog("pipeinput: starting: \"%s\"...\n", cmd.c_str());
    pid_t pid = -1;
    pipeinput_fh = spawn_writer(cmd, &pid);
    if (!pipeinput_fh) {
        // pipeinput_fh stays null here, which turns write_pipeinput_line and check_pipeinput into
        // no-ops.
        rfbLog("popen(\"%s\", \"w\") failed.\n", cmd.c_str());
        rfbLogPerror("popen");
        rfbLog("Disabling -pipeinput mode.\n");
        return;
    }
    command = StreamCommand{};
    command.pid = pid;
    // The pipe is empty and holds far more than the header.
    int fd = fileno(pipeinput_fh);
    // Written straight to the descriptor, past the stdio buffer, as the event lines are. The size
    // leaves out the terminating NUL. A failure is only noted here and acted on by the next
    // check_pipeinput.
    if (!write_all(fd, kHeader, sizeof kHeader - 1)) command.broken = true;
    // Switched on after the header, so that only event lines can be dropped.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (raw_fb_str) sleep(1);   // let the command start reading
}

// Caller holds InputLock (or runs on the only thread).
void initialize_pipeinput_locked() {
    // A second call replaces the running stream; the old command is ended before the new text is
    // looked at.
    if (pipeinput_fh) {
        rfbLog("closing pipeinput stream: %p\n", static_cast<void *>(pipeinput_fh));
        close_stream();
    }
    pipeinput_tee = 0;
    free(pipeinput_opts);
    pipeinput_opts = nullptr;
    if (!pipeinput_str) return;

    PipeinputSpec spec = parse_pipeinput_spec(pipeinput_str);
    if (spec.tee) pipeinput_tee = 1;
    // The whole text is kept, not just the options, and check_pipeinput parses it again to find
    // "reopen".
    if (spec.any_option) pipeinput_opts = strdup(pipeinput_str);

    const std::string &t = spec.target;
    int target = pipeinput_target_of(t);
    switch (target) {
    // These three need nothing opened here: the number alone selects the function that receives
    // the events.
    case 1:
    case 4:
    case 5:
        pipeinput_int = target;
        break;
    case 2:
        // Sets pipeinput_int itself, and only if the device could be opened.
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
        // Whatever names no built-in target is run as a shell command.
        start_command(t);
        break;
    }
}

}  // namespace

PipeinputSpec parse_pipeinput_spec(const char *text) {
    PipeinputSpec spec;
    std::string s = text ? text : "";
    size_t colon = s.find(':');
    // UINPUT keeps its colons, since the text after the first one is its own option list. For
    // other text only the first colon splits: "tee:cat >a:b" gives the command "cat >a:b".
    if (starts(s, "UINPUT") || colon == std::string::npos) {
        spec.target = s;
        return spec;
    }
    std::string opts = s.substr(0, colon);
    spec.target = s.substr(colon + 1);
    size_t start = 0;
    // For "tee,reopen" start takes the values 0, 4 and 11, and 11 is past the size of 10. An empty
    // list makes one pass with an empty word; unknown words are ignored.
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

// The result is the index into the table of pointer targets, so both must change together. VID
// must match exactly, while the others match as prefixes so that text may follow them.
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
        // Held for the name lookup only, not for the formatting.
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
        // A bit that differs is a button that changed. Going from mask 1 to mask 4 gives
        // "ButtonRelease-1,ButtonPress-3": order follows the button number. Bits above the fifth
        // show only in the printed mask.
        if (!((mask ^ old_mask) & bit)) continue;
        if (!hint.empty()) hint += ",";
        hint += (mask & bit) ? "ButtonPress-" : "ButtonRelease-";
        hint += std::to_string(b);
    }
    if (hint.empty()) hint = "None";
    // Five changed buttons make a hint of at most 79 characters, so the line fits.
    char buf[256];
    snprintf(buf, sizeof buf, "Pointer %d %d %d %d %s\n", client_number, x, y, mask, hint.c_str());
    return buf;
}

int stream_client_number(rfbClientPtr client, bool refused) {
    int n = 0;
    if (client && client->clientData) n = static_cast<ClientData *>(client->clientData)->client_id;
    // Viewer 2 becomes -2 when refused. Without a viewer the number stays 0 either way, so such a
    // line carries no mark.
    return refused ? -n : n;
}

void write_pipeinput_line(const char *line) {
    // The caller must hold the input lock, because the check at the end may restart the command.
    if (!pipeinput_fh) return;
    // Lines are far shorter than PIPE_BUF, so a pipe takes each one whole
    // or not at all: a full pipe never leaves half a line behind.
    const size_t n = strlen(line);
    const int fd = fileno(pipeinput_fh);
    ssize_t w;
    do {
        w = write(fd, line, n);
    } while (w < 0 && errno == EINTR);
    if (w >= 0 && static_cast<size_t>(w) < n && !write_all(fd, line + w, n - w)) w = -1;
    if (w >= 0) {
        if (command.dropped) {
            rfbLog("pipeinput: the command reads again; %lu input events were dropped.\n",
                   command.dropped);
            command.dropped = 0;
        }
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Only the first lost line is logged; the total follows when a write succeeds again.
        if (command.dropped++ == 0)
            rfbLog("pipeinput: the command does not read its input: dropping input events.\n");
    } else {
        // Other errors, such as EPIPE, will not pass with time, so check_pipeinput acts on them at
        // once.
        command.broken = true;
    }
    check_pipeinput();
}

// At exit; the caller may already hold the input lock (a refused command
// ends the program from inside initialize_pipeinput).
void close_pipeinput() { close_stream(); }

void initialize_pipeinput() {
    // Other threads may be delivering events through the state that is replaced here.
    InputLock lock;
    initialize_pipeinput_locked();
}

int check_pipeinput() {
    // Having no stream counts as fine, so callers may ask at any time.
    if (!pipeinput_fh || (!ferror(pipeinput_fh) && !command.broken)) return 1;
    rfbLog("pipeinput pipe has ferror. %p\n", static_cast<void *>(pipeinput_fh));
    // The flag is read before the restart, which frees pipeinput_opts.
    if (pipeinput_opts && parse_pipeinput_spec(pipeinput_opts).reopen) {
        rfbLog("restarting -pipeinput pipe...\n");
        // The variant without the lock, since the caller has it. It does not check the new stream,
        // so a command that exits at once is restarted once per check and not in a loop.
        initialize_pipeinput_locked();
        return pipeinput_fh ? 1 : 0;
    }
    rfbLog("closing -pipeinput pipe...\n");
    close_stream();
    return 0;
}
