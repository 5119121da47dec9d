// The event pumps: their guards around LibVNCServer during a Unix login, the
// wait cap, and the -threads case, on a real LibVNCServer screen.

#include "core/core.h"

#include "connections/settings.h"
#include "framebuffer/settings.h"
#include "login/settings.h"

#include <gtest/gtest.h>

extern "C" {
#include <rfb/rfbregion.h>
}

#include "support/library_client.h"
#include "support/library_screen.h"

#include "support/log_capture.h"
#include "support/process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {




class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { if (fd_ >= 0) close(fd_); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const { return fd_; }
private:
    int fd_;
};


// Saves the globals the pumps read, sets quiet defaults and captures the log.
class PumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<LogCapture>();
        unixpw = 0;
        unixpw_in_progress = 0;
        unixpw_in_rfbPE = 0;
        use_threads = 0;
        all_input = 0;
        handle_events_eagerly = 0;
        debug_tiles = 0;
        ipv6_listen = 0;
        unix_sock = nullptr;
        screen = nullptr;
    }
    void TearDown() override {
        screen = saved_.screen;
        unixpw = saved_.unixpw;
        unixpw_in_progress = saved_.unixpw_in_progress;
        unixpw_in_rfbPE = saved_.unixpw_in_rfbPE;
        use_threads = saved_.use_threads;
        all_input = saved_.all_input;
        handle_events_eagerly = saved_.handle_events_eagerly;
        debug_tiles = saved_.debug_tiles;
        ipv6_listen = saved_.ipv6_listen;
        unix_sock = saved_.unix_sock;
        viewer_.reset();
        ts_.reset();
        log_.reset();
    }
    // A screen listening on a loopback port with one viewer waiting to be
    // taken in; it becomes the program's screen.
    void start_screen_with_waiting_viewer() {
        int port = free_loopback_port();
        ASSERT_GT(port, 0);
        ts_ = std::make_unique<LibraryScreen>(port);
        screen = ts_->get();
        viewer_ = std::make_unique<UniqueFd>(connect_loopback_port(port));
        ASSERT_GE(viewer_->get(), 0);
    }
    void login_from_outside() {
        unixpw = 1;
        unixpw_in_progress = 1;
        unixpw_in_rfbPE = 0;
    }

private:
    struct Saved {
        rfbScreenInfoPtr screen = ::screen;
        int unixpw = ::unixpw, unixpw_in_progress = ::unixpw_in_progress;
        int unixpw_in_rfbPE = ::unixpw_in_rfbPE, use_threads = ::use_threads;
        int all_input = ::all_input, handle_events_eagerly = ::handle_events_eagerly;
        int debug_tiles = ::debug_tiles, ipv6_listen = ::ipv6_listen;
        char *unix_sock = ::unix_sock;
    } saved_;
    std::unique_ptr<LogCapture> log_;
    std::unique_ptr<LibraryScreen> ts_;
    std::unique_ptr<UniqueFd> viewer_;
};

using Pump = void (*)(long);
void pump_pe(long usec) { rfbPE(usec); }
void pump_cfd(long usec) { rfbCFD(usec); }

// Runs a pump until a pending viewer is taken in, at most 20 times.
void pump_until_accepted(Pump pump, rfbScreenInfoPtr s) {
    for (int i = 0; i < 20 && !s->clientHead; i++) pump(50000);
}

// Whether the loop should wait on a viewer's update: only when something
// would go out. Changes the viewer did not ask for stay pending in the
// library for ever; counting them made an idle server wake every
// millisecond for a viewer that asks for part of the screen.
TEST(PendingUpdates, OnlyWhatTheViewerAskedForCounts) {
    struct Case {
        const char *name;
        int mx1, my1, mx2, my2;   // the changed rectangle, empty for none
        int rx1, ry1, rx2, ry2;   // the asked-for rectangle, empty for none
        bool cursor_moved;
        bool sends;
    } cases[] = {
        {"change_inside_request", 10, 10, 20, 20, 0, 0, 64, 48, false, true},
        {"change_outside_request", 40, 30, 60, 40, 0, 0, 32, 24, false, false},
        {"change_touching_request", 30, 20, 40, 30, 0, 0, 32, 24, false, true},
        {"nothing_asked_for", 10, 10, 20, 20, 0, 0, 0, 0, false, false},
        {"nothing_changed", 0, 0, 0, 0, 0, 0, 64, 48, false, false},
        {"cursor_owed_outside_request", 40, 30, 60, 40, 0, 0, 32, 24, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LibraryClient lc(64, 48);
        ASSERT_TRUE(lc.ok());
        rfbClientPtr cl = lc.cl_;
        cl->enableCursorShapeUpdates = TRUE;
        cl->cursorWasChanged = FALSE;
        cl->enableCursorPosUpdates = TRUE;
        cl->cursorWasMoved = c.cursor_moved ? TRUE : FALSE;
        sraRgnMakeEmpty(cl->modifiedRegion);
        sraRgnMakeEmpty(cl->requestedRegion);
        sraRgnMakeEmpty(cl->copyRegion);
        if (c.mx2 > c.mx1) {
            sraRegionPtr r = sraRgnCreateRect(c.mx1, c.my1, c.mx2, c.my2);
            sraRgnOr(cl->modifiedRegion, r);
            sraRgnDestroy(r);
        }
        if (c.rx2 > c.rx1) {
            sraRegionPtr r = sraRgnCreateRect(c.rx1, c.ry1, c.rx2, c.ry2);
            sraRgnOr(cl->requestedRegion, r);
            sraRgnDestroy(r);
        }
        EXPECT_EQ(update_would_send(cl), c.sends);
    }
}

}  // namespace

