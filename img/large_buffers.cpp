// Buffers of many megabytes (pyramid levels, accumulators, blended tiles):
// asked for in huge pages where the system offers them, so that first
// touching them costs few page faults.

#include "img_internal.h"
#include "large_buffer.h"

namespace varelto::img {

void *large_alloc(size_t bytes)
{
    // No image of the library comes near this; it only bounds the request.
    if (bytes > (size_t(1) << 40)) return nullptr;
    return bytes >= kLargeBytes ? static_cast<void *>(large_buffer<uint8_t>(bytes)) : std::malloc(bytes ? bytes : 1);
}

}  // namespace varelto::img
