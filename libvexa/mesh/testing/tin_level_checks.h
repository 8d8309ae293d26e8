// The mesh checks of a tile's levels that the TIN job's block tests make:
// CGAL takes each level's triangles as a polygon mesh, no two of them
// intersect, and every border loop of level 0 lies on the tile's box, is a
// piece's outer rim or is longer than the holes the mesher fills.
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

// One level of a tile as a mesh: the level's triangles as a polygon soup
// CGAL accepts as a mesh and no two of them intersecting; with
// `border_loops`, every border loop on the tile's box, a piece's outer rim or
// longer than the holes the mesher fills.
inline void check_level(const tile_t &t, int32_t level, MeshFaults &faults, bool border_loops = false)
{
    std::vector<std::array<size_t, 3>> soup;
    for (int k = 0; k < t.ntri; ++k) {
        const tri_t &r = t.tri[k];
        if (r.level != level) continue;
        ASSERT_TRUE(r.va >= 1 && r.vb >= 1 && r.vc >= 1 && r.va <= t.nvertex && r.vb <= t.nvertex &&
                    r.vc <= t.nvertex);
        soup.push_back({size_t(r.va - 1), size_t(r.vb - 1), size_t(r.vc - 1)});
    }
    if (soup.empty()) return;
    faults.not_a_mesh += !varelto::test::soup_is_polygon_mesh(soup);

    densestore::TinSurfaceMesh mesh;
    densestore::tin_level_to_surface_mesh(&t, level, mesh);
    faults.intersecting_pairs += varelto::test::self_intersecting_pairs(mesh);
    if (!border_loops) return;
    const double tolerance = densestore::tin_tile_tolerance(&t);
    for (const densestore::TinBorderLoop &loop : densestore::tin_border_loops(mesh, &t, tolerance))
        faults.stray_loops += !(loop.touching || loop.outer || loop.edges > 30);
}

// Level 0 of a tile, border loops included.
inline void check_level_zero(const tile_t &t, MeshFaults &faults) { check_level(t, 0, faults, true); }

// Every level of a tile (0 up to its highest), each checked as a mesh of
// its own; `per_level` gets a record per level.
inline void check_levels(const tile_t &t, std::vector<MeshFaults> &per_level)
{
    int32_t top = -1;
    for (int k = 0; k < t.ntri; ++k) top = std::max(top, t.tri[k].level);
    if (int32_t(per_level.size()) < top + 1) per_level.resize(size_t(top + 1));
    for (int32_t level = 0; level <= top; ++level) check_level(t, level, per_level[size_t(level)]);
}

}  // namespace varelto::mesh::test
