// The texts tavelo prints for a person.  The -help text is a table of
// entries, one per option word, laid out when printed: the option word and
// its placeholder in the first 23 columns, the description from column 24
// on, wrapped, with a blank line between entries.  A few descriptions
// report a setting's current value; those values come from kConversions,
// read when the text is printed, so options given before -help show.
#include "core/help_text.h"

#include "control/control.h"

#include <rfb/rfb.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/settings.h"
#include "connections/settings.h"
#include "control/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "ssl/settings.h"
#include "windows/settings.h"
#include "core/settings.h"
#include "input/settings.h"
#include "windows/settings.h"

namespace {

// render_entry() pads option words to this width and opts_text() cuts the finished help text at
// the same column to get them back, so both must go on using this one constant. An option word has
// at most 22 characters on the line of its description, which leaves at least one blank in column
// 23.
constexpr size_t kHeadWidth = 23;    // the description starts in column 24
// A line of 79 characters still fits an 80-column terminal without touching its last column. The
// width applies to wrapped descriptions; lines kept as written, and single words that are too
// long, may pass it.
constexpr size_t kLineWidth = 79;
// 79 - 23 = 56 characters for each wrapped line of a description. The type is unsigned, so
// kLineWidth has to stay larger than kHeadWidth or the difference wraps round to a huge number and
// nothing is wrapped.
constexpr size_t kTextWidth = kLineWidth - kHeadWidth;

// The attribute makes the compiler check calls with a literal format: argument 1 is the format and
// the values start at argument 2. It sits on a separate declaration because GCC does not accept it
// after the parameter list of a definition.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a std::string of exactly the right length in two passes: the first vsnprintf() has
// no buffer and just returns the length, the second writes. For "%.2f" and 0.05 the first pass
// gives 4 and the second fills in "0.05". An empty result and a formatting error both come back as
// an empty string.
std::string fmt(const char *format, ...) {
    va_list ap, again;
    va_start(ap, format);
    // The first vsnprintf() uses up ap, and reading the same list a second time is undefined. The
    // second pass therefore has its own copy, which must be taken before the first pass runs and
    // needs its own va_end().
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // vsnprintf() returns a negative number on an error. Converted straight to size_t that would
    // ask for an enormous string, so anything not above zero becomes length 0.
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // vsnprintf() also writes a terminating null, hence size() + 1. That null falls on the
    // terminator the string keeps behind its last character, so the visible length stays n. The
    // pass is skipped for n <= 0, when there is nothing to write.
    if (n > 0) vsnprintf(&out[0], out.size() + 1, format, again);
    va_end(again);
    return out;
}

// Passing a null pointer to "%s" is undefined, so string settings go through here before they are
// printed. Null and the empty string look the same in the output. The pointer is handed back, not
// copied, so it lives as long as the setting it came from.
const char *or_empty(const char *s) { return s ? s : ""; }
// Chooses the word that describes a switch; a nonzero value, negative ones included, counts as on.
// The table passes the words in the order that fits the meaning of the variable: a nonzero
// watch_fbpm gives "-nofbpm", zero gives "-fbpm".
const char *pick(int on, const char *yes, const char *no) { return on ? yes : no; }

// A value filled into the help text: the conversion as it stands in the
// text, and how to render the setting with it.
struct Conversion {
    // Filler::fill() compares this with the conversion in the text character by character, so the
    // two must be spelled alike: a row with "%.2f" does not serve a text that says "%f" or "%.1f".
    const char *format;
    // A plain function pointer, so the lambdas in the table can have no captures and read the
    // global settings at the moment they are called. The value each one passes on must suit the
    // format of its own row, an int for "%d" and a double for "%.2f". The compiler cannot check
    // this, because the format arrives as a variable.
    std::string (*render)(const char *format);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// The rows stand in the order in which the conversions occur in the printed text: the first
// belongs to the title in kHeader, the last to the "%s" in kTail, and those between follow
// kEntries from top to bottom. A new conversion in an entry needs a row at the matching place.
// Rows with the same format cannot be told apart by Filler, so their order has to be right by
// hand: for -arrow, alt_arrow_max comes first and alt_arrow second. The -readtimeout row turns
// milliseconds into seconds, 20000 into 20.
const Conversion kConversions[] = {
    {"%s",   [](const char *f) { return fmt(f, or_empty(lastmod)); }},
    {"%.2f", [](const char *f) { return fmt(f, 0.05); }},
    {"%s",   [](const char *f) { return fmt(f, pick(scaling_copyrect, ":cr", ":nocr")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(view_only, "on", "off")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(shared, "on", "off")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(vnc_connect, "-vncconnect", "-novncconnect")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(xinerama, "-xinerama", "-noxinerama")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(use_modifier_tweak, "-modtweak", "-nomodtweak")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(skip_duplicate_key_events, "-skip_dups", "-noskip_dups")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(add_keysyms, "-add_keysyms", "-noadd_keysyms")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(no_autorepeat, "-norepeat", "-repeat")); }},
    {"%d",   [](const char *f) { return fmt(f, alt_arrow_max); }},
    {"%d",   [](const char *f) { return fmt(f, alt_arrow); }},
    {"%d",   [](const char *f) { return fmt(f, alpha_threshold); }},
    {"%.2f", [](const char *f) { return fmt(f, alpha_frac); }},
    {"%s",   [](const char *f) { return fmt(f, pick(cursor_pos_updates, "-cursorpos", "-nocursorpos")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(wireframe, "-wireframe", "-nowireframe")); }},
    {"%s",   [](const char *f) { return fmt(f, "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125"); }},
    {"%s",   [](const char *f) { return fmt(f, or_empty(wireframe_copyrect_default)); }},
    {"%s",   [](const char *f) { return fmt(f, or_empty(scroll_copyrect_default)); }},
    {"%d",   [](const char *f) { return fmt(f, scrollcopyrect_min_area); }},
    {"%s",   [](const char *f) { return fmt(f, scroll_skip_str0 ? scroll_skip_str0 : "(empty)"); }},
    {"%s",   [](const char *f) { return fmt(f, or_empty(scroll_term_str0)); }},
    {"%s",   [](const char *f) { return fmt(f, or_empty(max_keyrepeat_str0)); }},
    {"%s",   [](const char *f) { return fmt(f, "0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0"); }},
    {"%d",   [](const char *f) { return fmt(f, pointer_mode_max); }},
    {"%d",   [](const char *f) { return fmt(f, pointer_mode); }},
    {"%d",   [](const char *f) { return fmt(f, ui_skip); }},
    {"%d",   [](const char *f) { return fmt(f, defer_update); }},
    {"%d",   [](const char *f) { return fmt(f, waitms); }},
    {"%.2f", [](const char *f) { return fmt(f, wait_ui); }},
    {"%s",   [](const char *f) { return fmt(f, pick(take_naps, "take naps", "no naps")); }},
    {"%d",   [](const char *f) { return fmt(f, screen_blank); }},
    {"%d",   [](const char *f) { return fmt(f, rfbMaxClientWait / 1000); }},
    {"%s",   [](const char *f) { return fmt(f, pick(watch_fbpm, "-nofbpm", "-fbpm")); }},
    {"%s",   [](const char *f) { return fmt(f, pick(watch_dpms, "-nodpms", "-dpms")); }},
    {"%d",   [](const char *f) { return fmt(f, xdamage_max_area); }},
    {"%d",   [](const char *f) { return fmt(f, 32); }},
    {"%.1f", [](const char *f) { return fmt(f, xdamage_memory); }},
    {"%s",   [](const char *f) { return fmt(f, pick(use_threads, "-threads", "-nothreads")); }},
    {"%.2f", [](const char *f) { return fmt(f, fs_frac); }},
    {"%d",   [](const char *f) { return fmt(f, gaps_fill); }},
    {"%d",   [](const char *f) { return fmt(f, grow_fill); }},
    {"%d",   [](const char *f) { return fmt(f, tile_fuzz); }},
    {"%s",   [](const char *f) { return fmt(f, pick(accept_remote_cmds, "-yesremote", "-noremote")); }},
    {"%s",   [](const char *f) { return fmt(f, ""); }},
};
#pragma GCC diagnostic pop
// The number of rows, now 46, worked out from the array so that it follows the table when rows are
// added. It is an int to be compared with Filler's signed index without a sign warning.
constexpr int kConversionCount = sizeof kConversions / sizeof kConversions[0];

// Fills the conversions of one text after another from kConversions, in
// order.  "%%" is a literal percent sign.  A conversion that does not match
// the next row (or one past the end of the table) is left as written, so a
// mistake in the texts shows up in the output instead of reading the wrong
// setting.
class Filler {
public:
    // Copies text and replaces each conversion by the value of the next row. The position in the
    // table carries over to the next call, so the caller must pass the texts in table order. With
    // view_only at 0, "(default %s)." becomes "(default off)." and the position moves on by one.
    // text must be a null-terminated string and not null.
    std::string fill(const char *text) {
        std::string out;
        for (const char *p = text; *p; ++p) {
            if (*p != '%') { out += *p; continue; }
            // "%%" uses up no row. The extra step skips the second percent sign, which would
            // otherwise be taken for the start of a conversion: "%%HOME" comes out as "%HOME".
            if (p[1] == '%') { out += '%'; ++p; continue; }
            // Finds the length of the conversion, which ends at the first s, d or f after the
            // percent sign; the 2 stands for the percent sign and that letter. For "%.2f" two
            // characters come before the f, so n is 4; for "%s" none do, so n is 2. Other
            // conversion letters, such as x or u, are not seen as an end.
            size_t n = strcspn(p + 1, "sdf") + 2;
            // If no s, d or f follows, n points past the end of the text, and strnlen() cuts it
            // back to what is there. A single "%" as the last character gives n = 2 but a conv of
            // length 1, so the terminating null is not taken in.
            std::string conv(p, strnlen(p, n));
            // The index is tested first, because a text with more conversions than the table has
            // rows would otherwise read past the end of the array.
            if (next_ < kConversionCount && conv == kConversions[next_].format) {
                out += kConversions[next_].render(kConversions[next_].format);
                // The position moves on after a match and not otherwise. A conversion without a
                // fitting row leaves that row waiting for the next one: if the text has a stray
                // "%d" before a "%s", the "%d" is printed as it stands and the "%s" still gets its
                // own value.
                ++next_;
            } else {
                out += conv;
            }
            // Goes to the last character of the conversion, since the loop itself adds one more.
            // conv holds at least the percent sign, so size() - 1 cannot fall below zero. For
            // "%.2f" p moves by 3 here and by 1 in the loop, 4 in all.
            p += conv.size() - 1;
        }
        return out;
    }
    // The number of rows consumed so far, which is the same number as the index of the next row.
    // Conversions left as written and "%%" are not counted.
    int used() const { return next_; }

private:
    // Index of the row the next conversion has to match. It is never set back, so each complete
    // pass over the help texts needs a new Filler; a second pass with the same one would find the
    // table used up and print the bare conversions.
    int next_ = 0;
};

// One entry of the option list. Both pointers refer to string literals, so nothing has to be freed
// and the table can be constant. render_entry() turns an entry into its lines of output.
struct HelpEntry {
    // keyword_lists() also recognises two entries by this whole string, "-remote command" and
    // "-query variable". If one of them is reworded here, the comparison there has to change with
    // it, or the entry loses its keyword list without an error.
    const char *heads;   // one line per option word, '\n' between them
    // The text goes through Filler::fill(), so a percent sign meant for the reader has to be
    // doubled, as in the -o entry. A '\n' in it starts a new paragraph for wrap(). It should hold
    // at least one word, as the first line is printed beside the option word.
    const char *text;
};

// One row per entry of the -help text, in the order the text lists them.
// heads: the option word and its placeholder, one line per word when
// related words share an entry; text: the description, word-wrapped at
// print time, where a line that begins with a blank is kept as written.
// printf conversions in the text are filled from kConversions, in order.
const HelpEntry kEntries[] = {
{"-display disp",
 "X11 display to serve, for example :0 or host:0.  This tavelo was built without X11 support: an X display cannot be "
 "opened, and the console is served unless -rawfb or -reflect names another source.  The special value \"console\" selects the Mac OS X console, and values "
 "beginning \"WAIT:\" choose the find-or-create-display mode (see -display WAIT:... below)."},
{"-auth file",
 "X authority file (XAUTHORITY) for the X display; \"-auth guess\" asks tavelo to find it.  Also -xauth.  No effect in "
 "this build (no X11 support)."},
{"-N",
 "Take the VNC display number from the X display number: with -display :N serve port 5900+N (when it is free) instead "
 "of the first free port from 5900 up."},
{"-autoport n",
 "First port to try when picking a free port automatically (default 5900).  Ignored when -rfbport is given."},
{"-rfbport str",
 "TCP port for VNC viewers.  A number, \"auto\" for the first free port, or \"prompt\" to ask for the port in the GUI.  "
 "An invalid value makes start-up fail rather than listen on an unexpected port."},
{"-6",
 "Also listen on IPv6 (the default in this build): the RFB port and the HTTP port accept IPv6 viewers, and -connect "
 "may name IPv6 hosts."},
{"-no6",
 "Do not listen on IPv6; only IPv4 addresses are served."},
{"-noipv6",
 "Do not use IPv6 anywhere: no IPv6 listener and no IPv6 reverse connections."},
{"-noipv4",
 "Do not use IPv4 anywhere: only IPv6 listeners and connections."},
{"-reopen",
 "When the X display closes (the X session ends), try to open it again instead of exiting (sets "
 "TAVELO_REOPEN_DISPLAY=1).  No effect in this build (no X11 support)."},
{"-reflect host:N",
 "Serve the screen of another VNC server, host:N, as our own: a mirror that many viewers may share.  Same as "
 "\"-rawfb vnc:host:N\"; switches -shared on."},
{"-id windowid",
 "Serve only the X window with this id (decimal or 0x hexadecimal, or \"pick\" to select it with the mouse).  No "
 "effect in this build (no X11 support)."},
{"-sid windowid",
 "As -id, but serve the whole display shifted so that the window is at the top left.  No effect in this build (no X11 "
 "support)."},
{"-tag str",
 "Has no effect: it only marks the command line, so that a particular tavelo can be found with ps(1)."},
{"-appshare",
 "Share individual application windows through an X display.  Needs X11: this build prints \"not compiled with X11\" "
 "and exits."},
{"-clip WxH+X+Y",
 "Serve only the rectangle WxH+X+Y of the screen; the viewers see a framebuffer of size WxH."},
{"-flashcmap",
 "In 8bpp indexed colour, follow the colormap of the window under the pointer.  No effect in this build (no X11 "
 "support)."},
{"-shiftcmap n",
 "Shift the 8bpp colormap pixel values by n (for displays whose colormap starts above 0).  No effect in this build (no "
 "X11 support)."},
{"-notruecolor",
 "Force 8bpp indexed colour (a colormap) for the viewers, even on a TrueColor source."},
{"-advertise_truecolor",
 "Tell viewers the framebuffer is TrueColor even when the source uses a colormap; with \"reset\" in the value the "
 "colour maps are reset as well.  For indexed X displays; no effect in this build."},
{"-visual n",
 "Use the X visual n (an id or a class name such as TrueColor) to read the screen.  No effect in this build (no X11 "
 "support)."},
{"-overlay",
 "Read the screen through the X overlay extension so that overlay windows show correctly.  No effect in this build (no "
 "X11 support)."},
{"-overlay_nocursor",
 "As -overlay, but do not draw the cursor into the overlay image.  No effect in this build (no X11 support)."},
{"-8to24 [opts]",
 "For X displays with 8bpp windows on a 24bpp screen, show every window in its own colours.  The options tune it; the "
 "poll delay defaults to %.2f seconds.  No effect in this build (no X11 support).  Switches -overlay off."},
{"-24to32",
 "Convert a 24bpp (3 bytes per pixel) source to 32bpp for the viewers, which cannot all handle 24bpp."},
{"-scale fraction",
 "Scale the framebuffer by fraction (\"0.5\", \"2/3\") or to a size WxH (\"1024x768\") before serving it.  After a "
 "\":\" flags may follow: nb (no blending), fb (full blending), n4 (no multiple of 4), in (interpolate), pad, cr and "
 "nocr (CopyRect while scaling on or off; now %s)."},
{"-geometry WxH",
 "Same as \"-scale WxH\"."},
{"-scale_cursor frac",
 "Scale the cursor shapes by frac as well; without it they follow -scale."},
{"-viewonly",
 "Every viewer may only watch: keystrokes and pointer events are ignored (default %s).  Also switches the TightVNC "
 "file transfer off."},
{"-shared",
 "Let several viewers connect at the same time (default %s).  Without it a second viewer is refused while one is "
 "connected."},
{"-once",
 "Exit after the first viewer disconnects (the default).  Use -forever to keep serving."},
{"-forever",
 "Keep serving after viewers disconnect; the server runs until it is killed or told to stop.  Also -many."},
{"-loop",
 "Run tavelo again and again: when it exits, start it once more after a pause of 2000 ms.  -loopN pauses N "
 "milliseconds, -loopN,M stops after M runs, and -loopbg puts each run in the background (pause 500 ms)."},
{"-timeout n",
 "Exit when no viewer has connected within n seconds of start-up."},
{"-sleepin n",
 "Sleep n seconds while the options are read (a range \"a-b\" sleeps a random time between a and b)."},
{"-inetd",
 "Serve one viewer on standard input and output, for inetd(8) or a similar super-server that starts tavelo for each "
 "connection: no listening port, nothing printed on standard output (use -o for a log), and the server exits when the "
 "viewer leaves."},
{"-tightfilexfer",
 "Switch on the TightVNC file-transfer extension (off under -viewonly)."},
{"-ultrafilexfer",
 "Switch on the UltraVNC file-transfer extension (this sets RFB version 3.6 for the viewers)."},
{"-http",
 "Start the built-in HTTP server on port 5800+N that serves the files of -httpdir.  No Java viewer ships with this "
 "build."},
{"-http_ssl",
 "As -http, but the Java viewer served is the one that speaks SSL (needs -ssl)."},
{"-avahi",
 "Announce the VNC service on the local network with mDNS (an avahi-publish, dns-sd or mDNS helper program runs for "
 "it)."},
{"-mdns",
 "Same as -avahi."},
{"-zeroconf",
 "Same as -avahi."},
{"-connect string",
 "Reverse connection: connect out to the listening viewers in string, a comma-separated list of host[:port] (port "
 "5500 by default), or repeater://host:port+ID:n forms.  A value containing \"/\" is a file that is read for hosts now "
 "and whenever it changes (it is created empty when missing)."},
{"-connect_or_exit str",
 "As -connect, but exit when the reverse connection fails.  Also -coe."},
{"-proxy string",
 "Make the reverse connections of -connect through a proxy: http://host:port, socks://host:port, socks5://host:port, "
 "or a chain of them separated by commas."},
{"-vncconnect\n-novncconnect",
 "Whether to accept reverse-connection requests sent through the VNC_CONNECT property of the X display (default "
 "%s).  No effect in this build (no X11 support)."},
{"-allow host1[,host2..]",
 "Accept viewers only from these hosts: IP addresses, address prefixes such as 192.168.100. or host names; a value "
 "containing \"/\" is a file with the list.  Others are refused."},
{"-localhost",
 "Accept viewers only from the local machine (127.0.0.1) and listen only on the loopback interface; use it with an "
 "ssh tunnel."},
{"-unixsock str",
 "Also listen on the Unix-domain socket at path str."},
{"-unixsockonly str",
 "Listen only on the Unix-domain socket at path str, with no TCP port."},
{"-listen6 str",
 "Listen for IPv6 viewers only on the address str (for example ::1)."},
{"-nolookup",
 "Do not look up the host names of viewer addresses (DNS lookups may be slow)."},
{"-input string",
 "Which input viewers may send: K keystrokes, M pointer motion, B buttons, C clipboard, F file transfer.  A \",\" "
 "separates the letters for normal viewers from those for view-only viewers (default KMBCF for normal viewers and "
 "nothing for view-only ones)."},
{"-grabkbd",
 "Grab the X keyboard so that local applications cannot grab it.  No effect in this build (no X11 support)."},
{"-grabptr",
 "Grab the X pointer likewise.  No effect in this build (no X11 support)."},
{"-ungrabboth",
 "Break keyboard and pointer grabs of other X clients while viewers are connected.  No effect in this build (no X11 "
 "support)."},
{"-grabalways",
 "As -grabkbd and -grabptr, and keep the grabs even while no viewer is connected.  No effect in this build (no X11 "
 "support)."},
{"-viewpasswd string",
 "The view-only password to go with -passwd: a viewer that gives it may only watch.  Visible in process listings, so "
 "prefer -passwdfile."},
{"-passwdfile filename",
 "Read the VNC passwords from the first line(s) of filename: normal passwords, then after a \"__BEGIN_VIEWONLY__\" "
 "line the view-only ones.  \"rm:file\" removes the file after reading, \"read:file\" re-reads it when it changes, "
 "\"cmd:command\" takes them from a command's output and \"custom:command\" checks each viewer's response with a "
 "command."},
{"-showrfbauth filename",
 "Show the password stored in the -rfbauth file filename and exit."},
{"-usepw",
 "Use ~/.vnc/passwdfile or ~/.vnc/passwd for the password; when neither exists, ask for one and create ~/.vnc/passwd.  "
 "Exit when no password can be found."},
{"-storepasswd pass file",
 "Store the password pass in the -rfbauth file file and exit.  With only a file, or nothing (~/.vnc/passwd), the "
 "password is asked for."},
{"-nopw",
 "Do not show the warning banner (and its pause) when running without a password."},
{"-accept string",
 "Run the command string for each new viewer; it is allowed in when the command exits with status 0.  \"popup\" asks "
 "with a window on the screen instead; this build has no window to show, so a popup refuses the viewer.  The viewer's "
 "address is in RFB_CLIENT_IP."},
{"-afteraccept string",
 "Run the command string after a viewer has been accepted."},
{"-gone string",
 "Run the command string when a viewer disconnects; \"popup\" shows a message instead (nothing in this build, which "
 "has no window to show)."},
{"-unixpw [list]",
 "Unix logins: each viewer must type a Unix user name and password on a login prompt drawn in the framebuffer; they "
 "are checked with su(1).  list limits the user names and may give per-user options.  Requires -ssl or an ssh tunnel "
 "(-localhost) unless the _unsafe form is used."},
{"-unixpw_nis [list]",
 "As -unixpw, but the password is checked against the crypt(3) password entry (NIS) instead of with su(1)."},
{"-unixpw_cmd cmd",
 "As -unixpw, but the user name and password are checked by running the command cmd, which reads them on its standard "
 "input and exits 0 to accept."},
{"-find",
 "Find the X display of the user who logs in and serve it.  Same as \"-display WAIT:cmd=FINDDISPLAY\"."
 "  This build serves what the step finds only when it is a -rawfb source, the console or a VNC server to mirror, owned by the user who logged in; otherwise it ends with \"No DISPLAY found.\"."},
{"-finddpy",
 "Print the X display(s) the find-display step finds, and exit."
 "  This build opens no X display, so it finds none."},
{"-listdpy",
 "As -finddpy, but list every display found."
 "  This build opens no X display, so it finds none."},
{"-findauth [disp]",
 "Print the XAUTHORITY file that would be used for the display (or disp), and exit."
 "  This build opens no X display, so it finds none."},
{"-create",
 "Find the user's X display or create a virtual one (Xvfb) for the user.  Same as \"-display "
 "WAIT:cmd=FINDCREATEDISPLAY-Xvfb\"."
 "  This build serves what the step finds only when it is a -rawfb source, the console or a VNC server to mirror, owned by the user who logged in; otherwise it ends with \"No DISPLAY found.\"."},
{"-divoro",
 "As -create, but the session is a Divoro virtual display."
 "  Not available in this build."},
{"-xvnc",
 "As -create, but the session is an Xvnc server."
 "  Not available in this build."},
{"-xvnc_redirect",
 "As -xvnc, but the viewer is redirected to the Xvnc server's own VNC port."
 "  Not available in this build."},
{"-divoro_xvfb",
 "As -create, trying a Divoro display first and then Xvfb."
 "  Not available in this build."},
{"-create_xsrv str",
 "As -create with the X server type(s) str, for example \"Xvfb,Xdummy\"."
 "  Not available in this build."},
{"-svc",
 "Terminal-services mode: Unix logins (-unixpw), -ssl with a saved certificate, and a display found or created for "
 "each user that logs in (-create).  Also -service."
 "  Not available in this build: start-up stops with \"-svc is not available in this build\" and status 1."},
{"-svc_divoro",
 "As -svc with Divoro displays."
 "  Not available in this build: start-up stops with \"-svc_divoro is not available in this build\" and status 1."},
{"-svc_xvnc",
 "As -svc with Xvnc servers."
 "  Not available in this build: start-up stops with \"-svc_xvnc is not available in this build\" and status 1."},
{"-svc_divoro_xvfb",
 "As -svc with Divoro displays, then Xvfb."
 "  Not available in this build: start-up stops with \"-svc_divoro_xvfb is not available in this build\" and status 1."},
{"-xdmsvc",
 "As -svc, but the created Xvfb displays run an XDMCP login.  Also -xdm_service."
 "  Not available in this build: start-up stops with \"-xdmsvc is not available in this build\" and status 1."},
{"-sshxdmsvc",
 "As -xdmsvc for use through an ssh tunnel: no SSL, and viewers only from the local machine (-localhost)."
 "  As -xdmsvc, the displays it creates are X displays, which this build does not serve."},
{"-unixpw_system_greeter",
 "Under -unixpw with an XDMCP display mode (-xdmsvc), offer the system's own login greeter on the login prompt "
 "(press Escape) instead of a user name and password."
 "  Offered only when the -display WAIT server list has an XDMCP item."},
{"-redirect port",
 "Find-display mode that connects each viewer to another VNC server at host:port instead of serving a display."},
{"-display WAIT:...",
 "Find-or-create-display mode: wait for a viewer, find (or create) that user's display and then serve it.  "
 "\"WAIT:cmd=FINDDISPLAY\" finds it, \"WAIT:cmd=FINDCREATEDISPLAY-type\" creates one; the ...-print forms print the "
 "script that does it and exit."
 "  This build serves what the step finds only when it is a -rawfb source, the console or a VNC server to mirror, owned by the user who logged in; otherwise it ends with \"No DISPLAY found.\"."},
{"-vencrypt mode",
 "How to offer the VeNCrypt security type under -ssl: \"never\", \"support\" (the default), \"only\" or \"force\"; "
 "after a comma \"nodh\", \"nox509\", \"newdh\", \"plain\" and \"noplain\" refine it."},
{"-anontls mode",
 "How to offer anonymous TLS (the TLS security type) under -ssl: \"never\", \"support\" (the default), \"only\" or "
 "\"force\"; \"newdh\" makes fresh Diffie-Hellman parameters."},
{"-sslonly",
 "Under -ssl offer neither VeNCrypt nor anonymous TLS: the viewer must start TLS right away."},
{"-dhparams file",
 "Diffie-Hellman parameters file for the anonymous key exchanges of -ssl."},
{"-nossl",
 "Switch off -ssl and -stunnel (when the rc file or a wrapper set them)."},
{"-ssl [pem]",
 "Encrypt every VNC connection with SSL/TLS (OpenSSL).  pem is the certificate and key file; \"SAVE\" (the default) "
 "uses a certificate kept in ~/.vnc/certs, created on first use; \"TMP\" makes a temporary one; \"ADH\" uses an "
 "anonymous Diffie-Hellman exchange without a certificate.  Each viewer is served through a TLS process of its "
 "own; browsers may fetch the viewer files over HTTPS on the same port."},
{"-ssltimeout n",
 "Give up an SSL connection whose handshake takes longer than n seconds."},
{"-sslnofail",
 "Exit at the first SSL connection failure (useful for debugging and one-off use)."},
{"-ssldir dir",
 "Directory for the certificates of -ssl SAVE and the -sslGen* tools (default ~/.vnc/certs)."},
{"-sslverify path",
 "Verify the viewers' certificates: path is a file or directory of trusted client or CA certificates; a viewer "
 "without a trusted certificate is refused.  Needs -ssl or -stunnel."},
{"-sslCRL path",
 "A certificate revocation list file (or directory) for -sslverify."},
{"-sslGenCA [dir]",
 "Create a certificate authority (key and certificate) in dir (default ~/.vnc/certs) and exit with the status of "
 "openssl(1)'s work.  You are asked for the CA key's passphrase and the certificate's fields; REQ_ARGS adds "
 "arguments to \"openssl req\"."},
{"-sslGenCert type name",
 "Create a certificate of type \"server\" or \"client\" named name, signed by the -sslGenCA authority, and exit."
 "  A server certificate goes to server-name.pem (server.pem without a name), a client one to clients/name.pem, "
 "each with its public .crt beside it.  SELF=1 or a name \"self:name\" makes a self-signed one, \"req:name\" "
 "only the request; GENCERT_NOPROMPT=1 asks nothing."},
{"-sslEncKey pem",
 "Encrypt the private key in pem with a passphrase, and exit.  A certificate in the same file is kept after the key."},
{"-sslCertInfo pem",
 "Print information about the certificate pem (or list the certificates with \"LIST\", \"LL\" for a long "
 "listing, \"ALL\" to show them all; \"HASHON\" and \"HASHOFF\" make and remove the HASH directories), and "
 "exit."},
{"-sslDelCert pem",
 "Delete the certificate pem and its companion files, asking for each, and exit."},
{"-sslScripts",
 "Print the scripts the -sslGen* tools run, and exit."},
{"-stunnel [pem]",
 "Encrypt the VNC connections with the external stunnel(8) program instead of the built-in SSL; pem as for -ssl."
 "  stunnel takes TLS on the VNC port and hands the connections to the server on an internal port of localhost "
 "(5950 to 5999); the server ends when stunnel dies.  STUNNEL_LISTEN=addr makes stunnel listen on addr only, "
 "STUNNEL_PROG names the program."},
{"-stunnel3  [pem]",
 "As -stunnel for stunnel version 3.  The form stunnel is started with follows the version of the program found: "
 "its command line for version 3, a configuration file for later versions."},
{"-enc cipher:keyfile",
 "Encrypt the VNC connections with the symmetric cipher cipher (arc4, aesv2, aes-cfb, blowfish, 3des ...) and the key "
 "in keyfile, compatible with the UltraVNC DSM plugins (also msrc4, aes256 and securevnc; cipher@N,M sets the salt "
 "and IV sizes).  \"pw=\" in the value gives the key instead of the file and is hidden from process listings.  "
 "For securevnc keyfile is the store of the viewer's RSA key; without one the first key seen is stored in the "
 "certificate directory and trusted from then on (-env TAVELO_SECUREVNC_ANY_KEY=1 accepts any key, unchecked)."},
{"-https [port]",
 "Under -ssl also serve HTTPS for the Java viewer on its own port (a free one when port is left out)."},
{"-httpsredir [port]",
 "Under -ssl the viewer page fetched over HTTPS names port as the one the applet connects to; without port it is "
 "guessed from the browser's request."},
{"-http_oneport",
 "Serve HTTP and VNC on the same port, told apart by their first bytes."},
{"-ssh user@host:disp",
 "After start-up make a reverse ssh tunnel to user@host so that viewers there reach this server as display :disp."},
{"-users list",
 "Switch to another user after start-up when started as root: the first user in list that exists (\"=NAME\" switches "
 "before the rc file is read; \"lurk=\" waits for one of the users to log in)."},
{"-noshm",
 "Do not use shared memory to read the screen."},
{"-flipbyteorder",
 "Swap the pixel byte order for viewers that get it wrong."},
{"-onetile",
 "Read the screen in single tiles instead of whole rows of tiles."},
{"-solid [color]",
 "Show a solid background colour (default cyan4) instead of the desktop wallpaper while viewers are connected."},
{"-blackout string",
 "Black out the rectangles in string, a comma-separated list of WxH+X+Y, so that viewers never see them."},
{"-xinerama\n-noxinerama",
 "Whether to black out the parts of the screen outside the Xinerama monitors (default %s).  No effect in this build "
 "(no X11 support)."},
{"-xtrap",
 "Inject input through the XTRAP extension instead of XTEST.  No effect in this build (no X11 support)."},
{"-xrandr [mode]",
 "Follow screen size changes (XRANDR): \"resize\" resizes the framebuffer, \"newfb\" makes a new one, \"exit\" ends "
 "the server.  No effect in this build (no X11 support)."},
{"-rotate string",
 "Rotate or flip the framebuffer: x or y mirror it, xy (or 180) turns it half way, +90 and -90 (or 270) a quarter "
 "turn, 90x and 90y a quarter turn and a mirror.  A prefix \"nc:\" leaves the cursor shapes unrotated."},
{"-padgeom WxH",
 "Pad the framebuffer to at least WxH (for viewers that cannot follow a size change).  Also -padgeometry."},
{"-o logfile",
 "Write the log to logfile instead of standard error; %%VNCDISPLAY and %%HOME in the name are expanded.  -oa or "
 "-logappend appends.  Also -logfile."},
{"-flag file",
 "Write the PORT= (and SSL_PORT=) lines to file when the server is ready."},
{"-rmflag file",
 "Remove file when the server exits."},
{"-rc filename",
 "Read the options from filename instead of ~/.tavelorc."},
{"-norc",
 "Do not read any rc file."},
{"-env VAR=VALUE",
 "Set the environment variable VAR to VALUE before anything else happens."},
{"-prog /path/to/tavelo",
 "The path of this program, for the commands that run it again (the GUI, -loop, the -display WAIT modes)."},
{"-h, -help",
 "Print this help text and exit."},
{"-?, -opts",
 "Print only the option names and exit."},
{"-V, -version",
 "Print the version and exit."},
{"-license",
 "Print the licence notice and exit.  Also -copying and -warranty."},
{"-dbg",
 "On a crash, open the crash shell on the terminal instead of exiting, for debugging."},
{"-q, -quiet",
 "Be quiet: print almost nothing, and no log after start-up.  -noquiet undoes it."},
{"-v, -verbose",
 "Print more: the settings in use at start-up and more detail as the server runs."},
{"-bg",
 "Go into the background (daemon) once the server is ready.  Also -background."},
{"-modtweak\n-nomodtweak",
 "Whether to adjust the modifier keys (Shift, AltGr) so that the keysym each viewer sends is the one typed (default "
 "%s)."},
{"-xkb\n-noxkb",
 "Use the XKEYBOARD extension for -modtweak.  No effect in this build (no X11 support)."},
{"-capslock",
 "Apply the Caps Lock state when injecting letters."},
{"-skip_lockkeys\n-noskip_lockkeys",
 "Ignore Caps Lock and Num Lock key presses from the viewers (or not)."},
{"-skip_keycodes string",
 "Never use the keycodes in string (a comma-separated list) for injected keys."},
{"-sloppy_keys",
 "Try harder to find a key for a keysym with an unusual Shift state.  Each use adds one level."},
{"-skip_dups\n-noskip_dups",
 "Whether to drop repeated identical key presses and releases sent by some viewers (default %s)."},
{"-add_keysyms\n-noadd_keysyms",
 "Whether to add keysyms that the keyboard mapping lacks when a viewer sends them (default %s)."},
{"-clear_mods",
 "At start-up release any modifier keys that are down."},
{"-clear_keys",
 "As -clear_mods, and release every other key that is down too."},
{"-clear_all",
 "As -clear_keys, and also switch Caps Lock and Num Lock off."},
{"-remap string",
 "Remap the keysyms and buttons viewers send: string is a list \"key1-key2,...\" or a file with one pair per line."},
{"-norepeat\n-repeat",
 "Whether to switch the local key auto-repeat off while viewers are connected, so a lag cannot repeat a key (default "
 "%s).  A number after -norepeat also sets the repeat countdown (default 2)."},
{"-nofb",
 "No framebuffer: the screen is not read, the viewers get a blank picture, and their keyboard and pointer input "
 "still reaches the desktop (for example to drive it while watching it some other way)."},
{"-nobell",
 "Do not pass the bell on to the viewers."},
{"-nosel",
 "No clipboard exchange between the desktop and the viewers."},
{"-noprimary",
 "Do not watch the PRIMARY selection for changes to send to viewers."},
{"-nosetprimary",
 "Do not set the PRIMARY selection from the viewers' clipboard text."},
{"-noclipboard",
 "Do not watch the CLIPBOARD selection for changes to send to viewers."},
{"-nosetclipboard",
 "Do not set the CLIPBOARD selection from the viewers' clipboard text."},
{"-seldir string",
 "Exchange clipboard text in one direction only: \"send\" (desktop to viewers) or \"recv\" (viewers to desktop)."},
{"-cursor [mode]",
 "Which cursor shapes the viewers get: \"default\", \"arrow\", \"some\", \"most\", \"X\" or \"none\" (without a "
 "mode, \"most\" on the console).  The shapes go as cursor shape updates when the viewer supports them."},
{"-nocursor",
 "No cursor shapes at all (same as \"-cursor none\")."},
{"-cursor_drag",
 "Also follow cursor shape changes while a mouse button is held down."},
{"-arrow n",
 "Which arrow cursor to show, from 1 to %d (default %d)."},
{"-noxfixes",
 "Do not use the XFIXES extension for cursor shapes.  No effect in this build (no X11 support)."},
{"-alphacut n",
 "Cursor pixels with an alpha value below n (0-255) are transparent when the cursor is sent without alpha (default "
 "%d)."},
{"-alphafrac fraction",
 "When more than fraction of a cursor's pixels would be cut away, keep them anyway (default %.2f)."},
{"-alpharemove",
 "Take the alpha factor out of cursor colours that are already blended with it."},
{"-noalphablend",
 "Do not blend the cursor's alpha channel for viewers that cannot show it."},
{"-nocursorshape",
 "Do not send cursor shape updates; the cursor is drawn into the framebuffer instead."},
{"-cursorpos\n-nocursorpos",
 "Whether to send the cursor position to viewers that support it (default %s)."},
{"-xwarppointer\n-noxwarppointer",
 "Move the pointer with XWarpPointer instead of XTEST.  No effect in this build (no X11 support)."},
{"-always_inject",
 "Inject every pointer motion, even when the position did not change."},
{"-buttonmap string",
 "Remap the pointer buttons: \"123:321\" swaps buttons 1 and 3; a button can also be mapped to keystrokes."},
{"-nodragging",
 "Do not update the screen while a mouse button is held down (saves bandwidth while dragging)."},
{"-ncache n",
 "Client-side caching: make the framebuffer n times as tall (default 10 when n is left out), keep copies of windows "
 "in the hidden part and restore them with CopyRect, so raised and moved windows appear at once.  Viewers see the "
 "extra area.  Also -nc."},
{"-ncache_cr",
 "Under -ncache, move windows with CopyRect while they are dragged."},
{"-ncache_no_moveraise",
 "Under -ncache, do not assume that moving a window raises it."},
{"-ncache_no_dtchange",
 "Under -ncache, do not try to detect desktop (workspace) switches."},
{"-ncache_no_rootpixmap",
 "Under -ncache, do not watch the root background pixmap."},
{"-ncache_keep_anims",
 "Under -ncache, keep the window manager's animations (they are switched off otherwise)."},
{"-ncache_old_wm",
 "Under -ncache, work around window managers that do not set the properties it reads."},
{"-ncache_pad n",
 "Under -ncache, pad the cached window copies by n pixels (default 24)."},
{"-debug_ncache",
 "Print debugging output for -ncache."},
{"-wireframe [str]\n-nowireframe",
 "Whether to show only an outline of a window while it is moved or resized, and draw the window once it stops "
 "(default %s).  str tunes it: colour,width,shade,sizes,mode,timings (default \"%s\").  Also -wf and -nowf."},
{"-nowireframelocal",
 "Draw the wireframe outline for the viewers only, not on the local screen."},
{"-wirecopyrect mode",
 "When a moved window stops, copy its pixels with CopyRect: \"never\", \"top\" (only when on top) or \"always\" "
 "(default %s).  Also -wcr."},
{"-nowirecopyrect",
 "Same as \"-wirecopyrect never\".  Also -nowcr."},
{"-debug_wireframe",
 "Print debugging output for -wireframe."},
{"-scrollcopyrect mode",
 "Detect scrolling and send it with CopyRect: \"never\", \"keys\", \"mouse\" or \"always\" (default %s).  Scroll "
 "detection needs the RECORD extension of X11, so it finds nothing in this build.  Also -scr."},
{"-noscrollcopyrect",
 "Same as \"-scrollcopyrect never\".  Also -noscr."},
{"-scr_area n",
 "Only scrolls of at least n pixels in area are sent with CopyRect (default %d)."},
{"-scr_skip list",
 "Applications (by name, \"##\" prefix for the class) whose scrolling is never detected (default \"%s\")."},
{"-scr_inc list",
 "Applications whose scrolling is always looked for, overriding -scr_skip."},
{"-scr_keys list",
 "The keysyms that may cause scrolling (default: the arrow and page keys and a few more)."},
{"-scr_term list",
 "Terminal programs whose scrolling is handled as such (default \"%s\")."},
{"-scr_keyrepeat lo-hi",
 "Slow a held-down key to between lo and hi repeats a second while scrolling (default \"%s\")."},
{"-scr_parms string",
 "Tuning of the scroll detection: sizes and timings (default \"%s\")."},
{"-fixscreen string",
 "Repair the viewers' screens from time to time, a comma-separated list of: \"V=t\" a full refresh every t seconds "
 "while a viewer is connected, \"C=t\" a refresh t seconds after each CopyRect, \"X=t\" t seconds after a scroll."},
{"-debug_scroll",
 "Print debugging output for -scrollcopyrect."},
{"-noxrecord",
 "Do not use the X RECORD extension (for scroll detection).  No effect in this build (no X11 support)."},
{"-grab_buster",
 "Break the grabs of X clients that would stop the server from working.  No effect in this build (no X11 support)."},
{"-nograb_buster",
 "Do not break such grabs (the default)."},
{"-debug_grabs",
 "Print debugging output for X grabs."},
{"-debug_sel",
 "Print debugging output for the clipboard exchange."},
{"-pointer_mode n",
 "How pointer motion is handled and the screen polled meanwhile, from 1 to %d (default %d): 1 polls after every "
 "event, 2 polls while the pointer moves, 3 and 4 favour the pointer more.  n:S also sets -input_skip S.  Also -pm."},
{"-input_skip n",
 "In pointer mode 1, read n input events between two screen polls (default %d)."},
{"-allinput",
 "Handle every input event as it arrives instead of coalescing pointer motion."},
{"-input_eagerly",
 "Handle viewer input as soon as it arrives, even in the middle of a screen update."},
{"-speeds rd,bw,lat",
 "Tell the server the speeds instead of measuring them: screen read rate rd (MB/s), network bandwidth bw (KB/s) and "
 "latency lat (ms); \"modem\", \"dsl\" and \"lan\" stand for 6,4,200, 6,100,50 and 6,5000,1."},
{"-wmdt string",
 "The window manager or desktop type, for the window motion heuristics (\"gnome\", \"kde\", \"xfce\" ...)."},
{"-debug_pointer",
 "Print debugging output for each pointer event.  Also -dp."},
{"-debug_keyboard",
 "Print debugging output for each key event.  Also -dk."},
{"-defer time",
 "Wait time milliseconds after a change before sending it to the viewers, collecting more changes (default %d)."},
{"-wait time",
 "Wait time milliseconds between two screen polls (default %d)."},
{"-extra_fbur n",
 "Answer up to n extra framebuffer update requests per poll (default 1)."},
{"-wait_ui factor",
 "While the viewers type or move the pointer, divide -wait by factor to poll faster (default %.2f)."},
{"-setdefer n",
 "How the server's -defer time follows the polling (1 by default; 0 leaves it alone)."},
{"-nowait_bog",
 "Do not slow polling down when the viewers cannot keep up."},
{"-slow_fb time",
 "For a slow framebuffer, wait an extra time seconds between polls."},
{"-xrefresh time",
 "Refresh the whole screen every time seconds.  No effect in this build (no X11 support)."},
{"-nap\n-nonap",
 "Whether to poll less often after a while without changes (default: %s)."},
{"-sb time",
 "With -nap: when nothing has been sent to the viewers for time seconds (a blanked screen, say), poll only about "
 "every 4 seconds until the next input (default %d)."},
{"-readtimeout n",
 "Give up on a viewer that does not answer within n seconds (default %d)."},
{"-ping n",
 "Send a small update to every viewer every n seconds, to keep idle connections alive."},
{"-nofbpm\n-fbpm",
 "Whether to stop polling while the monitor is in power save (default %s)."},
{"-nodpms\n-dpms",
 "Whether to stop polling while the monitor is in DPMS power save (default %s)."},
{"-forcedpms",
 "Keep the monitor in DPMS power save while viewers are connected."},
{"-clientdpms",
 "Let the viewers switch the monitor's power save on and off (UltraVNC server input)."},
{"-noserverdpms",
 "Do not switch the monitor off for the UltraVNC \"server input off\" request."},
{"-noultraext",
 "Switch off the UltraVNC extensions (server input, single window, text chat)."},
{"-chatwindow",
 "Show the UltraVNC text chat in a viewer window on the local screen (needs the companion viewer; sets RFB version "
 "3.6)."},
{"-noxdamage",
 "Do not use the XDAMAGE extension for change hints.  No effect in this build (no X11 support)."},
{"-xd_area A",
 "Ignore damage hints larger than A pixels in area (default %d)."},
{"-xd_mem f",
 "Keep damage hints for f times %d polls (default %.1f)."},
{"-sigpipe string",
 "What to do on SIGPIPE: \"ignore\" or \"exit\" (default ignore).  Also -sig."},
{"-threads\n-nothreads",
 "Whether to let LibVNCServer serve each viewer in its own thread (default %s)."},
{"-fs f",
 "When more than the fraction f of the screen changed, read the whole screen in one go (default %.2f)."},
{"-gaps n",
 "Fill gaps of up to n tiles between changed tiles (default %d)."},
{"-grow n",
 "Grow changed regions by up to n tiles (default %d)."},
{"-fuzz n",
 "Changes within n pixels of a tile edge also mark the neighbouring tile (default %d)."},
{"-debug_tiles",
 "Print debugging output for the tile polling.  Also -dbt."},
{"-snapfb",
 "Keep a snapshot of the whole screen and poll that, for slow framebuffers."},
{"-rawfb string",
 "Serve a raw framebuffer instead of a display: \"shm:ID@WxHxB\", \"map:/path@WxHxB\", \"file:/path@WxHxB\", "
 "\"vnc:host:N\" (mirror another VNC server), \"console\", \"rand\" and more; \"+X+Y\" offsets and \":R/G/B\" masks may "
 "follow."},
{"-freqtab file",
 "The frequency table file for the TV tuner of a video4linux -rawfb source."},
{"-pipeinput cmd",
 "Send the viewers' input events as text lines to the command cmd on its standard input, instead of or besides "
 "injecting them."},
{"-macnodim",
 "Mac OS X console: stop the display from dimming while viewers are connected."},
{"-macnosleep",
 "Mac OS X console: stop the machine from sleeping while viewers are connected."},
{"-macnosaver",
 "Mac OS X console: stop the screen saver while viewers are connected."},
{"-macnowait",
 "Mac OS X console: do not wait for the user to switch back to the console."},
{"-macwheel n",
 "Mac OS X console: mouse wheel speed n (default 5)."},
{"-macnoswap",
 "Mac OS X console: do not swap mouse buttons 2 and 3."},
{"-macnoresize",
 "Mac OS X console: do not follow changes of the screen size."},
{"-maciconanim n",
 "Mac OS X console: time in milliseconds of the window iconify animation, for -ncache (default 450)."},
{"-macmenu",
 "Mac OS X console: treat the menu bar as a window under -ncache."},
{"-macuskbd",
 "Mac OS X console: assume a US keyboard layout."},
{"-macnoopengl",
 "Mac OS X console: do not read the screen with OpenGL."},
{"-macnorawfb",
 "Mac OS X console: do not read the screen memory directly."},
{"-gui [gui-opts]",
 "Start the Tk GUI (needs wish) to watch and change the settings of the running server."
 "  Runs Debian's wish; the menus are built from the remote-control commands and queries."},
{"-remote command",
 "Send the remote-control command to a running tavelo and exit, for example \"-remote stop\", \"-remote ping\" or "
 "\"-remote scale:2/3\".  Also -R and -r.  The commands are listed below.  Unless -unsafe is given, \"rawfb:\" "
 "only goes back to the default source and \"httpdir:\" is refused."},
{"-query variable",
 "Ask a running tavelo for the values of the comma-separated variables and print the answer.  Also -Q."},
{"-QD variable",
 "As -query, but print the built-in default values, without a running server."},
{"-sync",
 "With -remote, wait until the running server has carried out the command."},
{"-query_retries str",
 "With -query, retry N times, DELAY seconds apart, until the answer contains MATCH: str is N[:DELAY][/MATCH]."},
{"-remote_prefix str",
 "Clipboard text from a viewer that begins with str is taken as a remote-control command."},
{"-noremote\n-yesremote",
 "Whether to accept remote-control commands (default %s)."},
{"-unsafe",
 "Allow the remote-control commands that can run programs or pick windows: accept:, afteraccept: and gone: with a "
 "command, id:pick and sid:pick (refused by default)."},
{"-safer",
 "Safer settings: no remote control (as -noremote), no -vncconnect requests, only the safe remote-control commands, "
 "and no GUI."},
{"-privremote",
 "Accept remote control only while the connect file can be reached by its owner alone.  This build cannot check "
 "that, so -privremote switches remote control off at the first request."},
{"-nocmds",
 "Never run any external command or program."},
{"-allowedcmds list",
 "Run only the kinds of external commands named in the comma-separated list (for example \"accept,gone\")."},
{"-deny_all",
 "Refuse every viewer until remote control allows them (\"-remote nodeny_all\")."},
};

// The program's name and what it does, at the top of -help, -opts and
// -license.
#define TITLE "tavelo: allow VNC connections to a live desktop. %s\n"

// Goes through Filler::fill() before the other texts, and the "%s" inside TITLE uses the first row
// of kConversions. Putting another conversion in front of it, or printing this text later, would
// shift the values of the whole help text.
const char kHeader[] =
    "\n"
    TITLE
    "\n"
    "(type \"tavelo -opts\" to just list the options.)\n"
    "\n";

// No line here may begin with '-': -opts takes such lines for entries.
const char kIntroduction[] =
    "Typical usage is:\n"
    "\n"
    "   Run this on the machine whose screen is to be shared (\"far-host\"):\n"
    "\n"
    "       tavelo\n"
    "\n"
    "   and then run a VNC viewer on the machine you are sitting at:\n"
    "\n"
    "       vncviewer far-host:0\n"
    "\n"
    "   With no source given tavelo serves the Mac OS X console; this build\n"
    "   has no console of its own to serve and serves a simulated one (see\n"
    "   README.md).  To serve something else:\n"
    "\n"
    "       tavelo -rawfb map:/dev/fb0@1024x768x32   a raw framebuffer\n"
    "       tavelo -reflect otherhost:0              another VNC server\n"
    "\n"
    "   This build has no X11 support: it cannot open an X display, and the\n"
    "   options that only concern one do nothing, or say so and stop.\n"
    "\n"
    "   At start-up tavelo prints a line such as \"PORT=5900\" on standard\n"
    "   output.  The viewer's display number is the port minus 5900, so\n"
    "   PORT=5901 means \"vncviewer far-host:1\".\n"
    "\n"
    "   By default the screen is not shared (a second viewer is refused\n"
    "   while one is connected) and tavelo exits when the viewer\n"
    "   disconnects; see the -shared and -forever options to change that.\n"
    "\n"
    "   The traffic of a plain VNC connection is not encrypted (the -ssl and\n"
    "   -stunnel options encrypt it with TLS).  To send it instead\n"
    "   through an ssh tunnel, start tavelo on far-host like this:\n"
    "\n"
    "       ssh -t -L 5900:localhost:5900 far-host 'tavelo -localhost'\n"
    "\n"
    "   and point the viewer at the local end of the tunnel:\n"
    "\n"
    "       vncviewer localhost:0\n"
    "\n"
    "   Always protect the server with a VNC password: see the -rfbauth and\n"
    "   -passwdfile options (and -storepasswd to create a password file).\n"
    "\n"
    "   More documentation:   README.md in the tavelo sources\n"
    "   Passwords:            README.md, section \"Passwords\"\n"
    "   ssh tunnels:          README.md, section \"Tunnelling through ssh\"\n"
    "   TLS (-ssl):           README.md, section \"Encryption with TLS\"\n"
    "\n"
    "rc file:\n"
    "\n"
    "   Options are also read from ~/.tavelorc, one option per line, before\n"
    "   those of the command line.  The leading \"-\" of an option is optional,\n"
    "   \"#\" starts a comment unless written \"\\#\", blanks around a line are\n"
    "   trimmed, and a \"\\\" at the end of a line continues it on the next.\n"
    "   Use -rc to read another file, and -norc to read none.\n"
    "\n"
    "Options:\n"
    "\n";

// The "%s" is filled from the last row of kConversions, which renders as nothing, so the text
// begins with an empty line. The closing words introduce the list that print_libvncserver_usage()
// writes right after the help text, so this has to stay the final part.
const char kTail[] =
    "%s\n"
    "\n"
    "These options are passed to LibVNCServer:\n"
    "\n";

// Cuts text at the newlines and drops them. The result has one element more than there are
// newlines and so is never empty: "" gives one empty string, "a\nb" gives two elements, and "a\n"
// gives "a" and an empty string. render_entry() depends on this when it calls back() on the option
// words.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        // After a newline at the very end, start equals the length of the text. find() then
        // reports npos, and substr() accepts that position and returns an empty string, so the
        // last empty piece needs no special case.
        size_t nl = text.find('\n', start);
        // npos as the length means the rest of the text, which is what the last piece needs;
        // computing npos - start would merely give another oversized number, so the two cases are
        // kept apart. For "ab\ncd" the calls are substr(0, 2) and substr(3, npos).
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) return lines;
        start = nl + 1;
    }
}

