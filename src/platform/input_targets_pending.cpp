// Neutral input targets for the backends that are not in this tree yet: each
// takes the event and does nothing with it.
#include "platform/platform.h"

void v4l_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void v4l_pointer_command(int, int, int, rfbClientPtr) {}
void console_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void console_pointer_command(int, int, int, rfbClientPtr) {}
void uinput_key_command(rfbBool, rfbKeySym, rfbClientPtr) {}
void uinput_pointer_command(int, int, int, rfbClientPtr) {}
void parse_uinput_str(char *) {}
int initialize_uinput() { return 0; }
void vnc_reflect_send_key(int, int) {}
void vnc_reflect_send_pointer(int, int, int) {}
