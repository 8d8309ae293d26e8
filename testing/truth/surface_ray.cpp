// Rays of the true cameras met with a height raster.

#include <cmath>

#include "truth.h"

namespace varelto::truth {

// Interpolates a height raster between its cell centres and finds where the ray of an image point
// first meets that surface. ray_to_surface takes the lens distortion off the pixel, turns the
// direction into the world frame and walks down from the projection centre, asking raster_height
// at each step. Without four usable cells around a position there is no height, and the walk
// treats that place as outside the raster.
bool raster_height(const Raster &surface, double E, double N, double &h)
{
    const auto &gt = surface.geotransform;
    // Cell centres at integer (col, row) after the half-cell shift.
    const double col = (E - gt[0]) / gt[1] - 0.5, row = (N - gt[3]) / gt[5] - 0.5;
    const double c0 = std::floor(col), r0 = std::floor(row);
    // Both neighbours must exist, so the outer half cell of the raster has no height: with a width
    // of 100, col may run from 0 to just under 99.
    if (!(c0 >= 0 && r0 >= 0 && c0 + 1 < surface.width && r0 + 1 < surface.height)) return false;
    const size_t c = static_cast<size_t>(c0), r = static_cast<size_t>(r0), w = static_cast<size_t>(surface.width);
    const double z[4] = {surface.values[r * w + c], surface.values[r * w + c + 1], surface.values[(r + 1) * w + c],
                         surface.values[(r + 1) * w + c + 1]};
    for (double v : z)
        if (!std::isfinite(v) || (surface.has_nodata && v == surface.nodata)) return false;
    const double a = col - c0, b = row - r0;
    h = (1 - b) * ((1 - a) * z[0] + a * z[1]) + b * ((1 - a) * z[2] + a * z[3]);
    return true;
}

bool ray_to_surface(const Block &block, size_t i, double u, double v, const Raster &surface, double X[3])
{
    const Camera &c = block.pixel;
    const Image &im = block.images.at(i);
    // Undistorted normalised coordinates by fixed-point iteration.
    const double xd = (u - c.cx) / c.fx, yd = (v - c.cy) / c.fy;
    double x = xd, y = yd;
    for (int it = 0; it < 50; ++it) {
        const double r2 = x * x + y * y;
        const double radial = 1 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2;
        const double dx = 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
        const double dy = c.p1 * (r2 + 2 * y * y) + 2 * c.p2 * x * y;
        // Solves the distortion equations for x and y by evaluating the distortion at the last
        // estimate and removing it from the measured coordinates.
        x = (xd - dx) / radial;
        y = (yd - dy) / radial;
    }
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = im.R[k] * x + im.R[3 + k] * y + im.R[6 + k];
    if (!(d[2] < 0)) return false;  // the ray must go down
    // March down in steps of 5 cm of height, then bisect the crossing.
    const auto below = [&](double t, bool &inside) {
        double h = 0;
        inside = raster_height(surface, im.centre[0] + t * d[0], im.centre[1] + t * d[1], h);
        return inside && im.centre[2] + t * d[2] <= h;
    };
    const double step = 0.05 / -d[2];
    bool entered = false;
    for (double t = step; t * -d[2] < 5000; t += step) {
        bool inside = false;
        if (!below(t, inside)) {
            // The projection centre may stand outside the raster, so misses are tolerated until
            // the ray has once been over it.
            if (!inside && entered) return false;  // left the raster
            entered = entered || inside;
            continue;
        }
        // The sample before was not below the surface, so the crossing lies between lo and hi; hi
        // stays on the lower side throughout.
        double lo = t - step, hi = t;
        for (int k = 0; k < 40; ++k) {
            const double mid = (lo + hi) / 2;
            (below(mid, inside) ? hi : lo) = mid;
        }
        for (int k = 0; k < 3; ++k) X[k] = im.centre[k] + hi * d[k];
        return true;
    }
    return false;
}

}  // namespace varelto::truth
