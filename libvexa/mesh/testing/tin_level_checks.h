// The mesh checks of a tile's level 0 that the TIN job's block tests make:
// CGAL takes its triangles as a polygon mesh, no two of them intersect, and
// every border loop lies on the tile's box, is a piece's outer rim or is
// longer than the holes the mesher fills.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "densestore/tin_levels/tin_surface_mesh.h"
#include "mesh_checks/mesh_checks.h"
#include "mesh/testing/surface_judge.h"
#include "vexa/records.h"

namespace varelto::mesh::test {

// What the mesh checks of level 0 found, summed over the tiles.
struct MeshFaults {
    int not_a_mesh = 0;              // tiles whose triangles CGAL does not take as a polygon mesh
    size_t intersecting_pairs = 0;   // pairs of triangles that intersect
    int stray_loops = 0;             // border loops that should have been filled
};

// Level 0 of a tile as a mesh: the triangles as a polygon soup CGAL accepts
// as a mesh, no two of them intersecting, and every border loop on the
// tile's box, a piece's outer rim or longer than the holes the mesher fills.
inline void check_level_zero(const tile_t &t, MeshFaults &faults)
{
    std::vector<std::array<size_t, 3>> soup;
    for (int k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        if (r.level != 0) continue;
        ASSERT_TRUE(r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= t.nvertex && r.vb <= t.nvertex &&
                    r.vc <= t.nvertex);
        soup.push_back({size_t(r.va - 1), size_t(r.vb - 1), size_t(r.vc - 1)});
    }
    if (soup.empty()) return;
    faults.not_a_mesh += !varelto::test::soup_is_polygon_mesh(soup);

    densestore::TinSurfaceMesh mesh;
    densestore::tin_level_to_surface_mesh(&t, 0, mesh);
    faults.intersecting_pairs += varelto::test::self_intersecting_pairs(mesh);
    const double tolerance = densestore::tin_tile_tolerance(&t);
    for (const densestore::TinBorderLoop &loop : densestore::tin_border_loops(mesh, &t, tolerance))
        faults.stray_loops += !(loop.touching || loop.outer || loop.edges > 30);
}

}  // namespace varelto::mesh::test
