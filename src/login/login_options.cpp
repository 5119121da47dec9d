// The options a viewer types after its login name ("user:opt,opt,..."):
// those that change how it is served, and those that choose the display
// the WAIT mode finds or creates for it.

#include "login/sessions.h"

#include <rfb/rfb.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"
#include "windows/settings.h"

namespace {

// Splits at each comma and keeps empty pieces: "a,,b" gives three items, "a," gives "a" and "",
// and an empty string gives one empty item. Callers must therefore cope with empty items.
std::vector<std::string> items_of(const std::string &opts) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= opts.size()) {
        size_t end = opts.find(',', start);
        if (end == std::string::npos) end = opts.size();
        items.push_back(opts.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// The value of the first item that begins with one of the keys.
bool item_value(const std::string &opts, std::initializer_list<const char *> keys, std::string *value) {
    // Typed order decides, not key order: a later item is looked at only when no key begins the
    // earlier ones. Without a match *value stays untouched.
    for (const std::string &item : items_of(opts)) {
        for (const char *k : keys) {
            if (item.compare(0, strlen(k), k) == 0) {
                *value = item.substr(strlen(k));
                return true;
            }
        }
    }
    return false;
}

// The names an option item is matched against, in this order; the first
// that begins the item decides. The "skip-" names are never typed.
const char *const user_opts_table[] = {
    "skip-display", "skip-auth", "skip-shared", "scale", "scale_cursor", "sc", "solid", "so",
    "id", "clear_mods", "cm", "clear_keys", "ck", "repeat", "clear_all", "ca", "speeds", "sp",
    "readtimeout", "rd", "rotate", "ro", "geometry", "geom", "ge", "noncache", "nc", "nodisplay",
    "nd", "viewonly", "vo", "tag", nullptr};

char *copy(const std::string &s) {
    return strdup(s.c_str());
}

// Applies one item whose name matched; false when no form fits it.
bool apply_item(const std::string &item) {
    // Keys carry their own '=', so "scale=" cannot take an item meant for "scale_cursor=". On a
    // mismatch v is left alone and the chain goes on to the next form.
    auto val = [&](const char *key, std::string *v) {
        size_t n = strlen(key);
        if (item.compare(0, n, key) != 0) return false;
        *v = item.substr(n);
        return true;
    };
    std::string v;
    if (val("scale=", &v)) {
        scale_str = copy(v);
    } else if (val("scale_cursor=", &v) || val("sc=", &v)) {
        scale_cursor_str = copy(v);
    } else if (val("rotate=", &v) || val("ro=", &v)) {
        rotating_str = copy(v);
    } else if (item == "solid" || item == "so") {
        use_solid_bg = 1;
        // A bare "solid" turns the background on but keeps a colour that is already set.
        if (!solid_str) solid_str = copy(solid_default);
    } else if (item == "viewonly" || item == "vo") {
        view_only = 1;
    } else if (val("solid=", &v) || val("so=", &v)) {
        use_solid_bg = 1;
        solid_str = copy(v == "R" ? "root:" : v);
    } else if (val("id=", &v)) {
        if (v != "pick") {
            char *end = nullptr;
            // Hexadecimal after "0x", decimal otherwise; subwin changes only if the number runs to
            // the end of the value. "id=0x1f" selects 31, while "id=12ab" changes nothing.
            long id = v.compare(0, 2, "0x") == 0 ? strtol(v.c_str() + 2, &end, 16) : strtol(v.c_str(), &end, 10);
            if (end && *end == '\0' && !v.empty()) subwin = static_cast<int>(id);
        }
    } else if (item == "clear_mods" || item == "cm") {
        // The three clear options share one setting, so the last one typed wins.
        clear_mods = 1;
    } else if (item == "clear_keys" || item == "ck") {
        clear_mods = 2;
    } else if (item == "clear_all" || item == "ca") {
        clear_mods = 3;
    } else if (item == "noncache" || item == "nc") {
        ncache = 0;
        ncache0 = 0;
    } else if (val("nc=", &v)) {
        int n = atoi(v.c_str());
        // The cache can only shrink.
        if (abs(n) < abs(ncache)) ncache = ncache < 0 ? -abs(n) : abs(n);
    } else if (item == "repeat") {
        no_autorepeat = 0;
    } else if (val("speeds=", &v) || val("sp=", &v)) {
        for (char &c : v) {
            // A comma would end the item, so the viewer types '-' between the numbers:
            // "sp=10-20-30" becomes "10,20,30".
            if (c == '-') c = ',';
        }
        speeds_str = copy(v);
    } else if (val("readtimeout=", &v) || val("rd=", &v)) {
        // Typed in seconds, kept in milliseconds: "rd=20" sets 20000.
        rfbMaxClientWait = atoi(v.c_str()) * 1000;
    } else {
        // Reached also by names the table knows but that are not applied here, such as "geom=",
        // "nd=" and "tag=", which have their own readers below.
        return false;
    }
    return true;
}

}  // namespace

std::string opt_create_geom(const std::string &opts) {
    std::string v;
    if (!item_value(opts, {"geometry=", "geom=", "ge="}, &v)) return "";
    if (v.empty() || v.size() >= 32) return "";
    // Letters other than 'x' are not a size.
    for (char c : v) {
        // One bad character rejects the whole size: "1024x768x16" passes, "1024X768" gives "".
        if (!isdigit(static_cast<unsigned char>(c)) && c != 'x') return "";
    }
    return v;
}

std::string opt_create_session(const std::string &opts) {
    // The search covers the whole option string, and this order, not the typed one, picks the
    // winner. "dtwm" has to stay ahead of "twm", which it contains.
    static const char *const sessions[] = {"gnome", "kde", "lxde", "dtwm", "twm", "fvwm", "mwm",
                                           "cde", "xterm", "wmaker", "xfce", "enlightenment",
                                           "Xsession", "failsafe"};
    for (const char *s : sessions) {
        if (opts.find(s) != std::string::npos) return s;
    }
    return "";
}

std::string opt_tag(const std::string &opts, std::string *why) {
    for (const std::string &item : items_of(opts)) {
        // The limit counts "tag=" too, so a name has at most 115 characters; a longer item is
        // passed over and the search continues.
        if (item.compare(0, 4, "tag=") != 0 || item.size() >= 120) continue;
        std::string name = item.substr(4);
        for (char c : name) {
            if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') {
                *why = std::string("bad tag char: '") + c + "' in '" + name + "'\n";
                // A bad character ends the search, so a later good tag is not used. *why is
                // written only in this case.
                return "";
            }
        }
        return name;
    }
    return "";
}