// Word-wraps a description to width.  A source line that begins with a
// blank (an example, a list) is kept as written.  The blanks between words
// on one output line are those of the source, so two blanks after a full
// stop stay two.
std::vector<std::string> wrap(const std::string &text, size_t width) {
    // Each source line adds at least one element here, even an empty one, and split_lines() gives
    // at least one source line. The result is therefore never empty, and render_entry() can read
    // its first element without a test.
    std::vector<std::string> out;
    for (const std::string &src : split_lines(text)) {
        // Empty lines are passed on too, so a paragraph break survives. Lines taken this way are
        // not measured against width, so whoever writes such a line has to keep it short enough.
        // The emptiness test must come first, as the next one looks at the first character.
        if (src.empty() || src[0] == ' ') { out.push_back(src); continue; }
        std::string line;
        // Marks the end of the last word taken. The blanks between i and the next word are thus
        // still unread, and are judged together with that word.
        size_t i = 0;
        while (i < src.size()) {
            size_t word_start = src.find_first_not_of(' ', i);
            // Nothing but blanks is left, so the paragraph is finished and its trailing blanks are
            // dropped.
            if (word_start == std::string::npos) break;
            size_t word_end = src.find(' ', word_start);
            if (word_end == std::string::npos) word_end = src.size();
            // The gap is kept apart from the word because its fate depends on where the word goes:
            // on the same line it is printed in full, at a line break it disappears.
            std::string gap = src.substr(i, word_start - i);
            std::string word = src.substr(word_start, word_end - word_start);
            // A line may be exactly width characters long. With width 56, a line of 50, a gap of 1
            // and a word of 5 make 56 and stay together; a word of 6 makes 57 and starts a new
            // line. A word longer than width gets a line to itself and sticks out, as words are
            // not split; the test for an empty line stops a blank line from being put out before
            // it.
            if (!line.empty() && line.size() + gap.size() + word.size() > width) {
                out.push_back(line);
                line.clear();
            }
            // The first word of an output line goes in without its gap, so wrapped lines do not
            // begin with stray blanks.
            line += line.empty() ? word : gap + word;
            // Stops at the blank behind the word rather than past it, so that this blank counts as
            // part of the next gap.
            i = word_end;
        }
        // Puts out the line still being filled. A source line that reaches this point begins with
        // a character other than a blank, so it has at least one word and the line is not empty.
        out.push_back(line);
    }
    return out;
}

