// Pacing of the main loop, apart from the loop so it can be tested alone.
#pragma once

// The wait between polls: lengthened when polls bog down, shortened while
// the pointer moves or keys are typed.
struct WaitPacer {
    double dts[8] = {};       // durations of the last eight polls, oldest first
    int link = 0;             // link class, refreshed every 30 s
    int latency = -1;         // ms
    int netrate = -1;         // KB/s
    double last_link = 0.0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    double t0 = 0.0, t1 = 0.0;
    bool did_set_defer = false;
    bool once = true;
    int db = 0;

    // Returns the wait in ms for a turn at time now whose poll took dt.
    int compute(double now, double dt, double last_keyboard, int button_down);
};
