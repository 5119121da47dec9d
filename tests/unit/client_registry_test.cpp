// The viewer registry on a real LibVNCServer screen: numbers, the GUI's
// client list, matching by id and by address and port, per-client input
// letters, closing, and the main loop's check of newly set-up viewers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rfb/rfb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "support/shared_lock.h"
#include "connections/connections.h"
#include "control/settings.h"
#include "core/core.h"
#include "framebuffer/settings.h"
#include "support/library_screen.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {


// The viewer's own end of the connection, which is the port the server sees as the peer's. It
// tells viewers apart that share the address 127.0.0.1.
int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Keeps empty pieces, so that the number of fields can be checked exactly: "a::b" gives "a", ""
// and "b", and an empty string gives one empty piece.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t next = s.find(sep, pos);
        out.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) return out;
        pos = next + 1;
    }
}

// Walks to the null entry that ends the list, then frees the list, so it suits a client_match
// result that is not needed afterwards. The clients themselves are left alone.
size_t count_of_clients(rfbClientPtr *list) {
    size_t n = 0;
    while (list[n]) n++;
    free(list);
    return n;
}

// A served screen with new_client as its hook, and viewers on raw sockets.
class Registry : public ::testing::Test {
protected:
    LogCapture log;
    std::unique_ptr<LibraryScreen> lib;
    std::vector<int> viewers;
    FILE *gui = nullptr;

    void SetUp() override {
        // These settings are globals of the whole test program, so each test sets them afresh.
        // Zeroing the counters makes the first viewer 0x1 again, which the ids in the tests rely
        // on.
        connect_once = 0;
        inetd = 0;
        allow_list = nullptr;
        accept_cmd = afteraccept_cmd = gone_cmd = nullptr;
        host_lookup = 0;   // no name service in tests
        client_count = clients_served = 0;
        lib = std::make_unique<LibraryScreen>(free_loopback_port());
        screen = lib->get();
        // Has to be set before a viewer connects, as the library calls the hook when it accepts
        // one.
        screen->newClientHook = new_client;
        gui = tmpfile();
        // Text meant for the GUI goes to this temporary file, where gui_text can read it.
        icon_mode_fh = gui;
    }
    void TearDown() override {
        // Cleared before the file is closed, so that no later code finds a closed stream in it.
        icon_mode_fh = nullptr;
        if (gui) fclose(gui);
        for (int fd : viewers) close(fd);
        lib.reset();
        screen = nullptr;
    }
    // No thread serves the screen: the server moves only while this runs. Each turn waits up to
    // 10000 microseconds for input, so 20 idle turns take about 0.2 seconds.
    void pump(int turns = 20) {
        for (int i = 0; i < turns; i++) rfbProcessEvents(screen, 10000);
    }
    // A viewer that connects and, when asked, goes through the handshake
    // (RFB 3.8, no authentication, shared) into normal operation.
    int add_viewer(bool handshake) {
        int fd = connect_loopback_port(screen->port);
        viewers.push_back(fd);
        pump();
        // Without the handshake the viewer stays connected at the version exchange: it is counted
        // and listed, but is not in normal operation.
        if (handshake) {
            const char hello[] = "RFB 003.008\n";
            // Exactly 12 bytes, without the string's closing zero. The two single bytes after it
            // choose security type 1, no authentication, and ask for a shared session; the pump
            // after each lets the server answer first.
            write(fd, hello, 12);
            pump();
            write(fd, "\x01", 1);
            pump();
            write(fd, "\x01", 1);
            pump();
        }
        return fd;
    }
    // Gives everything written since SetUp, not just what is new. Reading to the end leaves the
    // file position there, so later GUI text is appended.
    std::string gui_text() {
        fflush(gui);
        rewind(gui);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, gui)) > 0) s.append(buf, n);
        return s;
    }
};

