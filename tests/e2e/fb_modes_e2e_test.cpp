// Framebuffer modes seen by real viewers: -padgeom's blank framebuffer
// first and the real one after, with and without -threads, and -nofb's
// blank framebuffer at the served size.
#include <gtest/gtest.h>
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/viewer.h"
#include "support/server_messages.h"

namespace {

void quiet(const char *, ...) {}

// A viewer that follows size changes, as window-resizing viewers do.
struct Resizer {
    rfbClient *cl = nullptr;
    bool connected = false;
    explicit Resizer(int port) {
        rfbClientLog = quiet;
        rfbClientErr = quiet;
        cl = rfbGetClient(8, 3, 4);
        cl->serverHost = strdup("127.0.0.1");
        cl->serverPort = port;
        cl->canHandleNewFBSize = TRUE;
        cl->appData.encodingsString = "raw";
        connected = rfbInitClient(cl, nullptr, nullptr);
        if (!connected) cl = nullptr;   // freed by rfbInitClient
    }
    ~Resizer() {
        if (cl) rfbClientCleanup(cl);
    }
    // Serves messages until pred holds or seconds pass; false on loss.
    template <class P>
    bool pump_until(P pred, double seconds) {
        return pump_server_until(cl, pred, seconds);
    }
    uint32_t pixel(int x, int y) const {
        return reinterpret_cast<const uint32_t *>(cl->frameBuffer)[y * cl->width + x] & 0xffffff;
    }
};

struct Served : PortServer {
    explicit Served(std::vector<std::string> extra, const TaveloProcess::Options &opts = {})
        : PortServer({"-listen", "127.0.0.1", "-forever"}, std::move(extra), opts) {}
};

struct PadCase {
    const char *name;
    bool threads;
};
void PrintTo(const PadCase &c, std::ostream *os) { *os << c.name; }

class PadGeom : public ::testing::TestWithParam<PadCase> {};

TEST_P(PadGeom, BlankFirstThenTheRealFramebuffer) {
    TempDir dir;
    // Every byte 0x80: grey whatever the channel order.
    std::string path = dir.file("fb.raw", std::string(64 * 48 * 4, '\x80'));
    std::vector<std::string> args = {"-rawfb", "map:" + path + "@64x48x32", "-padgeom", "100x80"};
    TaveloProcess::Options o;
    if (GetParam().threads) {
        args.push_back("-threads");
        o.env["TAVELO_THREADS_NEW_FB_SLEEP"] = "50";
    }
    Served s(args, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    Resizer v(s.port);
    ASSERT_TRUE(v.connected);
    EXPECT_EQ(v.cl->width, 100);
    EXPECT_EQ(v.cl->height, 80);
    ASSERT_TRUE(v.pump_until([&] { return v.cl->width == 64 && v.cl->height == 48; }, 15.0))
        << "the real framebuffer never came back\n" << s.proc.err();
    ASSERT_TRUE(v.pump_until([&] { return v.pixel(10, 10) == 0x808080 && v.pixel(63, 47) == 0x808080; },
                             10.0))
        << std::hex << v.pixel(10, 10) << "\n" << s.proc.err();
    EXPECT_NE(s.proc.err().find("installing fake fb: 100x80 32"), std::string::npos);
    EXPECT_NE(s.proc.err().find("removing fake fb: "), std::string::npos);
    if (GetParam().threads) EXPECT_NE(s.proc.err().find("locked client:   "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, PadGeom,
                         ::testing::Values(PadCase{"plain", false}, PadCase{"threads", true}),
                         [](const ::testing::TestParamInfo<PadCase> &i) {
                             return std::string(i.param.name);
                         });

struct NofbCase {
    const char *name;
    std::vector<std::string> extra;
    int w, h;
};
void PrintTo(const NofbCase &c, std::ostream *os) { *os << c.name; }

class Nofb : public ::testing::TestWithParam<NofbCase> {};

TEST_P(Nofb, BlankFramebufferAtTheServedSize) {
    const NofbCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("fb.raw", std::string(64 * 48 * 4, '\x80'));
    std::vector<std::string> args = {"-rawfb", "map:" + path + "@64x48x32", "-nofb"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Served s(args);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error << "\n" << s.proc.err();
    EXPECT_EQ(f.width, c.w);
    EXPECT_EQ(f.height, c.h);
    EXPECT_EQ(f.bytes, std::vector<uint8_t>(static_cast<size_t>(c.w) * c.h * 4, 0));
    EXPECT_TRUE(s.proc.wait_for_err("framebuffer requested in -nofb mode by client 127.0.0.1", 5.0))
        << s.proc.err();
    EXPECT_NE(s.proc.err().find("  in -nofb mode.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Nofb,
                         ::testing::Values(NofbCase{"unscaled", {}, 64, 48},
                                           NofbCase{"scaled_up", {"-scale", "2"}, 128, 96}),
                         [](const ::testing::TestParamInfo<NofbCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(Overlay8to24, RefusedForARawSource) {
    TempDir dir;
    std::string path = dir.file("fb.raw", std::string(64 * 48 * 4, '\x80'));
    Served s({"-rawfb", "map:" + path + "@64x48x32", "-8to24"});
    ASSERT_TRUE(s.ready()) << s.proc.err();
    EXPECT_NE(s.proc.err().find("disabling -8to24 mode in raw_fb mode.\n"), std::string::npos)
        << s.proc.err();
    NativeFrame f = fetch_native_frame(s.port);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.bits_per_pixel, 32);
    EXPECT_EQ(f.bytes, std::vector<uint8_t>(64 * 48 * 4, 0x80));
}

}  // namespace

namespace {

// Under -threads a viewer that arrives while the framebuffer is rebuilt is
// taken in only after the rebuild, and gets a whole picture.
TEST(NewFbThreads, ViewerArrivingDuringTheRebuildWaitsForIt) {
    TempDir dir;
    std::string path = dir.file("fb.raw", std::string(64 * 48 * 4, '\x80'));
    TaveloProcess::Options o;
    o.env["TAVELO_THREADS_NEW_FB_SLEEP"] = "700";
    Served s({"-rawfb", "map:" + path + "@64x48x32", "-padgeom", "100x80", "-threads", "-shared"}, o);
    ASSERT_TRUE(s.ready()) << s.proc.err();
    Resizer first(s.port);
    ASSERT_TRUE(first.connected);
    // The fake framebuffer goes at the first check after a second; the
    // rebuild then sleeps, and the second viewer arrives meanwhile.
    ASSERT_TRUE(s.proc.wait_for_err("removing fake fb: ", 10.0)) << s.proc.err();
    // It waits out the rebuild (its sleeps come to about 2 s here), but the
    // rebuild's settling must not wait for the newcomer itself, which cannot
    // go on before the rebuild is over (that took over 11 s).
    // The first viewer goes on taking its updates meanwhile, as viewers do.
    auto t0 = std::chrono::steady_clock::now();
    auto fetching = std::async(std::launch::async, [&] { return fetch_frame(s.port, 5.0); });
    for (int i = 0; i < 300 && fetching.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
         i++) {
        pump_server_for(first.cl, 0.1);
    }
    ViewerFrame second = fetching.get();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(second.ok) << second.error << "\n" << s.proc.err();
    EXPECT_LT(took.count(), 5.0) << s.proc.err();
    std::string err = s.proc.err();
    // The rebuild's last step reports what each viewer was sent since; the
    // second viewer's arrival (it installs its fake framebuffer) comes after.
    size_t removing = err.find("removing fake fb: ");
    size_t rebuilt = err.find("addl bytes sent: ", removing);
    size_t again = err.find("installing fake fb: ", removing);
    ASSERT_NE(rebuilt, std::string::npos) << err;
    ASSERT_NE(again, std::string::npos) << err;
    EXPECT_LT(rebuilt, again) << "the second viewer was taken in during the rebuild\n" << err;
    // The program is still serving.
    ViewerFrame third = fetch_frame(s.port, 15.0);
    EXPECT_TRUE(third.ok) << third.error;
}

}  // namespace
