// Frame rates of the served-copy transforms on a full 1920 x 1080 x 32
// frame: shrinking by 1/2 (equal weights) and by 2/3 (partial weights),
// no-blend nearest pixel, 2x magnification, and the +90 rotation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "framebuffer/framebuffer.h"

namespace {

// Bpp counts bytes, not bits, so one source line is 1920 * 4 = 7680 bytes and a whole frame
// 8,294,400.
constexpr int W = 1920, H = 1080, Bpp = 4;

std::vector<char> random_frame(int w, int h) {
    std::vector<char> v(static_cast<size_t>(w) * h * Bpp);
    // The fixed seed gives the same pixels on every run, so timings from different runs compare
    // like with like.
    std::mt19937 rng(7);
    for (char &c : v) c = static_cast<char>(rng());
    return v;
}

void scale_frame(benchmark::State &state, double f, int blend) {
    std::vector<char> src = random_frame(W, H);
    const int nx = scale_round(W, f), ny = scale_round(H, f);
    // Sized from the rounded dimensions and allocated before the loop, so the timing covers
    // scaling alone; the destination stride nx * Bpp below must agree with it.
    std::vector<char> dst(static_cast<size_t>(nx) * ny * Bpp);
    for (auto _ : state) {
        scale_rect(f, f, blend, 0, Bpp, src.data(), W * Bpp, dst.data(), nx * Bpp, W, H, nx, ny,
                   0, 0, W, H, 0);
        // Nothing reads dst, so these two calls keep the compiler from dropping the writes as
        // dead.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());  // frames
    // Counts source bytes whatever the factor, so enlarging does not inflate the figure.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_ScaleHalf(benchmark::State &state) { scale_frame(state, 0.5, 1); }
void BM_ScaleTwoThirds(benchmark::State &state) { scale_frame(state, 2.0 / 3, 1); }
// Same factor as BM_ScaleTwoThirds, so the gap between the two is the cost of blending.
void BM_ScaleTwoThirdsNoBlend(benchmark::State &state) { scale_frame(state, 2.0 / 3, 0); }
void BM_ScaleDoubleBlend(benchmark::State &state) { scale_frame(state, 2.0, 1); }

void BM_RotatePlus90(benchmark::State &state) {
    std::vector<char> src = random_frame(W, H);
    std::vector<char> dst(src.size());
    for (auto _ : state) {
        // A quarter turn swaps the sides: output lines hold H pixels, 1080 * 4 = 4320 bytes, while
        // the total size stays that of src.
        rotate_rect_copy(4, src.data(), W * Bpp, dst.data(), H * Bpp, Bpp, W, H, 0, 0, W, H);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_RotateHalfTurn(benchmark::State &state) {
    std::vector<char> src = random_frame(W, H);
    std::vector<char> dst(src.size());
    for (auto _ : state) {
        // A half turn keeps the line length, so both strides are W * Bpp.
        rotate_rect_copy(3, src.data(), W * Bpp, dst.data(), W * Bpp, Bpp, W, H, 0, 0, W, H);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ScaleHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleTwoThirds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleTwoThirdsNoBlend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleDoubleBlend)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotatePlus90)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateHalfTurn)->Unit(benchmark::kMillisecond);
