#include "cudaImage.h"

#include <cstdio>
#include <cstdlib>

#include "cudautils.h"

namespace varelto {

CudaImage::~CudaImage() { Release(); }

void CudaImage::Release()
{
    if (d_internalAlloc && d_data) cudaFree(d_data);
    if (h_internalAlloc && h_data) std::free(h_data);
    if (t_data) cudaFreeArray(t_data);
    d_data = nullptr;
    h_data = nullptr;
    t_data = nullptr;
    d_internalAlloc = h_internalAlloc = false;
}

void CudaImage::Allocate(int w, int h, int p, bool withHost, float *devMem, float *hostMem)
{
    width = w;
    height = h;
    pitch = p;
    d_data = devMem;
    h_data = hostMem;
    t_data = nullptr;
    if (devMem == nullptr) {
        size_t bytes = 0;
        safeCall(cudaMallocPitch(reinterpret_cast<void **>(&d_data), &bytes, sizeof(float) * width, height));
        pitch = static_cast<int>(bytes / sizeof(float));
        if (d_data == nullptr) std::printf("Failed to allocate device data\n");
        d_internalAlloc = true;
    }
    if (withHost && hostMem == nullptr) {
        h_data = static_cast<float *>(std::malloc(sizeof(float) * pitch * height));
        h_internalAlloc = true;
    }
}

double CudaImage::Upload()
{
    if (d_data == nullptr || h_data == nullptr) return 0.0;
    TimerGPU timer;
    safeCall(cudaMemcpy2DAsync(d_data, sizeof(float) * pitch, h_data, sizeof(float) * width, sizeof(float) * width,
                               height, cudaMemcpyHostToDevice, cudaStreamPerThread));
    return timer.read();
}

}  // namespace varelto
