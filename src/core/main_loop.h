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

// The event stage's wait in µs for a turn that has a viewer's update
// request to answer, since_poll seconds after the last poll: what is left
// of -wait (wait_ms) since then, or -1 for the library's whole defer time
// (defer_ms) when that is shorter. The poll is what answers the request;
// waiting a whole defer time first would hold it back, and the request
// that follows a big update through a TLS helper comes in while the loop
// sleeps, as the helper is still sending when the server's write is done.
// Polls still come no closer together than -wait, so that whatever was
// drawn in answer to the viewer's last frame has had that time.
long request_wait_us(double since_poll, int wait_ms, int defer_ms);
