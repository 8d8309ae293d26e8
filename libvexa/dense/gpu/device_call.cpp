/*
 * Sets up a stream and one device buffer for a single GPU call, and undoes whatever part of that
 * succeeded.
 */
#include "dense/gpu/device_call.h"

namespace varelto::mvs::cuda {

DeviceCall::~DeviceCall()
{
    // Queued work may still use the memory, so the stream drains before the release.
    if (stream) rt.stream_synchronize(stream);
    if (memory) rt.release(memory);
    if (stream) rt.stream_destroy(stream);
}

bool DeviceCall::allocate(size_t bytes, std::mutex &memory_mutex)
{
    stream = rt.stream_create();
    if (!stream) return false;
    // Held across query and allocation, so callers sharing the mutex do not count the same free
    // bytes twice.
    std::lock_guard<std::mutex> lock(memory_mutex);
    size_t free_bytes = 0, total_bytes = 0;
    if (rt.memory_info(free_bytes, total_bytes) || bytes > free_bytes / 2) return false;
    return rt.allocate(&memory, bytes) == nullptr;
}

}  // namespace varelto::mvs::cuda
