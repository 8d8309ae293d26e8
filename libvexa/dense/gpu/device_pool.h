// The process-wide pool of GPUs and patch-match instances of depth
// estimation: the device probe, the host budget that bounds the depth
// workers, the device-memory estimate of one instance and the instances each
// GPU can hold, the leases of instances to workers, the device selection
// text and the automatic choice of the best GPU. Log lines go to the
// standard error stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dense/gpu/cuda_runtime.h"
#include "dense/gpu/device_records.h"

namespace varelto::mvs {
struct Scene;
struct DepthOptions;
}  // namespace varelto::mvs

namespace varelto::mvs::cuda {

constexpr int kMaxTextureImages = 13;  // the reference and 12 neighbours

// The sizes that decide the device memory of one instance.
struct CudaDepthFootprint {
    int ref_width = 0, ref_height = 0;      // largest depth map
    int image_width = 0, image_height = 0;  // largest texture image
    int neighbors = 1;
    int geometric = 0;

    // Estimated device bytes of one instance (15 % margin, multiple of 256).
    size_t instance_bytes() const;
};

struct CudaDepthPoolConfig {
    int instance_limit = 1;
    std::string devices;  // device selection text
    CudaDepthFootprint footprint;
};

// Host staging lists, device buffers and texture slots of one concurrent
// patch match; grown on demand and reused by later leases.
struct PatchMatchInstance {
    // Host staging lists.
    std::vector<DeviceCamera> cameras;
    std::vector<uint8_t> neighbor_bytes;
    std::vector<uint8_t> prior_valid;
    std::vector<uint8_t> geometric_valid;
    std::vector<int> neighbor_offsets;
    std::vector<int> geometric_offsets;
    std::vector<float> rays;
    std::vector<float> prior_depths;
    std::vector<float> geometric_depths;
    std::vector<DeviceDepthPixel> pixels;

    // Device buffers.
    DeviceCamera *d_cameras = nullptr;
    DeviceDepthPixel *d_pixels = nullptr;
    float *d_prior_depths = nullptr;
    uint8_t *d_prior_valid = nullptr;
    float *d_rays = nullptr;
    float *d_geometric_depths = nullptr;
    uint8_t *d_geometric_valid = nullptr;
    int *d_geometric_offsets = nullptr;

    TextureSlot textures[kMaxTextureImages];
    unsigned long long *d_texture_table = nullptr;

    // Capacities: cameras and pixels in records, geometric offsets in ints,
    // the others in bytes.
    size_t camera_capacity = 0, pixel_capacity = 0, prior_depth_capacity = 0, prior_valid_capacity = 0,
           ray_capacity = 0, geometric_depth_capacity = 0, geometric_valid_capacity = 0,
           geometric_offset_capacity = 0;

    // Grows the device buffers to the request (sizes in records, bytes or
    // ints as above); false with the runtime's text on the first failure.
    bool ensure_buffers(int device, int cameras, int pixels, int ray_bytes, int geometric_bytes,
                        int geometric_offsets, char *error, int error_size);
    // Frees everything (host lists, textures, device buffers).
    void release();
};

// One GPU of the pool with its instances, one stream each.
struct CudaDepthDevice {
    int device = -1;
    std::mutex mutex;
    std::condition_variable released;
    std::vector<std::unique_ptr<PatchMatchInstance>> instances;
    std::vector<void *> streams;
    std::vector<bool> busy;

    // Tears down the current instances and makes `count` new ones on `device`.
    void reset(int device, int count);
};

class CudaDepthPool;

// A leased instance; released explicitly or when destroyed.
class CudaDepthLease {
public:
    CudaDepthLease() = default;
    CudaDepthLease(const CudaDepthLease &) = delete;
    CudaDepthLease &operator=(const CudaDepthLease &) = delete;
    ~CudaDepthLease() { release(); }

    int instance_index = -1;  // −1: none
    int device = -1;
    CudaDepthDevice *holder = nullptr;
    CudaDepthPool *pool = nullptr;

    bool empty() const { return holder == nullptr || instance_index < 0; }
    PatchMatchInstance *instance() const;
    void *stream() const;
    // Synchronises the instance's stream and frees the instance.
    void release();
};

class CudaDepthPool {
public:
    // The process-wide pool.
    static CudaDepthPool &instance();

    void configure(const CudaDepthPoolConfig &config);
    // Fills the lease with the next free instance in round-robin order,
    // waiting while all are leased. Without any instance the lease comes
    // back empty at once.
    CudaDepthLease &acquire(CudaDepthLease &lease);
    // Instances over all devices.
    int instance_count();
    // Instances per device, in list order.
    std::vector<std::pair<int, int>> device_instances();

    ~CudaDepthPool();

private:
    friend class CudaDepthLease;
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::unique_ptr<CudaDepthDevice>> devices_;
    size_t next_ = 0;
};

void configure_cuda_depth_pool(const CudaDepthPoolConfig &config);

// Instances a GPU holds (≥ 1): above a reserve of at least 256 MiB, at most
// `host_limit`. Prints its line.
int device_instance_capacity(int device, int host_limit, const CudaDepthFootprint &footprint, size_t reserve);

// Ordinals named by a device selection text ("", "auto", "-1": the best
// GPU; "cpu", "none", "-2": none; else a comma list of ordinals).
std::vector<int> parse_cuda_device_list(const std::string &text);
// The GPU with the greatest clock × multiprocessors + memory in MiB; −1
// without a device.
int select_best_cuda_device();

// The depth workers the host memory allows: half of `available` after the
// caches, per worker, never above the reference views or processors.
int cuda_depth_host_limit(uint64_t available, uint64_t cache_bytes, uint64_t worker_bytes, size_t references,
                          unsigned cpus);

// The probe itself, uncached (prints the "no devices" line when none).
bool probe_cuda_depth_devices();
// Whether any device exists; probed once per process.
bool cuda_depth_available();
// Sizes the host budget and configures the pool for a run.
void plan_cuda_depth_workers(const Scene &scene, const DepthOptions &options);
// Instances of the pool (0 when not configured).
int cuda_depth_worker_count();

}  // namespace varelto::mvs::cuda