// The -remote and -query entries end with the keywords of the remote-control
// table, so that the help cannot disagree with what a server answers.
std::string keyword_lists(const char *heads) {
    // Puts a blank before each word instead of between words, so the list can follow "ans="
    // directly and gives "ans= a b". An empty list gives an empty string. These blanks are also
    // the places where wrap() can break the long line.
    auto joined = [](const std::vector<std::string> &words) {
        std::string s;
        for (const std::string &w : words) s += " " + w;
        return s;
    };
    std::string out;
    // The comparison is with the complete head of the entry, placeholder included. Entries that
    // match neither test get an empty string back, so the caller can append the result in each
    // case.
    if (!strcmp(heads, "-remote command")) {
        // The newline at the front ends the last paragraph of the description, so that wrap()
        // starts this sentence on a new line instead of running it on.
        out += "\nThe following -remote/-R commands are supported:\n";
        // Each command ends with its own newline and so gets an output line of its own, unlike the
        // query words, which are run together and wrapped.
        for (const std::string &w : remote_command_words()) out += w + "\n";
        // This closing paragraph has no newline at its end. With one, split_lines() would find
        // another, empty line behind it, and the entry would end with an additional blank line.
        out += "The vncconnect(1) command of other VNC distributions cannot reach this tavelo (it "
               "needs an X display): -remote through the -connect file carries every command.";
    } else if (!strcmp(heads, "-query variable")) {
        out += "\nThe answer is ans=variable:value, or aro=variable:value for a read-only item.\n";
        // The two lists are separate paragraphs, so that "ans=" and "aro=" each start a line and
        // the answer format described above them can be recognised. Here the newline is needed to
        // part them; after the second list it is left out because the entry ends there.
        out += "ans=" + joined(remote_query_words()) + "\n";
        out += "aro=" + joined(remote_readonly_words());
    }
    return out;
}

