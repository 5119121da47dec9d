// Link-speed measurement: the pure parts, for the tests.
#pragma once

#include <rfb/rfb.h>

// What -speeds gave: read rate in bytes/s, network rate in bytes/s,
// latency in ms; 0 for a value not given.
struct SpeedsGiven {
    int read_rate = 0, net_rate = 0, net_latency = 0;
};
SpeedsGiven parse_speeds(const char *text);

// Link class from a latency in ms and a rate in KB/s (20 and 20: unknown).
int classify_link(const char *speeds, int latency_ms, int rate_kbs);

// Latency from up to three recorded round trips (seconds).
double choose_latency(const double *rounds, int n);

// Rates in bytes/s and latency in seconds, clamped, from the measured
// byte counts and times.
struct RateResult {
    double rate = 0, raw_rate = 0, latency = 0;
};
RateResult rate_result(int bytes, int raw_bytes, double dt1, double dt2, double dt3);
