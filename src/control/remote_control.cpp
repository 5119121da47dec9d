// Remote-control requests and replies: the guards, the request forms
// ("cmd=", "qry=", scripts, multi-item queries), the walk through the
// keyword table, the answer forms, and the delivery of the one reply line.

#include "control/control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/connections.h"
#include "control/remote_keywords.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "login/settings.h"

namespace {

constexpr size_t kReplyMax = 65535;     // the reply buffer holds 65,536 bytes
// Longer pieces and items are cut to this length and still run; they are not rejected.
constexpr size_t kPieceMax = 1000;      // characters of a script piece or query item
constexpr size_t kScriptLineMax = 1023;
constexpr int kScriptDepthMax = 4;      // a script may run scripts this deep

// Counts the run_script calls now on the stack. A piece can itself be "cmd=script:...", which
// comes back through process_remote_cmd, so the depth has to live outside either function.
int script_depth = 0;
bool hold_reply = false;    // a stop word asked for a pause after delivery
constexpr long kHoldUsec = 250 * 1000;   // ten of the client's polls

bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Refused requests get no reply at all.
bool guards_pass(const char *request) {
    // With query_default set, this guard and the -privremote one are both passed over; only the
    // unixpw check still applies.
    if (!query_default && !accept_remote_cmds) {
        rfbLog("remote commands disabled: %s\n", masked_request(request).c_str());
        return false;
    }
    if (unixpw_in_progress) {
        rfbLog("skip remote command: %s unixpw_in_progress.\n", masked_request(request).c_str());
        return false;
    }
    if (!query_default && priv_remote && !remote_control_access_ok()) {
        rfbLog("** Disabling remote commands in -privremote mode.\n");
        // Clearing the setting makes the refusal last: later requests stop at the first guard
        // without the access check being run again.
        accept_remote_cmds = 0;
        return false;
    }
    return true;
}

// Hands the reply over in one of two ways. With stringonly it returns a malloc'd copy that the
// caller must free; otherwise it writes one line to the connect file, if there is one, and returns
// null.
char *deliver(const std::string &reply, int stringonly) {
    std::string r = reply.size() > kReplyMax ? reply.substr(0, kReplyMax) : reply;
    // The flag is read and cleared on every delivery, including stringonly ones, so a pause that
    // was asked for covers one reply and cannot carry over to a later request.
    bool hold = hold_reply;
    hold_reply = false;
    if (stringonly) return strdup(r.c_str());
    if (client_connect_file) {
        // An unsafe file is refused by write_connect_file, which says so.
        if (write_connect_file((r + "\n").c_str())) {
            usleep_select(hold ? kHoldUsec : 20 * 1000);
        }
    }
    return nullptr;
}

// The text of "script:" as pieces: split at ";", each a request of its own.
std::vector<std::string> script_pieces(const std::string &text) {
    std::vector<std::string> pieces;
    size_t at = 0;
    // After the last piece, at becomes size + 1, which ends the loop. Using <= lets the empty text
    // after a closing ";" go round once more, where it is dropped as an empty piece. So "a;;qry=b"
    // gives "cmd=a" and "qry=b".
    while (at <= text.size()) {
        size_t semi = text.find(';', at);
        std::string piece = text.substr(at, semi == std::string::npos ? std::string::npos : semi - at);
        at = semi == std::string::npos ? text.size() + 1 : semi + 1;
        size_t b = 0;
        while (b < piece.size() && isspace(static_cast<unsigned char>(piece[b]))) b++;
        piece.erase(0, b);
        if (piece.empty()) continue;
        // process_remote_cmd accepts only these two prefixes, so a bare word from a script is
        // taken as a command. Leading blanks must be gone by now, or " qry=x" would be turned into
        // a command.
        if (!starts(piece.c_str(), "cmd=") && !starts(piece.c_str(), "qry=")) piece = "cmd=" + piece;
        // The 4 is the length of "cmd=" or "qry=", so the limit applies to the text after the
        // prefix.
        if (piece.size() > 4 + kPieceMax) piece.resize(4 + kPieceMax);
        while (!piece.empty() && isspace(static_cast<unsigned char>(piece.back()))) piece.pop_back();
        if (!piece.empty()) pieces.push_back(piece);
    }
    return pieces;
}

// The text of a "file=" script: lines cut at "#", no longer than the file.
bool read_script_file(const char *path, std::string *text) {
    rfbLog("reading script from file '%s'\n", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        rfbLogPerror("stat");
        return false;
    }
    FILE *in = fopen(path, "r");
    if (!in) {
        rfbLogPerror("fopen");
        return false;
    }
    // The size is taken once, before reading, so a file that grows meanwhile cannot make the
    // script longer than it was at the start. A file that reports size 0 gives an empty script.
    size_t limit = static_cast<size_t>(st.st_size);
    char line[kScriptLineMax + 1];
    while (fgets(line, sizeof line, in)) {
        if (char *hash = strchr(line, '#')) *hash = '\0';
        if (text->size() + strlen(line) > limit) break;
        *text += line;
    }
    fclose(in);
    return true;
}

// Runs each piece as a request of its own, in order. The spec is either "file=PATH" or the script
// text itself; a file that cannot be read ends the script with no reply.
void run_script(const char *spec) {
    // The outermost script enters with depth 0, so four nested levels run and a fifth is logged
    // and dropped. This also stops a script file that names itself.
    if (script_depth >= kScriptDepthMax) {
        rfbLog("remote_cmd: scripts nested deeper than %d, not running: %s\n", kScriptDepthMax,
               masked_request(spec).c_str());
        return;
    }
    std::string text;
    if (starts(spec, "file=")) {
        if (!read_script_file(spec + 5, &text)) return;
    } else {
        text = spec;
    }
    std::vector<std::string> pieces = script_pieces(text);
    script_depth++;
    for (size_t k = 0; k < pieces.size(); k++) {
        // process_remote_cmd edits its request in place, so each piece is given a writable copy
        // ending in a null byte.
        std::vector<char> req(pieces[k].begin(), pieces[k].end());
        req.push_back('\0');
        // Only the last piece is delivered to the connect file. The others return their answers as
        // strings, which are freed here, so a client waiting for one reply line does not see one
        // per piece.
        bool last = k + 1 == pieces.size();
        char *ans = process_remote_cmd(req.data(), last ? 0 : 1);
        free(ans);
    }
    script_depth--;
}

// Answers "qry=a,b" by running each item as a single query and joining the answers with commas.
// The items contain no comma themselves, so process_remote_cmd cannot come back here for them.
char *run_multi_query(const char *items, int stringonly) {
    std::vector<std::string> list;
    for (const char *p = items; *p;) {
        const char *comma = strchr(p, ',');
        size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        if (n) list.emplace_back(p, n);
        // Steps over the item and its comma, if there is one. Empty items are not listed, so
        // "a,,b" asks two questions.
        p += n + (comma ? 1 : 0);
    }
    std::string combined;
    for (size_t k = 0; k < list.size(); k++) {
        std::string req = "qry=" + list[k].substr(0, kPieceMax);
        std::vector<char> buf(req.begin(), req.end());
        buf.push_back('\0');
        char *ans = process_remote_cmd(buf.data(), 1);
        if (ans && *ans) {
            // The one byte held back is for the comma added below: at most 65,534 characters plus
            // the comma still fit in kReplyMax, so deliver does not cut the text. On overflow, the
            // answers gathered so far are sent.
            if (combined.size() + strlen(ans) > kReplyMax - 1) {
                rfbLog("overflow in process_remote_cmd: %s -- %s\n", combined.c_str(), ans);
                free(ans);
                break;
            }
            combined += ans;
        }
        free(ans);
        if (k + 1 < list.size()) combined += ',';
    }
    return deliver(combined, stringonly);
}

// Walks the keyword table; false when no row took the item.
bool dispatch(char *item, bool query, std::string &reply, int stringonly) {
    size_t n = 0;
    const RemoteKeyword *rows = remote_keyword_table(&n);
    for (size_t k = 0; k < n; k++) {
        const RemoteKeyword &row = rows[k];
        // The first matching row ends the walk. A row that matches by prefix therefore hides later
        // rows with longer words, and the longer word has to come first in the table.
        if (!keyword_matches(row, item, query)) continue;
        const char *value = "";
        size_t wl = strlen(row.word);
        // Reading item[wl] stays inside the string, because a matched item is at least as long as
        // the word. For "wait:30" matched by the word "wait", value points at "30" inside the
        // request buffer.
        if (!query && item[wl] == ':') value = item + wl + 1;
        if (query && (row.match == KwMatch::Valued)) {
            // qry=wait:99 is answered as qry=wait: would be.
            if (char *colon = strchr(item, ':')) colon[1] = '\0';
        }
        KeywordCall c{item, query, value, reply, row};
        c.stringonly = stringonly;
        switch (row.kind) {
        case KwKind::Flag:
            if (query) {
                int v = *row.int_target;
                answer_value(c, fmt("%d", row.negate ? !v : v));
                break;
            }
            if (row.log) rfbLog("%s", row.log);
            // Compared before the assignment, since the old value is lost afterwards. The after
            // handler runs even when nothing changed and has to look at c.changed if that matters
            // to it.
            c.changed = *row.int_target != row.int_value;
            *row.int_target = row.int_value;
            if (row.after) row.after(c);
            break;
        case KwKind::Int:
            if (query) {
                answer_value(c, fmt("%d", *row.int_target));
                break;
            }
            {
                // Text that is not a number is read as 0, and the setting is then set to 0.
                int v = atoi(value);
                c.changed = *row.int_target != v;
                *row.int_target = v;
                // Here the row's log text is itself the format and takes the new value, so an Int
                // row's text needs a matching integer conversion. A Flag row's text is printed as
                // it stands.
                if (row.log) rfbLog(row.log, v);
                if (row.after) row.after(c);
            }
            break;
        case KwKind::Str:
            if (query) {
                answer_value(c, *row.str_target ? *row.str_target : "");
                break;
            }
            {
                // The old text is freed below, so a Str target must hold either null or memory
                // from malloc, never a string literal. The new value is a copy because value
                // points into the caller's request.
                char *old = *row.str_target;
                c.changed = !old || strcmp(old, value) != 0;
                *row.str_target = (row.empty_null && !*value) ? nullptr : strdup(value);
                free(old);
                if (row.log) rfbLog(row.log, *row.str_target ? *row.str_target : "");
                if (row.after) row.after(c);
            }
            break;
        case KwKind::Action:
            // Asking about an action does not run it; the answer is just the N/A form.
            if (query) answer_na(c);
            else row.fn(c);
            break;
        case KwKind::Custom:
        case KwKind::Alike:
            row.fn(c);
            break;
        case KwKind::RoInt: {
            int v = *row.int_target;
            answer_ro(c, fmt("%d", row.negate ? !v : v));
            break;
        }
        case KwKind::RoStr:
            answer_ro(c, *row.str_target ? *row.str_target : "");
            break;
        case KwKind::RoDbl:
            answer_ro(c, fmt("%f", *row.dbl_target));
            break;
        case KwKind::RoCustom:
            row.fn(c);
            break;
        }
        // The item counts as taken even if the handler left the reply empty; process_remote_cmd
        // then answers "ack=1".
        return true;
    }
    return false;
}

bool is_readonly(KwKind k) {
    return k == KwKind::RoInt || k == KwKind::RoStr || k == KwKind::RoDbl || k == KwKind::RoCustom;
}

}  // namespace

