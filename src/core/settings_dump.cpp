// The -v settings dump. One row per line, in the order users know from the
// manual; secrets are never printed, only whether they are set.
#include "core/settings_dump.h"

#include <rfb/rfb.h>
#include <unistd.h>

#include <cstring>

#include "connections/settings.h"
#include "control/settings.h"
#include "core/core.h"
#include "connections/settings.h"
#include "control/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "platform/settings.h"
#include "ssl/settings.h"
#include "windows/settings.h"
#include "core/startup.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "login/settings.h"
#include "ssl/settings.h"
#include "windows/settings.h"

namespace {

constexpr const char *kNull = "null";
// Replaces the text of a secret, so a reader of the dump learns that a value exists but neither
// its content nor its length.
constexpr const char *kSet = "(set)";

// The kind decides which pointer of a Row print_row follows; the pointers it does not need may
// stay null. It must also agree with the conversion in the row's format, because the format
// reaches fprintf as a variable and the pairing rests on the table alone.
enum class Kind : unsigned char {
    Int,       // %d of *i
    NotInt,    // %d of !*i
    Dbl,       // %f-style of *d
    Hex,       // 0x%lx of *i
    Str,       // *s, or fallback text when unset
    StrVar,    // *s, or the string in *fallback_var when unset
    // The test is for a null pointer, not for content, so a secret set to an empty string also
    // counts as set.
    Masked,    // kSet when *s is set, else "null"
    Special,   // fn prints the line
};

using LineFn = void (*)(FILE *out, const char *fmt);

// A row holds addresses of settings, not their values, so the value shown is the one in force when
// the row is printed. The builders below fill the members by position: reordering them, or adding
// one in the middle, means changing each builder as well.
struct Row {
    const char *fmt;
    Kind kind;
    const int *i = nullptr;
    const double *d = nullptr;
    // Points at the setting's own pointer variable. The extra level lets print_row see whether the
    // setting is null at print time, and the const keeps the dump from redirecting it.
    char *const *s = nullptr;
    const char *fallback = kNull;
    // Used for defaults that are variables themselves rather than literals.
    char *const *fallback_var = nullptr;
    LineFn fn = nullptr;
};

// These short builders keep the table to one line per setting and tie each kind to the pointer it
// needs; an address of the wrong type does not compile.
Row I(const char *f, const int *v) { return {f, Kind::Int, v}; }
Row NotI(const char *f, const int *v) { return {f, Kind::NotInt, v}; }
Row D(const char *f, const double *v) { return {f, Kind::Dbl, nullptr, v}; }
Row Hex(const char *f, const int *v) { return {f, Kind::Hex, v}; }
// The fallback replaces a null pointer only; a setting that holds an empty string prints as empty.
// Rows whose built-in default is worth showing pass that default as fb instead of the word null.
Row S(const char *f, char *const *v, const char *fb = kNull) {
    return {f, Kind::Str, nullptr, nullptr, v, fb};
}
// kNull here merely fills the position before fallback_var; print_row does not read it for this
// kind.
Row SV(const char *f, char *const *v, char *const *fb) {
    return {f, Kind::StrVar, nullptr, nullptr, v, kNull, fb};
}
Row Masked(const char *f, char *const *v) { return {f, Kind::Masked, nullptr, nullptr, v}; }
// The four values between the kind and fn repeat the member defaults, since positional
// initialisation cannot skip to the last member.
Row Fn(const char *f, LineFn fn) { return {f, Kind::Special, nullptr, nullptr, nullptr, kNull, nullptr, fn}; }

// -sslverify names a file or directory of trusted certificates; the path is
// shown, a mere on/off flag as set or null.
[[maybe_unused]] const char *verify_text(const char *v) { return v ? v : kNull; }
// The declared type of ssl_verify picks one of the two overloads at compile time. The other then
// has no caller, which is why both carry maybe_unused.
[[maybe_unused]] const char *verify_text(int v) { return v ? kSet : kNull; }

// A cmd: or custom: password file is a command line that may carry a secret;
// the kind of source stays visible.
void passfile_line(FILE *out, const char *fmt) {
    // Starts from the plain case: an ordinary file name is shown whole, and the tests below
    // override it for the two command forms.
    const char *shown = passwdfile ? passwdfile : kNull;
    // The count 4 covers exactly the prefix with its colon, so "cmd:getpw abc" prints as
    // "cmd:(set)" while a file called "cmdfile" is still shown by name. The match is
    // case-sensitive and only at the start.
    if (passwdfile && !strncmp(passwdfile, "cmd:", 4)) shown = "cmd:(set)";
    else if (passwdfile && !strncmp(passwdfile, "custom:", 7)) shown = "custom:(set)";
    fprintf(out, fmt, shown);
}

// One row shows three variables, which a Row cannot point at together. The format must take an int
// and then two doubles, in this order.
void scaling_line(FILE *out, const char *fmt) { fprintf(out, fmt, scaling, scale_fac_x, scale_fac_y); }
void sslverify_line(FILE *out, const char *fmt) { fprintf(out, fmt, verify_text(ssl_verify)); }
// The null test keeps %s from getting a null pointer; the quotes around the name come from the
// row's format.
void rcfile_line(FILE *out, const char *fmt) { fprintf(out, fmt, rc_rcfile ? rc_rcfile : ""); }
// The library keeps this wait in milliseconds. Integer division drops the remainder, so 20000
// prints as 20 and 1500 as 1.
void readtimeout_line(FILE *out, const char *fmt) { fprintf(out, fmt, rfbMaxClientWait / 1000); }
// The cast makes the argument an int, as the %d in the format requires whatever type pid_t is.
void pid_line(FILE *out, const char *fmt) { fprintf(out, fmt, static_cast<int>(getpid())); }

// Each case follows its pointer without a null test, so a row has to be made by the builder of its
// kind. There is no default case: a new Kind without a case here would print nothing. The line
// ending comes from the format.
void print_row(FILE *out, const Row &r) {
    switch (r.kind) {
    case Kind::Int: fprintf(out, r.fmt, *r.i); break;
    // Folds any nonzero value to 0 before printing, so a setting of 1 or 5 gives 0 and a setting
    // of 0 gives 1. This lets a row named for the negative report a variable that stores the
    // positive.
    case Kind::NotInt: fprintf(out, r.fmt, *r.i ? 0 : 1); break;
    case Kind::Dbl: fprintf(out, r.fmt, *r.d); break;
    // %lx reads an unsigned long, so the int has to be widened first; a value of 255 appears as
    // 0xff.
    case Kind::Hex: fprintf(out, r.fmt, static_cast<unsigned long>(*r.i)); break;
    case Kind::Str: fprintf(out, r.fmt, *r.s ? *r.s : r.fallback); break;
    // The default variable is read at this moment too, and is printed without a further fallback,
    // so it must hold a string by the time the dump runs.
    case Kind::StrVar: fprintf(out, r.fmt, *r.s ? *r.s : *r.fallback_var); break;
    case Kind::Masked: fprintf(out, r.fmt, *r.s ? kSet : kNull); break;
    // The function gets the format as well, so the label stays in the table with the others and
    // only the arguments are worked out elsewhere.
    case Kind::Special: r.fn(out, r.fmt); break;
    }
}

}  // namespace

