// The GPU side of SIFT as the host code reaches it: one table of function
// pointers. Built with the CUDA sources of backends/, the table holds the
// device functions; built without them there is no table, no device is
// counted and the CPU engines run. Tests install a table of fakes.
//
// No CUDA failure ends the process: the device code prints its message and
// raises SiftCudaError, which the extraction run and pair matching catch to
// go on with the CPU engines. Nothing of it crosses an exported entry.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "sift_point.h"
#include "vexa/features.h"

namespace varelto {

// A failure of the CUDA runtime or of a kernel launch (its text included).
class SiftCudaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Device attributes read one by one (the runtime's property record no longer
// carries the clock rate).
enum class SiftDeviceAttribute { ClockRate, MultiprocessorCount, ComputeMajor, ComputeMinor };

// What the device listing shows.
struct SiftDeviceInfo {
    char name[256];
    int major, minor;
    uint64_t total_memory;  // bytes
    int bus_width;          // bits
    int l2_cache;           // bytes
    int max_threads_per_block;
    int multiprocessors;
};

// One parallel matching slot on a device: two point sets (pinned host and
// device arrays) and a non-blocking stream of its own.
struct SiftMatchWorker {
    SiftPointSet left;
    SiftPointSet right;
    void *stream;  // cudaStream_t
    int device;
};

struct SiftCudaEngine {
    // Number of devices; 0 when the runtime call fails (no driver, no device).
    int (*device_count)();
    // One attribute of a device; false when the query fails.
    bool (*attribute)(SiftDeviceAttribute what, int device, int &value);
    // The listing's properties of a device; false when the query fails.
    bool (*describe)(int device, SiftDeviceInfo &info);
    // Binds the calling thread to a device; false on failure.
    bool (*set_device)(int device);
    // Free and total memory of the bound device; false on failure.
    bool (*memory_info)(uint64_t &free_bytes, uint64_t &total_bytes);

    // Detection of one photo's grey raster (width x height floats 0..255) on
    // the device with the threshold schedule; the last attempt's points are
    // left in `points` with their host array. Raises SiftCudaError.
    void (*detect_photo)(int device, const float *raster, int width, int height, int nfeat, double peak_threshold,
                         SiftPointSet &points);
    // Releases a set made by detect_photo (both arrays); never raises.
    void (*release_points)(SiftPointSet &points);

    // Match workers (raise SiftCudaError).
    SiftMatchWorker *(*worker_new)(int device);
    void (*worker_reserve)(SiftMatchWorker *worker, int left, int right);
    void (*worker_free)(SiftMatchWorker *worker);
    // Uploads both feature lists into the worker's sets and matches the left
    // set against the right one; the left set's host array then holds score,
    // second_ratio, match, match_x and match_y of every left point.
    void (*match)(SiftMatchWorker *worker, const fpt_t *left, int nleft, const fpt_t *right, int nright);
};

// The table in use: an installed one, else the device functions when the
// engine was built with CUDA, else null.
const SiftCudaEngine *sift_cuda_engine();
// Installs a table (the caller keeps it alive while it may be used); nullptr
// restores the built-in one. Only while no extraction or matching runs.
void set_sift_cuda_engine(const SiftCudaEngine *engine);

// Number of CUDA devices, 0 without the runtime or when its call fails.
int sift_cuda_device_count();

// Selects and checks device d for the matching scheduler and, when
// VARELTO_SIFT_DIAGNOSTICS is "1", lists it on the standard output.
void InitSiftDevice(int d);

// Match workers on the device table; SiftCudaError without one.
SiftMatchWorker *sift_match_worker_new(int device);
void sift_match_worker_reserve(SiftMatchWorker *worker, int left, int right);
void sift_match_worker_free(SiftMatchWorker *worker);

}  // namespace varelto
