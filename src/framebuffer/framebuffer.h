// Public surface of the framebuffer and screen polling subsystem.
#pragma once

#include "framebuffer/settings.h"

// The image record in which every screen read arrives (X11 layout).
struct XImage {
    int width = 0, height = 0;
    int xoffset = 0;
    int format = 0;
    char *data = nullptr;
    int byte_order = 0;
    int bitmap_unit = 0;
    int bitmap_bit_order = 0;
    int bitmap_pad = 0;
    int depth = 0;
    int bytes_per_line = 0;
    int bits_per_pixel = 0;
    unsigned long red_mask = 0, green_mask = 0, blue_mask = 0;
};

XImage *initialize_xdisplay_fb();
void initialize_screen(int *argc, char **argv, XImage *fb);
int scan_for_updates(int count_only);
int copy_screen();
void nap_sleep(int ms, int split);
void mark_rect_as_modified(int x1, int y1, int x2, int y2, int force);
int shm_clean_all(int fast);   // frees the polling images; returns the last tile row released
void check_padded_fb();
void check_fixscreen();
void check_xdamage_state();
void clear_xdamage_mark_region(sraRegionPtr markregion, int flush);
void set_xdamage_mark(int x, int y, int w, int h);
void eat_viewonly_input(int max_eat, int keep);
void fb_update_sent(int *count);
void check_pm();
void copy_snap();
void initialize_tiles();
void initialize_polling_images();
void initialize_blackouts_and_xinerama();
void solid_bg(int restore);
