// Which kinds of input a viewer may send (the letters K, M, B, C, F),
// the modifier keys held, and whether CopyRect is skipped while scaling.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "connections/connections.h"
#include "framebuffer/settings.h"
#include "input/input.h"

namespace {

// The default letters and each viewer's own are replaced at run time
// (remote control, logins) while viewer threads may be reading them.
std::mutex default_letters_mutex;

const rfbKeySym simple_mods[13] = {0xffe1, 0xffe2, 0xffe3, 0xffe4, 0xffe7, 0xffe8, 0xffe9,
                                   0xffea, 0xffeb, 0xffec, 0xffed, 0xffee, 0xff7e};
unsigned char isdown[13] = {};

void set_flags(const char *letters, AllowedInput *in) {
    for (const char *p = letters; *p; p++) {
        switch (*p) {
        case 'K': in->keystroke = 1; break;
        case 'M': in->motion = 1; break;
        case 'B': in->button = 1; break;
        case 'C': in->clipboard = 1; break;
        case 'F': in->files = 1; break;
        default: break;
        }
    }
}

}  // namespace

void get_allowed_input(rfbClientPtr client, AllowedInput *in) {
    *in = AllowedInput{};
    if (!client) {
        // Events the program injects itself (remote control) may do anything.
        *in = AllowedInput{1, 1, 1, 1, 1};
        return;
    }
    auto *cd = static_cast<ClientData *>(client->clientData);
    if (!cd) return;
    std::lock_guard<std::mutex> lock(default_letters_mutex);
    if (cd->input[0] == '-') {
        // The main loop may flip the library's flag meanwhile (see below).
        if (__atomic_load_n(&client->viewOnly, __ATOMIC_ACQUIRE))
            set_flags(allowed_input_view_only ? allowed_input_view_only : "", in);
        else
            set_flags(allowed_input_normal ? allowed_input_normal : "KMBCF", in);
        return;
    }
    set_flags(cd->input, in);
}

void set_input_letters(ClientData *cd, const char *letters) {
    if (!cd) return;
    std::lock_guard<std::mutex> lock(default_letters_mutex);
    snprintf(cd->input, sizeof cd->input, "%s", letters ? letters : "");
}

bool settle_default_letters(ClientData *cd, bool view_only) {
    if (!cd) return false;
    std::lock_guard<std::mutex> lock(default_letters_mutex);
    const char *letters = view_only ? allowed_input_view_only : allowed_input_normal;
    if (!letters || cd->input[0] != '-') return false;
    snprintf(cd->input, sizeof cd->input, "%s", letters);
    return true;
}

char *short_kmbcf(const char *text) {
    std::string out;
    for (const char *p = text ? text : ""; *p; p++) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c && strchr("KMBCF", c) && out.find(c) == std::string::npos) out += c;
    }
    return strdup(out.c_str());
}

void initialize_allowed_input() {
    std::string normal = "KMBCF", viewonly;
    // An empty -input, like none, keeps the defaults.
    if (allowed_input_str && *allowed_input_str) {
        std::string s = allowed_input_str;
        size_t comma = s.find(',');
        normal = s.substr(0, comma);
        viewonly = comma == std::string::npos ? "" : s.substr(comma + 1);
    }
    char *new_normal = short_kmbcf(normal.c_str());
    char *new_view_only = short_kmbcf(viewonly.c_str());
    char *old_normal, *old_view_only;
    {
        std::lock_guard<std::mutex> lock(default_letters_mutex);
        old_normal = allowed_input_normal;
        old_view_only = allowed_input_view_only;
        allowed_input_normal = new_normal;
        allowed_input_view_only = new_view_only;
    }
    free(old_normal);
    free(old_view_only);

    if (!screen) return;
    rfbClientIteratorPtr it = rfbGetClientIterator(screen);
    while (rfbClientPtr cl = rfbClientIteratorNext(it)) {
        auto *cd = static_cast<ClientData *>(cl->clientData);
        // Pinned letters stay; a client whose login is not settled yet gets
        // its letters when it reaches the normal state.
        if (!cd || cd->input[0] == '=' || cd->login_viewonly == -1) continue;
        if (cd->login_viewonly == 1) {
            // The viewer's thread reads the library's flag as it handles
            // the viewer's messages: the letters go in first, and the flag
            // is stored so that a thread that sees it cleared sees them.
            if (*allowed_input_view_only) {
                set_input_letters(cd, allowed_input_view_only);
                // its events must reach the hooks
                __atomic_store_n(&cl->viewOnly, FALSE, __ATOMIC_RELEASE);
            } else {
                __atomic_store_n(&cl->viewOnly, TRUE, __ATOMIC_RELEASE);
            }
        } else {
            set_input_letters(cd, allowed_input_normal);
        }
    }
    rfbReleaseClientIterator(it);
}

int track_mod_state(rfbKeySym keysym, rfbBool down, rfbBool set) {
    if (keysym == 0) {
        int n = 0;
        for (unsigned char d : isdown) n += d ? 1 : 0;
        return n;
    }
    for (int k = 0; k < 13; k++) {
        if (simple_mods[k] != keysym) continue;
        if (set) {
            isdown[k] = down ? 1 : 0;
            return 1;
        }
        return isdown[k] ? 1 : 0;
    }
    return set ? 0 : -1;
}

int skip_cr_when_scaling(const char *mode) {
    (void)mode;   // scroll and window moves are judged alike
    if (!scaling) return 0;
    if (!scaling_copyrect) return 1;
    int latency = 0, netrate = 0;
    if (link_rate(&latency, &netrate) == LR_DIALUP) return 1;
    return netrate < 25 ? 1 : 0;
}
