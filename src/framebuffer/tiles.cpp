// The tile grid, the per-tile arrays of a polling pass and the images into
// which display pixels are read before they are compared with main_fb.
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "framebuffer/framebuffer.h"
#include "framebuffer/polling_engine.h"
#include "framebuffer/tiles.h"

namespace {

// Lays a grid of tiles over the served source area and allocates the arrays and images that a
// polling pass works with. initialize_tiles comes first, as initialize_polling_images fills the
// tile_row arrays it makes and then picks the stripe height of whole-screen reads. The images live
// in ordinary heap memory: shm_create makes them and shm_clean_all gives them up. That release has
// to come before free_tiles, which initialize_tiles also calls, or the last pointers to the
// tile_row images are lost.
constexpr int kZPixmap = 2;
constexpr int kLSBFirst = 0, kMSBFirst = 1;

// Asks for at least one element, because calloc may return null for a size of zero.
template <typename T>
T *zeroed(int n) {
    return static_cast<T *>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
}

// Clearing the pointer makes a second release harmless, so free_tiles can run when nothing is
// allocated.
template <typename T>
void release(T *&p) {
    free(p);
    p = nullptr;
}

void report_image_failure(const char *fmt, const char *name) {
    rfbErr(fmt, name);
    if (quiet) fprintf(stderr, fmt, name);
}

// The segment record and image of every polling image, in release order.
struct NamedImage {
    ShmSegmentRecord *shm;
    XImage **image;
};
const NamedImage kWholeImages[] = {
    {&scanline_shm, &scanline},
    {&fullscreen_shm, &fullscreen},
    {&snaprect_shm, &snaprect},
};

}  // namespace

void initialize_tiles() {
    free_tiles();
    // Rounds up so that a partial tile at the edge is counted: a width of 1000 with 32-pixel tiles
    // gives 999 / 32 + 1 = 32, the last one 8 pixels wide.
    ntiles_x = (dpy_x - 1) / tile_x + 1;
    ntiles_y = (dpy_y - 1) / tile_y + 1;
    ntiles = ntiles_x * ntiles_y;

    tile_has_diff = zeroed<unsigned char>(ntiles);
    tile_has_xdamage_diff = zeroed<unsigned char>(ntiles);
    tile_row_has_xdamage_diff = zeroed<unsigned char>(ntiles_y);
    tile_tried = zeroed<unsigned char>(ntiles);
    tile_copied = zeroed<unsigned char>(ntiles);
    tile_blackout = zeroed<TileBlackoutEntry>(ntiles);
    tile_region = zeroed<TileChangeBox>(ntiles);
    hint_list = zeroed<UpdateHint>(ntiles);
    // The index is the length of a run in tiles, from 1 to ntiles_x, so slot 0 stays unused and
    // one more is needed.
    tile_row = zeroed<XImage *>(ntiles_x + 1);
    tile_row_shm = zeroed<ShmSegmentRecord>(ntiles_x + 1);
}

void free_tiles() {
    release(tile_has_diff);
    release(tile_has_xdamage_diff);
    release(tile_row_has_xdamage_diff);
    release(tile_tried);
    release(tile_copied);
    release(tile_blackout);
    release(tile_region);
    release(hint_list);
    release(tile_row);
    release(tile_row_shm);
}

// Finds into how many equal stripes the screen must be cut for one stripe to fit in max_bytes. The
// factor is built from divisors of the height, so no rows are left over. For 1920x1080 at 32 bits
// and a limit of 1048576, a row is 7680 bytes and the factor grows 2, 4, 8, where 135 rows take
// 1036800 bytes. A result of 0 means that no such cut was found.
int choose_fs_factor(int width, int height, int bits_per_pixel, long max_bytes) {
    const long row = static_cast<long>(bits_per_pixel / 8) * width;
    if (static_cast<long>(height) * row <= max_bytes) return 1;
    int factor = 1, rest = height;
    for (int d = 2; d <= 101; d++) {
        while (rest > 0 && rest % d == 0) {
            factor *= d;
            rest /= d;
            if (row * (height / factor) <= max_bytes) return factor;
        }
    }
    return 0;
}

void set_fs_factor(long max_bytes) { fs_factor = choose_fs_factor(dpy_x, dpy_y, bpp, max_bytes); }

// Returns 1 on success, which under nofb comes with a null image, so a caller cannot take the
// result as proof that pixels exist.
int shm_create(ShmSegmentRecord *shm, XImage **ximg_ptr, int w, int h, const char *name) {
    static bool told_byte_order = false;
    shm->shmid = -1;
    shm->shmaddr = -1;
    *ximg_ptr = nullptr;
    if (nofb) return 1;

    MutexLock lock(x11Mutex);
    // Rows are as long as the source's pixels make them: masks with fewer
    // bits than the pixel (a 32-bit source using 12 of them) give a smaller
    // depth, and sizing from it would leave the reads running past the rows.
    const int Bpp = bpp >= 8 ? bpp / 8 : 1;
    XImage *xim = XCreateImage_wr(nullptr, nullptr, static_cast<unsigned>(depth), kZPixmap, 0,
                                  nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32,
                                  w * Bpp);
    if (!xim) {
        report_image_failure("XCreateImage(%s) failed.\n", name);
        return 0;
    }
    // Kept in step with the row length passed above, which comes from bpp and not from depth.
    xim->bits_per_pixel = Bpp * 8;
    xim->data = static_cast<char *>(malloc(static_cast<size_t>(xim->bytes_per_line) * h));
    if (!xim->data) {
        free(xim);
        report_image_failure("XCreateImage(%s) data malloc failed.\n", name);
        return 0;
    }
    // Only the order recorded in the image changes here; no pixel is touched.
    if (flip_byte_order) {
        const bool was_msb = xim->byte_order == kMSBFirst;
        xim->byte_order = xim->bitmap_bit_order = was_msb ? kLSBFirst : kMSBFirst;
        if (!told_byte_order && !quiet)
            rfbLog("Changing XImage byte order to %s\n", was_msb ? "LSBFirst" : "MSBFirst");
        told_byte_order = true;
    }
    *ximg_ptr = xim;
    return 1;
}

