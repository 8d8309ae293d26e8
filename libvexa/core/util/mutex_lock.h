// Holds one of the engine's locks (mutex_t) for the lifetime of a scope.
#pragma once

#include "vexa/util.h"

namespace varelto {

class MutexLock {
public:
    explicit MutexLock(mutex_t *m) : m_(m) { mutex_lock(m_); }
    explicit MutexLock(mutex_t &m) : MutexLock(&m) {}
    ~MutexLock() { mutex_unlock(m_); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    mutex_t *m_;
};

}  // namespace varelto
