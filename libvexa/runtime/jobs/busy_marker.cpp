#include "busy_marker.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include "vexa/runtime.h"
#include "vexa/util.h"

namespace varelto::jobs {

namespace {

// Stands in the marker from the claim until the job thread's handle is known.
thread_t g_claim_sentinel;

// The handle blocks that publish stored and no release has freed yet. Never
// destroyed: a detached job thread may still release its marker while the
// process runs its exit handlers.
struct Published {
    std::mutex lock;
    std::set<thread_t *> handles;
};

Published &published()
{
    static Published *const table = new Published;
    return *table;
}

bool forget(thread_t *handle)
{
    Published &p = published();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.handles.erase(handle) != 0;
}

} // namespace

bool BusyMarker::held() const { return __atomic_load_n(slot_, __ATOMIC_ACQUIRE) != nullptr; }

bool BusyMarker::claim()
{
    thread_t *expected = nullptr;
    return __atomic_compare_exchange_n(slot_, &expected, &g_claim_sentinel, false, __ATOMIC_ACQ_REL,
                                       __ATOMIC_ACQUIRE);
}

void BusyMarker::publish(thread_t *handle)
{
    {
        Published &p = published();
        std::lock_guard<std::mutex> lock(p.lock);
        p.handles.insert(handle);
    }
    // The job may have ended already; then the block is ours to free.
    thread_t *sentinel = &g_claim_sentinel;
    if (!__atomic_compare_exchange_n(slot_, &sentinel, handle, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        forget(handle);
        std::free(handle);
    }
}

void BusyMarker::release()
{
    // The handle block of the detached thread is freed by whoever sees it
    // last: here, or by publish when the job ended before its handle was known.
    thread_t *mine = __atomic_exchange_n(slot_, static_cast<thread_t *>(nullptr), __ATOMIC_ACQ_REL);
    if (mine && mine != &g_claim_sentinel && forget(mine)) std::free(mine);
}

} // namespace varelto::jobs

using varelto::jobs::BusyMarker;

extern "C" {

int32_t vexa_busy_claim(vexa_t *ctx) { return ctx && BusyMarker(ctx).claim() ? 1 : 0; }

void vexa_busy_publish(vexa_t *ctx, thread_t *handle)
{
    if (ctx) BusyMarker(ctx).publish(handle);
}

void vexa_busy_release(vexa_t *ctx)
{
    if (ctx) BusyMarker(ctx).release();
}

}  // extern "C"
