// The -speeds grammar, the link classes, the measured-rate arithmetic and
// the getters; and the mDNS publisher's replacement.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "connections/connections.h"
#include "connections/rates.h"
#include "support/process.h"

namespace {

// The three comma-separated fields are scaled differently: the read rate by 1000000, the network
// rate by 1000, the latency not at all. So "1,2,3,4" gives 1000000, 2000 and 3. An empty or absent
// field stays 0, as the middle one of "3,,7" does.
TEST(Speeds, Grammar) {
    struct Case {
        const char *text;
        int read, net, lat;
    } cases[] = {
        {nullptr, 0, 0, 0},
        {"", 0, 0, 0},
        {"lan", 6000000, 5000000, 1},
        {"dsl", 6000000, 100000, 50},
        {"modem", 6000000, 4000, 200},
        {",100,15", 0, 100000, 15},
        {"0.5", 500000, 0, 0},
        {"3,,7", 3000000, 0, 7},
        {"1,2,3,4", 1000000, 2000, 3},   // fields after the third are ignored
        {"LAN", 0, 0, 0},                // the words are exact
    };
    for (const Case &c : cases) {
        SpeedsGiven g = parse_speeds(c.text);
        EXPECT_EQ(g.read_rate, c.read) << (c.text ? c.text : "null");
        EXPECT_EQ(g.net_rate, c.net) << (c.text ? c.text : "null");
        EXPECT_EQ(g.net_latency, c.lat) << (c.text ? c.text : "null");
    }
}

// Several rows sit close to a limit: at 5 ms a rate of 19 is dial-up, 149 broadband and 400 a LAN,
// but the same 400 at 10 ms is unknown. Rates here are in KB/s.
TEST(Speeds, LinkClasses) {
    struct Case {
        const char *speeds;
        int lat, rate, want;
    } cases[] = {
        {nullptr, 20, 20, LR_UNSET},
        {nullptr, 30, 200, LR_UNKNOWN},
        {nullptr, 5, 400, LR_LAN},
        {nullptr, 151, 100000, LR_DIALUP},
        {nullptr, 5, 19, LR_DIALUP},
        {nullptr, 51, 1000, LR_BROADBAND},
        {nullptr, 5, 149, LR_BROADBAND},
        {nullptr, 10, 400, LR_UNKNOWN},
        {"lan", 500, 1, LR_LAN},          // the named presets decide alone
        {"modem", 1, 100000, LR_DIALUP},
        {"dsl", 1, 100000, LR_BROADBAND},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(classify_link(c.speeds, c.lat, c.rate), c.want) << c.lat << " " << c.rate;
    }
    EXPECT_STREQ(link_rate_name(LR_BROADBAND), "LR_BROADBAND");
    // A number outside the known classes yields a fixed word, so the result can be printed without
    // a check.
    EXPECT_STREQ(link_rate_name(9), "error");
}

// n says how many entries of r count. One sample is used as it is, and with two the second
// replaces the first. A third is averaged in only if it is near the second: 0.02 and 0.03 give
// 0.025.
TEST(Speeds, LatencyFromRoundTrips) {
    struct Case {
        double r[3];
        int n;
        double want;
    } cases[] = {
        {{0, 0, 0}, 0, 0},
        {{0.3, 0, 0}, 1, 0.3},
        {{0.3, 0.02, 0}, 2, 0.02},
        {{0.3, 0.02, 0.0}, 3, 0.02},       // third not positive
        {{0.3, 0.02, 0.03}, 3, 0.025},     // close: the mean of the last two
        {{0.3, 0.02, 0.05}, 3, 0.02},      // far apart: the second
    };
    for (const Case &c : cases) EXPECT_DOUBLE_EQ(choose_latency(c.r, c.n), c.want) << c.n;
}

TEST(Speeds, RateResultsAreClamped) {
    RateResult r = rate_result(100000, 400000, 0.5, 0.5, 0.1);
    // The divisor 0.95 equals the two times added, 0.5 + 0.5, less half of the 0.1 latency.
    EXPECT_DOUBLE_EQ(r.rate, 100000 / 0.95);
    EXPECT_DOUBLE_EQ(r.raw_rate, 400000 / 0.95);
    EXPECT_DOUBLE_EQ(r.latency, 0.1);
    r = rate_result(10000, 10000, 100, 0, 0.0001);   // very slow, tiny latency
    // Rates are held between 1000 and 100000000 and latencies between 0.0005 and 5; this call
    // meets both lower bounds and the next one both upper bounds.
    EXPECT_DOUBLE_EQ(r.rate, 1000);
    EXPECT_DOUBLE_EQ(r.latency, 0.0005);
    r = rate_result(2000000000, 0, 0.001, 0, 9);     // very fast, long latency
    EXPECT_DOUBLE_EQ(r.rate, 100000000);
    EXPECT_DOUBLE_EQ(r.latency, 5);
}

// A network rate given by -speeds arrives in bytes per second; the link
// class must see it in KB/s like a measured one.
TEST(Speeds, GivenRatesAreComparedInKilobytes) {
    char *saved = speeds_str;
    struct Case {
        const char *speeds;
        int want_rate, want_lat, want_class;
    } cases[] = {
        {",100,15", 100, 15, LR_BROADBAND},
        {",400,5", 400, 5, LR_LAN},
        {",10,5", 10, 5, LR_DIALUP},
    };
    for (const Case &c : cases) {
        // The global is a plain char pointer, hence the cast; the text is a literal and must not
        // be written to. For ",100,15" the parser yields 100000 bytes per second, and link_rate
        // has to report 100.
        speeds_str = const_cast<char *>(c.speeds);
        initialize_speeds();
        int lat = 0, rate = 0;
        EXPECT_EQ(link_rate(&lat, &rate), c.want_class) << c.speeds;
        EXPECT_EQ(rate, c.want_rate) << c.speeds;
        EXPECT_EQ(lat, c.want_lat) << c.speeds;
        EXPECT_EQ(get_net_rate(), c.want_rate);
    }
    speeds_str = saved;
    // Run again after the restore, so that rates derived from the last row do not linger for later
    // tests.
    initialize_speeds();
}

TEST(Speeds, NothingMeasuredYet) {
    char *saved = speeds_str;
    speeds_str = nullptr;
    initialize_speeds();
    // Cleared by hand so that a measurement left by an earlier test cannot supply the answer.
    speeds_net_rate_measured = speeds_net_latency_measured = 0;
    // Without a server screen there is nothing to aggregate.
    EXPECT_EQ(get_cmp_rate(), 0);
    EXPECT_EQ(get_net_latency(), 0);
    speeds_str = saved;
}

// A file that cannot be opened reads as an empty string.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Mdns, SecondAdvertisementStopsTheFirstPublisher) {
    TempDir d;
    std::string log = d.path() + "/log";
    // The fake publisher logs its process id and arguments, then loops until TERM. It calls
    // /bin/sleep by full path because PATH will hold only the temporary directory, and naps
    // briefly because a shell runs a trap only after the current command ends.
    std::string script = d.file("avahi-publish",
                                "#!/bin/sh\necho \"start $$ $*\" >> " + log +
                                    "\ntrap 'echo \"term $$\" >> " + log +
                                    "; exit 0' TERM\nwhile :; do /bin/sleep 0.1; done\n");
    chmod(script.c_str(), 0700);
    // Copied, since the pointer from getenv may no longer be valid after setenv.
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", d.path().c_str(), 1);
    avahi = 1;
    avahi_advertise("first:0", "h", 5900);
    int first = avahi_pid;
    ASSERT_GT(first, 0);
    avahi_advertise("second:1", "h", 5901);
    int second = avahi_pid;
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    // Signal 0 only asks whether the process exists. An unreaped child still counts as existing,
    // so the publisher must have been waited for as well as stopped.
    EXPECT_NE(kill(first, 0), 0) << "the first publisher still runs";
    kill_avahi_pid();
    EXPECT_EQ(avahi_pid, 0);
    EXPECT_NE(kill(second, 0), 0);
    setenv("PATH", old_path.c_str(), 1);
    std::string text = slurp(log);
    EXPECT_NE(text.find("-s first:0 _rfb._tcp 5900"), std::string::npos) << text;
    EXPECT_NE(text.find("-s second:1 _rfb._tcp 5901"), std::string::npos) << text;
    // The trap's own line shows that the process ended by TERM; a KILL would have left no trace in
    // the log.
    EXPECT_NE(text.find("term " + std::to_string(first)), std::string::npos) << text;
    // Stopping the publisher clears the process id but leaves the switch on.
    EXPECT_EQ(avahi, 1);
}

}  // namespace