TEST_F(Registry, ClientsAreNumberedListedAndMatched) {
    SharedResourceLock ident("port-113");   // the viewer list asks ident on port 113
    int a = add_viewer(false);
    int b = add_viewer(false);
    ASSERT_EQ(client_count, 2);

    char *text = list_clients();
    std::vector<std::string> entries = split(text, ',');
    free(text);
    ASSERT_EQ(entries.size(), 2u);
    // The library lists the newest viewer first; find each by its id.
    for (const std::string &e : entries) {
        // The nine fields start with the id, address and port, so the id in the first picks the
        // socket whose port is expected in the third.
        std::vector<std::string> f = split(e, ':');
        ASSERT_EQ(f.size(), 9u) << e;
        EXPECT_TRUE(f[0] == "0x1" || f[0] == "0x2") << e;
        int port = f[0] == "0x1" ? local_port(a) : local_port(b);
        EXPECT_EQ(f[1], "127.0.0.1");
        EXPECT_EQ(f[2], std::to_string(port));
        EXPECT_EQ(f[3], "unknown-user");
        EXPECT_EQ(f[4], "none");
        EXPECT_EQ(f[5], "unknown");
        EXPECT_EQ(f[6], "-");
        EXPECT_EQ(f[7], "-1");
        EXPECT_GT(atol(f[8].c_str()), 1000000000L);
    }

    // An id that is unknown and one that is not hexadecimal both give an empty list, but only the
    // second is logged. A bare address matches each viewer from it.
    EXPECT_EQ(count_of_clients(client_match("0x2")), 1u);
    EXPECT_EQ(count_of_clients(client_match("0x9")), 0u);
    EXPECT_EQ(count_of_clients(client_match("0xzz")), 0u);
    EXPECT_EQ(count_lines("skipping invalid client hex id: 0xzz\n"), 1u);
    EXPECT_EQ(count_of_clients(client_match("127.0.0.1")), 2u);
    EXPECT_EQ(count_of_clients(client_match("10.0.0.5")), 0u);
    // A negative port is the port itself. The host part of an address with
    // a port is resolved, which a numeric address survives.
    host_lookup = 1;
    std::string by_port = "127.0.0.1:-" + std::to_string(local_port(a));
    rfbClientPtr *one = client_match(by_port.c_str());
    // Must stop the test here, because one[1] and one[0]->clientData may not be read when the list
    // is empty.
    ASSERT_NE(one[0], nullptr);
    EXPECT_EQ(one[1], nullptr);
    EXPECT_EQ(static_cast<ClientData *>(one[0]->clientData)->client_id, 1);
    free(one);
    EXPECT_EQ(count_of_clients(client_match("127.0.0.1:1")), 0u);   // port 5501
    host_lookup = 0;
}

TEST_F(Registry, InputLettersAreSetPerClient) {
    add_viewer(false);
    add_viewer(false);
    // The letters are turned to upper case behind a '_', the unknown 'x' is dropped and the second
    // 'k' adds nothing, which makes "_KM". Viewer 1 must keep its "-".
    set_client_input("0x2:kmxk");
    set_client_input("0x1");   // no ':': nothing changes
    rfbClientPtr *list = client_match("127.0.0.1");
    for (rfbClientPtr *p = list; *p; ++p) {
        auto *cd = static_cast<ClientData *>((*p)->clientData);
        EXPECT_STREQ(cd->input, cd->client_id == 2 ? "_KM" : "-") << cd->client_id;
    }
    free(list);
}

TEST_F(Registry, ARefusedViewerStillUsesANumber) {
    // SetUp does not reset deny_all, so the test clears it itself, and only after add_viewer has
    // let the server meet the viewer.
    deny_all = 1;
    add_viewer(false);
    deny_all = 0;
    EXPECT_EQ(client_count, 0);
    EXPECT_EQ(clients_served, 1);
    add_viewer(false);
    ASSERT_EQ(client_count, 1);
    // The accepted viewer gets 0x2: the refused one raised clients_served but not client_count.
    EXPECT_EQ(count_of_clients(client_match("0x2")), 1u);
    EXPECT_EQ(count_lines("denying client: 127.0.0.1 does not match (null)\n"), 1u);
}

TEST_F(Registry, ClosingByMatchAndAll) {
    add_viewer(false);
    add_viewer(false);
    add_viewer(false);
    close_clients("0x2");
    // The count is read after the server has run again and dealt with the closed connection.
    pump();
    EXPECT_EQ(client_count, 2);
    EXPECT_EQ(count_of_clients(client_match("0x2")), 0u);
    close_clients("*");
    pump();
    EXPECT_EQ(client_count, 0);
    EXPECT_EQ(screen->clientHead, nullptr);
}

TEST_F(Registry, NewClientsCheckFixesViewOnlyAndTellsTheGui) {
    add_viewer(true);
    ASSERT_EQ(client_count, 1);
    ASSERT_TRUE(all_clients_initialized());
    check_new_clients();
    rfbClientPtr *list = client_match("0x1");
    ASSERT_NE(list[0], nullptr);
    auto *cd = static_cast<ClientData *>(list[0]->clientData);
    EXPECT_EQ(cd->login_viewonly, 0);
    EXPECT_EQ(cd->reached_normal, 1);
    free(list);
    std::string sent = gui_text();
    // Only the 12 characters "clients:0x1:" are compared, since the rest of the entry holds values
    // such as the port that change with each run.
    EXPECT_EQ(sent.compare(0, 12, "clients:0x1:"), 0) << sent;

    close_all_clients();
    pump();
    EXPECT_EQ(client_count, 0);
    // Called twice on an empty registry: the GUI must be told once that nobody is left, not at
    // every turn of the main loop.
    check_new_clients();
    check_new_clients();
    EXPECT_EQ(count_of(gui_text(), "clients:none\n"), 1u) << gui_text();
}

TEST_F(Registry, ViewersInTheHandshakeHoldTheCheckBack) {
    // The viewer never gets past the version exchange, so the check must leave the GUI file empty.
    add_viewer(false);
    EXPECT_FALSE(all_clients_initialized());
    check_new_clients();
    EXPECT_EQ(gui_text(), "");
}

}  // namespace
