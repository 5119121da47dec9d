// The option loop: walks the merged argument list through the option table.
#include "core/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "core/startup.h"

const char *fold_dashes(const char *word) {
    if (word && word[0] == '-' && word[1] == '-') return word + 1;
    return word;
}

const char *OptionCall::next() const {
    return i + 1 < argc2 ? argv2[i + 1] : nullptr;
}

// The server library's options that read the next word as their value. A
// word handed to the library takes that value along, whatever it looks
// like, so that "-passwd -once" reaches the library as one pair instead of
// the password being read here as -once.
int library_takes_value(const char *word) {
    static const char *const words[] = {
        "-rfbport", "-rfbportv6", "-rfbwait", "-rfbauth", "-passwd", "-deferupdate", "-desktop",
        "-httpdir", "-httpport", "-httpportv6", "-progressive", "-listen", "-listenv6",
        "-sslkeyfile", "-sslcertfile", "-rfbversion", "-deferptrupdate", "-ftproot",
    };
    for (const char *w : words) {
        if (!strcmp(word, w)) return 1;
    }
    return 0;
}

static bool row_matches(const OptionRow &row, const char *word) {
    if (row.match == Match::Prefix) return strncmp(word, row.word, strlen(row.word)) == 0;
    return strcmp(word, row.word) == 0;
}

const OptionRow *find_option(const char *word) {
    size_t n = 0;
    const OptionRow *rows = option_table(&n);
    for (size_t k = 0; k < n; k++) {
        if (row_matches(rows[k], word)) return &rows[k];
    }
    return nullptr;
}

void add_vnc_arg(StartupState &st, const char *word) {
    if (st.argc_vnc > 1023) {
        rfbLog("too many arguments.\n");
        exit(1);
    }
    st.argv_vnc[st.argc_vnc++] = strdup(word);
}

[[noreturn]] static void missing_value(const char *word) {
    fprintf(stderr, "not enough arguments for: %s\n", word);
    exit(1);
}

static void apply_row(const OptionRow &row, OptionCall &c) {
    switch (row.effect) {
    case Effect::SetInt: *row.int_target = row.int_value; break;
    case Effect::IntValue: *row.int_target = lenient_int(c.value); break;
    case Effect::DblValue: *row.dbl_target = lenient_double(c.value); break;
    case Effect::StrValue:
        // Settings keep their own copy; an earlier value is superseded.
        *row.str_target = c.value ? strdup(c.value) : nullptr;
        break;
    case Effect::SetStr: *row.str_target = strdup(row.str_value); break;
    case Effect::Increment: ++*row.int_target; break;
    case Effect::Call: row.fn(c); break;
    }
}

void run_option_loop(StartupState &st) {
    for (int i = 1; i < argc2; i++) {
        const char *word = fold_dashes(argv2[i]);
        const OptionRow *row = find_option(word);
        if (!row) {
            // Unknown words (and the values that follow them) go to the
            // server library unchanged, in order.
            add_vnc_arg(st, word);
            if (library_takes_value(word) && i + 1 < argc2) add_vnc_arg(st, argv2[++i]);
            continue;
        }
        st.options_seen.emplace_back(row->word, word);
        const char *value = nullptr;
        int value_at = -1;
        if (row->takes == Takes::Req) {
            if (i + 1 >= argc2) missing_value(word);
            value_at = i + 1;
        } else if (row->takes == Takes::Opt) {
            if (i + 1 < argc2 && argv2[i + 1][0] != '-') value_at = i + 1;
        } else if (row->takes == Takes::None && row->pass_on && library_takes_value(word)) {
            if (i + 1 < argc2) value_at = i + 1;
        }
        if (value_at > 0) value = argv2[value_at];
        int at = i;
        OptionCall c{st, word, value, i, at};
        if (value_at > 0) i = value_at;
        apply_row(*row, c);
        // A handler may step further on, never back over a value it was given.
        if (i < value_at) i = value_at;
        if (row->pass_on) {
            add_vnc_arg(st, word);
            for (int k = at + 1; k <= i; k++) add_vnc_arg(st, argv2[k]);
        }
    }
}
