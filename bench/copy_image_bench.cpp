// Cost of reading the display: a full 1920x1080x32 region and one scan
// line from a mapped source, and the same from a source read with pread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "framebuffer/framebuffer.h"

namespace {

XImage *open_source(const char *form) {
    raw_fb_str = strdup(form);
    XImage *im = initialize_raw_fb(0);
    bpp = im->bits_per_pixel;
    return im;
}

void read_rect(benchmark::State &state, const char *form, int w, int h) {
    rfbLogEnable(0);   // the source's start-up lines are not figures
    open_source(form);
    std::vector<char> buf(static_cast<size_t>(w) * h * 4);
    XImage dest;
    dest.width = w;
    dest.height = h;
    dest.bytes_per_line = w * 4;
    dest.data = buf.data();
    for (auto _ : state) {
        copy_image(&dest, 0, 0, w, h);
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * w * h * 4);
}

}  // namespace

static void BM_CopyFullMapped1080p(benchmark::State &state) {
    read_rect(state, "map:/dev/zero@1920x1080x32", 1920, 1080);
}
BENCHMARK(BM_CopyFullMapped1080p);

static void BM_CopyScanLineMapped1080p(benchmark::State &state) {
    read_rect(state, "map:/dev/zero@1920x1080x32", 1920, 1);
}
BENCHMARK(BM_CopyScanLineMapped1080p);

static void BM_CopyTileMapped1080p(benchmark::State &state) {
    read_rect(state, "map:/dev/zero@1920x1080x32", 32, 32);
}
BENCHMARK(BM_CopyTileMapped1080p);

static void BM_CopyFullSeek1080p(benchmark::State &state) {
    read_rect(state, "file:/dev/zero@1920x1080x32", 1920, 1080);
}
BENCHMARK(BM_CopyFullSeek1080p);
