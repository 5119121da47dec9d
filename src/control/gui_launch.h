// The pieces of the GUI launcher that decide something, apart from the
// processes it starts: the -gui option list, the icon parameters, where
// wish is, the port prompt's answer, and the keyword data the Tcl script
// is given.
#pragma once

#include <string>
#include <vector>

// What a -gui option list asks for.
struct GuiChoice {
    bool start = true;       // start a server beside the GUI
    bool connect = false;    // attach to a server
    bool simple = false;
    bool none = false;       // no GUI
    bool portprompt = false;
    std::string display;     // where the GUI shows itself
    bool icon = false;       // icon or tray mode
    bool tray = false;
    bool setpass = false;    // the icon parameters ask for a password first
    std::string icon_params, icon_font, geometry;
    std::vector<std::string> unrecognized;
};
GuiChoice parse_gui_opts(const char *opts, const char *display);

// The icon parameters (the text after "tray=" or "icon=").
struct IconParams {
    bool setpass = false, noadvanced = false, minimal = false;
    std::string embed_id;                  // a window id: "0x" and hex digits only
    std::vector<std::string> refused_ids;  // pieces that began "0x" but were no id
};
IconParams parse_icon_params(const std::string &params);
bool valid_embed_id(const std::string &id);

// The directories searched for wish: path (or a default when null) and
// the usual X11 places.
std::string wish_search_path(const char *path);
// The first wish name found in the search path (a bare name, found again
// through PATH), or "wish"; a non-empty wish_env wins.
std::string find_wish(const std::string &search_path, const char *wish_env);
// The argument vector wish runs with: the script on standard input, and
// the window to embed in when there is one.
std::vector<std::string> wish_argv(const std::string &wish, const std::string &embed_id);

// Applies a port prompt's answer line to the settings; false (nothing
// changed) when the line names no port.
bool apply_port_answer(const char *line);

// The Tcl lists of the remote-control keywords, from the keyword table.
std::string gui_keyword_data();
