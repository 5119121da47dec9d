// The list of effective settings written at start-up under -v.
#pragma once

#include <cstdio>

struct StartupState;

// Writes the dump (a blank line, "Settings:", one line per setting, a blank
// line) to out. Secrets show only whether they are set.
void print_settings(const StartupState &st, FILE *out);
