// The CUDA devices of the machine, for the GPU choices of the new-project
// wizard and the processing parameters. They only describe the devices; the
// engine picks and uses one itself when a job runs.
#pragma once

#include <cstdint>

struct GpuDeviceInfo {
    char name[260];  // at most 259 characters, always terminated
    int32_t multiProcessorCount;
    int32_t clockMHz;
    uint64_t totalMemory;  // bytes
    int32_t ordinal;       // the runtime's device number (a device whose properties
                           // could not be read is left out of the list)
};

// The number of devices whose properties could be read; *devices (when not
// null) gets a zero-filled array of them that the caller releases with
// free(), or null when there is none. 0 in a build without CUDA.
int QueryCudaDevices(GpuDeviceInfo **devices);

// The device to use: -1 when count < 1; preferred when it is 0 or more;
// otherwise the first device with the largest multiprocessors x clock.
int SelectCudaDevice(const GpuDeviceInfo *devices, int count, int preferred);
