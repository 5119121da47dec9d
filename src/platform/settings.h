// Global settings and state of the platform backends.
#pragma once

#include <atomic>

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
inline int xinerama_present = 0;
inline int overlay_present = 0;
inline int xfixes_present = 0;
inline int xrandr_present = 0;
// ---- Mac OS X console options ----
inline int macosx_nodimming = 0;           // -macnodim
inline int macosx_nosleep = 0;             // -macnosleep
inline int macosx_noscreensaver = 0;       // -macnosaver
inline int macosx_wait_for_switch = 1;     // -macnowait clears
inline int macosx_mouse_wheel_speed = 5;   // -macwheel
inline int macosx_swap23 = 1;              // -macnoswap clears
inline int macosx_resize = 1;              // -macnoresize clears
inline int macosx_icon_anim_time = 450;    // -maciconanim milliseconds
inline int macosx_ncache_macmenu = 0;      // -macmenu
inline int macosx_us_kbd = 0;              // -macuskbd
inline int macosx_no_opengl = 0;           // -macnoopengl
inline int macosx_no_rawfb = 0;            // -macnorawfb

// ---- display source ---------------------------------------------------------------------------
inline double last_open_xdisplay = 0.0;    // when the display attempt was made
// ---- Mac console capture and guess ----
inline int macosx_read_opengl = 0;         // capture goes through the OpenGL read-back
inline int macosx_read_rawfb = 0;          // capture reads the display's memory
inline int tavelo_macosx_no_deprecated_framebuffer = 0;
inline int tavelo_macosx_no_deprecated_localevents = 0;
inline int fb_x = 0;                       // the console geometry the guess announced
inline int fb_y = 0;
inline int fb_b = 0;
inline int display_button_mask = 0;        // the console's own button state
// ---- Mac console input and window list ----------------------------------------------------
inline unsigned long rootwin = 0;          // the root window; -1 on the console, never a real window
// The console window under the pointer at the last press. The pointer hook
// notes it (on a viewer's thread under -threads) and the main loop's window
// motion reads and clears it.
inline std::atomic<int> macosx_click_frame{0};
// ... its geometry and the pointer at that press, before the press reached
// the console (which may start moving the window at once); kept under a
// lock of its own, set before the frame is.
struct MacClickGeometry {
    int px = 0, py = 0, x = 0, y = 0, w = 0, h = 0;
};
void macosx_set_click_geometry(const MacClickGeometry &g);
MacClickGeometry macosx_click_geometry();
