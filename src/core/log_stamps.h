// The time stamps of the log lines, set up once before any thread starts.
#pragma once

#include <cstddef>

// Sets the C library's time zone up and sends the client library's log
// lines (the -rawfb vnc: mirror's) through a stamp that keeps no shared
// buffer: the server library's logger and the client library's would
// otherwise fill the C library's one time buffer from two threads.
void init_log_stamps();

// The stamp that begins a log line ("19/12/2026 22:17:13 "), made without
// the C library's shared time buffer.
void format_log_stamp(char *out, size_t size);

// A client-library log line: the same stamp and form as the server's.
void client_log_line(const char *format, ...);
