// Who may connect: the -allow rules, -localhost, the one-shot entry of
// remote control and the deny-all switch, judged on a viewer's address text.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/connections.h"
#include "core/core.h"
#include "ssl/settings.h"

namespace {

// The labels a connection that is not TCP goes by; only an entry that spells
// one out allows it.
const char *const kKnownLabels[] = {"UNKNOWN_AF", "NON_SOCKET", "NAMEFAIL_AF_UNIX",
                                    "UNNAMED_AF_UNIX"};

bool is_known_label(const char *a) {
    for (const char *l : kKnownLabels) {
        if (!strcmp(a, l)) return true;
    }
    return false;
}

bool starts_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool all_blank(const char *s) {
    for (; *s; ++s) {
        if (!isspace(static_cast<unsigned char>(*s))) return false;
    }
    return true;
}

bool tunnel_in_use() { return use_openssl || use_stunnel; }

// The list is a file when it names a path and is not a list of unix= entries.
bool list_is_file(const char *list) { return strchr(list, '/') && !strstr(list, "unix="); }

std::string rules_from_text(const char *list) {
    std::string rules = list;
    if (allow_once) rules += std::string(",") + allow_once;
    if (tunnel_in_use()) rules += ",127.0.0.1";
    return rules;
}

// The file is read anew at every check, so an edit takes effect at the next
// connection; a file that has gone ends the server, as it would at start-up.
std::string rules_from_file(const char *path) {
    struct stat sb;
    if (stat(path, &sb) != 0) {
        rfbLogEnable(1);
        rfbLog("check_access: failure stating file: %s\n", path);
        rfbLogPerror("stat");
        clean_up_exit(1);
    }
    // Room for the file as it was when stated, and for the entries joined
    // after it. A file that grew meanwhile is read as far as that room goes.
    size_t reserve = 0;
    if (allow_once) reserve += strlen(allow_once) + 2;
    if (tunnel_in_use()) reserve += 11;
    const size_t room = static_cast<size_t>(sb.st_size) + 1 + reserve;
    FILE *in = fopen(path, "r");
    if (!in) {
        rfbLogEnable(1);
        rfbLog("check_access: cannot open: %s\n", path);
        rfbLogPerror("fopen");
        clean_up_exit(1);
    }
    std::string rules;
    char line[1024];
    while (fgets(line, sizeof line, in)) {
        if (char *hash = strchr(line, '#')) *hash = '\0';
        if (rules.size() + strlen(line) + reserve > room) break;
        rules += line;
    }
    fclose(in);
    if (allow_once) rules += std::string("\n") + allow_once + "\n";
    if (tunnel_in_use()) rules += "\n127.0.0.1\n";
    return rules;
}

struct Pattern {
    std::string text;
    bool full = false;
    bool usable = true;   // false: a host name that did not resolve
};

Pattern pattern_for(const std::string &entry, const char *addr) {
    Pattern p;
    p.text = entry;
    if (is_known_label(addr)) {
        rfbLog("check_access: checking against full string \"%s\" for known name label\n",
               entry.c_str());
        p.full = true;
    } else if (entry == addr) {
        rfbLog("check_access: checking against full string \"%s\"\n", entry.c_str());
        p.full = true;
    } else if (starts_with(entry, "unix=")) {
        p.text = entry.substr(5);
        rfbLog("check_access: checking against unix socket string \"%s\"\n", p.text.c_str());
        p.full = true;
    } else if (ipv6_ip(entry.c_str()) || dotted_ip(entry.c_str(), 1)) {
        // an address or a prefix of one: used as it is
    } else {
        char *ip = host2ip(entry.c_str());
        if (!ip || !*ip) {
            rfbLog("check_access: failed lookup \"%s\"\n", entry.c_str());
            free(ip);
            p.usable = false;
            return p;
        }
        p.text = ip;
        free(ip);
        rfbLog("check_access: lookup %s -> %s\n", entry.c_str(), p.text.c_str());
    }
    return p;
}

void log_host_match(const char *how, const char *addr, const Pattern &p, const std::string &entry) {
    if (p.text == entry) {
        rfbLog("check_access: client %s %s host %s\n", addr, how, entry.c_str());
    } else {
        rfbLog("check_access: client %s %s host %s+%s\n", addr, how, p.text.c_str(),
               entry.c_str());
    }
}

bool entry_allows(const std::string &entry, const char *addr) {
    Pattern p = pattern_for(entry, addr);
    if (!p.usable) return false;
    if (getenv("TAVELO_DEBUG_ACCESS")) {
        fprintf(stderr, "chk: %s  part: %s  addr: %s\n", p.text.c_str(), entry.c_str(), addr);
    }
    if (getenv("TAVELO_ALLOW_FULLMATCH")) p.full = true;
    const std::string a = addr;
    if (p.full) {
        if (a != p.text) return false;
        log_host_match("fullmatch matches", addr, p, entry);
        return true;
    }
    if (ipv6_ip(addr)) {
        if (a == "::1" && (p.text == "::1" || p.text == "127.0.0.1")) {
            rfbLog("check_access: client addr %s is local.\n", addr);
            return true;
        }
        // A bare text prefix would let fe80::1 also allow fe80::10; a prefix
        // must say so by ending at a group boundary.
        bool prefix = !p.text.empty() && p.text.back() == ':';
        if (a == p.text || (prefix && starts_with(a, p.text))) {
            rfbLog("check_access: client %s matches pattern %s\n", addr, p.text.c_str());
            return true;
        }
        return false;
    }
    if (!p.text.empty() && p.text.back() == '.') {
        if (!starts_with(a, p.text)) return false;
        rfbLog("check_access: client %s matches pattern %s\n", addr, p.text.c_str());
        return true;
    }
    if (a != p.text) return false;
    log_host_match("matches", addr, p, entry);
    return true;
}

}  // namespace

int check_access(const char *addr) {
    if (deny_all) {
        rfbLog("check_access: new connections are currently blocked.\n");
        return 0;
    }
    if (!addr || !*addr) {
        rfbLog("check_access: denying empty host IP address string.\n");
        return 0;
    }
    if (all_blank(addr)) {
        rfbLog("check_access: denying blank host IP address string.\n");
        return 0;
    }
    if (!allow_list) allow_list = strdup("");
    if (!*allow_list && !allow_once) return 1;

    std::string rules = list_is_file(allow_list) ? rules_from_file(allow_list)
                                                 : rules_from_text(allow_list);
    free(allow_once);
    allow_once = nullptr;

    size_t pos = 0;
    const char *seps = ", \t\n\r";
    while (pos < rules.size()) {
        size_t start = rules.find_first_not_of(seps, pos);
        if (start == std::string::npos) break;
        size_t end = rules.find_first_of(seps, start);
        if (end == std::string::npos) end = rules.size();
        if (entry_allows(rules.substr(start, end - start), addr)) return 1;
        pos = end;
    }
    return 0;
}

char *peer_label(int sock) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) != 0) {
        return strdup("NON_SOCKET");
    }
    if (peer.ss_family == AF_INET || peer.ss_family == AF_INET6) return get_remote_host(sock);
    if (peer.ss_family != AF_UNIX) return strdup("UNKNOWN_AF");
    sockaddr_un local{};
    len = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&local), &len) != 0) {
        return strdup("NAMEFAIL_AF_UNIX");
    }
    size_t path_len = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    if (path_len == 0 || local.sun_path[0] == '\0') return strdup("UNNAMED_AF_UNIX");
    return strndup(local.sun_path, strnlen(local.sun_path, path_len));
}
