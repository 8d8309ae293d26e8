// Whether a true camera sees a surface point: a march over the height
// raster from the point up to the projection centre.
#include <algorithm>
#include <cmath>

#include "truth/truth.h"

namespace varelto::truth {

Occlusion::Occlusion(const Block &block, const Raster &surface) : block_(&block), surface_(&surface)
{
    top_ = -HUGE_VAL;
    for (const float v : surface.values)
        if (std::isfinite(v) && !(surface.has_nodata && v == surface.nodata)) top_ = std::max(top_, double(v));
    cell_ = std::min(std::fabs(surface.geotransform[1]), std::fabs(surface.geotransform[5]));
}

bool Occlusion::sees(size_t i, const double X[3], double tolerance) const
{
    double u, v;
    if (!block_->project(i, X, u, v)) return false;
    const auto &C = block_->images.at(i).centre;
    const double d[3] = {C[0] - X[0], C[1] - X[1], C[2] - X[2]};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(length > tolerance) || !(d[2] > 0)) return false;
    // Steps of half a cell across the raster and at most half a metre up:
    // the bilinear surface cannot rise above the ray between two samples by
    // more than its curvature over half a cell.
    const double across = std::hypot(d[0], d[1]) / length, up = d[2] / length;
    double step = HUGE_VAL;
    if (across > 0) step = 0.5 * cell_ / across;
    step = std::min(step, 0.5 / up);
    for (double t = tolerance; t < length; t += step) {
        const double z = X[2] + t * up;
        if (z > top_) return true;  // above everything the raster holds
        double h;
        if (!raster_height(*surface_, X[0] + t * d[0] / length, X[1] + t * d[1] / length, h)) return true;  // left it
        if (z < h) return false;
    }
    return true;
}

}  // namespace varelto::truth