// Reads the settings and st without changing them, so the output reflects the moment of the call:
// run it after the options have been applied.
void print_settings(const StartupState &st, FILE *out) {
    // The row stores the address of this local pointer, so it has to stay in scope until the loop
    // below has printed the table.
    char *const gui_str = st.gui_str;
    // Array order is output order. The table is built anew on each call because some rows point
    // into st and at the local above, which a static table would keep pointing at after the call.
    // A setting that may hold a secret belongs in a Masked row or behind a line function, as
    // unixpw_list and the password file do here.
    const Row rows[] = {
        S(" display:    %s\n", &use_dpy),
        S(" authfile:   %s\n", &auth_file),
        Hex(" subwin:     0x%lx\n", &subwin),
        I(" -sid mode:  %d\n", &rootshift),
        S(" clip:       %s\n", &clip_str),
        I(" flashcmap:  %d\n", &flash_cmap),
        I(" shiftcmap:  %d\n", &shift_cmap),
        I(" force_idx:  %d\n", &force_indexed_color),
        I(" cmap8to24:  %d\n", &cmap8to24),
        S(" 8to24_opts: %s\n", &cmap8to24_str),
        I(" 24to32:     %d\n", &xform24to32),
        S(" visual:     %s\n", &visual_str),
        I(" overlay:    %d\n", &overlay),
        I(" ovl_cursor: %d\n", &overlay_cursor),
        Fn(" scaling:    %d %.4f %.4f\n", scaling_line),
        I(" viewonly:   %d\n", &view_only),
        I(" shared:     %d\n", &shared),
        I(" conn_once:  %d\n", &connect_once),
        I(" timeout:    %d\n", &first_conn_timeout),
        I(" ping:       %d\n", &ping_interval),
        I(" inetd:      %d\n", &inetd),
        I(" tightfilexfer:   %d\n", &tightfilexfer),
        I(" http:       %d\n", &st.got_http),
        S(" connect:    %s\n", &client_connect),
        S(" connectfile %s\n", &client_connect_file),
        I(" vnc_conn:   %d\n", &vnc_connect),
        S(" allow:      %s\n", &allow_list),
        S(" input:      %s\n", &allowed_input_str),
        Fn(" passfile:   %s\n", passfile_line),
        I(" unixpw:     %d\n", &unixpw),
        Masked(" unixpw_lst: %s\n", &unixpw_list),
        S(" ssl:        %s\n", &openssl_pem),
        S(" ssldir:     %s\n", &ssl_certs_dir),
        I(" ssltimeout  %d\n", &ssl_timeout_secs),
        Fn(" sslverify:  %s\n", sslverify_line),
        I(" stunnel:    %d\n", &use_stunnel),
        S(" accept:     %s\n", &accept_cmd),
        S(" afteraccept:%s\n", &afteraccept_cmd),
        S(" gone:       %s\n", &gone_cmd),
        S(" users:      %s\n", &users_list),
        I(" using_shm:  %d\n", &using_shm),
        I(" flipbytes:  %d\n", &flip_byte_order),
        I(" onetile:    %d\n", &single_copytile),
        S(" solid:      %s\n", &solid_str),
        S(" blackout:   %s\n", &blackout_str),
        I(" xinerama:   %d\n", &xinerama),
        I(" xtrap:      %d\n", &xtrap_input),
        I(" xrandr:     %d\n", &xrandr),
        S(" xrandrmode: %s\n", &xrandr_mode),
        S(" padgeom:    %s\n", &pad_geometry),
        S(" logfile:    %s\n", &logfile),
        I(" logappend:  %d\n", &logfile_append),
        S(" flag:       %s\n", &flagfile),
        S(" rm_flag:    %s\n", &rm_flagfile),
        Fn(" rc_file:    \"%s\"\n", rcfile_line),
        I(" norc:       %d\n", &rc_norc),
        I(" dbg:        %d\n", &crash_debug),
        I(" bg:         %d\n", &st.bg),
        I(" mod_tweak:  %d\n", &use_modifier_tweak),
        I(" isolevel3:  %d\n", &use_iso_level3),
        I(" xkb:        %d\n", &use_xkb_modtweak),
        S(" skipkeys:   %s\n", &skip_keycodes),
        I(" sloppykeys: %d\n", &sloppy_keys),
        I(" skip_dups:  %d\n", &skip_duplicate_key_events),
        I(" addkeysyms: %d\n", &add_keysyms),
        I(" xkbcompat:  %d\n", &xkbcompat),
        I(" clearmods:  %d\n", &clear_mods),
        S(" remap:      %s\n", &remap_file),
        I(" norepeat:   %d\n", &no_autorepeat),
        I(" norepeatcnt:%d\n", &no_repeat_countdown),
        I(" nofb:       %d\n", &nofb),
        I(" watchbell:  %d\n", &watch_bell),
        I(" watchsel:   %d\n", &watch_selection),
        I(" watchprim:  %d\n", &watch_primary),
        S(" seldir:     %s\n", &sel_direction),
        I(" cursor:     %d\n", &show_cursor),
        I(" multicurs:  %d\n", &show_multiple_cursors),
        S(" curs_mode:  %s\n", &multiple_cursors_mode),
        I(" arrow:      %d\n", &alt_arrow),
        I(" xfixes:     %d\n", &use_xfixes),
        I(" alphacut:   %d\n", &alpha_threshold),
        D(" alphafrac:  %.2f\n", &alpha_frac),
        I(" alpharemove:%d\n", &alpha_remove),
        I(" alphablend: %d\n", &alpha_blend),
        I(" cursorshape:%d\n", &cursor_shape_updates),
        I(" cursorpos:  %d\n", &cursor_pos_updates),
        I(" xwarpptr:   %d\n", &use_xwarppointer),
        I(" alwaysinj:  %d\n", &always_inject),
        S(" buttonmap:  %s\n", &pointer_remap),
        I(" dragging:   %d\n", &show_dragging),
        I(" ncache:     %d\n", &ncache),
        S(" wireframe:  %s\n", &wireframe_str, "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125"),
        SV(" wirecopy:   %s\n", &wireframe_copyrect, &wireframe_copyrect_default),
        SV(" scrollcopy: %s\n", &scroll_copyrect, &scroll_copyrect_default),
        I("  scr_area:  %d\n", &scrollcopyrect_min_area),
        SV("  scr_skip:  %s\n", &scroll_skip_str, &scroll_skip_str0),
        SV("  scr_inc:   %s\n", &scroll_good_str, &scroll_good_str0),
        S("  scr_keys:  %s\n", &scroll_key_list_str),
        S("  scr_term:  %s\n", &scroll_term_str),
        S("  scr_keyrep: %s\n", &max_keyrepeat_str),
        S("  scr_parms: %s\n", &scroll_copyrect_str, "0+64+32+32,0.02+0.10+0.9,0.03+0.06+0.5+0.1+5.0"),
        S(" fixscreen:  %s\n", &screen_fixup_str),
        I(" noxrecord:  %d\n", &noxrecord),
        I(" grabbuster: %d\n", &grab_buster),
        I(" ptr_mode:   %d\n", &pointer_mode),
        I(" inputskip:  %d\n", &ui_skip),
        S(" speeds:     %s\n", &speeds_str),
        S(" wmdt:       %s\n", &wmdt_str),
        I(" debug_ptr:  %d\n", &debug_pointer),
        I(" debug_key:  %d\n", &debug_keyboard),
        I(" defer:      %d\n", &defer_update),
        I(" waitms:     %d\n", &waitms),
        D(" wait_ui:    %.2f\n", &wait_ui),
        I(" nowait_bog: %d\n", &wait_bog),
        D(" slow_fb:    %.2f\n", &slow_fb),
        D(" xrefresh:   %.2f\n", &xrefresh),
        Fn(" readtimeout: %d\n", readtimeout_line),
        I(" take_naps:  %d\n", &take_naps),
        I(" sb:         %d\n", &screen_blank),
        I(" fbpm:       %d\n", &watch_fbpm),
        I(" dpms:       %d\n", &watch_dpms),
        I(" xdamage:    %d\n", &use_xdamage),
        I("  xd_area:   %d\n", &xdamage_max_area),
        D("  xd_mem:    %.3f\n", &xdamage_memory),
        S(" sigpipe:    %s\n", &sigpipe),
        I(" threads:    %d\n", &use_threads),
        D(" fs_frac:    %.2f\n", &fs_frac),
        I(" gaps_fill:  %d\n", &gaps_fill),
        I(" grow_fill:  %d\n", &grow_fill),
        I(" tile_fuzz:  %d\n", &tile_fuzz),
        I(" snapfb:     %d\n", &use_snapfb),
        S(" rawfb:      %s\n", &raw_fb_str),
        S(" pipeinput:  %s\n", &pipeinput_str),
        I(" gui:        %d\n", &launch_gui),
        S(" gui_mode:   %s\n", &gui_str),
        NotI(" noremote:   %d\n", &accept_remote_cmds),
        NotI(" unsafe:     %d\n", &safe_remote_only),
        I(" privremote: %d\n", &priv_remote),
        I(" safer:      %d\n", &more_safe),
        I(" nocmds:     %d\n", &no_external_cmds),
        I(" deny_all:   %d\n", &deny_all),
        Fn(" pid:        %d\n", pid_line),
    };
    fprintf(out, "\n");
    fprintf(out, "Settings:\n");
    // The settings are read here, row by row, rather than when the table was built.
    for (const Row &r : rows) print_row(out, r);
    fprintf(out, "\n");
}
