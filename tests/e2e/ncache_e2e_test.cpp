// The client-side cache as a viewer meets it: tavelo -ncache on the
// stand-in console, windows opened, hidden, shown and raised by script, a
// LibVNCClient viewer that takes CopyRect. The framebuffer's height and
// banner, the exact copies a map and an unmap send, the pixels an unmap
// paints back, and a long random script after which the viewer's picture
// is the display's and its cache bands are the server's.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/ncache_desk.h"
#include "support/process.h"
#include "support/stalled_viewer.h"
#include "support/viewer.h"

namespace {

using ncdesk::CopySeen;
using ncdesk::CopyViewer;
using ncdesk::Desk;

constexpr int W = 320, H = 240;

struct CacheServer {
    Desk desk{W, H};
    int port = free_loopback_port();
    std::unique_ptr<TaveloProcess> proc;
    explicit CacheServer(std::vector<std::string> extra = {"-ncache", "4"}) {
        std::vector<std::string> a = {"-rfbport", std::to_string(port), "-listen", "127.0.0.1",
                                      "-forever", "-shared", "-nopw", "-debug_ncache"};
        a.insert(a.end(), extra.begin(), extra.end());
        TaveloProcess::Options o;
        o.env["TAVELO_STANDIN_DIR"] = desk.dir();
        proc = std::make_unique<TaveloProcess>(a, o);
    }
    ~CacheServer() {
        proc->signal(SIGINT);
        proc->wait(10);
    }
    bool ready() { return proc->wait_for_out("PORT=" + std::to_string(port) + "\n", 10.0) && desk.map(); }
    size_t traces(const std::string &t) const { return count_of(proc->err(), t); }
    // Serves the viewer until the server has written the trace once more.
    bool await(CopyViewer &v, const std::string &t, size_t before, double seconds = 10.0) {
        return v.pump_until([&] { return traces(t) > before; }, seconds);
    }
};

// The banner's first line has white pixels in its text rows.
bool banner_shown(const CopyViewer &v, int top) {
    for (int y = top + 8; y < top + 24; y++)
        for (int x = 10; x < 200; x++)
            if (v.at(x, y) == 0xffffffu) return true;
    return false;
}

std::string hex(unsigned long id) {
    char b[32];
    snprintf(b, sizeof b, "0x%lx", id);
    return b;
}

// A connected viewer once the cache has started: the banner has been drawn.
bool started(CacheServer &s, CopyViewer &v) {
    return v.ok() && v.pump_until([&] { return banner_shown(v, H); }, 15.0);
}

TEST(NcacheServe, TheFramebufferCarriesTheBandsAndTheBanner) {
    const struct {
        std::vector<std::string> args;
        int height;
    } rows[] = {
        {{"-ncache", "4"}, H * 6},                              // screen, four bands, background
        {{"-ncache", "3", "-ncache_no_rootpixmap"}, H * 5},    // odd raised to four
    };
    for (const auto &r : rows) {
        CacheServer s(r.args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        CopyViewer v(s.port);
        ASSERT_TRUE(v.ok()) << s.proc->err();
        EXPECT_EQ(v.width(), W);
        EXPECT_EQ(v.height(), r.height);
        ASSERT_TRUE(started(s, v)) << s.proc->err();
        // Three copies of it, 264 rows apart.
        EXPECT_TRUE(banner_shown(v, H + 264));
        EXPECT_TRUE(banner_shown(v, H + 528));
        EXPECT_EQ(count_of(s.proc->err(), "check_ncache: resetting cache"), 0u) << s.proc->err();
    }
}

const CopySeen *find_copy(const CopyViewer &v, size_t from, const CopySeen &want) {
    auto it = std::find(v.copies.begin() + static_cast<long>(from), v.copies.end(), want);
    return it == v.copies.end() ? nullptr : &*it;
}

// A window opened, hidden and shown again: the CopyRects that move its
// pixels and the desktop under it between the screen and the bands.
TEST(NcacheServe, MapAndUnmapSendTheCopiesAndRestoreTheDesktop) {
    CacheServer s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    CopyViewer v(s.port);
    ASSERT_TRUE(started(s, v)) << s.proc->err();
    const int id = 50;
    const std::string map_trace = "check_ncache: map " + hex(id) + " ";
    const std::string unmap_trace = "check_ncache: unmap " + hex(id) + " ";
    // A 100x80 window at (40, 30): padded by 24 it is 148x128 at (16, 6);
    // the first pair goes to the top-left of band 1, its save-under one
    // band lower.
    const CopySeen su_save{16, 6, 148, 128, 0, 2 * H, {}};
    const CopySeen bs_save{16, 6, 148, 128, 0, H, {}};
    const CopySeen su_restore{0, 2 * H, 148, 128, 16, 6, {}};
    const CopySeen bs_restore{0, H, 148, 128, 16, 6, {}};
    const std::vector<uint32_t> desktop = s.desk.picture();

    size_t n = v.copies.size();
    size_t before = s.traces(map_trace);
    s.desk.open_window(id, 40, 30, 100, 80, 0x2080c0);
    ASSERT_TRUE(s.await(v, map_trace, before)) << s.proc->err();
    ASSERT_TRUE(v.pump_until([&] { return v.copies.size() > n; }, 5.0));
    EXPECT_EQ(v.copies[n], su_save) << "the desktop the window will cover is saved";
    s.desk.release();
    // Once the window's pixels are in and things are quiet, its backing store is saved.
    ASSERT_TRUE(v.pump_until([&] { return find_copy(v, n, bs_save) != nullptr; }, 10.0)) << s.proc->err();
    const std::vector<uint32_t> with_window = s.desk.picture();

    n = v.copies.size();
    before = s.traces(unmap_trace);
    s.desk.hide(id);
    ASSERT_TRUE(s.await(v, unmap_trace, before)) << s.proc->err();
    ASSERT_TRUE(v.pump_until([&] { return find_copy(v, n, su_restore) != nullptr; }, 5.0));
    EXPECT_EQ(v.copies[n], bs_save) << "the window's pixels are kept before it goes";
    const CopySeen back = *find_copy(v, n, su_restore);
    // What the viewer shows there right after the copy is what lay under the window.
    for (int y = 0; y < back.h; y++)
        for (int x = 0; x < back.w; x++)
            ASSERT_EQ(back.dest[static_cast<size_t>(y) * back.w + x], desktop[static_cast<size_t>(6 + y) * W + 16 + x])
                << "at " << 16 + x << "," << 6 + y;
    s.desk.release();

    n = v.copies.size();
    before = s.traces(map_trace);
    s.desk.show(id);
    ASSERT_TRUE(s.await(v, map_trace, before)) << s.proc->err();
    ASSERT_TRUE(v.pump_until([&] { return find_copy(v, n, bs_restore) != nullptr; }, 5.0));
    EXPECT_EQ(v.copies[n], su_save);
    const CopySeen shown = *find_copy(v, n, bs_restore);
    // The window comes back from the viewer's own copy.
    for (int y = 0; y < shown.h; y++)
        for (int x = 0; x < shown.w; x++)
            ASSERT_EQ(shown.dest[static_cast<size_t>(y) * shown.w + x], with_window[static_cast<size_t>(6 + y) * W + 16 + x])
                << "at " << 16 + x << "," << 6 + y;
    s.desk.release();
    EXPECT_TRUE(v.pump_until([&] { return v.wrong_pixels(s.desk.picture(), W, H) == 0; }, 10.0));
}

// Many windows opened, hidden, shown, raised, moved and closed in a random order:
// afterwards the viewer shows the display, and its whole framebuffer, cache
// bands included, is the server's (a viewer connecting now is sent them).
TEST(NcacheServe, ARandomScriptLeavesNoPixelWrong) {
    CacheServer s({"-ncache", "6"});
    ASSERT_TRUE(s.ready()) << s.proc->err();
    CopyViewer v(s.port);
    ASSERT_TRUE(started(s, v)) << s.proc->err();
    std::mt19937 rng(2026);
    const int ids[] = {60, 61, 62, 63, 64, 65};
    std::vector<bool> open(6, false);
    for (int step = 0; step < 80; step++) {
        const int k = static_cast<int>(rng() % 6);
        const int id = ids[k];
        const ncdesk::Win *w = s.desk.find_const(id);
        int what = static_cast<int>(rng() % 5);
        if (!open[k]) what = -1;
        else if (what == 0 && !w->shown) what = 1;
        else if (what == 1 && w->shown) what = 0;
        // Closing a shown window unmaps it first.
        const std::string trace = what == -1 || what == 1             ? "check_ncache: map " + hex(id) + " "
                                  : what == 0 || (what == 4 && w->shown) ? "check_ncache: unmap " + hex(id) + " "
                                                                        : "";
        const size_t before = trace.empty() ? 0 : s.traces(trace);
        if (what == -1) {
            const int ww = 40 + static_cast<int>(rng() % 120), hh = 30 + static_cast<int>(rng() % 100);
            s.desk.open_window(id, static_cast<int>(rng() % (W - 20)) - 10,
                               static_cast<int>(rng() % (H - 20)) - 10, ww, hh,
                               0x102030u * static_cast<uint32_t>(k + 1));
            open[k] = true;
        } else if (what == 0) {
            s.desk.hide(id);
        } else if (what == 1) {
            s.desk.show(id);
        } else if (what == 4) {
            s.desk.close(id);
            open[k] = false;
        } else if (what == 2) {
            s.desk.raise(id);
        } else {
            s.desk.move(id, w->x + static_cast<int>(rng() % 41) - 20, w->y + static_cast<int>(rng() % 41) - 20);
        }
        if (!trace.empty()) ASSERT_TRUE(s.await(v, trace, before)) << "step " << step << "\n" << s.proc->err();
        else v.pump(0.15);
        s.desk.release();
        v.pump(0.05 * (rng() % 4));
    }
    EXPECT_TRUE(v.pump_until([&] { return v.wrong_pixels(s.desk.picture(), W, H) == 0; }, 15.0))
        << v.wrong_pixels(s.desk.picture(), W, H) << " wrong pixels";
    bool same = false;
    long diff = -1;
    for (int attempt = 0; attempt < 10 && !same; attempt++) {
        v.pump(0.5);
        CopyViewer fresh(s.port, "raw");
        ASSERT_TRUE(fresh.ok());
        ASSERT_TRUE(fresh.pump_until([&] { return fresh.whole(); }, 10.0));
        ASSERT_EQ(fresh.height(), v.height());
        v.pump(0.2);
        diff = 0;
        for (int y = H; y < fresh.height(); y++)
            for (int x = 0; x < W; x++)
                if (fresh.at(x, y) != v.at(x, y)) {
                    if (getenv("NCDEBUG") && diff < 5)
                        fprintf(stderr, "diff at %d,%d server %06x viewer %06x\n", x, y, fresh.at(x, y), v.at(x, y));
                    diff++;
                }
        same = diff == 0;
    }
    EXPECT_TRUE(same) << diff << " cache-band pixels differ";
    EXPECT_EQ(count_of(s.proc->err(), "BAD RECTANGLE"), 0u);
}

}  // namespace

namespace {

// A window that a newly opened one partly covers is saved first; the save
// asks the window list under the same lock that the reading of the events
// holds, with and without -threads, and the server carries on.
TEST(NcacheServe, AWindowAboutToBeCoveredIsSavedAndTheServerCarriesOn) {
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "-threads" : "no threads");
        std::vector<std::string> args = {"-ncache", "4"};
        if (threads) args.push_back("-threads");
        CacheServer s(args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        CopyViewer v(s.port);
        ASSERT_TRUE(started(s, v)) << s.proc->err();
        const std::string map_a = "check_ncache: map 0x46 ", map_b = "check_ncache: map 0x47 ";
        size_t before = s.traces(map_a);
        s.desk.open_window(70, 20, 40, 150, 100, 0x4080a0);
        ASSERT_TRUE(s.await(v, map_a, before)) << s.proc->err();
        s.desk.release();
        // Covering counts only for a window left alone for three seconds.
        v.pump(3.5);
        const std::string saving = "check_ncache: saving 0x46 before it is covered";
        const size_t saves = s.traces(saving);
        before = s.traces(map_b);
        s.desk.open_window(71, 100, 90, 150, 100, 0xa04080);
        ASSERT_TRUE(s.await(v, map_b, before)) << s.proc->err();
        EXPECT_GT(s.traces(saving), saves);
        s.desk.release();
        EXPECT_TRUE(v.pump_until([&] { return v.wrong_pixels(s.desk.picture(), W, H) == 0; }, 10.0));
    }
}

}  // namespace

