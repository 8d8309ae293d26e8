/*
 * Hands out zeroed arrays that live until the arena is destroyed, with a per-thread countdown that
 * makes a chosen allocation fail.
 */
#include "orientation/sparse_adjustment/work_arena.h"

#include "vexa/orientation.h"

namespace varelto::sba {

namespace {
thread_local int t_fail_countdown = -1;
}

void fail_allocation_after(int n) { t_fail_countdown = n; }

WorkArena::~WorkArena()
{
    for (int i = 0; i < used_; ++i)
        safe_free(arrays_[i]);
}

void *WorkArena::take_bytes(size_t count, size_t size)
{
    // With n = 2 two calls pass (2 to 1, 1 to 0), the third fails and leaves -1, so the injection
    // fires once.
    if (t_fail_countdown >= 0 && t_fail_countdown-- == 0)
        return nullptr;
    if (used_ == kMaxArrays)
        return nullptr;
    if (count == 0)
        count = 1;
    // Dividing avoids the overflow that count * size could have.
    if (count > SIZE_MAX / size)
        return nullptr;
    void *p = safe_calloc(count, size);
    if (p)
        arrays_[used_++] = p;
    return p;
}

}  // namespace varelto::sba
