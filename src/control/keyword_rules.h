// Row rules shared by several keyword groups: an on/off word whose log line
// shows the new value, and an integer that may not go below zero whose log
// line shows the old and the new value.
#pragma once

#include <cstdlib>

#include <rfb/rfb.h>

#include "control/remote_keywords.h"

inline void flag_logged(KeywordCall &c) {
    const RemoteKeyword &r = c.row;
    if (c.query) {
        int v = *r.int_target;
        answer_value(c, fmt("%d", r.negate ? !v : v));
        return;
    }
    *r.int_target = r.int_value;
    rfbLog(r.log, *r.int_target);
}

inline void int_not_negative(KeywordCall &c) {
    int *t = c.row.int_target;
    if (c.query) {
        answer_value(c, fmt("%d", *t));
        return;
    }
    int n = atoi(c.value);
    if (n < 0) n = 0;
    rfbLog(c.row.log, *t, n);
    *t = n;
}

// log is a format with one %d: the value after the change.
inline RemoteKeyword flag_log_value(const char *w, int *t, int v, bool neg, const char *log) {
    RemoteKeyword r = kw_custom(w, KwMatch::Word, flag_logged);
    r.int_target = t;
    r.int_value = v;
    r.negate = neg;
    r.log = log;
    return r;
}

// log is a format with two %d: the value before and after the change.
inline RemoteKeyword int_clamped(const char *w, int *t, const char *log) {
    RemoteKeyword r = kw_custom(w, KwMatch::Valued, int_not_negative);
    r.int_target = t;
    r.log = log;
    return r;
}
