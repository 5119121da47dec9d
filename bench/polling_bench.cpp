// One polling pass over a 1920x1080x32 display read from memory, against a
// memcmp (unchanged frame) or memcpy (changed frames) of the whole frame
// timed in the same run: the counters x_memcmp and x_memcpy are the ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "framebuffer/polling_engine.h"
#include "framebuffer/tiles.h"

namespace {

constexpr int kW = 1920, kH = 1080, kBpp = 4;
// kBpp counts bytes, not bits, so one frame is 1920 * 1080 * 4 = 8,294,400 bytes.
constexpr size_t kFrameBytes = static_cast<size_t>(kW) * kH * kBpp;

using Clock = std::chrono::steady_clock;

// A linear congruential sequence, so the same seed gives the same frame on every run. The shift
// drops the low bits, which repeat with short periods, and leaves the top byte of each pixel zero.
std::vector<uint32_t> pattern(uint32_t seed) {
    std::vector<uint32_t> v(static_cast<size_t>(kW) * kH);
    uint32_t s = seed;
    for (auto &p : v) {
        s = s * 1664525u + 1013904223u;
        p = s >> 8;
    }
    return v;
}

// The header points into the pixel buffer beside it, so a plain copy of an Image would still point
// at the first one's pixels.
struct Image {
    XImage img{};
    std::vector<char> px;
    Image(int w, int h) : px(static_cast<size_t>(w) * h * kBpp) {
        img.width = w;
        img.height = h;
        img.bits_per_pixel = 32;
        img.bytes_per_line = w * kBpp;
        img.data = px.data();
        img.bitmap_unit = -1;
    }
};

// Read once, when a Rig is constructed: set it before run_passes and clear it afterwards, or the
// later benchmarks would take the in-place path too.
bool in_place_rig = false;

// The engine wired to plain buffers, as the server wires it to its globals.
struct Rig {
    std::vector<uint32_t> fb;
    // Not owned, and null until the caller sets it. Both source callbacks dereference it, so it
    // must be set before the first pass.
    const std::vector<uint32_t> *src = nullptr;
    // Rounded up to cover the edges: 1919 / 32 + 1 = 60 columns and 1079 / 32 + 1 = 34 rows, 2040
    // tiles in all. The last row is only 24 lines high.
    int ntx = (kW - 1) / 32 + 1, nty = (kH - 1) / 32 + 1, nt = ntx * nty;
    std::vector<unsigned char> has_diff, xd, xd_row, tried, copied;
    std::vector<TileChangeBox> region;
    std::vector<UpdateHint> hints;
    std::unique_ptr<Image> line, full;
    std::vector<std::unique_ptr<Image>> rows;
    std::vector<XImage *> row_ptrs;
    // Holds raw pointers into the vectors above and callbacks that capture this, so a Rig must
    // stay where it was built and its vectors must keep their size.
    PollContext c;
    // Counts the calls of the mark callback, not the pixels or tiles they span.
    long marks = 0;
    int scan_count = 0;

