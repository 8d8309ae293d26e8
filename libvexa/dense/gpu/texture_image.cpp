#include "dense/gpu/texture_image.h"

namespace varelto::mvs::cuda {

// This build has no GPU image operations: the processor forms always run.
bool gradient_magnitude(const uint8_t *, int, int, int, const float *, std::vector<float> *) { return false; }

bool correct_texture_image(const uint8_t *, int, int, int, const ImageCorrection &, std::vector<uint8_t> *,
                           std::vector<uint8_t> *)
{
    return false;
}

bool apply_atlas_color(const uint8_t *, int, int, const std::vector<ColorTriangle> &, std::vector<uint8_t> *)
{
    return false;
}

}  // namespace varelto::mvs::cuda
