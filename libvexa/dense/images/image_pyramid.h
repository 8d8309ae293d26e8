// The grey images depth estimation compares: a scene image loaded with its
// mask applied and its correction done, made grey, reduced to the working
// resolution of the run and halved into a pyramid; and the colour sampling
// that fusion shares.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "mat_record.h"
#include "dense/options/depth_options.h"
#include "dense/scene/scene.h"

namespace varelto::mvs {

// Grey levels, row-major. An empty level is 0 x 0 with no pixels.
struct ImageLevel {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;

    bool empty() const { return pixels.empty(); }
};

// One scene image at several resolutions, finest first; read-only once
// built.
struct ImagePyramid {
    int32_t image_index = -1;  // -1: none
    std::vector<ImageLevel> levels;

    // Level min(max(k, 0), count - 1); an empty level when there is none.
    const ImageLevel &level(int k) const;
    // The pixels of every level.
    uint64_t bytes() const;
};
using ImagePyramidPtr = std::shared_ptr<const ImagePyramid>;

// A reference view's pyramid and the non-empty ones of its neighbours, in
// neighbour order.
struct ViewPyramids {
    int image_index = -1;
    ImagePyramidPtr reference;
    std::vector<ImagePyramidPtr> neighbors;
};

// Three bytes a pixel, row-major; empty without bytes.
struct FusionColorImage {
    int width = 0, height = 0;
    std::vector<uint8_t> bytes;
};

// The scene image's photo into `out` (a zeroed record): its mask file's
// black pixels (first sample 0) set to 0, then the photo's correction. False
// without a context, record or path, or when the photo cannot be loaded. A
// missing mask leaves the photo whole; a smaller one masks the overlap.
bool load_view_image(vexa_t *ctx, const SceneImage &image, Mat *out);

// The corrected photo in 8-bit grey; empty on failure.
ImageLevel load_gray_level(vexa_t *ctx, const SceneImage &image);

// The corrected photo in 8-bit colour (three bytes a pixel, in the order the
// image record delivers them); empty (0 x 0) on failure.
FusionColorImage load_fusion_color(vexa_t *ctx, const SceneImage &image);

// Half the size (at least 1 x 1), each pixel the truncated mean of the
// source pixels of its 2 x 2 block that exist; a last odd column or row is
// dropped. Empty for an empty level.
ImageLevel downsample_level(const ImageLevel &level);

// Image `index` reduced by the run's sample step (halving while the step is
// above 1, the step becoming (step + 1) / 2), then halved into
// pyramid_levels levels at most; a 1 x 1 level ends the pyramid.
ImagePyramid build_image_pyramid(vexa_t *ctx, const Scene &scene, int index, const DepthOptions &options);

// The colour at map pixel (column, row) of a map of map_width x map_height
// over the image; grey 128 for an empty image.
std::array<uint8_t, 3> sample_color(const FusionColorImage &image, int map_width, int map_height, int column,
                                    int row);

}  // namespace varelto::mvs
