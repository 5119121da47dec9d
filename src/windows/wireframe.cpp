// Wireframe settings: the packed -wireframe parameters and the -wirecopyrect
// mode. The drag tracker that uses them lives with the pointer pacing.

#include "windows/windows.h"

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

const char *const wireframe_builtin = "0xff,2,0,32+8+8+8,all,0.15+0.30+5.0+0.125";

namespace {

struct ModeWord {
    const char *word;
    const char *mode;
};

constexpr ModeWord wire_mode_words[] = {
    {"always", "always"}, {"all", "always"}, {"top", "top"}, {"never", "never"}, {"none", "never"},
};

// Modifier names that may start a drag on their own.
const char *const wire_modifier_names[] = {"Alt", "Shift", "Control", "Meta", "Super", "Hyper"};

// Splits at every comma; empty fields stay in place so that they keep their
// position (and leave their value alone).
std::vector<std::string> split_keep_empty(const char *s, size_t max_fields) {
    std::vector<std::string> fields;
    const char *p = s;
    while (fields.size() < max_fields) {
        const char *comma = strchr(p, ',');
        if (!comma) {
            fields.emplace_back(p);
            break;
        }
        fields.emplace_back(p, static_cast<size_t>(comma - p));
        p = comma + 1;
    }
    return fields;
}

void parse_shade(const char *f) {
    unsigned int v;
    int d;
    if (sscanf(f, "0x%x", &v) == 1) {
        wireframe_shade = v;
    } else if (sscanf(f, "%d", &d) == 1) {
        wireframe_shade = static_cast<unsigned int>(d);
    } else if (sscanf(f, "%x", &v) == 1) {
        wireframe_shade = v;
    }
}

void parse_line_width(const char *f) {
    int lw;
    if (sscanf(f, "%d", &lw) != 1) return;
    if (lw <= 0) lw = 1;
    if (lw > 8) lw = 8;
    wireframe_lw = lw;
}

void parse_fraction(const char *f) {
    if (strchr(f, '.')) {
        wireframe_frac = atof(f);
    } else {
        wireframe_frac = atoi(f) / 100.0;
    }
}

void parse_margins(const char *f) {
    int t, b, l, r;
    if (sscanf(f, "%d+%d+%d+%d", &t, &b, &l, &r) != 4) return;
    wireframe_top = t;
    wireframe_bot = b;
    wireframe_left = l;
    wireframe_right = r;
}

void parse_modifier(const char *f) {
    if (f[0] == '0' || !strcmp(f, "none")) {
        wireframe_mods = nullptr;
        return;
    }
    if (f[0] == '1' || !strcmp(f, "all")) {
        wireframe_mods = "all";
        return;
    }
    wireframe_mods = nullptr;
    for (const char *name : wire_modifier_names) {
        if (!strcmp(f, name)) wireframe_mods = name;
    }
}

void parse_times(const char *f) {
    double t1, t2, t3, t4;
    if (sscanf(f, "%lf+%lf+%lf+%lf", &t1, &t2, &t3, &t4) != 4) return;
    wireframe_t1 = t1;
    wireframe_t2 = t2;
    wireframe_t3 = t3;
    wireframe_t4 = t4;
}

using FieldParser = void (*)(const char *);
constexpr FieldParser wire_fields[] = {parse_shade,   parse_line_width, parse_fraction,
                                       parse_margins, parse_modifier,   parse_times};

}  // namespace

void parse_wireframe_str(const char *wf) {
    if (!wf || !*wf) return;
    std::vector<std::string> fields = split_keep_empty(wf, 16);
    for (size_t i = 0; i < fields.size() && i < sizeof(wire_fields) / sizeof(wire_fields[0]); i++) {
        if (!fields[i].empty()) wire_fields[i](fields[i].c_str());
    }
}

void parse_wireframe() {
    parse_wireframe_str(wireframe_builtin);
    if (!wireframe_str || !*wireframe_str) {
        free(wireframe_str);
        wireframe_str = strdup(wireframe_builtin);
    }
    parse_wireframe_str(wireframe_str);
}

void set_wirecopyrect_mode(const char *mode) {
    const char *result = nullptr;
    if (!mode || !*mode) {
        result = wireframe_copyrect_default;
    } else {
        for (const ModeWord &m : wire_mode_words) {
            if (!strcmp(mode, m.word)) result = m.mode;
        }
        if (!result) {
            if (!wireframe_copyrect) wireframe_copyrect = strdup(wireframe_copyrect_default);
            rfbLog("unknown -wirecopyrect mode: %s, using: %s\n", mode, wireframe_copyrect);
            return;
        }
    }
    char *old = wireframe_copyrect;
    wireframe_copyrect = strdup(result);
    free(old);
}

int check_wireframe() {
    // Drag tracking needs the console's window list; no drag is handled yet.
    return 0;
}
