// The tile grid and the polling images.
#pragma once

#include "framebuffer/framebuffer.h"

void free_tiles();
// Stripes a whole-screen read is split into so that one stripe fits
// max_bytes: the smallest product of the height's prime factors (smallest
// first, up to 101) that fits; 0 when none does.
int choose_fs_factor(int width, int height, int bits_per_pixel, long max_bytes);
void set_fs_factor(long max_bytes);
// The size limit of one polling image for the named operating system.
long polling_image_limit(const char *sysname);
int shm_create(ShmSegmentRecord *shm, XImage **ximg_ptr, int w, int h, const char *name);
void shm_delete(ShmSegmentRecord *shm);
void shm_clean(ShmSegmentRecord *shm, XImage *xim);
void save_hint(int x, int y, int w, int h, int i);

// The polling pass's helpers that other parts call.
void nap_check(int tile_count);
void ping_clients(int n);
const char *get_load();
