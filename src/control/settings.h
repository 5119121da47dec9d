// Global settings and state of remote control and the GUI.
#pragma once

#include <cstdio>

inline char *client_connect_file = nullptr;  // the remote-control connect file
inline int query_default = 0;                // -QD: answer queries from our own defaults
inline char *remote_prefix = nullptr;        // -remote_prefix: clipboard text that is a request
inline int accept_remote_cmds = 1;           // -noremote clears
inline int safe_remote_only = 1;             // -unsafe clears
inline int priv_remote = 0;                  // -privremote
inline int icon_mode = 0;                    // GUI tray mode
inline FILE *icon_mode_fh = nullptr;         // tray client-list file
inline char *icon_mode_file = nullptr;
inline int icon_mode_socks[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                  -1, -1, -1, -1, -1, -1, -1, -1};
inline int gui_pid = 0;
inline int run_gui_pid = 0;
inline int icon_in_tray = 0;                 // -gui tray: the icon goes in a system tray
inline char *icon_mode_params = nullptr;     // the text after "tray=" or "icon="
inline char *icon_mode_font = nullptr;       // -gui iconfont=
inline char *gui_geometry = nullptr;         // -gui geom=
inline char *icon_mode_embed_id = nullptr;   // the window the icon is embedded in
inline int tray_manager_ok = 0;              // no system tray manager is ever found
inline unsigned long tray_request = 0;      // window the GUI asked to embed in (or take out of) the tray
inline int tray_unembed = 0;                // 1: take it out of the tray
inline char *query_result = nullptr;         // reply text of the last query
inline double damage_time = 0.0;
inline int damage_delay = 0;

// ---- window-manager desktop hint ---------------------------------------------------------------
inline char *wmdt_str = nullptr;             // -wmdt

// ---- set while the settings are made consistent -------------------------------------------
inline int remote_direct = 0;              // acting as a remote-control client

// ---- requests that arrive as viewer clipboard text -------------------------------------------
inline char tavelo_remote_str[65537] = "";  // a -remote_prefix request waiting for the main loop
