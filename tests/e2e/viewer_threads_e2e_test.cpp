// Viewers' threads under -threads: each viewer's thread ends with it and
// gives back what it held, however many viewers come and go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/viewer.h"

namespace {

// How many mappings the process's address space is made of. A thread's
// stack is one mapping (with its guard page, two); the allocator's arenas
// add a few of their own, once.
int mappings(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n++;
    return n;
}

// Waits (bounded) until the server has logged n viewers gone and their
// threads have had time to end.
bool wait_for_gone(const TaveloProcess &p, size_t n, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (count_of(p.err(), " gone\n") >= n) {
            // The thread ends just after the library logs its viewer gone.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(ViewerThreads, ViewersThatComeAndGoLeaveNoThreadBehind) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer maps memory of its own for every thread the server
    // starts; its own thread-leak report covers this there.
    GTEST_SKIP() << "mappings are not the server's own under ThreadSanitizer";
#endif
    TempDir dir;
    const std::string fb = dir.file("fb.raw", std::string(64 * 48 * 4, '\x40'));
    PortServer s({"-forever", "-shared", "-localhost"},
                 {"-threads", "-rawfb", "map:" + fb + "@64x48x32"});
    ASSERT_TRUE(s.ready());

    // A few viewers first, so that what the server sets up once is there.
    const int warm = 3, more = 30;
    auto viewer = [&](int i) {
        ViewerFrame f = fetch_frame(s.port, 20.0);
        ASSERT_TRUE(f.ok) << "viewer " << i << ": " << f.error;
    };
    for (int i = 0; i < warm; i++) ASSERT_NO_FATAL_FAILURE(viewer(i));
    ASSERT_TRUE(wait_for_gone(s.proc, warm, 20.0)) << s.proc.err();
    const int before = mappings(s.proc.pid());
    ASSERT_GT(before, 0);

    for (int i = 0; i < more; i++) ASSERT_NO_FATAL_FAILURE(viewer(warm + i));
    ASSERT_TRUE(wait_for_gone(s.proc, warm + more, 20.0));
    const int after = mappings(s.proc.pid());

    // A thread that nobody joins or detaches keeps its stack after it ends,
    // one for every viewer; an ended detached thread's stack is used again.
    EXPECT_LT(after - before, more / 2) << "mappings grew from " << before << " to " << after
                                        << " over " << more << " viewers";
}

}  // namespace
