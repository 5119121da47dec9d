// Input targets and event checks of the other backends.
#include "platform/platform.h"

void vnc_reflect_process_client() {}
int rawfb_vnc_reflect_init_client() { return 0; }
