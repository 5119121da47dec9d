// A hook that pumps events while the library is still inside one of a
// viewer's messages (the login screen showing its progress does): the
// viewer may close meanwhile, but it is let go only once the library has
// left its message. A login denied from the viewer's own key is closed
// there and let go the same way.

#include "core/core.h"

#include "connections/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "login/login.h"
#include "login/settings.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdint>
#include <thread>
#include <memory>
#include <vector>

#include "support/library_screen.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/rfb_socket.h"

namespace {

int gone_calls = 0;
int gone_calls_seen_in_hook = -1;
int hook_calls = 0;

void count_gone(rfbClientPtr) { gone_calls++; }

enum rfbNewClientAction take_in(rfbClientPtr cl) {
    cl->clientGoneHook = count_gone;
    return RFB_CLIENT_ACCEPT;
}

// The key hook pumps for a while, long enough to read the viewer's end.
void pumping_key_hook(rfbBool, rfbKeySym, rfbClientPtr) {
    hook_calls++;
    for (int k = 0; k < 10; k++) rfbPE(20000);
    gone_calls_seen_in_hook = gone_calls;
}

// The key hook turns the viewer's login away.
void denying_key_hook(rfbBool, rfbKeySym, rfbClientPtr cl) {
    hook_calls++;
    unixpw_in_progress = 1;
    unixpw_denied = 0;
    unixpw_client = cl;
    unixpw_deny();
    gone_calls_seen_in_hook = gone_calls;
}

class NestedPump : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<LogCapture>();
        unixpw = 0;
        unixpw_in_progress = 0;
        use_threads = 0;
        all_input = 0;
        ipv6_listen = 0;
        unix_sock = nullptr;
        gone_calls = hook_calls = 0;
        gone_calls_seen_in_hook = -1;
        port_ = free_loopback_port();
        lib_ = std::make_unique<LibraryScreen>(port_);
        s_ = lib_->get();
        s_->newClientHook = take_in;
        screen = s_;
    }
    void TearDown() override {
        screen = saved_.screen;
        unixpw_client = saved_.unixpw_client;
        unixpw_denied = saved_.unixpw_denied;
        unixpw = saved_.unixpw;
        unixpw_in_progress = saved_.unixpw_in_progress;
        use_threads = saved_.use_threads;
        all_input = saved_.all_input;
        ipv6_listen = saved_.ipv6_listen;
        unix_sock = saved_.unix_sock;
        lib_.reset();
        log_.reset();
    }
    int port_ = 0;
    std::unique_ptr<LibraryScreen> lib_;
    rfbScreenInfoPtr s_ = nullptr;
    std::unique_ptr<LogCapture> log_;
    struct Saved {
        rfbScreenInfoPtr screen = ::screen;
        int unixpw = ::unixpw, unixpw_in_progress = ::unixpw_in_progress;
        int use_threads = ::use_threads, all_input = ::all_input, ipv6_listen = ::ipv6_listen;
        char *unix_sock = ::unix_sock;
        struct _rfbClientRec *unixpw_client = ::unixpw_client;
        int unixpw_denied = ::unixpw_denied;
    } saved_;
};

// A viewer through its handshake; -1 when that fails.
int connected_viewer(int port, rfbScreenInfoPtr s) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // The handshake needs the server pumping meanwhile.
    RfbInit init;
    std::thread viewer([&] { init = rfb_handshake(fd); });
    for (int k = 0; k < 100 && (!s->clientHead || s->clientHead->state != rfbClientRec::RFB_NORMAL); k++)
        rfbPE(20000);
    viewer.join();
    if (!init.failed_step.empty()) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(NestedPump, AViewerClosedDuringANestedPassIsLetGoByTheOuterOne) {
    s_->kbdAddEvent = pumping_key_hook;
    int fd = connected_viewer(port_, s_);
    ASSERT_GE(fd, 0);

    // One key, and the viewer is gone right after it.
    const unsigned char key[8] = {4, 1, 0, 0, 0, 0, 0, 0x61};
    ASSERT_TRUE(send_all(fd, key, sizeof key));
    shutdown(fd, SHUT_RDWR);
    close(fd);

    for (int k = 0; k < 50 && hook_calls == 0; k++) rfbPE(20000);
    ASSERT_EQ(hook_calls, 1);
    EXPECT_EQ(gone_calls_seen_in_hook, 0) << "let go while its message was being handled";
    for (int k = 0; k < 50 && gone_calls == 0; k++) rfbPE(20000);
    EXPECT_EQ(gone_calls, 1);
    EXPECT_EQ(s_->clientHead, nullptr);
}

TEST_F(NestedPump, ALoginDeniedFromItsOwnKeyIsClosedThenLetGoByTheLoop) {
    s_->kbdAddEvent = denying_key_hook;
    int fd = connected_viewer(port_, s_);
    ASSERT_GE(fd, 0);
    const unsigned char key[8] = {4, 1, 0, 0, 0, 0, 0, 0x61};
    ASSERT_TRUE(send_all(fd, key, sizeof key));

    for (int k = 0; k < 50 && hook_calls == 0; k++) rfbPE(20000);
    ASSERT_EQ(hook_calls, 1);
    EXPECT_EQ(gone_calls_seen_in_hook, 0) << "freed inside its own key message";
    EXPECT_EQ(unixpw_in_progress, 0);
    EXPECT_EQ(unixpw_client, nullptr);
    for (int k = 0; k < 50 && gone_calls == 0; k++) rfbPE(20000);
    EXPECT_EQ(gone_calls, 1);
    // The viewer sees its connection end.
    char b;
    while (read(fd, &b, 1) > 0) {
    }
    close(fd);
}

}  // namespace
