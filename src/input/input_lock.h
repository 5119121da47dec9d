// The lock the key and pointer hooks hold while they deliver an event.
#pragma once

#include <pthread.h>
#include <rfb/rfb.h>

#include "core/settings.h"

// Holds inputMutex for a scope, but only under -threads: without threads
// everything runs on the main thread and nothing needs guarding.
class InputLock {
public:
    InputLock() : held_(use_threads != 0) {
        if (held_) pthread_mutex_lock(&inputMutex);
    }
    ~InputLock() {
        if (held_) pthread_mutex_unlock(&inputMutex);
    }
    InputLock(const InputLock &) = delete;
    InputLock &operator=(const InputLock &) = delete;

private:
    bool held_;
};

// Writes one line to the -pipeinput command and deals with a broken stream.
// Callers hold InputLock.
void write_pipeinput_line(const char *line);
// The client's number in the stream: its client_id, 0 without a record,
// negated when the event would have been refused.
int stream_client_number(rfbClientPtr client, bool refused);
// A pointer event at display coordinates, after the viewer's rotation and
// scaling were undone; the key hook clicks remapped buttons through it
// while it holds InputLock.
void pointer_event_at_display(int mask, int x, int y, rfbClientPtr client);