// Appends one entry to out: the option words except the last on lines of their own, then the last
// one with the description beside or below it, then a blank line. The filler is passed by
// reference because each entry moves it further through the table, so entries must be rendered
// once each and in the order of kEntries.
void render_entry(const HelpEntry &entry, Filler &filler, std::string &out) {
    std::vector<std::string> heads = split_lines(entry.heads);
    // Writing k + 1 < size() avoids size() - 1 on an unsigned number, and leaves the last word for
    // the lines below. For "-nap\n-nonap" this prints "-nap" alone, and "-nonap" then shares its
    // line with the description.
    for (size_t k = 0; k + 1 < heads.size(); ++k) out += heads[k] + "\n";
    std::string last = heads.back();
    // The conversions are filled first because the length of a value decides where lines break.
    // The keyword lists are added after that, so a percent sign in a keyword would be printed as
    // it is and could not use up a row of the table. Wrapping comes last and sees the complete
    // text.
    std::vector<std::string> lines =
        wrap(filler.fill(entry.text) + keyword_lists(entry.heads), kTextWidth);
    const std::string indent(kHeadWidth, ' ');
    // The comparison is strict so that at least one blank parts the option word from its
    // description. "-allow host1[,host2..]" has 22 characters and gets one blank; a head of 23
    // would touch the text and so takes the other branch.
    if (last.size() < kHeadWidth) {
        out += last + std::string(kHeadWidth - last.size(), ' ') + lines[0] + "\n";
    } else {
        // A head that fills the column or passes it stands alone, and the description begins on
        // the next line, in the same column as in the other entries.
        out += last + "\n" + indent + lines[0] + "\n";
    }
    // The indent keeps the descriptions aligned and also serves opts_text(): a description line
    // that happens to start with '-' has 23 blanks before it and is not mistaken for an option
    // word.
    for (size_t k = 1; k < lines.size(); ++k) out += indent + lines[k] + "\n";
    out += "\n";
}

