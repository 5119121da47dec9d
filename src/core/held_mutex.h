// Holds a pthread mutex for as long as it lives; a null mutex is no lock
// (a caller that needs none, as without -threads).
#pragma once

#include <pthread.h>

class HeldMutex {
public:
    explicit HeldMutex(pthread_mutex_t *m) : m_(m) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~HeldMutex() {
        if (m_) pthread_mutex_unlock(m_);
    }
    HeldMutex(const HeldMutex &) = delete;
    HeldMutex &operator=(const HeldMutex &) = delete;

private:
    pthread_mutex_t *m_;
};