namespace {

// When the last viewer leaves, the framebuffer is made anew: the next
// viewer starts with blank bands, and the cache works for it again.
TEST(NcacheServe, TheNextViewerStartsWithBlankBands) {
    CacheServer s;
    ASSERT_TRUE(s.ready()) << s.proc->err();
    const std::string map_trace = "check_ncache: map 0x50 ";
    {
        CopyViewer v(s.port);
        ASSERT_TRUE(started(s, v)) << s.proc->err();
        const size_t before = s.traces(map_trace);
        s.desk.open_window(80, 40, 30, 100, 80, 0x30a050);
        ASSERT_TRUE(s.await(v, map_trace, before)) << s.proc->err();
        s.desk.release();
        ASSERT_TRUE(v.pump_until([&] { return v.at(10, 2 * H + 10) != 0; }, 5.0)) << "a save-under arrived";
    }
    // The server notices the viewer has gone on its next turns.
    for (int i = 0; i < 100 && s.traces("check_ncache: resetting cache") == 0; i++) usleep(50 * 1000);
    CopyViewer fresh(s.port, "raw");
    ASSERT_TRUE(fresh.pump_until([&] { return fresh.whole(); }, 10.0));
    long lit = 0;
    for (int y = H; y < fresh.height(); y++)
        for (int x = 0; x < W; x++)
            if (fresh.at(x, y)) lit++;
    EXPECT_EQ(lit, 0) << "pixels left in the bands";
    // Window changes after the rebuild still leave the picture right.
    const size_t before = s.traces("check_ncache: unmap 0x50 ");
    fresh.pump(4.5);
    s.desk.hide(80);
    ASSERT_TRUE(s.await(fresh, "check_ncache: unmap 0x50 ", before)) << s.proc->err();
    s.desk.release();
    EXPECT_TRUE(fresh.pump_until([&] { return fresh.wrong_pixels(s.desk.picture(), W, H) == 0; }, 10.0));
}

}  // namespace

