// The Mac OS X console backend: capture, console guess and cursor position,
// and the pasteboard and power services the capture calls.
#pragma once

#include "platform/settings.h"

// capture
void macosxCG_init();
void macosxCG_fini();
void *macosx_get_fb_addr();
void *macosxCG_get_fb_addr();
// Reads a screen rectangle top row first, rows w pixels apart; 0 when the
// read failed, and then the destination is left as it was.
int macosx_copy_opengl(char *dest, int x, int y, unsigned int w, unsigned int h);
void macosx_flip_rows(unsigned char *dest, int w, int h, int bpp);
void macosx_opengl_init();
void macosx_opengl_fini();
int macosx_opengl_get_width();
int macosx_opengl_get_height();
int macosx_opengl_get_bpp();
int macosx_opengl_get_bps();
int macosx_opengl_get_spp();
int macosxCG_CGDisplayPixelsWide();
int macosxCG_CGDisplayPixelsHigh();
int macosxCG_CGDisplayBitsPerPixel();
int macosxCG_CGDisplayBitsPerSample();
int macosxCG_CGDisplaySamplesPerPixel();
int macosxCG_CGDisplayBytesPerRow();
void macosx_event_loop();
void macosxCG_event_loop();
void macosxCG_refresh_callback_on();
void macosxCG_refresh_callback_off();
void macosx_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// console guess and cursor position
char *console_guess(char *str, int *fd);
char *macosx_console_guess(char *str, int *fd);
int macosx_get_cursor_pos(int *x, int *y);
int macosxCG_get_cursor_pos(int *x, int *y);
int macosx_get_cursor();
int macosxCG_get_cursor();

// pasteboard and power
void macosxGCS_initpb();
void macosxGCS_poll_pb();
int macosxCGP_init_dimming();
int macosxCGP_undim();
int macosxCGP_dim_shutdown();
void macosxCGP_screensaver_timer_on();
void macosxCGP_screensaver_timer_off();
