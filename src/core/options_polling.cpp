// Option words: polling, performance, window motion and caching.
#include <cstring>

#include "connections/connections.h"
#include "control/control.h"
#include "core/core.h"
#include "core/options.h"
#include "core/startup.h"
#include "framebuffer/framebuffer.h"
#include "input/input.h"
#include "windows/windows.h"

namespace {

void opt_wait(OptionCall &c) {
    waitms = lenient_int(c.value);
    got_waitms = 1;
    c.st.got_wait = 1;
}

void opt_defer(OptionCall &c) {
    defer_update = lenient_int(c.value);
    got_defer = 1;
    c.st.got_defer = 1;
}

void opt_deferupdate(OptionCall &c) {
    got_deferupdate = 1;
    c.st.got_deferupdate = 1;
}

// "N" or "N:S": S is the input skip, N the mode; a mode out of range is
// reported and the current mode kept.
void opt_pointer_mode(OptionCall &c) {
    if (const char *colon = strchr(c.value, ':')) {
        ui_skip = lenient_int(colon + 1);
        if (ui_skip == 0) ui_skip = 1;
    }
    int n = lenient_int(c.value);  // reading stops at the ':'
    if (n >= 1 && n <= pointer_mode_max) {
        pointer_mode = n;
        got_pointer_mode = n;
    } else if (!c.st.inetd_in_args) {
        rfbLog("pointer_mode out of range 1-%d: %d\n", pointer_mode_max, n);
    }
}

void opt_input_skip(OptionCall &c) {
    ui_skip = lenient_int(c.value);
    if (ui_skip == 0) ui_skip = 1;
}

void opt_xd_area(OptionCall &c) {
    int n = lenient_int(c.value);
    if (n >= 0) xdamage_max_area = n;
}

void opt_xd_mem(OptionCall &c) {
    double f = lenient_double(c.value);
    if (f >= 0.0) xdamage_memory = f;
}

// Each extra request answered is one more pass of the server library per
// poll; beyond a hundred the loop would spend itself there and no longer
// see signals or the screen.
constexpr int kMaxExtraFbur = 100;

void opt_extra_fbur(OptionCall &c) {
    extra_fbur = lenient_int(c.value);
    if (extra_fbur > kMaxExtraFbur) extra_fbur = kMaxExtraFbur;
}

// Every band is at least one row of a framebuffer whose height a viewer is
// told in 15 bits, so more bands than that can never be served; the bound
// also keeps the band arithmetic inside int.
constexpr int kMaxNcache = 32766;

// The cache works in pairs of bands, so an odd size is raised to even; the
// sign is looked at later, where a negative size has its own meaning.
void opt_ncache(OptionCall &c) {
    ncache = c.value ? lenient_int(c.value) : ncache_default;
    if (ncache > kMaxNcache) ncache = kMaxNcache;
    if (ncache < -kMaxNcache) ncache = -kMaxNcache;
    if (ncache % 2 != 0) ncache++;
}

void opt_wireframe(OptionCall &c) {
    wireframe = 1;
    if (c.value) wireframe_str = strdup(c.value);
}

void opt_wirecopyrect(OptionCall &c) {
    set_wirecopyrect_mode(c.value);
    got_wirecopyrect = 1;
}

void opt_nowirecopyrect(OptionCall &) { set_wirecopyrect_mode("never"); }

void opt_scrollcopyrect(OptionCall &c) {
    set_scrollcopyrect_mode(c.value);
    got_scrollcopyrect = 1;
}

void opt_noscrollcopyrect(OptionCall &) { set_scrollcopyrect_mode("never"); }

void opt_scr_area(OptionCall &c) {
    int n = lenient_int(c.value);
    if (n >= 0) scrollcopyrect_min_area = n;
}

}  // namespace

