// Video devices: the source string guess, the v4l-info report reader, the
// cable channel plan and -freqtab files with includes, the format keys.
#include <gtest/gtest.h>
#include <unistd.h>

#include <rfb/keysym.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "connections/settings.h"
#include "core/settings.h"
#include "framebuffer/settings.h"
#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

// The channels picked sit at the edges of runs that rise 6000 kHz a step. Channels 7 to 13 go from
// 175250 to 211250, for instance, which is six steps. Between runs the frequency jumps, even
// downwards: 13 to 14 drops to 121250, and 94 to 95 drops from 643250 to 91250. Channels 0, 126
// and 499 have no entry and yield 0.
TEST(VideoFrequencies, CableChannelPlan) {
    // With no table named, just the built-in plan is under test.
    freqtab = nullptr;
    init_freqs();
    const struct {
        int channel, khz;
    } cases[] = {
        {0, 0},        {1, 73250},    {2, 55250},    {4, 67250},    {5, 77250},
        {6, 83250},    {7, 175250},   {13, 211250},  {14, 121250},  {22, 169250},
        {23, 217250},  {94, 643250},  {95, 91250},   {99, 115250},  {100, 649250},
        {125, 799250}, {126, 0},      {499, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(v4l_cable_freq(c.channel), c.khz) << c.channel;
    // This is channel 1's frequency, although the loop's final lookup was channel 499 with result
    // 0, so a lookup does not store its result here.
    EXPECT_EQ(v4l_last_freq(), 73250);
}

TEST(VideoFrequencies, FreqtabSectionsAndIncludes) {
    TempDir dir;
    // The highest numbered section is the [10] in this included file, so named sections count on
    // from there in reading order: [Mine] becomes 11 and [Other], back in the main file, becomes
    // 12.
    dir.file("more.list", "[Mine]\nfreq = 500000\n# a comment\n[10]\n  freq=600000\n");
    // A line starting with # is a comment unless it reads #include, which works indented and with
    // or without quotes around the name. The bare name is found in the temporary directory where
    // both files lie.
    std::string main = dir.file("main.list",
                                "# stations\n[3]\nfreq = 100000\n  #include \"more.list\"\n"
                                "[Other]\nfreq = 700000\nnoise line\n");
    freqtab = strdup(main.c_str());
    quiet = 1;
    init_freqs();
    EXPECT_EQ(v4l_custom_freq(3), 100000);
    EXPECT_EQ(v4l_custom_freq(11), 500000) << "[Mine] follows the highest numbered section";
    EXPECT_EQ(v4l_custom_freq(10), 600000);
    EXPECT_EQ(v4l_custom_freq(12), 700000);
    // A channel that no section defines reads as 0.
    EXPECT_EQ(v4l_custom_freq(4), 0);
    EXPECT_EQ(v4l_cable_freq(1), 73250) << "the cable plan stays";
    quiet = 0;
    free(freqtab);
    freqtab = nullptr;
}

// EXPECT_EXIT runs init_freqs() in a child process, so the exit with status 1 does not end the
// test run. The first table cannot be opened at all; the second opens, but its include does not
// exist.
TEST(VideoFrequenciesDeath, UnopenableTablesEndTheProgram) {
    TempDir dir;
    std::string main = dir.file("main.list", "[1]\n#include missing.list\n");
    freqtab = strdup((dir.path() + "/nothere").c_str());
    EXPECT_EXIT(init_freqs(), ::testing::ExitedWithCode(1), "error opening freqtab: ");
    free(freqtab);
    freqtab = strdup(main.c_str());
    EXPECT_EXIT(init_freqs(), ::testing::ExitedWithCode(1), "error opening freqtab include: ");
    free(freqtab);
    freqtab = nullptr;
}

TEST(VideoGuess, GeometryGivenNeedsNoProbe) {
    LogCapture log;
    // Starts at a value other than -1 so that the check below proves v4l_guess() wrote to it.
    int fd = 5;
    char spec[] = "video0@320x240x16";
    char *r = v4l_guess(spec, &fd);
    ASSERT_NE(r, nullptr);
    bool has0 = access("/dev/video0", F_OK) == 0;
    if (has0) EXPECT_STREQ(r, "snap:/dev/video0@320x240x16");
    else EXPECT_STREQ(r, "snap:/dev/video00@320x240x16");   // "0" appended, used all the same
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(captured_log.find("guess_via_v4l_info running"), std::string::npos);
    free(r);
}

// The fn= value stops at the comma, so "other" does not reach the result, and the path is expected
// without an appended 0.
TEST(VideoGuess, FnOptionNamesTheDevice) {
    LogCapture log;
    int fd;
    char spec[] = "video0:fn=/dev/v4l/cam0,other@640x480x24";
    char *r = v4l_guess(spec, &fd);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "snap:/dev/v4l/cam0@640x480x24");
    EXPECT_EQ(count_lines("set video device to: '/dev/v4l/cam0'\n"), 1u) << captured_log;
    free(r);
}

TEST(VideoGuess, MissingDeviceGetsAZeroAppended) {
    LogCapture log;
    int fd;
    char spec[] = "/dev/tavelo-no-such-video@8x8x8";
    char *r = v4l_guess(spec, &fd);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "snap:/dev/tavelo-no-such-video0@8x8x8");
    EXPECT_EQ(count_lines("switching to '/dev/tavelo-no-such-video0'\n"), 1u) << captured_log;
    EXPECT_EQ(count_lines("You will need to specify the video device more explicity.\n"), 1u);
    free(r);
}