    explicit Rig(const std::vector<uint32_t> &start) : fb(start) {
        has_diff.assign(nt, 0);
        xd.assign(nt, 0);
        xd_row.assign(nty, 0);
        tried.assign(nt, 0);
        copied.assign(nt, 0);
        region.assign(nt, TileChangeBox{});
        hints.assign(nt, UpdateHint{});
        c.fs_factor = choose_fs_factor(kW, kH, 32, polling_image_limit("Linux"));
        line = std::make_unique<Image>(kW, 1);
        full = std::make_unique<Image>(kW, kH / c.fs_factor);
        row_ptrs.assign(ntx + 1, nullptr);
        // Entry n is an image n tiles wide, from 32 pixels at n = 1 to 1920 at n = 60. Entry 0
        // stays null, hence the ntx + 1 slots.
        for (int n = 1; n <= ntx; n++) {
            rows.push_back(std::make_unique<Image>(32 * n, 32));
            row_ptrs[n] = &rows.back()->img;
        }
        c.dpy_x = kW;
        c.dpy_y = kH;
        c.Bpp = kBpp;
        c.main_fb = reinterpret_cast<char *>(fb.data());
        c.main_bpl = kW * kBpp;
        c.ntiles_x = ntx;
        c.ntiles_y = nty;
        c.ntiles = nt;
        c.tile_has_diff = has_diff.data();
        c.tile_has_xdamage_diff = xd.data();
        c.tile_row_has_xdamage_diff = xd_row.data();
        c.tile_tried = tried.data();
        c.tile_copied = copied.data();
        c.tile_region = region.data();
        c.hint_list = hints.data();
        c.scanline = &line->img;
        c.fullscreen = &full->img;
        c.tile_row = row_ptrs.data();
        c.tile_shm_count = ntx;
        // The memory path of a raw source: one memcpy per row.
        c.read = [this](XImage *img, int x, int y, int w, int h) {
            const uint32_t *s = src->data();
            // The source advances in pixels by the frame's width, the image in bytes by its own
            // stride. For x = 32, y = 64, row 1 starts at source pixel 65 * 1920 + 32 = 124,832.
            for (int r = 0; r < h; r++)
                memcpy(img->data + r * img->bytes_per_line, s + (y + r) * kW + x,
                       static_cast<size_t>(w) * kBpp);
            return 0;
        };
        if (in_place_rig) {
            // Hands out a pointer into the source frame and its stride of 7680 bytes, without
            // copying any pixels.
            c.in_place = [this](int x, int y, const char **data, int *bpl) {
                *data = reinterpret_cast<const char *>(src->data() + y * kW + x);
                *bpl = kW * kBpp;
                return true;
            };
        }
        c.mark = [this](int, int, int, int) { marks++; };
    }

