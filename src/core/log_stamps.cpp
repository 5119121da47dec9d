// Time stamps of the log lines.
#include "core/log_stamps.h"

#include <rfb/rfbclient.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

void client_log_line(const char *format, ...) {
    if (!rfbEnableClientLogging) return;
    char stamp[64];
    time_t now = time(nullptr);
    struct tm parts;
    strftime(stamp, sizeof stamp, "%d/%m/%Y %X ", localtime_r(&now, &parts));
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
