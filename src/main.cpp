/*
 * Hands the command line to tavelo_main and returns its exit status.
 */
#include "core/core.h"

int main(int argc, char **argv) { return tavelo_main(argc, argv); }
