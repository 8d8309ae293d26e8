// A photo as texturing reads it: undistorted and colour-corrected, with the
// mask of its valid pixels and, on demand, its smoothed gradient magnitude.
// No OpenCV type crosses this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "mat_record.h"
#include "vexa/records.h"

namespace varelto::mvs {

// One float per pixel, row by row; copies share the values.
struct GradientImage {
    int width = 0, height = 0;
    std::shared_ptr<const std::vector<float>> values;
    bool empty() const { return !values || values->empty(); }
    float at(int x, int y) const { return (*values)[static_cast<size_t>(y) * width + x]; }
};

struct CorrectedTextureImage {
    CorrectedTextureImage();
    ~CorrectedTextureImage();
    CorrectedTextureImage(const CorrectedTextureImage &) = delete;
    CorrectedTextureImage &operator=(const CorrectedTextureImage &) = delete;

    int width() const { return image.width; }
    int height() const { return image.height; }
    int channels() const { return image.channels; }
    const uint8_t *pixels() const { return image.data; }
    // Bytes the cache charges for keeping the image: a float per pixel for
    // the gradient, the pixel buffer and the mask.
    uint64_t charge() const;

    Mat image{};                // 8-bit samples, 3 or more channels
    std::vector<uint8_t> mask;  // width x height, non-zero where valid
    std::mutex gradient_lock;
    GradientImage gradient;     // empty until texture_gradient_image
    bool gradient_on_gpu = false;
};

using TextureImagePtr = std::shared_ptr<CorrectedTextureImage>;

// Photos above this many pixels try the GPU first.
constexpr int64_t kTextureGpuMinPixels = 65536;

// Loads photo `photo_id`, takes 16-bit samples to their high bytes and
// corrects it (GPU first for photos of at least kTextureGpuMinPixels pixels,
// else or on failure the engine's correction with its mask). Null for a
// photo without record or path, an unreadable, one- or two-channel or empty
// image, or a failed correction.
TextureImagePtr load_corrected_texture_image(vexa_t *ctx, int photo_id);

// The GPU undistortion and colour correction of an 8-bit image of at most 4
// channels through the photo's camera; the pixels and the mask are replaced
// on success only.
bool correct_texture_image_gpu(vexa_t *ctx, const pht_t &photo, CorrectedTextureImage &image);

// The blurred gradient magnitude (grey, Sobel x and y scaled by 1/8 with
// reflect-101 borders, magnitude, 15 x 15 Gaussian of sigma 2.6), computed
// once per image under its lock: on the GPU when allowed and the image is
// large enough, else (or when the GPU fails) on the CPU.
GradientImage texture_gradient_image(CorrectedTextureImage &image, bool gpu_allowed);

// The CPU form of the gradient on 8-bit pixels of `channels` samples.
GradientImage cpu_texture_gradient(const uint8_t *pixels, int width, int height, int channels);

// Seams for the tests: called in place of the GPU entries when set.
struct TextureGpuHooks {
    std::function<bool(vexa_t *, const pht_t &, CorrectedTextureImage &)> correct;
};
TextureGpuHooks &texture_gpu_hooks();

}  // namespace varelto::mvs
