// Clipboard text between viewers and the console pasteboard, and the power
// settings kept while the console is served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "framebuffer/settings.h"
#include "login/settings.h"
#include "platform/macosx_services.h"
#include "platform/settings.h"
#include "platform/standin/standin.h"

namespace {

// A library client on one end of a socket pair; the test reads what the
// server writes to it from the other end.
struct Peer {
    // The server side owns cl and its socket, while far belongs to this struct. Peers are locals
    // of a test body, so they are gone before TearDown frees the screen they are attached to.
    rfbClientPtr cl = nullptr;
    int far = -1;
    Peer(rfbScreenInfoPtr s, bool ready) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        far = sv[1];
        cl = rfbNewClient(s, sv[0]);
        drop_pending();   // the protocol greeting
        // Sets the state directly in place of a real handshake. A peer that is not ready stays in
        // the middle of its handshake until a test changes this.
        if (ready) cl->state = rfbClientRec::RFB_NORMAL;
    }
    ~Peer() {
        // Closing comes first, because the second call frees the client record.
        rfbCloseClient(cl);
        rfbClientConnectionGone(cl);
        close(far);
    }
    void drop_pending() {
        char buf[4096];
        pollfd p{far, POLLIN, 0};
        // Ends after 20 ms of silence, or at once on end of stream or a read error.
        while (poll(&p, 1, 20) > 0 && read(far, buf, sizeof buf) > 0) {
        }
    }
    // The text of every ServerCutText message that arrived.
    std::vector<std::string> cut_texts() {
        std::vector<std::string> out;
        std::string bytes;
        char buf[4096];
        pollfd p{far, POLLIN, 0};
        while (poll(&p, 1, 50) > 0) {
            ssize_t n = read(far, buf, sizeof buf);
            if (n <= 0) break;
            bytes.append(buf, static_cast<size_t>(n));
        }
        size_t k = 0;
        // A message is one type byte, three of padding, a four-byte big-endian length and the
        // text, so "caf" takes 8 + 3 = 11 bytes. Parsing stops at the first message of another
        // type, and anything behind it is ignored.
        while (k + 8 <= bytes.size() && bytes[k] == rfbServerCutText) {
            uint32_t len;
            memcpy(&len, &bytes[k + 4], 4);
            len = ntohl(len);
            out.push_back(bytes.substr(k + 8, len));
            k += 8 + len;
        }
        return out;
    }
};

using Texts = std::vector<std::string>;

// Fixture that puts a tiny private screen in the global for the length of a test, so the
// pasteboard code sends to the test's peers alone.
class MacPasteboard : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        macosx_pasteboard_reset();
        saved_screen_ = screen;
        int argc = 0;
        // 4 by 4 pixels at 4 bytes each is 64 bytes, the size of fb_.
        screen = rfbGetScreen(&argc, nullptr, 4, 4, 8, 3, 4);
        screen->frameBuffer = fb_;
        macosxGCS_initpb();
    }
    void TearDown() override {
        macosx_pasteboard_reset();
        rfbScreenCleanup(screen);
        screen = saved_screen_;
        // One test points these at a peer that no longer exists by now; left set, they would reach
        // into the next test.
        unixpw_in_progress = 0;
        unixpw_client = nullptr;
        standin::reset();
    }
    // One poll, past the poll's rate limit.
    static void poll_pb() {
        usleep(210 * 1000);
        macosxGCS_poll_pb();
    }
    // The local user copies text (given as UTF-8).
    static void mac_copy(const std::string &utf8) {
        // Hex carries spaces and non-ASCII bytes through the text command: "caf" becomes 636166.
        // The loop takes unsigned char because a negative char would print as more than two digits
        // and overflow b.
        std::string hex;
        char b[3];
        for (unsigned char c : utf8) {
            snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        standin::command("paste " + hex);
    }
    char fb_[64] = {};
    rfbScreenInfoPtr saved_screen_ = nullptr;
};

