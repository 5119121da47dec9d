// Simple stand-ins for the services declared in standins.h.
#include "input/standins.h"

#include <cctype>
#include <cstring>
#include <string>

#include "core/settings.h"
#include "framebuffer/settings.h"
#include "input/settings.h"

namespace {

// The -input letters for a viewer: "NORMAL[,VIEWONLY]", defaults KMBCF and none.
std::string letters_for(bool view_only_client) {
    if (!allowed_input_str) return view_only_client ? "" : "KMBCF";
    std::string s = allowed_input_str;
    size_t comma = s.find(',');
    // With "KM,B" a view-only viewer gets "B"; without a comma it gets no letters at all.
    if (view_only_client) return comma == std::string::npos ? "" : s.substr(comma + 1);
    // Without a comma, find gave npos and substr returns the whole string.
    return s.substr(0, comma);
}

}  // namespace

void get_allowed_input(rfbClientPtr client, AllowedInput *input) {
    *input = AllowedInput{};
    if (!client) {
        *input = AllowedInput{1, 1, 1, 1, 1};
        return;
    }
    for (char ch : letters_for(client->viewOnly)) {
        // Letters count in either case, and others are ignored. The cast keeps a negative char out
        // of toupper, where it would be undefined.
        switch (toupper(static_cast<unsigned char>(ch))) {
        case 'K': input->keystroke = 1; break;
        case 'M': input->motion = 1; break;
        case 'B': input->button = 1; break;
        case 'C': input->clipboard = 1; break;
        case 'F': input->files = 1; break;
        default: break;
        }
    }
}

// iface is in network byte order, as in htonl(INADDR_LOOPBACK); the third argument is ignored.
int listen_tcp(int port, in_addr_t iface, int) {
    if (port <= 0 || port > 65535) return -1;
    return rfbListenOnTCPPort(port, iface);
}

rfbClientPtr create_new_client(int sock, int start_thread) {
    if (!screen) return nullptr;
    rfbClientPtr cl = rfbNewClient(screen, sock);
    if (cl && use_threads) {
        cl->onHold = FALSE;
        // With start_thread 0 the caller starts the client itself, as helper_login_window does
        // once its password check is in place.
        if (start_thread) rfbStartOnHoldClient(cl);
    }
    return cl;
}

void macosx_set_sel(char *, int) {}
void vnc_reflect_send_cuttext(char *, int) {}
// Reports no modifier as held, whatever keys went down before.
int track_mod_state(rfbKeySym, rfbBool, rfbBool) { return 0; }
