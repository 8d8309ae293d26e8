// Levels of detail of a TIN tile: the meshoptimizer target rule, and the
// surface-mesh side of the edge-collapse levels (see tin_surface_mesh.h for
// the conversions, which are kept out of this header with CGAL).
#pragma once

#include <cstddef>

namespace varelto::densestore {

// Index count meshoptimizer is asked for at `level` from n input indices:
// floor(n x 0.5^level) lowered to a multiple of 3, at least 3.
size_t tin_level_target(size_t n, int level);

}  // namespace varelto::densestore
