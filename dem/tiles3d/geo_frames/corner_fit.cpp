/*
 * Approximates ToLocalENU over a box by one affine matrix, so that a vertex array needs eight
 * exact transformations instead of one per vertex. map_vertices_to_local_enu finds the box of the
 * vertices, fit_corner_affine solves for the matrix from the corners and their images, and
 * apply_affine carries each vertex through it.
 */
#include "tiles3d/geo_frames/corner_fit.h"

#include <Eigen/Dense>

#include <algorithm>

namespace varelto::tiles3d {

AffineRows fit_corner_affine(const CoordinateTransformer &t, const std::array<double, 3> &lo,
                             const std::array<double, 3> &hi)
{
    Eigen::Matrix<double, 8, 4> a, b;
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i choose hi or lo for x, y and z: i = 5 gives (hi, lo, hi).
        const std::array<double, 3> corner = {(i & 1) ? hi[0] : lo[0], (i & 2) ? hi[1] : lo[1],
                                              (i & 4) ? hi[2] : lo[2]};
        const std::array<double, 3> mapped = ToLocalENU(t, corner);
        a.row(i) << corner[0], corner[1], corner[2], 1.0;
        b.row(i) << mapped[0], mapped[1], mapped[2], 1.0;
    }
    // Positions far from zero make the system poorly scaled: solve about the
    // box's centre and fold the shift back in.
    Eigen::RowVector4d centre;
    // The last entry is 0 so that the subtraction leaves the column of ones alone.
    centre << (lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2, 0.0;
    const Eigen::Matrix<double, 8, 4> centred = a.rowwise() - centre;
    // A flat box makes one centred column zero. The decomposition still gives the solution of
    // least norm, with a zero row for that axis.
    const Eigen::Matrix4d xc =
        centred.jacobiSvd(Eigen::ComputeFullU | Eigen::ComputeFullV).solve(b);
    // (p - c, 1) Xc = (p, 1) X with X = Xc and its last row less c * Xc.
    Eigen::Matrix4d x = xc;
    x.row(3) -= centre * xc;
    AffineRows out{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r][c] = x(r, c);
    return out;
}

std::array<double, 3> apply_affine(const AffineRows &x, const std::array<double, 3> &p)
{
    std::array<double, 3> r{};
    // Column 3 is left out: it was fitted to ones, so it is (0, 0, 0, 1) up to rounding and no
    // division is needed.
    for (int c = 0; c < 3; ++c) r[c] = p[0] * x[0][c] + p[1] * x[1][c] + p[2] * x[2][c] + x[3][c];
    return r;
}

bool map_vertices_to_local_enu(float *xyz, std::size_t count)
{
    const std::shared_ptr<CoordinateTransformer> reference = get_geo_reference();
    if (!reference || reference->valid != 1 || !xyz || count == 0) return false;
    std::array<double, 3> lo = {xyz[0], xyz[1], xyz[2]}, hi = lo;
    for (std::size_t i = 1; i < count; ++i)
        for (int k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], static_cast<double>(xyz[3 * i + k]));
            hi[k] = std::max(hi[k], static_cast<double>(xyz[3 * i + k]));
        }
    const AffineRows x = fit_corner_affine(*reference, lo, hi);
    for (std::size_t i = 0; i < count; ++i) {
        const std::array<double, 3> v = apply_affine(x, {xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]});
        for (int k = 0; k < 3; ++k) xyz[3 * i + k] = static_cast<float>(v[k]);
    }
    return true;
}

}  // namespace varelto::tiles3d
