/*
 * Lists the CUDA devices through the runtime and ranks them by a simple speed score.
 */
#include "dialogs/cuda_devices.h"

#include <cstdlib>
#include <cstring>

#ifdef VARELTO_APP_CUDA
#include <cuda_runtime_api.h>
#endif

int QueryCudaDevices(GpuDeviceInfo **devices)
{
    // Set first, so the early returns below leave the caller a null pointer.
    if (devices) *devices = nullptr;
#ifdef VARELTO_APP_CUDA
    int count = 0;
    if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) return 0;
    // Zero filling also terminates the names, since strncpy below never writes the last byte.
    auto *list = static_cast<GpuDeviceInfo *>(std::calloc(static_cast<size_t>(count), sizeof(GpuDeviceInfo)));
    if (!list) return 0;
    int filled = 0;
    for (int i = 0; i < count; ++i) {
        cudaDeviceProp prop{};
        if (cudaGetDeviceProperties(&prop, i) != cudaSuccess) continue;
        // Readable devices are packed together: if device 1 of 0 to 2 fails, entries 0 and 1 carry
        // ordinals 0 and 2.
        GpuDeviceInfo &d = list[filled++];
        std::strncpy(d.name, prop.name, sizeof d.name - 1);
        d.multiProcessorCount = prop.multiProcessorCount;
        int clockKHz = 0;  // the properties' clock field is gone from newer runtimes
        cudaDeviceGetAttribute(&clockKHz, cudaDevAttrClockRate, i);
        d.clockMHz = clockKHz / 1000;
        d.totalMemory = prop.totalGlobalMem;
        d.ordinal = i;
    }
    if (devices)
        *devices = list;
    else
        std::free(list);
    return filled;
#else
    return 0;
#endif
}

int SelectCudaDevice(const GpuDeviceInfo *devices, int count, int preferred)
{
    if (count < 1 || !devices) return -1;
    if (preferred >= 0) return preferred;
    int best = 0;
    uint32_t bestScore = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t score =
            static_cast<uint32_t>(devices[i].multiProcessorCount) * static_cast<uint32_t>(devices[i].clockMHz);
        // Ties keep the earlier device. Scores of 10 x 1500 = 15000 and 20 x 1000 = 20000 select
        // index 1.
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    return best;
}
