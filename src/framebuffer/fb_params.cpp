// Minimal form: the modes keep every setting as it is until the groups
// they switch off are built.
#include "framebuffer/fb_params.h"

void set_nofb_params(int restore) { (void)restore; }
void set_raw_fb_params(int restore) { (void)restore; }
