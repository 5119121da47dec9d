// The GUI channel: viewer-list lines to the tray file and GUI sockets, and
// request lines read from the GUI sockets and answered one line each.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connections/settings.h"
#include "control/control.h"
#include "login/settings.h"

namespace {

// GUI slots backed by socket pairs (the test holds the GUI ends) and a tray
// file; all 16 slots and the tray are put back afterwards.
class GuiChannel : public ::testing::Test {
protected:
    void SetUp() override {
        memcpy(saved_socks_, icon_mode_socks, sizeof(saved_socks_));
        saved_fh_ = icon_mode_fh;
        saved_name_ = rfb_desktop_name;
        rfb_desktop_name = nullptr;   // ping answers "unknown"
        for (int &s : icon_mode_socks) s = -1;
        icon_mode_fh = nullptr;
    }
    void TearDown() override {
        for (int i = 0; i < 16; i++) {
            if (icon_mode_socks[i] >= 0) close(icon_mode_socks[i]);
        }
        for (int g : gui_) close(g);
        memcpy(icon_mode_socks, saved_socks_, sizeof(saved_socks_));
        if (icon_mode_fh) fclose(icon_mode_fh);
        icon_mode_fh = saved_fh_;
        rfb_desktop_name = saved_name_;
    }

    // Puts a new connection into slot; returns the GUI's end.
    int connect_slot(int slot) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        icon_mode_socks[slot] = sv[0];
        fcntl(sv[1], F_SETFL, O_NONBLOCK);
        gui_.push_back(sv[1]);
        return sv[1];
    }

    static std::string drain(int fd) {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    std::string tray_text() {
        fflush(icon_mode_fh);
        rewind(icon_mode_fh);
        std::string out;
        int c;
        while ((c = fgetc(icon_mode_fh)) != EOF) out += static_cast<char>(c);
        return out;
    }

    std::vector<int> gui_;

private:
    int saved_socks_[16];
    FILE *saved_fh_ = nullptr;
    char *saved_name_ = nullptr;
};

TEST_F(GuiChannel, ClientInfoGoesToTrayAndEverySocket) {
    icon_mode_fh = tmpfile();
    ASSERT_NE(icon_mode_fh, nullptr);
    int a = connect_slot(0), b = connect_slot(15);
    char line[] = "clients:none";
    send_client_info(line);
    char list[] = "clients:0x1:127.0.0.1:5900:user:host:0:full:1:2";
    send_client_info(list);
    std::string want = "clients:none\nclients:0x1:127.0.0.1:5900:user:host:0:full:1:2\n";
    EXPECT_EQ(drain(a), want);
    EXPECT_EQ(drain(b), want);
    EXPECT_EQ(tray_text(), want);
}

TEST_F(GuiChannel, NullOrEmptyClientInfoIsIgnored) {
    icon_mode_fh = tmpfile();
    int a = connect_slot(3);
    send_client_info(nullptr);
    char empty[] = "";
    send_client_info(empty);
    EXPECT_EQ(drain(a), "");
    EXPECT_EQ(tray_text(), "");
}

TEST_F(GuiChannel, BrokenSocketIsDroppedOthersStillServed) {
    int a = connect_slot(1);
    int b = connect_slot(2);
    close(a);
    gui_.erase(gui_.begin());
    char line[] = "clients:none";
    send_client_info(line);  // must not end the test with SIGPIPE
    EXPECT_EQ(icon_mode_socks[1], -1);
    EXPECT_GE(icon_mode_socks[2], 0);
    EXPECT_EQ(drain(b), "clients:none\n");
}

TEST_F(GuiChannel, RequestLinesGetOneReplyLineEach) {
    int a = connect_slot(4);
    const char req[] = "qry=ping\r\ncmd=noop\nhello\n\r\nqry=x";
    ASSERT_EQ(write(a, req, sizeof(req) - 1), static_cast<ssize_t>(sizeof(req) - 1));
    check_gui_inputs();
    // Three requests (qry=ping, cmd=noop, qry=x); "hello" and empty lines get nothing.
    EXPECT_EQ(drain(a), "ans=ping:unknown\nack=1\nans=x:N/A\n");
    EXPECT_GE(icon_mode_socks[4], 0);
    check_gui_inputs();  // nothing waiting: nothing read, nothing written
    EXPECT_EQ(drain(a), "");
}

TEST_F(GuiChannel, ClosedGuiFreesItsSlot) {
    int a = connect_slot(5);
    close(a);
    gui_.clear();
    check_gui_inputs();
    EXPECT_EQ(icon_mode_socks[5], -1);
}

TEST_F(GuiChannel, NothingIsReadDuringALogin) {
    int a = connect_slot(6);
    const char req[] = "qry=ping\n";
    ASSERT_EQ(write(a, req, sizeof(req) - 1), static_cast<ssize_t>(sizeof(req) - 1));
    unixpw_in_progress = 1;
    check_gui_inputs();
    unixpw_in_progress = 0;
    EXPECT_EQ(drain(a), "");
    check_gui_inputs();
    EXPECT_EQ(drain(a), "ans=ping:unknown\n");
}

}  // namespace