TEST_F(MacPasteboard, RoundTripInCodePage1252WithoutEcho) {
    Peer v(screen, true);
    poll_pb();   // whatever the pasteboard held at start
    v.cut_texts();

    // The viewer's 8 bytes become 11 in UTF-8: e9 turns into c3 a9 and 80 into e2 82 ac. The space
    // after each escape also ends it.
    std::string viewer = "caf\xe9 \x80 5";   // cp1252: e acute, euro sign
    macosx_set_sel(&viewer[0], static_cast<int>(viewer.size()));
    EXPECT_EQ(standin::pasteboard_text(), "caf\xc3\xa9 \xe2\x82\xac 5");
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{}) << "the viewer's own text is not sent back";

    // The echo check is used up by the poll above, so an identical text copied later counts as
    // new.
    mac_copy("caf\xc3\xa9 \xe2\x82\xac 5");   // the same text copied again on the console
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{viewer});

    mac_copy("caf");   // a leading part of the viewer's text is a new copy
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{"caf"});

    // The omega is two bytes in UTF-8 but one character, and so gives a single question mark.
    mac_copy("\xce\xa9 ok");   // outside the code page: replaced, not dropped
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{"? ok"});
}

TEST_F(MacPasteboard, EchoIsDroppedOnlyForAnExactCopy) {
    Peer v(screen, true);
    poll_pb();
    v.cut_texts();
    std::string viewer = "hello world";
    // No poll follows, so the echo check is still pending when "hello" arrives. A comparison over
    // the shorter length would take it for the start of "hello world" and drop it.
    macosx_set_sel(&viewer[0], static_cast<int>(viewer.size()));
    // The local user copies something else before the next poll: it differs
    // from the viewer's text, so it goes out.
    mac_copy("hello");
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{"hello"});
}

TEST_F(MacPasteboard, ChangeDuringAHandshakeIsSentOnceAllViewersAreReady) {
    // One viewer in its handshake holds the text back from all of them, including the one that is
    // ready.
    Peer ready(screen, true), joining(screen, false);
    poll_pb();
    mac_copy("later");
    poll_pb();
    EXPECT_EQ(ready.cut_texts(), Texts{});
    joining.cl->state = rfbClientRec::RFB_NORMAL;
    // Called without the usual wait: the held change has to go out on this poll, and once to each
    // viewer.
    macosxGCS_poll_pb();
    EXPECT_EQ(ready.cut_texts(), Texts{"later"});
    EXPECT_EQ(joining.cut_texts(), Texts{"later"});
}

TEST_F(MacPasteboard, ViewerPasteIsWrittenWhileAnotherViewerJoins) {
    // A handshake delays only text going out to viewers; text coming in is written at once.
    Peer ready(screen, true), joining(screen, false);
    std::string text = "from viewer";
    macosx_set_sel(&text[0], static_cast<int>(text.size()));
    EXPECT_EQ(standin::pasteboard_text(), "from viewer");
}

TEST_F(MacPasteboard, ViewerStillLoggingInGetsNoClipboard) {
    Peer in(screen, true), login(screen, true);
    poll_pb();
    in.cut_texts();
    login.cut_texts();
    // Both peers are in the normal protocol state, so it is these two variables that shut out the
    // one logging in. Unlike a handshake, a login does not delay the other viewer.
    unixpw_in_progress = 1;
    unixpw_client = login.cl;
    mac_copy("secret");
    poll_pb();
    EXPECT_EQ(in.cut_texts(), Texts{"secret"});
    EXPECT_EQ(login.cut_texts(), Texts{});
}

TEST_F(MacPasteboard, InaccessiblePasteboardDoesNothingEitherWay) {
    Peer v(screen, true);
    standin::command("fail pasteboard");
    // SetUp already initialised the pasteboard while it worked, so that state is dropped and the
    // start repeated under the failure.
    macosx_pasteboard_reset();
    macosxGCS_initpb();
    std::string text = "x";
    macosx_set_sel(&text[0], 1);
    mac_copy("y");
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{});
    standin::command("fail pasteboard 0");
    // The text is read only once the failure is lifted, and the check is just that the viewer's
    // "x" did not get through.
    EXPECT_NE(standin::pasteboard_text(), "x");
}