// Builds the complete text with the filler it is given, so that help_text() can return the text
// and help_conversion_count() can ask the filler how far it came. The filler must be new. The
// order of the steps is the order of the rows in kConversions, so moving one part means moving its
// rows as well.
std::string help_text_with(Filler &filler) {
    std::string out = filler.fill(kHeader);
    // The introduction is added as it is, without the filler: it takes no row of the table, and a
    // percent sign in it would need no doubling. A conversion written there would reach the reader
    // unfilled.
    out += kIntroduction;
    for (const HelpEntry &entry : kEntries) render_entry(entry, filler, out);
    // Has to follow the entries, because its "%s" belongs to the row after theirs. If it were
    // filled earlier it would take the value of whichever entry came next.
    out += filler.fill(kTail);
    return out;
}

// LibVNCServer writes its usage to standard error; all of the help goes
// to standard output, in order.
void print_libvncserver_usage() {
    // stdout is usually buffered and stderr is not. Without this flush the usage list could appear
    // before the help text it is meant to follow, since print_help() has pointed both streams at
    // the same output.
    fflush(stdout);
    // The library prints its own options here, together with those of the extensions registered
    // before the call.
    rfbUsage();
    // Pushes out whatever a buffered stderr may still hold, so that text written to stdout
    // afterwards, such as the final newline of the option list, stays behind the usage list.
    fflush(stderr);
}

