// The launcher of the embedded Tk GUI: -gui starts wish on the script that
// is compiled into the program, beside a new server or attached to a
// running one; -rfbport prompt asks for the port through the same script.

#include "control/control.h"
#include "control/gui_launch.h"

#include <fcntl.h>
#include <rfb/rfb.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "ssl/settings.h"

// Turns a -gui option list into settings and processes. do_gui parses the list, copies the results
// into the shared icon and geometry globals, then asks for a port, becomes the GUI itself, or
// forks a child that does. The GUI process pings the server, passes what it learned to the script
// through environment variables and is replaced by wish, so each variable has to be set before the
// exec. The port dialog runs instead as a child whose printed line comes back through a temporary
// file and changes the server's settings.
extern const char tavelo_gui_tcl[];
extern const std::size_t tavelo_gui_tcl_size;

namespace {

// Order of preference within one directory. find_wish tries all these names in a directory before
// moving on, so wish8.6 in an earlier directory beats wish8.4 in a later one.
const char *const kWishes[] = {"wish8.4", "wish",    "wish8.3", "wish8.5",
                               "wish8.6", "wish8.7", "wishx",   "wish8.0"};
// The leading colon lets this be appended straight to a path; port_prompt writes its own colon and
// skips this one with + 1.
const char *const kExtraPath =
    ":/usr/local/bin:/usr/bin/X11:/usr/sfw/bin:/usr/X11R6/bin:/usr/openwin/bin:/usr/dt/bin:"
    "/opt/sfw/bin";

// A -gui item and what it does to the choice; the first row whose test
// holds decides.
struct GuiItemRule {
    bool (*test)(const std::string &item);
    void (*apply)(GuiChoice &c, const std::string &item);
};

// compare clamps the count to the string's length, so an item shorter than the prefix is just
// unequal: "tr" does not begin with "tray".
bool begins(const std::string &s, const char *p) { return s.compare(0, strlen(p), p) == 0; }
// Splits at the first "=" and keeps later ones: "geom=a=b" gives "a=b".
std::string after_eq(const std::string &s) {
    size_t eq = s.find('=');
    return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

// Row order matters. An item with a colon is a display before any other test is made, and
// "iconfont" has to precede "icon", whose prefix test would match it too. "full" is accepted
// without effect, so that it is not reported as unrecognized.
const GuiItemRule kGuiItems[] = {
    {[](const std::string &i) { return i.find(':') != std::string::npos; },
     [](GuiChoice &c, const std::string &i) { c.display = i; }},
    {[](const std::string &i) { return i == "wait"; },
     [](GuiChoice &c, const std::string &) { c.start = false; c.connect = false; }},
    {[](const std::string &i) { return i == "none"; },
     [](GuiChoice &c, const std::string &) { c.none = true; }},
    {[](const std::string &i) { return i == "portprompt"; },
     [](GuiChoice &c, const std::string &) { c.start = false; c.connect = false; c.portprompt = true; }},
    {[](const std::string &i) { return i == "conn" || i == "connect"; },
     [](GuiChoice &c, const std::string &) { c.start = false; c.connect = true; }},
    {[](const std::string &i) { return i == "ez" || i == "simple"; },
     [](GuiChoice &c, const std::string &) { c.simple = true; }},
    {[](const std::string &i) { return begins(i, "iconfont"); },
     [](GuiChoice &c, const std::string &i) {
         // A bare "iconfont" is still a known item; it leaves the font unset.
         if (i.find('=') != std::string::npos) c.icon_font = after_eq(i);
     }},
    {[](const std::string &i) { return begins(i, "full"); },
     [](GuiChoice &, const std::string &) {}},
    {[](const std::string &i) { return begins(i, "tray") || begins(i, "icon"); },
     [](GuiChoice &c, const std::string &i) {
         c.icon = true;
         if (i.find('=') != std::string::npos) {
             c.icon_params = after_eq(i);
             // Noted here as well as in parse_icon_params, because do_gui needs it before the fork
             // while the other icon parameters matter to the GUI process.
             if (c.icon_params.find("setp") != std::string::npos) c.setpass = true;
         }
         // Tray mode is icon mode plus this flag; an "icon" item leaves the flag as it was.
         if (begins(i, "tray")) c.tray = true;
     }},
    {[](const std::string &i) { return begins(i, "geom"); },
     [](GuiChoice &c, const std::string &i) {
         if (i.find('=') != std::string::npos) c.geometry = after_eq(i);
     }},
};

// Tests existence, following symbolic links; whether the file can be run shows at the exec.
bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Empty pieces are dropped, so ",,tray,conn," gives just "tray" and "conn", and an empty string
// gives no pieces.
std::vector<std::string> split_any(const std::string &s, const char *seps) {
    std::vector<std::string> out;
    std::string cur;
    for (char ch : s) {
        if (strchr(seps, ch)) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// The words as a Tcl list: anything but the usual word characters is
// escaped, so no keyword can change what the list means.
std::string tcl_list(const std::vector<std::string> &words) {
    std::string s;
    for (const std::string &w : words) {
        if (!s.empty()) s += ' ';
        for (char ch : w) {
            if (!isalnum(static_cast<unsigned char>(ch)) && !strchr("_:+.-", ch)) s += '\\';
            s += ch;
        }
    }
    return s;
}

// Replaces this process with wish; the script arrives on standard input.
[[noreturn]] void exec_wish(const std::string &wish, const std::string &embed_id) {
    std::vector<std::string> args = wish_argv(wish, embed_id);
    std::vector<char *> argv;
    // These pointers lead into args, which must stay alive and unchanged until execvp.
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // Returns only on failure. A bare wish name is looked up through PATH, which run_gui has set
    // to the search path by now.
    execvp(argv[0], argv.data());
    fprintf(stderr, "could not exec wish: %s -\n", wish.c_str());
    perror("execvp");
    exit(0);
}

// Written by the signal handler and read by the loops in wait_and_ping; volatile makes them read
// it afresh each time.
volatile sig_atomic_t got_sigusr1 = 0;
void sigusr1(int) { got_sigusr1 = 1; }

// Waits for the server (a signal, or a time), then pings it; whether it
// answered.
bool wait_and_ping(const char *dpy_name, bool start, int parent) {
    if (!client_connect_file) {
        rfbLog("gui: could not open tavelo display: %s\n", dpy_name);
    }
    got_sigusr1 = 0;
    signal(SIGUSR1, sigusr1);
    // With a server starting beside the GUI the wait is up to about 3.5 seconds, in 50 ms steps;
    // attaching to a running one takes about three steps. A signal ends the wait early.
    double limit = start ? 3.5 : 0.15;
    for (double waited = 0; waited < limit && !got_sigusr1; waited += 0.05) usleep(50 * 1000);
    fputc('\n', stderr);
    if (got_sigusr1) {
        if (!quiet) rfbLog("gui: got SIGUSR1\n");
    } else if (!quiet) {
        rfbLog("gui: trying to contact a tavelo server at X display %s ...\n", dpy_name);
    }
    signal(SIGUSR1, SIG_DFL);
    for (int t = 1; t <= 4; t++) {
        // The signal counts as an answer by itself, so no ping is sent after it.
        if (got_sigusr1) return true;
        if (!quiet) rfbLog("gui: pinging %s try=%d ...\n", dpy_name, t);
        if (send_remote_cmd("qry=ping", 1, 1) == 0) return true;
        // Signal 0 delivers nothing and just tests whether the process exists. An attached GUI
        // passes parent 0, which skips the test.
        if (parent > 0 && parent != getpid() && kill(parent, 0) != 0) {
            rfbLog("gui: parent process %d has gone away: bailing out.\n", parent);
            return false;
        }
        usleep(300 * 1000);
    }
    return false;
}

void export_icon_env(const char *params, bool ping_ok) {
    if (!params) return;
    for (const std::string &piece : split_any(params, ":-/,.+")) {
        if (begins(piece, "setp")) {
            set_env("TAVELO_ICON_SETPASS", "1");
            // Tells the script that a password was asked for but the server did not answer the
            // ping.
            if (!ping_ok) set_env("TAVELO_SETPASS_FAIL", "1");
        } else if (begins(piece, "noadvanced")) {
            set_env("TAVELO_ICON_NOADVANCED", "1");
        } else if (begins(piece, "minimal")) {
            set_env("TAVELO_ICON_MINIMAL", "1");
        }
    }
    IconParams ip = parse_icon_params(params);
    for (const std::string &bad : ip.refused_ids) {
        fprintf(stderr, "gui: ignoring a window id that is not 0x and hex digits: %s\n", bad.c_str());
    }
    if (!ip.embed_id.empty()) {
        set_env("TAVELO_ICON_EMBED_ID", ip.embed_id.c_str());
        // The old copy is freed before it is replaced; run_gui hands the new one to exec_wish.
        free(icon_mode_embed_id);
        icon_mode_embed_id = strdup(ip.embed_id.c_str());
    }
}

// The GUI process: waits for and pings the server, tells the script its
// settings through the environment, and becomes wish.
[[noreturn]] void run_gui(const std::string &gui_display, bool connect, bool start, bool simple,
                          int parent, const char *opts) {
    const char *code = get_gui_code();
    if (!code || !*code) {
        rfbLog("gui: gui not compiled into this program.\n");
        exit(0);
    }
    std::string dpy_name = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    // This names the server's display, which may differ from gui_display. It has to be worked out
    // before DISPLAY is overwritten below.
    if (use_dpy) dpy_name = use_dpy;

    bool ping_ok = false;
    if (connect) {
        // Logging is forced on so that the ping messages appear, and turned off again below when
        // quiet is set.
        rfbLogEnable(1);
        ping_ok = wait_and_ping(dpy_name.c_str(), start, parent);
        set_env("TAVELO_XDISPLAY", dpy_name.c_str());
        if (getenv("XAUTHORITY")) set_env("TAVELO_AUTH_FILE", getenv("XAUTHORITY"));
        if (ping_ok) {
            rfbLog("gui: ping succeeded.\n");
            set_env("TAVELO_CONNECT", "1");
        } else {
            rfbLog("gui: could not connect to: '%s', try again manually.\n", dpy_name.c_str());
        }
        if (client_connect_file) set_env("TAVELO_CONNECT_FILE", client_connect_file);
        if (quiet) rfbLogEnable(0);
    }

    std::string search = wish_search_path(getenv("PATH"));
    std::string wish = find_wish(search, getenv("WISH"));
    if (getenv("DEBUG_WISH")) fprintf(stderr, "wish: %s\n", wish.c_str());

    // find_wish usually returns a bare name, so PATH must hold the same directories for execvp to
    // find it again.
    set_env("PATH", search.c_str());
    set_env("DISPLAY", gui_display.c_str());
    set_env("TAVELO_PROG", program_name);
    set_env("TAVELO_CMDLINE", program_cmdline);
    set_env("TAVELO_WISHCMD", wish.c_str());
    if (simple) set_env("TAVELO_SIMPLE_GUI", "1");
    if (opts) set_env("TAVELO_GUI_PARAMS", opts);
    if (gui_geometry) set_env("TAVELO_GUI_GEOM", gui_geometry);
    if (start) set_env("TAVELO_STARTED", "1");
    if (icon_mode) {
        set_env("TAVELO_ICON_MODE", icon_in_tray ? (tray_manager_ok ? "TRAY:RUNNING" : "TRAY") : "ICON");
        if (icon_mode_file) set_env("TAVELO_CLIENT_FILE", icon_mode_file);
        // Needs the ping's outcome, so it comes after the connect block.
        export_icon_env(icon_mode_params, ping_ok);
    }
    if (icon_mode_font) set_env("TAVELO_ICON_FONT", icon_mode_font);

    if (no_external_cmds || !cmd_ok("gui")) {
        fprintf(stderr, "cannot run external commands in -nocmds mode:\n");
        fprintf(stderr, "   \"%s\"\n", "gui + wish");
        fprintf(stderr, "   exiting.\n");
        fflush(stderr);
        exit(1);
    }

    // The script reaches wish on its standard input, from a file nobody
    // else can open: it has no name.
    FILE *tmp = tmpfile();
    if (!tmp) {
        perror("tmpfile");
        exit(0);
    }
    fputs(code, tmp);
    // The text must leave the stdio buffer before the exec, which would discard it; the rewind
    // then lets wish read from the first byte.
    fflush(tmp);
    rewind(tmp);
    // Descriptor 0 now refers to the same open file, so the nameless file survives the fclose
    // below.
    dup2(fileno(tmp), 0);
    fclose(tmp);
    close_exec_fds();
    exec_wish(wish, icon_mode_embed_id ? icon_mode_embed_id : "");
}

// A new unique file from template (its path in it), with text written.
int make_temp(std::string *path, const char *tmpl) {
    // mkstemp writes the chosen name over the trailing X characters, so it needs a writable copy,
    // with its terminating zero. On failure -1 is returned and path is left alone.
    std::vector<char> buf(tmpl, tmpl + strlen(tmpl) + 1);
    int fd = mkstemp(buf.data());
    if (fd >= 0) *path = buf.data();
    return fd;
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        // A zero-length write counts as failure, since retrying it could loop without progress.
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Runs the port dialog and applies its answer.
void port_prompt(const std::string &gui_display) {
    if (no_external_cmds || !cmd_ok("gui")) return;
    std::string answer, script;
    int afd = make_temp(&answer, "/tmp/tavelo_port_prompt.1XXXXXX");
    if (afd < 0) return;
    int sfd = make_temp(&script, "/tmp/tavelo_port_prompt.2XXXXXX");
    if (sfd < 0) {
        close(afd);
        unlink(answer.c_str());
        return;
    }
    const char *code = get_gui_code();
    bool written = write_all(sfd, code, strlen(code));
    // Closed before the fork: wish opens the script by name.
    close(sfd);
    if (!written) {
        close(afd);
        unlink(answer.c_str());
        unlink(script.c_str());
        return;
    }
    const char *path = getenv("PATH");
    std::string search = std::string(path ? path : "") + ":" + (kExtraPath + 1);
    std::string wish = find_wish(search, getenv("WISH"));
    // These variables are set in the server's own environment, and the child inherits them through
    // the fork.
    if (use_openssl) set_env("TAVELO_SSL_ENABLED", "1");
    if (allow_list && !strcmp(allow_list, "127.0.0.1")) set_env("TAVELO_LOCALHOST_ENABLED", "1");
    if (got_ultrafilexfer) set_env("TAVELO_FILETRANSFER_ENABLED", "ultra");
    else if (tightfilexfer) set_env("TAVELO_FILETRANSFER_ENABLED", "tight");
    if (getenv("TAVELO_DEBUG_PORTPROMPT")) {
        fprintf(stderr, "cmd=%s %s -name tavelo_port_prompt -portprompt > %s\n", wish.c_str(),
                script.c_str(), answer.c_str());
    }

    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // wish gets its words one by one: no shell reads the display or
        // the path.
        setenv("PATH", search.c_str(), 1);
        if (!gui_display.empty()) setenv("DISPLAY", gui_display.c_str(), 1);
        // The dialog's standard output goes into the answer file, which the parent reads once the
        // child has ended.
        dup2(afd, 1);
        close(afd);
        std::vector<std::string> args = {wish, script, "-name", "tavelo_port_prompt", "-portprompt"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        fprintf(stderr, "could not exec wish: %s -\n", wish.c_str());
        // _exit skips the exit handlers and stdio buffers inherited from the server, which belong
        // to the parent.
        _exit(1);
    }
    close(afd);
    if (pid > 0) {
        int status;
        // The answer is complete only when the child has ended, so a wait interrupted by a signal
        // is taken up again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // Opened anew by name, so reading starts at the beginning. If the fork failed or nothing was
    // printed, fgets returns null and the settings stay as they are.
    if (FILE *f = fopen(answer.c_str(), "r")) {
        char line[128] = "";
        if (fgets(line, sizeof line, f)) apply_port_answer(line);
        fclose(f);
    }
    unlink(answer.c_str());
    unlink(script.c_str());
}

// The tray file through which the server tells the tray GUI about its
// viewers; icon mode ends when it cannot be made.
void make_tray_file() {
    std::string path;
    int fd = make_temp(&path, "/tmp/tavelo.tray.XXXXXX");
    FILE *fh = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!fh) {
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
        // Cleared before do_gui forks, so the GUI process sees no icon mode either.
        icon_mode = 0;
        return;
    }
    // The mode governs later opens; the stream already open can still write.
    fchmod(fd, 0400);
    icon_mode_fh = fh;
    icon_mode_file = strdup(path.c_str());
    rfbLog("icon_mode_file=%s\n", icon_mode_file);
    // The same two lines follow the cookie in the greeting start_client_info_sock sends to a GUI
    // socket.
    fputs("none\nnone\n", icon_mode_fh);
    fflush(icon_mode_fh);
    if (!got_connect_once && !client_connect && !connect_or_exit) connect_once = 0;
}

}  // namespace

// ---- the decisions -------------------------------------------------------------------------

GuiChoice parse_gui_opts(const char *opts, const char *display) {
    GuiChoice c;
    const char *env_display = getenv("DISPLAY");
    if (display) c.display = display;
    // DISPLAY wins over the display argument, and an item with a colon wins over both.
    if (env_display) c.display = env_display;
    if (!opts) return c;
    // Items apply from left to right, so later ones can override: "wait,conn" ends with connect
    // true, "conn,wait" with connect false; start is false in both.
    for (const std::string &item : split_any(opts, ",")) {
        bool known = false;
        for (const GuiItemRule &rule : kGuiItems) {
            if (rule.test(item)) {
                rule.apply(c, item);
                known = true;
                break;
            }
        }
        if (!known) c.unrecognized.push_back(item);
    }
    return c;
}

// Sizes 3 to 18 mean "0x" and 1 to 16 hex digits. "0x1f" passes; "0x" alone and "0X1f" are
// refused.
bool valid_embed_id(const std::string &id) {
    if (id.size() < 3 || id.size() > 18 || id.compare(0, 2, "0x") != 0) return false;
    return id.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

// For "setpass+0x1f+0xzz" setpass is true, embed_id is "0x1f" and "0xzz" lands in refused_ids. A
// later valid id replaces an earlier one, and unknown pieces are ignored.
IconParams parse_icon_params(const std::string &params) {
    IconParams p;
    for (const std::string &piece : split_any(params, ":-/,.+")) {
        if (begins(piece, "setp")) p.setpass = true;
        else if (begins(piece, "noadvanced")) p.noadvanced = true;
        else if (begins(piece, "minimal")) p.minimal = true;
        else if (begins(piece, "0x")) {
            if (valid_embed_id(piece)) p.embed_id = piece;
            else p.refused_ids.push_back(piece);
        }
    }
    return p;
}

// The default stands in for a null path but not for an empty one, which leaves just the extra
// directories.
std::string wish_search_path(const char *path) {
    return std::string(path ? path : "/bin:/usr/bin:/usr/bin/X11") + kExtraPath;
}

std::string find_wish(const std::string &search_path, const char *wish_env) {
    // Taken as given, without checking that it exists.
    if (wish_env && *wish_env) return wish_env;
    for (const std::string &dir : split_any(search_path, ":")) {
        for (const char *name : kWishes) {
            if (file_exists(dir + "/" + name)) return name;
        }
    }
    // With nothing found, the failure is left to show at the exec.
    return "wish";
}

std::vector<std::string> wish_argv(const std::string &wish, const std::string &embed_id) {
    std::vector<std::string> argv = {wish, "-"};
    // Checked again here, so an id that does not pass is left out and wish opens its own window.
    if (valid_embed_id(embed_id)) {
        argv.push_back("-use");
        argv.push_back(embed_id);
    }
    return argv;
}

bool apply_port_answer(const char *line) {
    if (!line || !*line) return false;
    char *end = nullptr;
    long port = strtol(line, &end, 10);
    // All refusals come before the first assignment. end == line means no digits were read, and
    // "70000" is out of range. "5900 ssl1 ft_none" sets port 5900, turns SSL on and both file
    // transfers off. A choice the line does not mention keeps its setting.
    if (end == line || port <= 0 || port > 65535) return false;
    got_rfbport_val = static_cast<int>(port);
    if (strstr(line, "ssl0")) {
        // Turning SSL off leaves openssl_pem alone, and "ssl1" with SSL already on keeps the
        // certificate setting in use.
        use_openssl = 0;
    } else if (strstr(line, "ssl1") && !use_openssl) {
        use_openssl = 1;
        openssl_pem = strdup("SAVE_NOPROMPT");
        set_env("TAVELO_GOT_SSL", "1");
    }
    if (strstr(line, "localhost0")) {
        // Clears the list only when it is exactly the loopback address; any other allow list is
        // kept.
        if (allow_list && !strcmp(allow_list, "127.0.0.1")) allow_list = nullptr;
    } else if (strstr(line, "localhost1")) {
        allow_list = strdup("127.0.0.1");
    }
    if (strstr(line, "ft_ultra")) {
        // The two transfer kinds exclude each other, so choosing one clears the other.
        got_ultrafilexfer = 1;
        tightfilexfer = 0;
    } else if (strstr(line, "ft_tight")) {
        got_ultrafilexfer = 0;
        tightfilexfer = 1;
    } else if (strstr(line, "ft_none")) {
        got_ultrafilexfer = 0;
        tightfilexfer = 0;
    }
    return true;
}

std::string gui_keyword_data() {
    std::string s = "# The remote-control keywords of this program, from its keyword table.\n";
    // Braces keep Tcl from substituting anything in the list; tcl_list has escaped the braces a
    // word might hold, so none can close it early.
    s += "set tavelo_remote_words {" + tcl_list(remote_command_words()) + "}\n";
    s += "set tavelo_query_words {" + tcl_list(remote_query_words()) + "}\n";
    s += "set tavelo_ro_words {" + tcl_list(remote_readonly_words()) + "}\n";
    return s;
}

// ---- the entry points ----------------------------------------------------------------------

const char *get_gui_code() {
    // Built on the first call and kept for the life of the program, so callers must not free the
    // result. sh runs the exec line, while Tcl takes it as part of the comment that the backslash
    // continues. The keyword lists come before the script, which can then use them from its start.
    static const std::string code =
        "#!/bin/sh\n# the next line restarts using wish \\\nexec wish \"$0\" \"$@\"\n" +
        gui_keyword_data() + std::string(tavelo_gui_tcl, tavelo_gui_tcl_size);
    return code.c_str();
}

void do_gui(char *opts, int delay) {
    GuiChoice c = parse_gui_opts(opts, use_dpy);
    for (const std::string &bad : c.unrecognized) fprintf(stderr, "unrecognized gui opt: %s\n", bad.c_str());
    // Copied because c ends with this function while the globals live on.
    if (!c.icon_font.empty()) icon_mode_font = strdup(c.icon_font.c_str());
    if (!c.geometry.empty()) gui_geometry = strdup(c.geometry.c_str());
    if (c.icon) {
        icon_mode = 1;
        if (c.tray) icon_in_tray = 1;
        if (!c.icon_params.empty()) icon_mode_params = strdup(c.icon_params.c_str());
        if (c.setpass) deny_all = 1;
    }
    // With a server to start, the caller simply carries on without a GUI; "wait,none" leaves
    // nothing to do, so the program ends. Icon settings made above stay in force.
    if (c.none) {
        if (c.start) return;
        exit(0);
    }
    // A GUI started beside a server also attaches to it, so start implies connect.
    bool connect = c.connect || c.start;
    // Must come before the next test: "portprompt" also clears start, and run_gui does not return.
    if (c.portprompt) {
        port_prompt(c.display);
        return;
    }
    if (!c.start) {
        run_gui(c.display, connect, false, c.simple, 0, opts);
    }
    // Taken before the fork, so the child can tell whether the server is still there.
    int parent = getpid();
    // Made before the fork, so the child inherits the file's name for the script.
    if (icon_mode) make_tray_file();
    // Output still buffered here would otherwise be written twice, once by each process.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "could not fork\n");
        perror("fork");
        clean_up_exit(1);
    }
    if (pid == 0) {
        // The GUI process must not write into the server's tray file.
        if (icon_mode_fh) {
            // Closes just the child's descriptor; the server's stays open. Nothing is lost, as
            // make_tray_file has flushed the stream.
            close(fileno(icon_mode_fh));
        }
        if (delay > 0) sleep(static_cast<unsigned>(delay));
        run_gui(c.display, connect, true, c.simple, parent, opts);
    }
    // check_gui_inputs reaps this process when it ends and sets gui_pid back to 0.
    gui_pid = pid;
    run_gui_pid = pid;
}