// A pasteboard that was out of reach at start-up is taken up as soon as it
// can be reached, both ways.
TEST_F(MacPasteboard, APasteboardThatComesBackIsTakenUp) {
    Peer v(screen, true);
    standin::command("fail pasteboard");
    macosx_pasteboard_reset();
    macosxGCS_initpb();
    poll_pb();
    standin::command("fail pasteboard 0");
    mac_copy("back again");
    // There is no second macosxGCS_initpb() call, so the poll itself must pick up the pasteboard,
    // and the viewer's paste below then works too.
    poll_pb();
    EXPECT_EQ(v.cut_texts(), Texts{"back again"});
    std::string text = "from the viewer";
    macosx_set_sel(&text[0], static_cast<int>(text.size()));
    EXPECT_EQ(standin::pasteboard_text(), "from the viewer");
}

// Fixture that starts from 10 minutes to dim and 30 to sleep, two different values so that mixing
// them up would show.
class MacPower : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("TAVELO_STANDIN_DIR");
        standin::reset();
        standin::command("power dim 10\npower sleep 30\n");
    }
    void TearDown() override {
        macosxCGP_screensaver_timer_off();
        macosxCGP_dim_shutdown();
        macosx_nodimming = macosx_nosleep = 0;
        client_count = 0;
        standin::reset();
    }
};

TEST_F(MacPower, SettingsAreClearedWhileServingAndPutBackAfter) {
    struct Row {
        int nodim, nosleep;
        unsigned long dim_serving, sleep_serving;
    } rows[] = {{1, 1, 0, 0}, {1, 0, 0, 30}, {0, 1, 10, 0}, {0, 0, 10, 30}};
    // Each option clears its own setting to 0 and leaves the other: with nodim alone, dim goes
    // from 10 to 0 and sleep stays 30. The shutdown must restore both, since the next row starts
    // from what it leaves.
    for (const Row &r : rows) {
        macosx_nodimming = r.nodim;
        macosx_nosleep = r.nosleep;
        ASSERT_EQ(macosxCGP_init_dimming(), 1);
        EXPECT_EQ(standin::power_setting(kPMMinutesToDim), r.dim_serving);
        EXPECT_EQ(standin::power_setting(kPMMinutesToSleep), r.sleep_serving);
        EXPECT_EQ(macosxCGP_undim(), 1) << "waking leaves the settings as they are";
        EXPECT_EQ(standin::power_setting(kPMMinutesToDim), r.dim_serving);
        EXPECT_EQ(standin::power_setting(kPMMinutesToSleep), r.sleep_serving);
        EXPECT_EQ(macosxCGP_dim_shutdown(), 1);
        EXPECT_EQ(standin::power_setting(kPMMinutesToDim), 10u) << r.nodim << r.nosleep;
        EXPECT_EQ(standin::power_setting(kPMMinutesToSleep), 30u) << r.nodim << r.nosleep;
    }
}

TEST_F(MacPower, TimerReportsActivityOnlyWithNoSleepAndViewers) {
    struct Row {
        int nosleep, clients, reports;
    } rows[] = {{1, 1, 1}, {1, 0, 0}, {0, 1, 0}};
    for (const Row &r : rows) {
        // Starts the report count afresh, so a report from one row is not counted in the next.
        standin::reset();
        macosx_nosleep = r.nosleep;
        client_count = r.clients;
        macosxCGP_screensaver_timer_on();
        standin::command("timers");
        // Timer callbacks run from the event loop, so it has to run briefly before the count is
        // read.
        RunCurrentEventLoop(0.01);
        EXPECT_EQ(standin::activity_reports(), r.reports) << r.nosleep << r.clients;
        macosxCGP_screensaver_timer_off();
    }
}

}  // namespace
