// Console capture: opening the main display, choosing between the OpenGL
// read-back and the display's memory, the geometry the raw framebuffer
// reader asks for, the screen-refresh callback, and the console's own
// event-loop turn with its size and depth watch.
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <rfb/rfb.h>

#include "connections/settings.h"
#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "platform/macosx.h"
#include "platform/macosx_platform.h"

namespace {

// Opens the main display once and gets its pixels in one of two ways: an OpenGL full-screen
// context that copies rectangles on request, or the display's own memory, whose address is handed
// out. macosxCG_init tries OpenGL first and falls back to the memory, and the geometry getters
// pick their source by macosx_read_opengl and an environment switch. Changed areas arrive through
// the refresh callback, which macosxCG_event_loop registers while viewers are connected. A nonzero
// displayID marks the display as open, so macosxCG_fini has to clear it before another init can do
// its work.
CGDirectDisplayID displayID = 0;
CGLContextObj glContextObj = nullptr;
int macosx_opengl_width = 0, macosx_opengl_height = 0, macosx_opengl_bpp = 0;
// Nonzero while the refresh callback is registered. It is read and written under callback_mutex,
// so a repeated on or off does not register or unregister twice.
int callback_set = 0;
// A viewer's thread (-threads) unregisters as the last viewer leaves while
// the main loop may register or unregister in its event turn.
std::mutex callback_mutex;
// The depth seen by the last event-loop turn; -1 until the first turn records one, so that turn
// does not count as a change.
int nbpp_save = -1;
// The display's size when the capture was set up. The size watch compares
// the display with it rather than with the served size: a console given its
// own geometry ("console@WxHxB") serves a size the display does not have,
// and would otherwise be rebuilt at every turn.
int display_w_at_init = 0, display_h_at_init = 0;

// One row for the flip, grown on demand and never shrunk.
std::vector<unsigned char> flip_row;

// Read-back log lines: errors and (with TAVELO_DEBUG_OPENGL) info lines.
int gl_err_lines = 0, gl_info_lines = 0, pr_max = 100, pr = -1;

// Presence alone turns a switch on, so a variable set to "0" still counts.
// TAVELO_MACOSX_NO_DEPRECATED turns on both.
void read_environment_switches() {
    const bool all = getenv("TAVELO_MACOSX_NO_DEPRECATED") != nullptr;
    tavelo_macosx_no_deprecated_localevents =
        all || getenv("TAVELO_MACOSX_NO_DEPRECATED_LOCALEVENTS") != nullptr;
    tavelo_macosx_no_deprecated_framebuffer =
        all || getenv("TAVELO_MACOSX_NO_DEPRECATED_FRAMEBUFFER") != nullptr;
}

// Reads the context that is current on the calling thread, so the size getters built on it need
// macosx_opengl_init to have succeeded. GL stores x, y, width, height, hence index 2 for the width
// and 3 for the height.
int viewport(int which) {
    GLint vp[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, vp);
    return vp[which];
}

}  // namespace

// Formats twice: the first pass only measures, the second fills a buffer of exactly that size plus
// the terminator, so long lines are not cut. The first pass uses up its argument list, which is
// why a copy is taken beforehand.
void macosx_log(const char *fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) vsnprintf(buf.data(), buf.size(), fmt, again);
    va_end(again);
    // The finished text goes through "%s", so a percent sign in a file name, say, is not read as a
    // format again.
    rfbLog("%s", buf.data());
}

// ---- OpenGL read-back -------------------------------------------------------------------

int macosx_opengl_get_width() { return viewport(2); }
int macosx_opengl_get_height() { return viewport(3); }
// Depth, sample size and sample count are fixed because they describe the pixels glReadPixels is
// asked for, not the mode the display is in.
int macosx_opengl_get_bpp() { return 32; }
int macosx_opengl_get_bps() { return 8; }
int macosx_opengl_get_spp() { return 3; }

