// The texts tavelo prints for a person: -help, -opts, -license, the banner
// shown when the server runs without a password, and the tips shown when an
// X display cannot be opened.
#pragma once

#include <string>

// mode 0: the full help text (-help, -h); mode 1: the option names only
// (-opts, -?). Both end with LibVNCServer's own usage and exit status 1.
[[noreturn]] void print_help(int mode);
// -license: the licence notice, exit status 1.
[[noreturn]] void print_license();
// The warning box for a server without a password (nothing under -inetd).
void nopassword_warning_msg(int localhost);
// Tips for a display that could not be opened, on standard error.
void xopen_display_fail_message(const char *display);

// The pieces the functions above print, for callers that want the text
// rather than the output.
std::string help_text();          // header, introduction, every entry, the tail line
std::string opts_text();          // the -opts list before LibVNCServer's options
int help_conversion_count();      // values filled into help_text()
