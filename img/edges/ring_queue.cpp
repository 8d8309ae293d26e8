/*
 * Creates, grows and frees the ring queue; a push onto a full queue comes here to grow, and
 * growing and freeing use the queue's own callbacks.
 */
#include "edges/ring_queue.h"

#include <cstdlib>

#include "ring_buffer.h"

namespace varelto::img {

int ring_queue_new(ring_queue **out)
{
    // Zeroed memory makes the queue empty, with first and last at slot 0; *out is written only on
    // success.
    auto *q = static_cast<ring_queue *>(std::calloc(1, sizeof(ring_queue)));
    if (!q) return ring::kNoMemory;
    q->slots = static_cast<uint64_t *>(std::malloc(8 * sizeof(uint64_t)));
    if (!q->slots) {
        std::free(q);
        return ring::kNoMemory;
    }
    q->capacity = 8;
    q->allocate = std::malloc;
    q->allocate_zeroed = std::calloc;
    q->release = std::free;
    *out = q;
    return ring::kOk;
}

int ring_queue_grow(ring_queue *q)
{
    return ring::grow(q->slots, q->capacity, q->first, q->last, q->size, kRingQueueLargest, q->allocate_zeroed,
                      q->release);
}

uint64_t ring_queue_size(const ring_queue *q) { return q->size; }

void ring_queue_free(ring_queue *q)
{
    if (!q) return;
    q->release(q->slots);
    q->release(q);
}

}  // namespace varelto::img
