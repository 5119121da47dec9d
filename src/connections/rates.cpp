// Link-speed measurement.
#include "connections/connections.h"

void measure_send_rates(int) {}

int link_rate(int *latency, int *netrate) {
    if (latency) *latency = -1;
    if (netrate) *netrate = -1;
    return LR_UNKNOWN;
}

void initialize_speeds() {}
