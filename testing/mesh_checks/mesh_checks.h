// CGAL as the independent judge of the engine's TIN meshes in the tests:
// validity, components, border cycles, self-intersections, clipped area.
// CGAL's algorithms are heavy templates; this one unit instantiates them,
// uninstrumented in the sanitizer builds, so that the test programs that
// use them compile in seconds instead of minutes.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "densestore/tin_levels/tin_surface_mesh.h"
#include "vexa/tinstore.h"

namespace varelto::test {

// A tile's TIN (all levels) as CGAL sees it on an exact-predicates kernel.
struct MeshChecks {
    bool valid = false, self_intersecting = true;
    size_t faces = 0, components = 0, borders = 0;
};
MeshChecks tin_mesh_checks(const tile_t &t);

// The area of a tile's TIN (all levels, exact-predicates kernel) after
// CGAL's clip by the tile's box; false when the clip fails.
bool tin_clipped_area(const tile_t &t, double &area);

// Whether CGAL takes the triangles (0-based vertex indices) as a polygon mesh.
bool soup_is_polygon_mesh(const std::vector<std::array<size_t, 3>> &soup);

// The pairs of faces of the mesh that intersect.
size_t self_intersecting_pairs(const densestore::TinSurfaceMesh &mesh);

}  // namespace varelto::test
