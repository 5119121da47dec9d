// The help and licence texts printed by -help, -opts and -license.
#pragma once

// mode 0: the full help text; mode 1: the list of option names. Ends with status 1.
[[noreturn]] void print_help(int mode);
// The licence and warranty text. Ends with status 1.
[[noreturn]] void print_license();
// Help, licence and warning texts.
#pragma once

// The banner shown when the server starts without any password.
void nopassword_warning_msg(int localhost);