TEST_F(PumpTest, NoScreenDoesNothing) {
    login_from_outside();
    EXPECT_EQ(rfbPE(0), 0);
    rfbCFD(0);
    unixpw = 0;
    EXPECT_EQ(rfbPE(0), 0);
    rfbCFD(0);
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(PumpTest, RfbPESkipsDuringOutsideLogin) {
    start_screen_with_waiting_viewer();

    login_from_outside();
    log_lines.clear();
    for (int i = 0; i < 3; i++) EXPECT_EQ(rfbPE(50000), 0);
    EXPECT_EQ(count_lines("unixpw_in_rfbPE: skipping rfbPE\n"), 3u);
    EXPECT_EQ(log_lines.size(), 3u);
    EXPECT_EQ(screen->clientHead, nullptr);  // nothing was pumped

    // Driven from the login code itself, the pump works.
    unixpw_in_rfbPE = 1;
    pump_until_accepted(pump_pe, screen);
    EXPECT_NE(screen->clientHead, nullptr);
    EXPECT_EQ(count_lines("unixpw_in_rfbPE: skipping rfbPE\n"), 3u);
}

TEST_F(PumpTest, RfbCFDSkipLinesAreLimitedPerWindow) {
    start_screen_with_waiting_viewer();
    login_from_outside();

    const std::string skip = "unixpw_in_rfbPE: skipping rfbCFD\n";
    const std::string last = "unixpw_in_rfbPE: skipping rfbCFD ...\n";
    auto expect_full_window = [&](const char *what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(log_lines.size(), 11u);
        for (size_t i = 0; i < 10; i++) EXPECT_EQ(log_lines[i], skip) << i;
        EXPECT_EQ(log_lines[10], last);
    };

    // Whatever ran before in this process, one window never holds more
    // than ten skip lines and the closing one.
    log_lines.clear();
    for (int i = 0; i < 25; i++) rfbCFD(0);
    EXPECT_LE(count_lines(skip), 10u);
    EXPECT_LE(count_lines(last), 1u);
    EXPECT_EQ(log_lines.size(), count_lines(skip) + count_lines(last));

    // A new window starts counting again.
    usleep_select(5100000);
    log_lines.clear();
    for (int i = 0; i < 25; i++) rfbCFD(0);
    expect_full_window("new window");

    // Within the same window: silence.
    log_lines.clear();
    for (int i = 0; i < 25; i++) rfbCFD(0);
    EXPECT_TRUE(log_lines.empty());

    EXPECT_EQ(screen->clientHead, nullptr);  // nothing was pumped
}

TEST_F(PumpTest, NewLoginDuringPumpIsReported) {
    struct Row {
        Pump pump;
        const char *name;
        int in_rfbPE;
        const char *want;  // nullptr: no such line
    };
    const Row rows[] = {
        {pump_pe, "rfbPE", 0, "rfbPE: got new client in non-rfbPE\n"},
        {pump_cfd, "rfbCFD", 0, "rfbCFD: got new client in non-rfbPE\n"},
        {pump_pe, "rfbPE from login code", 1, nullptr},
        {pump_cfd, "rfbCFD from login code", 1, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        int port = free_loopback_port();
        ASSERT_GT(port, 0);
        LibraryScreen ts(port);
        screen = ts.get();
        // The new viewer starts a login, as the login code's hook would.
        screen->newClientHook = [](rfbClientPtr) -> rfbNewClientAction {
            unixpw_in_progress = 1;
            return RFB_CLIENT_ACCEPT;
        };
        unixpw = 1;
        unixpw_in_progress = 0;
        unixpw_in_rfbPE = r.in_rfbPE;
        UniqueFd viewer(connect_loopback_port(port));
        ASSERT_GE(viewer.get(), 0);

        log_lines.clear();
        pump_until_accepted(r.pump, screen);
        ASSERT_NE(screen->clientHead, nullptr);
        EXPECT_EQ(unixpw_in_progress, 1);
        EXPECT_EQ(count_lines("rfbPE: got new client in non-rfbPE\n") +
                      count_lines("rfbCFD: got new client in non-rfbPE\n"),
                  r.want ? 1u : 0u);
        if (r.want) {
            EXPECT_EQ(count_lines(r.want), 1u);
        }
        screen = nullptr;
    }
}

TEST_F(PumpTest, ThreadsLeaveEventsToLibVNCServer) {
    start_screen_with_waiting_viewer();

    use_threads = 1;
    EXPECT_EQ(rfbPE(0), 0);
    rfbCFD(0);
    EXPECT_EQ(screen->clientHead, nullptr);

    use_threads = 0;
    pump_until_accepted(pump_pe, screen);
    EXPECT_NE(screen->clientHead, nullptr);
}

TEST_F(PumpTest, RfbCFDAppliesInputEagerly) {
    LibraryScreen ts(-1);
    screen = ts.get();
    for (int eager : {1, 0, 1}) {
        handle_events_eagerly = eager;
        rfbCFD(0);
        EXPECT_EQ(screen->handleEventsEagerly ? 1 : 0, eager);
    }
}

TEST_F(PumpTest, WaitsAreCappedBelowOneSecond) {
    LibraryScreen ts(-1);
    screen = ts.get();
    struct Row {
        Pump pump;
        const char *name;
    };
    const Row rows[] = {{pump_pe, "rfbPE"}, {pump_cfd, "rfbCFD"}};
    for (const Row &r : rows) {
        double t0 = dnow();
        r.pump(2000000);
        double elapsed = dnow() - t0;
        // A loose bound only: the cap keeps the wait near one second.
        EXPECT_LT(elapsed, 1.9) << r.name;
    }
}