void hold_reply_for_client() { hold_reply = true; }

void deliver_reply_now(const std::string &reply) {
    free(deliver(reply, 0));
}

// Results longer than 4,095 characters are cut. Text settings are passed to the answer functions
// directly, without going through this buffer.
std::string fmt(const char *format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

void answer_na(KeywordCall &c) {
    c.reply = std::string("ans=") + c.item + (strchr(c.item, ':') ? "N/A" : ":N/A");
}

// Adds the colon only if the item has none, so the items "wait" and "wait:" with the value 30 both
// give "ans=wait:30".
void answer_value(KeywordCall &c, const std::string &v) {
    c.reply = std::string("ans=") + c.item + (strchr(c.item, ':') ? "" : ":") + v;
}

void answer_ro(KeywordCall &c, const std::string &v) {
    c.reply = std::string("aro=") + c.item + ":" + v;
}

// Read-only rows refuse commands whatever their match form. For a Valued row "wait", the command
// "wait_x:2" does not match because ":" must follow the word, but the query "wait_x" does, since a
// query needs only the prefix.
bool keyword_matches(const RemoteKeyword &row, const char *item, bool query) {
    if (!query && is_readonly(row.kind)) return false;
    size_t wl = strlen(row.word);
    bool word = strcmp(item, row.word) == 0;
    bool prefix = strncmp(item, row.word, wl) == 0;
    bool colon = prefix && item[wl] == ':';
    switch (row.match) {
    case KwMatch::Word: return word;
    case KwMatch::Prefix: return prefix;
    case KwMatch::Valued: return query ? prefix : colon;
    case KwMatch::Colon: return colon;
    case KwMatch::WordValued: return query ? word : colon;
    case KwMatch::WordOrColon: return word || colon;
    }
    return false;
}

const RemoteKeyword *remote_keyword_table(size_t *count) {
    // Built on the first call and not changed afterwards, so the returned pointer and the row
    // references held by handlers stay valid until the program ends.
    static const std::vector<RemoteKeyword> rows = [] {
        std::vector<RemoteKeyword> all;
        // The read-only items come last: only a query that no other row
        // took reaches them.
        for (const KeywordGroup *g :
             {&request_keywords, &screen_keywords, &viewers_keywords, &capture_keywords,
              &cursor_keywords, &motion_keywords, &input_keywords, &timing_keywords,
              &ports_keywords, &readonly_keywords}) {
            if (!g->rows) continue;
            all.insert(all.end(), g->rows, g->rows + g->count);
        }
        return all;
    }();
    *count = rows.size();
    return rows.data();
}

namespace {

// Collects the words that pick returns for the rows, in table order, leaving out empty ones. Only
// neighbouring duplicates are merged, so a word that returns after a different one is listed
// again.
template <class Pick>
std::vector<std::string> table_words(Pick pick) {
    size_t n = 0;
    const RemoteKeyword *rows = remote_keyword_table(&n);
    std::vector<std::string> out;
    for (size_t k = 0; k < n; k++) {
        std::string w = pick(rows[k]);
        if (!w.empty() && (out.empty() || out.back() != w)) out.push_back(w);
    }
    return out;
}

}  // namespace

std::vector<std::string> remote_command_words() {
    return table_words([](const RemoteKeyword &r) -> std::string {
        if (is_readonly(r.kind)) return "";
        // These forms take a command only with a colon, so the word is listed with one. A
        // WordOrColon word also works bare and is listed without it.
        bool valued = r.match == KwMatch::Valued || r.match == KwMatch::Colon ||
                      r.match == KwMatch::WordValued;
        return std::string(r.word) + (valued ? ":" : "");
    });
}

std::vector<std::string> remote_query_words() {
    return table_words([](const RemoteKeyword &r) -> std::string {
        bool action = r.kind == KwKind::Action || r.kind == KwKind::Alike;
        return is_readonly(r.kind) || action ? "" : r.word;
    });
}

std::vector<std::string> remote_readonly_words() {
    return table_words([](const RemoteKeyword &r) -> std::string {
        return is_readonly(r.kind) ? r.word : "";
    });
}

// Returns a copy fit for the log, with the text after each password word replaced up to the next
// ";" or line end. "cmd=passwd:abc;x" becomes "cmd=passwd:********;x"; an empty value stays empty,
// and a null request gives "".
std::string masked_request(const char *request) {
    std::string s = request ? request : "";
    for (const char *secret : {"passwd:", "passwd="}) {
        // "viewpasswd:" ends in "passwd:" too.
        for (size_t at = s.find(secret); at != std::string::npos; at = s.find(secret, at + 1)) {
            size_t from = at + strlen(secret);
            size_t to = s.find_first_of(";\n", from);
            if (to == std::string::npos) to = s.size();
            if (to > from) s.replace(from, to - from, "********");
        }
    }
    return s;
}

// Handles one request from guards to reply. The request must be writable, as it may be changed in
// place. The result is a malloc'd string with stringonly, but callers must still expect null: a
// refused request or a script returns it in either mode.
char *process_remote_cmd(char *request, int stringonly) {
    if (!request) return nullptr;
    if (!guards_pass(request)) return nullptr;
    std::string reply;
    bool query = false;
    char *item = nullptr;
    if (starts(request, "cmd=")) {
        item = request + 4;
        if (starts(item, "script:")) {
            run_script(item + 7);
            return nullptr;
        }
    } else if (starts(request, "qry=")) {
        // Has to come before the single-query path, which would take the whole list as one item.
        if (strchr(request, ',')) return run_multi_query(request + 4, stringonly);
        query = true;
        item = request + 4;
    } else {
        rfbLog("ignoring malformed command: %s\n", masked_request(request).c_str());
        return deliver("ack=1", stringonly);
    }
    // Lets "wait=30" stand for "wait:30". Only the first "=" is changed, and only when there is no
    // colon, so a value after "word:" may contain "=".
    if (!strchr(item, ':')) {
        if (char *eq = strchr(item, '=')) *eq = ':';
    }
    if (!*item) {
        if (query) reply = "ans=:N/A";
        else rfbLog("remote_cmd: empty command.\n");
    } else if (!dispatch(item, query, reply, stringonly)) {
        if (query) {
            reply = std::string("ans=") + item + (strchr(item, ':') ? "N/A" : ":N/A");
        } else {
            rfbLog("remote_cmd: warning unknown\n");
            std::string shown = masked_request(item);
            if (shown.size() > 90) shown.resize(90);
            rfbLog("command \"%s\"\n", shown.c_str());
        }
    }
    if (reply.empty()) reply = "ack=1";
    return deliver(reply, stringonly);
}

// Returns a new malloc'd list with item in it once: "a,c" plus "b" gives "a,c,b", and "a,b,a" plus
// "a" gives "a,b". The list passed in is cut up by strtok_r but not freed, so the caller still
// owns it and should not read it as a list again.
char *add_item(char *list, const char *item) {
    if (!list || !*list) return strdup(item);
    std::string out;
    bool found = false;
    char *save = nullptr;
    for (char *tok = strtok_r(list, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        if (!strcmp(tok, item)) {
            if (found) continue;
            found = true;
        }
        if (!out.empty()) out += ',';
        out += tok;
    }
    if (!found) {
        if (!out.empty()) out += ',';
        out += item;
    }
    return strdup(out.c_str());
}

// Drops every entry equal to item, comparing whole entries, so removing "a" leaves "ab" alone. The
// result is malloc'd and never null for a null or empty list; the old list is cut up as in
// add_item.
char *delete_item(char *list, const char *item) {
    if (!list || !*list) return strdup("");
    std::string out;
    char *save = nullptr;
    for (char *tok = strtok_r(list, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
        if (!strcmp(tok, item)) continue;
        if (!out.empty()) out += ',';
        out += tok;
    }
    return strdup(out.c_str());
}

void if_8bpp_do_new_fb() {
    if (bpp == 8) do_new_fb(0);
    else rfbLog("  bpp(%d) is not 8bpp, not resetting fb\n", bpp);
}

// Does nothing until there is a screen. The black frame is pushed only when the two counts differ,
// that is, when some clients are not counted as able to take a new framebuffer size.
void check_black_fb() {
    if (!screen) return;
    int n = new_fb_size_clients(screen);
    if (n != client_count) {
        rfbLog("trying to send a black fb for non-newfbsize clients %d != %d\n", client_count.load(), n);
        push_black_screen(4);
    }
}
