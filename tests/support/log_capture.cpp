/*
 * Puts a hook in rfbLog that stores each formatted call in two globals. They are emptied when a
 * capture starts, not when it ends.
 */
#include "support/log_capture.h"

#include <rfb/rfb.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

std::string captured_log;
std::vector<std::string> log_lines;

namespace {

void capture_log(const char *format, ...) {
    // One call keeps at most 4095 characters; the rest is cut off.
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    captured_log += buf;
    log_lines.emplace_back(buf);
}

}  // namespace

size_t count_lines(const std::string &line) {
    return static_cast<size_t>(std::count(log_lines.begin(), log_lines.end(), line));
}

LogCapture::LogCapture() : saved_(rfbLog) {
    captured_log.clear();
    log_lines.clear();
    rfbLog = capture_log;
}

LogCapture::~LogCapture() { rfbLog = saved_; }
