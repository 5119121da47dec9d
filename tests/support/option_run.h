// Runs the option loop over a list of words, as start-up does after the
// merged argument list is built, and returns what reached the server library.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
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

// Saves the settings behind a group of rows, and any extra ones, and puts
// them back on destruction so that one case cannot leak into the next.
class SettingsSnapshot {
public:
    SettingsSnapshot(const OptionSection &section, std::vector<int *> ints = {},
                     std::vector<double *> dbls = {}, std::vector<char **> strs = {}) {
        for (size_t k = 0; k < section.count; k++) {
            const OptionRow &r = section.rows[k];
            if (r.int_target) ints.push_back(r.int_target);
            if (r.dbl_target) dbls.push_back(r.dbl_target);
            if (r.str_target) strs.push_back(r.str_target);
        }
        for (int *p : ints) ints_.push_back({p, *p});
        for (double *p : dbls) dbls_.push_back({p, *p});
        for (char **p : strs) strs_.push_back({p, *p});
    }
    ~SettingsSnapshot() { put_back(); }
    // Gives the settings the saved values again.
    void put_back() const {
        for (auto &[p, v] : ints_) *p = v;
        for (auto &[p, v] : dbls_) *p = v;
        for (auto &[p, v] : strs_) *p = v;
    }
    SettingsSnapshot(const SettingsSnapshot &) = delete;
    SettingsSnapshot &operator=(const SettingsSnapshot &) = delete;

private:
    template <class T> using Saved = std::vector<std::pair<T *, T>>;
    Saved<int> ints_;
    Saved<double> dbls_;
    Saved<char *> strs_;
};

// One expected setting after a run: an int, a decimal or a text (nullptr =
// unset).
struct Expect {
    const char *name;
    int *i = nullptr;
    int iv = 0;
    double *d = nullptr;
    double dv = 0.0;
    char **s = nullptr;
    const char *sv = nullptr;
};
inline Expect I(const char *name, int *p, int v) { Expect e{name}; e.i = p; e.iv = v; return e; }
inline Expect D(const char *name, double *p, double v) { Expect e{name}; e.d = p; e.dv = v; return e; }
inline Expect S(const char *name, char **p, const char *v) { Expect e{name}; e.s = p; e.sv = v; return e; }

inline std::string joined(const std::vector<std::string> &words) {
    std::string s;
    for (const auto &w : words) s += (s.empty() ? "" : " ") + ("'" + w + "'");
    return s;
}

inline void expect_setting(const Expect &e, const std::string &context) {
    if (e.i) EXPECT_EQ(*e.i, e.iv) << context << ": " << e.name;
    if (e.d) EXPECT_DOUBLE_EQ(*e.d, e.dv) << context << ": " << e.name;
    if (e.s) {
        const char *got = *e.s ? *e.s : "(unset)";
        EXPECT_STREQ(got, e.sv ? e.sv : "(unset)") << context << ": " << e.name;
    }
}

// One row of an option table test: the words, the setting they reach and
// its expected value, and what is left for the server library.
struct NumberCase {
    std::vector<std::string> words;
    int *setting;
    int expected;
    std::vector<std::string> vnc = {};
};
struct TextCase {
    std::vector<std::string> words;
    char **setting;
    const char *expected;   // nullptr: left unset
    std::vector<std::string> vnc = {};
};

inline std::string first_words(const std::vector<std::string> &w) {
    return w.empty() ? "" : w[0] + (w.size() > 1 ? " " + w[1] : "");
}

// Runs every row from settings put back by reset, naming the row on failure.
template <class Case, class Reset, class Check>
void check_option_cases(const std::vector<Case> &cases, Reset reset, Check check) {
    for (const Case &c : cases) {
        reset();
        StartupState st;
        auto vnc = run_option_words(c.words, st);
        check(c);
        EXPECT_EQ(vnc, c.vnc) << first_words(c.words);
    }
}
template <class Reset> void check_number_cases(const std::vector<NumberCase> &cases, Reset reset) {
    check_option_cases(cases, reset, [](const NumberCase &c) {
        EXPECT_EQ(*c.setting, c.expected) << first_words(c.words);
    });
}
template <class Reset> void check_text_cases(const std::vector<TextCase> &cases, Reset reset) {
    check_option_cases(cases, reset, [](const TextCase &c) {
        EXPECT_EQ(str_or_null(*c.setting), str_or_null(c.expected)) << first_words(c.words);
    });
}