// Stands in for rfbLog while print_help() registers the file-transfer extension. It has the
// parameters of rfbLogProc and drops the message along with its arguments.
void log_nothing(const char *, ...) {}

// The outer edge of the warning box. Its length has to equal that of the frame and of the lines
// from box_lines(), which are 2 + 59 + 2 = 63 characters wide, or the right-hand border is no
// longer straight.
void box_rule() { fprintf(stderr, "###############################################################\n"); }
void box_frame() { fprintf(stderr, "#@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@#\n"); }
// Prints the text lines of the box, each between its borders. An empty string makes an empty line
// of the box, which is how the callers set paragraphs apart. The texts are passed as arguments and
// not as formats, so a percent sign in them needs no doubling.
void box_lines(const std::vector<const char *> &lines) {
    // The first 59 pads short lines with blanks up to the right border, the second cuts longer
    // ones off there. A text of 60 characters therefore loses its last one without notice, so
    // lines have to be written to fit.
    for (const char *text : lines) fprintf(stderr, "#@%-59.59s@#\n", text);
}

}  // namespace

// Starts with a new Filler, so repeated calls each begin at the first row and return complete
// texts. Two calls can differ if a setting was changed between them, because nothing is stored.
std::string help_text() {
    Filler filler;
    return help_text_with(filler);
}

