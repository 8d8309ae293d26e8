// The context's point lock (wpt_lock, recursive), held for one scope by every
// change of the tie points and the pair list.
#pragma once

#include "vexa.h"

namespace varelto {

class PointLock {
public:
    explicit PointLock(vexa_t *ctx) : lock_(&ctx->wpt_lock) { mutex_lock(lock_); }
    ~PointLock() { mutex_unlock(lock_); }
    PointLock(const PointLock &) = delete;
    PointLock &operator=(const PointLock &) = delete;

private:
    mutex_t *lock_;
};

}  // namespace varelto
