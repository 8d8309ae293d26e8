// Checks and helpers of the GPU SIFT code. A failing runtime call (safeCall)
// or kernel launch (checkMsg) prints its message with the source position
// and raises SiftCudaError: the extraction run and pair matching then go on
// with the CPU engines instead of ending the process.
#pragma once

#include <cuda_runtime.h>

#include "features/sift/cuda_engine.h"

namespace varelto {

[[noreturn]] void cuda_fail_call(cudaError_t err, const char *file, int line);
[[noreturn]] void cuda_fail_launch(const char *msg, cudaError_t err, const char *file, int line);

inline void cuda_safe_call(cudaError_t err, const char *file, int line)
{
    if (err != cudaSuccess) cuda_fail_call(err, file, line);
}

inline void cuda_check_msg(const char *msg, const char *file, int line)
{
    const cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) cuda_fail_launch(msg, err, file, line);
}

// Raises SiftCudaError with the runtime's text for a failing code.
void sift_cuda_check(cudaError_t err);

// Elapsed time of device work on the calling thread's stream (or a given
// one): a pair of events made and destroyed per timed operation.
class TimerGPU {
public:
    explicit TimerGPU(cudaStream_t stream = cudaStreamPerThread);
    ~TimerGPU();
    TimerGPU(const TimerGPU &) = delete;
    TimerGPU &operator=(const TimerGPU &) = delete;
    // Milliseconds since construction (waits for the stream's work so far).
    float read();

private:
    cudaStream_t stream_;
    cudaEvent_t start_ = nullptr, stop_ = nullptr;
};

}  // namespace varelto

#define safeCall(err) ::varelto::cuda_safe_call((err), __FILE__, __LINE__)
#define checkMsg(msg) ::varelto::cuda_check_msg((msg), __FILE__, __LINE__)

inline int AlignUp(int a, int b) { return (a % b != 0) ? (a - a % b + b) : a; }
inline int DivideUp(int a, int b) { return (a % b != 0) ? (a / b + 1) : (a / b); }
