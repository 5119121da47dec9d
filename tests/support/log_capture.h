// Catches what the program logs through rfbLog, for tests that check log
// lines. While a LogCapture lives, every rfbLog call is kept instead of
// being written out.
#pragma once

#include <string>
#include <vector>

extern std::string captured_log;              // all text logged so far
extern std::vector<std::string> log_lines;    // one entry per rfbLog call

// How many rfbLog calls wrote exactly this text.
size_t count_lines(const std::string &line);

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

private:
    void (*saved_)(const char *, ...);
};
