// SIFT feature extraction of a project's photos (CPU engine) and the choice
// between the CPU and a CUDA device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "vexa.h"

namespace varelto {

// Detector settings of the CPU engine for a context: the feature count
// (nfeat, 8000 when below 1) and the contrast threshold (peakThreshold, 0.04
// when not above 1e-6). Three layers per octave, edge threshold 10, sigma 1.6.
struct SiftSettings {
    int nfeatures;
    double contrast_threshold;
};
SiftSettings sift_cpu_settings(const vexa_t *ctx);

// One SIFT detector for a whole run (OpenCV's, kept out of this header).
class SiftDetector {
public:
    explicit SiftDetector(const SiftSettings &settings);
    ~SiftDetector();
    SiftDetector(const SiftDetector &) = delete;
    SiftDetector &operator=(const SiftDetector &) = delete;
    // False when the detector could not be created (a stderr line says why).
    bool ok() const { return impl_ != nullptr; }

    struct Impl;
    Impl *impl() const { return impl_.get(); }

private:
    std::unique_ptr<Impl> impl_;
};

// Extracts and stores the features of the photo at array index `index`:
// 1 when handled (extracted, already extracted, or no keypoints), 0 when its
// image cannot be read or converted, the detector fails on it or its features
// cannot be stored (the photo keeps nf 0; a stderr line names it).
int sift_extract_photo_cpu(vexa_t *ctx, int index, SiftDetector &detector);

// The device to extract on: -1 for the CPU engine. With no devices -1; with
// bestgpu >= 0 that index when below the count, else -1; otherwise the device
// with the largest clock rate x multiprocessor count (the first of equals),
// skipping devices whose query fails, and 0 when none answers. `score`
// answers that product for a device index (false when the query fails).
using CudaDeviceScore = std::function<bool(int device, uint64_t &score)>;
int sift_select_cuda_device(const vexa_t *ctx, int device_count, const CudaDeviceScore &score);
int sift_select_cuda_device(const vexa_t *ctx, int device_count);

}  // namespace varelto
