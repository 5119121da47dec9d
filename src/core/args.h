// Building the merged argument list from the rc file and the command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct StartupState;

// Outcome of reading an rc file.
struct RcResult {
    enum Kind { Ok, Invalid, LoopWord } kind = Ok;
    std::string message;            // the complete error text for Invalid
    std::vector<std::string> words; // option words and their values, in order
};

// Reads rc options from fp: one option per line, "#" comments ("\#" is a
// literal "#"), "\" continuation, the leading "-" optional. accum_size is
// the logical-line limit (at least 1024, or the file size + 1).
RcResult read_rc_words(FILE *fp, size_t accum_size);

// Chooses and reads the rc file, builds argv2, wipes secrets from
// the process's own arguments and runs the -ssldir and -env early passes.
void build_argument_list(int argc, char **argv, StartupState &st);

// Overwrites password values in the process's own argument strings.
void wipe_secret_args(int argc, char **argv);

// The command line as one text for the commands the server starts
// (TAVELO_CMDLINE): words not beginning with "-" wrapped in "{{ }}", the
// secrets wiped as from the process's arguments.
std::string masked_cmdline(int argc, char *const *argv);
void make_cmdline(int argc, char **argv);

// The -ssldir and -env passes, which act before any other option.
void run_early_passes();
