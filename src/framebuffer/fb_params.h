// Switching groups of settings off for the no-framebuffer and raw-framebuffer
// modes, and back on.
#pragma once

void set_nofb_params(int restore);
void set_raw_fb_params(int restore);
