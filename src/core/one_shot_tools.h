// Tools that run while the options are read and end the program.
#pragma once

// -loop: becomes the supervisor that re-runs the program when asked to.
void check_loop_mode(int argc, char **argv, int force);
// -storepasswd [FILE]: prompts for a password and writes a VNC password file.
[[noreturn]] void store_homedir_passwd(const char *path);
// -unixpw %...: checks one user name and password, prints Y or N, exits.
[[noreturn]] void unixpw_one_shot_check(const char *value);
// -showrfbauth FILE: prints the password stored in a VNC password file;
// returns the exit status (0 shown, 1 the file could not be read).
int show_rfbauth(const char *file);
// The -ncache banner shown once the server is up.
void ncache_beta_tester_message();