namespace {

// The cache bands of a viewer that has followed everything equal those a
// viewer connecting now is sent: the copies kept the two in step.
long band_pixels_differing(CacheServer &s, CopyViewer &v) {
    long diff = -1;
    for (int attempt = 0; attempt < 10 && diff != 0; attempt++) {
        v.pump(0.5);
        CopyViewer fresh(s.port, "raw");
        if (!fresh.ok() || !fresh.pump_until([&] { return fresh.whole(); }, 10.0)) return -1;
        v.pump(0.2);
        diff = 0;
        for (int y = H; y < fresh.height(); y++)
            for (int x = 0; x < W; x++)
                if (fresh.at(x, y) != v.at(x, y)) diff++;
    }
    return diff;
}

// Presses on the title bar of a window at (x, y), drags it by (dx, dy) in
// ten steps and lets go; returns how many copies had come before the release.
size_t drag(CopyViewer &v, int x, int y, int dx, int dy) {
    const int gx = x + 50, gy = y + 10;
    v.pointer(gx, gy, 0);
    v.pump(0.1);
    v.pointer(gx, gy, 1);
    v.pump(0.03);
    for (int k = 1; k <= 10; k++) {
        v.pointer(gx + dx * k / 10, gy + dy * k / 10, 1);
        v.pump(0.04);
    }
    v.pump(0.2);
    const size_t before = v.copies.size();
    v.pointer(gx + dx, gy + dy, 0);
    return before;
}

bool in_band(int y) { return y >= H; }

// A cached window dragged across the desktop: the move and the restore of
// what it uncovered come as CopyRects, the restored pixels are the
// desktop's, and the viewer's picture and bands end up the server's.
TEST(NcacheServe, ADraggedWindowMovesAndUncoversByCopyRect) {
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool steps;  // the cache moves the window during the drag
    } cases[] = {
        {"outline, one thread", {"-ncache", "10"}, false},
        {"outline, -threads", {"-ncache", "10", "-threads"}, false},
        {"opaque -ncache_cr", {"-ncache", "10", "-ncache_cr"}, true},
    };
    const int id = 90, x0 = 40, y0 = 40, w = 120, h = 90, dx = 100, dy = 60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CacheServer s(c.args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        CopyViewer v(s.port);
        ASSERT_TRUE(started(s, v)) << s.proc->err();
        const std::vector<uint32_t> desktop = s.desk.picture();
        const std::string map_trace = "check_ncache: map " + hex(id) + " ";
        const size_t before = s.traces(map_trace);
        s.desk.open_window(id, x0, y0, w, h, 0x2080c0);
        ASSERT_TRUE(s.await(v, map_trace, before)) << s.proc->err();
        s.desk.release();
        ASSERT_TRUE(v.pump_until([&] { return v.wrong_pixels(s.desk.picture(), W, H) == 0; }, 10.0));
        v.pump(1.0);

        const size_t n = v.copies.size();
        const size_t at_release = drag(v, x0, y0, dx, dy);
        ASSERT_TRUE(v.pump_until([&] { return v.wrong_pixels(s.desk.picture(), W, H) == 0; }, 10.0))
            << v.wrong_pixels(s.desk.picture(), W, H) << " wrong pixels\n" << s.proc->err();
        long restored = 0;
        bool moved = false;
        for (size_t k = n; k < v.copies.size(); k++) {
            const CopySeen &cp = v.copies[k];
            if (in_band(cp.dest_y)) continue;
            if (!in_band(cp.src_y)) {
                // Onto the screen from the screen: only the window's own move.
                if (!c.steps) {
                    EXPECT_EQ(cp.dest_x - cp.src_x, dx);
                    EXPECT_EQ(cp.dest_y - cp.src_y, dy);
                }
                moved = true;
                continue;
            }
            // From the cache onto the screen: what the window lay on.
            for (int yy = 0; yy < cp.h; yy++)
                for (int xx = 0; xx < cp.w; xx++)
                    ASSERT_EQ(cp.dest[static_cast<size_t>(yy) * cp.w + xx],
                              desktop[static_cast<size_t>(cp.dest_y + yy) * W + cp.dest_x + xx])
                        << "at " << cp.dest_x + xx << "," << cp.dest_y + yy;
            restored += static_cast<long>(cp.w) * cp.h;
        }
        EXPECT_TRUE(moved) << "the window's move came as pixels\n" << s.proc->err();
        if (c.steps) EXPECT_GT(at_release, n) << "no copies while the button was down";
        if (!c.steps) {
            const CopySeen move{x0, y0, w, h, x0 + dx, y0 + dy, {}};
            EXPECT_NE(find_copy(v, n, move), nullptr) << "the whole window in one CopyRect";
            // The padded old place but the window's new one: 168x138 less 44x54.
            EXPECT_EQ(restored, 168L * 138 - 44L * 54) << s.proc->err();
        } else {
            EXPECT_GT(restored, 0);
        }
        EXPECT_EQ(band_pixels_differing(s, v), 0);
        EXPECT_EQ(count_of(s.proc->err(), "BAD RECTANGLE"), 0u);
    }
}

}  // namespace

