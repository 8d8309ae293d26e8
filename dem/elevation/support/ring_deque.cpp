// The first-in, first-out work deque of pointers on the shared growable ring.

#include <cstdlib>

#include "dem.h"
#include "ring_buffer.h"

namespace {

constexpr uint64_t kInitialSlots = 8;
constexpr uint64_t kLargestSlots = uint64_t{1} << 31;

}  // namespace

extern "C" {

// Publishes the deque through out only once both allocations succeed; the caller then releases it
// with ring_deque_destroy.
int ring_deque_new(ring_deque_t **out)
{
    if (!out) return varelto::ring::kNoMemory;
    // Zeroed memory starts first, last and size at 0.
    auto *deque = static_cast<ring_deque_t *>(std::calloc(1, sizeof(ring_deque_t)));
    if (!deque) return varelto::ring::kNoMemory;
    deque->buffer = static_cast<void **>(std::malloc(kInitialSlots * sizeof(void *)));
    if (!deque->buffer) {
        std::free(deque);
        return varelto::ring::kNoMemory;
    }
    deque->capacity = kInitialSlots;
    // These functions must match the malloc above, since mem_free later releases that first
    // buffer.
    deque->mem_alloc = std::malloc;
    deque->mem_calloc = std::calloc;
    deque->mem_free = std::free;
    *out = deque;
    return varelto::ring::kOk;
}

int ring_deque_add_last(ring_deque_t *deque, void *item)
{
    if (!deque) return varelto::ring::kNoMemory;
    // In a full ring last has come round to first, so writing without growing would overwrite the
    // oldest item.
    if (deque->size == deque->capacity) {
        const int rc = varelto::ring::grow(deque->buffer, deque->capacity, deque->first, deque->last, deque->size,
                                           kLargestSlots, deque->mem_calloc, deque->mem_free);
        // Any failure to grow is an allocation failure to the caller.
        if (rc != varelto::ring::kOk) return varelto::ring::kNoMemory;
    }
    deque->buffer[deque->last] = item;
    ++deque->size;
    deque->last = varelto::ring::next(deque->last, deque->capacity);
    return varelto::ring::kOk;
}

// On an empty or null deque, item is left untouched; a null item discards the removed pointer.
int ring_deque_remove_first(ring_deque_t *deque, void **item)
{
    if (!deque || deque->size == 0) return varelto::ring::kEmpty;
    void *value = deque->buffer[deque->first];
    --deque->size;
    deque->first = varelto::ring::next(deque->first, deque->capacity);
    if (item) *item = value;
    return varelto::ring::kOk;
}

// Only the buffer and the record are released; the objects behind queued pointers remain the
// caller's.
void ring_deque_destroy(ring_deque_t *deque)
{
    if (!deque) return;
    // The function pointer is copied out because the record holding it is released too.
    void (*release)(void *) = deque->mem_free;
    release(deque->buffer);
    release(deque);
}

}  // extern "C"
