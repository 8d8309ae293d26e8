// Buffers of many megabytes (tile grids, hole-filling windows, edge images)
// that are fresh pages on every use: asked for in whole huge pages where the
// system offers them on request, which cuts the page faults that first
// touching them costs to a few hundred. Released with std::free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace varelto {

template <class T>
T *large_buffer(size_t count)
{
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    const size_t bytes = count * sizeof(T);
#ifdef MADV_HUGEPAGE
    constexpr size_t kHugePage = size_t(2) << 20;
    if (bytes >= 2 * kHugePage && bytes <= SIZE_MAX - kHugePage) {
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void *p = std::aligned_alloc(kHugePage, rounded);
        if (p) madvise(p, rounded, MADV_HUGEPAGE);
        return static_cast<T *>(p);
    }
#endif
    return static_cast<T *>(std::malloc(bytes ? bytes : 1));
}

// Owns a large_buffer.
struct LargeBufferFree {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace varelto