std::string opt_skip_list(const std::string &opts) {
    std::string v;
    if (!item_value(opts, {"nd=", "nodisplay="}, &v)) return "";
    // Any of these characters discards the whole list, not just the entry holding it.
    if (v.find_first_of("[](){}`'\"$&*|<>") != std::string::npos) return "";
    for (char &c : v) {
        // Commas already separate options, so '+' joins the displays: "nd=:1+:2" yields ":1,:2".
        if (c == '+') c = ',';
    }
    return v;
}

std::string opt_number(const std::string &opts, const std::string &key) {
    std::string v;
    // The key is matched as a plain prefix and must include its '='; otherwise the '=' stays in
    // the value and fails the digit test.
    if (!item_value(opts, {key.c_str()}, &v)) return "";
    if (v.empty()) return "";
    for (char c : v) {
        if (!isdigit(static_cast<unsigned char>(c))) return "";
    }
    return v;
}

void user_supplied_opts(const char *opts) {
    // The variable's mere presence turns these options off, even when its value is empty.
    if (!opts || getenv("TAVELO_NO_UNIXPW_OPTS")) return;
    for (const std::string &item : items_of(opts)) {
        if (item.empty()) continue;
        const char *matched = nullptr;
        for (const char *const *name = user_opts_table; *name; name++) {
            if (strstr(*name, "skip-")) continue;
            // A prefix match only lets the item through to apply_item, which checks the exact
            // form.
            if (item.compare(0, strlen(*name), *name) == 0) {
                matched = *name;
                break;
            }
        }
        if (!matched) {
            int a, b;
            char extra;
            // The third conversion catches trailing text: "3/4" converts two fields and becomes
            // the scale, "3/4x" converts three and is skipped.
            if (isdigit(static_cast<unsigned char>(item[0])) && sscanf(item.c_str(), "%d/%d%c", &a, &b, &extra) == 2) {
                scale_str = copy(item);
            } else {
                rfbLog("skipping option: %s\n", item.c_str());
            }
            continue;
        }
        // The result is ignored, so an item with a known name but no fitting form passes without a
        // log line.
        apply_item(item);
    }
}