namespace {

// The copies from the cache bands onto the screen since copy from: the
// area they painted and how many of those pixels differ from the picture.
struct Restores {
    long area = 0, stale = 0;
};
Restores restores_since(const CopyViewer &v, size_t from, const std::vector<uint32_t> &picture) {
    Restores r;
    for (size_t k = from; k < v.copies.size(); k++) {
        const CopySeen &cp = v.copies[k];
        if (cp.src_y < H || cp.dest_y >= H) continue;
        for (int yy = 0; yy < cp.h; yy++)
            for (int xx = 0; xx < cp.w; xx++)
                if (cp.dest[static_cast<size_t>(yy) * cp.w + xx] !=
                    picture[static_cast<size_t>(cp.dest_y + yy) * W + cp.dest_x + xx])
                    r.stale++;
        r.area += static_cast<long>(cp.w) * cp.h;
    }
    return r;
}

// A window raised over the one that covered it, shown again under it, or
// moved behind the cache's back first: what comes back from the cache is
// only ever the window's own pixels, and a raise of a window whose backing
// store holds what was covered sends those pixels as copies, not anew.
TEST(NcacheServe, ARaisedWindowComesBackFromItsBackingStoreOnlyWhereItHoldsIt) {
    enum Before { kNothing, kNeverSavedWhole, kMovedByConsole, kHiddenAndShown };
    const struct {
        const char *name;
        Before before;
        long restored;  // the area painted from the bands at the raise
        std::vector<std::string> args;
        bool stalled;   // a second viewer that reads nothing is connected
    } rows[] = {
        {"covered by one window", kNothing, 70L * 60, {"-ncache", "4"}, false},
        {"covered since it opened", kNeverSavedWhole, 0, {"-ncache", "4"}, false},
        // At (30, 45) it shares 80x65 with the other; its backing store
        // still holds its pixels, which move with it.
        {"moved by the console", kMovedByConsole, 80L * 65, {"-ncache", "4"}, false},
        {"hidden and shown under the other", kHiddenAndShown, 70L * 60, {"-ncache", "4"}, false},
        {"-threads, beside a viewer that reads nothing", kHiddenAndShown, 70L * 60,
         {"-ncache", "4", "-threads"}, true},
    };
    const int a = 40, b = 41;  // A at (20, 40) 140x100, B at (90, 80): they share 70x60
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        CacheServer s(r.args);
        ASSERT_TRUE(s.ready()) << s.proc->err();
        StalledViewer stalled;
        if (r.stalled) ASSERT_TRUE(stalled.connect(s.port)) << stalled.error();
        CopyViewer v(s.port);
        ASSERT_TRUE(started(s, v)) << s.proc->err();
        auto settle = [&] {
            s.desk.release();
            return v.pump_until([&] { return v.wrong_pixels(s.desk.picture(), W, H) == 0; }, 10.0);
        };
        auto step = [&](const std::string &trace, auto change) {
            const size_t before = s.traces(trace);
            change();
            EXPECT_TRUE(s.await(v, trace, before)) << trace << "\n" << s.proc->err();
            EXPECT_TRUE(settle()) << v.wrong_pixels(s.desk.picture(), W, H) << " wrong pixels";
        };
        const std::string map_a = "check_ncache: map " + hex(a) + " ", map_b = "check_ncache: map " + hex(b) + " ";
        if (r.before == kNeverSavedWhole) {
            step(map_b, [&] { s.desk.open_window(b, 90, 80, 140, 100, 0xa04080); });
            step(map_a, [&] {
                s.desk.open_window(a, 20, 40, 140, 100, 0x4080a0);
                s.desk.lower(a);
            });
            v.pump(1.5);  // its delayed save, of what is not covered
        } else {
            step(map_a, [&] { s.desk.open_window(a, 20, 40, 140, 100, 0x4080a0); });
            v.pump(1.5);  // its delayed save, whole
            step(map_b, [&] { s.desk.open_window(b, 90, 80, 140, 100, 0xa04080); });
            v.pump(1.0);
        }
        if (r.before == kMovedByConsole) {
            s.desk.move(a, 30, 45);
            ASSERT_TRUE(settle());
            v.pump(1.0);  // the console's notes of what changed come after the pixels
        }
        if (r.before == kHiddenAndShown) {
            step("check_ncache: unmap " + hex(a) + " ", [&] { s.desk.hide(a); });
            size_t n = v.copies.size();
            step(map_a, [&] { s.desk.show(a); });
            const Restores shown = restores_since(v, n, s.desk.picture());
            EXPECT_GT(shown.area, 0) << "the window came back from the cache";
            EXPECT_EQ(shown.stale, 0) << "painted over the window above it";
            v.pump(1.0);
        }
        const size_t n = v.copies.size();
        const long raw_before = v.pixel_area;
        step("check_ncache: raise " + hex(a) + " ", [&] { s.desk.raise(a); });
        const Restores raised = restores_since(v, n, s.desk.picture());
        EXPECT_EQ(raised.stale, 0) << "restored pixels the backing store never held\n" << s.proc->err();
        EXPECT_EQ(raised.area, r.restored) << s.proc->err();
        if (r.restored > 0) EXPECT_LT(v.pixel_area - raw_before, r.restored / 4) << "the covered part was sent anew";
        EXPECT_EQ(band_pixels_differing(s, v), 0);
    }
}

}  // namespace
