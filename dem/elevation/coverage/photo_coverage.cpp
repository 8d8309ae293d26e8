/*
 * Projects ground points into the oriented photos and blanks the tile heights that no photo shows.
 * The constructor turns the context's usable photos into a list of views once; after that a query
 * takes a product point to project coordinates and tries the views until one holds it.
 * Neighbouring points tend to fall in the same photo, so the search starts from the view that
 * succeeded last: seen() keeps it in the object, cut() keeps one per row.
 */
#include "elevation/coverage/photo_coverage.h"

#include <cmath>
#include <cstring>

namespace varelto::dem {

PhotoCoverage::PhotoCoverage(vexa_t *ctx, const double projection[12])
{
    std::memcpy(projection_, projection, sizeof projection_);
    for (int i = 0; ctx && ctx->pht && i < ctx->npht; ++i) {
        const pht_t &p = ctx->pht[i];
        if (p.scale != 1) continue;
        const cam_t *cam = vexa_get_cam(ctx, p.icam);
        if (!cam || cam->calib.width <= 0 || cam->calib.height <= 0) continue;
        View v{};
        // Borrowed from the context: its cameras must stay where they are for as long as this
        // object is used.
        v.cam = &cam->calib;
        v.centre[0] = p.ori.xs;
        v.centre[1] = p.ori.ys;
        v.centre[2] = p.ori.zs;
        direction_cos(p.ori.phi, p.ori.omega, p.ori.kapa, v.rotation);
        v.focal[0] = cam->calib.fx;
        v.focal[1] = cam->calib.fy;
        // If either focal length is zero, both become the mean frame side: 1000 x 750 pixels give
        // 875.
        if (v.focal[0] == 0.0 || v.focal[1] == 0.0) v.focal[0] = v.focal[1] = (cam->calib.width + cam->calib.height) / 2.0;
        // Past this the distortion polynomial may fold far points back
        // into the frame: they are outside whatever it says.
        v.half[0] = 0.75 * cam->calib.width;
        v.half[1] = 0.75 * cam->calib.height;
        views_.push_back(v);
    }
}

bool PhotoCoverage::view_sees(const View &v, const double world[3]) const
{
    // As the collinearity projection of the engine computes it.
    const double *R = v.rotation;
    const double dX = world[0] - v.centre[0], dY = world[1] - v.centre[1], dZ = world[2] - v.centre[2];
    const double Zb = R[2] * dX + R[5] * dY + R[8] * dZ;
    // The camera looks down its negative z axis: ground 100 m below a nadir photo has Zb = -100.
    // Points level with the camera would divide by zero, and points behind it would project
    // mirrored.
    if (!(Zb < 0.0)) return false;
    xpt_t plane{}, pixel{};
    plane.u = -v.focal[0] * (R[0] * dX + R[3] * dY + R[6] * dZ) / Zb;
    plane.v = -v.focal[1] * (R[1] * dX + R[4] * dY + R[7] * dZ) / Zb;
    if (!(std::fabs(plane.u) < v.half[0] && std::fabs(plane.v) < v.half[1])) return false;
    inner_orientation(v.cam, &plane, &pixel, 3);
    // Whole numbers are pixel centres, so 1000 columns span -0.5 to 999.5.
    return pixel.u >= -0.5 && pixel.u <= v.cam->width - 0.5 && pixel.v >= -0.5 && pixel.v <= v.cam->height - 0.5;
}

bool PhotoCoverage::seen(double x, double y, double h) const
{
    return seen_from(x, y, h, last_);
}

bool PhotoCoverage::seen_from(double x, double y, double h, size_t &last) const
{
    // Product frame to project coordinates: the rotation's transpose.
    const double *m = projection_;
    const double world[3] = {m[9] + m[0] * x + m[3] * y + m[6] * h, m[10] + m[1] * x + m[4] * y + m[7] * h,
                             m[11] + m[2] * x + m[5] * y + m[8] * h};
    const size_t n = views_.size();
    for (size_t k = 0; k < n; ++k) {
        // Starts at `last` and wraps round: with three views and last = 2 the order is 2, 0, 1.
        const size_t i = (last + k) % n;
        if (view_sees(views_[i], world)) {
            last = i;
            return true;
        }
    }
    return false;
}

int PhotoCoverage::cut(const dsm_tile_t &tile, float *heights, float nodata) const
{
    if (views_.empty() || !heights) return 0;
    int removed = 0;
    // Rows over the workers, each with its own first view to try.
#pragma omp parallel for schedule(dynamic, 8) reduction(+ : removed)
    for (int j = 0; j < tile.ny; ++j) {
        size_t last = 0;
        const double y = tile.y0 + (j + 0.5) * tile.cell;
        for (int i = 0; i < tile.nx; ++i) {
            float &h = heights[static_cast<size_t>(j) * tile.nx + i];
            if (!std::isfinite(h) || h <= nodata) continue;
            if (!seen_from(tile.x0 + (i + 0.5) * tile.cell, y, h, last)) {
                h = nodata;
                ++removed;
            }
        }
    }
    return removed;
}

}  // namespace varelto::dem
