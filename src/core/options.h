// The option loop: one table of option words walked in a fixed order, first
// match wins. Each row says how the word takes its value and what it stores.
#pragma once

#include <cstddef>

struct StartupState;

enum class Takes : unsigned char {
    None,   // no value
    Req,    // the next word, whatever it looks like; missing is fatal
    Opt,    // the next word when there is one and it does not begin with "-"
    Custom, // the handler looks at the following words itself
};

enum class Match : unsigned char { Exact, Prefix };

// What the loop hands a row's handler.
struct OptionCall {
    StartupState &st;
    const char *word;    // the option word after "--" folding
    const char *value;   // the value for Req/Opt rows, else nullptr
    int &i;              // loop index (a Custom handler may step over words)
    int at = 0;          // index of the option word itself in argv2
    // The word after the option, or nullptr at the end of the list.
    const char *next() const;
};

using OptionFn = void (*)(OptionCall &);

enum class Effect : unsigned char {
    SetInt,     // *int_target = int_value
    IntValue,   // *int_target = lenient integer of the value
    DblValue,   // *dbl_target = lenient decimal of the value
    StrValue,   // *str_target = copy of the value
    SetStr,     // *str_target = copy of str_value (a fixed text)
    Increment,  // ++*int_target
    Call,       // handler
};

struct OptionRow {
    const char *word;
    Match match;
    Takes takes;
    Effect effect;
    int *int_target;
    int int_value;
    double *dbl_target;
    char **str_target;
    OptionFn fn;
    bool pass_on;   // the word (and its value) also go to the server library
    const char *str_value = nullptr;
};

// Row builders, so the table reads like the option tables of the manual.
constexpr OptionRow flag(const char *w, int *t, int v, bool pass = false) {
    return {w, Match::Exact, Takes::None, Effect::SetInt, t, v, nullptr, nullptr, nullptr, pass};
}
constexpr OptionRow flag_prefix(const char *w, int *t, int v) {
    return {w, Match::Prefix, Takes::None, Effect::SetInt, t, v, nullptr, nullptr, nullptr, false};
}
constexpr OptionRow req_int(const char *w, int *t, bool pass = false) {
    return {w, Match::Exact, Takes::Req, Effect::IntValue, t, 0, nullptr, nullptr, nullptr, pass};
}
constexpr OptionRow req_dbl(const char *w, double *t) {
    return {w, Match::Exact, Takes::Req, Effect::DblValue, nullptr, 0, t, nullptr, nullptr, false};
}
constexpr OptionRow req_str(const char *w, char **t, bool pass = false) {
    return {w, Match::Exact, Takes::Req, Effect::StrValue, nullptr, 0, nullptr, t, nullptr, pass};
}
constexpr OptionRow opt_str(const char *w, char **t) {
    return {w, Match::Exact, Takes::Opt, Effect::StrValue, nullptr, 0, nullptr, t, nullptr, false};
}
constexpr OptionRow opt_int(const char *w, int *t) {
    return {w, Match::Exact, Takes::Opt, Effect::IntValue, t, 0, nullptr, nullptr, nullptr, false};
}
constexpr OptionRow set_str(const char *w, char **t, const char *text) {
    return {w, Match::Exact, Takes::None, Effect::SetStr, nullptr, 0, nullptr, t, nullptr, false, text};
}
constexpr OptionRow incr(const char *w, int *t) {
    return {w, Match::Exact, Takes::None, Effect::Increment, t, 0, nullptr, nullptr, nullptr, false};
}
constexpr OptionRow call(const char *w, Takes takes, OptionFn fn, bool pass = false) {
    return {w, Match::Exact, takes, Effect::Call, nullptr, 0, nullptr, nullptr, fn, pass};
}
// A Call row whose handler stores one main setting, so that help and the
// settings dump can read the live value.
constexpr OptionRow call_int(const char *w, Takes takes, OptionFn fn, int *t, bool pass = false) {
    return {w, Match::Exact, takes, Effect::Call, t, 0, nullptr, nullptr, fn, pass};
}
constexpr OptionRow call_dbl(const char *w, Takes takes, OptionFn fn, double *t) {
    return {w, Match::Exact, takes, Effect::Call, nullptr, 0, t, nullptr, fn, false};
}
constexpr OptionRow call_str(const char *w, Takes takes, OptionFn fn, char **t, bool pass = false) {
    return {w, Match::Exact, takes, Effect::Call, nullptr, 0, nullptr, t, fn, pass};
}
constexpr OptionRow call_prefix(const char *w, Takes takes, OptionFn fn) {
    return {w, Match::Prefix, takes, Effect::Call, nullptr, 0, nullptr, nullptr, fn, false};
}
constexpr OptionRow call_prefix_str(const char *w, Takes takes, OptionFn fn, char **t) {
    return {w, Match::Prefix, takes, Effect::Call, nullptr, 0, nullptr, t, fn, false};
}

// One group of rows; the chain is the groups in their fixed order.
struct OptionSection {
    const OptionRow *rows;
    size_t count;
};
extern const OptionSection display_options;     // display and capture source
extern const OptionSection connection_options;  // connections, access and services
extern const OptionSection password_options;    // passwords, logins and encryption
extern const OptionSection input_options;       // keyboard, pointer, cursor and clipboard
extern const OptionSection polling_options;     // polling, performance, window motion, caching
extern const OptionSection misc_options;        // logging, remote control and miscellany

// The whole option chain, in its fixed order.
const OptionRow *option_table(size_t *count);

// The first row that matches word (already "--" folded), or nullptr.
const OptionRow *find_option(const char *word);

// Walks argv2 from index 1 through the table; unknown words go to argv_vnc.
void run_option_loop(StartupState &st);

// 1 when the server library reads the word after word as its value.
int library_takes_value(const char *word);

// "--x" counts as "-x".
const char *fold_dashes(const char *word);
