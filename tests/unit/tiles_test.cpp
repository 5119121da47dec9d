// The tile grid and the polling images built from the display's geometry.
#include <gtest/gtest.h>

#include <vector>

#include "framebuffer/polling_engine.h"
#include "framebuffer/tiles.h"

namespace {

// Builds the tile grid and its images from global display settings, with a small buffer as raw
// source in place of a display. A test changes settings first and then calls make(), which sets
// the size, lays out the tiles and creates the images in that order. The fixture saves the globals
// before each test and afterwards releases images and tiles before putting them back. Tiles are 32
// pixels on a side, which the expected counts and widths rely on.
class TileGrid : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown restores these by index, so the order here and there must stay the same.
        // fs_frac is a double and raw_fb a pointer, so they are kept apart from the ints.
        saved_ = {dpy_x, dpy_y, bpp, depth, single_copytile, tile_shm_count, nofb, use_snapfb};
        saved_frac_ = fs_frac;
        saved_raw_ = raw_fb;
        raw_fb = pixels_.data();  // images are made only for a raw source
        bpp = 32;
        depth = 24;
        single_copytile = 0;
        nofb = 0;
        use_snapfb = 0;
    }
    void TearDown() override {
        // Images and tiles are released while the globals still describe the settings they were
        // made under.
        shm_clean_all(0);
        free_tiles();
        dpy_x = saved_[0];
        dpy_y = saved_[1];
        bpp = saved_[2];
        depth = saved_[3];
        single_copytile = saved_[4];
        tile_shm_count = saved_[5];
        nofb = saved_[6];
        use_snapfb = saved_[7];
        fs_frac = saved_frac_;
        raw_fb = saved_raw_;
    }
    void make(int w, int h) {
        dpy_x = w;
        dpy_y = h;
        initialize_tiles();
        initialize_polling_images();
    }

private:
    std::vector<int> saved_;
    double saved_frac_ = 0;
    char *saved_raw_ = nullptr;
    std::vector<char> pixels_ = std::vector<char>(64);
};

TEST_F(TileGrid, OddWidthGetsANarrowLastColumn) {
    make(1025, 70);
    // 1025 is 32 * 32 + 1, so a 33rd column covers a single pixel. 70 is 2 * 32 + 6, giving 3 rows
    // and 33 * 3 = 99 tiles.
    EXPECT_EQ(ntiles_x, 33);
    EXPECT_EQ(ntiles_y, 3);
    EXPECT_EQ(ntiles, 99);
    EXPECT_EQ(tile_shm_count, 33);
    ASSERT_NE(tile_row[33], nullptr);
    // tile_row[n] spans n full tiles even when the last column is narrow: 33 * 32 = 1056 pixels
    // for a 1025 pixel display.
    EXPECT_EQ(tile_row[33]->width, 33 * 32);
    EXPECT_EQ(tile_row[33]->bytes_per_line, 33 * 32 * 4);
    ASSERT_NE(scanline, nullptr);
    EXPECT_EQ(scanline->width, 1025);
    EXPECT_EQ(scanline->height, 1);
    ASSERT_NE(fullscreen, nullptr);  // a small display fits in one read
    EXPECT_EQ(fs_factor, 1);
    EXPECT_EQ(fullscreen->height, 70);
}

// Every image holds whole source pixels, whatever depth the masks add up to.
TEST_F(TileGrid, ImagesAreSizedFromThePixelNotTheDepth) {
    const struct {
        int bpp, depth;
    } rows[] = {{32, 24}, {32, 12}, {32, 8}, {16, 16}, {16, 6}, {24, 24}, {24, 12}, {8, 8}};
    for (const auto &r : rows) {
        bpp = r.bpp;
        depth = r.depth;
        make(100, 40);
        // At 32 bits per pixel and depth 8 this is 4, so a 100 pixel line takes 400 bytes and not
        // 100.
        const int P = r.bpp / 8;
        const std::string name = std::to_string(r.bpp) + "bpp depth " + std::to_string(r.depth);
        ASSERT_NE(scanline, nullptr) << name;
        EXPECT_EQ(scanline->bytes_per_line, 100 * P) << name;
        EXPECT_EQ(scanline->bits_per_pixel, r.bpp) << name;
        ASSERT_NE(fullscreen, nullptr) << name;
        EXPECT_EQ(fullscreen->bytes_per_line, 100 * P) << name;
        // A width of 100 makes four columns, so the widest image holds 128 pixels.
        for (int n = 1; n <= ntiles_x; n++) {
            ASSERT_NE(tile_row[n], nullptr) << name << " tile_row " << n;
            EXPECT_EQ(tile_row[n]->bytes_per_line, n * 32 * P) << name << " tile_row " << n;
        }
        // Frees this row's images before the next row changes bpp and builds its own.
        shm_clean_all(0);
    }
}

TEST_F(TileGrid, OneTileModeMakesOneTileRow) {
    single_copytile = 1;
    make(640, 480);
    EXPECT_EQ(tile_shm_count, 1);
    EXPECT_NE(tile_row[1], nullptr);
    EXPECT_EQ(tile_row[2], nullptr);
    // The count returned matches the one tile row, though scanline is null afterwards too.
    EXPECT_EQ(shm_clean_all(0), 1);
    EXPECT_EQ(tile_row[1], nullptr);
    EXPECT_EQ(scanline, nullptr);
}

TEST_F(TileGrid, FsFracOfOneTurnsWholeScreenCopiesOff) {
    fs_frac = 1.0;
    make(640, 480);
    EXPECT_EQ(fs_factor, 0);
    // The setting itself is moved above 1, besides the factor becoming 0.
    EXPECT_DOUBLE_EQ(fs_frac, 1.1);
    EXPECT_EQ(fullscreen, nullptr);
}

TEST_F(TileGrid, SnapshotsNeedWholeScreenReads) {
    use_snapfb = 1;
    fs_frac = 2.0;
    make(64, 64);
    // A fraction of 2.0 rules out whole-screen reads, so the request for snapshots is withdrawn in
    // the global itself.
    EXPECT_EQ(use_snapfb, 0);
    EXPECT_EQ(snaprect, nullptr);
}

TEST_F(TileGrid, NoFbMakesNoImages) {
    nofb = 1;
    make(64, 64);
    // The raw source is still set by the fixture, so nofb alone is what prevents the images.
    EXPECT_EQ(scanline, nullptr);
    EXPECT_EQ(tile_row[1], nullptr);
}

TEST_F(TileGrid, FreeingTwiceIsHarmless) {
    make(64, 64);
    // TearDown frees once more after these two calls, so the pointers must be null by then.
    free_tiles();
    free_tiles();
    EXPECT_EQ(tile_has_diff, nullptr);
    EXPECT_EQ(tile_blackout, nullptr);
    EXPECT_EQ(hint_list, nullptr);
}

TEST_F(TileGrid, HintsAreStoredWhereAsked) {
    make(64, 64);
    // The last argument is the slot; the four before it are x, y, width and height.
    save_hint(1, 2, 3, 4, 3);
    EXPECT_EQ(hint_list[3].x, 1);
    EXPECT_EQ(hint_list[3].y, 2);
    EXPECT_EQ(hint_list[3].w, 3);
    EXPECT_EQ(hint_list[3].h, 4);
}

}  // namespace
