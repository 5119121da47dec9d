// Row builders for on/off words whose command does a little more than the
// generic Flag row: they log the new value, or act before the change, or
// change more than one setting. The row still names its setting, so a
// query is answered from it like any on/off word.
#pragma once

#include <rfb/rfb.h>

#include "control/remote_keywords.h"

// Answers a query of an on/off row from its setting (the negative word with
// the negation); true when the call was a query.
inline bool flag_query(KeywordCall &c) {
    if (!c.query) return false;
    int v = *c.row.int_target;
    answer_value(c, fmt("%d", c.row.negate ? !v : v));
    return true;
}

// The command side of a logged flag: the setting takes the row's value, the
// row's log line is formatted with that value, then the row's follow-up runs.
inline void set_then_log(KeywordCall &c) {
    if (flag_query(c)) return;
    c.changed = *c.row.int_target != c.row.int_value;
    *c.row.int_target = c.row.int_value;
    if (c.row.log) rfbLog(c.row.log, c.row.int_value);
    if (c.row.after) c.row.after(c);
}

// An on/off word that logs its new value ("... %d\n").
inline RemoteKeyword kw_flag_logged(const char *w, int *t, int v, bool neg, const char *format,
                                    KeywordFn after = nullptr) {
    RemoteKeyword r{w, KwMatch::Word, KwKind::Custom};
    r.int_target = t;
    r.int_value = v;
    r.negate = neg;
    r.log = format;
    r.fn = set_then_log;
    r.after = after;
    return r;
}

// An on/off word whose command is a handler of its own; queries are
// answered from the setting (the handler begins with flag_query).
inline RemoteKeyword kw_flag_fn(const char *w, int *t, int v, bool neg, KeywordFn fn,
                                KwMatch m = KwMatch::Word) {
    RemoteKeyword r{w, m, KwKind::Custom};
    r.int_target = t;
    r.int_value = v;
    r.negate = neg;
    r.fn = fn;
    return r;
}

// A plain on/off word matched by prefix.
inline RemoteKeyword kw_flag_prefix(const char *w, int *t, int v, bool neg, const char *log) {
    RemoteKeyword r = kw_flag(w, t, v, neg, log);
    r.match = KwMatch::Prefix;
    return r;
}
