// One float raster on the device (and optionally on the host), rows padded
// to a pitch in floats.
#pragma once

#include <cuda_runtime.h>

namespace varelto {

class CudaImage {
public:
    int width = 0, height = 0;
    int pitch = 0;              // row stride in floats
    float *h_data = nullptr;    // host pixels, may be null
    float *d_data = nullptr;    // device pixels, may be null
    cudaArray *t_data = nullptr;  // released with the image when set
    bool d_internalAlloc = false;
    bool h_internalAlloc = false;

    CudaImage() = default;
    ~CudaImage();
    CudaImage(const CudaImage &) = delete;
    CudaImage &operator=(const CudaImage &) = delete;

    // Stores sizes and buffers; without a device buffer allocates a pitched
    // one (pitch from the runtime), with the host flag and no host buffer a
    // host one of height x pitch floats.
    void Allocate(int w, int h, int p, bool withHost, float *devMem = nullptr, float *hostMem = nullptr);
    // Host pixels (rows of width floats, packed) into the device pixels;
    // the elapsed milliseconds.
    double Upload();
    // Frees what the image owns and the device array; all pointers null.
    void Release();
};

}  // namespace varelto
