// The growable FIFO of 64-bit values behind the edge tracing: a power-of-two
// array used as a ring, doubled when full, up to 2^31 slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ring_buffer.h"

namespace varelto::img {

// Field order is fixed: the allocator callbacks are the queue's own, so that
// a caller (or a test) can hand it another heap.
struct ring_queue {
    uint64_t size;      // values queued
    uint64_t capacity;  // slots, a power of two
    uint64_t first;     // slot of the front value
    uint64_t last;      // slot for the next value
    uint64_t *slots;
    void *(*allocate)(size_t bytes);
    void *(*allocate_zeroed)(size_t count, size_t element_size);
    void (*release)(void *p);
};

inline constexpr uint64_t kRingQueueLargest = uint64_t(1) << 31;

// Status codes: 0 done, 1 allocation failed, 4 at its largest, 8 empty.
int ring_queue_new(ring_queue **q);
uint64_t ring_queue_size(const ring_queue *q);
void ring_queue_free(ring_queue *q);
// Doubles the slot array (values move to the front in FIFO order).
int ring_queue_grow(ring_queue *q);

// Push and pop are inline: the edge trace calls them for every pixel it
// follows.
inline int ring_queue_push(ring_queue *q, uint64_t v)
{
    if (q->size == q->capacity && ring_queue_grow(q) != ring::kOk) return ring::kNoMemory;
    q->slots[q->last] = v;
    q->last = ring::next(q->last, q->capacity);
    ++q->size;
    return ring::kOk;
}

inline int ring_queue_pop(ring_queue *q, uint64_t *out)
{
    if (q->size == 0) return ring::kEmpty;
    if (out) *out = q->slots[q->first];
    q->first = ring::next(q->first, q->capacity);
    --q->size;
    return ring::kOk;
}

}  // namespace varelto::img
