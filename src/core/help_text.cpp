// Stand-in texts until the full help and licence texts are written.
#include "core/help_text.h"

#include <cstdio>
#include <cstdlib>

void print_help(int mode) {
    printf(mode ? "tavelo: option list not written yet\n" : "tavelo: help text not written yet\n");
    fflush(stdout);
    exit(1);
}

void print_license() {
    printf("tavelo: licence text not written yet\n");
    fflush(stdout);
    exit(1);
}