    // The count n goes from the scan through the damage step to the copy, so the order is fixed.
    // scan_count moves first and wraps at 32: a new Rig starts at scanlines[1] and reaches entry 0
    // on its 32nd pass.
    int pass() {
        scan_count = (scan_count + 1) % 32;
        poll_clear_marks(c);
        int n = scan_display(c, scanlines[scan_count], 0);
        n = poll_add_damage_tiles(c, n);
        return poll_copy_changes(c, scan_count, n).count;
    }
};

// Keeps the fastest of the runs, the one least disturbed by other work on the machine.
template <typename F>
double best_seconds(F f, int reps = 7) {
    double best = 1e9;
    for (int i = 0; i < reps; i++) {
        auto t0 = Clock::now();
        f();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (s < best) best = s;
    }
    return best;
}

double frame_memcmp_seconds() {
    std::vector<uint32_t> a = pattern(1), b = a;
    int sink = 0;
    // Equal contents in separate buffers make memcmp go through the whole frame. Summing the
    // results and passing the sum on keeps the compiler from dropping the calls.
    double s = best_seconds([&] { sink += memcmp(a.data(), b.data(), kFrameBytes); });
    benchmark::DoNotOptimize(sink);
    return s;
}

double frame_memcpy_seconds() {
    std::vector<uint32_t> a = pattern(1), b = pattern(2);
    double s = best_seconds([&] {
        memcpy(b.data(), a.data(), kFrameBytes);
        // Makes the copied bytes count as used, so the memcpy cannot be optimised away.
        benchmark::ClobberMemory();
    });
    return s;
}

// Runs passes that alternate between two source frames, so every pass sees
// the difference between them; the ratio counter compares the mean pass
// with the baseline.
void run_passes(benchmark::State &state, const std::vector<uint32_t> &a,
                const std::vector<uint32_t> &b, double baseline, const char *ratio_name) {
    // The rig's own frame starts as a and the first flip selects b, so even the first pass meets a
    // difference, unless a and b are the same.
    Rig rig(a);
    bool flip = false;
    long tiles = 0;
    double total = 0.0;
    for (auto _ : state) {
        flip = !flip;
        rig.src = flip ? &b : &a;
        auto t0 = Clock::now();
        tiles += rig.pass();
        total += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    const double n = static_cast<double>(state.iterations());
    // Mean pass over baseline: 10 passes taking 0.02 s against a baseline of 0.001 s give 2.0.
    state.counters[ratio_name] = total / n / baseline;
    state.counters["tiles"] = static_cast<double>(tiles) / n;
    state.counters["marks"] = static_cast<double>(rig.marks) / n;
    // The baseline itself in microseconds, not the time of a pass.
    state.counters["frame_us"] = baseline * 1e6;
}

void BM_PollUnchanged(benchmark::State &state) {
    const double base = frame_memcmp_seconds();
    std::vector<uint32_t> a = pattern(7);
    // With the same frame on both sides the flip changes nothing, and the source always equals the
    // rig's frame.
    run_passes(state, a, a, base, "x_memcmp");
}

// The same with the source read where it lies, as a mapped source is.
void BM_PollUnchangedInPlace(benchmark::State &state) {
    const double base = frame_memcmp_seconds();
    std::vector<uint32_t> a = pattern(7);
    in_place_rig = true;
    run_passes(state, a, a, base, "x_memcmp");
    in_place_rig = false;
}

// About 1% of the tiles (20 of 2040) change wholly, spread over the frame.
void BM_PollOnePercent(benchmark::State &state) {
    rfbLogEnable(0);   // the engine logs its first allocation
    const double base = frame_memcpy_seconds();
    std::vector<uint32_t> a = pattern(7), b = a;
    const int ntx = (kW - 1) / 32 + 1, nty = (kH - 1) / 32 + 1;
    // 7 shares no factor with 60, so the 20 columns all differ and no tile is inverted twice,
    // which would restore it. k = 0 gives tile (3, 1), k = 9 gives (6, 12).
    for (int k = 0; k < 20; k++) {
        int tx = (k * 7 + 3) % ntx, ty = (k * 5 + 1) % nty;
        for (int y = ty * 32; y < ty * 32 + 32 && y < kH; y++)
            for (int x = tx * 32; x < tx * 32 + 32; x++) b[y * kW + x] ^= 0x00ffffffu;
    }
    run_passes(state, a, b, base, "x_memcpy");
}

void BM_PollAllChanged(benchmark::State &state) {
    const double base = frame_memcpy_seconds();
    std::vector<uint32_t> a = pattern(7), b = a;
    // Inverts the low 24 bits, so every pixel differs: 0x00123456 becomes 0x00edcba9.
    for (auto &p : b) p ^= 0x00ffffffu;
    run_passes(state, a, b, base, "x_memcpy");
}

// The whole frame changed in a source read where it lies: one copy into
// the server's frame, against one memcpy of the frame.
void BM_PollAllChangedInPlace(benchmark::State &state) {
    const double base = frame_memcpy_seconds();
    std::vector<uint32_t> a = pattern(7), b = a;
    for (auto &p : b) p ^= 0x00ffffffu;
    in_place_rig = true;
    run_passes(state, a, b, base, "x_memcpy");
    in_place_rig = false;
}

void BM_ScanOnlyTmp(benchmark::State &state) {
    std::vector<uint32_t> a = pattern(7);
    Rig rig(a); rig.src = &a;
    for (auto _ : state) { rig.scan_count = (rig.scan_count + 1) % 32; benchmark::DoNotOptimize(scan_display(rig.c, scanlines[rig.scan_count], 0)); }
}
// The library may call each function several times with growing iteration counts, so the baseline
// is measured anew each time. It is taken before the state loop and stays out of the reported
// time.
BENCHMARK(BM_PollUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollUnchangedInPlace)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollOnePercent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollAllChanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PollAllChangedInPlace)->Unit(benchmark::kMicrosecond);

}  // namespace