TEST(VideoGuess, QuoteInTheDeviceIsRefusedBeforeAnyCommand) {
    LogCapture log;
    int fd;
    // No @ geometry is given, so this spec would need the probe; the quote, which is special to a
    // shell, makes the guess give up first.
    char spec[] = "video:fn=/dev/x';touch /tmp/tavelo-pwned;'";
    EXPECT_EQ(v4l_guess(spec, &fd), nullptr);
    EXPECT_EQ(fd, -1);
    EXPECT_NE(captured_log.find("guess_via_v4l_info: bad dev string: "), std::string::npos);
    EXPECT_EQ(captured_log.find("guess_via_v4l_info running"), std::string::npos);
}

TEST(VideoGuess, NoCommandsMeansNoProbe) {
    LogCapture log;
    // A global switch, set back right after the call so that later tests can still probe.
    no_external_cmds = 1;
    int fd;
    char spec[] = "video:fn=/dev/null";
    EXPECT_EQ(v4l_guess(spec, &fd), nullptr);
    no_external_cmds = 0;
    EXPECT_EQ(count_lines("guess_via_v4l_info: cannot run external command: v4l-info\n"), 1u);
}

TEST(VideoGuess, ProbeReadsTheV4lInfoReport) {
    TempDir dir;
    dir.file("v4l-info",
             "#!/bin/sh\n"
             "echo 'ignored: 7'\n"
             "echo 'video capture'\n"
             "echo '    pixelformat             : 0x1 [YUYV]'\n"
             "echo '    fmt.pix.width           : 352'\n"
             "echo '    fmt.pix.height          : 288'\n"
             "echo '    fmt.pix.pixelformat     : 0x56595559 [YUYV]'\n"
             "echo 'picture'\n"
             "echo '    depth                   : 16'\n"
             "echo '    palette                 : YUV422 more'\n");
    std::string script = dir.path() + "/v4l-info";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // Its directory goes first in PATH so that this script is found ahead of an installed
    // v4l-info.
    setenv("PATH", (dir.path() + ":" + old_path).c_str(), 1);
    LogCapture log;
    int fd;
    char spec[] = "video:fn=/dev/null";
    char *r = v4l_guess(spec, &fd);
    // Restored before the ASSERT below, which would leave the test on failure and keep the changed
    // PATH.
    setenv("PATH", old_path.c_str(), 1);
    ASSERT_NE(r, nullptr) << captured_log;
    // Width and height come from the fmt.pix lines and 16 from the depth under picture. The format
    // stays YUYV, although the later palette line says YUV422.
    EXPECT_STREQ(r, "snap:/dev/null@352x288x16");
    EXPECT_EQ(count_lines("guessed pixel fmt:     YUYV\n"), 1u) << captured_log;
    free(r);
}

