// Input targets and event checks of the other backends.
#include "platform/platform.h"

void vnc_reflect_process_client() {}
int rawfb_vnc_reflect_init_client() { return 0; }

// No VNC server is mirrored in this build: clipboard text has nowhere to go.
void vnc_reflect_send_cuttext(char *, int) {}
void vnc_reflect_send_key(int, int) {}
void vnc_reflect_send_pointer(int, int, int) {}
