// The growable power-of-two ring shared by the image library's edge-trace
// queue and the products library's work deque: values sit in `slots` from
// `first` (front) to `last` (slot for the next value), `size` of them, and the
// capacity is always a power of two so that an index wraps with a mask.
//
// Only the grow/copy core lives here; each user keeps its own record (whose
// field order its C interface fixes) and its own allocator callbacks.
#pragma once

#include <cstdint>
#include <cstring>

namespace varelto::ring {

// Status codes shared by both users.
inline constexpr int kOk = 0;
inline constexpr int kNoMemory = 1;
inline constexpr int kAtLargest = 4;
inline constexpr int kEmpty = 8;

// Copies the `size` queued values of a full or partial ring into `dst` in
// FIFO order: one block from `first` when last > first, otherwise the block
// from `first` to the end of the array followed by the block from slot 0 to
// `last`.
template <typename T>
void copy_fifo(T* dst, const T* src, uint64_t capacity, uint64_t first, uint64_t last, uint64_t size) {
  if (size == 0) return;
  if (last > first) {
    std::memcpy(dst, src + first, size * sizeof(T));
    return;
  }
  const uint64_t head = capacity - first;
  std::memcpy(dst, src + first, head * sizeof(T));
  std::memcpy(dst + head, src, last * sizeof(T));
}

// Doubles the ring. `alloc_zeroed(count, element_size)` and `release(ptr)`
// are the owner's callbacks. On success the values are at the front of the
// new array: first = 0, last = size. A ring already at `max_capacity` slots
// refuses with kAtLargest and an allocation failure with kNoMemory; both
// leave the ring as it was.
template <typename T, typename AllocZeroed, typename Release>
int grow(T*& slots, uint64_t& capacity, uint64_t& first, uint64_t& last, uint64_t size, uint64_t max_capacity,
         AllocZeroed alloc_zeroed, Release release) {
  if (capacity >= max_capacity) return kAtLargest;
  const uint64_t doubled = capacity * 2;
  T* fresh = static_cast<T*>(alloc_zeroed(doubled, sizeof(T)));
  if (fresh == nullptr) return kNoMemory;
  copy_fifo(fresh, slots, capacity, first, last, size);
  release(slots);
  slots = fresh;
  first = 0;
  last = size;
  capacity = doubled;
  return kOk;
}

// Index after `i` in a ring of `capacity` (a power of two) slots.
inline uint64_t next(uint64_t i, uint64_t capacity) { return (i + 1) & (capacity - 1); }

}  // namespace varelto::ring
