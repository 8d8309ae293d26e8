/*
 * Chooses the function table through which host code reaches the GPU; an installed table wins over
 * the built-in one. The device helpers fetch the table on every call and turn a missing one into a
 * failure result. Launch block counts are worked out here too.
 */
#include "dense/gpu/cuda_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace varelto::mvs::cuda {

#if defined(VARELTO_WITH_CUDA)
// The device functions (backends/mvs_cuda/).
const CudaRuntime *builtin_cuda_runtime();
#else
static const CudaRuntime *builtin_cuda_runtime() { return nullptr; }
#endif

namespace {
std::atomic<const CudaRuntime *> installed{nullptr};
}

const CudaRuntime *cuda_runtime()
{
    // Loaded once, so the null test and the returned pointer agree even if another thread installs
    // a table.
    const CudaRuntime *runtime = installed.load();
    return runtime ? runtime : builtin_cuda_runtime();
}

void set_cuda_runtime(const CudaRuntime *runtime) { installed.store(runtime); }

int cuda_device_count()
{
    const CudaRuntime *rt = cuda_runtime();
    return rt ? rt->device_count() : -1;
}

bool bind_cuda_device(int device, char *error, int error_size)
{
    if (device < 0) return false;
    const CudaRuntime *rt = cuda_runtime();
    const char *failure = rt ? rt->set_device(device) : "no CUDA runtime in this engine";
    if (!failure) return true;
    if (error && error_size > 0) std::snprintf(error, size_t(error_size), "%s", failure);
    return false;
}

unsigned grid_blocks(uint64_t items, unsigned threads)
{
    // Rounds up: 1000 items at 256 threads give 1255 / 256 = 4 blocks, and 0 items are lifted to
    // 1. The thread count must not be 0.
    const uint64_t blocks = (items + threads - 1) / threads;
    return unsigned(std::clamp<uint64_t>(blocks, 1, 65535));
}

}  // namespace varelto::mvs::cuda
