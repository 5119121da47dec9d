// When the main loop's waits may be cut short or skipped: a viewer's update
// request that only a poll can answer, and the looks that follow a wait
// that saw nothing.

#include "core/core.h"

#include "connections/settings.h"
#include "framebuffer/settings.h"

#include <gtest/gtest.h>

extern "C" {
#include <rfb/rfbregion.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "support/library_client.h"
#include "support/library_screen.h"
#include "support/process.h"

namespace {

// Saves the globals these tests set.
class PumpWaits : public ::testing::Test {
protected:
    void SetUp() override { use_threads = 0; }
    void TearDown() override {
        screen = saved_screen_;
        use_threads = saved_threads_;
    }

private:
    rfbScreenInfoPtr saved_screen_ = ::screen;
    int saved_threads_ = ::use_threads;
};

void put16(std::vector<uint8_t> &m, int v) {
    m.push_back(static_cast<uint8_t>(v >> 8));
    m.push_back(static_cast<uint8_t>(v));
}

// The viewer asks for the whole 64x48 screen and the library reads it.
bool request_update(LibraryClient &lc, bool incremental) {
    std::vector<uint8_t> m = {rfbFramebufferUpdateRequest, static_cast<uint8_t>(incremental ? 1 : 0)};
    for (int v : {0, 0, 64, 48}) put16(m, v);
    if (write(lc.viewer_, m.data(), m.size()) != static_cast<ssize_t>(m.size())) return false;
    rfbProcessClientMessage(lc.cl_);
    return lc.cl_->sock >= 0;
}

// A viewer past its first full update: nothing is owed to it.
void settle(rfbClientPtr cl) {
    cl->state = rfbClientRec::RFB_NORMAL;
    cl->enableCursorShapeUpdates = TRUE;
    cl->cursorWasChanged = FALSE;
    cl->cursorWasMoved = FALSE;
    sraRgnMakeEmpty(cl->modifiedRegion);
    sraRgnMakeEmpty(cl->requestedRegion);
}

void mark_changed(rfbClientPtr cl, int x1, int y1, int x2, int y2) {
    sraRegionPtr r = sraRgnCreateRect(x1, y1, x2, y2);
    sraRgnOr(cl->modifiedRegion, r);
    sraRgnDestroy(r);
}

// The event stage skips its wait for more input only for a request that
// the next poll is needed to answer, and only once per request: an idle
// viewer's old request must not make every turn skip it.
TEST_F(PumpWaits, OnlyAFreshRequestWithNothingToSendSkipsTheWait) {
    struct Row {
        const char *name;
        bool incremental;     // a full request marks the area changed itself
        bool change_pending;  // a change in the asked-for area waits already
        bool polled_after;    // the loop polled after the request came
        bool threads;
        bool skips;           // the first look says to skip
    } rows[] = {
        {"incremental_nothing_changed", true, false, false, false, true},
        {"full_request", false, false, false, false, false},
        {"change_waiting", true, true, false, false, false},
        {"already_polled_for", true, false, true, false, false},
        {"under_threads", true, false, false, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        LibraryClient lc(64, 48);
        ASSERT_TRUE(lc.ok());
        settle(lc.cl_);
        screen = lc.screen_;
        use_threads = 0;
        note_requests_polled_for();
        EXPECT_FALSE(take_request_awaiting_poll()) << "no request yet";

        ASSERT_TRUE(request_update(lc, r.incremental));
        if (r.change_pending) mark_changed(lc.cl_, 8, 8, 24, 24);
        if (r.polled_after) note_requests_polled_for();
        use_threads = r.threads ? 1 : 0;
        EXPECT_EQ(take_request_awaiting_poll(), r.skips);
        EXPECT_FALSE(take_request_awaiting_poll()) << "a request is answered once";
        use_threads = 0;
        screen = nullptr;
    }
}

// Each new request counts again, also after earlier ones were answered.
TEST_F(PumpWaits, EveryNewRequestCountsOnce) {
    LibraryClient lc(64, 48);
    ASSERT_TRUE(lc.ok());
    settle(lc.cl_);
    screen = lc.screen_;
    note_requests_polled_for();
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(request_update(lc, true));
        EXPECT_TRUE(take_request_awaiting_poll());
        EXPECT_FALSE(take_request_awaiting_poll());
    }
    screen = nullptr;
}



// After a wait that watched everything the loop serves and saw nothing,
// the zero-time looks right after it are skipped; under -threads the
// listeners are all the loop serves, so its waits say so too. A wait that
// saw a connection says nothing of the kind.
TEST_F(PumpWaits, AnEmptyWaitSparesTheLooksAfterIt) {
    int port = free_loopback_port();
    ASSERT_GT(port, 0);
    LibraryScreen ls(port);
    screen = ls.get();
    struct Row {
        const char *name;
        bool threads;
        bool connection;
        bool quiet;
    } rows[] = {
        {"idle", false, false, true},
        {"idle_threads", true, false, true},
        {"connection", false, true, false},
        {"connection_threads", true, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        use_threads = r.threads ? 1 : 0;
        int viewer = r.connection ? connect_loopback_port(port) : -1;
        if (r.connection) ASSERT_GE(viewer, 0);
        // The window after an empty wait is short: a test thread that the
        // machine holds back past it gets another try.
        bool quiet = false;
        for (int k = 0; k < 3 && !quiet; k++) {
            EXPECT_EQ(wait_for_viewer_input(r.connection ? 1000000 : 2000), r.connection ? 1 : 0);
            quiet = nothing_arrived_just_now();
            if (!r.quiet) break;
        }
        EXPECT_EQ(quiet, r.quiet);
        // A zero-time look itself says nothing.
        EXPECT_EQ(wait_for_viewer_input(0), r.connection ? 1 : 0);
        EXPECT_FALSE(nothing_arrived_just_now());
        if (viewer >= 0) {
            // Taken in and let go, so that the next row starts empty.
            int s = accept(ls.get()->listenSock, nullptr, nullptr);
            if (s >= 0) close(s);
            close(viewer);
        }
    }
    use_threads = 0;
    screen = nullptr;
}

}  // namespace