// One report and the values expected from it; 0 and an empty fmt mean that nothing was found.
struct ProbeCase {
    const char *name;
    const char *report;
    int w, h, bpp;
    const char *fmt;
};

TEST(VideoGuess, ReportSections) {
    // The first value found is kept: width 10 beats a later 20, and a capture width of 10 beats
    // the window's 99, while the missing height is still filled from the window as 7. Lines ahead
    // of a section heading, or without a colon, are ignored, and a palette name ends at white
    // space.
    const ProbeCase cases[] = {
        {"window_size", "window\n  width : 160\n  height : 120\npicture\n  depth : 8\n", 160, 120, 8, ""},
        {"first_wins", "video capture\n fmt.pix.width : 10\n fmt.pix.width : 20\n fmt.pix.height : 5\n", 10, 5, 0, ""},
        {"capture_before_window", "video capture\n fmt.pix.width : 10\nwindow\n width : 99\n height : 7\n", 10, 7, 0, ""},
        {"before_sections", "width : 50\nheight : 40\n", 0, 0, 0, ""},
        {"palette_word", "picture\n palette : RGB24\tx\n", 0, 0, 0, "RGB24"},
        {"no_colon", "picture\n depth 24\n", 0, 0, 0, ""},
    };
    for (const auto &c : cases) {
        // The stream reads straight from the literal; the cast is harmless because mode "r" does
        // not write to the buffer.
        FILE *f = fmemopen(const_cast<char *>(c.report), strlen(c.report), "r");
        ASSERT_NE(f, nullptr);
        V4lProbe p = v4l_probe_from(f);
        fclose(f);
        EXPECT_EQ(p.width, c.w) << c.name;
        EXPECT_EQ(p.height, c.h) << c.name;
        EXPECT_EQ(p.bpp, c.bpp) << c.name;
        EXPECT_EQ(p.fmt, c.fmt) << c.name;
    }
}

TEST(VideoGuess, ColonNumber) {
    // In "a:b: 7" the text after the first colon starts with b, yet 7 is expected, so the first
    // colon does not settle where the number starts. Digits end at the x in "12x". A missing colon
    // and a missing number both give 0, the same as a real zero.
    const struct {
        const char *line;
        int n;
    } cases[] = {{"a: 5", 5}, {"a:b: 7", 7}, {"a:   12x", 12}, {"none", 0}, {"a:", 0}};
    for (const auto &c : cases) EXPECT_EQ(colon_n(c.line), c.n) << c.line;
}

// F1 to F6 each select a format; another key, such as F7 or a letter, gives a null pointer.
TEST(VideoKeys, FunctionKeysChooseTheCaptureFormat) {
    const struct {
        rfbKeySym key;
        const char *fmt;
    } cases[] = {{XK_F1, "HI240"},  {XK_F2, "RGB565"}, {XK_F3, "RGB24"}, {XK_F4, "RGB32"},
                 {XK_F5, "RGB555"}, {XK_F6, "GREY"},   {XK_F7, nullptr}, {'a', nullptr}};
    for (const auto &c : cases) {
        const char *f = v4l_key_format(c.key);
        if (c.fmt) EXPECT_STREQ(f, c.fmt) << c.key;
        else EXPECT_EQ(f, nullptr) << c.key;
    }
}

}  // namespace
