// The rules that tie settings together after the option loop, and the small
// pieces of them that stand on their own.
#pragma once

#include <string>
#include <vector>

struct StartupState;

// No password of any kind guards the server, and nothing else excuses that.
bool running_without_password(const StartupState &st);

// A password handed to the server library only so that it asks viewers for
// VNC authentication; the real answer is judged elsewhere. Eight printable
// characters from the cryptographic generator; false when it cannot supply
// them.
bool throwaway_vnc_password(char out[9]);

// -users items of the form USER.GROUP: the list without the groups, and the
// USER.GROUP entries in order.
struct UserGroups {
    std::string users_list;
    std::vector<std::string> groups;
};
UserGroups split_user_groups(const std::string &list);
