// Runs the option loop over a list of words, as start-up does after the
// merged argument list is built, and returns what reached the server library.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/options.h"
#include "core/startup.h"

inline std::vector<std::string> run_option_words(const std::vector<std::string> &words,
                                                 StartupState &st) {
    static char *slots[ARGV2_SLOTS];
    argv2 = slots;
    argc2 = 0;
    argv2[argc2++] = strdup("tavelo");
    for (const auto &w : words) argv2[argc2++] = strdup(w.c_str());
    st.argv_vnc[0] = strdup("tavelo");
    st.argc_vnc = 1;
    run_option_loop(st);
    std::vector<std::string> vnc;
    for (int k = 1; k < st.argc_vnc; k++) vnc.emplace_back(st.argv_vnc[k]);
    return vnc;
}

inline std::string str_or_null(const char *s) { return s ? s : "(null)"; }
