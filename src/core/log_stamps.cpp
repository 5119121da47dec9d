// Time stamps of the log lines.
#include "core/log_stamps.h"

#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

void format_log_stamp(char *out, size_t size) {
    time_t now = time(nullptr);
    struct tm parts;
    strftime(out, size, "%d/%m/%Y %X ", localtime_r(&now, &parts));
}

void client_log_line(const char *format, ...) {
    if (!rfbEnableClientLogging) return;
    char stamp[64];
    format_log_stamp(stamp, sizeof stamp);
    va_list args;
    va_start(args, format);
    flockfile(stderr);   // the stamp and its line stay together
    fputs(stamp, stderr);
    vfprintf(stderr, format, args);
    fflush(stderr);
    funlockfile(stderr);
    va_end(args);
}

void init_log_stamps() {
    // The first look-up of the time zone sets shared state up; done here,
    // later stamps only read it.
    tzset();
    rfbClientLog = client_log_line;
    rfbClientErr = client_log_line;
}
