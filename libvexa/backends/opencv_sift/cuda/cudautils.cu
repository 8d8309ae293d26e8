#include "cudautils.h"

#include <cstdio>
#include <string>

namespace varelto {

void cuda_fail_call(cudaError_t err, const char *file, int line)
{
    const char *text = cudaGetErrorString(err);
    std::fprintf(stderr, "safeCall() Runtime API error in file <%s>, line %i : %s.\n", file, line, text);
    throw SiftCudaError(text);
}

void cuda_fail_launch(const char *msg, cudaError_t err, const char *file, int line)
{
    const char *text = cudaGetErrorString(err);
    std::fprintf(stderr, "checkMsg() CUDA error: %s in file <%s>, line %i : %s.\n", msg, file, line, text);
    throw SiftCudaError(text);
}

void sift_cuda_check(cudaError_t err)
{
    if (err != cudaSuccess) throw SiftCudaError(cudaGetErrorString(err));
}

TimerGPU::TimerGPU(cudaStream_t stream) : stream_(stream)
{
    cudaError_t err = cudaEventCreate(&start_);
    if (err == cudaSuccess) err = cudaEventCreate(&stop_);
    if (err == cudaSuccess) err = cudaEventRecord(start_, stream_);
    if (err != cudaSuccess) {
        if (start_) cudaEventDestroy(start_);
        if (stop_) cudaEventDestroy(stop_);
        safeCall(err);
    }
}

TimerGPU::~TimerGPU()
{
    if (start_) cudaEventDestroy(start_);
    if (stop_) cudaEventDestroy(stop_);
}

float TimerGPU::read()
{
    float ms = 0.0f;
    safeCall(cudaEventRecord(stop_, stream_));
    safeCall(cudaEventSynchronize(stop_));
    safeCall(cudaEventElapsedTime(&ms, start_, stop_));
    return ms;
}

}  // namespace varelto
