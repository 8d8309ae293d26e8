#include "dense/gpu/visibility_raster.h"

namespace varelto::mvs::cuda {

// This build has no GPU raster: the caller's processor raster always runs.
bool rasterize_visibility(const std::vector<VisibilityTriangle> &, int, int, int, int, int, int, double, double,
                          std::vector<int> *, std::vector<int> *)
{
    return false;
}

}  // namespace varelto::mvs::cuda