void shm_delete(ShmSegmentRecord *) {}

// Frees the pixels alone, and only where bitmap_unit is -1; the image record is left to the
// caller.
void shm_clean(ShmSegmentRecord *, XImage *xim) {
    if (!xim) return;
    MutexLock lock(x11Mutex);
    if (xim->bitmap_unit == -1) {
        free(xim->data);
        xim->data = nullptr;
    }
}

// Returns the index of the last tile_row slot visited, or 0 for none. With fast set only
// shm_delete is called, which does nothing, so images and pointers stay as they are.
int shm_clean_all(int fast) {
    int last = 0;
    auto release_image = [fast](ShmSegmentRecord *shm, XImage **img) {
        if (fast) {
            shm_delete(shm);
            return;
        }
        shm_clean(shm, *img);
        // The record itself is ours as well; leaving it would leak one per
        // framebuffer rebuild and keep a pointer to freed pixels around.
        free(*img);
        *img = nullptr;
    };
    for (const NamedImage &im : kWholeImages) release_image(im.shm, im.image);
    // Takes the smallest of the three counts, so that slots never filled are not visited; after
    // -onetile only slot 1 is. ntiles_x must still describe the grid the images were made for.
    int rows = ntiles_x;
    if (tile_shm_count < rows) rows = tile_shm_count;
    if (single_copytile_count && single_copytile_count < rows) rows = single_copytile_count;
    if (tile_row && tile_row_shm) {
        for (int i = 1; i <= rows; i++) {
            release_image(&tile_row_shm[i], &tile_row[i]);
            last = i;
        }
    }
    return last;
}

// i has to be below ntiles, the size of hint_list.
void save_hint(int x, int y, int w, int h, int i) {
    hint_list[i].x = x;
    hint_list[i].y = y;
    hint_list[i].w = w;
    hint_list[i].h = h;
}

long polling_image_limit(const char *sysname) {
    return strstr(sysname, "Linux") ? 10485760L : 1048576L;
}

void initialize_polling_images() {
    // Pointers are overwritten without being freed, so earlier images must have been released by
    // now.
    for (const NamedImage &im : kWholeImages) {
        im.shm->shmid = im.shm->shmaddr = -1;
        *im.image = nullptr;
    }
    for (int i = 1; tile_row && i <= ntiles_x; i++) {
        tile_row_shm[i].shmid = tile_row_shm[i].shmaddr = -1;
        tile_row[i] = nullptr;
    }

    if (!shm_create(&scanline_shm, &scanline, dpy_x, 1, "scanline")) clean_up_exit(1);

    struct utsname un;
    const char *sys = uname(&un) == 0 ? un.sysname : "";
    set_fs_factor(polling_image_limit(sys));
    // A changed share of the screen cannot exceed 1, so such a setting turns full copies off: no
    // stripe image is made, and 1.1 stays out of reach.
    if (fs_frac >= 1.0) {
        fs_factor = 0;
        fs_frac = 1.1;
    }
    if (!fs_factor) {
        rfbLog("warning: fullscreen updates are disabled.\n");
    } else if (!shm_create(&fullscreen_shm, &fullscreen, dpy_x, dpy_y / fs_factor, "fullscreen")) {
        clean_up_exit(1);
    }
    if (use_snapfb) {
        // The snaprect image is one stripe high, so without a stripe factor the snapshot mode
        // cannot be used.
        if (!fs_factor) {
            rfbLog("warning: disabling -snapfb mode.\n");
            use_snapfb = 0;
        } else if (!shm_create(&snaprect_shm, &snaprect, dpy_x, dpy_y / fs_factor, "snaprect")) {
            clean_up_exit(1);
        }
    }

    tile_shm_count = 0;
    // Image n is n tiles wide, which gives each possible run of neighbouring tiles an image of its
    // own length.
    for (int n = 1; tile_row && n <= ntiles_x; n++) {
        if (!shm_create(&tile_row_shm[n], &tile_row[n], tile_x * n, tile_y, "tile_row")) {
            // A longer run can fall back on single tiles, but without the one-tile image there is
            // nothing left to fall back on.
            if (n == 1) clean_up_exit(1);
            rfbLog("shm: Error creating shared memory tile-row for len=%d,\n", n);
            rfbLog("shm: reverting to -onetile mode. If this problem persists\n");
            rfbLog("shm: try using the -onetile or -noshm options to limit\n");
            rfbLog("shm: shared memory usage, or run ipcrm(1) to manually\n");
            rfbLog("shm: delete unattached shm segments.\n");
            single_copytile_count = n;
            single_copytile = 1;
        }
        tile_shm_count++;
        if (single_copytile) break;
    }
    if (verbose) rfbLog("created %d tile_row polling images.\n", tile_shm_count);
}
