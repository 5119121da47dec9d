// Admission of a user name by the -unixpw list: an allow list of names (or
// "*"), or, after a leading "!", a deny list.

#include "login/login.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The name part of each comma-separated entry, in order.
template <typename Visit>
void for_each_name(const char *list, Visit visit) {
    std::string all = list;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string entry = all.substr(start, end - start);
        if (!visit(entry.substr(0, entry.find(':')))) return;
        start = end + 1;
    }
}

}  // namespace

int unixpw_list_match(char *user) {
    if (!unixpw_list || !*unixpw_list) return 1;
    if (!user) return 0;
    bool deny = unixpw_list[0] == '!';
    bool ok = deny;
    for_each_name(unixpw_list + (deny ? 1 : 0), [&](const std::string &name) {
        if (deny && name == user) ok = false;
        if (!deny && (name == user || name == "*")) ok = true;
        return ok == deny;  // go on until the first decisive entry
    });
    rfbLog(ok ? "unixpw_list_match: OK for '%s'\n" : "unixpw_list_match: fail for '%s'\n", user);
    return ok ? 1 : 0;
}
