// The parts of the -display WAIT mode that read text: the WAIT value, its
// command forms, the display step's reply, the login options and the relay
// target. Kept apart from the waiting itself so that they can be checked
// without a server.
#pragma once

#include <sys/types.h>

#include <string>

// ---- the WAIT value ------------------------------------------------------------------------
struct WaitSpec {
    int width = 640, height = 480, bpp = 32;
    bool size_given = false;   // the value itself named the stand-by size
    bool has_cmd = false;
    std::string cmd;           // the text after "cmd="
    std::string display;       // without a command: the display to serve
};
// Reads "WAIT:" [W "x" H ":"] REST. "cmd=" is looked for first, so that a
// command holding ':' stays whole. A size that makes no usable screen is
// ignored like text that is no size.
WaitSpec parse_wait_spec(const char *use_dpy);
// -padgeom's "[once:]WxH[xB]": false when it reads as neither form.
bool parse_pad_geometry(const char *pad, int *w, int *h, int *bpp, bool *once);

// What the command part of a WAIT value asks for before anything is set up.
enum class WaitCmdKind {
    Later,            // a command run once the viewer has logged in
    PrintFind,        // print the display-finding script
    RunFind,          // run the display-finding script here and end
    PrintCreate,      // print the display-creating script
    RedirectTo,       // relay to a given host and port
    RedirectTooLong,
    RedirectBad,
};
struct WaitCmd {
    WaitCmdKind kind = WaitCmdKind::Later;
    int vnc_redirect = 0;            // 1: relay to the found display's server; 2: to host:port
    std::string host = "localhost";
    int port = -1;
};
WaitCmd classify_wait_cmd(const std::string &cmd);

// The server port a relay goes to: a negative number is the port itself,
// 0 to 199 a VNC display number, anything else a port.
int vnc_redirect_port(int p);
// The VNC port of an X display name's number (5900 + N); -1 when the name
// holds no number after its last ':'.
int display_vnc_port(const std::string &display);

// ---- the display step's reply ----------------------------------------------------------------
struct DisplayReply {
    bool ok = false;            // a first line "DISPLAY=" NAME with an acceptable name
    std::string line;           // the DISPLAY line as read (for messages)
    std::string name;
    int vt = -1;                // ",VT=" n
    int xpid = -1;              // ",XPID=" p
    bool has_auth_file = false;
    std::string auth_file;      // "XAUTHORITY=" FILE on the second line
    std::string raw_auth;       // or raw authority data
};
// through_su: output read through su, so a banner may come first and line
// ends may be CR LF.
DisplayReply parse_display_reply(const std::string &out, bool through_su);

enum class DisplayNameKind { Bad, XDisplay, Console, RawFb };
// ":N[.S]", "host:N[.S]", "console" or a -rawfb source that reads no command.
DisplayNameKind classify_display_name(const std::string &name);
// Empty when a reply's source may be served to a viewer who is uid: a file
// or shared memory the user owns, a loopback VNC server the user runs, a VNC
// server elsewhere, a generated picture, or the console the user is logged
// in at. Otherwise the reason, for the log.
std::string source_refusal(const std::string &name, uid_t uid);
// The uid of the process listening on a loopback TCP port, -1 when none.
long loopback_listener_uid(int port);

// ---- login options ---------------------------------------------------------------------------
// The creating script's values from the typed options (empty when absent).
std::string opt_create_geom(const std::string &opts);
std::string opt_create_session(const std::string &opts);
// "tag=" NAME; bad characters leave it empty and explain why in *why.
std::string opt_tag(const std::string &opts, std::string *why);
// "nd=" or "nodisplay=" with every '+' made ','; empty when it holds a
// character the shell would act on.
std::string opt_skip_list(const std::string &opts);
// The number of "cups=" or "esd=" (key given with its '='); empty when absent.
std::string opt_number(const std::string &opts, const std::string &key);
// Applies the options a viewer typed after its login name.
void user_supplied_opts(const char *opts);

// ---- the runner --------------------------------------------------------------------------------
// The server list of a FINDCREATEDISPLAY command: the text after its first '-'.
std::string server_list_of(const std::string &cmd);
// The WAIT value's command creates displays with an XDMCP item in its
// server list, so that the display manager's greeter may be offered.
bool wait_offers_xdmcp(const char *use_dpy);
// Runs the WAIT command for the viewer that arrived; 1 when use_dpy is set,
// 0 when no user could be taken from the viewer's certificate.
int do_run_cmd(const char *cmd, char *saved_users, int db);
// Switches to the user -users names for this login or certificate.
void do_try_switch(const char *peer_user, char *saved_users);
// The user named by the viewer's verified certificate, or NULL.
char *get_usslpeer();

// The newest viewer while it is still connected, else NULL: a viewer that
// left (or was denied) takes its record with it.
struct _rfbClientRec *newest_viewer_still_here();

// ---- relaying --------------------------------------------------------------------------------
void vnc_redirect_loop(char *early, int *early_n);
void do_vnc_redirect(const std::string &host, int port, int early_n, const char *early);
// Called with a TLS viewer's plain channel: takes it for the relay when a
// relay is being set up (the caller must then let go of it).
bool vnc_redirect_take_channel(int fd);