// Renders the whole help text, throws it away and returns how many rows of kConversions were used.
// When texts and table agree, this is the number of rows, 46 at present; a smaller number means
// that from some point on a conversion and its row did not match. Conversions printed as written
// do not add to it.
int help_conversion_count() {
    Filler filler;
    help_text_with(filler);
    return filler.used();
}

// Collects the option words from the finished help text, so the short list follows kEntries
// without a second table to maintain. It relies on the layout made by render_entry(): option words
// start in the first column and descriptions do not.
std::string opts_text() {
    // The title is formatted directly here, as this text does not pass through a Filler. The
    // format is a string literal, so the compiler can check the argument against its "%s".
    std::string out = fmt(TITLE "\ntavelo options:\n",
                          or_empty(lastmod));
    int count = 0;
    for (const std::string &line : split_lines(help_text())) {
        // The '-' in the first column is the mark of an option word; title, introduction,
        // descriptions and blank lines fall through. An empty line has no first character to
        // compare, hence the order of the two tests.
        if (line.empty() || line[0] != '-') continue;
        // Cuts off the description that shares the line. The words printed on a line of their own
        // are shorter than 23 characters, and substr() then simply returns what is there. A word
        // longer than that would be shortened in the list.
        std::string head = line.substr(0, kHeadWidth);
        // Pads the short ones again, so that the columns line up: "-nap" gets 19 blanks.
        head.resize(kHeadWidth, ' ');
        out += "  " + head;
        // Each item takes 2 + 23 = 25 characters, so three make a row of 75, which fits an
        // 80-column terminal. Related words count separately: "-nap" and "-nonap" are two items
        // and may land in different rows.
        if (++count % 3 == 0) out += "\n";
    }
    // The first newline ends a last row with one or two items in it, the second leaves a blank
    // line. When the number of items is a multiple of three the row has already been ended, and
    // the gap is one line larger.
    out += "\n\nLibVNCServer options:\n";
    return out;
}

