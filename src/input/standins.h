// Services that other parts of the program provide (the allowed-input rules,
// the network helpers, the per-client record, the remote-control buffer and
// the Mac and mirror clipboard doors), declared here with simple stand-ins
// in standins.cpp so that the viewer-message hooks and the backends build
// and run before those parts are in place. Removed once they are.
#pragma once

#include <netinet/in.h>
#include <ctime>
#include <rfb/rfb.h>

// Which kinds of input a viewer may send: K, M, B, C, F.
struct AllowedInput {
    int keystroke = 0;
    int motion = 0;
    int button = 0;
    int clipboard = 0;
    int files = 0;
};

void get_allowed_input(rfbClientPtr client, AllowedInput *input);

// An IPv4 listening socket on port and interface (0 = any), -1 on failure.
int listen_tcp(int port, in_addr_t iface, int try6);
// A library client on a connected socket; start it under -threads.
rfbClientPtr create_new_client(int sock, int start_thread);

// Set while the framebuffer is rebuilt under -threads: input is dropped.
inline int threads_drop_input = 0;
// A remote-control request handed from a viewer thread to the main loop.
inline char tavelo_remote_str[65537] = "";
// The Linux text console opened by -pipeinput CONSOLE and its path.
inline int pipeinput_cons_fd = -1;
inline char *pipeinput_cons_dev = nullptr;

void macosx_set_sel(char *str, int len);
void vnc_reflect_send_cuttext(char *str, int len);
// When the last key was delivered, whole seconds.
inline time_t last_keyboard_input = 0;
// Held modifier keys: keysym 0 asks how many are down.
int track_mod_state(rfbKeySym keysym, rfbBool down, rfbBool set);
