// SIFT feature extraction of a project's photos (CPU engine) and the choice
// between the CPU and a CUDA device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "cuda_engine.h"
#include "vexa/cameras.h"
#include "vexa/records.h"

namespace varelto {

// Detector settings of the CPU engine for a context: the feature count
// (nfeat, 8000 when below 1) and the contrast threshold (peakThreshold, 0.04
// when not above 1e-6). Three layers per octave, edge threshold 10, sigma 1.6.
struct SiftSettings {
    int nfeatures;
    double contrast_threshold;
};
SiftSettings sift_cpu_settings(const vexa_t *ctx);

// OpenCV's SIFT first doubles the image, sampling pixel centres (pixel c of
// the doubled image lies at c / 2 - 0.25), then reports positions found there
// halved: every keypoint comes out a quarter pixel right of and below its
// true pixel-centre position, alike at every octave. A stored feature
// position is the keypoint position minus this, in both axes.
constexpr double kSiftKeypointOffset = 0.25;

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

// Host bytes one CPU worker holds while it extracts a photo of the given size
// with at most `features` features: the detector's scale space (six blurred
// and five difference layers per octave of 4-byte samples, the first octave
// at twice the photo's width and height: 11 x 16 x 4/3 bytes per photo
// pixel), the photo's grey and RGB rasters, and per feature its keypoint,
// float descriptor and record.
uint64_t sift_cpu_photo_bytes(int width, int height, int features);
// Share of the available host memory the photos in flight may take; the
// rest stays with the program and the buffers kept between photos.
constexpr uint64_t kSiftCpuMemoryShareNum = 3, kSiftCpuMemoryShareDen = 4;
// CPU workers for the available host bytes (0 when unknown: no bound), the
// largest photo still to extract (0 x 0 when none could be sized), the
// feature limit, the photo count and the threads asked for: as many photos
// in flight as the share above holds, at most one per thread and photo, at
// least 1.
int sift_cpu_worker_limit(uint64_t available_host, int max_width, int max_height, int features, int photos,
                          int threads);

// A photo's features as extracted, before they are stored: its raster size
// and type, and its features (at most `limit` when that is at least 1).
// done: the photo already had features; failed: the detector failed on it.
struct SiftPhotoResult {
    int width = 0, height = 0, channels = 0, type = 0;
    bool done = false, failed = false;
    std::vector<fpt_t> features;
};
// Extracts without touching the project (safe on many photos at once, one
// detector per thread): 0 when the image cannot be read or converted.
int sift_compute_photo_cpu(const pht_t &photo, int limit, SiftDetector &detector, SiftPhotoResult &out);
// Stores a result for the photo at array index `index` as below.
int sift_store_photo_cpu(vexa_t *ctx, int index, SiftPhotoResult &result);

// Extracts and stores the features of the photo at array index `index`:
// 1 when handled (extracted, already extracted, or no keypoints), 0 when its
// image cannot be read or converted, the detector fails on it or its features
// cannot be stored (the photo keeps nf 0; a stderr line names it).
int sift_extract_photo_cpu(vexa_t *ctx, int index, SiftDetector &detector);

// Shared by both engines: an image record released on every path; a pixel
// position rounded (halves away from zero) and clamped into 0..limit - 1;
// the grey raster of a photo; and the store call of a photo's features, attached to the record only for
// it (nf becomes their number, 0 when the store fails).
class SiftImageRecord {
public:
    SiftImageRecord();
    ~SiftImageRecord();
    SiftImageRecord(const SiftImageRecord &) = delete;
    SiftImageRecord &operator=(const SiftImageRecord &) = delete;
    Mat *get() { return &mat_; }

private:
    Mat mat_;
};
int sift_pixel_index(double value, int limit);
// Loads the photo's image and its 8-bit grey raster (height x width bytes);
// false, with a stderr line naming the photo, when either fails.
bool sift_load_gray(const pht_t &photo, SiftImageRecord &image, std::vector<uint8_t> &gray);
bool sift_store_features(vexa_t *ctx, pht_t &photo, std::vector<fpt_t> &features);

// The device to extract on: -1 for the CPU engine. With no devices -1; with
// bestgpu >= 0 that index when below the count, else -1; otherwise the device
// with the largest clock rate x multiprocessor count (the first of equals),
// skipping devices whose query fails, and 0 when none answers. `score`
// answers that product for a device index (false when the query fails).
using CudaDeviceScore = std::function<bool(int device, uint64_t &score)>;
int sift_select_cuda_device(const vexa_t *ctx, int device_count, const CudaDeviceScore &score);
// The device table's choice (no table: 0 when devices are counted).
int sift_select_cuda_device(const vexa_t *ctx, int device_count);
// The score above from single device attributes: clock rate x multiprocessors.
using CudaAttributeSource = std::function<bool(SiftDeviceAttribute what, int device, int &value)>;
CudaDeviceScore sift_cuda_attribute_score(const CudaAttributeSource &attribute);

}  // namespace varelto
