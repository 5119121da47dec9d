// Global settings and state of the platform backends.
#pragma once

inline int macosx_console = 0;         // the Mac console backend serves the screen
inline int rawfb_vnc_reflect = 0;      // mirroring another VNC server
inline int rawfb_vnc_reflect_listen = 0;
inline int pipeinput_int = 0;          // 0 none, 1 VID, 2 CONSOLE, 3 UINPUT, 4 MACOSX, 5 VNC
// X11 extension presence: stays 0 in a build without X11.
inline int xshm_present = 0;
inline int xtest_present = 0;
inline int xtrap_present = 0;
inline int xrecord_present = 0;
inline int xkb_present = 0;
