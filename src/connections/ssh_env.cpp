/*
 * Judges from the SSH environment whether the peer is another host; SSH_CLIENT is consulted when
 * SSH_CONNECTION is unset, not when it is malformed.
 */
#include "connections/ssh_env.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool port_ok(const std::string &word) {
    if (word.empty() || word.size() > 5) return false;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
    }
    // At most five digits cannot overflow an int: 99999 converts, then fails the range.
    int p = std::atoi(word.c_str());
    return p >= 17 && p <= 65535;
}

}  // namespace

int have_ssh_env() {
    const char *conn = getenv("SSH_CONNECTION");
    if (conn) {
        if (strstr(conn, "127.0.0.1")) return 0;
        std::istringstream in(conn);
        std::vector<std::string> w;
        for (std::string s; in >> s;) w.push_back(s);
        if (w.size() < 4) return 0;
        if (!port_ok(w[1]) || !port_ok(w[3])) return 0;
        // Equal client and server addresses mean the machine connected to itself.
        return w[0] != w[2] ? 1 : 0;
    }
    const char *client = getenv("SSH_CLIENT");
    if (client) return strstr(client, "127.0.0.1") ? 0 : 1;
    return 0;
}