// Each failure returns with macosx_read_opengl untouched, and macosxCG_init takes that as the sign
// to fall back to the display's memory.
void macosx_opengl_init() {
    if (macosx_no_opengl) return;
    CGLPixelFormatAttribute attrs[] = {
        kCGLPFAFullScreen, kCGLPFADisplayMask,
        static_cast<CGLPixelFormatAttribute>(CGDisplayIDToOpenGLDisplayMask(displayID)), 0};
    CGLPixelFormatObj pix = nullptr;
    GLint npix = 0;
    CGLChoosePixelFormat(attrs, &pix, &npix);
    if (!pix) {
        macosx_log("macosx_opengl_init: CGLChoosePixelFormat failed. Not using OpenGL.\n");
        return;
    }
    CGLContextObj ctx = nullptr;
    CGLCreateContext(pix, nullptr, &ctx);
    CGLDestroyPixelFormat(pix);
    if (!ctx) {
        macosx_log("macosx_opengl_init: CGLCreateContext failed. Not using OpenGL.\n");
        return;
    }
    glContextObj = ctx;
    CGLSetCurrentContext(ctx);
    CGLSetFullScreen(ctx);
    // The viewport is read after the context has gone full screen and is current, so it gives the
    // size of the whole display. The height is kept because macosx_copy_opengl needs it to turn
    // rows upside down.
    macosx_opengl_width = macosx_opengl_get_width();
    macosx_opengl_height = macosx_opengl_get_height();
    macosx_opengl_bpp = 32;
    glFinish();
    // Rows are packed without gaps: a row length of 0 means the width of the rectangle read, and
    // four-byte pixels already meet the alignment of 4. macosx_flip_rows depends on this layout.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    macosx_log("macosx_opengl_init: Using OpenGL for screen capture.\n");
    // Set last, once the context is ready, since this flag switches the getters and
    // macosxCG_get_fb_addr over to OpenGL.
    macosx_read_opengl = 1;
}

void macosx_opengl_fini() {
    // Without an OpenGL capture there is no context to take down, so a second call does nothing.
    if (!macosx_read_opengl) return;
    CGLSetCurrentContext(nullptr);
    CGLClearDrawable(glContextObj);
    CGLDestroyContext(glContextObj);
    glContextObj = nullptr;
    macosx_read_opengl = 0;
}

// Swaps row i with row h-1-i: the read-back gives the rectangle bottom
// row first, the framebuffer wants it top row first.
void macosx_flip_rows(unsigned char *dest, int w, int h, int bpp) {
    // A single row is its own mirror image, and zero rows leave nothing to swap.
    if (h < 2) return;
    // Bytes per row with no padding: 100 pixels at 32 bits give 400. The scratch row is shared
    // without a lock, so calls must not overlap.
    const size_t row = static_cast<size_t>(w) * bpp / 8;
    if (flip_row.size() < row) flip_row.assign(row + 128, 0);
    // Stops at the middle: with h = 5 rows 0 and 4, then 1 and 3 are swapped and row 2 stays; with
    // h = 4 the pairs are 0 and 3, then 1 and 2.
    for (int i = 0; i < h - 1 - i; i++) {
        unsigned char *a = dest + i * row, *b = dest + static_cast<size_t>(h - 1 - i) * row;
        memcpy(flip_row.data(), a, row);
        memcpy(a, b, row);
        memcpy(b, flip_row.data(), row);
    }
}

int macosx_copy_opengl(char *dest, int x, int y, unsigned int w, unsigned int h) {
    CGLSetCurrentContext(glContextObj);
    // Reading the error also clears it, so one left behind by earlier GL calls is not blamed on
    // this read.
    const GLenum before = glGetError();
    // GL counts rows from the bottom, callers from the top. On a display 900 high, y = 100 with h
    // = 50 starts at 900 - 100 - 50 = 750. The format yields 0xAARRGGBB values in host byte order,
    // matching the ff0000/ff00/ff masks the console guess writes for 8-bit samples.
    glReadPixels(x, macosx_opengl_height - y - static_cast<int>(h), static_cast<GLsizei>(w),
                 static_cast<GLsizei>(h), GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, dest);
    const GLenum after = glGetError();
    if (after != GL_NO_ERROR) {
        if (gl_err_lines < pr_max) {
            gl_err_lines++;
            macosx_log("macosx_copy_opengl: %05d ERR:  err_before: 0x%x -> err_after: 0x%x "
                       "dest: %p geom: %dx%d+%d+%d\n",
                       gl_err_lines, before, after, dest, w, h, x, y);
        }
        // The destination holds nothing new: flipping and serving it would
        // put stale pixels on the viewers' screens.
        return 0;
    }
    if (gl_info_lines < pr_max) {
        // The variable is looked up on the first successful read only. A value above 10 also
        // becomes the line limit, for errors too: 500 allows 500 lines, while 5 keeps the limit of
        // 100.
        if (pr < 0) {
            const char *d = getenv("TAVELO_DEBUG_OPENGL");
            pr = d != nullptr;
            if (d && atoi(d) > 10) pr_max = atoi(d);
        }
        if (pr) {
            macosx_log("macosx_copy_opengl: %05d info: err_before: 0x%x -> err_after: 0x%x "
                       "dest: %p geom: %dx%d+%d+%d\n",
                       gl_info_lines, before, after, dest, w, h, x, y);
        }
        // Counted even when nothing is printed, so after pr_max reads the whole block is skipped.
        gl_info_lines++;
    }
    macosx_flip_rows(reinterpret_cast<unsigned char *>(dest), static_cast<int>(w),
                     static_cast<int>(h), macosx_opengl_bpp);
    return 1;
}

