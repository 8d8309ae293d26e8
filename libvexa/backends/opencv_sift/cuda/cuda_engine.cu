// The device functions of the SIFT device table: device queries through the
// CUDA runtime and the detection of one photo with its threshold schedule.

#include <algorithm>
#include <cstring>

#include "cudaSift.h"
#include "cudautils.h"
#include "features/sift/gpu_extraction.h"

namespace varelto {

SiftMatchWorker *cuda_match_worker_new(int device);
void cuda_match_worker_reserve(SiftMatchWorker *worker, int left, int right);
void cuda_match_worker_free(SiftMatchWorker *worker);
void cuda_match(SiftMatchWorker *worker, const fpt_t *left, int nleft, const fpt_t *right, int nright);

namespace {

// A failed query leaves its error behind; clear it so that the next launch
// check does not report it.
bool ok(cudaError_t err)
{
    if (err == cudaSuccess) return true;
    cudaGetLastError();
    return false;
}

int device_count()
{
    int n = 0;  // cudaGetDeviceCount leaves it untouched when it fails
    if (!ok(cudaGetDeviceCount(&n))) return 0;
    return n;
}

bool attribute(SiftDeviceAttribute what, int device, int &value)
{
    cudaDeviceAttr attr = cudaDevAttrClockRate;
    switch (what) {
    case SiftDeviceAttribute::ClockRate: attr = cudaDevAttrClockRate; break;
    case SiftDeviceAttribute::MultiprocessorCount: attr = cudaDevAttrMultiProcessorCount; break;
    case SiftDeviceAttribute::ComputeMajor: attr = cudaDevAttrComputeCapabilityMajor; break;
    case SiftDeviceAttribute::ComputeMinor: attr = cudaDevAttrComputeCapabilityMinor; break;
    }
    return ok(cudaDeviceGetAttribute(&value, attr, device));
}

bool describe(int device, SiftDeviceInfo &info)
{
    cudaDeviceProp prop;
    if (!ok(cudaGetDeviceProperties(&prop, device))) return false;
    std::memset(&info, 0, sizeof info);
    std::strncpy(info.name, prop.name, sizeof info.name - 1);
    info.major = prop.major;
    info.minor = prop.minor;
    info.total_memory = prop.totalGlobalMem;
    return ok(cudaDeviceGetAttribute(&info.bus_width, cudaDevAttrGlobalMemoryBusWidth, device)) &&
           ok(cudaDeviceGetAttribute(&info.l2_cache, cudaDevAttrL2CacheSize, device)) &&
           ok(cudaDeviceGetAttribute(&info.max_threads_per_block, cudaDevAttrMaxThreadsPerBlock, device)) &&
           ok(cudaDeviceGetAttribute(&info.multiprocessors, cudaDevAttrMultiProcessorCount, device));
}

bool set_device(int device) { return ok(cudaSetDevice(device)); }

bool memory_info(uint64_t &free_bytes, uint64_t &total_bytes)
{
    size_t f = 0, t = 0;
    if (!ok(cudaMemGetInfo(&f, &t))) return false;
    free_bytes = f;
    total_bytes = t;
    return true;
}

struct Scratch {
    float *p = nullptr;
    ~Scratch() { ReleaseSiftScratch(p); }
};

struct DeviceRaster {
    float *p = nullptr;
    ~DeviceRaster()
    {
        if (p) cudaFree(p);
    }
};

void detect_photo(int device, const float *raster, int width, int height, int nfeat, double peak_threshold,
                  SiftPointSet &points)
{
    safeCall(cudaSetDevice(device));
    // The input keeps the pitch of the pyramid's images, which the blur
    // addresses it with.
    const int pitch = AlignUp(width, 128);
    DeviceRaster pixels;
    safeCall(cudaMalloc(reinterpret_cast<void **>(&pixels.p), sizeof(float) * pitch * height));
    CudaImage image;
    image.Allocate(width, height, pitch, false, pixels.p, const_cast<float *>(raster));
    image.Upload();

    CreateSiftPointSet(points, sift_gpu_point_capacity(nfeat), true, true);
    const int octaves = sift_gpu_octave_count(width, height);
    float t = std::max(sift_gpu_start_threshold(peak_threshold), 0.5f);
    const int target = sift_gpu_attempt_target(nfeat);
    Scratch scratch;
    scratch.p = CreateSiftScratch(width, height, octaves);
    for (int attempt = 0; attempt < 5; ++attempt) {
        DetectSiftPoints(points, image, octaves, 1.0, t, 0.0f, scratch.p);
        int valid = 0;
        for (int i = 0; i < points.count; ++i) valid += sift_point_is_valid(points.h_data[i], width, height);
        if (valid >= target || !sift_gpu_next_threshold(t)) break;
    }
}

void release_points(SiftPointSet &points) { ReleaseSiftPointSet(points); }

const SiftCudaEngine kEngine = {
    device_count,          attribute,         describe,          set_device,
    memory_info,           detect_photo,      release_points,    cuda_match_worker_new,
    cuda_match_worker_reserve, cuda_match_worker_free, cuda_match,
};

}  // namespace

const SiftCudaEngine *sift_cuda_builtin_engine() { return &kEngine; }

}  // namespace varelto
