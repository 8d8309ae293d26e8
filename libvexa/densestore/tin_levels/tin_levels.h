// Levels of detail of a TIN tile: the meshoptimizer target rule, and the
// surface-mesh side of the edge-collapse levels (see tin_surface_mesh.h for
// the conversions, which are kept out of this header with CGAL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "densestore/tin_border/tin_border.h"

namespace varelto::densestore {

// Index count meshoptimizer is asked for at `level` from n input indices:
// floor(n x 0.5^level) lowered to a multiple of 3, at least 3.
size_t tin_level_target(size_t n, int level);

// Which of a new level's triangles (0-based indices of the tile's vertices)
// the level keeps: all of them, but for those that would give an oriented
// edge a second use or a vertex a second fan of triangles, or that meet
// another kept triangle anywhere but along a shared edge or corner (the
// later of each pair goes). The kept ones form a polygon mesh without
// self-intersections, as the level below does. The first `fixed` triangles
// (a level already sound, to which the rest are added) always stay.
std::vector<char> tin_sound_level(const tile_t *tile, const std::vector<std::array<int32_t, 3>> &triangles,
                                  size_t fixed = 0);

}  // namespace varelto::densestore
