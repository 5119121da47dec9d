// Creation of the LibVNCServer screen and its framebuffer.
#include <cstdlib>
#include <cstring>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"

namespace {

// Until the capture sources are in place the server shows a generated test
// picture: colour bars over a grey ramp, so a viewer can tell it is live.
void paint_test_picture(char *fb, int w, int h) {
    static const unsigned bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                    0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    auto *px = reinterpret_cast<unsigned *>(fb);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            unsigned v;
            if (y < h * 2 / 3) {
                v = bars[x * 8 / w];
            } else {
                unsigned g = static_cast<unsigned>(x * 255 / (w > 1 ? w - 1 : 1));
                v = g | g << 8 | g << 16;
            }
            // red in the low byte, as the screen's pixel format says
            px[y * w + x] = (v >> 16 & 0xff) | (v & 0xff00) | (v & 0xff) << 16;
        }
    }
}

}  // namespace

XImage *initialize_xdisplay_fb() {
    static XImage fb;
    fb.width = 640;
    fb.height = 480;
    fb.depth = 24;
    fb.bits_per_pixel = 32;
    fb.bytes_per_line = fb.width * 4;
    fb.red_mask = 0xff0000;
    fb.green_mask = 0x00ff00;
    fb.blue_mask = 0x0000ff;
    fb.data = static_cast<char *>(calloc(static_cast<size_t>(fb.bytes_per_line) * fb.height, 1));
    paint_test_picture(fb.data, fb.width, fb.height);
    return &fb;
}

void initialize_screen(int *argc, char **argv, XImage *fb) {
    wdpy_x = dpy_x = fb->width;
    wdpy_y = dpy_y = fb->height;
    bpp = fb->bits_per_pixel;
    depth = fb->depth;
    bool v6_port_given = false;
    for (int k = 1; k < *argc; k++) v6_port_given |= !strcmp(argv[k], "-rfbportv6");
    screen = rfbGetScreen(argc, argv, dpy_x, dpy_y, 8, 3, bpp / 8);
    if (!screen) {
        rfbLogEnable(1);
        rfbLog("initialize_screen: error creating rfbScreen.\n");
        clean_up_exit(1);
    }
    main_fb = rfb_fb = fb->data;
    screen->frameBuffer = rfb_fb;
    screen->alwaysShared = shared ? TRUE : FALSE;
    // IPv6 listening is ours to arrange; the library's own listener would
    // otherwise take port 5900 on every interface whatever -rfbport says.
    if (!v6_port_given) screen->ipv6port = 0;
    rfbInitServer(screen);
}
