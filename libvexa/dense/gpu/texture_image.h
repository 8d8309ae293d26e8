// Texture image operations on the GPU: gradient magnitude, photo correction
// and atlas colouring. Each returns false without a usable device or on any
// device error, leaving its outputs untouched, and the caller runs its
// processor form; nothing is printed. Calls run on the calling thread's
// current CUDA device.
#pragma once

#include <cstdint>
#include <vector>

#include "dense/gpu/device_records.h"

namespace varelto::mvs::cuda {

// Blurred gradient magnitude of an 8-bit image of 3 or 4 channels: grey,
// Sobel gradients scaled by 1/8, magnitude, then the 15-tap Gaussian
// `weights` in both directions. `out` receives width × height floats.
bool gradient_magnitude(const uint8_t *image, int width, int height, int channels, const float *weights,
                        std::vector<float> *out);

// Whether the photo's colour step applies: every gain finite and within
// [0.25, 4], every bias finite and within [−100, 100].
bool correction_applies_colour(const ImageCorrection &correction);

// Undistorts an 8-bit image of 3 or 4 channels under `correction` and, when
// its gains and biases are valid, corrects its colours. `corrected` receives
// width × height × channels bytes, `mask` one byte per pixel (source found).
bool correct_texture_image(const uint8_t *image, int width, int height, int channels,
                           const ImageCorrection &correction, std::vector<uint8_t> *corrected,
                           std::vector<uint8_t> *mask);

// Adds every covered atlas pixel its face's interpolated corner offsets.
// `atlas` holds width × height × 3 bytes; `out` receives the same layout.
bool apply_atlas_color(const uint8_t *atlas, int width, int height, const std::vector<ColorTriangle> &triangles,
                       std::vector<uint8_t> *out);

}  // namespace varelto::mvs::cuda
