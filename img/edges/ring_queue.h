// The growable FIFO of 64-bit values behind the edge tracing: a power-of-two
// array used as a ring, doubled when full, up to 2^31 slots.
#pragma once

#include <cstddef>
#include <cstdint>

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
int ring_queue_push(ring_queue *q, uint64_t v);
int ring_queue_pop(ring_queue *q, uint64_t *out);
uint64_t ring_queue_size(const ring_queue *q);
void ring_queue_free(ring_queue *q);
// Doubles the slot array (values move to the front in FIFO order).
int ring_queue_grow(ring_queue *q);

}  // namespace varelto::img
