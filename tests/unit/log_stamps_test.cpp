// The client library's log lines (the -rawfb vnc: mirror's) carry the same
// stamp as the server's, and the two libraries may log from two threads at
// once.
#include <gtest/gtest.h>
#include <rfb/rfb.h>
#include <rfb/rfbclient.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "core/log_stamps.h"
#include "support/process.h"

namespace {

// Standard error goes to a file while the fixture lives; the log hooks and
// switches are put back as they were.
class LogStamps : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path() + "/err";
    int saved_err = -1;
    rfbLogProc saved_log = rfbLog, saved_server_err = rfbErr;
    rfbClientLogProc saved_client_log = rfbClientLog, saved_client_err = rfbClientErr;
    rfbBool saved_client_enabled = rfbEnableClientLogging;

    void SetUp() override {
        fflush(stderr);
        saved_err = dup(2);
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        dup2(fileno(f), 2);
        fclose(f);
        init_log_stamps();
    }
    void TearDown() override {
        fflush(stderr);
        dup2(saved_err, 2);
        close(saved_err);
        rfbLog = saved_log;
        rfbErr = saved_server_err;
        rfbClientLog = saved_client_log;
        rfbClientErr = saved_client_err;
        rfbEnableClientLogging = saved_client_enabled;
    }
    std::string written() {
        fflush(stderr);
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(LogStamps, ClientLinesCarryTheServersStamp) {
    rfbClientLog("VNC server supports protocol version %d.%d\n", 3, 8);
    rfbClientErr("Unsupported bitsPerPixel: %d\n", 12);
    rfbEnableClientLogging = FALSE;
    rfbClientLog("not shown\n");
    const std::regex want(
        "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d VNC server supports protocol version 3\\.8\n"
        "\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d Unsupported bitsPerPixel: 12\n");
    const std::string got = written();
    EXPECT_TRUE(std::regex_match(got, want)) << got;
}

// The server library stamps its lines from one shared buffer of the C
// library, under a lock of its own; the client library's lines must not
// use that buffer beside it.
TEST_F(LogStamps, ServerAndClientLinesFromTwoThreadsAtOnce) {
    const int n = 300;
    std::thread server([&] {
        for (int i = 0; i < n; i++) rfbLog("server line %d\n", i);
    });
    std::thread client([&] {
        for (int i = 0; i < n; i++) rfbClientLog("client line %d\n", i);
    });
    server.join();
    client.join();
    const std::string got = written();
    EXPECT_EQ(count_of(got, "server line "), static_cast<size_t>(n));
    EXPECT_EQ(count_of(got, "client line "), static_cast<size_t>(n));
}

}  // namespace
