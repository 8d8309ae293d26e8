// One call's stream and device allocation, for the GPU image operations:
// the allocation is made under the caller's mutex and only when it fits into
// half of the free device memory; stream synchronised, memory freed and
// stream destroyed when the call ends.
#pragma once

#include <cstddef>
#include <mutex>

#include "dense/gpu/cuda_runtime.h"

namespace varelto::mvs::cuda {

class DeviceCall {
public:
    explicit DeviceCall(const CudaRuntime &runtime) : rt(runtime) {}
    DeviceCall(const DeviceCall &) = delete;
    DeviceCall &operator=(const DeviceCall &) = delete;
    ~DeviceCall();

    // Creates the stream and allocates `bytes`; false on any failure or
    // when the bytes exceed half of the free memory.
    bool allocate(size_t bytes, std::mutex &memory_mutex);
    // A pointer `offset` bytes into the allocation.
    template <typename T>
    T *at(size_t offset) const
    {
        return reinterpret_cast<T *>(static_cast<char *>(memory) + offset);
    }

    const CudaRuntime &rt;
    void *stream = nullptr;
    void *memory = nullptr;
};

// `bytes` rounded up to a multiple of 16.
inline size_t align16(size_t bytes) { return (bytes + 15) & ~size_t(15); }

}  // namespace varelto::mvs::cuda