// Prints the option list for mode 1 and the full help for any other value, then ends the process,
// so it does not return to the caller. On the way it redirects standard error and registers a
// LibVNCServer extension; both last for the rest of the process, which is acceptable just because
// the function exits.
void print_help(int mode) {
    fflush(stdout);
    // From here on standard error goes wherever standard output goes, so that "tavelo -help |
    // less" also shows the usage list that LibVNCServer writes to standard error. The flush before
    // it puts out earlier text first. Error messages printed later in this function would end up
    // in the same place.
    dup2(fileno(stdout), fileno(stderr));
    // Its options then appear in LibVNCServer's usage list.  Registering it
    // logs two lines of its own, which do not belong in the help text.
    rfbLogProc log = rfbLog;
    // rfbLog is a global function pointer of the library, so replacing it silences the
    // registration without changing the library's code. The old value was saved on the line above
    // and goes back right after the call.
    rfbLog = log_nothing;
    // Must be done before print_libvncserver_usage(), because the usage list covers the extensions
    // known at that moment. It is done for both modes, as both end with that list.
    rfbRegisterTightVNCFileTransferExtension();
    // Puts the previous logger back before rfbUsage() is called, so the silence is limited to the
    // registration.
    rfbLog = log;
    if (mode == 1) {
        // fputs() is used because the finished text is data and not a format. By now
        // "%%VNCDISPLAY" has become "%VNCDISPLAY", which printf() would try to read as a
        // conversion.
        fputs(opts_text().c_str(), stdout);
        print_libvncserver_usage();
        // Adds a blank line after the library's list. print_libvncserver_usage() has flushed its
        // own output by then, so the newline comes out last.
        fputs("\n", stdout);
    } else {
        fputs(help_text().c_str(), stdout);
        print_libvncserver_usage();
    }
    fflush(stdout);
    // The exit status is 1 even though the help was printed as asked, so a script cannot use a
    // zero status to tell that it worked. print_license() ends the same way.
    exit(1);
}

// Prints the title and the licence notice on standard output and ends the process with status 1.
// Unlike print_help() it leaves standard error alone, as the library prints nothing here.
void print_license() {
    // The whole notice is one format string, joined by the compiler from the literals and TITLE.
    // The "%s" in TITLE is its single conversion and takes the argument at the end; a percent sign
    // added to the notice would have to be doubled.
    fprintf(stdout,
            "\n"
            TITLE
            "\n"
            "Copyright (C) 2026 the tavelo developers.\n"
            "\n"
            "tavelo is free software; you can redistribute it and/or modify\n"
            "it under the terms of the GNU General Public License as published by\n"
            "the Free Software Foundation; either version 2 of the License, or\n"
            "(at your option) any later version.\n"
            "\n"
            "tavelo is distributed in the hope that it will be useful,\n"
            "but WITHOUT ANY WARRANTY; without even the implied warranty of\n"
            "MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the\n"
            "GNU General Public License for more details.\n"
            "\n"
            "You should have received a copy of the GNU General Public License\n"
            "along with tavelo; if not, see <https://www.gnu.org/licenses/>.\n"
            "\n"
            "tavelo is built on LibVNCServer, OpenSSL and zlib, each of which\n"
            "comes under its own licence.\n"
            "\n",
            or_empty(lastmod));
    fflush(stdout);
    exit(1);
}

// Prints the banner for a server without a password on standard error, in two parts with a pause
// after each, and then returns so that start-up goes on. A nonzero localhost adds a paragraph
// about ssh tunnels to the long form. The calling thread is held up for about one second in all.
void nopassword_warning_msg(int localhost) {
    // inetd(8) commonly hands a server its connection as standard input, output and error alike. A
    // banner written there would reach the viewer in the middle of the protocol, so this mode
    // prints nothing and does not pause either.
    if (inetd) return;

    box_rule();
    box_frame();
    box_lines({"",
               "  **  WARNING  **  WARNING  **  WARNING  **  WARNING  **",
               "",
               "        YOU ARE RUNNING TAVELO WITHOUT A PASSWORD!!",
               "",
               "  This means anyone with network access to this computer",
               "  may be able to view and control your desktop.",
               "",
               " >>> If you did not mean to do this Press CTRL-C now!! <<<",
               ""});
    // This frame serves both forms: under quiet it is the lower edge of a small box, otherwise it
    // divides the short warning from the long explanation below it.
    box_frame();
    // The short warning has to be on the screen before the pause begins, since the pause is the
    // time the user has to press CTRL-C.
    fflush(stderr);
    // 750 * 1000 microseconds are three quarters of a second. With the 250 milliseconds at the end
    // the function waits one second in total; each call stays below the one million microseconds
    // up to which usleep() is portable.
    usleep(750 * 1000);

    // quiet shortens the banner but does not suppress it: the warning and both pauses remain, and
    // just the explanation is left out. The rule closes the box that the first rule and frame
    // opened.
    if (quiet) {
        box_rule();
        fprintf(stderr, "\n");
    } else {
        // Each string is one line of the box and is cut after 59 characters by box_lines(), so
        // longer sentences have to be broken by hand. The part ends without an empty line, because
        // both parts that can follow begin with one.
        box_lines({"",
                   "  You can create an tavelo password file by running:",
                   "",
                   "       tavelo -storepasswd password /path/to/passfile",
                   "  or   tavelo -storepasswd /path/to/passfile",
                   "  or   tavelo -storepasswd",
                   "",
                   "  (the last one will use ~/.vnc/passwd)",
                   "",
                   "  and then starting tavelo via:",
                   "",
                   "      tavelo -rfbauth /path/to/passfile",
                   "",
                   "  an existing ~/.vnc/passwd file from another VNC",
                   "  application will work fine too.",
                   "",
                   "  You can also use the -passwdfile or -passwd options.",
                   "  (note -passwd is unsafe if local users are not trusted)",
                   "",
                   "  Make sure any -rfbauth and -passwdfile password files",
                   "  cannot be read by untrusted users.",
                   "",
                   "  Use tavelo -usepw to automatically use your",
                   "  ~/.vnc/passwd or ~/.vnc/passwdfile password files.",
                   "  (and prompt you to create ~/.vnc/passwd if neither",
                   "  file exists.)  Under -usepw, tavelo will exit if it",
                   "  cannot find a password to use.",
                   "",
                   "",
                   "  Even with a password, the subsequent VNC traffic is",
                   "  sent in the clear.  Consider the -ssl option, or",
                   "  tunnelling via ssh(1): start tavelo with -localhost",
                   "  and connect through ssh -L 5900:localhost:5900:",
                   "",
                   "    README.md, section \"Encryption with TLS\"",
                   "    README.md, section \"Tunnelling through ssh\"",
                   "",
                   "  Please read the documentation for more info about",
                   "  passwords, security, and encryption:",
                   "",
                   "    README.md, section \"Passwords\""});
        // The paragraph starts with an empty line and does not end with one, so the box looks
        // right with it and without it. It is printed between the explanation and the hint about
        // -nopw.
        if (localhost) {
            box_lines({"",
                       "  You are using the -localhost option and that is a good",
                       "  thing!! Especially if you ssh(1) into this machine and",
                       "  use port redirection.  Nevertheless, without a password",
                       "  other users could possibly do redirection as well to",
                       "  gain access to your desktop."});
        }
        // Kept apart from the long list above so that the paragraph for -localhost can go in
        // between. The empty string at the end leaves space before the closing frame.
        box_lines({"",
                   "  To disable this warning use the -nopw option, or put",
                   "  'nopw' on a line in your ~/.tavelorc file.",
                   ""});
        // Frame and then rule, the reverse of the order at the top, so that the box closes with
        // the same edge it opened with.
        box_frame();
        box_rule();
    }
    fflush(stderr);
    // This second pause is taken in the quiet form as well. It leaves the banner on the screen for
    // a moment before the messages of the start-up go on.
    usleep(250 * 1000);
}

// Explains on standard error why the X display could not be opened and what to try. It just
// prints: it neither exits nor returns a status, so ending the program is up to the caller.
// display is the name to be quoted in the message and may be null.
void xopen_display_fail_message(const char *display) {
    fprintf(stderr, "\n");
    // A null display is shown as an empty name between the quotes, DISPLAY: "", which also tells
    // the user that no display name was given.
    fprintf(stderr, "*** tavelo was unable to open the X DISPLAY: \"%s\", it cannot continue.\n",
            or_empty(display));
    fprintf(stderr, "*** There may be \"Xlib:\" error messages above with details about the failure.\n");
    // The advice is one long literal used as the format itself, with no arguments after it. A
    // percent sign added to the text must therefore be doubled, or fprintf() would look for a
    // value that is not there.
    fprintf(stderr,
            "\n"
            "Some tips and guidelines:\n"
            "\n"
            "** An X server must already be running on the display you want to\n"
            "   share: tavelo connects to it and does not start one itself (the\n"
            "   -create option is the exception: it makes a virtual one).\n"
            "\n"
            "** Tell tavelo which display to use with -display, or set and export\n"
            "   the DISPLAY environment variable.  On a desktop with one user the\n"
            "   display is usually \":0\"; machines with several sessions use \":1\",\n"
            "   \":2\" and so on.\n"
            "\n"
            "** The X server lets a program in only with its authority (the\n"
            "   MIT-MAGIC-COOKIE in an Xauthority file).  Run tavelo as the user who\n"
            "   is logged in to the display, or give the cookie file with -auth.\n"
            "   Before anyone has logged in, the display manager's file is needed,\n"
            "   for example (the exact paths differ between systems):\n"
            "\n"
            "       gdm:      -auth /var/lib/gdm/:0.Xauth\n"
            "       kdm:      -auth /var/lib/kdm/A:0-XXXXXX\n"
            "       xdm:      -auth /var/lib/xdm/authdir/authfiles/A:0-XXXXXX\n"
            "       dtlogin:  -auth /var/dt/A:0-XXXXXX\n"
            "\n"
            "   Use \"-auth guess\" to let tavelo look for the file itself, and\n"
            "   \"tavelo -findauth\" to print the file it would use.\n"
            "\n"
            "** More about displays and authority: README.md in the tavelo sources.\n"
            "\n");
    // Makes sure the advice is written out even when standard error has been given a buffer and
    // the program ends soon afterwards without closing its streams.
    fflush(stderr);
}
