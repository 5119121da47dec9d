// Option words: display and capture source.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/options.h"
#include "core/one_shot_tools.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "login/login.h"
#include "platform/platform.h"
#include "ssl/ssl.h"
#include "windows/windows.h"

namespace {

// The display-change modes -xrandr understands.
bool is_xrandr_mode(const char *s) {
    // Compared whole and case-sensitively. Any other word after -xrandr is not its value and stays
    // in the list for the option loop to read next.
    static const char *const modes[] = {"default", "resize", "exit", "newfbsize"};
    for (const char *m : modes) {
        if (strcmp(s, m) == 0) return true;
    }
    return false;
}

// Earlier values are left alone: other code may still hold them.
void set_use_dpy(const char *value) {
    // The copy is required: opt_create_xsrv and opt_redirect pass the text of a temporary string
    // that is gone once their statement ends.
    use_dpy = strdup(value);
}

// The two -print requests write a built-in script to standard output and end the program with
// status 0, so later options are not read. Other values, with or without WAIT, become the display
// setting.
void opt_display(OptionCall &c) {
    if (strstr(c.value, "WAIT")) {
        const char *script = nullptr;
        if (strstr(c.value, "cmd=FINDDISPLAY-print")) script = find_display;
        else if (strstr(c.value, "cmd=FINDCREATEDISPLAY-print")) script = create_display;
        if (script) {
            fputs(script, stdout);
            fflush(stdout);
            exit(0);
        }
    }
    set_use_dpy(c.value);
}

// Fixed find-or-create modes: the row's text is the whole -display value.
void opt_fixed_dpy(OptionCall &c) {
    // Each row that uses this handler needs an entry here; a word without one would leave use_dpy
    // unchanged. Words arrive with "--" folded, so "--create" matches "-create".
    static const struct { const char *word, *dpy; } modes[] = {
        {"-find", "WAIT:cmd=FINDDISPLAY"},
        {"-create", "WAIT:cmd=FINDCREATEDISPLAY-Xvfb"},
        {"-divoro", "WAIT:cmd=FINDCREATEDISPLAY-Divoro"},
        {"-divoro_xvfb", "WAIT:cmd=FINDCREATEDISPLAY-Divoro,Xvfb"},
        {"-xvnc", "WAIT:cmd=FINDCREATEDISPLAY-Xvnc"},
        {"-xvnc_redirect", "WAIT:cmd=FINDCREATEDISPLAY-Xvnc.redirect"},
    };
    for (const auto &m : modes) {
        if (strcmp(c.word, m.word) == 0) set_use_dpy(m.dpy);
    }
}

// -finddpy and -listdpy*: print the display(s) found for a user and end.
[[noreturn]] void opt_finddpy(OptionCall &c) {
    // Must be set before wait_for_client runs below. The user word is read without advancing c.i,
    // because the program ends here and the loop never resumes.
    set_use_dpy("WAIT:cmd=FINDDISPLAY-run");
    if (const char *user = c.next()) {
        set_env("TAVELO_USER", user);
        fprintf(stdout, "TAVELO_USER=%s\n", user);
        fflush(stdout);
    }
    // The -listdpy row matches by prefix, so longer words beginning with it arrive here too;
    // comparing the same 8 characters covers them all and leaves out -finddpy.
    if (strncmp(c.word, "-listdpy", 8) == 0) set_env("FIND_DISPLAY_ALL", "1");
    int zero = 0;
    wait_for_client(&zero, nullptr, 0);
    exit(0);
}

void opt_findauth(OptionCall &c) {
    // Set even without a value, which is null when the list ends or the next word begins with "-";
    // FINDAUTH_DISPLAY then keeps what it had.
    got_findauth = 1;
    if (c.value) set_env("FINDAUTH_DISPLAY", c.value);
}

void opt_create_xsrv(OptionCall &c) {
    set_use_dpy(("WAIT:cmd=FINDCREATEDISPLAY-" + std::string(c.value)).c_str());
}

void opt_redirect(OptionCall &c) {
    std::string hostport = c.value;
    // Splits at the last colon, so "host:5900" becomes "host 5900" and earlier colons survive. A
    // value without a colon goes in as it is.
    size_t colon = hostport.rfind(':');
    if (colon != std::string::npos) hostport[colon] = ' ';
    set_use_dpy(("WAIT:cmd=FINDDISPLAY-vnc_redirect=" + hostport).c_str());
}

void opt_reopen(OptionCall &) {
    // A value already in the environment wins, even an empty one.
    if (!getenv("TAVELO_REOPEN_DISPLAY")) set_env("TAVELO_REOPEN_DISPLAY", "1");
}

void opt_reflect(OptionCall &c) {
    // Gives the same result as -rawfb with "vnc:" in front: "-reflect host:0" stores "vnc:host:0".
    // Options apply in order, so a later -noshared still turns sharing off again.
    raw_fb_str = strdup(("vnc:" + std::string(c.value)).c_str());
    shared = 1;
}

void opt_rawfb(OptionCall &c) {
    raw_fb_str = strdup(c.value);
    if (strncmp(raw_fb_str, "vnc:", 4) == 0) shared = 1;
}

void opt_rand(OptionCall &c) {
    raw_fb_str = strdup("rand");
    // Naming the same source through -rawfb does not set this.
    c.st.nopw = 1;
}

// -id and -sid: one window, by number or picked with the pointer.
void opt_window_id(OptionCall &c) {
    // Written on both paths, so when -id and -sid are both given the last one decides the shift as
    // well as the window.
    rootshift = strcmp(c.word, "-sid") == 0 ? 1 : 0;
    unsigned long num = 0;
    if (strcmp(c.value, "pick") == 0) {
        // Tested before the picker is called, so a program started as root exits with status 1 and
        // no pick takes place. A numeric id is not subject to this.
        if (started_as_root) {
            fprintf(stderr, "unsafe: %s pick\n", c.word);
            exit(1);
        }
        if (!pick_windowid(&num)) {
            fprintf(stderr, "invalid %s pick\n", c.word);
            exit(1);
        }
    } else if (!scan_hexdec(c.value, &num)) {
        fprintf(stderr, "invalid %s arg: %s\n", c.word, c.value);
        exit(1);
    }
    subwin = static_cast<int>(num);
}

void opt_advertise_truecolor(OptionCall &c) {
    advertise_truecolor = 1;
    // Matches "reset" anywhere in the value. Other values are consumed without effect, and nothing
    // here clears the flag once set.
    if (c.value && strstr(c.value, "reset")) advertise_truecolor_reset = 1;
}

void opt_overlay_cursor(OptionCall &c) {
    overlay = 1;
    // Both words also switch the overlay on, so -overlay need not be given: -overlay_nocursor
    // stores 0, -overlay_yescursor stores 2.
    overlay_cursor = strcmp(c.word, "-overlay_nocursor") == 0 ? 0 : 2;
}

void opt_8to24(OptionCall &c) {
    cmap8to24 = 1;
    // Without a value an earlier string is kept, unlike an opt_str row, which would store null.
    if (c.value) cmap8to24_str = strdup(c.value);
}

void opt_solid(OptionCall &c) {
    use_solid_bg = 1;
    if (c.value) solid_str = strdup(c.value);
    // The default fills in only when no colour is held yet: "-solid red -solid" keeps red, while a
    // lone -solid gets solid_default. Either way solid_str is set afterwards.
    if (!solid_str) solid_str = strdup(solid_default);
}

// -xrandr takes its next word only when it names a known mode.
void opt_xrandr(OptionCall &c) {
    xrandr = 1;
    const char *mode = c.next();
    if (mode && is_xrandr_mode(mode)) {
        xrandr_mode = strdup(mode);
        // Steps over the mode, or the loop would read it again as an option and hand it to the
        // server library.
        c.i++;
    }
}

void opt_noxrandr(OptionCall &c) {
    xrandr = 0;
    xrandr_maybe = 0;
    c.st.got_noxrandr = 1;
}

}  // namespace

