// The tile visitor's vertex pass under a geo reference: the affine map that
// best carries the 8 corners of a geometry's box onto their images under
// ToLocalENU, applied to every vertex.
#pragma once

#include <array>
#include <cstddef>

#include "tiles3d/geo_frames/coordinate_transformer.h"

namespace varelto::tiles3d {

// Row-vector form: a point p maps to (p, 1) * X; X[row][col].
using AffineRows = std::array<std::array<double, 4>, 4>;

// The least-squares affine transform (singular value decomposition of the
// 8 x 4 system) from the corners of the box [lo, hi] to their images.
AffineRows fit_corner_affine(const CoordinateTransformer &t, const std::array<double, 3> &lo,
                             const std::array<double, 3> &hi);

std::array<double, 3> apply_affine(const AffineRows &x, const std::array<double, 3> &p);

// The vertex pass over count points (x, y, z floats, interleaved): only when
// a valid reference is installed (get_geo_reference) are they replaced by the
// fitted map of their box; true when they were.
bool map_vertices_to_local_enu(float *xyz, std::size_t count);

}  // namespace varelto::tiles3d
