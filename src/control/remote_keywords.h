// The remote-control keywords as data: one ordered table, walked from the
// first row to the last, first match wins. Each row names its word, how the
// item is matched, the setting it reads or writes (the same global the
// option table writes), how the answer is formed and what runs after a
// change. Rows that need an algorithm point at a named handler beside their
// group's table.
#pragma once

#include <cstddef>
#include <string>

// How an item is compared with a row's word.
enum class KwMatch : unsigned char {
    Word,         // the item is the word
    Prefix,       // the item begins with the word
    Valued,       // a query begins with the word, a command with the word and ":"
    Colon,        // the item begins with the word and ":" (queries and commands)
    WordValued,   // a query is the word, a command begins with the word and ":"
    WordOrColon,  // the item is the word or begins with the word and ":"
};

// What a row does with a matched item.
enum class KwKind : unsigned char {
    Flag,     // command: the setting becomes int_value; query: the setting as "%d" (negated)
    Int,      // command: the value read as a decimal integer; query: "%d"
    Str,      // command: the value replaces the text; query: the text
    Action,   // command: the handler; query: the N/A form
    Custom,   // the handler answers queries and commands itself
    Alike,    // an action run for queries and commands alike; the handler answers
    RoInt,    // query only, "aro=": an integer setting ("%d"), negated when asked
    RoStr,    // query only, "aro=": a text setting, a null text as empty
    RoDbl,    // query only, "aro=": a decimal setting ("%f")
    RoCustom, // query only, "aro=": the handler forms the answer
};

struct RemoteKeyword;

// What a handler works with: the item as received (a query item of a valued
// row is already cut after its first ":"), the command's value, and the reply.
struct KeywordCall {
    char *item;
    bool query;
    const char *value;     // the text after "word:" for a command; "" when none
    std::string &reply;    // left empty, the reply becomes "ack=1"
    const RemoteKeyword &row;
    bool changed = false;  // the command changed its setting (for after)
    int stringonly = 1;    // how the request will be delivered (stop and exit look)
};

using KeywordFn = void (*)(KeywordCall &);

struct RemoteKeyword {
    const char *word;
    KwMatch match;
    KwKind kind;
    int *int_target = nullptr;
    int int_value = 0;         // Flag: the value a command sets
    bool negate = false;       // Flag, RoInt: the answer is the negation
    char **str_target = nullptr;
    double *dbl_target = nullptr;
    const char *log = nullptr; // logged by a command; Int rows format the value with it
    KeywordFn fn = nullptr;    // Action, Custom, Alike, RoCustom: the handler
    KeywordFn after = nullptr; // run after a command of a Flag, Int or Str row
    bool empty_null = false;   // Str: an empty value makes the setting null
};

// Row builders, so that a group's table reads like its table of keywords.
inline RemoteKeyword kw_flag(const char *w, int *t, int v, bool neg, const char *log = nullptr,
                             KeywordFn after = nullptr) {
    RemoteKeyword r{w, KwMatch::Word, KwKind::Flag};
    r.int_target = t;
    r.int_value = v;
    r.negate = neg;
    r.log = log;
    r.after = after;
    return r;
}
inline RemoteKeyword kw_int(const char *w, int *t, const char *log = nullptr,
                            KeywordFn after = nullptr) {
    RemoteKeyword r{w, KwMatch::Valued, KwKind::Int};
    r.int_target = t;
    r.log = log;
    r.after = after;
    return r;
}
inline RemoteKeyword kw_str(const char *w, char **t, KwMatch m = KwMatch::Valued,
                            const char *log = nullptr, KeywordFn after = nullptr,
                            bool empty_null = false) {
    RemoteKeyword r{w, m, KwKind::Str};
    r.str_target = t;
    r.log = log;
    r.after = after;
    r.empty_null = empty_null;
    return r;
}
inline RemoteKeyword kw_action(const char *w, KeywordFn fn, KwMatch m = KwMatch::Word) {
    RemoteKeyword r{w, m, KwKind::Action};
    r.fn = fn;
    return r;
}
inline RemoteKeyword kw_custom(const char *w, KwMatch m, KeywordFn fn) {
    RemoteKeyword r{w, m, KwKind::Custom};
    r.fn = fn;
    return r;
}
inline RemoteKeyword ro_int(const char *w, int *t, bool neg = false) {
    RemoteKeyword r{w, KwMatch::Word, KwKind::RoInt};
    r.int_target = t;
    r.negate = neg;
    return r;
}
inline RemoteKeyword ro_str(const char *w, char **t) {
    RemoteKeyword r{w, KwMatch::Word, KwKind::RoStr};
    r.str_target = t;
    return r;
}
inline RemoteKeyword ro_dbl(const char *w, double *t) {
    RemoteKeyword r{w, KwMatch::Word, KwKind::RoDbl};
    r.dbl_target = t;
    return r;
}
inline RemoteKeyword ro_custom(const char *w, KeywordFn fn) {
    RemoteKeyword r{w, KwMatch::Word, KwKind::RoCustom};
    r.fn = fn;
    return r;
}

// One group of rows; the table is the groups in their fixed order. A new
// group is one file (keywords_<group>.cpp) holding its rows in the order
// they are tested, declared below and placed in remote_keyword_table.
struct KeywordGroup {
    const RemoteKeyword *rows;
    size_t count;
};
extern const KeywordGroup request_keywords;   // "CR:", the stop words, "ping"
extern const KeywordGroup screen_keywords;    // screen actions, served area and colour
extern const KeywordGroup viewers_keywords;     // viewers, sharing and access
extern const KeywordGroup capture_keywords;     // capture, screen shape and keyboard
extern const KeywordGroup cursor_keywords;      // key remapping, bell, selection, cursor and pointer
extern const KeywordGroup motion_keywords;      // client-side cache, wireframe and scroll detection
extern const KeywordGroup input_keywords;       // input handling, grabs, injected events and window queries
extern const KeywordGroup timing_keywords;      // timing, power saving, chat, polling and the capture source
extern const KeywordGroup ports_keywords;       // ports and web service, debug levels, console settings, passwords and tray
extern const KeywordGroup readonly_keywords;  // the read-only query items, tested last

// The whole keyword table, in its fixed order.
const RemoteKeyword *remote_keyword_table(size_t *count);

// Whether row takes item in a query or a command.
bool keyword_matches(const RemoteKeyword &row, const char *item, bool query);

// Answer forms shared by the rows and their handlers.
void answer_na(KeywordCall &c);                          // "ans=%s:N/A" or "ans=%sN/A"
void answer_value(KeywordCall &c, const std::string &v); // "ans=" item [":"] value
void answer_ro(KeywordCall &c, const std::string &v);    // "aro=%s:%s"
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// For the stop words: the reply delivered to the connect file is left there
// a moment longer, so that the waiting client reads it before the server
// ends (and may remove the file).
void hold_reply_for_client();
// Delivers a reply to the connect file at once (for "exit", which ends the
// server before the frame would deliver it).
void deliver_reply_now(const std::string &reply);