const OptionRow polling_options_rows[] = {
    call_int("-wait", Takes::Req, opt_wait, &waitms),
    call_int("-defer", Takes::Req, opt_defer, &defer_update),
    call_int("-deferupdate", Takes::None, opt_deferupdate, &got_deferupdate, true),
    req_int("-setdefer", &set_defer),
    call_int("-extra_fbur", Takes::Req, opt_extra_fbur, &extra_fbur),
    req_dbl("-wait_ui", &wait_ui),
    flag("-nowait_bog", &wait_bog, 0),
    req_dbl("-slow_fb", &slow_fb),
    req_dbl("-xrefresh", &xrefresh),
    flag("-nap", &take_naps, 1),
    flag("-nonap", &take_naps, 0),
    call_int("-pointer_mode", Takes::Req, opt_pointer_mode, &pointer_mode),
    call_int("-pm", Takes::Req, opt_pointer_mode, &pointer_mode),
    call_int("-input_skip", Takes::Req, opt_input_skip, &ui_skip),
    req_str("-speeds", &speeds_str),
    req_str("-wmdt", &wmdt_str),
    req_dbl("-fs", &fs_frac),
    req_int("-gaps", &gaps_fill),
    req_int("-grow", &grow_fill),
    req_int("-fuzz", &tile_fuzz),
    incr("-xdamage", &use_xdamage),
    flag("-noxdamage", &use_xdamage, 0),
    call_int("-xd_area", Takes::Req, opt_xd_area, &xdamage_max_area),
    call_dbl("-xd_mem", Takes::Req, opt_xd_mem, &xdamage_memory),
    flag("-threads", &use_threads, 1),
    flag("-nothreads", &use_threads, 0),
    call_int("-ncache", Takes::Opt, opt_ncache, &ncache),
    call_int("-nc", Takes::Opt, opt_ncache, &ncache),
    flag("-noncache", &ncache, 0),
    flag("-nonc", &ncache, 0),
    flag("-ncache_cr", &ncache_copyrect, 1),
    flag("-nc_cr", &ncache_copyrect, 1),
    flag("-ncache_no_moveraise", &ncache_wf_raises, 0),
    flag("-nc_no_moveraise", &ncache_wf_raises, 0),
    flag("-ncache_no_dtchange", &ncache_dt_change, 0),
    flag("-nc_no_dtchange", &ncache_dt_change, 0),
    flag("-ncache_no_rootpixmap", &ncache_xrootpmap, 0),
    flag("-nc_no_rootpixmap", &ncache_xrootpmap, 0),
    flag("-ncache_keep_anims", &ncache_keep_anims, 1),
    flag("-nc_keep_anims", &ncache_keep_anims, 1),
    flag("-ncache_old_wm", &ncache_old_wm, 1),
    flag("-nc_old_wm", &ncache_old_wm, 1),
    req_int("-ncache_pad", &ncache_pad),
    req_int("-nc_pad", &ncache_pad),
    call_str("-wireframe", Takes::Opt, opt_wireframe, &wireframe_str),
    call_str("-wf", Takes::Opt, opt_wireframe, &wireframe_str),
    flag("-nowireframe", &wireframe, 0),
    flag("-nowf", &wireframe, 0),
    flag("-nowireframelocal", &wireframe_local, 0),
    flag("-nowfl", &wireframe_local, 0),
    call_str("-wirecopyrect", Takes::Req, opt_wirecopyrect, &wireframe_copyrect),
    call_str("-wcr", Takes::Req, opt_wirecopyrect, &wireframe_copyrect),
    call_str("-nowirecopyrect", Takes::None, opt_nowirecopyrect, &wireframe_copyrect),
    call_str("-nowcr", Takes::None, opt_nowirecopyrect, &wireframe_copyrect),
    call_str("-scrollcopyrect", Takes::Req, opt_scrollcopyrect, &scroll_copyrect),
    call_str("-scr", Takes::Req, opt_scrollcopyrect, &scroll_copyrect),
    call_str("-noscrollcopyrect", Takes::None, opt_noscrollcopyrect, &scroll_copyrect),
    call_str("-noscr", Takes::None, opt_noscrollcopyrect, &scroll_copyrect),
    call_int("-scr_area", Takes::Req, opt_scr_area, &scrollcopyrect_min_area),
    req_str("-scr_skip", &scroll_skip_str),
    req_str("-scr_inc", &scroll_good_str),
    req_str("-scr_keys", &scroll_key_list_str),
    req_str("-scr_term", &scroll_term_str),
    req_str("-scr_keyrepeat", &max_keyrepeat_str),
    req_str("-scr_parms", &scroll_copyrect_str),
    req_str("-fixscreen", &screen_fixup_str),
    flag("-noxrecord", &noxrecord, 1),
};
const OptionSection polling_options = {polling_options_rows, sizeof polling_options_rows / sizeof polling_options_rows[0]};
