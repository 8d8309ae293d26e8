// Feature extraction on a CUDA device: the host rules of one photo (octaves,
// threshold schedule, point test, spread selection, descriptor bytes), the
// worker counts, and the GPU engine of a run with its fall back to the CPU
// engine when the device fails.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cuda_engine.h"
#include "sift_point.h"

namespace varelto {

// Features per photo: nfeat, or 8000 when below 1.
int sift_gpu_feature_target(const vexa_t *ctx);
// Point-set capacity for F features: 2F, or INT32_MAX from F = 2^30 on.
int32_t sift_gpu_point_capacity(int features);
// Octaves for an image: 3 for a shorter side below 256, up to 6 from 1024.
int sift_gpu_octave_count(int width, int height);
// First detection threshold for a peakThreshold (x25 when at most 1, then
// into [1, 10]; 3.0 when not above 1e-6).
float sift_gpu_start_threshold(double peak_threshold);
// The next threshold after an attempt that found too few points: false when
// the schedule ends (t at 0.5, or halving changes nothing).
bool sift_gpu_next_threshold(float &t);
// Every threshold the schedule tries when no attempt finds enough points.
std::vector<float> sift_gpu_threshold_schedule(double peak_threshold);
// Valid points reached by the attempts: min(F, 16384).
int sift_gpu_attempt_target(int features);

// Finite, inside [0, width) x [0, height), and a descriptor that is not zero.
bool sift_point_is_valid(const SiftPoint &p, int width, int height);
// Indices of a spatially spread subset of up to `target` valid points, in
// selection order (which becomes the stored order).
std::vector<int32_t> sift_select_spread_points(const SiftPointSet &set, int width, int height, int target);
// A unit-descriptor value as a stored byte: round(512 v) clamped to 0..255.
uint8_t sift_gpu_descriptor_byte(float value);
// The feature records of the selected points: ids 1.., positions, descriptor
// bytes, and the colour of the RGB raster (null: black) at the rounded position.
std::vector<fpt_t> sift_gpu_features(const SiftPointSet &set, const std::vector<int32_t> &indices,
                                     const uint8_t *rgb, int width, int height);

// Scratch floats S of a detection: the sum over levels 0..octaves of
// h_k x AlignUp(w_k, 128), each level halving the last.
uint64_t sift_gpu_scratch_floats(int width, int height, int octaves);

// Extraction workers for the given memory figures (free device bytes,
// available host bytes, 0 when unknown), features per photo, the largest
// photo size, photo count and hardware threads: at least 1.
int sift_extraction_worker_limit(uint64_t free_device, uint64_t available_host, int features, int max_width,
                                 int max_height, int photos, unsigned hardware_threads);
// Match workers for the given figures: at least 1.
int32_t sift_match_worker_limit(uint64_t free_device, uint64_t available_host, int max_features,
                                unsigned hardware_threads, int32_t requested);

// The shared state of one run's GPU workers.
struct SiftCudaRun {
    vexa_t *ctx = nullptr;
    int device = -1;
    std::atomic<int32_t> next{0};   // next photo index to claim
    std::mutex lock;                // storing, photo records, progress
    std::atomic<bool> failed{false};  // the device failed: workers stop
    std::vector<std::atomic<bool>> handled;  // photos whose progress step is done
    explicit SiftCudaRun(vexa_t *c, int d);
};

// Number of GPU workers of a run on the device (probes photo sizes first).
int sift_cuda_extraction_workers(vexa_t *ctx, int device);
// The body of one GPU worker.
void sift_cuda_extraction_worker(SiftCudaRun &run);
// One photo on the device: 1 handled, 0 its image cannot be read (one
// progress step either way); raises SiftCudaError when the device fails,
// before anything of the photo is stored or stepped.
int sift_extract_photo_cuda(vexa_t *ctx, int index, int device, std::mutex &lock);

// The GPU engine over all photos. When the device fails, one line on stderr
// and the photos not yet handled are extracted by `cpu_fallback(index)`,
// which also steps the progress. Returns false when the device failed.
bool sift_run_cuda_engine(vexa_t *ctx, int device, const std::function<void(int)> &cpu_fallback);

}  // namespace varelto
