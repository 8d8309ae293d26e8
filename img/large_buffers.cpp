// Buffers of many megabytes (pyramid levels, accumulators, blended tiles):
// asked for in huge pages where the system offers them, and cleared on all
// threads, so that the page faults of first touching them are few and shared.
#include <omp.h>

#include <algorithm>
#include <cstring>

#include "img_internal.h"
#include "large_buffer.h"

namespace varelto::img {

void *large_alloc(size_t bytes)
{
    // No image of the library comes near this; it only bounds the request.
    if (bytes > (size_t(1) << 40)) return nullptr;
    return bytes >= kLargeBytes ? static_cast<void *>(large_buffer<uint8_t>(bytes)) : std::malloc(bytes ? bytes : 1);
}

void zero_bytes(void *p, size_t bytes)
{
    if (bytes < kLargeBytes) {
        std::memset(p, 0, bytes);
        return;
    }
    constexpr size_t kChunk = size_t(1) << 20;
    const int64_t chunks = static_cast<int64_t>((bytes + kChunk - 1) / kChunk);
    auto *b = static_cast<uint8_t *>(p);
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < chunks; ++i) {
        const size_t at = static_cast<size_t>(i) * kChunk;
        std::memset(b + at, 0, std::min(kChunk, bytes - at));
    }
}

}  // namespace varelto::img