// No row here is passed on to the server library. For the call rows the target pointer only
// exposes the live value; the handler does the storing. Where words share a target, such as -scale
// and -geometry, the last one given wins. Check the stored number before adding a "no" word:
// -nofbpm and -nodpms store 1, but -noxinerama stores 0.
const OptionRow display_options_rows[] = {
    call_str("-display", Takes::Req, opt_display, &use_dpy),
    call_str("-find", Takes::None, opt_fixed_dpy, &use_dpy),
    call_str("-finddpy", Takes::Custom, opt_finddpy, &use_dpy),
    call_prefix_str("-listdpy", Takes::Custom, opt_finddpy, &use_dpy),
    call_int("-findauth", Takes::Opt, opt_findauth, &got_findauth),
    call_str("-create", Takes::None, opt_fixed_dpy, &use_dpy),
    call_str("-create_xsrv", Takes::Req, opt_create_xsrv, &use_dpy),
    call_str("-divoro", Takes::None, opt_fixed_dpy, &use_dpy),
    call_str("-divoro_xvfb", Takes::None, opt_fixed_dpy, &use_dpy),
    call_str("-xvnc", Takes::None, opt_fixed_dpy, &use_dpy),
    call_str("-xvnc_redirect", Takes::None, opt_fixed_dpy, &use_dpy),
    call_str("-redirect", Takes::Req, opt_redirect, &use_dpy),
    call("-reopen", Takes::None, opt_reopen),
    req_str("-auth", &auth_file),
    req_str("-xauth", &auth_file),
    flag("-N", &display_N, 1),
    call_str("-reflect", Takes::Req, opt_reflect, &raw_fb_str),
    call_str("-rawfb", Takes::Req, opt_rawfb, &raw_fb_str),
    call_str("-rand", Takes::None, opt_rand, &raw_fb_str),
    req_str("-tsd", &terminal_services_daemon),
    call_int("-id", Takes::Req, opt_window_id, &subwin),
    call_int("-sid", Takes::Req, opt_window_id, &subwin),
    flag("-waitmapped", &subwin_wait_mapped, 1),
    req_str("-clip", &clip_str),
    flag("-flashcmap", &flash_cmap, 1),
    req_int("-shiftcmap", &shift_cmap),
    flag("-notruecolor", &force_indexed_color, 1),
    call_int("-advertise_truecolor", Takes::Opt, opt_advertise_truecolor, &advertise_truecolor),
    req_str("-visual", &visual_str),
    flag("-overlay", &overlay, 1),
    call_int("-overlay_nocursor", Takes::None, opt_overlay_cursor, &overlay_cursor),
    call_int("-overlay_yescursor", Takes::None, opt_overlay_cursor, &overlay_cursor),
    call_int("-8to24", Takes::Opt, opt_8to24, &cmap8to24),
    flag("-24to32", &xform24to32, 1),
    req_str("-scale", &scale_str),
    req_str("-geometry", &scale_str),
    req_str("-scale_cursor", &scale_cursor_str),
    flag_prefix("-freeze_when_obscured", &freeze_when_obscured, 1),
    flag("-noshm", &using_shm, 0),
    flag("-flipbyteorder", &flip_byte_order, 1),
    flag("-onetile", &single_copytile, 1),
    call_str("-solid", Takes::Opt, opt_solid, &solid_str),
    req_str("-blackout", &blackout_str),
    flag("-xinerama", &xinerama, 1),
    flag("-noxinerama", &xinerama, 0),
    call_int("-xrandr", Takes::Custom, opt_xrandr, &xrandr),
    call_int("-noxrandr", Takes::None, opt_noxrandr, &xrandr),
    req_str("-rotate", &rotating_str),
    req_str("-padgeom", &pad_geometry),
    req_str("-padgeometry", &pad_geometry),
    flag("-nofb", &nofb, 1),
    flag("-snapfb", &use_snapfb, 1),
    req_str("-freqtab", &freqtab),
    req_int("-sb", &screen_blank),
    flag("-nofbpm", &watch_fbpm, 1),
    flag("-fbpm", &watch_fbpm, 0),
    flag("-nodpms", &watch_dpms, 1),
    flag("-dpms", &watch_dpms, 0),
    flag("-forcedpms", &force_dpms, 1),
    flag("-clientdpms", &client_dpms, 1),
    flag("-noserverdpms", &no_ultra_dpms, 1),
    flag("-noultraext", &no_ultra_ext, 1),
    flag("-macnodim", &macosx_nodimming, 1),
    flag("-macnosleep", &macosx_nosleep, 1),
    flag("-macnosaver", &macosx_noscreensaver, 1),
    flag("-macnowait", &macosx_wait_for_switch, 0),
    req_int("-macwheel", &macosx_mouse_wheel_speed),
    flag("-macnoswap", &macosx_swap23, 0),
    flag("-macnoresize", &macosx_resize, 0),
    req_int("-maciconanim", &macosx_icon_anim_time),
    flag("-macmenu", &macosx_ncache_macmenu, 1),
    flag("-macuskbd", &macosx_us_kbd, 1),
    flag("-macnoopengl", &macosx_no_opengl, 1),
    flag("-macnorawfb", &macosx_no_rawfb, 1),
};
// The count follows the array, so a new row needs no other change. The extern declaration in
// options.h gives this const object external linkage, which option_table relies on.
const OptionSection display_options = {display_options_rows, sizeof display_options_rows / sizeof display_options_rows[0]};
