// Reuse of OpenCV's large image buffers while photos are detected one after
// another. SIFT builds a scale pyramid for every photo, all of whose levels
// are fresh allocations of the same sizes as the previous photo's; each is
// large enough to be mapped and unmapped by the allocator, and so faulted in
// page by page again. While a MatBufferScope lives, OpenCV's default matrix
// allocator keeps the freed large buffers (up to a cap) and hands them out
// again for an equal size.
#pragma once

#include <cstddef>

namespace varelto {

class MatBufferScope {
public:
    MatBufferScope();
    ~MatBufferScope();
    MatBufferScope(const MatBufferScope &) = delete;
    MatBufferScope &operator=(const MatBufferScope &) = delete;
};

// Buffers of at least this size are kept; smaller ones are freed at once.
constexpr size_t kMatBufferPoolMinBytes = size_t{1} << 16;
// At most this much memory is held by freed buffers.
constexpr size_t kMatBufferPoolCapBytes = size_t{768} << 20;

// What the pool holds now (for tests): freed buffers and their bytes.
struct MatBufferPoolState {
    size_t buffers = 0, bytes = 0;
    size_t reused = 0;  // allocations served from the pool since the program started
    bool installed = false;
};
MatBufferPoolState mat_buffer_pool_state();

}  // namespace varelto
