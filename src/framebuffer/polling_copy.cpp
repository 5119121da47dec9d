// Large frame copies split across a few short-lived threads.
//
// A whole 1920x1080x32 frame is 8 MB; one core copies it in about 1.5 ms,
// which the main loop spends before any viewer hears of the change. Memory
// takes copies from several cores at once much faster than from one, so a
// large copy is cut into bands of rows, each copied by its own thread. The
// bytes copied are the same; only who copies which rows differs.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "framebuffer/polling_engine.h"

namespace {

// Below this many bytes starting threads costs more than it saves.
constexpr size_t kSplitBytes = 1u << 20;
constexpr unsigned kMaxBands = 4;

void copy_band(char *dst, long dst_bpl, const char *src, long src_bpl, size_t row_bytes, int rows) {
    if (dst_bpl == src_bpl && static_cast<size_t>(src_bpl) == row_bytes) {
        memcpy(dst, src, row_bytes * static_cast<size_t>(rows));
        return;
    }
    for (int l = 0; l < rows; l++) memcpy(dst + l * dst_bpl, src + l * src_bpl, row_bytes);
}

// Joins every band's thread on the way out, early returns included.
class Bands {
public:
    Bands() = default;
    ~Bands() {
        for (auto &t : threads_)
            if (t.joinable()) t.join();
    }
    Bands(const Bands &) = delete;
    Bands &operator=(const Bands &) = delete;
    template <class F> void start(F f) { threads_.emplace_back(f); }

private:
    std::vector<std::thread> threads_;
};

// The helpers are started with every signal blocked, so that the
// program's signal handlers keep running on the threads they always ran
// on; the calling thread's own mask is put back at once.
class SignalsBlockedForHelpers {
public:
    SignalsBlockedForHelpers() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsBlockedForHelpers() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsBlockedForHelpers(const SignalsBlockedForHelpers &) = delete;
    SignalsBlockedForHelpers &operator=(const SignalsBlockedForHelpers &) = delete;

private:
    sigset_t saved_;
};

}  // namespace

unsigned copy_rows_bands(size_t row_bytes, int rows) {
    if (rows < 2 || row_bytes * static_cast<size_t>(rows) < kSplitBytes) return 1;
    unsigned cores = std::thread::hardware_concurrency();
    unsigned bands = std::min(kMaxBands, cores > 2 ? cores / 2 : 1u);
    return std::max(1u, std::min(bands, static_cast<unsigned>(rows)));
}

void copy_rows(char *dst, long dst_bpl, const char *src, long src_bpl, size_t row_bytes, int rows) {
    if (rows <= 0) return;
    const unsigned bands = copy_rows_bands(row_bytes, rows);
    if (bands == 1) {
        copy_band(dst, dst_bpl, src, src_bpl, row_bytes, rows);
        return;
    }
    const int per = (rows + static_cast<int>(bands) - 1) / static_cast<int>(bands);
    Bands helpers;
    {
        SignalsBlockedForHelpers quiet;
        for (unsigned b = 1; b < bands; b++) {
            const int y0 = static_cast<int>(b) * per;
            const int n = std::min(per, rows - y0);
            if (n <= 0) break;
            char *d = dst + y0 * dst_bpl;
            const char *s = src + y0 * src_bpl;
            try {
                helpers.start([=] { copy_band(d, dst_bpl, s, src_bpl, row_bytes, n); });
            } catch (const std::system_error &) {
                // No thread to be had: this one copies the band.
                copy_band(d, dst_bpl, s, src_bpl, row_bytes, n);
            }
        }
    }
    // The calling thread copies the first band itself.
    copy_band(dst, dst_bpl, src, src_bpl, row_bytes, std::min(per, rows));
}