// ---- the display --------------------------------------------------------------------------

void *macosxCG_get_fb_addr() {
    // With OpenGL in use a null answer is the normal one, and pixels then come from
    // macosx_copy_opengl. During init, after OpenGL has failed, null ends the program.
    if (tavelo_macosx_no_deprecated_framebuffer) {
        macosx_log("CGDisplayBaseAddress disabled by env. var\n");
        return nullptr;
    }
    if (macosx_no_rawfb) {
        macosx_log("CGDisplayBaseAddress disabled by user.\n");
        return nullptr;
    }
    if (macosx_read_opengl) {
        macosx_log("CGDisplayBaseAddress disabled by OpenGL.\n");
        return nullptr;
    }
    return CGDisplayBaseAddress(displayID);
}

void macosxCG_init() {
    read_environment_switches();
    // The environment is read again on every call, but the rest runs once until macosxCG_fini
    // resets displayID. That lets macosx_get_fb_addr call this freely.
    if (displayID != 0) return;
    macosx_log("macosxCG_init: initializing display.\n");
    displayID = CGMainDisplayID();
    if (displayID == 0) {
        macosx_log("macosxCG_init: could not get kCGDirectMainDisplay / CGMainDisplayID() display.\n");
        exit(1);
    }
    if (tavelo_macosx_no_deprecated_localevents) {
        macosx_log("NO_DEPRECATED_LOCALEVENTS: not calling CGSetLocalEventsSuppressionInterval()\n");
        macosx_log("NO_DEPRECATED_LOCALEVENTS: not calling CGSetLocalEventsFilterDuringSupressionState()\n");
    } else {
        // An interval of 0 and filters that permit local mouse, keyboard and system events keep
        // the person at the console able to work while posted events come in.
        CGSetLocalEventsSuppressionInterval(0.0);
        const uint32_t all = kCGEventFilterMaskPermitLocalMouseEvents |
                             kCGEventFilterMaskPermitLocalKeyboardEvents |
                             kCGEventFilterMaskPermitSystemDefinedEvents;
        CGSetLocalEventsFilterDuringSuppressionState(all, kCGEventSuppressionStateSuppressionInterval);
        CGSetLocalEventsFilterDuringSuppressionState(all, kCGEventSuppressionStateRemoteMouseDrag);
    }
    macosx_opengl_init();
    if (!macosx_read_opengl) {
        if (!macosxCG_get_fb_addr()) {
            macosx_log("macosxCG_init: could not get raw framebuffer address / CGDisplayBaseAddress().\n");
            exit(1);
        }
        macosx_read_rawfb = 1;
        macosx_log("macosxCG_init: using raw framebuffer address for screen capture.\n");
    }
    // Taken after the OpenGL setup, because with the framebuffer switch set these sizes come from
    // the viewport of its context.
    display_w_at_init = macosxCG_CGDisplayPixelsWide();
    display_h_at_init = macosxCG_CGDisplayPixelsHigh();
    macosxCGP_init_dimming();
    if (macosx_noscreensaver) macosxCGP_screensaver_timer_on();
    macosxGCS_initpb();
}

void macosxCG_fini() {
    macosxCGP_dim_shutdown();
    if (macosx_noscreensaver) macosxCGP_screensaver_timer_off();
    // The callback goes before the capture it reports on is taken down.
    macosxCG_refresh_callback_off();
    macosx_opengl_fini();
    macosx_read_rawfb = 0;
    displayID = 0;
}

void *macosx_get_fb_addr() {
    macosxCG_init();
    return macosxCG_get_fb_addr();
}

int macosxCG_CGDisplayPixelsWide() {
    // Only the environment switch diverts this to the viewport. In plain OpenGL mode the display
    // itself is still asked, which lets the size watch notice a new mode.
    if (tavelo_macosx_no_deprecated_framebuffer) return macosx_opengl_get_width();
    return static_cast<int>(CGDisplayPixelsWide(displayID));
}

int macosxCG_CGDisplayPixelsHigh() {
    if (tavelo_macosx_no_deprecated_framebuffer) return macosx_opengl_get_height();
    return static_cast<int>(CGDisplayPixelsHigh(displayID));
}

int macosxCG_CGDisplayBitsPerPixel() {
    if (tavelo_macosx_no_deprecated_framebuffer) return macosx_opengl_get_bpp();
    return static_cast<int>(CGDisplayBitsPerPixel(displayID));
}

