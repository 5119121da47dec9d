// The -fixscreen repair settings.
#pragma once

struct FixscreenValues {
    double V = 0, C = 0, X = 0, eight = 0;   // seconds, 0 = off
};
// The V=, C= and X= intervals of a -fixscreen string; others are ignored.
FixscreenValues parse_fixscreen_string(const char *str);
// Reads the repair intervals from screen_fixup_str.
void parse_fixscreen();

// Times of the last repairs of each kind.
struct FixscreenTimers {
    double x = 0, v = 0, c = 0, scale = 0;
};
struct FixscreenActions {
    bool copy_screen = false, refresh = false, rescale = false;
};
// One turn: at most one repair, every due timer restarted.
FixscreenActions fixscreen_turn(double now, const FixscreenValues &v, FixscreenTimers &t,
                                double last_copyrect, double &last_copyrect_fix, bool scaled);
void clear_win_events();
