// -8to24, power management, bell and screen-size watch entry points.
#pragma once

#include <rfb/rfb.h>

// The -8to24 check of screen creation: 1 when it stays on (the served
// format then becomes 32 bits, depth 24), 0 when refused or off.
int gate_8to24(bool raw_source, int display_depth, int bits_per_pixel, int *fb_bpp, int *fb_depth);
void bpp8to24(int x1, int y1, int x2, int y2);
void mark_8bpp(int type);
void check_for_multivis();
void do_8bpp_region(int index, sraRegionPtr region);

void set_dpms_mode(const char *mode);
void initialize_watch_bell();
void check_bell_event();
void initialize_xrandr();
int known_xrandr_mode(const char *s);
int check_xrandr_event(const char *type);