int macosxCG_CGDisplayBitsPerSample() {
    if (tavelo_macosx_no_deprecated_framebuffer || macosx_read_opengl) return macosx_opengl_get_bps();
    return static_cast<int>(CGDisplayBitsPerSample(displayID));
}

int macosxCG_CGDisplaySamplesPerPixel() {
    if (tavelo_macosx_no_deprecated_framebuffer || macosx_read_opengl) return macosx_opengl_get_spp();
    return static_cast<int>(CGDisplaySamplesPerPixel(displayID));
}

int macosxCG_CGDisplayBytesPerRow() {
    // Read-back rows carry no padding, so 1440 pixels make 1440 * 32 / 8 = 5760 bytes. Display
    // memory may pad its rows, so there the display's own figure is used.
    if (tavelo_macosx_no_deprecated_framebuffer || macosx_read_opengl)
        return macosx_opengl_get_width() * macosx_opengl_get_bpp() / 8;
    return static_cast<int>(CGDisplayBytesPerRow(displayID));
}

// ---- refresh callback and the event-loop turn ---------------------------------------------

void macosxCG_callback(uint32_t count, const CGRect *rects, void *) {
    // Hands each changed rectangle, cut to whole pixels, to the same damage collector the rest of
    // the program reads.
    for (uint32_t i = 0; i < count; i++) {
        collect_non_X_xdamage(static_cast<int>(rects[i].origin.x), static_cast<int>(rects[i].origin.y),
                              static_cast<int>(rects[i].size.width),
                              static_cast<int>(rects[i].size.height), 1);
    }
}

void macosxCG_refresh_callback_on() {
    if (nofb) return;
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (!callback_set) {
        macosx_log("macosxCG_refresh_callback: register\n");
        CGRegisterScreenRefreshCallback(macosxCG_callback, nullptr);
    }
    callback_set = 1;
}

void macosxCG_refresh_callback_off() {
    // nofb is not tested here, so a callback registered earlier can be removed whatever nofb says
    // now.
    std::lock_guard<std::mutex> lock(callback_mutex);
    if (callback_set) {
        macosx_log("macosxCG_refresh_callback: unregister\n");
        CGUnregisterScreenRefreshCallback(macosxCG_callback, nullptr);
    }
    callback_set = 0;
}

void macosxCG_event_loop() {
    // Comes before the nofb test so that the pasteboard is still polled when no framebuffer is
    // served.
    macosxGCS_poll_pb();
    if (nofb) return;
    // Gives the system's event loop up to a thirtieth of a second, about 33 ms, to deliver what is
    // pending.
    RunCurrentEventLoop(kEventDurationSecond / 30);
    if (client_count > 0)
        macosxCG_refresh_callback_on();
    else
        macosxCG_refresh_callback_off();

    const int nbpp = macosxCG_CGDisplayBitsPerPixel();
    if (nbpp_save < 0) nbpp_save = nbpp;
    if (nbpp > 0 && nbpp != nbpp_save) {
        // Stored before the rebuild, so a change from 32 to 16 bits triggers one rebuild, not one
        // per turn. A depth of 0 is not taken as a change. The size is left for the next turn.
        nbpp_save = nbpp;
        if (macosx_resize) do_new_fb(1);
        return;
    }
    int width = macosxCG_CGDisplayPixelsWide();
    int height = macosxCG_CGDisplayPixelsHigh();
    if (width != display_w_at_init || height != display_h_at_init) {
        if (macosx_wait_for_switch) {
            int pass = 0;
            // A size below 1 is taken to mean that another user's session has the screen. This
            // blocks the calling loop in one-second steps, logging on the first pass and then
            // every 120th.
            while (width < 1 || height < 1) {
                if (pass++ % 120 == 0) macosx_log("waiting for user to switch back..\n");
                sleep(1);
                width = macosxCG_CGDisplayPixelsWide();
                height = macosxCG_CGDisplayPixelsHigh();
            }
            // Half a second for the display to settle before its size is read again; if it is back
            // to the size at init, the framebuffer is kept.
            usleep_select(500 * 1000);
            width = macosxCG_CGDisplayPixelsWide();
            height = macosxCG_CGDisplayPixelsHigh();
            if (width == display_w_at_init && height == display_h_at_init) {
                macosx_log("we're back...\n");
                return;
            }
        }
        if (macosx_resize) do_new_fb(1);
    }
    if (nbpp > 0) nbpp_save = nbpp;
}

void macosx_event_loop() { macosxCG_event_loop(); }
